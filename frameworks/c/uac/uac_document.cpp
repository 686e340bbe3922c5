/*
 * uac_document.cpp - loading configuration documents with libxml2 and
 * decorating them with index records.
 */
#include "uac_document.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

// Loads XML into libxml2 trees and hangs index records on elements with known tags, so that a
// search can step straight to the children of one tag. Loading picks the strict or the recovering
// parser and settles the file set's version; decoration then builds the records bottom-up in the
// caller's arena, and the lookups follow the pointers left there. Nodes reach their records
// through _private while the arena owns the memory, so a tree that outlives its arena has to be
// undecorated first. Error collection is a separate parse that reports through a per-thread
// buffer.
int g_use_loose_xml_parser = 0;

namespace {

// Entity substitution and DTD loading stay off and the network is closed:
// a configuration must not pull in files or URLs named inside it.
constexpr int kReaderOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

// Covers the indexes 0 to PHCN_MAX_TAG_INDEX + 1, hence the + 2, so a scratch table can be indexed
// by the tag itself without an offset.
constexpr int kFullRangeSlots = PHCN_MAX_TAG_INDEX + 2;

int32_t *file_set_version(zv_uac_conf_file_set_t *set) {
    return reinterpret_cast<int32_t *>(set);
}

bool is_conf_root(const xmlChar *name, bool lenient) {
    const char *n = reinterpret_cast<const char *>(name);
    return strcmp(n, "CONF") == 0 || (!lenient && strcmp(n, "conf") == 0);
}

/* The "version" attribute of |el| read as decimal, or false when absent. */
bool read_version(xmlNodePtr el, int32_t *version) {
    xmlChar *v = xmlGetProp(el, BAD_CAST "version");
    if (!v)
        return false;
    *version = zv_str_atoi(reinterpret_cast<const char *>(v));
    xmlFree(v);
    return true;
}

// NULL comes back in two distinguishable ways: |*err| is ENOENT when the file could not be opened,
// whatever the cause, and 0 when the parser gave no document. The strict loader needs that split
// to choose its message.
xmlDocPtr read_document(const char *path, int options, int *err) {
    *err = 0;
    if (path[0] == '<')
        return xmlReadMemory(path, static_cast<int>(strlen(path)), "", nullptr, options);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = ENOENT;
        return nullptr;
    }
    xmlDocPtr doc = xmlReadFd(fd, path, nullptr, options);
    // xmlReadFd leaves the descriptor open, so it is closed here whether or not the parse worked.
    close(fd);
    return doc;
}

// Unlinking comes first because xmlFreeNode does not detach the node: the document would keep a
// pointer to freed memory.
void drop_root(xmlDocPtr doc) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root) {
        xmlUnlinkNode(root);
        xmlFreeNode(root);
    }
}

