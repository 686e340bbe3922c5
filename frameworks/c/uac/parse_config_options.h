/*
 * parse_config_options.h - the base option-set class.
 *
 * An option set is a plain record of typed configuration values, one field
 * per option, read from the configuration in one pass and then read by
 * callers field by field. Every option-set class is generated from one
 * template (parse_config_options_inc.h) over the base class declared here,
 * on the object model of uac_object.h.
 *
 * Record layout of every option set:
 *   zv_uac_base_option_set_t   the five base fields below
 *   class fields               defined by the class
 *   option values              one field per option, in declaration order
 *   bookkeeping                ZV_UAC_OPTION_SET_BOOKKEEPING: description
 *                              set, first element of the node array, per
 *                              option the source element, per option the
 *                              alternates array
 * A class header lists its options once, as an X-list
 * OPT(name, type, path, default, format text, description); the record fields and
 * the class tables are both generated from that list, so their order cannot
 * drift apart.
 *
 * Storage of a value by its type: lookup, boolean, int32_t: int32_t;
 * u_int32_t, octal_32: uint32_t; int64_t, bps: int64_t; u_int64_t:
 * uint64_t; double; time: struct timeval; the three string types and
 * string_list: char * (owned unless it is the option's default); cron:
 * zv_uac_cron_t * (owned unless it is the default).
 *
 * Concurrency: an option set belongs to one thread at a time. The class
 * default objects and converted defaults are built once, on first use
 * (guarded), and are constant afterwards.
 */
#ifndef PARSE_CONFIG_OPTIONS_H
#define PARSE_CONFIG_OPTIONS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <libxml/tree.h>

#include "uac.h"
#include "uac_object.h"
#include "uac_search.h"
#include "uac_warning.h"
#include "zv_defs.h"
#include "type_handlers/impl/zv_uac_type_impl.h"
#include "zvcontainers.h"

/* C type of each value type, for the generated record fields. */
#define ZV_UAC_CTYPE_lookup int32_t
#define ZV_UAC_CTYPE_boolean int32_t
#define ZV_UAC_CTYPE_int64_t int64_t
#define ZV_UAC_CTYPE_u_int64_t uint64_t
#define ZV_UAC_CTYPE_int32_t int32_t
#define ZV_UAC_CTYPE_u_int32_t uint32_t
#define ZV_UAC_CTYPE_octal_32 uint32_t
#define ZV_UAC_CTYPE_double double
#define ZV_UAC_CTYPE_time struct timeval
#define ZV_UAC_CTYPE_bps int64_t
#define ZV_UAC_CTYPE_char_ptr char *
#define ZV_UAC_CTYPE_trimmed_char_ptr char *
#define ZV_UAC_CTYPE_blankable_char_ptr char *
#define ZV_UAC_CTYPE_cron zv_uac_cron_t *
#define ZV_UAC_CTYPE_string_list char *

/* Type code (zv_uac_value_type_t) of each value type. */
#define ZV_UAC_TYPE_CODE_lookup ZV_UAC_TYPE_LOOKUP
#define ZV_UAC_TYPE_CODE_boolean ZV_UAC_TYPE_BOOLEAN
#define ZV_UAC_TYPE_CODE_int64_t ZV_UAC_TYPE_INT64
#define ZV_UAC_TYPE_CODE_u_int64_t ZV_UAC_TYPE_UINT64
#define ZV_UAC_TYPE_CODE_int32_t ZV_UAC_TYPE_INT32
#define ZV_UAC_TYPE_CODE_u_int32_t ZV_UAC_TYPE_UINT32
#define ZV_UAC_TYPE_CODE_octal_32 ZV_UAC_TYPE_OCTAL32
#define ZV_UAC_TYPE_CODE_double ZV_UAC_TYPE_DOUBLE
#define ZV_UAC_TYPE_CODE_time ZV_UAC_TYPE_TIME
#define ZV_UAC_TYPE_CODE_bps ZV_UAC_TYPE_BPS
#define ZV_UAC_TYPE_CODE_char_ptr ZV_UAC_TYPE_CHAR_PTR
#define ZV_UAC_TYPE_CODE_trimmed_char_ptr ZV_UAC_TYPE_TRIMMED_CHAR_PTR
#define ZV_UAC_TYPE_CODE_blankable_char_ptr ZV_UAC_TYPE_BLANKABLE_CHAR_PTR
#define ZV_UAC_TYPE_CODE_cron ZV_UAC_TYPE_CRON
#define ZV_UAC_TYPE_CODE_string_list ZV_UAC_TYPE_STRING_LIST

