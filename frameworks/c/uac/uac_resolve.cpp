/*
 * uac_resolve.cpp - user resolution over user entries, operating-system
 * groups and defaults, and the process-wide group table.
 */
#include "uac_resolve.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "uac.h"
#include "uac_search.h"
#include "uac_tag_index.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"

// While this is NULL the built-in constant applies. A source set here is asked anew at each use of
// the default, but precedences already stored in the group table stay as they are until the next
// selection.
zv_uac_default_precedence_fn_t g_zv_uac_default_precedence_source = nullptr;

namespace {

/* A node array under construction: bounded, without duplicates. */
struct node_array {
    // Has room for ZV_UAC_NODE_ARRAY_MAX nodes plus a closing NULL. The struct has no destructor:
    // zv_uac_get_user_or_group allocates the array and either frees it or passes it to its caller.
    xmlNodePtr *nodes = nullptr;
    int count = 0;
    bool overflow_logged = false;

    bool contains(xmlNodePtr n) const {
        for (int i = 0; i < count; ++i)
            if (nodes[i] == n)
                return true;
        return false;
    }
    // Appends |n| unless present; false when it was new but found no room.
    bool append(xmlNodePtr n) {
        // NULL and duplicates count as success, since nothing was lost. A node keeps the position
        // of its first append, so earlier steps decide the order.
        if (!n || contains(n))
            return true;
        if (count >= ZV_UAC_NODE_ARRAY_MAX) {
            if (!overflow_logged) {
                zv_err("More than %d configuration elements apply to one user or group; the rest "
                       "are ignored",
                       ZV_UAC_NODE_ARRAY_MAX);
                overflow_logged = true;
            }
            return false;
        }
        nodes[count++] = n;
        // The terminator is rewritten after each append, so the array is a valid NULL-terminated
        // list at any moment.
        nodes[count] = nullptr;
        return true;
    }
};

// NULL and "*" both mean that the realm does not restrict the search.
bool every_realm(const char *realm) {
    return !realm || strcmp(realm, "*") == 0;
}

/*
 * Starts a search over |roots| for the entries of |mode| whose name passes
 * the predicate |kind| with |text|, restricted to realms whose name matches
 * |realm| unless every realm is meant.
 */
xmlNodePtr first_entry(xmlNodePtr *roots, parse_xml_search_handle_t **h, int mode,
                       const char *realm, int kind, const char *text) {
    int list = mode == ZV_UAC_RESOLVE_GROUP ? PHCN_TAG_groups : PHCN_TAG_users;
    int entry = mode == ZV_UAC_RESOLVE_GROUP ? PHCN_TAG_group : PHCN_TAG_user;
    // Here the realm step carries no predicate, so a realm's name plays no part in the match.
    if (every_realm(realm))
        return parse_xml_get_first_matching_node(
            roots, h, PHCN_TAG_aaa, PHCN_TAG_realms, PHCN_TAG_realm, list, entry, PARSE_XML_TRIM,
            PARSE_XML_USERNAME, kind, text, PHCN_TAG_name, PHCN_PARENT_STEP, PHCN_PATH_END);
    // Two predicates apply: one on the realm's name, one on the entry's name. Each parent step
    // climbs from the name child back to its owner, so the search goes on from the realm and
    // finally yields the entry itself, not its name.
    return parse_xml_get_first_matching_node(
        roots, h, PHCN_TAG_aaa, PHCN_TAG_realms, PHCN_TAG_realm, PARSE_XML_TRIM, PARSE_XML_USERNAME,
        PARSE_XML_MATCHES, realm, PHCN_TAG_name, PHCN_PARENT_STEP, list, entry, PARSE_XML_TRIM,
        PARSE_XML_USERNAME, kind, text, PHCN_TAG_name, PHCN_PARENT_STEP, PHCN_PATH_END);
}

/* Appends every entry found as first_entry describes; false when the array is full. */
bool append_all(node_array &out, xmlNodePtr *roots, int mode, const char *realm, int kind,
                const char *text) {
    parse_xml_search_handle_t *h = nullptr;
    bool room = true;
    for (xmlNodePtr n = first_entry(roots, &h, mode, realm, kind, text); n && room;
         n = parse_xml_get_next_matching_node(h, nullptr))
        room = out.append(n);
    // The handle is released here also when the loop stopped early because the array was full.
    if (h)
        parse_xml_free_node_search_handle(h);
    return room;
}

/* The text of the name child of |el|, or NULL. */
const char *name_text(xmlNodePtr el) {
    // A search takes a NULL-terminated list of roots; this one-element list makes the path
    // relative to the element.
    xmlNodePtr one[2] = {el, nullptr};
    xmlNodePtr name = parse_xml_get_first_matching_node(one, nullptr, PHCN_TAG_name, PHCN_PATH_END);
    return name ? parse_xml_get_node_string(name) : nullptr;
}

/* Copies |text| trimmed into |out|; false when nothing is left or it does not fit. */
bool trimmed_copy(const char *text, char *out, size_t size) {
    out[0] = '\0';
    if (!text)
        return false;
    if (zv_trimmed_str_to(out, text, size, nullptr) != 0)
        return false;
    return out[0] != '\0';
}

// Compares the owning documents, so an element at any depth is recognised as part of the set.
bool belongs_to(const zv_uac_conf_file_set_t *set, xmlNodePtr el) {
    for (int i = 0; i < ZV_UAC_MAX_DOCUMENTS; ++i)
        if (set->root_elements[i] && set->root_elements[i]->doc == el->doc)
            return true;
    return false;
}

/* Step 3: the configured groups the system says |user| belongs to, in table order. */
bool append_system_groups(node_array &out, zv_uac_conf_file_set_t *set, const char *user,
                          const char *realm) {
    const zv_uac_master_group_set_t *table = master_group_set;
    // Without enumerators or a group table there is nothing to add, which is success and not a
    // failure.
    if (!master_groups_object_list || !table || table->count <= 0)
        return true;
    // Rounds up to whole 32-bit words: 32 groups need one word, 33 groups need (33 + 31) / 32 = 2.
    size_t words = (static_cast<size_t>(table->count) + 31) / 32;
    auto *bitmap =
        static_cast<uint32_t *>(ZV_UAC_MALLOC(words * sizeof(uint32_t), "Group membership bitmap"));
    // Running out of memory is the only failure reported here; the caller then drops the whole
    // result instead of returning a policy that lacks the system groups.
    if (!bitmap)
        return false;
    memset(bitmap, 0, words * sizeof(uint32_t));
    // The enumerators share one bitmap, so their answers add up. A non-zero return ends the
    // asking, but bits set until then still count.
    for (zv_uac_group_enumerator_t *e = master_groups_object_list; e; e = e->next)
        if (e->find_user_groups && e->find_user_groups(realm, user, bitmap, e) != 0)
            break;
    for (int32_t i = 0; i < table->count; ++i) {
        // Bit numbers are positions in the group table: group 37 is bit 5 of word 1. The table is
        // sorted by rising precedence, so groups are appended in that order too.
        if (!((bitmap[i / 32] >> (i % 32)) & 1u))
            continue;
        const zv_uac_master_group_t &g = table->groups[i];
        // The table follows the master configuration; a group of another
        // configuration never joins the policy of this one.
        if (!belongs_to(set, g.element))
            continue;
        if (!every_realm(realm)) {
            char realm_name[ZV_UAC_GROUP_NAME_SIZE];
            zv_str_ncpy(realm_name, g.realm, sizeof(realm_name));
            if (zv_str_wildcard_strcmp(realm, realm_name) != 0)
                continue;
        }
        if (!out.append(g.element))
            break;
    }
    free(bitmap);
    return true;
}

/*
 * Step 4: groups named after the elements collected so far. Names are
 * compared literally: a pattern entry such as "*" must not pull every
 * configured group into a user's policy.
 */
void append_named_groups(node_array &out, xmlNodePtr *roots, const char *realm) {
    // The count is read anew on each pass, so groups appended by this loop are visited as well. It
    // ends because append refuses duplicates and the array is bounded. If a user entry "bob" and a
    // system group "staff" were collected, other group elements named "bob" or "staff" join them.
    for (int i = 0; i < out.count; ++i) {
        const char *name = name_text(out.nodes[i]);
        char trimmed[PARSE_XML_PREDICATE_BUFFER];
        if (!trimmed_copy(name, trimmed, sizeof(trimmed)))
            continue;
        if (!append_all(out, roots, ZV_UAC_RESOLVE_GROUP, realm, PARSE_XML_EQUALS, trimmed))
            return;
    }
}

// Defaults are looked up directly below the roots, outside the realms, so neither user nor realm
// influences which ones are taken.
void append_defaults(node_array &out, xmlNodePtr *roots) {
    parse_xml_search_handle_t *h = nullptr;
    for (xmlNodePtr n =
             parse_xml_get_first_matching_node(roots, &h, PHCN_TAG_default, PHCN_PATH_END);
         n; n = parse_xml_get_next_matching_node(h, nullptr))
        if (!out.append(n))
            break;
    if (h)
        parse_xml_free_node_search_handle(h);
}

// Looks in all realms and compares names literally, so a name covered only by a pattern entry such
// as "*" gives 0. The path may end at the name child without a parent step, as only its existence
// matters.
int in_conf(zv_uac_conf_file_set_t *set, const char *name, int list, int entry) {
    if (!set || !name)
        return 0;
    xmlNodePtr n = parse_xml_get_first_matching_node(
        set->root_elements, nullptr, PHCN_TAG_aaa, PHCN_TAG_realms, PHCN_TAG_realm, list, entry,
        PARSE_XML_TRIM, PARSE_XML_EQUALS, name, PHCN_TAG_name, PHCN_PATH_END);
    return n ? 1 : 0;
}

/* Precedence text read as a decimal number; the default when absent or not a number. */
double read_precedence(xmlNodePtr group, const char *name) {
    xmlNodePtr one[2] = {group, nullptr};
    xmlNodePtr p =
        parse_xml_get_first_matching_node(one, nullptr, PHCN_TAG_precedence, PHCN_PATH_END);
    const char *text = p ? parse_xml_get_node_string(p) : nullptr;
    if (!text)
        return zv_uac_default_group_precedence();
    char *end = nullptr;
    // strtod reports a range error only through errno and does not clear it on success, so an old
    // ERANGE would otherwise reject a good number.
    errno = 0;
    double v = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n'))
        ++end;
    // The whole text must be a number apart from trailing white space: "10 " gives 10, while "10x"
    // and an empty text give the default. The comparison of v with itself rejects NaN, which has
    // no place in a sort order.
    if (end == text || !end || *end != '\0' || errno == ERANGE || v != v) {
        zv_err("Group %s has an unusable precedence \"%s\"; the default applies", name, text);
        return zv_uac_default_group_precedence();
    }
    return v;
}

// Passes the current table, which is NULL after a selection of no set or a failed allocation, so
// each declare_known_groups has to cope with NULL.
void tell_enumerators() {
    for (zv_uac_group_enumerator_t *e = master_groups_object_list; e; e = e->next)
        if (e->declare_known_groups)
            e->declare_known_groups(master_group_set, e);
}

} // namespace

