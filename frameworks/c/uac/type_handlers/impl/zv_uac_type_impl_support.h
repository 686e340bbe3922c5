/*
 * zv_uac_type_impl_support.h - the option value types: type table, format
 * texts, lookup lists, number validation, XML and CSV escaping and the
 * name-check dispatch shared by every value type.
 *
 * Every option of every option set holds a value of one of fifteen types.
 * A type is a family of plain functions zv_uac_<operation>_<type>:
 *
 *   xml_stringize  (value, buffer, format text)    value as XML element content
 *   csv_stringize  (value, buffer, format text)    value as one quoted CSV field
 *   xml_check      (text, format text, &message)   0 when |text| is acceptable
 *   csv_to_xml     (&text, buffer, format text)    unquoted CSV field to XML content
 *   convert_xml_node_to      (element, format text, &value, &warnings, variables)
 *   convert_string_value_to  (text, name, format text, &value, &warnings)
 *   free           (&value, class default)         types that own memory
 *
 * Buffers are ZV_UAC_TYPE_BUFFER_SIZE (8192) bytes. Converters update the
 * value in place and never stop at a bad text: a text that does not convert
 * leaves the value as it was and adds one warning (code EUACPARSE, severity
 * 1) to the warning list, which may be NULL (then nothing is recorded).
 * Converters return 0 or the reason's code; callers may ignore it.
 *
 * The format text is one constant text per option. For the numeric types it
 * is an optional scale, then optionally ';' and a lookup list of name:value
 * pairs separated by ';' ("1000;Unlimited:0xFFFFFFFFFFFFF"); for lookup the
 * whole format text is the list ("disable:0;enable:1"); for boolean an optional pair
 * "false-word:true-word"; for string lists the item tag index, carried in
 * the pointer (ZV_UAC_TAG_FORMAT). Lookup names match regardless of ASCII
 * letter case, and a lookup name may stand wherever a number may.
 *
 * The text "ZV_NULL" means "no value": converters leave the value as it is,
 * checks are not consulted, stringizers write it for an absent value.
 *
 * Concurrency: no locks. Check messages are per-thread texts that stay
 * valid until the next check of the same kind on the same thread. Callers
 * serialise configuration work.
 */
#ifndef ZV_UAC_TYPE_IMPL_SUPPORT_H
#define ZV_UAC_TYPE_IMPL_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <libxml/tree.h>

#include "uac_warning.h"
#include "zv_defs.h"
#include "zv_uac_csv_4180.h"
#include "zvcontainers.h"

/* Bytes of every stringizer, CSV-to-XML and substitution buffer. */
#define ZV_UAC_TYPE_BUFFER_SIZE 8192
/* Bytes of the buffer an element's trimmed text is read into (longer texts are cut). */
#define ZV_UAC_NODE_TEXT_SIZE 128
/* Bytes of a lookup search key and of a printed number in a reverse lookup. */
#define ZV_UAC_LOOKUP_KEY_SIZE 256
/* Bytes of the lookup complaint text. */
#define ZV_UAC_LOOKUP_COMPLAINT_SIZE 512

/* A string-list format text carries the item tag index in the format text pointer. */
#define ZV_UAC_TAG_FORMAT(tag) ((const char *)(intptr_t)(tag))
#define ZV_UAC_FORMAT_TAG(format_text) ((int32_t)(intptr_t)(format_text))

ZV_BEGIN_DECLS

/* The fifteen value types; the number is stored in generic-form rows. */
typedef enum zv_uac_value_type {
    ZV_UAC_TYPE_LOOKUP = 0,              /* "lookup": int32_t from a lookup list */
    ZV_UAC_TYPE_BOOLEAN = 1,             /* "boolean": int32_t, 0 or 1 */
    ZV_UAC_TYPE_INT64 = 2,               /* "int64_t" */
    ZV_UAC_TYPE_UINT64 = 3,              /* "u_int64_t" */
    ZV_UAC_TYPE_INT32 = 4,               /* "int32_t" */
    ZV_UAC_TYPE_UINT32 = 5,              /* "u_int32_t" */
    ZV_UAC_TYPE_OCTAL32 = 6,             /* "octal_32": uint32_t written in octal */
    ZV_UAC_TYPE_DOUBLE = 7,              /* "double" */
    ZV_UAC_TYPE_TIME = 8,                /* "time": struct timeval */
    ZV_UAC_TYPE_BPS = 9,                 /* "bps": int64_t bits per second, -1 infinite */
    ZV_UAC_TYPE_CHAR_PTR = 10,           /* "char_ptr": char * */
    ZV_UAC_TYPE_TRIMMED_CHAR_PTR = 11,   /* "trimmed_char_ptr": char * */
    ZV_UAC_TYPE_BLANKABLE_CHAR_PTR = 12, /* "blankable_char_ptr": char * */
    ZV_UAC_TYPE_CRON = 13,               /* "cron": zv_uac_cron_t * */
    ZV_UAC_TYPE_STRING_LIST = 14,        /* "string_list": char * (string-list block) */
    ZV_UAC_TYPE_COUNT = 15               /* number of types */
} zv_uac_value_type_t;

