#include "parse_config_options_database.h"

#include "parse_config_options_inc.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_database_option_set_t
ZV_UAC_OPTION_SET_TABLES(database, ZV_UAC_DATABASE_OPTIONS, object_zv_uac_database_option_set_vftbl,
                         PHCN_TAG_database, 8000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_database_option_set_t, database_traits>;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

int finalize(void *) {
    return 0;
}

} // namespace

extern "C" {

zv_uac_option_set_vftbl_t object_zv_uac_database_option_set_vftbl = {
    {OBJECT_CLASS_DATABASE, nullptr, tmpl::destructor, tmpl::child_constructor},
    zv_uac_base_check_xml_string,
    zv_uac_base_convert_csv_to_xml,
    zv_uac_base_serialize_to_xml,
    tmpl::get_global_default,
    zv_uac_base_get_query_path_by_name,
    zv_uac_base_get_meta_index_by_name,
    tmpl::get_generic_form,
    zv_uac_base_override_member,
    zv_uac_base_override_member_by_index,
    zv_uac_base_get_description,
    zv_uac_cross_validate,
    cross_validate_ex,
    zv_uac_enforce_setting,
    tmpl::duplicate,
    zv_uac_base_custom_constructor,
    zv_uac_base_custom_destructor,
    finalize,
    database_traits::name_check,
    database_traits::named_query,
    "database",
};

zv_uac_database_option_set_t *
create_object_zv_uac_database_option_set(zv_uac_database_option_set_t *object,
                                         zv_uac_conf_file_set_t *set) {
    return tmpl::create(object, set, nullptr, nullptr);
}

zv_uac_database_option_set_t *create_object_zv_uac_database_option_set_param(
    zv_uac_database_option_set_t *object, zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    return tmpl::create(object, set, vars, vars);
}

} // extern "C"
