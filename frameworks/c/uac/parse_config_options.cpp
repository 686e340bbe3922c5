/*
 * Gives typed configuration records their shared behaviour: finding options by name, overriding
 * them, expanding variable references in texts and reading values from XML. Lookups, overrides and
 * translation go through the generic form, an array of entries that point back into the record, so
 * a write through an entry changes the set itself. An entry also keeps a snapshot of the value as
 * read, and text pointers are compared with that snapshot and the class default before they are
 * freed. The list of creator functions is shared and guarded by a lock, while an option set has no
 * lock of its own.
 */
#include "parse_config_options.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "parse_config_options_inc.h"
#include "uac_fitness.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

zv_uac_base_option_set_t *base_of(void *self) {
    return static_cast<zv_uac_base_option_set_t *>(self);
}

// The root's child constructor runs first, before the root table is combined with this one.
void base_child_constructor() {
    object_base_vftbl.child_constructor();
    VFTBL_combine(&object_base_vftbl, &object_zv_uac_base_option_set_vftbl.object, 0);
}

zv_uac_generic_member_t *form_of(void *self, size_t *count) {
    zv_uac_base_option_set_t *b = base_of(self);
    // The count is cleared before any test, so callers see 0 entries whenever no form can be had.
    if (count)
        *count = 0;
    if (!b || !b->vftbl || !b->vftbl->get_generic_form)
        return nullptr;
    return b->vftbl->get_generic_form(self, count);
}

// Accepts a null object, because the override methods also name the class in warnings about a null
// |self|.
const char *class_name_of(void *self) {
    zv_uac_base_option_set_t *b = base_of(self);
    return (b && b->vftbl && b->vftbl->class_name) ? b->vftbl->class_name : "base";
}

bool is_text_type(int32_t type) {
    return type == ZV_UAC_TYPE_CHAR_PTR || type == ZV_UAC_TYPE_TRIMMED_CHAR_PTR ||
           type == ZV_UAC_TYPE_BLANKABLE_CHAR_PTR;
}

/* The class default of a pointer-typed entry (NULL without default). */
const void *default_pointer(const zv_uac_generic_member_t *entry) {
    // default_value is the address of the field inside the class default object, so one
    // dereference gives the default pointer itself.
    return entry->default_value ? *static_cast<void *const *>(entry->default_value) : nullptr;
}

/* Frees the translation held in |*slot| unless it is the read value or the default. */
void release_translation(zv_uac_generic_member_t *entry, char **slot) {
    // A text slot can hold the pointer as read, the class default or a translation made later.
    // Only the last belongs to the slot alone; freeing the first would leave the snapshot dangling
    // and break a later revert.
    if (*slot && *slot != entry->read_value.str && *slot != default_pointer(entry)) {
        // The shallow copy keeps the entry's type and default but points at |slot|, so the entry
        // itself stays unchanged.
        zv_uac_generic_member_t tmp = *entry;
        tmp.value = slot;
        zv_uac_release_generic_subdata(&tmp);
    }
}

/* Registered create-from-set functions, by class table. */
struct creator_entry {
    const zv_uac_option_set_vftbl_t *table;
    zv_uac::create_from_set_fn fn;
};
// Capacity of the fixed array. A table that comes after 64 distinct ones is not stored, and
// find_creator then returns nullptr for it.
constexpr size_t kMaxCreators = 64;
creator_entry g_creators[kMaxCreators];
size_t g_creator_count = 0;
zv_mutex_t g_creator_lock = ZV_MUTEX_INITIALIZER;

} // namespace

