/*
 * Instantiates the option-set template for the central server's record: a macro turns the option
 * list into tables and traits, and from these the template supplies the class table and object
 * creation. Both exported functions end in the same create call. Only the _ex variant hands over a
 * variable tree, which arrives in _process_vars as arg and drives the expansion of the two paths.
 */
#include "parse_config_options_central.h"

#include "parse_config_options_inc.h"
#include "zv_log.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_central_server_option_set_t
ZV_UAC_OPTION_SET_TABLES(central_server, ZV_UAC_CENTRAL_SERVER_OPTIONS,
                         object_zv_uac_central_server_option_set_vftbl, PHCN_TAG_central_server,
                         9000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_central_server_option_set_t, central_server_traits>;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

int finalize(void *) {
    return 0;
}

/* Custom constructor: expands the two paths with the caller's variables. */
int _process_vars(void *self, zv_uac_conf_file_set_t *, xmlNodePtr *, void *arg) {
    auto *s = static_cast<zv_uac_central_server_option_set_t *>(self);
    auto *vars = static_cast<zv_binary_tree_t *>(arg);
    // Without a tree this returns 0 before writing anything, so a reused record keeps the expanded
    // paths it already had.
    if (!s || !vars)
        return 0;
    const char *store = s->persistent_store_path ? s->persistent_store_path : "";
    // A failed expansion is logged but not returned, so the second path is still tried and the
    // function still ends with 0.
    if (zv_parse_variables_into_string(store, s->persistent_store_path_expanded,
                                       sizeof(s->persistent_store_path_expanded), vars,
                                       nullptr) != 0)
        zv_err("Unable to parse persistent store path %s.", store);
    const char *list = s->transfer_list_path ? s->transfer_list_path : "";
    if (zv_parse_variables_into_string(list, s->transfer_list_path_expanded,
                                       sizeof(s->transfer_list_path_expanded), vars, nullptr) != 0)
        zv_err("Unable to parse transfer list path %s.", list);
    return 0;
}

} // namespace

extern "C" {

constinit zv_uac_option_set_vftbl_t object_zv_uac_central_server_option_set_vftbl = [] {
    zv_uac_option_set_vftbl_t t = tmpl::class_table(OBJECT_CLASS_CENTRAL_SERVER, "central_server",
                                                    cross_validate_ex, finalize);
    // Added after class_table has filled the rest; constinit forces the whole lambda to run at
    // compile time, so code in other static initializers finds the table complete.
    t.custom_constructor = _process_vars;
    return t;
}();

zv_uac_central_server_option_set_t *
create_object_zv_uac_central_server_option_set(zv_uac_central_server_option_set_t *object,
                                               zv_uac_conf_file_set_t *set) {
    return tmpl::create(object, set, nullptr, nullptr);
}

zv_uac_central_server_option_set_t *
create_object_zv_uac_central_server_option_set_ex(zv_uac_central_server_option_set_t *object,
                                                  zv_uac_conf_file_set_t *set,
                                                  zv_binary_tree_t *vars) {
    return tmpl::create(object, set, nullptr, vars);
}

} // extern "C"