// With the set still at -1, a conf root of version 3 fixes the set to 3 and stays. A later root of
// version 4 is removed but the result is still 0, so callers must expect a document without a root
// element.
int load_strict(const char *path, zv_uac_conf_file_set_t *set, xmlDocPtr *out) {
    int err = 0;
    xmlDocPtr doc = read_document(path, kReaderOptions, &err);
    if (err) {
        zv_err("Error allocating LibXML reader for %s.  Does the file exist?", path);
        return ENOENT;
    }
    if (!doc) {
        zv_err("Error reading configuration file %s.  Malformed XML?", path);
        return EXMLPARSER;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (set && root) {
        int32_t *set_version = file_set_version(set);
        bool keep = is_conf_root(root->name, false);
        int32_t version = 0;
        bool has_version = read_version(root, &version);
        // properties is NULL when the element has no attributes at all. Such a root is kept while
        // the set has no version and dropped once it has one; the inner branches treat a root with
        // attributes but no version the same way.
        if (keep && root->properties) {
            if (*set_version == -1) {
                if (has_version)
                    *set_version = version;
            } else if (!has_version || version != *set_version) {
                keep = false;
            }
        } else if (keep && *set_version != -1) {
            keep = false;
        }
        if (!keep)
            drop_root(doc);
    }
    *out = doc;
    return 0;
}

int load_lenient(const char *path, zv_uac_conf_file_set_t *set, xmlDocPtr *out) {
    int err = 0;
    xmlDocPtr doc = read_document(path, kReaderOptions | XML_PARSE_RECOVER, &err);
    if (!doc) {
        *out = nullptr;
        return 0;
    }
    if (set) {
        int32_t *set_version = file_set_version(set);
        xmlNodePtr root = xmlDocGetRootElement(doc);
        int32_t version = 0;
        bool usable = root && is_conf_root(root->name, true) && read_version(root, &version);
        // A mismatch counts only once the version is fixed: with the set at -1 even an unusable
        // root lets the document through and leaves the set at -1.
        if (*set_version != -1 && (!usable || version != *set_version)) {
            xmlFreeDoc(doc);
            *out = nullptr;
            return EINVAL;
        }
        if (usable && *set_version == -1)
            *set_version = version;
    }
    *out = doc;
    return 0;
}

// The slots lie directly behind the record in one allocation: low 3 and high 5 reserve three
// pointers. The memory must be zeroed, since a NULL slot means no such child and a NULL
// next_same_tag ends a chain.
parse_xml_tracker_t *new_record(memory_heap_t *arena, int32_t low, int32_t high) {
    size_t slots = static_cast<size_t>(high - low + 1);
    auto *rec = static_cast<parse_xml_tracker_t *>(
        memory_heap_calloc(arena, sizeof(parse_xml_tracker_t) + slots * sizeof(xmlNodePtr), 8));
    if (rec) {
        rec->tag_low = low;
        rec->tag_high = high;
    }
    return rec;
}

int tag_of(xmlNodePtr node) {
    if (node->type != XML_ELEMENT_NODE || !node->name)
        return PHCN_UNKNOWN_TAG;
    return phcn_find_index_from_name(reinterpret_cast<const char *>(node->name));
}

/* Scratch first/last child tables, one pair per depth, reused across elements. */
struct decorate_scratch {
    std::vector<std::vector<xmlNodePtr>> first;
    std::vector<std::vector<xmlNodePtr>> last;
};

// Children get their records before |el| does, because linking same-tag siblings writes into the
// earlier sibling's record. Only the range of tags seen becomes slots: children with tags 4, 9, 4
// give six slots for 4 to 9, with the first 4 in slot 0, its chain leading to the second, and the
// 9 in slot 5. On ENOMEM the scratch tables stay filled, so the caller has to give up the whole
// run.
int decorate_element(xmlNodePtr el, memory_heap_t *arena, decorate_scratch &scratch, size_t depth) {
    if (scratch.first.size() <= depth) {
        scratch.first.emplace_back(kFullRangeSlots, nullptr);
        scratch.last.emplace_back(kFullRangeSlots, nullptr);
    }
    const char *text = nullptr;
    int32_t low = PHCN_MAX_TAG_INDEX + 1, high = 0;
    for (xmlNodePtr child = el->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
            text = reinterpret_cast<const char *>(child->content);
            continue;
        }
        int tag = tag_of(child);
        // An unknown element is passed over with its whole subtree, so known elements beneath it
        // get no record.
        if (tag < 1)
            continue;
        int err = decorate_element(child, arena, scratch, depth + 1);
        if (err)
            return err;
        // Taken only after the recursion: a deeper level may add tables to the scratch, and the
        // reallocation would invalidate references obtained earlier.
        std::vector<xmlNodePtr> &first = scratch.first[depth];
        std::vector<xmlNodePtr> &last = scratch.last[depth];
        if (!first[tag])
            first[tag] = child;
        else
            static_cast<parse_xml_tracker_t *>(last[tag]->_private)->next_same_tag = child;
        last[tag] = child;
        if (tag < low)
            low = tag;
        if (tag > high)
            high = tag;
    }
    std::vector<xmlNodePtr> &first = scratch.first[depth];
    std::vector<xmlNodePtr> &last = scratch.last[depth];
    parse_xml_tracker_t *rec;
    // Indexed tags start at 1, so a high of 0 means no indexed child. The record then covers only
    // PHCN_MAX_TAG_INDEX + 1, an index that parse_xml_get_first_child_of_type refuses, so lookups
    // on a leaf need no special case.
    if (high == 0) {
        rec = new_record(arena, PHCN_MAX_TAG_INDEX + 1, PHCN_MAX_TAG_INDEX + 1);
    } else {
        rec = new_record(arena, low, high);
        if (rec) {
            xmlNodePtr *slots = parse_xml_tracker_children(rec);
            for (int32_t t = low; t <= high; ++t)
                slots[t - low] = first[static_cast<size_t>(t)];
        }
        // Leave the scratch clean for the next element at this depth.
        for (int32_t t = low; t <= high; ++t) {
            first[static_cast<size_t>(t)] = nullptr;
            last[static_cast<size_t>(t)] = nullptr;
        }
    }
    if (!rec)
        return ENOMEM;
    rec->element = el;
    rec->text = text;
    rec->parent = el->parent;
    el->_private = rec;
    return 0;
}

