/*
 * zv_uac_type_impl_string.cpp - string and string-list value types.
 */
#include "zv_uac_type_impl_string.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "uac.h"
#include "uac_document.h"
#include "uac_fitness.h"
#include "uac_search.h"
#include "uac_tag_index.h"
#include "zv_log.h"
#include "zv_str.h"

extern "C" {
// Stored by zv_uac_convert_xml_node_to_char_ptr() when an element has no text and the value is
// still NULL. It is static storage, so zv_uac_free_char_ptr() recognises it by address and must
// not pass it to free().
char empty_string[1] = {0};
} // extern "C"

// Marks a blankable value whose element had no text. Its address differs from empty_string and
// only zv_uac_free_blankable_char_ptr() knows it, so a blankable value has to be released through
// that function and not through zv_uac_free_char_ptr().
char zv_uac_detail::_global_empty_buffer[1] = {0};

extern "C" {
// Ends a string list, which is one block of NUL-terminated items: the items "a" and "b" are stored
// as a, NUL, b, NUL, 0x1A, NUL. Both bytes are needed, since the list walkers look for an item
// that is exactly 0x1A.
const char zv_uac_string_list_terminator[2] = {'\x1A', 0};
}

namespace {

// Built on first use by empty_tree() and set back to NULL on destruction, so a later use builds a
// new one.
zv_binary_tree_t *g_empty_tree = NULL;

// The match is exact: letter case and surrounding white space count, so callers that want to
// accept a padded marker must trim first.
bool is_null_marker(const char *text) {
    return text && strcmp(text, ZV_UAC_NULL_STRING) == 0;
}

// The second byte is read only after the first matched, so an empty item is never read past its
// NUL. An item that merely begins with 0x1A is ordinary data.
bool is_terminator(const char *item) {
    return item && item[0] == '\x1A' && item[1] == 0;
}

int32_t item_tag(const char *format_text) {
    int32_t tag = ZV_UAC_FORMAT_TAG(format_text);
    return tag ? tag : PHCN_TAG_item;
}

// Derived from the same tag number the XML converter searches for, so the elements written,
// checked and read back agree on one name.
const char *item_tag_name(const char *format_text) {
    const char *name = phcn_get_index_text(item_tag(format_text));
    return name ? name : "item";
}

// Copies first and then escapes in place, so |buffer| must hold ZV_UAC_TYPE_BUFFER_SIZE bytes. A
// NULL value is written as the null marker, which the char_ptr converters turn back into NULL.
char *xml_stringize(const char *value, char *buffer) {
    if (!buffer)
        return NULL;
    const char *text = value ? value : ZV_UAC_NULL_STRING;
    if (zv_str_ncpy(buffer, text, ZV_UAC_TYPE_BUFFER_SIZE))
        return NULL;
    return zv_uac_escape_string_for_xml(buffer, buffer, ZV_UAC_TYPE_BUFFER_SIZE) ? NULL : buffer;
}

char *csv_stringize(const char *value, char *buffer) {
    if (!buffer)
        return NULL;
    const char *text = value ? value : ZV_UAC_NULL_STRING;
    if (zv_str_ncpy(buffer, text, ZV_UAC_TYPE_BUFFER_SIZE))
        return NULL;
    return zv_uac_csv_escape(buffer, buffer);
}

// A NULL |text| or a NULL string behind it counts as empty text. |*text| is read but not advanced.
char *csv_to_xml(const char **text, char *buffer) {
    if (!buffer)
        return NULL;
    const char *t = (text && *text) ? *text : "";
    return zv_uac_escape_string_for_xml(buffer, t, ZV_UAC_TYPE_BUFFER_SIZE) ? NULL : buffer;
}

// Overwrites the old pointer without freeing it, so a caller that owns the old string must release
// it first. On ENOMEM the value is left NULL.
int store_copy(char **value, const char *text, const char *note) {
    *value = ZV_UAC_STRDUP(text, note);
    return *value ? 0 : ENOMEM;
}

// Trimming can only shorten the text, so strlen + 1 bytes are enough: "  ab " gets 6 bytes and
// uses 3. As in store_copy(), the old pointer is not freed and failure leaves NULL.
int store_trimmed(char **value, const char *text) {
    size_t size = strlen(text) + 1;
    char *copy = (char *)ZV_UAC_MALLOC(size, "Trimmed char buffer.  String will not be available");
    if (!copy) {
        *value = NULL;
        return ENOMEM;
    }
    // Makes the copy a valid string even if trimming finds nothing to write, as with text that is
    // all white space.
    copy[0] = 0;
    zv_trimmed_str_to(copy, text, size, NULL);
    *value = copy;
    return 0;
}

// Gives the tree's destroy function the signature that zv_uac_register_for_destruction() is called
// with.
void destroy_empty_tree(void *arg) {
    (void)arg;
    zv_uac_detail::_uac_stringlist_destroy_empty_tree();
}

zv_binary_tree_t *empty_tree() {
    if (g_empty_tree)
        return g_empty_tree;
    if (zv_binary_tree_create_string_key_char_ptr_payload(&g_empty_tree) != 0) {
        // Resets the pointer so that the next call tries again instead of returning a half-made
        // tree.
        g_empty_tree = NULL;
        return NULL;
    }
    /* Without the registration the tree simply lives as long as the process. */
    zv_uac_register_for_destruction(destroy_empty_tree, NULL);
    return g_empty_tree;
}

/*
 * Visits every item child of |node| with its fitness; |visit| gets the
 * element and whether it applies (fitness 0 or more). Returns the number of
 * item children found.
 */
template <typename F>
int for_each_item(xmlNodePtr node, int32_t tag, zv_binary_tree_t *vars, F visit) {
    // The search takes a NULL-terminated array of start nodes and a path closed by PHCN_PATH_END;
    // here that is one node and one path step.
    xmlNodePtr nodes[2] = {node, NULL};
    int32_t path[2] = {tag, PHCN_PATH_END};
    parse_xml_search_handle_t *handle = NULL;
    int32_t score = 0;
    int found = 0;
    xmlNodePtr item = parse_xml_get_first_matching_node_array(nodes, &handle, path, vars,
                                                              uac_global_fitness_list, &score);
    while (item) {
        ++found;
        // Items with a negative score are still visited and counted, so the caller can tell "no
        // items at all" from "items, but none apply".
        visit(item, score >= 0);
        // No handle means there is no search to continue, so the loop ends after the first match.
        item = handle ? parse_xml_get_next_matching_node(handle, &score) : NULL;
    }
    if (handle)
        parse_xml_free_node_search_handle(handle);
    return found;
}

// Appends at |*pos|, which the print call moves forward, so repeated calls build up one string.
// |item| need not be NUL-terminated: the CSV converter passes slices of a longer text, hence the
// length argument and the local copy.
int append_item_element(char *buffer, size_t *pos, const char *tag, const char *item,
                        size_t item_len) {
    char raw[ZV_UAC_TYPE_BUFFER_SIZE];
    if (item_len >= sizeof(raw))
        return EBUFFER;
    memcpy(raw, item, item_len);
    raw[item_len] = 0;
    char escaped[ZV_UAC_TYPE_BUFFER_SIZE];
    // Escaping can lengthen the text, so an item that fitted |raw| may still fail here.
    int rc = zv_uac_escape_string_for_xml(escaped, raw, sizeof(escaped));
    if (!rc)
        rc = zv_str_printf_to(buffer, ZV_UAC_TYPE_BUFFER_SIZE, pos, "<%s>%s</%s>", tag, escaped,
                              tag);
    return rc;
}

// The cast matters because isspace() is undefined for negative char values, which bytes above 127
// can be.
const char *skip_space(const char *p) {
    while (*p && isspace((unsigned char)*p))
        ++p;
    return p;
}

} // namespace

