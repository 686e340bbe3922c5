/*
 * Turns the database option list into a class table and two constructors by way of the shared
 * option-set template, whose create call does the work for both; they differ only in whether the
 * caller's variables are passed.
 */
#include "parse_config_options_database.h"

#include "parse_config_options_inc.h"

namespace {

// The table macro below expands with this record type, so the definition must stand before it and
// is dropped afterwards.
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

constinit zv_uac_option_set_vftbl_t object_zv_uac_database_option_set_vftbl =
    tmpl::class_table(OBJECT_CLASS_DATABASE, "database", cross_validate_ex, finalize);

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
