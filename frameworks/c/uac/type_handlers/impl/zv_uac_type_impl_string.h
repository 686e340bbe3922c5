/*
 * zv_uac_type_impl_string.h - the value types char_ptr, trimmed_char_ptr,
 * blankable_char_ptr and string_list.
 *
 * String values are char pointers: NULL (no value), a heap copy owned by
 * the option set, the class default (owned by the class tables), or one of
 * the two shared empty strings: empty_string (an empty char_ptr element)
 * and _global_empty_buffer (an empty blankable_char_ptr element, "the
 * blank"). The free operations never release NULL, the class default or the
 * shared empty strings; never write to those.
 *
 * A string list is one heap block: the items as terminated strings end to
 * end, then the terminator item, the one-character string 0x1A. Items
 * 'a' and 'bc' are stored as 'a' 0 'b' 'c' 0 0x1A 0. NULL means no list;
 * a list without items is NULL too. Walk a list with
 * zv_uac_next_string_list_item starting at the block itself (when
 * zv_uac_string_list_item_count gives more than 0), or copy its items with
 * zv_uac_string_list_item_to_array. The format text of a string list is its item
 * tag index (ZV_UAC_TAG_FORMAT; 0 means the tag "item").
 *
 * Operations and conventions as in zv_uac_type_impl_support.h.
 */
#ifndef ZV_UAC_TYPE_IMPL_STRING_H
#define ZV_UAC_TYPE_IMPL_STRING_H

#include "zv_uac_type_impl_support.h"

/* The text of the string-list terminator item. */
#define ZV_UAC_STRING_LIST_TERMINATOR "\x1A"
/* Separator of string-list items in the CSV form. */
#define ZV_UAC_STRING_LIST_CSV_SEPARATOR '\x1E'

ZV_BEGIN_DECLS

/* The shared empty strings (never freed, never written). */
extern char empty_string[1];
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
extern char _global_empty_buffer[1];
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

/* The terminator item "\x1A". */
extern const char zv_uac_string_list_terminator[2];

/* ---- char_ptr ---------------------------------------------------------- */

/* |value| (or "ZV_NULL" for NULL) escaped for XML into |buffer|; NULL when it does not fit. */
ZV_EXPORT char *zv_uac_xml_stringize_char_ptr(const char *value, char *buffer,
                                              const char *format_text);
/* |value| (or "ZV_NULL" for NULL) quoted as one CSV field; NULL when it does not fit. */
ZV_EXPORT char *zv_uac_csv_stringize_char_ptr(const char *value, char *buffer,
                                              const char *format_text);
/*
 * The check of a plain text option (the type table's check for char_ptr):
 * any element text is a valid value, so it never refuses one: 0.
 */
ZV_EXPORT int zv_uac_xml_check_char_ptr(const char *text, const char *format_text,
                                        const char **message);
/* The text escaped for XML into |buffer|; NULL when it does not fit. */
ZV_EXPORT char *zv_uac_csv_to_xml_char_ptr(const char **text, char *buffer,
                                           const char *format_text);
/*
 * Element text NULL (empty element): a NULL value becomes empty_string, any
 * other value stays; "ZV_NULL" stores NULL; any other text a heap copy (NULL
 * when memory runs out, logged). A NULL element does nothing. The old value
 * is not released. Returns 0 or ENOMEM.
 */
ZV_EXPORT int zv_uac_convert_xml_node_to_char_ptr(xmlNodePtr node, const char *format_text,
                                                  char **value, zv_uac_warning_t **warnings,
                                                  zv_binary_tree_t *vars);
/* NULL or "" does nothing; "ZV_NULL" stores NULL; else a heap copy. Returns 0 or ENOMEM. */
ZV_EXPORT int zv_uac_convert_string_value_to_char_ptr(const char *text, const char *name,
                                                      const char *format_text, char **value,
                                                      zv_uac_warning_t **warnings);
/* Frees |*value| and sets it NULL unless it is NULL, empty_string or |class_default|. */
ZV_EXPORT void zv_uac_free_char_ptr(char **value, const char *class_default);

/* ---- trimmed_char_ptr -------------------------------------------------- */

