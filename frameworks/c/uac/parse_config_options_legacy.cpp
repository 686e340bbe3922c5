#include "parse_config_options_legacy.h"

#include <string>

#include "parse_config_options_inc.h"

/* Each class in its own namespace: the tables define one index enumeration per class. */
namespace conf_v1_tables {
#define ZV_UAC_RECORD_ zv_uac_conf_V1_option_set_t
ZV_UAC_OPTION_SET_TABLES(conf_V1, ZV_UAC_CONF_V1_OPTIONS, object_zv_uac_conf_V1_option_set_vftbl, 0,
                         11000)
#undef ZV_UAC_RECORD_
} // namespace conf_v1_tables

namespace vlink_v1_tables {
#define ZV_UAC_RECORD_ zv_uac_vlink_V1_option_set_t
ZV_UAC_OPTION_SET_TABLES(vlink_V1, ZV_UAC_VLINK_V1_OPTIONS, object_zv_uac_vlink_V1_option_set_vftbl,
                         PHCN_TAG_VLINK, 12000)
#undef ZV_UAC_RECORD_
} // namespace vlink_v1_tables

namespace {

using conf_v1_tables::conf_V1_traits;
using vlink_v1_tables::vlink_V1_traits;

using conf_tmpl = zv_uac::option_set_template<zv_uac_conf_V1_option_set_t, conf_V1_traits>;
using vlink_tmpl = zv_uac::option_set_template<zv_uac_vlink_V1_option_set_t, vlink_V1_traits>;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

int finalize(void *) {
    return 0;
}

/* Custom constructor of conf_V1: the VLINK settings of the same file set (defaults without one). */
int get_vlinks(void *self, zv_uac_conf_file_set_t *set, xmlNodePtr *, void *) {
    auto *obj = static_cast<zv_uac_conf_V1_option_set_t *>(self);
    obj->vlinks = create_object_zv_uac_vlink_V1_option_set(nullptr, set);
    return 0;
}

/* Custom destructor of conf_V1. */
void release_vlinks(void *self) {
    auto *obj = static_cast<zv_uac_conf_V1_option_set_t *>(self);
    if (obj->vlinks) {
        object_destroy(obj->vlinks);
        obj->vlinks = nullptr;
    }
}

zv_uac_conf_V1_option_set_t *create_conf(zv_uac_conf_V1_option_set_t *object,
                                         zv_uac_conf_file_set_t *set) {
    /* The empty tag path from the document roots: the root elements themselves. */
    zv_uac_node_array_t nodes = set ? zv_uac_get_root_node(set, PHCN_PATH_END) : nullptr;
    zv_uac_conf_V1_option_set_t *result =
        conf_tmpl::create_from_node(object, set, nodes, nullptr, nullptr);
    zv_uac_release_conf_node(nodes);
    return result;
}

/*
 * Duplication. The template copies a set by serialising it into elements,
 * but these options are attributes, which the element form cannot hold, so
 * a copy made that way would come back empty. The legacy sets are written
 * back in their own attribute form instead, and a conf_V1 copy carries its
 * VLINK element along, so that the copy's vlinks set holds the same values.
 */

/* Element and attribute an option is read from, by its query path and format text. */
struct attribute_place {
    int32_t element; /* tag index; 0 for the element the path starts at */
    int32_t attribute;
};

attribute_place place_of(const zv_uac::option_def &row) {
    if (row.path[0] >= PHCN_FIRST_ATTRIBUTE_INDEX)
        return {0, row.path[0]};
    if (row.type == ZV_UAC_TYPE_STRING_LIST)
        return {row.path[0], ZV_UAC_FORMAT_TAG(row.format_text)};
    return {row.path[0], row.path[1]};
}

/* The value of row |i| as attribute text, or false when it is not to be written. */
bool attribute_text(const zv_uac::option_def &row, const void *value, int set, std::string &out) {
    switch (row.type) {
    case ZV_UAC_TYPE_BOOLEAN: {
        int32_t v = *static_cast<const int32_t *>(value);
        if (!set && v == 0)
            return false;
        out = v ? "yes" : "no";
        return true;
    }
    case ZV_UAC_TYPE_STRING_LIST: {
        /* An attribute holds one item; a list read from one never has more. */
        const char *list = *static_cast<char *const *>(value);
        if (zv_uac_string_list_item_count(list) <= 0)
            return false;
        out = list;
        return true;
    }
    default: {
        const char *text = *static_cast<char *const *>(value);
        if (!text)
            return false;
        out = text;
        return true;
    }
    }
}

/*
 * Appends the set |obj| as attribute-style elements to |xml|: one element
 * per tag holding the attributes of its options; with |element_tag| the
 * options that start at their element are written into that tag.
 * Returns false when a value cannot be escaped or the form cannot be had.
 */
template <typename T, typename Traits>
bool append_attribute_form(T *obj, int32_t element_tag, std::string &xml) {
    zv_uac_generic_member_t *form = obj->base.vftbl->get_generic_form(obj, nullptr);
    if (!form)
        return false;
    bool done[Traits::count] = {};
    for (size_t i = 0; i < Traits::count; i++) {
        if (done[i])
            continue;
        int32_t tag = place_of(Traits::rows[i]).element;
        std::string attributes;
        for (size_t j = i; j < Traits::count; j++) {
            const zv_uac::option_def &row = Traits::rows[j];
            attribute_place place = place_of(row);
            if (place.element != tag)
                continue;
            done[j] = true;
            std::string text;
            if (!attribute_text(row, reinterpret_cast<char *>(obj) + row.offset, form[j].set, text))
                continue;
            const char *name = phcn_get_attribute_text(place.attribute);
            if (!name)
                return false;
            std::string escaped(text.size() * 6 + 1, '\0');
            if (zv_uac_escape_string_for_xml(escaped.data(), text.c_str(), escaped.size()) != 0)
                return false;
            escaped.resize(strlen(escaped.c_str()));
            attributes += " ";
            attributes += name;
            attributes += "=\"";
            attributes += escaped;
            attributes += "\"";
        }
        if (attributes.empty())
            continue;
        const char *tag_name = phcn_get_index_text(tag ? tag : element_tag);
        if (!tag_name)
            return false;
        xml += "<";
        xml += tag_name;
        xml += attributes;
        xml += "/>";
    }
    return true;
}

/*
 * A copy points at elements of a temporary file set that goes away: forget
 * them, keeping which options were set.
 */
template <typename T, typename Traits> void detach_from_set(T *copy) {
    bool was_set[Traits::count] = {};
    zv_uac_generic_member_t *form = copy->base.generic_form;
    for (size_t i = 0; i < Traits::count; i++) {
        was_set[i] = copy->source[i] != nullptr || (form && form[i].set);
        copy->source[i] = nullptr;
    }
    copy->first_node = nullptr;
    free(copy->base.generic_form);
    copy->base.generic_form = nullptr;
    form = copy->base.vftbl->get_generic_form(copy, nullptr);
    for (size_t i = 0; form && i < Traits::count; i++)
        form[i].set = was_set[i] ? 1 : 0;
}

void *duplicate_vlink(void *self) {
    auto *obj = static_cast<zv_uac_vlink_V1_option_set_t *>(self);
    if (!obj || !obj->base.vftbl)
        return nullptr;
    std::string xml;
    if (!append_attribute_form<zv_uac_vlink_V1_option_set_t, vlink_V1_traits>(obj, PHCN_TAG_VLINK,
                                                                              xml))
        return nullptr;
    zv_uac_conf_file_set_t *set = zv_uac::load_serialized(xml.c_str());
    if (!set)
        return nullptr;
    zv_uac_vlink_V1_option_set_t *copy = create_object_zv_uac_vlink_V1_option_set(nullptr, set);
    if (copy)
        detach_from_set<zv_uac_vlink_V1_option_set_t, vlink_V1_traits>(copy);
    zv_uac_release_conf_file_set(set);
    return copy;
}

void *duplicate_conf(void *self) {
    auto *obj = static_cast<zv_uac_conf_V1_option_set_t *>(self);
    if (!obj || !obj->base.vftbl)
        return nullptr;
    std::string xml;
    if (!append_attribute_form<zv_uac_conf_V1_option_set_t, conf_V1_traits>(obj, 0, xml))
        return nullptr;
    if (obj->vlinks && obj->vlinks->base.vftbl &&
        !append_attribute_form<zv_uac_vlink_V1_option_set_t, vlink_V1_traits>(obj->vlinks,
                                                                              PHCN_TAG_VLINK, xml))
        return nullptr;
    zv_uac_conf_file_set_t *set = zv_uac::load_serialized(xml.c_str());
    if (!set)
        return nullptr;
    zv_uac_conf_V1_option_set_t *copy = create_conf(nullptr, set);
    if (copy) {
        detach_from_set<zv_uac_conf_V1_option_set_t, conf_V1_traits>(copy);
        if (copy->vlinks)
            detach_from_set<zv_uac_vlink_V1_option_set_t, vlink_V1_traits>(copy->vlinks);
    }
    zv_uac_release_conf_file_set(set);
    return copy;
}

} // namespace

