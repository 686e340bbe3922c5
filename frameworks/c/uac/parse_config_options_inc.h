/*
 * parse_config_options_inc.h - the option-set template (C++ only).
 *
 * A class .cpp instances the template once:
 *
 *   ZV_UAC_OPTION_SET_TABLES(http_server, ZV_UAC_HTTP_SERVER_OPTIONS,
 * zv_uac_http_server_option_set_t, 1000) using http_tmpl =
 * zv_uac::option_set_template<zv_uac_http_server_option_set_t, http_server_traits>;
 *
 * The tables (option rows, name-check table, named-query table, description
 * set, compile-time query paths _xml_path_<option>) come from the class's
 * X-list, so the order of the record's fields and of the tables is the same
 * by construction; static_asserts check it once more through the offsets.
 *
 * The class then builds its class table with class_table(): the template's
 * functions (destructor, child constructor, global default, generic form,
 * duplicate), its own cross-validation and finalize, and the base functions
 * in the other slots; a class with a custom constructor, destructor or other
 * method sets those slots on the result.
 */
#ifndef PARSE_CONFIG_OPTIONS_INC_H
#define PARSE_CONFIG_OPTIONS_INC_H

#ifndef __cplusplus
#error "parse_config_options_inc.h is the C++ option-set template"
#endif

#include <stddef.h>
#include <string.h>

#include <array>
#include <string_view>

#include "parse_config_options.h"
#include "uac_tag_index.h"
#include "zv_log.h"
#include "zv_uac_memory_heap.h"

