/*
 * parse_config_options_http_server.h - the HTTP server option set: the
 * settings of the node's HTTP and HTTPS service, read from the top-level
 * http_server elements of a configuration file set.
 *
 * The record is read field by field by the embedding application (the
 * option-set cache hands it out); the class is generated from the option-set
 * template (parse_config_options.h). Every description text is "0".
 */
#ifndef PARSE_CONFIG_OPTIONS_HTTP_SERVER_H
#define PARSE_CONFIG_OPTIONS_HTTP_SERVER_H

#include "parse_config_options.h"

/* Largest listen backlog the service is given; larger configured values are lowered to it. */
#define ZV_UAC_HTTP_MAX_LISTEN_BACKLOG 128

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_HTTP_SERVER_OPTIONS(OPT)                                                            \
    OPT(cert_file, trimmed_char_ptr, "cert_file", NULL, NULL, "0")                                 \
    OPT(key_file, trimmed_char_ptr, "key_file", NULL, NULL, "0")                                   \
    OPT(bind_address, trimmed_char_ptr, "bind_address", "0.0.0.0", NULL, "0")                      \
    OPT(mgmt_address, trimmed_char_ptr, "mgmt_address", NULL, NULL, "0")                           \
    OPT(restartable_transfers, boolean, "restartable_transfers", "1", NULL, "0")                   \
    OPT(session_activity_timeout, u_int64_t, "session_activity_timeout", "20", NULL, "0")          \
    OPT(http_port, u_int32_t, "http_port", "8080", NULL, "0")                                      \
    OPT(https_port, u_int32_t, "https_port", "8443", NULL, "0")                                    \
    OPT(enable_http, boolean, "enable_http", "0", NULL, "0")                                       \
    OPT(enable_https, boolean, "enable_https", "0", NULL, "0")                                     \
    OPT(persistent_connection, boolean, "persistent_connection", "0", NULL, "0")                   \
    OPT(listen_backlog, int32_t, "listen_backlog", "20", NULL, "0")

ZV_BEGIN_DECLS

/*
 * The HTTP server option set (class "http_server", mask 0x400). Fields:
 * cert_file, key_file: certificate and private key files of the HTTPS
 * service (NULL when absent); bind_address: listen address ("0.0.0.0");
 * mgmt_address: management address; restartable_transfers (0/1, 1);
 * session_activity_timeout (20); http_port (8080) and https_port (8443),
 * which must differ; enable_http, enable_https, persistent_connection
 * (0/1, 0); listen_backlog: pending connections (20; at most 128).
 */
typedef struct zv_uac_http_server_option_set {
    zv_uac_base_option_set_t base;
    ZV_UAC_HTTP_SERVER_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_HTTP_SERVER_OPTIONS)
} zv_uac_http_server_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_http_server_option_set_vftbl;

/*
 * Reads the set from the top-level http_server elements of |set| (at most
 * 100, in document order; NULL |set|: every option keeps its default) into
 * |object|, or into a new zeroed record when |object| is NULL. Each option
 * comes from the best-fitting element that holds it. Values that do not
 * convert keep their defaults and add warnings (EUACPARSE) to the set's
 * list. A listen_backlog above 128 is lowered to 128 (logged "Listen backlog
 * will be restricted to %d (from %d)"), also after each override.
 * Returns the set (destroy it with object_destroy, or through its
 * destructor slot with free flag 0 for a caller's record), or NULL when
 * the record cannot be allocated.
 */
zv_uac_http_server_option_set_t *
create_object_zv_uac_http_server_option_set(zv_uac_http_server_option_set_t *object,
                                            zv_uac_conf_file_set_t *set);

/*
 * As create_object_zv_uac_http_server_option_set; the variables of |vars|
 * (the caller keeps it; may be NULL) are added to the set's own variables,
 * replacing global ones of the same name, and so take part in choosing
 * elements by fitness rules.
 */
zv_uac_http_server_option_set_t *create_object_zv_uac_http_server_option_set_param(
    zv_uac_http_server_option_set_t *object, zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_HTTP_SERVER_H */