// Recurses into children but loops over siblings, so stack use follows the depth of the tree and
// not its width.
void undecorate(xmlNodePtr node) {
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE || node->type == XML_TEXT_NODE)
            node->_private = nullptr;
        if (node->type == XML_ELEMENT_NODE)
            undecorate(node->children);
    }
}

/* Buffer that parse_xml_append_errors' hook writes into (one per thread). */
thread_local char *t_error_buffer = nullptr;
thread_local size_t t_error_pos = 0;

void collect_error(void *, const char *fmt, ...) ZV_PRINTF(2, 3);
// libxml2 may call the hook several times for one error, so each piece is flattened, logged and
// appended on its own. Logging comes before the filters, so pieces left out of the buffer still
// reach the log.
void collect_error(void *, const char *fmt, ...) {
    char msg[PARSE_XML_ERROR_BUFFER_SIZE];
    msg[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(msg, sizeof(msg), nullptr, fmt, ap);
    va_end(ap);
    std::string flat;
    for (const char *p = msg; *p; ++p)
        if (*p != '\n' && *p != '\r')
            flat += *p;
    zv_err("XML: %s", flat.c_str());
    char trimmed[PARSE_XML_ERROR_BUFFER_SIZE];
    trimmed[0] = '\0';
    zv_trimmed_str_to(trimmed, flat.c_str(), sizeof(trimmed), nullptr);
    if (!t_error_buffer || trimmed[0] == '\0' || strcmp(trimmed, "^") == 0)
        return;
    // From position 8191 on only the terminator fits into the 8192 bytes, so later messages are
    // logged but not collected.
    if (t_error_pos + 1 >= PARSE_XML_ERROR_BUFFER_SIZE)
        return;
    zv_str_to(t_error_buffer, " ", PARSE_XML_ERROR_BUFFER_SIZE, &t_error_pos);
    zv_str_to(t_error_buffer, trimmed, PARSE_XML_ERROR_BUFFER_SIZE, &t_error_pos);
}

} // namespace

xmlNodePtr *parse_xml_tracker_children(parse_xml_tracker_t *record) {
    return record ? reinterpret_cast<xmlNodePtr *>(record + 1) : nullptr;
}

parse_xml_tracker_t *parse_xml_node_record(xmlNodePtr node) {
    if (!node || (node->type != XML_ELEMENT_NODE && node->type != XML_TEXT_NODE))
        return nullptr;
    return static_cast<parse_xml_tracker_t *>(node->_private);
}

int parse_xml_load_xml_file_ex(const char *path, zv_uac_conf_file_set_t *set, xmlDocPtr *doc) {
    ZV_ASSERT_ARG(path != nullptr && doc != nullptr);
    if (!doc)
        return EINVAL;
    *doc = nullptr;
    if (!path)
        return EINVAL;
    return g_use_loose_xml_parser ? load_lenient(path, set, doc) : load_strict(path, set, doc);
}

xmlDocPtr parse_xml_load_xml_file(const char *path, zv_uac_conf_file_set_t *set) {
    xmlDocPtr doc = nullptr;
    if (parse_xml_load_xml_file_ex(path, set, &doc) != 0)
        return nullptr;
    return doc;
}

parse_xml_tracker_t *parse_xml_allocate_tracker(memory_heap_t *arena) {
    // The full range lets parse_xml_decorate_tree place a root of any known tag without checking
    // bounds; a tracker supplied by a caller needs the same range.
    parse_xml_tracker_t *t = arena ? new_record(arena, 0, PHCN_MAX_TAG_INDEX + 1) : nullptr;
    if (!t)
        zv_err("Unable to allocate XML tracker");
    return t;
}

int parse_xml_release_tracker(parse_xml_tracker_t *tracker) {
    (void)tracker;
    return 0;
}