namespace zv_uac {

/* ---- Compile-time query paths ---------------------------------------- */

#define ZV_UAC_TAG_NAME_(name) #name,
inline constexpr std::string_view kTagNames[] = {PHCN_TAG_LIST(ZV_UAC_TAG_NAME_)};
inline constexpr std::string_view kAttributeNames[] = {PHCN_ATTRIBUTE_LIST(ZV_UAC_TAG_NAME_)};
#undef ZV_UAC_TAG_NAME_

/* A query path in array form: steps then PHCN_PATH_END (or a final attribute index). */
using query_path = std::array<int32_t, PHCN_MAX_PATH_STEPS + 2>;

/* Index of one step of a written path; an unknown name stops compilation. */
consteval int32_t step_index(std::string_view step) {
    if (step == "..")
        return PHCN_PARENT_STEP;
    if (!step.empty() && step[0] == '@') {
        for (size_t i = 0; i < std::size(kAttributeNames); i++)
            if (kAttributeNames[i] == step.substr(1))
                return PHCN_FIRST_ATTRIBUTE_INDEX + (int32_t)i;
        throw "unknown attribute name in an option path";
    }
    for (size_t i = 0; i < std::size(kTagNames); i++)
        if (kTagNames[i] == step)
            return (int32_t)i + 1;
    throw "unknown tag name in an option path";
}

/* The array form of the written path |text| ("a/b", "../name", "a/@attr"). */
consteval query_path make_path(std::string_view text) {
    query_path out{};
    for (auto &v : out)
        v = PHCN_PATH_END;
    size_t n = 0;
    while (!text.empty()) {
        size_t cut = text.find('/');
        std::string_view step = text.substr(0, cut);
        if (n >= PHCN_MAX_PATH_STEPS)
            throw "option path too long";
        out[n++] = step_index(step);
        if (cut == std::string_view::npos)
            break;
        text.remove_prefix(cut + 1);
    }
    if (n == 0)
        throw "empty option path";
    return out;
}

/* ---- Option rows ------------------------------------------------------ */

/* Everything the template knows about one option. */
struct option_def {
    const char *name;         /* option name */
    int32_t type;             /* zv_uac_value_type_t */
    const int32_t *path;      /* query path, array form */
    const char *default_text; /* default: literal for text types, converted once for the others */
    const char *format_text;  /* format text (string lists: ZV_UAC_TAG_FORMAT) */
    const char *description;  /* description text */
    size_t offset;            /* offset of the value field in the record */
};

/* Check operation of |type|. */
zv_uac_xml_check_func_t type_check(int32_t type);
/* CSV-to-XML operation of |type|. */
zv_uac_csv_to_xml_func_t type_csv_to_xml(int32_t type);

/* Defaults: writes the default of |row| into |value| (the default object's field). */
void convert_default(const option_def &row, void *value);
/* Releases what the value at |value| owns unless it is the default at |def|. */
void release_value(int32_t type, void *value, const void *def);
/* Fills |form| (count + 1 entries) for an object; defined once for all classes. */
void fill_generic_form(zv_uac_generic_member_t *form, const option_def *rows, size_t count,
                       void *self, const void *default_object, const xmlNodePtr *source,
                       xmlNodePtr *const *alternates, int32_t meta_base);
/* Registers the class's create-from-file-set function (used to check enforced settings). */
using create_from_set_fn = void *(*)(void *object, zv_uac_conf_file_set_t *set);
void register_creator(const zv_uac_option_set_vftbl_t *table, create_from_set_fn fn);
/* Loads |xml| (a serialised set) wrapped in a CONF element as an in-memory file set; NULL on
 * failure. */
zv_uac_conf_file_set_t *load_serialized(const char *xml);

/*
 * The template. |T| is the record, |Traits| gives:
 *   static const option_def rows[];  static constexpr size_t count;
 *   static const char *const descriptions[];
 *   static zv_uac_option_set_vftbl_t &table();
 *   static constexpr int32_t class_tag;     (0: the class has no top-level element)
 *   static constexpr int32_t meta_base;
 */
template <typename T, typename Traits> struct option_set_template {
    static constexpr size_t N = Traits::count;

    static T *as(void *self) { return static_cast<T *>(self); }
    static zv_uac_base_option_set_t *base(T *obj) { return &obj->base; }
    static void *field(T *obj, size_t i) {
        return reinterpret_cast<char *>(obj) + Traits::rows[i].offset;
    }

    /* The class's default object: every option holds its default. */
    static T *default_object() {
        // Built once, by the first caller; the others wait for it.
        static T *const object = build_default();
        return object;
    }
    static T *build_default() {
        static T storage;
        memset(&storage, 0, sizeof(storage));
        for (size_t i = 0; i < N; i++)
            convert_default(Traits::rows[i], field(&storage, i));
        storage.descriptions = Traits::descriptions;
        object_prepare_class(&Traits::table().object);
        storage.base.vftbl = &Traits::table();
        if (Traits::table().custom_constructor)
            Traits::table().custom_constructor(&storage, nullptr, nullptr, nullptr);
        return &storage;
    }

    /* Slot 7. */
    static void *get_global_default(void *) { return default_object(); }

    /*
     * Create from node (the template's constructor); see the class header for
     * the arguments. With |keep_alternates| every element holding an option
     * is kept in its alternates, and the first of them gives the value.
     */
    static T *create_from_node(T *obj, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes, void *arg,
                               zv_binary_tree_t *merge, bool keep_alternates = false) {
        T *def = default_object();
        if (!obj) {
            obj = static_cast<T *>(ZV_UAC_CALLOC(sizeof(T), "Config object will not be created"));
            if (!obj)
                return nullptr;
        }
        create_object_zv_uac_base_option_set(obj);
        for (size_t i = 0; i < N; i++) {
            obj->source[i] = nullptr;
            obj->alternates[i] = nullptr;
        }
        int rc = zv_uac_get_global_param_tree_copy(&obj->base.variables);
        if (rc) {
            zv_log("Creating a local_class object: Unable to copy var tree");
            zv_uac_insert_warning(&obj->base.warnings, rc, "Unable to copy var tree");
        } else if (merge) {
            rc = zv_binary_tree_string_combine(obj->base.variables, merge);
            if (rc)
                zv_uac_insert_warning(&obj->base.warnings, rc, "Unable to merge caller variables");
        }
        static xmlNodePtr empty[1] = {nullptr};
        if (!nodes)
            nodes = empty;
        obj->first_node = nodes[0];
        for (size_t i = 0; i < N; i++) {
            const option_def &row = Traits::rows[i];
            void *value = field(obj, i);
            memcpy(value, field(def, i), zv_uac_type_storage_size(row.type));
            xmlNodePtr element = zv_uac_detail::_gather_node_info(
                row.path, nodes, &obj->source[i], keep_alternates ? &obj->alternates[i] : nullptr,
                obj->base.variables);
            if (element)
                zv_uac_convert_node_indirect(row.type, element, row.format_text, value,
                                             &obj->base.warnings, obj->base.variables);
        }
        obj->descriptions = Traits::descriptions;
        object_prepare_class(&Traits::table().object);
        obj->base.vftbl = &Traits::table();
        Traits::table().custom_constructor(obj, set, nodes, arg);
        Traits::table().finalize(obj);
        return obj;
    }

    /* create (object or null, file set): the class's top-level elements. */
    static T *create(T *obj, zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars, void *arg) {
        zv_uac_node_array_t nodes =
            (set && Traits::class_tag)
                ? zv_uac_get_root_node(set, (int)Traits::class_tag, PHCN_PATH_END)
                : nullptr;
        T *result = create_from_node(obj, set, nodes, arg, vars);
        zv_uac_release_conf_node(nodes);
        return result;
    }

    static void *create_from_set(void *obj, zv_uac_conf_file_set_t *set) {
        return create(static_cast<T *>(obj), set, nullptr, nullptr);
    }

    /* Slot 2. */
    static void destructor(void *self, int free_flag) {
        T *obj = as(self);
        if (!obj || obj == default_object())
            return;
        T *def = default_object();
        for (size_t i = 0; i < N; i++) {
            release_value(Traits::rows[i].type, field(obj, i), field(def, i));
            free(obj->alternates[i]);
            obj->alternates[i] = nullptr;
        }
        if (obj->base.vftbl && obj->base.vftbl->custom_destructor)
            obj->base.vftbl->custom_destructor(obj);
        zv_uac_detail::_zv_uac_base_option_set_destructor(obj, free_flag);
    }

    /* Child constructor: completes the table from the base. */
    static void child_constructor() {
        object_zv_uac_base_option_set_vftbl.object.child_constructor();
        VFTBL_combine(&object_zv_uac_base_option_set_vftbl.object, &Traits::table().object, 20);
        if (Traits::class_tag)
            register_creator(&Traits::table(), &create_from_set);
    }

    /* Slot 10. */
    static zv_uac_generic_member_t *get_generic_form(void *self, size_t *count) {
        T *obj = as(self);
        if (count)
            *count = N;
        if (!obj)
            return nullptr;
        if (!obj->base.generic_form) {
            auto *form = static_cast<zv_uac_generic_member_t *>(
                ZV_UAC_CALLOC(sizeof(zv_uac_generic_member_t) * (N + 1),
                              "Allocating config object generic form.  Processing will fail"));
            if (!form)
                return nullptr;
            fill_generic_form(form, Traits::rows, N, obj, default_object(), obj->source,
                              obj->alternates, Traits::meta_base);
            obj->base.generic_form = form;
        }
        return obj->base.generic_form;
    }

    /* Slot 17: through serialisation and a reload of the text. */
    static void *duplicate(void *self) {
        T *obj = as(self);
        if (!obj || !obj->base.vftbl)
            return nullptr;
        char *xml = obj->base.vftbl->serialize_to_xml(obj, "", "", 0, nullptr, nullptr);
        if (!xml)
            return nullptr;
        zv_uac_conf_file_set_t *set = load_serialized(xml);
        free(xml);
        if (!set)
            return nullptr;
        T *copy = create_from_node(nullptr, set, zv_uac_conf_file_set_get_root_set(set), nullptr,
                                   nullptr);
        if (copy) {
            /*
             * The source elements point into the temporary set; they go with it.
             * The options they mark stay marked as set, so that a copy of the copy
             * still carries them.
             */
            bool was_set[N > 0 ? N : 1] = {};
            for (size_t i = 0; i < N; i++) {
                was_set[i] = copy->source[i] != nullptr;
                if (copy->base.generic_form && copy->base.generic_form[i].set)
                    was_set[i] = true;
                copy->source[i] = nullptr;
            }
            copy->first_node = nullptr;
            free(copy->base.generic_form);
            copy->base.generic_form = nullptr;
            zv_uac_generic_member_t *form = get_generic_form(copy, nullptr);
            for (size_t i = 0; form && i < N; i++)
                form[i].set = was_set[i] ? 1 : 0;
        }
        zv_uac_release_conf_file_set(set);
        return copy;
    }

    /*
     * The usual class table: the template's functions in the slots it
     * provides, the class's |cross_validate_ex| and |finalize|, and the base
     * functions everywhere else. A class that customises more slots changes
     * them on the returned value; the function is constexpr, so the class
     * tables stay constant-initialised (declare them constinit).
     */
    static constexpr zv_uac_option_set_vftbl_t
    class_table(uint64_t mask, const char *name,
                int (*cross_validate_ex)(void *, zv_uac_warning_t **, int),
                int (*finalize)(void *)) {
        return {
            {mask, nullptr, destructor, child_constructor},
            zv_uac_base_check_xml_string,
            zv_uac_base_convert_csv_to_xml,
            zv_uac_base_serialize_to_xml,
            get_global_default,
            zv_uac_base_get_query_path_by_name,
            zv_uac_base_get_meta_index_by_name,
            get_generic_form,
            zv_uac_base_override_member,
            zv_uac_base_override_member_by_index,
            zv_uac_base_get_description,
            zv_uac_cross_validate,
            cross_validate_ex,
            zv_uac_enforce_setting,
            duplicate,
            zv_uac_base_custom_constructor,
            zv_uac_base_custom_destructor,
            finalize,
            Traits::name_check,
            Traits::named_query,
            name,
        };
    }
};

/* Compile-time check that the record's value fields follow the table order. */
template <size_t K> consteval bool offsets_increasing(const std::array<size_t, K> &offsets) {
    for (size_t i = 1; i < K; i++)
        if (offsets[i] <= offsets[i - 1])
            return false;
    return true;
}

} // namespace zv_uac