/* X-list helpers: one value field per option, and the option count. */
#define ZV_UAC_OPTION_FIELD(name, type, path, def, format_text, desc) ZV_UAC_CTYPE_##type name;
#define ZV_UAC_OPTION_COUNT_ONE(name, type, path, def, format_text, desc) +1
#define ZV_UAC_OPTION_COUNT(LIST) (0 LIST(ZV_UAC_OPTION_COUNT_ONE))

/* The template's bookkeeping fields, after the option values. */
#define ZV_UAC_OPTION_SET_BOOKKEEPING(LIST)                                                        \
    const char *const *descriptions;              /* description text per option */                \
    xmlNodePtr first_node;                        /* first element of the node array, or NULL */   \
    xmlNodePtr source[ZV_UAC_OPTION_COUNT(LIST)]; /* element each value came from, or NULL */      \
    xmlNodePtr *alternates[ZV_UAC_OPTION_COUNT(LIST)]; /* further candidates (owned), or NULL */

/* The null marker text of option texts. */
#define ZV_UAC_NULL_TEXT "ZV_NULL"
/* Most alternates gathered for one option (the first element included). */
#define ZV_UAC_MAX_ALTERNATES 100
/* Size of the text buffer of internal_zv_uac_handle_assert (bytes). */
#define ZV_UAC_ASSERT_TEXT_SIZE 4096
/* Size of the buffer a duplicate is loaded from (bytes). */
#define ZV_UAC_DUPLICATE_BUFFER_SIZE 20480
/* Largest enforced-setting file (bytes). */
#define ZV_UAC_ENFORCE_FILE_MAX 4095
/*
 * Result of zv_uac_enforce_setting when the file was written but the
 * reloaded configuration does not hold the value (an earlier document sets
 * the same option, or the reload failed).
 */
#define ZV_UAC_ENFORCE_NOT_IN_EFFECT ENOTENABLED

ZV_BEGIN_DECLS

struct zv_uac_option_set_vftbl;

/* The five base fields every option set starts with. */
typedef struct zv_uac_base_option_set {
    struct zv_uac_option_set_vftbl *vftbl; /* class table */
    zv_uac_warning_t *warnings;            /* conversion and validation warnings (owned) */
    zv_uac_generic_member_t *generic_form; /* cached description of all options (owned), or NULL */
    zv_binary_tree_t *variables;           /* variables for fitness rules and translation (owned) */
    object_t *sub_object;                  /* one owned object destroyed with the set, or NULL */
} zv_uac_base_option_set_t;

/* One row of a class's named-query table; the table ends with a row whose name is NULL. */
typedef struct zv_uac_named_query {
    const char *name;    /* option name */
    const int32_t *path; /* query path in array form */
} zv_uac_named_query_t;

/*
 * Value callback of serialisation: gets the option's generic-form |entry|,
 * a |value| buffer and an empty |comment| buffer (ZV_UAC_TYPE_BUFFER_SIZE
 * bytes each), the |indent|, the indent |unit|, the number of |steps| of the
 * option's path and the caller's |arg|. Returns -1 to leave the option out;
 * otherwise |value| holds the option's XML text and a non-empty |comment|
 * its comment.
 */
typedef int (*zv_uac_serialize_value_cb_t)(zv_uac_generic_member_t *entry, char *value,
                                           char *comment, const char *indent, const char *unit,
                                           int steps, void *arg);

