/*
 * uac_tag_index.cpp - name <-> index lookups over the tables of
 * uac_tag_index.h.
 */
#include "uac_tag_index.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "zv_except.h"
#include "zv_log.h"

namespace {

// One row of g_tag_rows. The row's position in the table and its index field must be the same
// number, and phcn_get_index_text compares the two before it hands out a name.
struct tag_row {
    // Taken from the enumerator of the same name, not from the row's position, which is what makes
    // the comparison in phcn_get_index_text meaningful.
    int index;
    // Points at a string literal, so it lives as long as the program and nobody frees it. tag_map
    // uses the same bytes as its keys.
    const char *name;
};

// Rows carry their own index so that a table that went out of step with the
// enumeration is detected instead of answering with a wrong name.
const tag_row g_tag_rows[] = {{PHCN_PARENT_STEP, PHCN_PARENT_STEP_TEXT},
#define PHCN_TAG_ROW_(name) {PHCN_TAG_##name, #name},
                              PHCN_TAG_LIST(PHCN_TAG_ROW_)
#undef PHCN_TAG_ROW_
};

// Names only, without an index of their own: the position carries it. Element i belongs to index
// PHCN_FIRST_ATTRIBUTE_INDEX + i, so element 0 is 65537 (AuthorizationRequired) and element 7 is
// 65544 (Port). attribute_map and phcn_get_attribute_text both rely on this offset and must change
// together.
const char *const g_attribute_names[] = {
#define PHCN_ATTR_ROW_(name) #name,
    PHCN_ATTRIBUTE_LIST(PHCN_ATTR_ROW_)
#undef PHCN_ATTR_ROW_
};

// PHCN_TAG_END_ is one past the last tag index, and the table has one row per name plus row 0 for
// the parent step, so the two counts are equal. With three names the end mark would be 4 and the
// table would have 4 rows. This compares counts only; the index held in each row covers the order.
static_assert(sizeof(g_tag_rows) / sizeof(g_tag_rows[0]) == PHCN_TAG_END_, "tag table out of step");
// There is no parent row here, so the first index is subtracted from the end mark. With three
// names the end mark would be 65540, and 65540 - 65537 = 3 elements. The assertion is what lets
// phcn_get_attribute_text index the array after a plain range check on the enumeration's limits.
static_assert(sizeof(g_attribute_names) / sizeof(g_attribute_names[0]) ==
                  PHCN_ATTR_END_ - PHCN_FIRST_ATTRIBUTE_INDEX,
              "attribute table out of step");

using name_map = std::unordered_map<std::string_view, int>;

// Name to tag index, the reverse of g_tag_rows. The first call builds the map and later calls
// return the same object, which is not changed again. Callers that arrive together on the first
// call wait until one of them has finished building it, as C++ requires for a local static.
const name_map &tag_map() {
    // The lambda runs once, during initialization, so the map can be const from the start. If it
    // throws, for example when memory runs out, the static stays uninitialized and the next call
    // tries again.
    static const name_map map = [] {
        name_map m;
        // Starts at 1 to leave out row 0. The text "Move_Up_to_Parent" is therefore only an output
        // of phcn_get_index_text; looking it up as a name gives PHCN_UNKNOWN_TAG, and a query path
        // has to write the parent step as "..".
        for (size_t i = 1; i < sizeof(g_tag_rows) / sizeof(g_tag_rows[0]); ++i)
            m.emplace(g_tag_rows[i].name, g_tag_rows[i].index);
        // The string_view keys copy no text. They stay valid because they refer to the literals of
        // g_tag_rows, so names built at run time must not be added without storage that lasts as
        // long as the map.
        return m;
    }();
    // The reference stays good until static objects are destroyed at program exit.
    return map;
}

// Name to attribute index, built once on first use in the same way as tag_map. It has to be a
// separate map because the two lists share names: "classes" and "level" are both tags and
// attributes, with a different index in each role.
const name_map &attribute_map() {
    static const name_map map = [] {
        name_map m;
        // Starts at 0, unlike the loop in tag_map, because the attribute table has no parent row
        // to skip.
        for (size_t i = 0; i < sizeof(g_attribute_names) / sizeof(g_attribute_names[0]); ++i)
            m.emplace(g_attribute_names[i], PHCN_FIRST_ATTRIBUTE_INDEX + static_cast<int>(i));
        // The keys refer to the literals of g_attribute_names and own nothing.
        return m;
    }();
    // Shared by every caller and read only.
    return map;
}

// The common end of both public tag lookups and of the tag steps in phcn_parse_query_path. Taking
// a string_view lets the parser look up a piece of its input without copying it or needing a
// terminator. An empty name is not in the map and gives PHCN_UNKNOWN_TAG.
int lookup_tag(std::string_view name) {
    // "plexbase" is not in PHCN_TAG_LIST, so without this replacement it would be an unknown tag.
    // With it, both spellings give the index of plexstore, and the reverse lookup then answers
    // "plexstore". The same pair of names appears in phcn_map_name, and the two places must agree.
    if (name == "plexbase")
        name = "plexstore";
    // The map holds exact spellings, so case matters: "port" is found here, while "Port" is only
    // an attribute name.
    const name_map &m = tag_map();
    auto it = m.find(name);
    // PHCN_UNKNOWN_TAG is negative and so cannot be mistaken for a real tag or for the parent
    // step, which is 0.
    return it == m.end() ? PHCN_UNKNOWN_TAG : it->second;
}

} // namespace