/* First characters that make a boolean true / false. */
extern const char zv_uac_boolean_true_values[]; /* "yY1tT" */
extern const char boolean_false_values[];       /* "nN0fF" */

/* A check operation: 0 when |text| is acceptable; else a code with |*message| (may be NULL) set. */
typedef int (*zv_uac_xml_check_func_t)(const char *text, const char *format_text,
                                       const char **message);

/* A CSV-to-XML operation: XML content for the unquoted CSV field |*text| in |buffer|, or NULL. */
typedef char *(*zv_uac_csv_to_xml_func_t)(const char **text, char *buffer, const char *format_text);

/* One row of a class's name-check table; the table ends with a row whose name is NULL. */
typedef struct zv_uac_name_check {
    const char *name;        /* option name */
    const char *format_text; /* the option's format text (ZV_UAC_TAG_FORMAT for string lists) */
    zv_uac_xml_check_func_t check;       /* the type's check */
    zv_uac_csv_to_xml_func_t csv_to_xml; /* the type's CSV-to-XML operation */
} zv_uac_name_check_t;

/* The first 64 bits of a value, read as its type. */
typedef union zv_uac_generic_value {
    int32_t i32;  /* lookup, boolean, int32_t */
    uint32_t u32; /* u_int32_t, octal_32 */
    int64_t i64;  /* int64_t, bps; time: the seconds */
    uint64_t u64; /* u_int64_t */
    double d;     /* double */
    void *ptr;    /* cron, string_list */
    char *str;    /* the three string types */
} zv_uac_generic_value_t;

/*
 * One row of an option set's generic form: the description of one option.
 * The form is built by the option-set class; the type-generic operations
 * (zv_uac_type_impl_generic.h) read and update the fields marked (used).
 */
typedef struct zv_uac_generic_member {
    int32_t type;                      /* zv_uac_value_type_t; -1 ends the form (used) */
    const char *name;                  /* option name */
    const char *format_text;           /* the option's format text (used) */
    const char *null_text;             /* the null marker "ZV_NULL" */
    const char *description;           /* description text */
    xmlNodePtr source;                 /* element the value came from, or NULL */
    int32_t set;                       /* 1 when read from the configuration or overridden (used) */
    xmlNodePtr *alternates;            /* null-terminated further candidate elements, or NULL */
    int32_t meta_index;                /* number unique to the option among all classes; 0 none */
    zv_uac_generic_value_t read_value; /* value snapshot: first 64 bits of the value (used) */
    void *value;                       /* address of the value field in the option set (used) */
    const void *default_value;         /* address of the value in the class default (used) */
    int32_t reentry_guard;             /* set while finalize runs for an override of this option */
} zv_uac_generic_member_t;

/* ---- Type table -------------------------------------------------------- */

/* Name ("int64_t") of the type |*type|; NULL for a NULL pointer or a number outside 0-14. */
ZV_EXPORT const char *zv_uac_text_type_name(const int32_t *type);

/* Description ("64 bit signed int") of the type |*type|; NULL as zv_uac_text_type_name. */
ZV_EXPORT const char *zv_uac_text_type_desc(const int32_t *type);

/*
 * The type whose storage |type| shares: 4 (32-bit integer) for 0, 1, 4, 5,
 * 6; 2 (64-bit integer) for 2, 3, 9; 10 (string pointer) for 10, 11, 12;
 * every other number (7, 8, 13, 14 and values outside 0-14) unchanged.
 */
ZV_EXPORT int32_t zv_uac_master_type(int32_t type);

/* Bytes of the value storage of |type| (4, 8, sizeof(struct timeval) or a pointer); 0 outside 0-14.
 */
ZV_EXPORT size_t zv_uac_type_storage_size(int32_t type);

/* ---- Format texts and lookup lists --------------------------------------- */

/* Pointer just after the first |c| in |text|; NULL when there is none or |text| is NULL. */
ZV_EXPORT const char *zv_uac_first_of(const char *text, char c);

/*
 * Integer scale of |format_text|: the text before the first ';' read as an
 * integer; 1 when that gives 0.
 */
ZV_EXPORT int64_t zv_uac_extract_scale(const char *format_text);

/*
 * Floating scale of |format_text|: the text before the first ';' read as a
 * double; 1.0 when that gives 0.
 */
ZV_EXPORT double zv_uac_extract_scale_double(const char *format_text);

/*
 * Finds the pair of the lookup list |list| whose name equals |text|
 * (ASCII letter case ignored). Leading '"' characters of the list are
 * skipped. |*position| (may be NULL) receives the start of the pair's name.
 * Returns 0; EINVAL when no pair matches (|*message|, when |message| is not
 * NULL, then points to "Lookup value not in list.  Acceptable values are:  "
 * followed by the names of the list separated by ", ", at most 508
 * characters); EBUFFER when |text| is too long to search for; EINVAL for a
 * NULL |text| or |list|.
 */