double zv_uac_default_group_precedence(void) {
    // The pointer is read once, so the test and the call use the same value.
    zv_uac_default_precedence_fn_t source = g_zv_uac_default_precedence_source;
    return source ? source() : ZV_UAC_DEFAULT_GROUP_PRECEDENCE;
}

// Sorts by rising precedence. Comparing instead of subtracting avoids turning a small difference
// such as 0.5 into 0 as an int. Groups of equal precedence end up in no guaranteed order, because
// qsort is not stable.
int zv_uac_detail::_group_precedence_cmp(const void *a, const void *b) {
    double pa = static_cast<const zv_uac_master_group_t *>(a)->precedence;
    double pb = static_cast<const zv_uac_master_group_t *>(b)->precedence;
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

zv_uac_node_array_t zv_uac_get_user(zv_uac_conf_file_set_t *set, const char *name,
                                    const char *realm) {
    return zv_uac_get_user_or_group(set, name, realm, ZV_UAC_RESOLVE_USER);
}

zv_uac_node_array_t zv_uac_get_group(zv_uac_conf_file_set_t *set, const char *name,
                                     const char *realm) {
    return zv_uac_get_user_or_group(set, name, realm, ZV_UAC_RESOLVE_GROUP);
}

// Collects in a fixed order: entries of that exact name or else one pattern entry, then for users
// the system groups and the groups named like the elements so far, and finally the defaults. The
// caller owns the returned array and frees it, but its nodes belong to the documents of the set
// and must not be used after those are gone.
zv_uac_node_array_t zv_uac_get_user_or_group(zv_uac_conf_file_set_t *set, const char *name,
                                             const char *realm, int mode) {
    if (!set)
        return nullptr;
    // Any mode other than the group mode is treated as a user lookup.
    if (mode != ZV_UAC_RESOLVE_GROUP)
        mode = ZV_UAC_RESOLVE_USER;
    node_array out;
    out.nodes = static_cast<xmlNodePtr *>(
        ZV_UAC_CALLOC((ZV_UAC_NODE_ARRAY_MAX + 1) * sizeof(xmlNodePtr),
                      "User config XML node table.  User information not loaded"));
    if (!out.nodes)
        return nullptr;
    xmlNodePtr *roots = set->root_elements;

    if (name) {
        append_all(out, roots, mode, realm, PARSE_XML_EQUALS, name);
        // Pattern entries count only when no entry has the literal name, and then only the first
        // match is taken. With entries "alice" and "*", alice gets the first and bob the second.
        if (out.count == 0) {
            xmlNodePtr first = first_entry(roots, nullptr, mode, realm, PARSE_XML_MATCHED_BY, name);
            out.append(first);
        }
        // A group lookup skips both group steps, so it yields the group's own elements and the
        // defaults.
        if (mode == ZV_UAC_RESOLVE_USER) {
            if (!append_system_groups(out, set, name, realm)) {
                free(out.nodes);
                return nullptr;
            }
            if (out.count > 0)
                append_named_groups(out, roots, realm);
        }
    }
    // Defaults are added even for a NULL or unknown name. A non-NULL result therefore does not
    // show that the user exists; zv_uac_is_user_in_conf answers that.
    append_defaults(out, roots);

    if (out.count == 0) {
        free(out.nodes);
        return nullptr;
    }
    return out.nodes;
}

int zv_uac_is_user_in_conf(zv_uac_conf_file_set_t *set, const char *name) {
    return in_conf(set, name, PHCN_TAG_users, PHCN_TAG_user);
}

int zv_uac_is_group_in_conf(zv_uac_conf_file_set_t *set, const char *name) {
    return in_conf(set, name, PHCN_TAG_groups, PHCN_TAG_group);
}

// Replaces the process-wide group table and takes no lock, so no resolution may run meanwhile: the
// old table is freed first. The new entries point into the documents of the set, so another set,
// or NULL, has to be selected before those documents are freed.
int zv_uac_select_master_conf_file_set(zv_uac_conf_file_set_t *set) {
    free(master_group_set);
    master_group_set = nullptr;
    if (!set) {
        tell_enumerators();
        return 0;
    }

    xmlNodePtr *roots = set->root_elements;
    char name[ZV_UAC_GROUP_NAME_SIZE];
    int32_t group_count = 0;
    parse_xml_search_handle_t *h = nullptr;
    // This first pass only counts. It applies the same name test as the filling pass below, so the
    // allocation matches the number of entries stored.
    for (xmlNodePtr g = parse_xml_get_first_matching_node(roots, &h, PHCN_TAG_aaa, PHCN_TAG_realms,
                                                          PHCN_TAG_realm, PHCN_TAG_groups,
                                                          PHCN_TAG_group, PHCN_PATH_END);
         g; g = parse_xml_get_next_matching_node(h, nullptr))
        group_count += trimmed_copy(name_text(g), name, sizeof(name)) ? 1 : 0;
    if (h)
        parse_xml_free_node_search_handle(h);

    size_t bytes = sizeof(zv_uac_master_group_set_t) +
                   static_cast<size_t>(group_count) * sizeof(zv_uac_master_group_t);
    auto *table = static_cast<zv_uac_master_group_set_t *>(calloc(1, bytes));
    if (!table) {
        zv_err("Unable to allocate master group set.  Bytes needed = %zu.  Group cross referencing "
               "will fail.",
               bytes);
        // The old table is already freed, so the enumerators must hear of the missing one here
        // too, or they could go on using stale positions.
        tell_enumerators();
        return ENOMEM;
    }

    int32_t index = 0;
    h = nullptr;
    for (xmlNodePtr g = parse_xml_get_first_matching_node(roots, &h, PHCN_TAG_aaa, PHCN_TAG_realms,
                                                          PHCN_TAG_realm, PHCN_TAG_groups,
                                                          PHCN_TAG_group, PHCN_PATH_END);
         g; g = parse_xml_get_next_matching_node(h, nullptr)) {
        const char *text = name_text(g);
        if (!trimmed_copy(text, name, sizeof(name))) {
            // trimmed_copy fails alike for a missing, blank or overlong name; the untrimmed length
            // picks the message.
            if (text && zv_str_nlen(text, ZV_UAC_GROUP_NAME_SIZE) >= ZV_UAC_GROUP_NAME_SIZE)
                zv_err("Group name longer than %d bytes in conf file is ignored",
                       ZV_UAC_GROUP_NAME_SIZE - 1);
            else
                zv_log("Nameless group found in conf file.  Can not possibly have any members!");
            continue;
        }
        // Keeps the writes inside the allocation should this pass find more groups than the first.
        if (index >= group_count)
            break;
        zv_uac_master_group_t &entry = table->groups[index++];
        zv_str_ncpy(entry.name, name, sizeof(entry.name));
        // A group lies in a groups list inside its realm, so the realm is two levels up.
        xmlNodePtr realm = g->parent ? g->parent->parent : nullptr;
        if (!trimmed_copy(realm ? name_text(realm) : nullptr, entry.realm, sizeof(entry.realm)))
            entry.realm[0] = '\0';
        entry.precedence = read_precedence(g, entry.name);
        entry.element = g;
    }
    if (h)
        parse_xml_free_node_search_handle(h);
    if (index != group_count)
        zv_log("zv_uac_select_master_conf_file_set: index = %d, group_count = %d", index,
               group_count);
    table->count = index;
    // Sorting must come before publishing, because the final positions are the bit numbers that
    // enumerators set in the membership bitmap.
    qsort(table->groups, static_cast<size_t>(table->count), sizeof(zv_uac_master_group_t),
          zv_uac_detail::_group_precedence_cmp);
    // Set before the enumerators are told, since tell_enumerators hands them this global.
    master_group_set = table;
    tell_enumerators();
    return 0;
}
