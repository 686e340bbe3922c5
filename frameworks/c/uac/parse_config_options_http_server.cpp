/*
 * Turns the HTTP server option list into lookup tables and a class table, plugging a port check
 * and a backlog cap into the shared template, which runs the cap last on creation.
 */
#include "parse_config_options_http_server.h"

#include "parse_config_options_inc.h"
#include "zv_log.h"

namespace {

// The table macro below takes field offsets from this record name, so it must be defined first.
#define ZV_UAC_RECORD_ zv_uac_http_server_option_set_t
ZV_UAC_OPTION_SET_TABLES(http_server, ZV_UAC_HTTP_SERVER_OPTIONS,
                         object_zv_uac_http_server_option_set_vftbl, PHCN_TAG_http_server, 10000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_http_server_option_set_t, http_server_traits>;

int cross_validate_ex(void *self, zv_uac_warning_t **warnings, int level) {
    auto *s = static_cast<zv_uac_http_server_option_set_t *>(self);
    if (level < 0 || !s)
        return 0;
    int status = 0;
    // The enable flags play no part: equal ports are reported even with both services off.
    if (s->http_port == s->https_port)
        internal_zv_uac_handle_assert(3 - level, &status, warnings,
                                      "HTTP and HTTPS port are the same (%u)", s->http_port);
    return status;
}

int finalize(void *self) {
    auto *s = static_cast<zv_uac_http_server_option_set_t *>(self);
    // Just the upper bound is enforced: 129 becomes 128, while zero and negative values pass
    // unchanged.
    if (s->listen_backlog > ZV_UAC_HTTP_MAX_LISTEN_BACKLOG) {
        zv_log("Listen backlog will be restricted to %d (from %d)", ZV_UAC_HTTP_MAX_LISTEN_BACKLOG,
               s->listen_backlog);
        /* The log line promises the restriction, so the record carries it. */
        s->listen_backlog = ZV_UAC_HTTP_MAX_LISTEN_BACKLOG;
    }
    return 0;
}

} // namespace

extern "C" {

constinit zv_uac_option_set_vftbl_t object_zv_uac_http_server_option_set_vftbl =
    tmpl::class_table(OBJECT_CLASS_HTTP_SERVER, "http_server", cross_validate_ex, finalize);

zv_uac_http_server_option_set_t *
create_object_zv_uac_http_server_option_set(zv_uac_http_server_option_set_t *object,
                                            zv_uac_conf_file_set_t *set) {
    return tmpl::create(object, set, nullptr, nullptr);
}

zv_uac_http_server_option_set_t *create_object_zv_uac_http_server_option_set_param(
    zv_uac_http_server_option_set_t *object, zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    // The first vars is merged before elements are chosen; the second reaches the custom
    // constructor as its argument.
    return tmpl::create(object, set, vars, vars);
}

} // extern "C"