ZV_EXPORT int zv_uac_xml_find_lookup(const char *text, const char *list, const char **message,
                                     const char **position);

/*
 * Replaces |*text| by the value of its pair in |list|: the value (up to the
 * next ';', '"' or the end) is copied into |work| (ZV_UAC_TYPE_BUFFER_SIZE
 * bytes) and |*text| pointed at it.
 * Returns 0; ENOENT when |list| is NULL or empty; otherwise the result of
 * zv_uac_xml_find_lookup with |*text| unchanged.
 */
ZV_EXPORT int zv_uac_substitute_lookup(const char **text, const char *list, char *work,
                                       const char **message);

/*
 * Judges a number parse of zv_str.h: |result| is the parser's result and
 * |*end| where it stopped. ERANGE gives "Malformed numeric.  Out of range";
 * any other error "Malformed numeric.  1234, 0x12FF (hex), 0X12FF (hex),
 * 0777 (octal) or %101010 (binary) are OK". After a good parse, white space
 * is skipped; the end of the text or |allowed_end| (0 for none) gives 0,
 * anything else "Malformed numeric.  Invalid characters after the number"
 * with EINVAL. The message is stored in |*message| when it is not NULL.
 * Returns 0 or the code.
 */
ZV_EXPORT int zv_uac_validate_int_conversion(int result, const char **end, const char **message,
                                             char allowed_end);

/*
 * Writes |value| into |out| (ZV_UAC_TYPE_BUFFER_SIZE bytes) as the name of
 * its pair in |list| when there is one, else in |format|. The pair is found
 * by ":" + the number printed with |format| (then with |format2| when given)
 * followed by ';' or the end of the list. |format| is a printf format of one
 * long long argument ("%lld", "%llu", "0x%llX", "%03llo"). Returns |out|.
 */
ZV_EXPORT char *zv_uac_stringize_64(int64_t value, char *out, const char *list, const char *format,
                                    const char *format2);

/* As zv_uac_stringize_64 for a double and a format such as "%g". Returns |out|. */
ZV_EXPORT char *zv_uac_stringize_double(char *out, const char *list, const char *format,
                                        const char *format2, double value);

/* ---- Escaping ---------------------------------------------------------- */

/*
 * Copies |text| into |dest| (|size| bytes) with '"' written as "&quot;",
 * '<' as "&lt;" and '&' as "&amp;". |dest| may be |text|.
 * Returns 0; EBUFFER when the result does not fit |size| (|dest| unchanged);
 * ENOMEM when the work buffer cannot be had; EINVAL for NULL arguments.
 */
ZV_EXPORT int zv_uac_escape_string_for_xml(char *dest, const char *text, size_t size);

/*
 * When |buffer| is |text|: quotes the buffer in place as one CSV field
 * (bound ZV_UAC_TYPE_BUFFER_SIZE) and returns it, or NULL when the quoted
 * text does not fit or no work memory can be had. Otherwise returns
 * |buffer| unchanged.
 */
ZV_EXPORT char *zv_uac_csv_escape(char *buffer, const char *text);

/* CSV-to-XML of the types without one of their own: copies |*text| into |buffer| (bounded). */
ZV_EXPORT char *zv_uac_csv_to_xml_do_nothing(const char **text, char *buffer,
                                             const char *format_text);

/* 0 when |a| and |b| are equal over |length| bytes, ASCII letter case ignored; nonzero otherwise.
 */
int memcmp_ignore(const char *a, const char *b, size_t length);

/* First occurrence of |pattern| in |text|, ASCII letter case ignored, or NULL; "" matches at the
 * start. */
const char *strstr_ignore(const char *text, const char *pattern);

/* ---- Name-check dispatch ---------------------------------------------- */

/*
 * Checks |text| for the option |name| of a class's name-check |table|:
 * EINVAL for an unknown name (or NULL arguments); 0 for "ZV_NULL" without
 * consulting the check; otherwise the row's check result and message.
 */
ZV_EXPORT int zv_uac_xml_check_incoming(const zv_uac_name_check_t *table, const char *name,
                                        const char *text, const char **message);

/* The row's CSV-to-XML result for the option |name|; NULL for an unknown name. */
ZV_EXPORT char *zv_uac_xml_convert_csv_to_xml(const zv_uac_name_check_t *table, const char *name,
                                              const char **text, char *buffer);

/* ---- Helpers for the type modules ------------------------------------- */

/*
 * Reads the text of |node| trimmed into |buffer| (ZV_UAC_NODE_TEXT_SIZE
 * bytes, longer texts cut) and returns |buffer|; NULL when the element or
 * its text is NULL.
 */
ZV_EXPORT const char *zv_uac_node_trimmed_text(xmlNodePtr node, char *buffer);

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_SUPPORT_H */
