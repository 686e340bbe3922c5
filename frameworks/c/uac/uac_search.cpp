/*
 * uac_search.cpp - tag-path search, scoring and the search-handle pool.
 */
#include "uac_search.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <atomic>

#include <libxml/parser.h>

#include "zv_log.h"
#include "zv_mempool.h"
#include "zv_platform.h"
#include "zv_str.h"

// Walks a tag path through indexed configuration documents and yields matching elements or
// attributes one at a time. A search takes a handle from a shared pool, setup turns the path into
// levels, and next_result runs a depth-first walk in which advance picks the next candidate of a
// level, scoring it and testing its predicate. All position state is in the handle, so a later
// call resumes where the last result was found. The handle pool must exist before a search starts,
// which the counted start of the XML layer sees to. Scoring evaluates attributes as formulas and
// reads variables through this source.
uac_formula_var_source_t g_parse_xml_variable_source = nullptr;

namespace {

// Published with release and read with acquire, so a thread that sees the pointer also sees a
// fully built pool.
std::atomic<zv_memory_pool_t *> g_handle_pool{nullptr};
// Starts of the XML layer not yet stopped (start and stop run on one thread).
int g_xml_users = 0;

/*
 * Strict integer check for the integer predicate: the whole text must be
 * one integer in the lenient notation, with nothing but white space after
 * it. It applies the option value types' strict check, which the
 * predicate shares by contract.
 */
bool uac_search_strict_int64(const char *text, int64_t *value) {
    // The conversion reports where it stopped, and only white space may follow: "12 " is accepted,
    // "12a" is not.
    const char *end = nullptr;
    if (zv_str_ahtoll_err(text, value, &end) != 0)
        return false;
    while (*end && isspace(static_cast<unsigned char>(*end)))
        ++end;
    return *end == '\0';
}

// Marks the level as not entered, so the next advance starts from the first candidate. The record
// is kept on purpose: next_result sets the record of level 0 just after this call and that of a
// deeper level just before it.
void reset_level(parse_xml_search_level_t &lv) {
    lv.skip = -1;
    lv.current = nullptr;
    lv.fitness = 0;
}

// Works in place on single bytes and touches only A to Z, so the result does not depend on the
// locale and bytes of multi-byte characters stay as they are.
void fold_ascii(char *s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z')
            *s = static_cast<char>(*s - 'A' + 'a');
}

// Builds the working copy of one side of a comparison in a buffer of PARSE_XML_PREDICATE_BUFFER
// bytes. The order is fixed: trim, then normalise, then fold, each working on the result of the
// one before.
bool prepare_copy(char *buf, const char *text, int flags, bool normalise) {
    // Longer text is refused rather than cut, because two different texts with the same first 4095
    // bytes would otherwise compare equal. 4095 bytes plus the terminator still fit.
    if (strlen(text) >= PARSE_XML_PREDICATE_BUFFER)
        return false;
    buf[0] = '\0';
    if (flags & PARSE_XML_FLAG_TRIM)
        zv_trimmed_str_to(buf, text, PARSE_XML_PREDICATE_BUFFER, nullptr);
    else
        zv_str_ncpy(buf, text, PARSE_XML_PREDICATE_BUFFER);
    if (normalise)
        zv_platform_normalize_user_name(buf, PARSE_XML_PREDICATE_BUFFER);
    if (flags & PARSE_XML_FLAG_FOLD)
        fold_ascii(buf);
    return true;
}

bool predicate_accepts(const parse_xml_search_level_t &lv, const parse_xml_tracker_t *rec) {
    if (lv.predicate == 0)
        return true;
    // The element side comes from the index record, not from the libxml2 node. An element without
    // text fails whatever the predicate is.
    const char *element = rec->text;
    const char *given = lv.text;
    if (!element || !given)
        return false;
    char element_buf[PARSE_XML_PREDICATE_BUFFER];
    char given_buf[PARSE_XML_PREDICATE_BUFFER];
    // Without modifiers the texts are compared where they are, so nothing is copied and the length
    // limit does not apply.
    if (lv.flags) {
        bool user = (lv.flags & PARSE_XML_FLAG_USERNAME) != 0;
        // User name normalisation is applied to literal sides only. The pattern is the given text
        // for PARSE_XML_MATCHES and the element text for PARSE_XML_MATCHED_BY, and that side is
        // left as written.
        if (!prepare_copy(element_buf, element, lv.flags,
                          user && lv.predicate != PARSE_XML_MATCHED_BY) ||
            !prepare_copy(given_buf, given, lv.flags, user && lv.predicate != PARSE_XML_MATCHES))
            return false;
        element = element_buf;
        given = given_buf;
    }
    switch (lv.predicate) {
    case PARSE_XML_EQUALS:
        return strcmp(element, given) == 0;
    case PARSE_XML_MATCHES:
        // The pattern is the first argument, so this case and the next differ only in which side
        // supplies it.
        return zv_str_wildcard_strcmp(given, element) == 0;
    case PARSE_XML_MATCHED_BY:
        return zv_str_wildcard_strcmp(element, given) == 0;
    case PARSE_XML_INT_EQUALS: {
        int64_t v = 0;
        // Only the element text is checked strictly; the given text is read leniently. Given
        // "0x10", an element text "16" matches and "16 kB" does not.
        return uac_search_strict_int64(element, &v) && v == zv_str_ahtoll(given);
    }
    default:
        return false;
    }
}

/* Takes the next accepted candidate of level |l|; false when there is none left. */
bool advance(parse_xml_search_handle_t *h, int l) {
    parse_xml_search_level_t &lv = h->levels[l];
    xmlNodePtr cand;
    if (lv.tag == PHCN_PARENT_STEP) {
        // An element has one parent, so a second visit to a parent step ends the level.
        if (lv.skip >= 0)
            return false;
        cand = lv.record ? lv.record->parent : nullptr;
    } else if (lv.skip < 0) {
        // Tags below 1 other than the parent step have no children to offer. This is what makes
        // the negative values of an array path steps that never match.
        cand = lv.tag >= 1 ? parse_xml_get_first_child_of_type(lv.record, lv.tag) : nullptr;
    } else {
        // Continues from the candidate taken last, through the chain of siblings with the same
        // tag, so no rescan from the first child is needed.
        parse_xml_tracker_t *taken = parse_xml_node_record(lv.current);
        cand = taken ? taken->next_same_tag : nullptr;
    }
    while (cand) {
        parse_xml_tracker_t *rec = parse_xml_node_record(cand);
        // The record must point back to the candidate. If it does not, the chain cannot be
        // followed and the level ends here.
        if (!rec || rec->element != cand)
            return false;
        // Scored before the predicate is tested, so rejected candidates are evaluated too. Each
        // one overwrites the score of the one before, which leaves the accepted candidate's score
        // in the level.
        if (h->scoring) {
            lv.fitness_error[0] = '\0';
            lv.fitness = xml_fitness_single_node(cand, g_parse_xml_variable_source, h->variables,
                                                 h->fitness, lv.fitness_error, nullptr);
        }
        if (predicate_accepts(lv, rec)) {
            lv.current = cand;
            // The first acceptance moves the count from -1 straight to 1, since -1 means not
            // entered and is not a count.
            lv.skip = lv.skip < 0 ? 1 : lv.skip + 1;
            return true;
        }
        if (lv.tag == PHCN_PARENT_STEP)
            break;
        cand = rec->next_same_tag;
    }
    // The caller resets an exhausted level before it is entered again.
    return false;
}

int32_t result_score(const parse_xml_search_handle_t *h) {
    if (!h->scoring)
        return 0;
    // Summed in 64 bits, which the limited number of levels cannot overflow, and then clamped to
    // the 32-bit range.
    int64_t sum = 0;
    for (int i = 0; i < h->level_count; ++i)
        sum += h->levels[i].fitness;
    if (sum > INT32_MAX)
        return INT32_MAX;
    if (sum < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(sum);
}

// The returned attribute is cast to a node. That works because libxml2 gives both structures the
// same leading fields, including the type, which tells callers what they hold.
xmlNodePtr attribute_of(xmlNodePtr element, const char *name) {
    for (xmlAttrPtr a = element->properties; a; a = a->next)
        if (a->name && strcmp(reinterpret_cast<const char *>(a->name), name) == 0)
            return reinterpret_cast<xmlNodePtr>(a);
    return nullptr;
}

// Depth-first walk that can be resumed. For a path of two steps the first call takes a candidate
// on level 0, goes down and returns the first match on level 1. The next call starts at level 1
// again and goes back to level 0 only when level 1 has no more candidates.
xmlNodePtr next_result(parse_xml_search_handle_t *h, int32_t *score) {
    const int last = h->level_count - 1;
    while (true) {
        int l;
        xmlNodePtr result = nullptr;
        if (!h->started) {
            // The position never moves past the terminating null, so calling again after the last
            // result keeps returning null.
            xmlNodePtr start = h->nodes ? h->nodes[h->position] : nullptr;
            if (!start)
                return nullptr;
            parse_xml_tracker_t *rec = parse_xml_node_record(start);
            // A starting node without an index record cannot be searched and is skipped; the
            // search goes on with the next one.
            if (!rec) {
                ++h->position;
                continue;
            }
            // A path without steps, such as a lone attribute, yields the starting element itself.
            // The position moves on at once because there is nothing to resume.
            if (h->level_count == 0) {
                ++h->position;
                result = start;
            } else {
                for (int i = 0; i < h->level_count; ++i)
                    reset_level(h->levels[i]);
                h->levels[0].record = rec;
                h->started = 1;
                l = 0;
            }
        } else {
            l = last;
        }
        if (!result) {
            while (l >= 0) {
                if (!advance(h, l)) {
                    // Resetting here lets the level be entered afresh under the next candidate of
                    // the level above.
                    reset_level(h->levels[l]);
                    --l;
                    continue;
                }
                if (l == last)
                    break;
                // The candidate just taken becomes the parent for the next level, whose state must
                // be cleared so that it starts at its first child.
                h->levels[l + 1].record = parse_xml_node_record(h->levels[l].current);
                reset_level(h->levels[l + 1]);
                ++l;
            }
            // Level 0 has run out, so this starting element is done and the walk moves to the next
            // one.
            if (l < 0) {
                h->started = 0;
                ++h->position;
                continue;
            }
            result = h->levels[last].current;
        }
        // An element without the attribute is not a result. The loop resumes the walk from there
        // instead of ending the search.
        if (h->attribute) {
            xmlNodePtr attr = attribute_of(result, h->attribute);
            if (!attr)
                continue;
            h->attribute_element = result;
            h->attribute_count = 1;
            result = attr;
        }
        if (score)
            *score = result_score(h);
        return result;
    }
}

parse_xml_search_handle_t *take_handle() {
    zv_memory_pool_t *pool = g_handle_pool.load(std::memory_order_acquire);
    auto *h = pool
                  ? static_cast<parse_xml_search_handle_t *>(zv_memory_pool_allocate(pool, nullptr))
                  : nullptr;
    if (!h) {
        zv_err("Unable to allocate XML search handle");
        return nullptr;
    }
    return h;
}

/* Path source: the variadic arguments or an array. */
struct path_reader {
    // Non-null selects the variadic form; otherwise the values come from the array. next_text may
    // be called only in the variadic form, since an array path cannot carry texts.
    va_list *args;
    const int32_t *array;
    size_t index;
    int32_t next_value() {
        return args ? static_cast<int32_t>(va_arg(*args, int)) : array[index++];
    }
    const char *next_text() { return va_arg(*args, const char *); }
};

/* Clears |h| and reads the path; false (logged) on an invalid path. */
bool setup(parse_xml_search_handle_t *h, xmlNodePtr *nodes, path_reader &path, void *variables,
           const uac_fitness_function_t *fitness, bool scoring) {
    h->level_count = 0;
    h->position = 0;
    h->nodes = nodes;
    h->attribute = nullptr;
    h->attribute_element = nullptr;
    h->attribute_count = 0;
    h->variables = variables;
    h->fitness = fitness;
    h->started = 0;
    // Scoring needs both a place for the score and a variable tree. Without variables each result
    // scores 0.
    h->scoring = scoring && variables != nullptr;
    for (auto &lv : h->levels) {
        reset_level(lv);
        lv.tag = 0;
        lv.record = nullptr;
        lv.predicate = 0;
        lv.flags = 0;
        lv.text = nullptr;
        lv.fitness_error[0] = '\0';
    }
    int32_t pending_predicate = 0;
    int32_t pending_flags = 0;
    const char *pending_text = nullptr;
    while (true) {
        int32_t v = path.next_value();
        if (v == PHCN_PATH_END)
            break;
        // Must come before the range check below, which would reject attribute indexes as too
        // large for a tag.
        if (v > 65536) {
            h->attribute = phcn_get_attribute_text(v);
            if (!h->attribute) {
                zv_err(
                    "parse_xml_get_first_matching_node_args: Invalid option in XML search path!");
                return false;
            }
            break;
        }
        if (v < -9 || v > PHCN_MAX_TAG_INDEX) {
            zv_err("parse_xml_get_first_matching_node_args: Invalid option in XML search path!");
            return false;
        }
        // Modifiers are collected until the next step takes them. In an array path the same values
        // fall through and become steps instead.
        if (path.args && v <= PARSE_XML_MATCHED_BY && v >= PARSE_XML_USERNAME) {
            switch (v) {
            case PARSE_XML_TRIM:
                pending_flags |= PARSE_XML_FLAG_TRIM;
                break;
            case PARSE_XML_FOLD:
                pending_flags |= PARSE_XML_FLAG_FOLD;
                break;
            case PARSE_XML_USERNAME:
                pending_flags |= PARSE_XML_FLAG_USERNAME;
                break;
            default:
                pending_predicate = v;
                // The text must be read right after its predicate, or the next path value would be
                // taken from the wrong argument. A second predicate before the same step replaces
                // the first, while flags add up.
                pending_text = path.next_text();
                break;
            }
            continue;
        }
        if (h->level_count >= PHCN_MAX_PATH_STEPS) {
            zv_err("parse_xml_get_first_matching_node_args: search path depth exceeds %u levels!",
                   static_cast<unsigned>(PHCN_MAX_PATH_STEPS));
            return false;
        }
        parse_xml_search_level_t &lv = h->levels[h->level_count++];
        lv.tag = v;
        lv.predicate = pending_predicate;
        lv.flags = pending_flags;
        lv.text = pending_text;
        // Cleared so that modifiers and predicates apply to this one step and do not carry over to
        // the next.
        pending_predicate = 0;
        pending_flags = 0;
        pending_text = nullptr;
    }
    return true;
}

xmlNodePtr start_search(xmlNodePtr *nodes, parse_xml_search_handle_t **handle, path_reader &path,
                        void *variables, const uac_fitness_function_t *fitness, int32_t *score) {
    if (handle)
        *handle = nullptr;
    parse_xml_search_handle_t *h = take_handle();
    if (!h)
        return nullptr;
    xmlNodePtr result = nullptr;
    if (setup(h, nodes, path, variables, fitness, score != nullptr))
        result = next_result(h, score);
    // The handle stays out only when there is a result and the caller can receive it. In the other
    // cases it goes back to the pool here, so a caller that gets NULL has nothing to free.
    if (result && handle)
        *handle = h;
    else
        parse_xml_free_node_search_handle(h);
    return result;
}

/* A formula text "name(value)" cut to 511 bytes. */
void call_formula(char *out, const char *name, const char *value) {
    out[0] = '\0';
    zv_str_printf_to(out, UAC_FITNESS_ERROR_SIZE, nullptr, "%s(%s)", name, value ? value : "");
}

} // namespace

/* ---- XML layer --------------------------------------------------------- */

int parse_xml_initialize(void) {
    int before = g_xml_users;
    if (before == 0) {
        // The pool is created first, so a failure leaves both libxml2 and the count untouched and
        // the call can be repeated.
        if (parse_xml_search_pool_create() != 0)
            return -1;
        xmlInitParser();
    }
    ++g_xml_users;
    return before;
}

int parse_xml_deinitialize(void) {
    if (g_xml_users == 0) {
        zv_err("Unmatched call to parse_xml_deinitialize()");
        return 0;
    }
    if (--g_xml_users > 0)
        return g_xml_users;
    // Ends libxml2 for the whole process, so it may run only when the last counted user has gone.
    xmlCleanupParser();
    return parse_xml_search_pool_destroy();
}

void parse_xml_unlock(void) {
    // A count of 0 stays 0; raising it to 1 would let a later stop clean up a layer that was never
    // started.
    if (g_xml_users != 0)
        g_xml_users = 1;
}

int parse_xml_active_trackers(void) {
    return 0;
}

int parse_xml_active_search_handles(void) {
    return parse_xml_search_pool_active();
}

int parse_xml_search_pool_create(void) {
    if (g_handle_pool.load())
        return 0;
    int err = 0;
    zv_memory_pool_t *pool =
        zv_memory_pool_create(sizeof(parse_xml_search_handle_t), 16,
                              ZV_MEMORY_POOL_ZERO_FILL | ZV_MEMORY_POOL_THREADSAFE, &err);
    // Falls back to ENOMEM so that a failed creation cannot return 0 and pass for success.
    if (!pool)
        return err ? err : ENOMEM;
    g_handle_pool.store(pool, std::memory_order_release);
    return 0;
}

int parse_xml_search_pool_destroy(void) {
    // The pointer is taken out before the pool is destroyed, so later calls find no pool and fail
    // instead of using a destroyed one.
    zv_memory_pool_t *pool = g_handle_pool.exchange(nullptr);
    zv_memory_pool_destroy(pool);
    return 0;
}

int parse_xml_search_pool_active(void) {
    zv_memory_pool_t *pool = g_handle_pool.load();
    return pool ? static_cast<int>(zv_memory_pool_active_members(pool)) : 0;
}

xmlNodePtr parse_xml_get_first_matching_node_args(xmlNodePtr *nodes,
                                                  parse_xml_search_handle_t **handle, va_list args,
                                                  void *variables,
                                                  const uac_fitness_function_t *fitness,
                                                  int32_t *score) {
    va_list copy;
    // Reads from a copy because va_list may be an array type: as a parameter it is then a pointer,
    // and its address would not have the type path_reader expects. The caller still ends its own
    // list.
    va_copy(copy, args);
    path_reader path{&copy, nullptr, 0};
    xmlNodePtr result = start_search(nodes, handle, path, variables, fitness, score);
    va_end(copy);
    return result;
}

xmlNodePtr parse_xml_get_first_matching_node(xmlNodePtr *nodes, parse_xml_search_handle_t **handle,
                                             ...) {
    va_list ap;
    va_start(ap, handle);
    xmlNodePtr result =
        parse_xml_get_first_matching_node_args(nodes, handle, ap, nullptr, nullptr, nullptr);
    va_end(ap);
    return result;
}

xmlNodePtr parse_xml_get_first_matching_node_array(xmlNodePtr *nodes,
                                                   parse_xml_search_handle_t **handle,
                                                   const int32_t *path, void *variables,
                                                   const uac_fitness_function_t *fitness,
                                                   int32_t *score) {
    // Cleared here as well, since a null path returns before start_search would do it.
    if (handle)
        *handle = nullptr;
    if (!path)
        return nullptr;
    path_reader reader{nullptr, path, 0};
    return start_search(nodes, handle, reader, variables, fitness, score);
}

xmlNodePtr parse_xml_get_next_matching_node(parse_xml_search_handle_t *handle, int32_t *score) {
    if (!handle)
        return nullptr;
    return next_result(handle, score);
}

xmlNodePtr parse_xml_get_best_matching_node_array(xmlNodePtr *nodes, const int32_t *path,
                                                  void *variables,
                                                  const uac_fitness_function_t *fitness) {
    parse_xml_search_handle_t *h = nullptr;
    int32_t score = 0;
    // Passing a score address switches scoring on, provided there are variables. Without them all
    // scores are 0 and the first result wins.
    xmlNodePtr result =
        parse_xml_get_first_matching_node_array(nodes, &h, path, variables, fitness, &score);
    xmlNodePtr best = nullptr;
    int32_t best_score = -1;
    while (result) {
        // Strictly greater, so the earlier result wins a tie: scores 1, 3, 3 select the second
        // result. Starting at -1 keeps out results with a negative score.
        if (score > best_score) {
            best = result;
            best_score = score;
        }
        result = parse_xml_get_next_matching_node(h, &score);
    }
    // Reaching the end does not give the handle back, so it is done here. It is null when the
    // search had no result.
    if (h)
        parse_xml_free_node_search_handle(h);
    return best;
}

int parse_xml_free_node_search_handle(parse_xml_search_handle_t *handle) {
    if (!handle)
        return EINVAL;
    zv_memory_pool_t *pool = g_handle_pool.load(std::memory_order_acquire);
    int err = pool ? zv_memory_pool_free_item(pool, handle) : EINVAL;
    if (err)
        zv_err("Unable to free search handle");
    return err;
}

const char *parse_xml_get_node_string(xmlNodePtr node) {
    if (!node)
        return nullptr;
    switch (node->type) {
    case XML_TEXT_NODE:
        return reinterpret_cast<const char *>(node->content);
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
        // Only a direct text child counts; text inside nested elements is not looked at, and other
        // kinds of children are passed over.
        for (xmlNodePtr c = node->children; c; c = c->next)
            if (c->type == XML_TEXT_NODE)
                return reinterpret_cast<const char *>(c->content);
        return nullptr;
    default:
        return nullptr;
    }
}

const char *parse_xml_get_string_value(xmlNodePtr *nodes, ...) {
    va_list ap;
    va_start(ap, nodes);
    xmlNodePtr node =
        parse_xml_get_first_matching_node_args(nodes, nullptr, ap, nullptr, nullptr, nullptr);
    va_end(ap);
    return parse_xml_get_node_string(node);
}

int parse_xml_get_int64_value(xmlNodePtr *nodes, int64_t *value, ...) {
    va_list ap;
    va_start(ap, value);
    xmlNodePtr node =
        parse_xml_get_first_matching_node_args(nodes, nullptr, ap, nullptr, nullptr, nullptr);
    va_end(ap);
    const char *text = parse_xml_get_node_string(node);
    if (!text || !value)
        return 0;
    *value = zv_str_ahtoll(text);
    return 1;
}

int32_t xml_fitness_single_node(xmlNodePtr element, uac_formula_var_source_t source,
                                void *variables, const uac_fitness_function_t *fitness, char *error,
                                const char *fitness_attribute) {
    if (!element || element->type != XML_ELEMENT_NODE)
        return 0;
    const char *rule_name = fitness_attribute ? fitness_attribute : "fitness";
    int64_t total = 0;
    bool evaluated = false;
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        const char *name = reinterpret_cast<const char *>(a->name);
        // libxml2 allocates this string and returns null for an attribute without a value, hence
        // the empty-text fallbacks below.
        xmlChar *raw = xmlNodeListGetString(element->doc, a->children, 1);
        const char *value = reinterpret_cast<const char *>(raw);
        char formula[UAC_FITNESS_ERROR_SIZE];
        const char *text = nullptr;
        // The order of the tests decides: the rule attribute comes first, then a function name,
        // and a variable is looked up only when neither applies.
        if (strcmp(name, rule_name) == 0) {
            text = value ? value : "";
        } else if (const char *fn = uac_formula_find_matching_function(name, fitness)) {
            call_formula(formula, fn, value);
            text = formula;
        } else if (source && strcmp(name, "state") != 0) {
            const char *var = nullptr;
            void *unused = nullptr;
            if (source(variables, name, &var, &unused) == 0 && var) {
                call_formula(formula, name, value);
                text = formula;
            }
        }
        int32_t v = 0;
        // The formula text may point into the raw value, so the value is released only after the
        // evaluation, and before the return on failure.
        int err =
            text ? uac_formula_evaluate_formula(text, &v, source, variables, fitness, error) : 0;
        if (raw)
            xmlFree(raw);
        if (!text)
            continue;
        // One failing formula decides the whole element; attributes after it are not evaluated.
        if (err)
            return -1;
        total += 2 * static_cast<int64_t>(v);
        evaluated = true;
    }
    // Subtracted once, not once per formula: values 1 and 2 give 2 + 4 - 1 = 5. A single formula
    // of value 1 scores 1, an element without formulas 0, and a single formula of value 0 scores
    // -1, so a fulfilled rule ranks above no rule and an unfulfilled one below it.
    if (evaluated)
        total -= 1;
    if (total > INT32_MAX)
        return INT32_MAX;
    if (total < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(total);
}

int32_t xml_fitness_downscan(xmlNodePtr element, uac_formula_var_source_t source, void *variables,
                             const uac_fitness_function_t *fitness, char *error,
                             const char *fitness_attribute) {
    int64_t sum = 0;
    // Climbs through the parents and stops at the document node, which is not an element.
    for (xmlNodePtr e = element; e && e->type == XML_ELEMENT_NODE; e = e->parent) {
        int32_t s =
            xml_fitness_single_node(e, source, variables, fitness, error, fitness_attribute);
        // A negative score on any element of the way up rejects the whole chain, so higher scores
        // elsewhere cannot outweigh it.
        if (s < 0)
            return s;
        sum += s;
    }
    // Negative scores have already returned, so only the upper bound needs a clamp.
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}