namespace zv_uac {

// Maps a type code to its XML check function; an unknown code gives nullptr, so callers must test
// the result.
zv_uac_xml_check_func_t type_check(int32_t type) {
    switch (type) {
    case ZV_UAC_TYPE_LOOKUP:
        return zv_uac_xml_check_lookup;
    case ZV_UAC_TYPE_BOOLEAN:
        return zv_uac_xml_check_boolean;
    case ZV_UAC_TYPE_INT64:
        return zv_uac_xml_check_int64_t;
    case ZV_UAC_TYPE_UINT64:
        return zv_uac_xml_check_u_int64_t;
    case ZV_UAC_TYPE_INT32:
        return zv_uac_xml_check_int32_t;
    case ZV_UAC_TYPE_UINT32:
        return zv_uac_xml_check_u_int32_t;
    case ZV_UAC_TYPE_OCTAL32:
        return zv_uac_xml_check_octal_32;
    case ZV_UAC_TYPE_DOUBLE:
        return zv_uac_xml_check_double;
    case ZV_UAC_TYPE_TIME:
        return zv_uac_xml_check_time;
    case ZV_UAC_TYPE_BPS:
        return zv_uac_xml_check_bps;
    case ZV_UAC_TYPE_CHAR_PTR:
        return zv_uac_xml_check_char_ptr;
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
        return zv_uac_xml_check_trimmed_char_ptr;
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR:
        return zv_uac_xml_check_blankable_char_ptr;
    case ZV_UAC_TYPE_CRON:
        return zv_uac_xml_check_cron;
    case ZV_UAC_TYPE_STRING_LIST:
        return zv_uac_xml_check_string_list;
    default:
        return nullptr;
    }
}

// Unlike type_check this does not return nullptr: types without a conversion of their own, such as
// the numbers, get a function that can be called like the others.
zv_uac_csv_to_xml_func_t type_csv_to_xml(int32_t type) {
    switch (type) {
    case ZV_UAC_TYPE_CHAR_PTR:
        return zv_uac_csv_to_xml_char_ptr;
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
        return zv_uac_csv_to_xml_trimmed_char_ptr;
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR:
        return zv_uac_csv_to_xml_blankable_char_ptr;
    case ZV_UAC_TYPE_CRON:
        return zv_uac_csv_to_xml_cron;
    case ZV_UAC_TYPE_STRING_LIST:
        return zv_uac_csv_to_xml_string_list;
    default:
        return zv_uac_csv_to_xml_do_nothing;
    }
}

// Works in two passes over the type: pointer types are settled and return early, then scalar types
// are parsed from their default text. |value| must have the full storage size of the type, since
// it is zeroed first; a scalar without default text therefore ends up as 0.
void convert_default(const option_def &row, void *value) {
    memset(value, 0, zv_uac_type_storage_size(row.type));
    switch (row.type) {
    case ZV_UAC_TYPE_CHAR_PTR:
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR:
        /* Text defaults are the literal itself; it is never freed. */
        *static_cast<const char **>(value) = row.default_text;
        return;
    // The default text of a list is not looked at; the value stays NULL from the memset.
    case ZV_UAC_TYPE_STRING_LIST:
        return;
    case ZV_UAC_TYPE_CRON: {
        if (!row.default_text)
            return;
        // The schedule is allocated on the heap, so unlike a text default it is not a pointer into
        // the option row.
        auto *cron =
            static_cast<zv_uac_cron_t *>(ZV_UAC_CALLOC(sizeof(zv_uac_cron_t), "Default schedule"));
        if (cron &&
            zv_uac_compile_cron_from_range_string(cron, row.default_text, 1, nullptr) != 0) {
            // A default that does not compile becomes NULL rather than a half-filled schedule.
            free(cron);
            cron = nullptr;
        }
        *static_cast<zv_uac_cron_t **>(value) = cron;
        return;
    }
    default:
        break;
    }
    if (!row.default_text)
        return;
    const char *t = row.default_text;
    const char *n = row.name;
    const char *s = row.format_text;
    switch (row.type) {
    case ZV_UAC_TYPE_LOOKUP:
        // The null last argument means that no warning list is passed for defaults, here and in
        // the cases below.
        zv_uac_convert_string_value_to_lookup(t, n, s, (int32_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_BOOLEAN:
        zv_uac_convert_string_value_to_boolean(t, n, s, (int32_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_INT64:
        zv_uac_convert_string_value_to_int64_t(t, n, s, (int64_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_UINT64:
        zv_uac_convert_string_value_to_u_int64_t(t, n, s, (uint64_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_INT32:
        zv_uac_convert_string_value_to_int32_t(t, n, s, (int32_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_UINT32:
        zv_uac_convert_string_value_to_u_int32_t(t, n, s, (uint32_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_OCTAL32:
        zv_uac_convert_string_value_to_octal_32(t, n, s, (uint32_t *)value, nullptr);
        break;
    case ZV_UAC_TYPE_DOUBLE:
        zv_uac_convert_string_value_to_double(t, n, s, (double *)value, nullptr);
        break;
    case ZV_UAC_TYPE_TIME:
        zv_uac_convert_string_value_to_time(t, n, s, (struct timeval *)value, nullptr);
        break;
    case ZV_UAC_TYPE_BPS:
        zv_uac_convert_string_value_to_bps(t, n, s, (int64_t *)value, nullptr);
        break;
    default:
        break;
    }
}

// Releases one value without needing a generic form, by building a minimal entry around it. |def|
// is stored as default_value, so it must be the address of the field holding the default, not the
// default pointer itself.
void release_value(int32_t type, void *value, const void *def) {
    // Relies on the pointer types forming one unbroken range of codes from CHAR_PTR to
    // STRING_LIST; scalars fall outside it and own nothing. A new pointer type must be numbered
    // inside this range.
    if (type < ZV_UAC_TYPE_CHAR_PTR || type > ZV_UAC_TYPE_STRING_LIST)
        return;
    zv_uac_generic_member_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.type = type;
    tmp.value = value;
    tmp.default_value = def;
    zv_uac_release_generic_subdata(&tmp);
}

// Describes |count| options of one record. |form| needs room for |count| + 1 entries because a
// terminator is written after the last one, and |rows|, |source| and |alternates| must share the
// same order, as one index is used for all three.
void fill_generic_form(zv_uac_generic_member_t *form, const option_def *rows, size_t count,
                       void *self, const void *default_object, const xmlNodePtr *source,
                       xmlNodePtr *const *alternates, int32_t meta_base) {
    for (size_t i = 0; i < count; i++) {
        const option_def &row = rows[i];
        zv_uac_generic_member_t &e = form[i];
        e.type = row.type;
        e.name = row.name;
        e.format_text = row.format_text;
        e.null_text = ZV_UAC_NULL_TEXT;
        e.description = row.description;
        e.source = source[i];
        // An option counts as set when an element was found for it, whatever its value;
        // override_entry later sets the same flag.
        e.set = source[i] ? 1 : 0;
        e.alternates = alternates[i];
        // Numbering starts one above the base: with meta_base 100 the first option gets 101 and
        // the second 102. With a base of 0 the first gets 1, which leaves 0 free as the answer for
        // an unknown name.
        e.meta_index = meta_base + (int32_t)i + 1;
        // Both pointers are computed from the same offset, so |self| and |default_object| must
        // have the same record layout. The entries point into the record and must not be used
        // after it is gone.
        e.value = static_cast<char *>(self) + row.offset;
        e.default_value = static_cast<const char *>(default_object) + row.offset;
        size_t size = zv_uac_type_storage_size(row.type);
        memset(&e.read_value, 0, sizeof(e.read_value));
        // The snapshot copies the raw bytes, so for texts it holds the same pointer as the field
        // and not a second string. The size is limited to the snapshot's own, and the memset
        // before it zeroes what a smaller type leaves over.
        memcpy(&e.read_value, e.value, size < sizeof(e.read_value) ? size : sizeof(e.read_value));
        e.reentry_guard = 0;
    }
    memset(&form[count], 0, sizeof(form[count]));
    // The terminator is marked by type -1, since all its other bytes are zero.
    form[count].type = -1;
}

// The first registration of a table wins; a repeated call changes nothing, so callers may register
// on every use. Search and append happen under one lock, which keeps two threads from adding the
// same table twice.
void register_creator(const zv_uac_option_set_vftbl_t *table, create_from_set_fn fn) {
    zv::mutex_guard guard(&g_creator_lock);
    for (size_t i = 0; i < g_creator_count; i++)
        if (g_creators[i].table == table)
            return;
    if (g_creator_count < kMaxCreators)
        g_creators[g_creator_count++] = {table, fn};
}

create_from_set_fn find_creator(const zv_uac_option_set_vftbl_t *table) {
    zv::mutex_guard guard(&g_creator_lock);
    for (size_t i = 0; i < g_creator_count; i++)
        if (g_creators[i].table == table)
            return g_creators[i].fn;
    return nullptr;
}

// Wraps the options in a root element and loads them as a complete document. The wrapper takes 25
// characters and the terminator one more, so of the 20480 bytes 20454 remain for |xml|.
zv_uac_conf_file_set_t *load_serialized(const char *xml) {
    char wrapped[ZV_UAC_DUPLICATE_BUFFER_SIZE];
    size_t pos = 0;
    /* A text that does not fit is not loaded at all: a cut text would lose options silently. */
    if (zv_str_printf_to(wrapped, sizeof(wrapped), &pos, "<CONF version=\"2\">%s</CONF>", xml) != 0)
        return nullptr;
    return zv_uac_load_single_conf_file_ex(wrapped, ZV_UAC_LOAD_NO_CONF_D);
}

} // namespace zv_uac

extern "C" {

// The initialisers are positional and must follow the slot order of the struct. The empty slots
// are what a class has to supply: without a form the base finds no members, without a name-check
// table it refuses each name, and without rules its cross-validation returns 0.
zv_uac_option_set_vftbl_t object_zv_uac_base_option_set_vftbl = {
    {OBJECT_CLASS_BASE_OPTION_SET, nullptr, zv_uac_detail::_zv_uac_base_option_set_destructor,
     base_child_constructor},
    zv_uac_base_check_xml_string,
    zv_uac_base_convert_csv_to_xml,
    zv_uac_base_serialize_to_xml,
    nullptr,
    zv_uac_base_get_query_path_by_name,
    zv_uac_base_get_meta_index_by_name,
    nullptr,
    zv_uac_base_override_member,
    zv_uac_base_override_member_by_index,
    zv_uac_base_get_description,
    zv_uac_cross_validate,
    nullptr,
    zv_uac_enforce_setting,
    nullptr,
    zv_uac_base_custom_constructor,
    zv_uac_base_custom_destructor,
    nullptr,
    nullptr,
    nullptr,
    "base",
};

// Four words of the object part plus slots 4 to 23 make 24. Adding or moving a slot breaks these
// checks at compile time, before a positional table can be filled wrongly.
static_assert(sizeof(zv_uac_option_set_vftbl_t) == 24 * sizeof(void *),
              "an option-set class table has 24 words");
static_assert(offsetof(zv_uac_option_set_vftbl_t, check_xml_string) == 4 * sizeof(void *),
              "slot 4");
static_assert(offsetof(zv_uac_option_set_vftbl_t, finalize) == 20 * sizeof(void *), "slot 20");
static_assert(offsetof(zv_uac_option_set_vftbl_t, class_name) == 23 * sizeof(void *), "slot 23");

void create_object_zv_uac_base_option_set(void *object) {
    zv_uac_base_option_set_t *b = base_of(object);
    if (!b)
        return;
    // The class table is prepared before the object points to it.
    object_prepare_class(&object_zv_uac_base_option_set_vftbl.object);
    b->vftbl = &object_zv_uac_base_option_set_vftbl;
    b->warnings = nullptr;
    b->generic_form = nullptr;
    b->variables = nullptr;
    b->sub_object = nullptr;
}

} // extern "C"

// Releases what the base fields own. Option values are not touched here, so a derived class has to
// release them before it reaches this destructor.
void zv_uac_detail::_zv_uac_base_option_set_destructor(void *self, int free_flag) {
    zv_uac_base_option_set_t *b = base_of(self);
    if (!b)
        return;
    // Frees the entry array only; the entries merely point at values stored in the record.
    free(b->generic_form);
    b->generic_form = nullptr;
    zv_uac_release_warning(&b->warnings);
    if (b->variables)
        zv_binary_tree_destroy(b->variables, nullptr);
    b->variables = nullptr;
    if (b->sub_object && b->sub_object->vftbl && b->sub_object->vftbl->destructor)
        b->sub_object->vftbl->destructor(b->sub_object, free_flag);
    b->sub_object = nullptr;
    // From here on the object counts as a plain root object, so a call through its table no longer
    // reaches option-set methods whose fields are already released.
    b->vftbl = reinterpret_cast<zv_uac_option_set_vftbl_t *>(&object_base_vftbl);
    // Must stay last, because it may free |self|.
    object_base_destructor(self, free_flag);
}

extern "C" {

int zv_uac_base_custom_constructor(void *, zv_uac_conf_file_set_t *, xmlNodePtr *, void *) {
    return 0;
}

void zv_uac_base_custom_destructor(void *) {}

int zv_uac_base_check_xml_string(void *self, const char *name, const char *value,
                                 const char **message) {
    zv_uac_base_option_set_t *b = base_of(self);
    if (!b || !b->vftbl || !b->vftbl->name_check)
        return EINVAL;
    return zv_uac_xml_check_incoming(b->vftbl->name_check, name, value, message);
}

char *zv_uac_base_convert_csv_to_xml(void *self, const char *name, const char **csv, char *buffer) {
    zv_uac_base_option_set_t *b = base_of(self);
    if (!b || !b->vftbl || !b->vftbl->name_check)
        return nullptr;
    return zv_uac_xml_convert_csv_to_xml(b->vftbl->name_check, name, csv, buffer);
}

const int32_t *zv_uac_base_get_query_path_by_name(void *self, const char *name) {
    zv_uac_base_option_set_t *b = base_of(self);
    if (!b || !b->vftbl || !b->vftbl->named_query || !name)
        return nullptr;
    // The scan ends at the row whose name is NULL. The returned path belongs to the class table,
    // so callers must not free it.
    for (const zv_uac_named_query_t *q = b->vftbl->named_query; q->name; q++)
        if (strcmp(q->name, name) == 0)
            return q->path;
    return nullptr;
}

// The entry handed out lies inside the form and is not a copy: changes made through it act on the
// option set. Names are compared exactly, with upper and lower case distinct.
int zv_uac_get_member_by_name(void *self, const char *name, zv_uac_generic_member_t **entry) {
    size_t count = 0;
    zv_uac_generic_member_t *form = form_of(self, &count);
    if (entry)
        *entry = nullptr;
    if (!form || !name)
        return ENOENT;
    for (size_t i = 0; i < count; i++)
        if (strcmp(form[i].name, name) == 0) {
            if (entry)
                *entry = &form[i];
            return 0;
        }
    return ENOENT;
}

int32_t zv_uac_base_get_meta_index_by_name(void *self, const char *name) {
    zv_uac_generic_member_t *entry = nullptr;
    return zv_uac_get_member_by_name(self, name, &entry) == 0 ? entry->meta_index : 0;
}

/*
 * The override worker: conditional texts, release of the old value,
 * conversion, set flag and the guarded finalize.
 */
static int override_entry(void *self, zv_uac_generic_member_t *entry, const char *value,
                          zv_uac_warning_t **warnings) {
    if (!value)
        return EINVAL;
    const char *text = value;
    // In "?5:7" the expected text is "5" and the new value "7"; in "?!5:7" the expected text
    // starts one character later. The first colon ends the expected text, so "?a:b:c" expects "a"
    // and sets "b:c".
    if (value[0] == '?' && strchr(value, ':')) {
        bool negate = value[1] == '!';
        const char *expected = value + (negate ? 2 : 1);
        const char *colon = strchr(expected, ':');
        // This allocation can throw. Nothing has been changed at this point, and the two public
        // override methods turn the exception into an error code.
        std::string want(expected, (size_t)(colon - expected));
        char buffer[ZV_UAC_TYPE_BUFFER_SIZE];
        const char *current = zv_uac_xml_stringize_generic(entry, buffer, 1);
        // A null current text equals nothing, so "?x:new" is then rejected and "?!x:new" applied.
        bool equal = current && want == current;
        // Rejects both mismatches in one test. With current value 5, "?!5:7" gives equal true and
        // negate true and is dropped, while "?5:7" gives true and false and goes on.
        if (equal == negate) {
            if (zv_dbg_level() >= 1)
                zv_dbg("Override rejected.  %s is the current value for %s.",
                       current ? current : "(none)", entry->name);
            return 0;
        }
        text = colon + 1;
    }
    /* The converter starts from the default; keep the old value until it is replaced. */
    alignas(8) unsigned char old[sizeof(struct timeval) > 8 ? sizeof(struct timeval) : 8];
    size_t size = zv_uac_type_storage_size(entry->type);
    // Saves the raw bytes, which for a pointer type means the pointer and not the text behind it.
    // The buffer is aligned to 8 because it is later used as a value slot.
    memcpy(old, entry->value, size);
    void *read_before = entry->read_value.ptr;
    int rc = zv_uac_override_generic(entry, text, warnings);
    // Scalars own no memory. For pointer types identical bytes mean that the old value is still in
    // use, so releasing it would leave the option dangling. This runs before |rc| is tested, since
    // a failed conversion may also have replaced the value.
    if (entry->type >= ZV_UAC_TYPE_CHAR_PTR && memcmp(old, entry->value, size) != 0) {
        void *old_ptr = nullptr;
        memcpy(&old_ptr, old, sizeof(old_ptr));
        // The copy points at the saved bytes, so the release acts on the old value and leaves the
        // new one in the record alone.
        zv_uac_generic_member_t tmp = *entry;
        tmp.value = old;
        zv_uac_release_generic_subdata(&tmp);
        /* A translated value had its untranslated original as snapshot; that goes too. */
        if (is_text_type(entry->type) && read_before && read_before != old_ptr &&
            read_before != default_pointer(entry) &&
            read_before != *static_cast<void **>(entry->value)) {
            // |tmp| still reads from |old|, so overwriting it lets the same copy release a second
            // pointer. If R was read and translated to T, an override first releases T and then R;
            // without a translation both are the same pointer and it is released once.
            memcpy(old, &read_before, sizeof(read_before));
            zv_uac_release_generic_subdata(&tmp);
        }
        // The old snapshot may now point at freed memory. Taking the new value as snapshot also
        // means that a later revert returns to the overridden text, not to the one first read.
        memset(&entry->read_value, 0, sizeof(entry->read_value));
        memcpy(&entry->read_value, entry->value,
               size < sizeof(entry->read_value) ? size : sizeof(entry->read_value));
    }
    if (rc)
        return rc;
    entry->set = 1;
    // The finalize function may itself override options. Overriding the same option again from
    // there stores the value but does not start another finalize, which would otherwise recurse
    // without end; a different option still runs it.
    if (entry->reentry_guard)
        return 0;
    zv_uac_base_option_set_t *b = base_of(self);
    if (!b->vftbl || !b->vftbl->finalize)
        return 0;
    entry->reentry_guard = 1;
    // The value stays overridden and marked as set even when finalize reports an error.
    rc = b->vftbl->finalize(self);
    entry->reentry_guard = 0;
    return rc;
}

int zv_uac_base_override_member(void *self, const char *name, const char *value,
                                zv_uac_warning_t **warnings) try {
    zv_uac_generic_member_t *entry = nullptr;
    // A null name fails the lookup too, so it takes the same path and is printed as "(null)".
    if (!self || zv_uac_get_member_by_name(self, name, &entry) != 0) {
        if (warnings)
            zv_uac_insert_warning(warnings, EINVAL, "%s objects have no member named %s",
                                  class_name_of(self), name ? name : "(null)");
        return EINVAL;
    }
    return override_entry(self, entry, value, warnings);
} catch (...) {
    // Keeps C++ exceptions from leaving a function with C linkage.
    return zv::exception_code(__func__);
}

int zv_uac_base_override_member_by_index(void *self, int index, const char *value,
                                         zv_uac_warning_t **warnings) try {
    size_t count = 0;
    zv_uac_generic_member_t *form = form_of(self, &count);
    // With 3 options the indexes 0 to 2 pass. Without a form the count is 0, and each index is
    // refused.
    if (!form || index < 0 || (size_t)index >= count) {
        if (warnings)
            zv_uac_insert_warning(
                warnings, EINVAL,
                "Option index %d is too high for a %s.  Can't be greater than %zu.", index,
                class_name_of(self), count);
        return EINVAL;
    }
    return override_entry(self, &form[index], value, warnings);
} catch (...) {
    return zv::exception_code(__func__);
}

int zv_uac_base_get_description(void *self, const char *name, const char **text,
                                zv_uac_warning_t **warnings) {
    zv_uac_generic_member_t *entry = nullptr;
    if (text)
        *text = nullptr;
    if (zv_uac_get_member_by_name(self, name, &entry) != 0) {
        if (warnings)
            zv_uac_insert_warning(warnings, EINVAL, "%s objects have no member named %s",
                                  class_name_of(self), name ? name : "(null)");
        return EINVAL;
    }
    if (text)
        *text = entry->description;
    return 0;
}

int zv_uac_cross_validate(void *self, zv_uac_warning_t **warnings) {
    zv_uac_base_option_set_t *b = base_of(self);
    // A class without validation rules passes.
    if (!b || !b->vftbl || !b->vftbl->cross_validate_ex)
        return 0;
    return b->vftbl->cross_validate_ex(self, warnings, 3);
}

// |status| is written only when a rule fails at level 0 or above and is never cleared, so one
// variable can collect the outcome of several rules if the caller sets it to 0 first.
void internal_zv_uac_handle_assert(int level, int *status, zv_uac_warning_t **warnings,
                                   const char *fmt, ...) {
    char text[ZV_UAC_ASSERT_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    size_t pos = 0;
    zv_str_vprintf_to(text, sizeof(text), &pos, fmt, ap);
    va_end(ap);
    if (level >= 0) {
        // The finished text is passed through "%s", so percent signs that came from option values
        // are not read as format directives again.
        zv_uac_insert_warning(warnings, EINVAL, "%s", text);
        if (status)
            *status = EINVAL;
    } else if (level == -1) {
        zv_log("Configuration: %s", text);
    } else if (zv_dbg_level() >= 1) {
        zv_dbg("Configuration: %s", text);
    }
}

xmlNodePtr *zv_uac_node_gather_alternates(parse_xml_search_handle_t *handle, xmlNodePtr first,
                                          xmlNodePtr **array) {
    if (array)
        *array = nullptr;
    if (!first)
        return nullptr;
    // One slot more than the maximum, for the closing NULL.
    auto *out = static_cast<xmlNodePtr *>(ZV_UAC_CALLOC(
        sizeof(xmlNodePtr) * (ZV_UAC_MAX_ALTERNATES + 1), "UAC option alternate node set"));
    if (!out)
        return nullptr;
    size_t n = 0;
    out[n++] = first;
    // The handle does not change inside the loop, which therefore ends through the breaks. Without
    // a handle the array holds just |first|.
    while (handle) {
        xmlNodePtr next = parse_xml_get_next_matching_node(handle, nullptr);
        if (!next)
            break;
        // With 99 elements stored, the next goes to index 99 and makes 100; the closing NULL then
        // takes index 100, the last slot allocated. The message is logged as soon as the hundredth
        // is stored, without looking for another.
        if (n >= ZV_UAC_MAX_ALTERNATES - 1) {
            out[n++] = next;
            zv_log("Too many alternate config values.  Cutting off at %zu.",
                   (size_t)ZV_UAC_MAX_ALTERNATES);
            break;
        }
        out[n++] = next;
    }
    out[n] = nullptr;
    if (array)
        *array = out;
    return out;
}

} // extern "C"

xmlNodePtr zv_uac_detail::_gather_node_info(const int32_t *path, xmlNodePtr *nodes,
                                            xmlNodePtr *source, xmlNodePtr **alternates,
                                            zv_binary_tree_t *variables) {
    if (source)
        *source = nullptr;
    if (alternates)
        *alternates = nullptr;
    if (!nodes || !nodes[0] || !path)
        return nullptr;
    xmlNodePtr chosen = nullptr;
    // Asking for alternates switches the fitness rules off, even when variables are given.
    if (variables && !alternates) {
        chosen =
            parse_xml_get_best_matching_node_array(nodes, path, variables, uac_global_fitness_list);
    } else {
        // A caller that keeps the alternates reads the value from the first
        // of them, in precedence order; the rest are there to look through.
        parse_xml_search_handle_t *handle = nullptr;
        // A search handle is requested only when alternates are wanted, as only then is the search
        // continued.
        chosen = parse_xml_get_first_matching_node_array(nodes, alternates ? &handle : nullptr,
                                                         path, nullptr, nullptr, nullptr);
        // Must run before the handle is freed, because it draws the remaining matches from it. If
        // its array cannot be allocated, |*alternates| stays NULL but the chosen element is still
        // returned.
        if (alternates && chosen)
            zv_uac_node_gather_alternates(handle, chosen, alternates);
        if (handle)
            parse_xml_free_node_search_handle(handle);
    }
    if (source)
        *source = chosen;
    return chosen;
}

// The result starts as |def| and is overwritten by the converter, so without an element a pointer
// result is the default itself and not a copy. |source| is filled before the conversion and stays
// filled if that fails.
#define ZV_UAC_PCO_EXTRACT_DEF(type)                                                               \
    ZV_UAC_CTYPE_##type zv_uac_detail::_pco_extract_##type(                                        \
        ZV_UAC_CTYPE_##type def, const int32_t *path, xmlNodePtr *nodes, const char *format_text,  \
        xmlNodePtr *source, zv_uac_warning_t **warnings, xmlNodePtr **alternates,                  \
        zv_binary_tree_t *variables) {                                                             \
        ZV_UAC_CTYPE_##type value = def;                                                           \
        xmlNodePtr element =                                                                       \
            zv_uac_detail::_gather_node_info(path, nodes, source, alternates, variables);          \
        if (element)                                                                               \
            zv_uac_convert_node_indirect(ZV_UAC_TYPE_CODE_##type, element, format_text, &value,    \
                                         warnings, variables);                                     \
        return value;                                                                              \
    }
// The word in brackets selects the function name, the C type and the type code together: char_ptr
// gives _pco_extract_char_ptr, which returns char * and converts as ZV_UAC_TYPE_CHAR_PTR.
ZV_UAC_PCO_EXTRACT_DEF(lookup)
ZV_UAC_PCO_EXTRACT_DEF(boolean)
ZV_UAC_PCO_EXTRACT_DEF(int64_t)
ZV_UAC_PCO_EXTRACT_DEF(u_int64_t)
ZV_UAC_PCO_EXTRACT_DEF(int32_t)
ZV_UAC_PCO_EXTRACT_DEF(u_int32_t)
ZV_UAC_PCO_EXTRACT_DEF(octal_32)
ZV_UAC_PCO_EXTRACT_DEF(double)
ZV_UAC_PCO_EXTRACT_DEF(time)
ZV_UAC_PCO_EXTRACT_DEF(bps)
ZV_UAC_PCO_EXTRACT_DEF(char_ptr)
ZV_UAC_PCO_EXTRACT_DEF(trimmed_char_ptr)
ZV_UAC_PCO_EXTRACT_DEF(blankable_char_ptr)
ZV_UAC_PCO_EXTRACT_DEF(cron)
ZV_UAC_PCO_EXTRACT_DEF(string_list)
#undef ZV_UAC_PCO_EXTRACT_DEF

extern "C" {

// Expands the current text, not the one first read. After one translation the expanded references
// are gone, so translating with other variables needs zv_uac_revert_string_vars first.
int zv_uac_translate_string_vars(void *self, zv_binary_tree_t *tree) {
    if (!self)
        return EINVAL;
    size_t count = 0;
    zv_uac_generic_member_t *form = form_of(self, &count);
    if (!form)
        return ENOMEM;
    int result = 0;
    for (size_t i = 0; i < count; i++) {
        zv_uac_generic_member_t *e = &form[i];
        if (!is_text_type(e->type))
            continue;
        char **slot = static_cast<char **>(e->value);
        if (!*slot)
            continue;
        char buffer[ZV_UAC_PATH_SIZE];
        int rc = zv_parse_variables_into_string(*slot, buffer, sizeof(buffer), tree, nullptr);
        if (rc) {
            zv_log("Unable to translate string %s.  Leaving as is.", *slot);
            result = rc;
            continue;
        }
        // An unchanged text keeps its pointer, so the slot still equals the snapshot and nothing
        // is allocated.
        if (strcmp(buffer, *slot) == 0)
            continue;
        // The copy is made before the old text is released, so running out of memory leaves the
        // option as it was.
        char *copy = ZV_UAC_STRDUP(buffer, "Translated string value");
        if (!copy) {
            result = ENOMEM;
            continue;
        }
        // Frees an earlier translation only; the text as read stays alive in the snapshot for a
        // later revert.
        release_translation(e, slot);
        *slot = copy;
    }
    return result;
}

int zv_uac_post_string_vars(void *self, const char *name, const char *value, ...) {
    zv_binary_tree_t *tree = nullptr;
    int rc = zv_binary_tree_create_string_key_char_ptr_payload(&tree);
    if (rc)
        return rc;
    va_list ap;
    va_start(ap, value);
    // Stops at the first pair that cannot be stored, and the translation is then skipped. A null
    // value is stored as an empty text.
    while (name && !rc) {
        rc = zv_binary_tree_set_node_string(tree, name, value ? value : "");
        name = va_arg(ap, const char *);
        // The value is fetched only after a non-null name, so the list ends with a single null
        // pointer. The arguments "a", "1", "b", "2", NULL store two pairs and then stop.
        if (name)
            value = va_arg(ap, const char *);
    }
    va_end(ap);
    if (!rc)
        rc = zv_uac_translate_string_vars(self, tree);
    // The tree can go now because translated texts are separate copies.
    zv_binary_tree_destroy(tree, nullptr);
    return rc;
}

int zv_uac_revert_string_vars(void *self) {
    if (!self)
        return EINVAL;
    size_t count = 0;
    zv_uac_generic_member_t *form = form_of(self, &count);
    if (!form)
        return ENOMEM;
    for (size_t i = 0; i < count; i++) {
        zv_uac_generic_member_t *e = &form[i];
        if (!is_text_type(e->type))
            continue;
        char **slot = static_cast<char **>(e->value);
        // Texts that were never translated still hold the pointer as read, so they need no work.
        if (*slot == e->read_value.str)
            continue;
        // The translation is released before the slot is overwritten, since the slot holds the
        // only pointer to it.
        release_translation(e, slot);
        *slot = e->read_value.str;
    }
    return 0;
}

int zv_uac_check_tag(void *set, const char *name, const char *pattern) {
    zv_uac_base_option_set_t *b = base_of(set);
    if (!b || !b->variables)
        return ENOENT;
    const char *value = nullptr;
    int rc = zv_binary_tree_get_node_string(b->variables, name, &value);
    if (rc)
        return rc;
    // A null pattern counts as no match, like a variable without a value.
    if (!value || !pattern || zv_str_wildcard_strcmp(pattern, value) != 0)
        return EINVAL;
    return 0;
}

} // extern "C"