/* Class table of an option-set class: 24 pointer-sized words (slot numbers in comments). */
typedef struct zv_uac_option_set_vftbl {
    object_vftbl_t object; /* slots 0-3: mask, parent, destructor, child constructor */
    int (*check_xml_string)(void *self, const char *name, const char *value,
                            const char **message); /* 4 */
    char *(*convert_csv_to_xml)(void *self, const char *name, const char **csv,
                                char *buffer); /* 5 */
    char *(*serialize_to_xml)(void *self, const char *indent, const char *unit, int all,
                              zv_uac_serialize_value_cb_t callback, void *arg); /* 6 */
    void *(*get_global_default)(void *self);                                    /* 7 */
    const int32_t *(*get_query_path_by_name)(void *self, const char *name);     /* 8 */
    int32_t (*get_meta_index_by_name)(void *self, const char *name);            /* 9 */
    zv_uac_generic_member_t *(*get_generic_form)(void *self, size_t *count);    /* 10 */
    int (*override_member)(void *self, const char *name, const char *value,
                           zv_uac_warning_t **warnings); /* 11 */
    int (*override_member_by_index)(void *self, int index, const char *value,
                                    zv_uac_warning_t **warnings); /* 12 */
    int (*get_description)(void *self, const char *name, const char **text,
                           zv_uac_warning_t **warnings);                          /* 13 */
    int (*cross_validate)(void *self, zv_uac_warning_t **warnings);               /* 14 */
    int (*cross_validate_ex)(void *self, zv_uac_warning_t **warnings, int level); /* 15 */
    int (*enforce_setting)(void *self, zv_uac_conf_file_set_t **set, zv_uac_warning_t **warnings,
                           const char *name, const char *value, const char *main_path); /* 16 */
    void *(*duplicate)(void *self);                                                     /* 17 */
    int (*custom_constructor)(void *self, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
                              void *arg);    /* 18 */
    void (*custom_destructor)(void *self);   /* 19 */
    int (*finalize)(void *self);             /* 20 */
    const zv_uac_name_check_t *name_check;   /* 21: name-check table */
    const zv_uac_named_query_t *named_query; /* 22: named-query table */
    const char *class_name;                  /* 23: class name */
} zv_uac_option_set_vftbl_t;

/* The base class table (mask OBJECT_CLASS_BASE_OPTION_SET, class name "base"). */
extern zv_uac_option_set_vftbl_t object_zv_uac_base_option_set_vftbl;

/* ---- Construction and destruction ---- */

/*
 * Constructs the base part of |object| (an option-set record): completes
 * the base class table, stores it and clears the four base fields. NULL is
 * ignored.
 */
void create_object_zv_uac_base_option_set(void *object);

/*
 * Base destructor: frees the generic form, the warning list and the
 * variable tree, destroys the owned sub-object (through its destructor with
 * |free_flag|), then continues with the root destructor, which frees |self|
 * when |free_flag| is set.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
void _zv_uac_base_option_set_destructor(void *self, int free_flag);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

/*
 * Slots 18 and 19 of the base, the custom constructor and destructor: the
 * option-set template calls them on every object it makes and destroys,
 * and a class without set-up or clean-up of its own inherits these, which
 * do nothing (the constructor returns 0).
 */
ZV_EXPORT int zv_uac_base_custom_constructor(void *self, zv_uac_conf_file_set_t *set,
                                             xmlNodePtr *nodes, void *arg);
ZV_EXPORT void zv_uac_base_custom_destructor(void *self);

/* ---- Slot functions of the base ---- */

/*
 * Slot 4: checks |value| for the option |name| with the class's name-check
 * table. Returns 0 when acceptable; EINVAL for an unknown name or NULL
 * arguments; the type check's code with |*message| (may be NULL) set.
 */
ZV_EXPORT int zv_uac_base_check_xml_string(void *self, const char *name, const char *value,
                                           const char **message);

/*
 * Slot 5: the XML text of the CSV field |*csv| for the option |name| in
 * |buffer| (ZV_UAC_TYPE_BUFFER_SIZE bytes); NULL for an unknown name.
 */
ZV_EXPORT char *zv_uac_base_convert_csv_to_xml(void *self, const char *name, const char **csv,
                                               char *buffer);

/* Slot 8: the query path of the option |name| (exact name), or NULL. */
ZV_EXPORT const int32_t *zv_uac_base_get_query_path_by_name(void *self, const char *name);

/* Slot 9: the meta index of the option |name|, 0 when there is none. */
ZV_EXPORT int32_t zv_uac_base_get_meta_index_by_name(void *self, const char *name);

/*
 * Slot 11: overrides the option |name| with the XML content |value|.
 * A value "?expected:new" applies "new" only when the option's current value,
 * written as text by its type, equals "expected"; "?!expected:new" only when
 * it differs; a rejected condition changes nothing and gives 0. A value
 * beginning with "?" without ":" is taken literally. After a change the
 * option counts as set and the class's finalize runs (not again for the
 * same option while that finalize runs); its result is returned.
 * Returns 22 for an unknown name (warning "%s objects have no member named
 * %s" added to |warnings| when given), or the conversion's error (the
 * value then holds the class default or stays, as the type says).
 */
ZV_EXPORT int zv_uac_base_override_member(void *self, const char *name, const char *value,
                                          zv_uac_warning_t **warnings);