extern "C" {

/* ---- char_ptr ---- */

char *zv_uac_xml_stringize_char_ptr(const char *value, char *buffer, const char *format_text) {
    (void)format_text;
    return xml_stringize(value, buffer);
}

char *zv_uac_csv_stringize_char_ptr(const char *value, char *buffer, const char *format_text) {
    (void)format_text;
    return csv_stringize(value, buffer);
}

int zv_uac_xml_check_char_ptr(const char *text, const char *format_text, const char **message) {
    (void)text;
    (void)format_text;
    (void)message;
    return 0;
}

char *zv_uac_csv_to_xml_char_ptr(const char **text, char *buffer, const char *format_text) {
    (void)format_text;
    return csv_to_xml(text, buffer);
}

int zv_uac_convert_xml_node_to_char_ptr(xmlNodePtr node, const char *format_text, char **value,
                                        zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)format_text;
    (void)warnings;
    (void)vars;
    if (!node || !value)
        return 0;
    const char *text = parse_xml_get_node_string(node);
    if (!text) {
        // An element without text does not clear a value that is already set; it only replaces
        // NULL with the shared empty string.
        if (!*value)
            *value = empty_string;
        return 0;
    }
    if (is_null_marker(text)) {
        *value = NULL;
        return 0;
    }
    // The text is stored as it stands, white space included; the trimmed type differs in this.
    return store_copy(value, text, "Duplicate of XML node string data in config file");
}

