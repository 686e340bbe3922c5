#include "parse_config_options_trunk.h"

#include <stdio.h>

#include "parse_config_options_inc.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_trunk_option_set_t
ZV_UAC_OPTION_SET_TABLES(trunk, ZV_UAC_TRUNK_OPTIONS, object_zv_uac_trunk_option_set_vftbl, 0, 7000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_trunk_option_set_t, trunk_traits>;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

int finalize(void *) {
    return 0;
}

} // namespace

extern "C" {

constinit zv_uac_option_set_vftbl_t object_zv_uac_trunk_option_set_vftbl =
    tmpl::class_table(OBJECT_CLASS_TRUNK, "trunk", cross_validate_ex, finalize);

zv_uac_trunk_option_set_t *
create_object_zv_uac_trunk_option_set_by_id(zv_uac_trunk_option_set_t *object,
                                            zv_uac_conf_file_set_t *set, int32_t id) {
    zv_uac_node_array_t nodes = nullptr;
    /*
     * Id 0 is how a user says "no trunk"; letting it select a trunk that
     * happens to carry id 0 would put the user's sessions on a shared link
     * they never asked for.
     */
    if (set && id != 0) {
        char text[ZV_UAC_TRUNK_ID_TEXT_SIZE];
        snprintf(text, sizeof(text), "%d", id);
        nodes = zv_uac_get_root_node(set, (int)PHCN_TAG_trunks, (int)PHCN_TAG_trunk,
                                     PARSE_XML_INT_EQUALS, (const char *)text, (int)PHCN_TAG_id,
                                     (int)PHCN_PARENT_STEP, (int)PHCN_PATH_END);
    }
    zv_uac_trunk_option_set_t *result =
        tmpl::create_from_node(object, set, nodes, nullptr, nullptr);
    zv_uac_release_conf_node(nodes);
    return result;
}

zv_uac_trunk_option_set_t *
create_object_zv_uac_trunk_option_set_from_node(zv_uac_trunk_option_set_t *object,
                                                xmlNodePtr *nodes) {
    return tmpl::create_from_node(object, nullptr, nodes, nullptr, nullptr);
}

} // extern "C"