/*
 * Slot 12: as slot 11 for the option at |index| (declaration order). An
 * index outside 0 to count - 1 adds "Option index %d is too high for a %s.
 * Can't be greater than %zu." and gives 22.
 */
ZV_EXPORT int zv_uac_base_override_member_by_index(void *self, int index, const char *value,
                                                   zv_uac_warning_t **warnings);

/* Slot 13: the description of the option |name| in |*text|. 0; 22 for an unknown name (warning as
 * slot 11). */
ZV_EXPORT int zv_uac_base_get_description(void *self, const char *name, const char **text,
                                          zv_uac_warning_t **warnings);

/* Slot 14: the class's cross-validation (slot 15) at level 3: 0, or 22 after a warning. */
ZV_EXPORT int zv_uac_cross_validate(void *self, zv_uac_warning_t **warnings);

/*
 * Slot 6: the set as XML text: every option (only those set, unless |all|)
 * becomes nested elements along its query path, merged where paths share
 * a prefix; options named "*_INTERNAL", without a query path, with a parent
 * step or ending on an attribute are left out, and so are those for which
 * |callback| returns -1. Leaves are written on one line ("<a>1</a>"),
 * elements with children with their children one |unit| deeper, starting at
 * |indent| (cut to 1019 characters). Without a callback a value is written
 * by its type (strings escaped for XML; "ZV_NULL" for no value).
 * Returns a newly allocated text (free() it): empty when no option is
 * written; NULL when memory runs out or the generic form cannot be had.
 */
ZV_EXPORT char *zv_uac_base_serialize_to_xml(void *self, const char *indent, const char *unit,
                                             int all, zv_uac_serialize_value_cb_t callback,
                                             void *arg);

/*
 * Slot 16: makes the option |name| permanent. The option is overridden with
 * |value| (slot 11), then written as the file "<class>_<name>.conf" in the
 * conf.d folder beside the main configuration file |main_path| (created with
 * its parents, mode 0775), through a temporary file carrying the thread id
 * and a rename. The file holds "<CONF version=\"2\">" with the class element
 * and the option's path elements around the value.
 * |value| is the option's value as plain text for the scalar types (numbers,
 * lookups, booleans, times, rates and the string types): it is written with
 * '&', '<' and '"' escaped, so it can never add or close elements (a text
 * that still would not parse is refused by the override, before anything
 * is written).
 * For cron and string-list options it is XML content, which must be well
 * formed on its own (it cannot close the elements around it).
 * Files of options whose name suggests a secret (holding "pass", "secret",
 * "key", "token" or "credential") are created with mode 0600, others 0644.
 * With |set| not NULL the configuration is reloaded: with |*set| the file is
 * added to that set as a further document; without, the main file with its
 * conf.d is loaded anew and stored in |*set|.
 * Returns 0 when the file was written (and, after a reload, the reloaded
 * configuration holds the value); ZV_UAC_ENFORCE_NOT_IN_EFFECT when the file
 * was written but the reloaded configuration does not hold the value (an
 * earlier document sets the option, or nothing could be loaded; a warning
 * says so); 22 for an unknown option, an option whose path holds a parent
 * step or ends on an attribute, or NULL arguments (nothing written); the
 * override's error (nothing written); EBUFFER when the file would exceed
 * 4095 bytes; the error of building the paths, creating, writing or
 * renaming the file (the temporary file is removed).
 */
ZV_EXPORT int zv_uac_enforce_setting(void *self, zv_uac_conf_file_set_t **set,
                                     zv_uac_warning_t **warnings, const char *name,
                                     const char *value, const char *main_path);

/* ---- Other base operations ---- */

/*
 * Sets |*entry| to the generic-form entry of the option |name|. Returns 0;
 * 2 (ENOENT) when the class has no such option or the form cannot be had.
 */
ZV_EXPORT int zv_uac_get_member_by_name(void *self, const char *name,
                                        zv_uac_generic_member_t **entry);

/*
 * Collects |first| and every further result of |handle| (at most
 * ZV_UAC_MAX_ALTERNATES; "Too many alternate config values.  Cutting off at
 * %zu." when reached) into a new NULL-terminated array stored in |*array|
 * (free() it). Returns the array, or NULL when memory runs out (note "UAC
 * option alternate node set") or |first| is NULL. |handle| stays open.
 */
ZV_EXPORT xmlNodePtr *zv_uac_node_gather_alternates(parse_xml_search_handle_t *handle,
                                                    xmlNodePtr first, xmlNodePtr **array);