int zv_uac_convert_string_value_to_char_ptr(const char *text, const char *name,
                                            const char *format_text, char **value,
                                            zv_uac_warning_t **warnings) {
    (void)name;
    (void)format_text;
    (void)warnings;
    // Empty text means "no override" and keeps the current value. Only the null marker sets it to
    // NULL.
    if (!text || !*text || !value)
        return 0;
    if (is_null_marker(text)) {
        *value = NULL;
        return 0;
    }
    return store_copy(value, text, "duplicate string");
}

// Frees only a string the value owns. The shared empty string and the class default are compared
// by address, not by content, and stay in place. Setting NULL after the free makes a second call
// harmless.
void zv_uac_free_char_ptr(char **value, const char *class_default) {
    if (!value || !*value || *value == empty_string || *value == class_default)
        return;
    free(*value);
    *value = NULL;
}

/* ---- trimmed_char_ptr ---- */

char *zv_uac_xml_stringize_trimmed_char_ptr(const char *value, char *buffer,
                                            const char *format_text) {
    (void)format_text;
    return xml_stringize(value, buffer);
}

char *zv_uac_csv_stringize_trimmed_char_ptr(const char *value, char *buffer,
                                            const char *format_text) {
    (void)format_text;
    return csv_stringize(value, buffer);
}

int zv_uac_xml_check_trimmed_char_ptr(const char *text, const char *format_text,
                                      const char **message) {
    return zv_uac_xml_check_char_ptr(text, format_text, message);
}

char *zv_uac_csv_to_xml_trimmed_char_ptr(const char **text, char *buffer, const char *format_text) {
    (void)format_text;
    return csv_to_xml(text, buffer);
}

int zv_uac_convert_xml_node_to_trimmed_char_ptr(xmlNodePtr node, const char *format_text,
                                                char **value, zv_uac_warning_t **warnings,
                                                zv_binary_tree_t *vars) {
    (void)format_text;
    (void)warnings;
    (void)vars;
    if (!node || !value)
        return 0;
    const char *text = parse_xml_get_node_string(node);
    // The null marker keeps the current value here, whereas the char_ptr converter sets NULL for
    // it. Text that is only white space is stored as a newly allocated empty string.
    if (!text || is_null_marker(text))
        return 0;
    return store_trimmed(value, text);
}

int zv_uac_convert_string_value_to_trimmed_char_ptr(const char *text, const char *name,
                                                    const char *format_text, char **value,
                                                    zv_uac_warning_t **warnings) {
    if (!text || !value)
        return 0;
    char trimmed[ZV_UAC_TYPE_BUFFER_SIZE];
    trimmed[0] = 0;
    zv_trimmed_str_to(trimmed, text, sizeof(trimmed), NULL);
    // The char_ptr rules apply to the trimmed text: white space alone becomes empty and keeps the
    // value, and a null marker with spaces around it is recognised and gives NULL.
    return zv_uac_convert_string_value_to_char_ptr(trimmed, name, format_text, value, warnings);
}