extern "C" {

constinit zv_uac_option_set_vftbl_t object_zv_uac_conf_V1_option_set_vftbl = [] {
    zv_uac_option_set_vftbl_t t =
        conf_tmpl::class_table(OBJECT_CLASS_CONF_V1, "conf_V1", cross_validate_ex, finalize);
    t.duplicate = duplicate_conf;
    t.custom_constructor = get_vlinks;
    t.custom_destructor = release_vlinks;
    return t;
}();

constinit zv_uac_option_set_vftbl_t object_zv_uac_vlink_V1_option_set_vftbl = [] {
    zv_uac_option_set_vftbl_t t =
        vlink_tmpl::class_table(OBJECT_CLASS_VLINK_V1, "vlink_V1", cross_validate_ex, finalize);
    t.duplicate = duplicate_vlink;
    return t;
}();

zv_uac_conf_V1_option_set_t *
create_object_zv_uac_conf_V1_option_set(zv_uac_conf_V1_option_set_t *object,
                                        zv_uac_conf_file_set_t *set) {
    return create_conf(object, set);
}

zv_uac_vlink_V1_option_set_t *
create_object_zv_uac_vlink_V1_option_set(zv_uac_vlink_V1_option_set_t *object,
                                         zv_uac_conf_file_set_t *set) {
    return vlink_tmpl::create(object, set, nullptr, nullptr);
}

} // extern "C"