/*
 * Reports one failed cross-validation rule, the text formatted from |fmt|
 * (cut to 4095 bytes): |level| 0 or more adds it as an EINVAL warning to
 * |warnings| and sets |*status| to 22; -1 logs "Configuration: %s" at LOG;
 * lower levels log the same as a debug line (debug level 1 or more).
 */
void internal_zv_uac_handle_assert(int level, int *status, zv_uac_warning_t **warnings,
                                   const char *fmt, ...) ZV_PRINTF(4, 5);

/*
 * Expands $(name) references in every text-valued option (char_ptr,
 * trimmed_char_ptr, blankable_char_ptr) of |self| with |tree|. A text that
 * cannot be expanded is left as it is ("Unable to translate string %s.
 * Leaving as is." logged) and its error becomes the result; the other
 * options are still translated. Returns 0 or the last such error; ENOMEM
 * when the generic form or a copy cannot be had; EINVAL for NULL |self|.
 */
ZV_EXPORT int zv_uac_translate_string_vars(void *self, zv_binary_tree_t *tree);

/*
 * zv_uac_translate_string_vars with a temporary tree of the name/value
 * pairs given after |name| and |value|, ended by a NULL name.
 */
ZV_EXPORT int zv_uac_post_string_vars(void *self, const char *name, const char *value, ...);

/* Puts every text-valued option back to its value as read, releasing translations. Returns 0;
 * EINVAL for NULL. */
ZV_EXPORT int zv_uac_revert_string_vars(void *self);

/*
 * 0 when the variable |name| of |set|'s variable tree has a value matching
 * the wildcard |pattern|; 22 when it does not match or has no value; the
 * tree's error (ENOENT) when the variable is missing; 2 when |set| or its
 * tree is NULL.
 */
ZV_EXPORT int zv_uac_check_tag(void *set, const char *name, const char *pattern);

/*
 * Chooses the element an option is read from: clears |*source|; without
 * |nodes| nothing is chosen; with |variables| and no |alternates| wanted,
 * the best-scoring match of |path| (fitness rules); otherwise the first
 * match, and with |alternates| every match is gathered (at most
 * ZV_UAC_MAX_ALTERNATES), the chosen first one leading the array. The
 * choice is stored in |*source| and returned.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
xmlNodePtr _gather_node_info(const int32_t *path, xmlNodePtr *nodes, xmlNodePtr *source,
                             xmlNodePtr **alternates, zv_binary_tree_t *variables);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

/*
 * Option readers, one per type: the value read along |path| from |nodes|
 * (element chosen by _gather_node_info), converted by the type with |format_text|;
 * |def| when no element applies or the text does not convert (the
 * converter's warning is added to |warnings|). Text, cron and list results
 * are newly allocated unless they are |def|.
 */
#define ZV_UAC_PCO_EXTRACT_DECL(type)                                                              \
    ZV_UAC_CTYPE_##type _pco_extract_##type(ZV_UAC_CTYPE_##type def, const int32_t *path,          \
                                            xmlNodePtr *nodes, const char *format_text,            \
                                            xmlNodePtr *source, zv_uac_warning_t **warnings,       \
                                            xmlNodePtr **alternates, zv_binary_tree_t *variables);
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
ZV_UAC_PCO_EXTRACT_DECL(lookup)
ZV_UAC_PCO_EXTRACT_DECL(boolean)
ZV_UAC_PCO_EXTRACT_DECL(int64_t)
ZV_UAC_PCO_EXTRACT_DECL(u_int64_t)
ZV_UAC_PCO_EXTRACT_DECL(int32_t)
ZV_UAC_PCO_EXTRACT_DECL(u_int32_t)
ZV_UAC_PCO_EXTRACT_DECL(octal_32)
ZV_UAC_PCO_EXTRACT_DECL(double)
ZV_UAC_PCO_EXTRACT_DECL(time)
ZV_UAC_PCO_EXTRACT_DECL(bps)
ZV_UAC_PCO_EXTRACT_DECL(char_ptr)
ZV_UAC_PCO_EXTRACT_DECL(trimmed_char_ptr)
ZV_UAC_PCO_EXTRACT_DECL(blankable_char_ptr)
ZV_UAC_PCO_EXTRACT_DECL(cron)
ZV_UAC_PCO_EXTRACT_DECL(string_list)
#undef ZV_UAC_PCO_EXTRACT_DECL
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_H */