void zv_uac_free_trimmed_char_ptr(char **value, const char *class_default) {
    zv_uac_free_char_ptr(value, class_default);
}

/* ---- blankable_char_ptr ---- */

char *zv_uac_xml_stringize_blankable_char_ptr(const char *value, char *buffer,
                                              const char *format_text) {
    (void)format_text;
    return xml_stringize(value, buffer);
}

char *zv_uac_csv_stringize_blankable_char_ptr(const char *value, char *buffer,
                                              const char *format_text) {
    (void)format_text;
    return csv_stringize(value, buffer);
}

int zv_uac_xml_check_blankable_char_ptr(const char *text, const char *format_text,
                                        const char **message) {
    return zv_uac_xml_check_char_ptr(text, format_text, message);
}

char *zv_uac_csv_to_xml_blankable_char_ptr(const char **text, char *buffer,
                                           const char *format_text) {
    (void)format_text;
    return csv_to_xml(text, buffer);
}

int zv_uac_convert_xml_node_to_blankable_char_ptr(xmlNodePtr node, const char *format_text,
                                                  char **value, zv_uac_warning_t **warnings,
                                                  zv_binary_tree_t *vars) {
    if (!node || !value)
        return 0;
    // An element without text blanks the value even if one was set before, unlike char_ptr, which
    // keeps it.
    if (!parse_xml_get_node_string(node)) {
        *value = zv_uac_detail::_global_empty_buffer;
        return 0;
    }
    return zv_uac_convert_xml_node_to_trimmed_char_ptr(node, format_text, value, warnings, vars);
}

int zv_uac_convert_string_value_to_blankable_char_ptr(const char *text, const char *name,
                                                      const char *format_text, char **value,
                                                      zv_uac_warning_t **warnings) {
    if (!value)
        return 0;
    // NULL or empty text clears the value to NULL, where the other string types keep it. Text of
    // white space alone does not stop here; it goes on to the trimmed converter, which keeps the
    // value.
    if (!text || !*text) {
        *value = NULL;
        return 0;
    }
    return zv_uac_convert_string_value_to_trimmed_char_ptr(text, name, format_text, value,
                                                           warnings);
}

void zv_uac_free_blankable_char_ptr(char **value, const char *class_default) {
    // This test has to come before the char_ptr release, which would hand the static buffer to
    // free().
    if (value && *value == zv_uac_detail::_global_empty_buffer)
        return;
    zv_uac_free_char_ptr(value, class_default);
}

/* ---- string_list ---- */

char *zv_uac_xml_stringize_string_list(const char *value, char *buffer, const char *format_text) {
    if (!buffer)
        return NULL;
    buffer[0] = 0;
    size_t pos = 0;
    const char *tag = item_tag_name(format_text);
    // The loop below does not test its first item, so a list holding only the terminator must be
    // caught here or the terminator would be written as an item. NULL and empty lists give an
    // empty buffer, not the null marker.
    if (zv_uac_string_list_item_count(value) == 0)
        return buffer;
    for (const char *item = value; item; item = zv_uac_next_string_list_item(item)) {
        if (append_item_element(buffer, &pos, tag, item, strlen(item)))
            return NULL;
    }
    return buffer;
}

char *zv_uac_csv_stringize_string_list(const char *value, char *buffer, const char *format_text) {
    (void)format_text;
    if (!buffer)
        return NULL;
    buffer[0] = 0;
    // A list without items is written as the null marker, which zv_uac_csv_to_xml_string_list()
    // passes through without item tags.
    if (!value || zv_uac_string_list_item_count(value) == 0)
        return csv_stringize(NULL, buffer);
    size_t pos = 0;
    for (const char *item = value; item; item = zv_uac_next_string_list_item(item)) {
        // The separator goes before each item, the first included, because the reader takes the
        // first character of the field as the separator. If it were '|', the items a and b would
        // give |a|b.
        if (zv_str_printf_to(buffer, ZV_UAC_TYPE_BUFFER_SIZE, &pos, "%c%s",
                             ZV_UAC_STRING_LIST_CSV_SEPARATOR, item))
            return NULL;
    }
    return zv_uac_csv_escape(buffer, buffer);
}

