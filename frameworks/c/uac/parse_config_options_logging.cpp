/*
 * Builds one logging set from the configuration elements that apply to a requested logging class.
 * The builder settles the class name, then runs two searches that append to one shared list, first
 * from the caller's nodes and then from the document roots. Each element found is read alone into
 * a temporary set to learn its class list, and the final set is read from the elements that
 * passed.
 */
#include "parse_config_options_logging.h"

#include <stdlib.h>
#include <string.h>

#include "parse_config_options_inc.h"
#include "uac_fitness.h"
#include "zv_str.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_logging_option_set_t
ZV_UAC_OPTION_SET_TABLES(logging, ZV_UAC_LOGGING_OPTIONS, object_zv_uac_logging_option_set_vftbl, 0,
                         362)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_logging_option_set_t, logging_traits>;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

int finalize(void *) {
    return 0;
}

constexpr zv_uac::query_path kUserLoggingPath = zv_uac::make_path("logging");
constexpr zv_uac::query_path kGlobalLoggingPath = zv_uac::make_path("logging/log_setting");

/* 1 when a piece of the ";"-separated |classes| matches |name| as a wildcard pattern. */
int classes_admit(const char *classes, const char *name) {
    // Splitting writes terminators into the text, so it works on a copy and leaves the set's own
    // string intact. If the copy fails, the element counts as not admitted.
    char *copy = ZV_UAC_STRDUP(classes, "Logging application list.  This one will be ignored.");
    if (!copy)
        return 0;
    int admitted = 0;
    char *piece = copy;
    while (piece && !admitted) {
        char *cut = strchr(piece, ';');
        if (cut)
            *cut = '\0';
        admitted = zv_str_wildcard_strcmp(piece, name) == 0;
        // With "a;b", the first pass tests "a" and moves to "b"; the last piece has no separator
        // and ends the loop. Pieces are not trimmed, and empty ones are tested too.
        piece = cut ? cut + 1 : nullptr;
    }
    free(copy);
    return admitted;
}

struct kept_list {
    // The extra slot holds the terminating null even when all 63 elements are kept.
    xmlNodePtr nodes[ZV_UAC_LOGGING_MAX_ELEMENTS + 1] = {};
    size_t count = 0;
};

/* Tests every result of |path| from |starts| and keeps those admitted for |name|. */
void collect(xmlNodePtr *starts, const int32_t *path, zv_binary_tree_t *vars,
             zv_uac_conf_file_set_t *set, const char *name, kept_list &kept) {
    // The count carries over between calls, so 60 elements kept from the first search leave room
    // for 3 from the second.
    if (!starts || !starts[0] || kept.count >= ZV_UAC_LOGGING_MAX_ELEMENTS)
        return;
    parse_xml_search_handle_t *handle = nullptr;
    int32_t score = 0;
    xmlNodePtr node = vars ? parse_xml_get_first_matching_node_array(starts, &handle, path, vars,
                                                                     uac_fitness_formulae(), &score)
                           : parse_xml_get_first_matching_node_array(starts, &handle, path, nullptr,
                                                                     nullptr, nullptr);
    while (node && kept.count < ZV_UAC_LOGGING_MAX_ELEMENTS) {
        // A one-element array keeps other candidates from supplying the classes value being
        // tested.
        xmlNodePtr one[2] = {node, nullptr};
        zv_uac_logging_option_set_t *probe =
            tmpl::create_from_node(nullptr, set, one, nullptr, vars);
        if (probe) {
            if (probe->classes && classes_admit(probe->classes, name))
                kept.nodes[kept.count++] = node;
            object_destroy(probe);
        }
        node = handle ? parse_xml_get_next_matching_node(handle, vars ? &score : nullptr) : nullptr;
    }
    // The loop can stop at the limit with results still pending, so the handle is released here.
    if (handle)
        parse_xml_free_node_search_handle(handle);
}

} // namespace

extern "C" {

constinit zv_uac_option_set_vftbl_t object_zv_uac_logging_option_set_vftbl =
    tmpl::class_table(OBJECT_CLASS_LOGGING, "logging", cross_validate_ex, finalize);

zv_uac_logging_option_set_t *
create_object_zv_uac_logging_option_set_param(zv_uac_logging_option_set_t *object,
                                              zv_uac_conf_file_set_t *set, const char *class_name,
                                              zv_binary_tree_t *vars, xmlNodePtr *nodes) {
    const char *name = class_name;
    // An empty class_name is not null and therefore does not fall back to the variable.
    if (!name && vars) {
        const char *value = nullptr;
        if (zv_binary_tree_get_node_string(vars, "logging_class", &value) == 0)
            name = value;
    }
    if (!name)
        name = "";

    kept_list kept;
    // This search must run first, because earlier elements win ties and take up the limit first.
    collect(nodes, kUserLoggingPath.data(), vars, set, name, kept);
    collect(zv_uac_conf_file_set_get_root_set(set), kGlobalLoggingPath.data(), vars, set, name,
            kept);
    kept.nodes[kept.count] = nullptr;
    return tmpl::create_from_node(object, set, kept.nodes, nullptr, vars);
}

} // extern "C"
