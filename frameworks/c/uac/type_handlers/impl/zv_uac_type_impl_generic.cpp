/*
 * zv_uac_type_impl_generic.cpp - type-number dispatch, overrides,
 * normalisation and the path finaliser.
 */
#include "zv_uac_type_impl_generic.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "uac_document.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"
#include "zv_uac_type_impl_bps.h"
#include "zv_uac_type_impl_cron.h"
#include "zv_uac_type_impl_numeric.h"
#include "zv_uac_type_impl_string.h"
#include "zv_uac_type_impl_time.h"

namespace {

// Maps a type number to the typed functions that write, read and free an option value, so callers
// can handle any option through a type and an untyped storage pointer. An override text is wrapped
// in an element, parsed and decorated, then converted into the row's storage after that storage
// has been put back to its default. Normalising takes the same parse and conversion into a local
// value and writes that out as CSV. Both compare the head of the warning list before and after the
// conversion, so a warning added by it decides the result. Path finalising stands apart and only
// expands variables.
const char kNullXml[] = ZV_UAC_NULL_STRING;
const char kNullCsv[] = ZV_UAC_NULL_STRING_CSV;

/* The first fields of every option set. */
struct option_set_base {
    // zv_uac_finalize_path casts an untyped option set pointer to this struct, so the order and
    // types of these fields are a layout contract. A field added in front of warnings or variables
    // here alone would make that cast read the wrong memory.
    void *vftbl;
    zv_uac_warning_t *warnings;
    void *generic_form;
    zv_binary_tree_t *variables;
    void *owned;
};

// Guards the entry points that go on to use the type for sizes or dispatch. The upper bound is
// exclusive: ZV_UAC_TYPE_COUNT itself is refused.
bool valid_type(int32_t type) {
    return type >= 0 && type < ZV_UAC_TYPE_COUNT;
}

// The value argument is the address of the storage, not the value, so each case casts it to the
// storage type of its number. The casts must agree with those in zv_uac_convert_node_indirect,
// which fills the same storage. NULL means no text was produced.
char *stringize(int32_t type, const void *value, char *buffer, const char *format_text, bool csv) {
    switch (type) {
    case ZV_UAC_TYPE_LOOKUP: {
        int32_t v = *(const int32_t *)value;
        return csv ? zv_uac_csv_stringize_lookup(v, buffer, format_text)
                   : zv_uac_xml_stringize_lookup(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_BOOLEAN: {
        int32_t v = *(const int32_t *)value;
        return csv ? zv_uac_csv_stringize_boolean(v, buffer, format_text)
                   : zv_uac_xml_stringize_boolean(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_INT64: {
        int64_t v = *(const int64_t *)value;
        return csv ? zv_uac_csv_stringize_int64_t(v, buffer, format_text)
                   : zv_uac_xml_stringize_int64_t(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_UINT64: {
        uint64_t v = *(const uint64_t *)value;
        return csv ? zv_uac_csv_stringize_u_int64_t(v, buffer, format_text)
                   : zv_uac_xml_stringize_u_int64_t(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_INT32: {
        int32_t v = *(const int32_t *)value;
        return csv ? zv_uac_csv_stringize_int32_t(v, buffer, format_text)
                   : zv_uac_xml_stringize_int32_t(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_UINT32: {
        uint32_t v = *(const uint32_t *)value;
        return csv ? zv_uac_csv_stringize_u_int32_t(v, buffer, format_text)
                   : zv_uac_xml_stringize_u_int32_t(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_OCTAL32: {
        uint32_t v = *(const uint32_t *)value;
        return csv ? zv_uac_csv_stringize_octal_32(v, buffer, format_text)
                   : zv_uac_xml_stringize_octal_32(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_DOUBLE: {
        double v = *(const double *)value;
        // The double writers take the value last, unlike the other writers called here.
        return csv ? zv_uac_csv_stringize_double(buffer, format_text, v)
                   : zv_uac_xml_stringize_double(buffer, format_text, v);
    }
    case ZV_UAC_TYPE_TIME: {
        const struct timeval *tv = (const struct timeval *)value;
        return csv ? zv_uac_csv_stringize_time(tv->tv_sec, (int32_t)tv->tv_usec, buffer,
                                               format_text)
                   : zv_uac_xml_stringize_time(tv->tv_sec, (int32_t)tv->tv_usec, buffer,
                                               format_text);
    }
    case ZV_UAC_TYPE_BPS: {
        int64_t v = *(const int64_t *)value;
        return csv ? zv_uac_csv_stringize_bps(v, buffer, format_text)
                   : zv_uac_xml_stringize_bps(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_CHAR_PTR:
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR: {
        // The storage holds a pointer, hence the extra dereference. The three string types are
        // written alike; they differ in how they are read and freed.
        const char *v = *(char *const *)value;
        return csv ? zv_uac_csv_stringize_char_ptr(v, buffer, format_text)
                   : zv_uac_xml_stringize_char_ptr(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_CRON: {
        const zv_uac_cron_t *v = *(zv_uac_cron_t *const *)value;
        return csv ? zv_uac_csv_stringize_cron(v, buffer, format_text)
                   : zv_uac_xml_stringize_cron(v, buffer, format_text);
    }
    case ZV_UAC_TYPE_STRING_LIST: {
        const char *v = *(char *const *)value;
        return csv ? zv_uac_csv_stringize_string_list(v, buffer, format_text)
                   : zv_uac_xml_stringize_string_list(v, buffer, format_text);
    }
    default:
        return NULL;
    }
}

// Does something only for types whose storage holds a heap pointer; scalars fall through to the
// default case. The class_default argument is the default's pointer itself, not the address of its
// storage, so that a value still shared with the default can be recognised and left alone.
void free_value(int32_t type, void *value, const void *class_default) {
    switch (type) {
    case ZV_UAC_TYPE_CHAR_PTR:
        zv_uac_free_char_ptr((char **)value, (const char *)class_default);
        break;
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
        zv_uac_free_trimmed_char_ptr((char **)value, (const char *)class_default);
        break;
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR:
        zv_uac_free_blankable_char_ptr((char **)value, (const char *)class_default);
        break;
    case ZV_UAC_TYPE_CRON:
        zv_uac_free_cron((zv_uac_cron_t **)value, (const zv_uac_cron_t *)class_default);
        break;
    case ZV_UAC_TYPE_STRING_LIST:
        zv_uac_free_string_list((char **)value, (const char *)class_default);
        break;
    default:
        break;
    }
}

/* The class default's pointer value for the pointer types (NULL without a default). */
const void *default_pointer(const zv_uac_generic_member_t *row) {
    // default_value is the address of the default's storage, so one dereference gives the pointer
    // that free_value compares with. Call this for pointer types only, since scalar storage may be
    // smaller than a pointer.
    return row->default_value ? *(void *const *)row->default_value : NULL;
}

// Copies storage bytes, so a pointer type ends up sharing the default's pointer rather than owning
// a copy. Nothing is released here: a heap value owned by the row has to go through
// zv_uac_release_generic_subdata beforehand. Without a default the storage becomes zero, which is
// NULL for pointer types.
void reset_to_default(zv_uac_generic_member_t *row) {
    size_t size = zv_uac_type_storage_size(row->type);
    if (row->default_value)
        memmove(row->value, row->default_value, size);
    else
        memset(row->value, 0, size);
}

// Records the value as just read. For pointer types this keeps the pointer, not the data behind
// it.
void snapshot(zv_uac_generic_member_t *row) {
    size_t size = zv_uac_type_storage_size(row->type);
    // Clearing first leaves the bytes beyond a short value at zero: a 4-byte integer fills the
    // first four bytes and the rest stay defined. The copy below is capped at the smaller size, so
    // larger storage is cut to its leading bytes.
    memset(&row->read_value, 0, sizeof(row->read_value));
    memcpy(&row->read_value, row->value,
           size < sizeof(row->read_value) ? size : sizeof(row->read_value));
}

/* A parsed override text: the document, its root indexed in an arena. */
struct parsed_content {
    xmlDocPtr doc = NULL;
    memory_heap_t *arena = NULL;
    xmlNodePtr root = NULL;

    ~parsed_content() {
        // Teardown runs in reverse order of construction: the decoration is removed while both the
        // tree and the arena it was built in still exist, then the arena goes, then the document
        // that owns the nodes.
        if (root)
            parse_xml_undecorate_tree(root);
        memory_heap_release(&arena);
        if (doc)
            uacFreeDoc(doc);
    }
};

// Wraps the text so that a bare value or a run of child elements becomes one document with a
// single root: "<value>50000</value>" turns into a CONF element with one value child. On failure,
// whatever was already created stays in |parsed| and is released by its destructor.
int parse_content(const char *text, parsed_content *parsed, zv_uac_warning_t **warnings) {
    char wrapped[ZV_UAC_TYPE_BUFFER_SIZE];
    size_t pos = 0;
    int rc = zv_str_printf_to(wrapped, sizeof(wrapped), &pos, "<CONF>%s</CONF>", text);
    // Despite its name, the call is handed the XML text itself, not a path.
    if (!rc)
        rc = parse_xml_load_xml_file_ex(wrapped, NULL, &parsed->doc);
    // A failed print, a failed parse and a document with no root all end in the same warning and
    // EINVAL; the original code is not passed on.
    xmlNodePtr root = (!rc && parsed->doc) ? uacDocGetRootElement(parsed->doc) : NULL;
    if (!root) {
        zv_uac_insert_warning(warnings, EINVAL, "Override string \"%s\" breaks XML", text);
        return EINVAL;
    }
    rc = memory_heap_create(&parsed->arena, NULL, NULL);
    if (!rc)
        rc = parse_xml_decorate_tree(root, NULL, parsed->arena);
    if (rc) {
        zv_uac_insert_warning(warnings, rc, "Unable to decorate XML tree");
        return rc;
    }
    // Set only after decoration succeeded, because the destructor takes a non-NULL root as the
    // sign that there is decoration to remove.
    parsed->root = root;
    return 0;
}

} // namespace

extern "C" {

const char *zv_uac_xml_stringize_indirect(int32_t type, const void *value, int null_flag,
                                          char *buffer, const char *format_text) {
    // Tested before the type and value, so a null option needs neither to be valid. The result is
    // then a constant and |buffer| is untouched, so callers must use the returned pointer instead
    // of reading the buffer.
    if (null_flag)
        return kNullXml;
    if (!valid_type(type) || !value)
        return NULL;
    return stringize(type, value, buffer, format_text, false);
}

const char *zv_uac_csv_stringize_indirect(int32_t type, const void *value, int null_flag,
                                          char *buffer, const char *format_text) {
    if (null_flag)
        return kNullCsv;
    if (!valid_type(type) || !value)
        return NULL;
    return stringize(type, value, buffer, format_text, true);
}

const char *zv_uac_xml_stringize_generic(const zv_uac_generic_member_t *row, char *buffer,
                                         int force) {
    // With |force| the stored value of an unset row is written, for instance its default. A NULL
    // row gives the null text even when forced.
    if (!row || (!row->set && !force))
        return kNullXml;
    return zv_uac_xml_stringize_indirect(row->type, row->value, 0, buffer, row->format_text);
}

const char *zv_uac_csv_stringize_generic(const zv_uac_generic_member_t *row, char *buffer,
                                         int force) {
    if (!row || (!row->set && !force))
        return kNullCsv;
    return zv_uac_csv_stringize_indirect(row->type, row->value, 0, buffer, row->format_text);
}

// Restores the default, converts the node over it and records the result. On failure the storage
// keeps whatever the conversion left there and read_value keeps its earlier snapshot. The row's
// set flag is not changed.
int zv_uac_override_generic_from_node(zv_uac_generic_member_t *row, xmlNodePtr node,
                                      zv_uac_warning_t **warnings) {
    if (!row || !valid_type(row->type) || !row->value)
        return EINVAL;
    // Some conversions leave the storage alone when the node yields nothing, as the cron reader
    // does, so it must hold the default beforehand or an earlier override would survive.
    reset_to_default(row);
    // Remembers the list head. The comparison relies on a new warning becoming the head, which is
    // also where its code is read from.
    const zv_uac_warning_t *before = warnings ? *warnings : NULL;
    int rc =
        zv_uac_convert_node_indirect(row->type, node, row->format_text, row->value, warnings, NULL);
    /* Only a warning this conversion added counts; older ones belong to earlier work. */
    if (warnings && *warnings != before && *warnings)
        rc = (*warnings)->code;
    // A conversion that returned 0 but added a warning stops here as well. A ranges schedule with
    // one good piece and one lacking its capacity stores the good change point and returns 0, yet
    // the override reports EUACPARSE. With a NULL |warnings| only the return code counts.
    if (rc)
        return rc;
    snapshot(row);
    return 0;
}

int zv_uac_override_generic(zv_uac_generic_member_t *row, const char *text,
                            zv_uac_warning_t **warnings) {
    if (!row || !valid_type(row->type) || !row->value || !text)
        return EINVAL;
    // The match is on the whole text, so the null string with a blank beside it is parsed as an
    // ordinary value.
    if (strcmp(text, ZV_UAC_NULL_STRING) == 0) {
        reset_to_default(row);
        return 0;
    }
    // Owns the tree for the rest of the call; the conversion must be finished with the nodes when
    // this goes out of scope.
    parsed_content parsed;
    int rc = parse_content(text, &parsed, warnings);
    if (rc)
        return rc;
    return zv_uac_override_generic_from_node(row, parsed.root, warnings);
}

int zv_uac_release_generic_subdata(zv_uac_generic_member_t *row) {
    if (!row || !valid_type(row->type))
        return EINVAL;
    // Relies on the numbering: pointer types start at ZV_UAC_TYPE_CHAR_PTR. A new heap-owning type
    // numbered below it would never be freed here, and it also needs a case in free_value.
    if (row->type < ZV_UAC_TYPE_CHAR_PTR || !row->value)
        return 0;
    free_value(row->type, row->value, default_pointer(row));
    return 0;
}

// Turns an override text into its CSV form without touching any row. |output| must have room for
// ZV_UAC_TYPE_BUFFER_SIZE bytes. The null string is passed through unparsed.
int zv_uac_normalize_value(int32_t type, const char *text, char *output, const char *format_text,
                           zv_uac_warning_t **warnings) {
    if (!valid_type(type) || !text || !output)
        return EINVAL;
    if (strcmp(text, ZV_UAC_NULL_STRING) == 0)
        return zv_str_ncpy(output, text, ZV_UAC_TYPE_BUFFER_SIZE);
    parsed_content parsed;
    int rc = parse_content(text, &parsed, warnings);
    if (rc)
        return rc;
    // The union gives every type enough aligned room, including a timeval next to the generic
    // word.
    union {
        zv_uac_generic_value_t word;
        struct timeval tv;
    } value;
    // There is no class default here, so zero stands in for it. Pointer types start as NULL, and
    // after the conversion any pointer found belongs to this call, which is why it is freed below
    // with a NULL default.
    memset(&value, 0, sizeof(value));
    const zv_uac_warning_t *before = warnings ? *warnings : NULL;
    rc = zv_uac_convert_node_indirect(type, parsed.root, format_text, &value, warnings, NULL);
    if (warnings && *warnings != before && *warnings)
        rc = (*warnings)->code;
    output[0] = 0;
    // Must come before free_value, since pointer types are written from the heap data that is
    // freed next.
    const char *csv = stringize(type, &value, output, format_text, true);
    free_value(type, &value, NULL);
    // A conversion error takes precedence over EBUFFER. When text was produced, a non-zero code
    // can still be returned along with it, so callers may find output together with a warning's
    // code.
    if (!csv)
        return rc ? rc : EBUFFER;
    return rc;
}

// Expands a leading home shorthand and the variables of |path| into |dest|, which must hold
// ZV_UAC_PATH_SIZE bytes. A NULL path is no error and gives an empty string.
int zv_uac_finalize_path(char *dest, const char *path, void *option_set) {
    if (!dest)
        return EINVAL;
    // Leaves an empty path behind when a later step fails before the final copy. Because it
    // happens before |path| is read, the two must not share a buffer.
    dest[0] = 0;
    if (!path)
        return 0;
    char source[ZV_UAC_PATH_SIZE];
    int rc;
    // Only "~/" is rewritten: "~/logs" becomes "$(home)/logs", with path + 1 keeping the slash. A
    // lone "~" or "~name/logs" goes on unchanged.
    if (path[0] == '~' && path[1] == '/')
        rc = zv_str_printf_to(source, sizeof(source), NULL, "$(home)%s", path + 1);
    else
        rc = zv_str_ncpy(source, path, sizeof(source));
    if (rc)
        return rc;
    // The option set may be NULL; expansion then runs without its variables, and a failure is
    // reported by the return code alone.
    option_set_base *set = (option_set_base *)option_set;
    char expanded[ZV_UAC_PATH_SIZE];
    rc = zv_parse_variables_into_string(source, expanded, sizeof(expanded),
                                        set ? set->variables : NULL, NULL);
    if (rc) {
        if (set)
            zv_uac_insert_warning(&set->warnings, rc, "Unable to parse path string");
        return rc;
    }
    return zv_str_ncpy(dest, expanded, ZV_UAC_PATH_SIZE);
}

} // extern "C"

// Counterpart of stringize for reading. |value| must be the address of storage of the given type;
// for pointer types that is the address of the pointer, which the reader may replace. The type is
// not checked beforehand, so an unlisted number reaches the default case and gives EINVAL. A new
// type needs a case here, in stringize and, if it owns heap data, in free_value.
int zv_uac_convert_node_indirect(int32_t type, xmlNodePtr node, const char *format_text,
                                 void *value, zv_uac_warning_t **warnings,
                                 zv_binary_tree_t *variables) {
    switch (type) {
    case ZV_UAC_TYPE_LOOKUP:
        return zv_uac_convert_xml_node_to_lookup(node, format_text, (int32_t *)value, warnings,
                                                 variables);
    case ZV_UAC_TYPE_BOOLEAN:
        return zv_uac_convert_xml_node_to_boolean(node, format_text, (int32_t *)value, warnings,
                                                  variables);
    case ZV_UAC_TYPE_INT64:
        return zv_uac_convert_xml_node_to_int64_t(node, format_text, (int64_t *)value, warnings,
                                                  variables);
    case ZV_UAC_TYPE_UINT64:
        return zv_uac_convert_xml_node_to_u_int64_t(node, format_text, (uint64_t *)value, warnings,
                                                    variables);
    case ZV_UAC_TYPE_INT32:
        return zv_uac_convert_xml_node_to_int32_t(node, format_text, (int32_t *)value, warnings,
                                                  variables);
    case ZV_UAC_TYPE_UINT32:
        return zv_uac_convert_xml_node_to_u_int32_t(node, format_text, (uint32_t *)value, warnings,
                                                    variables);
    case ZV_UAC_TYPE_OCTAL32:
        return zv_uac_convert_xml_node_to_octal_32(node, format_text, (uint32_t *)value, warnings,
                                                   variables);
    case ZV_UAC_TYPE_DOUBLE:
        return zv_uac_convert_xml_node_to_double(node, format_text, (double *)value, warnings,
                                                 variables);
    case ZV_UAC_TYPE_TIME:
        return zv_uac_convert_xml_node_to_time(node, format_text, (struct timeval *)value, warnings,
                                               variables);
    case ZV_UAC_TYPE_BPS:
        // Shares int64_t storage with the plain 64-bit type but has its own reader and writer, so
        // the two type numbers are not interchangeable.
        return zv_uac_convert_xml_node_to_bps(node, format_text, (int64_t *)value, warnings,
                                              variables);
    case ZV_UAC_TYPE_CHAR_PTR:
        return zv_uac_convert_xml_node_to_char_ptr(node, format_text, (char **)value, warnings,
                                                   variables);
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
        return zv_uac_convert_xml_node_to_trimmed_char_ptr(node, format_text, (char **)value,
                                                           warnings, variables);
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR:
        return zv_uac_convert_xml_node_to_blankable_char_ptr(node, format_text, (char **)value,
                                                             warnings, variables);
    case ZV_UAC_TYPE_CRON:
        return zv_uac_convert_xml_node_to_cron(node, format_text, (zv_uac_cron_t **)value, warnings,
                                               variables);
    case ZV_UAC_TYPE_STRING_LIST:
        return zv_uac_convert_xml_node_to_string_list(node, format_text, (char **)value, warnings,
                                                      variables);
    default:
        return EINVAL;
    }
}