ZV_EXPORT char *zv_uac_xml_stringize_trimmed_char_ptr(const char *value, char *buffer,
                                                      const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_trimmed_char_ptr(const char *value, char *buffer,
                                                      const char *format_text);
ZV_EXPORT int zv_uac_xml_check_trimmed_char_ptr(const char *text, const char *format_text,
                                                const char **message);
ZV_EXPORT char *zv_uac_csv_to_xml_trimmed_char_ptr(const char **text, char *buffer,
                                                   const char *format_text);
/*
 * A NULL element, a NULL text or "ZV_NULL" leave the value; otherwise a heap
 * copy of the text without surrounding white space (NULL when memory runs
 * out, logged).
 */
ZV_EXPORT int zv_uac_convert_xml_node_to_trimmed_char_ptr(xmlNodePtr node, const char *format_text,
                                                          char **value, zv_uac_warning_t **warnings,
                                                          zv_binary_tree_t *vars);
/* The text trimmed (8192 bytes), then as zv_uac_convert_string_value_to_char_ptr. */
ZV_EXPORT int zv_uac_convert_string_value_to_trimmed_char_ptr(const char *text, const char *name,
                                                              const char *format_text, char **value,
                                                              zv_uac_warning_t **warnings);
ZV_EXPORT void zv_uac_free_trimmed_char_ptr(char **value, const char *class_default);

/* ---- blankable_char_ptr ------------------------------------------------ */

ZV_EXPORT char *zv_uac_xml_stringize_blankable_char_ptr(const char *value, char *buffer,
                                                        const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_blankable_char_ptr(const char *value, char *buffer,
                                                        const char *format_text);
ZV_EXPORT int zv_uac_xml_check_blankable_char_ptr(const char *text, const char *format_text,
                                                  const char **message);
ZV_EXPORT char *zv_uac_csv_to_xml_blankable_char_ptr(const char **text, char *buffer,
                                                     const char *format_text);
/* An element without text stores the blank (_global_empty_buffer); otherwise as trimmed_char_ptr.
 */
ZV_EXPORT int zv_uac_convert_xml_node_to_blankable_char_ptr(xmlNodePtr node,
                                                            const char *format_text, char **value,
                                                            zv_uac_warning_t **warnings,
                                                            zv_binary_tree_t *vars);
/* A NULL or empty text stores NULL; otherwise as trimmed_char_ptr. */
ZV_EXPORT int zv_uac_convert_string_value_to_blankable_char_ptr(const char *text, const char *name,
                                                                const char *format_text,
                                                                char **value,
                                                                zv_uac_warning_t **warnings);
/* As zv_uac_free_char_ptr, also sparing the blank. */
ZV_EXPORT void zv_uac_free_blankable_char_ptr(char **value, const char *class_default);

/* ---- string_list ------------------------------------------------------- */

/* The items as "<tag>item</tag>" elements, escaped; "" for NULL. NULL when they do not fit. */
ZV_EXPORT char *zv_uac_xml_stringize_string_list(const char *value, char *buffer,
                                                 const char *format_text);
/* Each item led by 0x1E, quoted as one CSV field; "ZV_NULL" quoted for NULL. NULL when it does not
 * fit. */
ZV_EXPORT char *zv_uac_csv_stringize_string_list(const char *value, char *buffer,
                                                 const char *format_text);
/*
 * Checks XML content made of flat item elements only ("<item>a</item>
 * <item/>"): EINVAL with "Data needs to be inside XML tags.", "Unexpected
 * XML tag", "Malformed self-terminated XML tag", "Unexpected data in opening
 * tag (No attributes allowed)", "Missing terminating XML tag.", "Each
 * opening XML tag must be followed by a matching closing tag (no nested
 * tags allowed)", "Mismatched closing tag." or "Unexpected data in closing
 * tag (No attributes allowed)".
 */
ZV_EXPORT int zv_uac_xml_check_string_list(const char *text, const char *format_text,
                                           const char **message);
/*
 * CSV form to item elements: the first character is the separator; each
 * piece between separators (empty ones included) becomes one escaped item
 * element. An empty text or "ZV_NULL" is copied unchanged. NULL when the
 * result does not fit.
 */
ZV_EXPORT char *zv_uac_csv_to_xml_string_list(const char **text, char *buffer,
                                              const char *format_text);
/*
 * Reads the item children (tag from the format text) of |node| whose fitness for
 * |vars| (NULL: an empty variable tree) is 0 or more into a new block, each
 * item trimmed. No item child at all leaves the value; item children none
 * of which applies store NULL (the empty list). NULL as well when memory
 * runs out (logged "String list buffer.  String list will not be
 * available"). The old value is not released. The element must belong to a
 * decorated document (uac_document.h). Returns 0 or ENOMEM.
 */
ZV_EXPORT int zv_uac_convert_xml_node_to_string_list(xmlNodePtr node, const char *format_text,
                                                     char **value, zv_uac_warning_t **warnings,
                                                     zv_binary_tree_t *vars);
/*
 * Not available: adds the warning "zv_uac_convert_string_value_to_string_list()
 * not implemented.  Override not possible", leaves the value, returns EUNIMPL.
 */
ZV_EXPORT int zv_uac_convert_string_value_to_string_list(const char *text, const char *name,
                                                         const char *format_text, char **value,
                                                         zv_uac_warning_t **warnings);
/* Frees the block and sets |*value| NULL unless it is NULL or |class_default|. */
ZV_EXPORT void zv_uac_free_string_list(char **value, const char *class_default);

/* The item after |item|, or NULL when the next is the terminator item (or |item| is NULL or the
 * terminator). */
ZV_EXPORT const char *zv_uac_next_string_list_item(const char *item);

/* Number of items of |list|; 0 for NULL and for a block holding only the terminator item. */
ZV_EXPORT int zv_uac_string_list_item_count(const char *list);

/*
 * Stores at most |count| - 1 item pointers of |list| (pointing into the
 * block) in |array|, followed by NULL.
 * Returns 0; EBUFFER when items remain that did not fit; EINVAL when |count|
 * is 0 (logged "zv_uac_string_list_item_to_array() arrlen cannot be 0") or
 * |array| is NULL.
 */
ZV_EXPORT int zv_uac_string_list_item_to_array(const char *list, const char **array, size_t count);

/*
 * Releases the process-wide empty variable tree used for item fitness when
 * no tree is given. The tree registers this release with the framework's
 * last stop (zv_uac_register_for_destruction) when it is made; it may also
 * be called directly when no string list is being read. Returns 0.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
int _uac_stringlist_destroy_empty_tree(void);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_STRING_H */