/* ---- Table generation from a class's X-list ---------------------------- */

#define ZV_UAC_PATH_DEF_(name, type, path, def, format_text, desc)                                 \
    static constexpr zv_uac::query_path _xml_path_##name = zv_uac::make_path(path);
#define ZV_UAC_ROW_DEF_(name, type, path, def, format_text, desc)                                  \
    {#name, ZV_UAC_TYPE_CODE_##type,       _xml_path_##name.data(), def, format_text,              \
     desc,  offsetof(ZV_UAC_RECORD_, name)},
#define ZV_UAC_CHECK_DEF_(name, type, path, def, format_text, desc)                                \
    {#name, format_text, zv_uac::type_check(ZV_UAC_TYPE_CODE_##type),                              \
     zv_uac::type_csv_to_xml(ZV_UAC_TYPE_CODE_##type)},
#define ZV_UAC_QUERY_DEF_(name, type, path, def, format_text, desc)                                \
    {#name, _xml_path_##name.data()},
#define ZV_UAC_DESC_DEF_(name, type, path, def, format_text, desc) desc,
#define ZV_UAC_OFFSET_DEF_(name, type, path, def, format_text, desc) offsetof(ZV_UAC_RECORD_, name),
#define ZV_UAC_INDEX_DEF_(name, type, path, def, format_text, desc) IDX_##name,

/*
 * Defines, in the current namespace, for the class |cls| with the X-list
 * LIST and the record type ZV_UAC_RECORD_ (#define it first): the paths
 * _xml_path_<option>, the enum IDX_<option>, and the struct cls##_traits
 * with rows, descriptions, name-check and named-query tables. TABLE is
 * the class table, TAG the tag index of the class's top-level element (0
 * when the class is not read from top-level elements), META the base of
 * the class's meta indexes: the position of the class's bit in its mask
 * times 1000 (0x400 gives 10000), so that meta indexes are unique among
 * all classes.
 */
#define ZV_UAC_OPTION_SET_TABLES(cls, LIST, TABLE, TAG, META)                                      \
    LIST(ZV_UAC_PATH_DEF_)                                                                         \
    enum cls##_option_index{LIST(ZV_UAC_INDEX_DEF_) IDX_COUNT_};                                   \
    static_assert(zv_uac::offsets_increasing<(size_t)IDX_COUNT_>({LIST(ZV_UAC_OFFSET_DEF_)}),      \
                  "record fields must follow the option table order");                             \
    static_assert(offsetof(ZV_UAC_RECORD_, base) == 0,                                             \
                  "an option set begins with its base fields");                                    \
    struct cls##_traits {                                                                          \
        static constexpr size_t count = (size_t)IDX_COUNT_;                                        \
        static constexpr int32_t class_tag = (TAG);                                                \
        static constexpr int32_t meta_base = (META);                                               \
        static inline const zv_uac::option_def rows[] = {LIST(ZV_UAC_ROW_DEF_)};                   \
        static inline const char *const descriptions[] = {LIST(ZV_UAC_DESC_DEF_) nullptr};         \
        static inline const zv_uac_name_check_t name_check[] = {                                   \
            LIST(ZV_UAC_CHECK_DEF_){nullptr, nullptr, nullptr, nullptr}};                          \
        static inline const zv_uac_named_query_t named_query[] = {                                 \
            LIST(ZV_UAC_QUERY_DEF_){nullptr, nullptr}};                                            \
        static zv_uac_option_set_vftbl_t &table() { return TABLE; }                                \
    };

#endif /* PARSE_CONFIG_OPTIONS_INC_H */