// The same tracker can be passed again for another document: the new roots are added behind those
// already linked, in load order.
int parse_xml_decorate_tree(xmlNodePtr root, parse_xml_tracker_t **tracker, memory_heap_t *arena) {
    ZV_ASSERT_ARG(arena != nullptr);
    if (!arena)
        return EINVAL;
    parse_xml_tracker_t *private_tracker = nullptr;
    parse_xml_tracker_t **where = tracker ? tracker : &private_tracker;
    bool allocated = false;
    if (!*where) {
        *where = parse_xml_allocate_tracker(arena);
        if (!*where)
            return ENOMEM;
        allocated = true;
    }
    parse_xml_tracker_t *top = *where;

    decorate_scratch scratch;
    std::vector<std::pair<xmlNodePtr, int>> roots;
    for (xmlNodePtr node = root; node; node = node->next) {
        int tag = tag_of(node);
        if (tag < 1)
            continue;
        if (decorate_element(node, arena, scratch, 0) != 0) {
            zv_err("Unable to allocate XML tracker");
            // Starts at the head of the chain, so roots finished before the failing one lose their
            // records too.
            undecorate(root);
            if (allocated)
                *where = nullptr;
            return ENOMEM;
        }
        roots.emplace_back(node, tag);
    }
    // Linked into the tracker only once the whole chain is decorated, so a
    // failure never leaves the tracker pointing at undecorated nodes.
    xmlNodePtr *slots = parse_xml_tracker_children(top);
    for (auto &[node, tag] : roots) {
        xmlNodePtr *slot = &slots[tag - top->tag_low];
        if (!*slot) {
            *slot = node;
        } else {
            // Appending at the end of the chain keeps document order. The walk needs a record on
            // every node already linked, so an earlier document must stay decorated while the
            // tracker is in use.
            xmlNodePtr end = *slot;
            while (parse_xml_node_record(end)->next_same_tag)
                end = parse_xml_node_record(end)->next_same_tag;
            parse_xml_node_record(end)->next_same_tag = node;
        }
    }
    return 0;
}

int parse_xml_undecorate_tree(xmlNodePtr node) {
    undecorate(node);
    return 0;
}

xmlNodePtr parse_xml_get_first_child_of_type(parse_xml_tracker_t *record, int tag) {
    if (tag < 1 || tag > PHCN_MAX_TAG_INDEX) {
        zv_err("parse_xml_get_first_child_of_type: Invalid type requested");
        return nullptr;
    }
    if (!record || tag < record->tag_low || tag > record->tag_high)
        return nullptr;
    // Slots count from tag_low: with a range of 4 to 9, tag 9 is slot 5. A tag inside the range
    // that no child has gives NULL.
    return parse_xml_tracker_children(record)[tag - record->tag_low];
}

xmlNodePtr parse_xml_get_next_sibling(parse_xml_tracker_t *record) {
    return record ? record->next_same_tag : nullptr;
}

xmlNodePtr parse_xml_get_parent_node(xmlNodePtr node) {
    return node ? node->parent : nullptr;
}

// Works on decorated and plain trees. The nearest node with a "name" child decides: if that child
// has no text the result is NULL and the walk goes no higher.
const char *parse_xml_node_owner_name(xmlNodePtr node) {
    for (; node; node = node->parent) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        for (xmlNodePtr child = node->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE ||
                strcmp(reinterpret_cast<const char *>(child->name), "name") != 0)
                continue;
            // A decorated child answers with its last text child, as kept in the record; an
            // undecorated one falls back to its first.
            if (parse_xml_tracker_t *rec = parse_xml_node_record(child))
                return rec->text;
            for (xmlNodePtr t = child->children; t; t = t->next)
                if (t->type == XML_TEXT_NODE)
                    return reinterpret_cast<const char *>(t->content);
            return nullptr;
        }
    }
    return nullptr;
}

// Leaves libxml2's error output enabled, which kReaderOptions would silence, and throws the parsed
// document away because only the messages matter.
int parse_xml_append_errors(const char *path, char *buffer) {
    if (!path || !buffer)
        return EINVAL;
    buffer[0] = '\0';
    t_error_buffer = buffer;
    t_error_pos = 0;
    // The hook is per thread in libxml2; the host's own hook comes back after.
    xmlGenericErrorFunc saved_func = xmlGenericError;
    void *saved_context = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, collect_error);
    xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET);
    if (doc)
        xmlFreeDoc(doc);
    xmlSetGenericErrorFunc(saved_context, saved_func);
    t_error_buffer = nullptr;
    t_error_pos = 0;
    return 0;
}

const char *uacGetNodeName(xmlNodePtr node) {
    return node ? reinterpret_cast<const char *>(node->name) : nullptr;
}

xmlNodePtr uacDocGetRootElement(xmlDocPtr doc) {
    return doc ? xmlDocGetRootElement(doc) : nullptr;
}

char *uacGetProp(xmlNodePtr node, const char *name) {
    if (!node || !name)
        return nullptr;
    return reinterpret_cast<char *>(xmlGetProp(node, BAD_CAST name));
}

void uacFreeDoc(xmlDocPtr doc) {
    if (doc)
        xmlFreeDoc(doc);
}

// Takes |path| as a file name even when it begins with '<', and applies neither the lenient switch
// nor the version rule.
xmlDocPtr uacParseFile(const char *path) {
    if (!path)
        return nullptr;
    return xmlReadFile(path, nullptr, kReaderOptions);
}