// The result is either a constant literal or the caller's own pointer. It must not be freed
// through this function's result, and it stays valid only as long as the argument does when the
// name was not replaced.
const char *phcn_map_name(const char *name) {
    // The null test has to come first, since strcmp needs a real string. The comparison covers the
    // whole name, so "plexbase2" is returned unchanged.
    if (name && strcmp(name, "plexbase") == 0)
        return "plexstore";
    // Names that are not known tags pass through as well; no table is consulted here.
    return name;
}

// Does not call phcn_map_name; the replacement of "plexbase" happens inside lookup_tag, so names
// given with a length get it too.
int phcn_find_index_from_name(const char *name) {
    // A string_view must not be built from a null pointer, so null is answered before the
    // conversion in the call below.
    if (!name)
        return PHCN_UNKNOWN_TAG;
    // The conversion to string_view measures the name up to its terminator.
    return lookup_tag(name);
}

// For names that sit inside a longer text and have no terminator of their own. With
// "adapter/address" and a length of 7 it looks up "adapter" and returns 2. The caller must make
// sure that len bytes are readable.
int phcn_find_index_from_name_len(const char *name, size_t len) {
    // Null is unknown whatever len is.
    if (!name)
        return PHCN_UNKNOWN_TAG;
    // All len bytes count, so a zero byte among them is part of the name and prevents a match. A
    // length of 0 gives PHCN_UNKNOWN_TAG.
    return lookup_tag(std::string_view(name, len));
}

// Looks in the attribute names only and applies no "plexbase" replacement. The name is given
// without the '@' of the query path form; phcn_parse_query_path strips it before calling.
int phcn_find_attribute_index(const char *name) {
    // Failure is -1 here, not PHCN_UNKNOWN_TAG as in the tag lookups, so callers must not share
    // one equality test between the two. The value is also that of PHCN_PATH_END, which is why it
    // has to be checked before it could be stored in a path.
    if (!name)
        return -1;
    // The first call that gets this far builds the map.
    const name_map &m = attribute_map();
    auto it = m.find(name);
    // A successful result is at least PHCN_FIRST_ATTRIBUTE_INDEX, so testing for a negative value
    // is enough to detect failure.
    return it == m.end() ? -1 : it->second;
}

// The inverse of phcn_find_attribute_index: 65544 gives "Port", and "Port" gives 65544.
const char *phcn_get_attribute_text(int index) {
    // Both ends are checked because the function can be called directly, not just through
    // phcn_get_index_text. Anything below the first index, tag indexes included, would give a
    // negative array position.
    if (index < PHCN_FIRST_ATTRIBUTE_INDEX || index > PHCN_MAX_ATTRIBUTE_INDEX) {
        zv_err("UAC XML Attribute indexer: Invalid attribute index: %d", index);
        return nullptr;
    }
    // The subtraction undoes the offset: 65537 reads element 0 and PHCN_MAX_ATTRIBUTE_INDEX reads
    // the last one.
    return g_attribute_names[index - PHCN_FIRST_ATTRIBUTE_INDEX];
}

// Serves both number ranges, so an entry of an array query path can be passed in without knowing
// its kind. The closing PHCN_PATH_END is not a name, though: it is logged as invalid and gives
// null, so a loop over a path should stop before it.
const char *phcn_get_index_text(int index) {
    // Splits the ranges. 65537 and above are left to the attribute function, which also rejects
    // and logs values past its last name. 65536 itself belongs to no name and falls through to the
    // tag check, where it is refused.
    if (index > 65536)
        return phcn_get_attribute_text(index);
    // 0 is allowed and gives the text of the parent step. Negative values, among them
    // PHCN_UNKNOWN_TAG and PHCN_PATH_END, are refused here, before they could be used as an array
    // position.
    if (index < 0 || index > PHCN_MAX_TAG_INDEX) {
        zv_err("UAC XML Tag indexer: Invalid index: %d", index);
        return nullptr;
    }
    // The index is used directly as the position, with no offset, because row 0 holds the parent
    // step.
    const tag_row &row = g_tag_rows[index];
    // A wrong name would be worse than none, so a row whose own index differs from its position is
    // reported and not returned.
    if (row.index != index) {
        zv_err("UAC XML Tag indexer: Master hash table corrupted!");
        return nullptr;
    }
    // The constant literal from the table, which the caller must not free.
    return row.name;
}