// Scans the text by hand as a flat run of item elements, either self-closed or holding plain text,
// with white space allowed between them. NULL, empty or blank text passes as a list without items.
// |message| is set only on failure.
int zv_uac_xml_check_string_list(const char *text, const char *format_text, const char **message) {
    const char *tag = item_tag_name(format_text);
    size_t tag_len = strlen(tag);
    const char *why = NULL;
    const char *p = text ? text : "";
    for (;;) {
        p = skip_space(p);
        if (!*p)
            return 0;
        if (*p != '<') {
            why = "Data needs to be inside XML tags.";
            break;
        }
        ++p;
        // Compares only the tag's length, so a longer name gets past this test but not the ones
        // after it: with the tag "item", the name "items" leaves an 's' where '/' or '>' is
        // required and is refused as unexpected data.
        if (strncmp(p, tag, tag_len) != 0) {
            why = "Unexpected XML tag";
            break;
        }
        p = skip_space(p + tag_len);
        if (*p == '/') {
            if (p[1] != '>') {
                why = "Malformed self-terminated XML tag";
                break;
            }
            p += 2;
            continue;
        }
        if (*p != '>') {
            why = "Unexpected data in opening tag (No attributes allowed)";
            break;
        }
        // The next '<' ends the item's text and must start the closing tag; anything else there
        // would be a nested element.
        const char *close = strchr(p + 1, '<');
        if (!close) {
            why = "Missing terminating XML tag.";
            break;
        }
        if (close[1] != '/') {
            why = "Each opening XML tag must be followed by a matching closing tag (no nested tags "
                  "allowed)";
            break;
        }
        p = close + 2;
        if (strncmp(p, tag, tag_len) != 0) {
            why = "Mismatched closing tag.";
            break;
        }
        p = skip_space(p + tag_len);
        if (*p != '>') {
            why = "Unexpected data in closing tag (No attributes allowed)";
            break;
        }
        ++p;
    }
    if (message)
        *message = why;
    return EINVAL;
}

char *zv_uac_csv_to_xml_string_list(const char **text, char *buffer, const char *format_text) {
    if (!buffer)
        return NULL;
    const char *t = (text && *text) ? *text : "";
    buffer[0] = 0;
    // Empty text and the null marker have no leading separator, so they are copied unchanged and
    // get no item tags.
    if (!*t || is_null_marker(t))
        return zv_str_ncpy(buffer, t, ZV_UAC_TYPE_BUFFER_SIZE) ? NULL : buffer;
    const char *tag = item_tag_name(format_text);
    // The field names its own separator in its first character. For |a||b the separator is '|' and
    // the loop emits a, an empty item and b. A lone separator gives one empty item.
    char separator = *t++;
    size_t pos = 0;
    for (;;) {
        const char *next = strchr(t, separator);
        size_t len = next ? (size_t)(next - t) : strlen(t);
        if (append_item_element(buffer, &pos, tag, t, len))
            return NULL;
        if (!next)
            break;
        t = next + 1;
    }
    return buffer;
}