// Reads the path from left to right and writes one entry per step: "adapter/address" becomes 2, 3,
// -1 and "../adapter/@Port" becomes 0, 2, 65544. An array of PHCN_MAX_PATH_STEPS + 1 entries fits
// any accepted path, because 32 steps are followed by one more entry at most, the end mark or the
// attribute. On failure out may already hold the entries of earlier steps, so its content counts
// only when 0 is returned. The number of entries is not reported; a reader stops at the end mark
// or at an attribute index.
int phcn_parse_query_path(const char *text, int32_t *out, size_t size) try {
    // The pointers are tested before *text is read. A size of 0 is not refused here but gives
    // ERANGE once the first step has proved valid.
    if (!text || !out || !*text)
        return EINVAL;
    // Entries written so far, and the next free position in out.
    size_t n = 0;
    // Counts tags and parent steps but not a final attribute, so it can differ from n.
    int steps = 0;
    // The part of the path not yet read. It refers to the caller's text and is shortened from the
    // front after each step.
    std::string_view rest(text);
    // Ends only on the last step or on an error. Each round stores exactly one entry, so out has
    // at least one when the loop is left.
    while (true) {
        // Gives npos when no slash is left, which marks the last step.
        size_t slash = rest.find('/');
        // With npos as the length, substr returns everything that remains, so the last step needs
        // no case of its own.
        std::string_view step = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        // Catches a slash at the start, two in a row, and one at the end: "adapter/" leaves an
        // empty rest after its slash, and the next round finds an empty step. The test also has to
        // come before step[0] is read.
        if (step.empty())
            return EINVAL;
        int32_t value;
        // The '@' decides which table is searched, as some names are in both: "level" is a tag
        // here and "@level" an attribute.
        if (step[0] == '@') {
            // An attribute index closes the array in place of the end mark, so nothing may follow
            // it. "@Port/adapter" is refused, while "@Port" alone is a valid path of one entry.
            if (!last)
                return EINVAL;
            // The attribute lookup takes a terminated string, which a string_view does not
            // promise, so the name is copied without its '@'. This copy may allocate and is one of
            // the places where an exception can start.
            std::string name(step.substr(1));
            value = phcn_find_attribute_index(name.c_str());
            // Also covers a bare "@", whose empty name is in no table. Without the test the -1
            // would be stored and read back as an end mark.
            if (value < 0)
                return EINVAL;
        } else {
            // The count is raised before it is compared, so step 32 passes and step 33 gives
            // E2BIG. This comes before the lookup: an unknown name in step 33 is reported as too
            // many steps, not as EINVAL.
            if (++steps > PHCN_MAX_PATH_STEPS)
                return E2BIG;
            // ".." has to be handled here because it is not in the tag map. The other names go
            // through lookup_tag, so "plexbase" works inside a path as well. A single "." has no
            // meaning and is an unknown tag.
            value = step == ".." ? PHCN_PARENT_STEP : lookup_tag(step);
            // Compares with the one failure value, since 0 is a valid result here: the parent
            // step.
            if (value == PHCN_UNKNOWN_TAG)
                return EINVAL;
        }
        // Checked after the step has been understood, so a bad name is reported as EINVAL even
        // when the array is already full.
        if (n >= size)
            return ERANGE;
        out[n++] = value;
        // Must stay before the prefix is removed: on the last step slash is npos, and npos + 1
        // wraps around to 0, which would leave rest unchanged and repeat the same step.
        if (last)
            break;
        // Drops the step and its slash. In "adapter/address" the slash is at 7, so 8 characters go
        // and "address" is left.
        rest.remove_prefix(slash + 1);
    }
    // The last entry tells whether an end mark is needed: tags and the parent step are at most
    // 65536, attribute indexes lie above it. The position n - 1 is valid because the loop has
    // stored at least one entry.
    if (out[n - 1] <= 65536) {
        // The end mark needs room of its own. The path "adapter" takes two entries, 2 and -1; with
        // a size of 1 the tag is written and then ERANGE is returned.
        if (n >= size)
            return ERANGE;
        out[n++] = PHCN_PATH_END;
    }
    // The path is complete and out ends in an end mark or an attribute index.
    return 0;
} catch (...) {
    // The function-level try covers the whole body, including the string copy and the first
    // building of the maps, which can throw when memory runs out. The exception becomes a return
    // code here and does not reach the caller as an exception.
    return zv::exception_code(__func__);
}