int zv_uac_convert_xml_node_to_string_list(xmlNodePtr node, const char *format_text, char **value,
                                           zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)warnings;
    if (!node || !value)
        return 0;
    int32_t tag = item_tag(format_text);
    // With an empty tree in place of NULL the two passes below still score the items, so an item's
    // conditions are evaluated even when the caller has no variables.
    if (!vars)
        vars = empty_tree();
    /* Without a variable tree the search does not score, so it sees every item child. */
    if (for_each_item(node, tag, NULL, [](xmlNodePtr, bool) {}) == 0)
        return 0;
    size_t size = 4;
    int applying = 0;
    // First of two passes: this one sizes the block and the next fills it. Both must use the same
    // tag and tree so that they select the same items. The untrimmed length is an upper bound for
    // the trimmed text. For "ab" and "c" the size is 4 + 3 + 2, plus 2 for the terminator, 11 in
    // all, of which 7 are used.
    for_each_item(node, tag, vars, [&](xmlNodePtr item, bool applies) {
        if (!applies)
            return;
        const char *text = parse_xml_get_node_string(item);
        size += (text ? strlen(text) : 0) + 1;
        ++applying;
    });
    if (applying == 0) {
        /* An empty list: a block holding only the terminator would read as one bogus item. */
        *value = NULL;
        return 0;
    }
    size += sizeof(zv_uac_string_list_terminator);
    char *block =
        (char *)ZV_UAC_MALLOC(size, "String list buffer.  String list will not be available");
    if (!block) {
        *value = NULL;
        return ENOMEM;
    }
    size_t pos = 0;
    for_each_item(node, tag, vars, [&](xmlNodePtr item, bool applies) {
        if (!applies || pos + 1 >= size)
            return;
        const char *text = parse_xml_get_node_string(item);
        // Gives an item without text its own NUL, so it is kept as an empty item.
        block[pos] = 0;
        if (text)
            zv_trimmed_str_to(block, text, size, &pos);
        ++pos; /* past the item's terminator */
    });
    // |pos| is now just past the last item's NUL, where the list walkers expect the terminator.
    // The copy includes the terminator's own NUL.
    memcpy(block + pos, zv_uac_string_list_terminator, sizeof(zv_uac_string_list_terminator));
    *value = block;
    return 0;
}

int zv_uac_convert_string_value_to_string_list(const char *text, const char *name,
                                               const char *format_text, char **value,
                                               zv_uac_warning_t **warnings) {
    (void)text;
    (void)name;
    (void)format_text;
    (void)value;
    // Lists can be set only from XML; the value is left untouched and the caller gets both a
    // warning and EUNIMPL.
    zv_uac_insert_warning(
        warnings, EUACPARSE,
        "zv_uac_convert_string_value_to_string_list() not implemented.  Override not possible");
    return EUNIMPL;
}

// The items share a single allocation, so one free() releases the whole list, and pointers to
// items taken from it become invalid. The class default is recognised by address and kept.
void zv_uac_free_string_list(char **value, const char *class_default) {
    if (!value || !*value || *value == class_default)
        return;
    free(*value);
    *value = NULL;
}

// |item| must point to the start of an item in a terminated list, as the step reads beyond its
// NUL. The terminator is never returned: after the last item the result is NULL. An empty item is
// valid and advances by one byte.
const char *zv_uac_next_string_list_item(const char *item) {
    if (!item || is_terminator(item))
        return NULL;
    const char *next = item + strlen(item) + 1;
    return is_terminator(next) ? NULL : next;
}

int zv_uac_string_list_item_count(const char *list) {
    // The step function tests only the item that follows, so a list that starts with the
    // terminator has to be caught here.
    if (!list || is_terminator(list))
        return 0;
    int count = 0;
    for (const char *item = list; item; item = zv_uac_next_string_list_item(item))
        ++count;
    return count;
}

// Stores pointers into |list|, not copies, so the array is valid only as long as the list. |count|
// includes the closing NULL: with room for 3, two items return 0, while three items store the
// first two and return EBUFFER.
int zv_uac_string_list_item_to_array(const char *list, const char **array, size_t count) {
    if (count == 0) {
        zv_err("zv_uac_string_list_item_to_array() arrlen cannot be 0");
        return EINVAL;
    }
    if (!array)
        return EINVAL;
    size_t n = 0;
    const char *item = zv_uac_string_list_item_count(list) ? list : NULL;
    for (; item && n + 1 < count; item = zv_uac_next_string_list_item(item))
        array[n++] = item;
    array[n] = NULL;
    // An item still pending means the array was too small; what did fit is stored and
    // NULL-terminated all the same.
    return item ? EBUFFER : 0;
}

} // extern "C"

// Can be called repeatedly, because the pointer is cleared after the first destruction.
int zv_uac_detail::_uac_stringlist_destroy_empty_tree(void) {
    if (g_empty_tree) {
        zv_binary_tree_destroy(g_empty_tree, NULL);
        g_empty_tree = NULL;
    }
    return 0;
}
