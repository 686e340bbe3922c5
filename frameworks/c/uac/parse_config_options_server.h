/*
 * parse_config_options_server.h - the server option set: the node-wide
 * settings of a transfer node (identity, node database and key-value store,
 * activity and file-cache tuning, forward and reverse proxies, the managed
 * process and watch daemons, TLS), read from the top-level server elements
 * of a configuration file set.
 *
 * The record is read field by field by other subsystems (through the
 * option-set cache, uac_cache.h): its field order and widths are fixed.
 * The class is generated from the option-set template
 * (parse_config_options.h); every description text is "0". Beside its
 * options it owns four lists read from inside the same server elements
 * (parse_config_options_server_lists.h).
 *
 * Each option takes its value from the best-fitting matching server element
 * (the first of equal scores). The eight rproxy_rules_rule_* options
 * therefore each come from whichever rule element wins for that option;
 * the rules as whole records are the rproxy list.
 *
 * No lock of its own: creation, override, serialisation and release of one
 * set must not overlap.
 */
#ifndef PARSE_CONFIG_OPTIONS_SERVER_H
#define PARSE_CONFIG_OPTIONS_SERVER_H

#include "parse_config_options.h"
#include "parse_config_options_client.h"
#include "parse_config_options_server_lists.h"

/* Lookup format text of db_port: no scaling, and names that stand for ports. */
#define ZV_UAC_SERVER_DB_PORT_FORMAT                                                               \
    "0;redis default:31415;plexstore default:36001;plexbase default:36001"
/* db_port of the default key-value store kind and of the plexstore kind. */
#define ZV_UAC_SERVER_REDIS_DB_PORT 31415
#define ZV_UAC_SERVER_PLEXSTORE_DB_PORT 36001
/* Size of the serialisation work buffer (bytes). */
#define ZV_UAC_SERVER_SERIALIZE_BUFFER (64 * 1024)

/*
 * Options in declaration order: OPT(name, type, path, default, format text,
 * description). Times are seconds and microseconds; ports are TCP/UDP port
 * numbers. db_type: redis 0, plexstore or plexbase 1. ssl_protocol: tlsv1 3,
 * tlsv1.1 4, tlsv1.2 5 (2, given as a number, selects the loose cipher
 * list). initd_log_level, watchd_log_level: disable 0, log 1, dbg1 2,
 * dbg2 3.
 */
#define ZV_UAC_SERVER_OPTIONS(OPT)                                                                 \
    OPT(rproxy_rules_rule_proxy_port, u_int32_t, "rproxy/rules/rule/proxy_port", "33001", NULL,    \
        "0")                                                                                       \
    OPT(rproxy_rules_rule_host, trimmed_char_ptr, "rproxy/rules/rule/host", NULL, NULL, "0")       \
    OPT(rproxy_rules_rule_hosts, string_list, "rproxy/rules/rule/hosts", NULL,                     \
        ZV_UAC_RPROXY_HOSTS_FORMAT, "0")                                                           \
    OPT(rproxy_rules_rule_squash_user, trimmed_char_ptr, "rproxy/rules/rule/squash_user", NULL,    \
        NULL, "0")                                                                                 \
    OPT(rproxy_rules_rule_keyfile, trimmed_char_ptr, "rproxy/rules/rule/keyfile", NULL, NULL, "0") \
    OPT(rproxy_rules_rule_src_port_filtering, boolean, "rproxy/rules/rule/src_port_filtering",     \
        "0", NULL, "0")                                                                            \
    OPT(rproxy_rules_rule_udp_port_reuse, boolean, "rproxy/rules/rule/udp_port_reuse", "1", NULL,  \
        "0")                                                                                       \
    OPT(rproxy_rules_rule_balancing, trimmed_char_ptr, "rproxy/rules/rule/balancing", NULL, NULL,  \
        "0")                                                                                       \
    OPT(server_name, trimmed_char_ptr, "server_name", NULL, NULL, "0")                             \
    OPT(sync_setup_server_name, trimmed_char_ptr, "sync_setup_server_name", NULL, NULL, "0")       \
    OPT(workers, u_int32_t, "workers", "20", NULL, "0")                                            \
    OPT(preview_dir, trimmed_char_ptr, "preview_dir", NULL, NULL, "0")                             \
    OPT(transfers_multi_session_default, u_int32_t, "transfers_multi_session_default", "1", NULL,  \
        "0")                                                                                       \
    OPT(transfers_retry_duration, time, "transfers_retry_duration", "20M", NULL, "0")              \
    OPT(transfers_retry_all_failures, boolean, "transfers_retry_all_failures", "0", NULL, "0")     \
    OPT(listen, trimmed_char_ptr, "listen", NULL, NULL, "0")                                       \
    OPT(http_port, u_int32_t, "http_port", "9091", NULL, "0")                                      \
    OPT(https_port, u_int32_t, "https_port", "9092", NULL, "0")                                    \
    OPT(enable_http, boolean, "enable_http", "0", NULL, "0")                                       \
    OPT(enable_https, boolean, "enable_https", "1", NULL, "0")                                     \
    OPT(node_id, trimmed_char_ptr, "node_id", NULL, NULL, "0")                                     \
    OPT(cluster_id, trimmed_char_ptr, "cluster_id", NULL, NULL, "0")                               \
    OPT(cert_file, trimmed_char_ptr, "cert_file", NULL, NULL, "0")                                 \
    OPT(log_api_activity, boolean, "log_api_activity", "0", NULL, "0")                             \
    OPT(ssh_host_key_fingerprint, trimmed_char_ptr, "ssh_host_key_fingerprint", NULL, NULL, "0")   \
    OPT(ssh_host_key_path, trimmed_char_ptr, "ssh_host_key_path", NULL, NULL, "0")                 \
    OPT(ssh_port, u_int32_t, "ssh_port", "33001", NULL, "0")                                       \
    OPT(max_response_entries, u_int32_t, "max_response_entries", "1000", NULL, "0")                \
    OPT(max_response_time_sec, u_int32_t, "max_response_time_sec", "10", NULL, "0")                \
    OPT(max_request_file_create_size_kb, u_int32_t, "max_request_file_create_size_kb", "1024",     \
        NULL, "0")                                                                                 \
    OPT(db_dir, trimmed_char_ptr, "db_dir", NULL, NULL, "0")                                       \
    OPT(db_host, trimmed_char_ptr, "db_host", "localhost", NULL, "0")                              \
    OPT(db_port, u_int32_t, "db_port", "redis default", ZV_UAC_SERVER_DB_PORT_FORMAT, "0")         \
    OPT(db_type, lookup, "db_type", "redis", "redis:0;plexstore:1;plexbase:1", "0")                \
    OPT(db_backup_mode, lookup, "db_backup_mode", "deflt", "deflt:0", "0")                         \
    OPT(db_bind_ip_address, trimmed_char_ptr, "db_bind_ip_address", "127.0.0.1", NULL, "0")        \
    OPT(db_connection_timeout, time, "db_connection_timeout", "20S", NULL, "0")                    \
    OPT(db_load_timeout, time, "db_load_timeout", "10M", NULL, "0")                                \
    OPT(plexstore_sstore_type, lookup, "plexstore/sstore/type", "redis", "redis:0;others:1", "0")  \
    OPT(plexstore_sstore_host, trimmed_char_ptr, "plexstore/sstore/host", "127.0.0.1", NULL, "0")  \
    OPT(plexstore_sstore_port, u_int32_t, "plexstore/sstore/port", "31415", NULL, "0")             \
    OPT(plexstore_instance_type, lookup, "plexstore/instance_type", "redis", "redis:0;others:1",   \
        "0")                                                                                       \
    OPT(plexstore_npartitions, u_int32_t, "plexstore/npartitions", "0", NULL, "0")                 \
    OPT(plexstore_nreplicas, u_int32_t, "plexstore/nreplicas", "0", NULL, "0")                     \
    OPT(plexstore_max_mem, u_int64_t, "plexstore/max_mem", "0", NULL, "0")                         \
    OPT(plexstore_baseport, u_int32_t, "plexstore/baseport", "43001", NULL, "0")                   \
    OPT(plexstore_instance_conf_redis_save, blankable_char_ptr,                                    \
        "plexstore/instance_conf/redis/save", "", NULL, "0")                                       \
    OPT(plexstore_instance_conf_redis_appendonly, trimmed_char_ptr,                                \
        "plexstore/instance_conf/redis/appendonly", "no", NULL, "0")                               \
    OPT(plexstore_instance_conf_redis_appendfsync, trimmed_char_ptr,                               \
        "plexstore/instance_conf/redis/appendfsync", "everysec", NULL, "0")                        \
    OPT(activity_logging, boolean, "activity_logging", "0", NULL, "0")                             \
    OPT(activity_retention, time, "activity_retention", "36H", NULL, "0")                          \
    OPT(activity_cleanup_interval, time, "activity_cleanup_interval", "1H", NULL, "0")             \
    OPT(activity_transfer_timeout, time, "activity_transfer_timeout", "15M", NULL, "0")            \
    OPT(activity_files_max, u_int64_t, "activity_files_max", "100000", NULL, "0")                  \
    OPT(files_prefetch_count, u_int64_t, "files_prefetch_count", "10000", NULL, "0")               \
    OPT(files_max_count, u_int64_t, "files_max_count", "100000", NULL, "0")                        \
    OPT(files_cache_ttl, time, "files_cache_ttl", "5M", NULL, "0")                                 \
    OPT(files_cleanup_interval, time, "files_cleanup_interval", "6H", NULL, "0")                   \
    OPT(files_recursive_counts_update_interval, time, "files_recursive_counts_update_interval",    \
        "1H", NULL, "0")                                                                           \
    OPT(files_recursive_counts_workers, u_int32_t, "files_recursive_counts_workers", "5", NULL,    \
        "0")                                                                                       \
    OPT(retain_storage_root, boolean, "retain_storage_root", "0", NULL, "0")                       \
    OPT(retain_storage_root_url, trimmed_char_ptr, "retain_storage_root_url", NULL, NULL, "0")     \
    OPT(retain_storage_root_expiration, time, "retain_storage_root_expiration", "120m", NULL, "0") \
    OPT(content_protection_allowed, boolean, "content_protection_allowed", "0", NULL, "0")         \
    OPT(proxy_enabled, boolean, "proxy/enabled", "0", NULL, "0")                                   \
    OPT(proxy_authentication, boolean, "proxy/authentication", "0", NULL, "0")                     \
    OPT(proxy_bind_ip_address, trimmed_char_ptr, "proxy/bind_ip_address", "0.0.0.0", NULL, "0")    \
    OPT(proxy_bind_ip_netmask, trimmed_char_ptr, "proxy/bind_ip_netmask", NULL, NULL, "0")         \
    OPT(proxy_port_range_low, u_int32_t, "proxy/port_range_low", "5000", NULL, "0")                \
    OPT(proxy_port_range_high, u_int32_t, "proxy/port_range_high", "10000", NULL, "0")             \
    OPT(proxy_cleanup_interval, u_int32_t, "proxy/cleanup_interval", "0", NULL, "0")               \
    OPT(proxy_keepalive_interval, u_int32_t, "proxy/keepalive_interval", "0", NULL, "0")           \
    OPT(proxy_session_timeout, u_int32_t, "proxy/session_timeout", "0", NULL, "0")                 \
    OPT(rproxy_enabled, boolean, "rproxy/enabled", "0", NULL, "0")                                 \
    OPT(rproxy_log_level, u_int32_t, "rproxy/log_level", "0", NULL, "0")                           \
    OPT(rproxy_log_directory, trimmed_char_ptr, "rproxy/log_directory", NULL, NULL, "0")           \
    OPT(initd_user, trimmed_char_ptr, "initd/user", NULL, NULL, "0")                               \
    OPT(initd_db_dir, trimmed_char_ptr, "initd/db_dir", NULL, NULL, "0")                           \
    OPT(initd_db_port, u_int32_t, "initd/db_port", "31416", NULL, "0")                             \
    OPT(initd_log_dir, trimmed_char_ptr, "initd/log_directory", NULL, NULL, "0")                   \
    OPT(initd_log_level, lookup, "initd/log_level", "log", "disable:0;log:1;dbg1:2;dbg2:3", "0")   \
    OPT(watchd_enabled, boolean, "watchd/enabled", "0", NULL, "0")                                 \
    OPT(watchd_max_directories, u_int32_t, "watchd/max_directories", "1000000", NULL, "0")         \
    OPT(watchd_max_queue, u_int32_t, "watchd/max_queue", "100000", NULL, "0")                      \
    OPT(watchd_max_snapshots, u_int32_t, "watchd/max_snapshots", "10000", NULL, "0")               \
    OPT(watchd_snapshot_min_interval, time, "watchd/snapshot_min_interval", "3S", NULL, "0")       \
    OPT(watchd_snapshot_min_changes, u_int32_t, "watchd/snapshot_min_changes", "100", NULL, "0")   \
    OPT(watchd_log_dir, trimmed_char_ptr, "watchd/log_directory", NULL, NULL, "0")                 \
    OPT(watchd_log_level, lookup, "watchd/log_level", "log", "disable:0;log:1;dbg1:2;dbg2:3", "0") \
    OPT(watchd_master, boolean, "watchd/master", "0", NULL, "0")                                   \
    OPT(watchd_db_spec, trimmed_char_ptr, "watchd/db_spec", "redis:127.0.0.1:31415", NULL, "0")    \
    OPT(watchd_scan_period, time, "watchd/scan_period", "30M", NULL, "0")                          \
    OPT(ssl_ciphers, trimmed_char_ptr, "ssl_ciphers", zv_uac_detail::_uac_default_ssl_ciphers,     \
        NULL, "0")                                                                                 \
    OPT(vrel_ciphers, trimmed_char_ptr, "vrel_ciphers", NULL, NULL, "0")                           \
    OPT(vrel_macs, trimmed_char_ptr, "vrel_macs", NULL, NULL, "0")                                 \
    OPT(ssl_protocol, lookup, "ssl_protocol", "tlsv1", "tlsv1:3;tlsv1.1:4;tlsv1.2:5;", "0")

ZV_BEGIN_DECLS

/*
 * The server option set (class "server", mask 0x2000). After the base
 * fields: the four owned lists (each NULL when empty), then the option
 * values in table order, then the template's bookkeeping. Meta indexes: 226,
 * 228, ... 240 for the eight rproxy_rules_rule_* options, 241 (server_name)
 * to 292 (files_recursive_counts_workers), 297 (retain_storage_root) to 332
 * (ssl_protocol).
 */
typedef struct zv_uac_server_option_set {
    zv_uac_base_option_set_t base;
    zv_uac_provider_option_set_t *provider_list; /* authentication providers (owned) */
    zv_uac_process_option_set_t *process_list;   /* managed processes (owned) */
    zv_uac_watch_option_set_t *watch_list;       /* watched paths (owned) */
    zv_uac_rproxy_option_set_t *rproxy_list;     /* reverse-proxy rules (owned) */
    ZV_UAC_SERVER_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_SERVER_OPTIONS)
} zv_uac_server_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_server_option_set_vftbl;

/*
 * Reads the set from the top-level server elements of |set| (at most the
 * first 100; NULL |set|: every option at its default and four empty lists)
 * into |object|, or into a new zeroed record when |object| is NULL, builds
 * the four lists from the document roots of |set|, then runs finalize:
 *   - while no element sets db_port and its value is one the rule chose,
 *     db_port becomes 36001 with db_type 1 and 31415 otherwise;
 *   - while no element sets ssl_ciphers and its value is one the rule
 *     chose, ssl_ciphers becomes _uac_loose_ssl_ciphers with ssl_protocol 2
 *     and _uac_default_ssl_ciphers otherwise.
 * Both are then marked set. A value given by an override is kept. Finalize
 * runs again after every override.
 * Values that do not convert keep their defaults and add warnings
 * (EUACPARSE). Returns the set (end it with object_destroy, which also ends
 * the lists), or NULL when the record cannot be allocated.
 */
zv_uac_server_option_set_t *
create_object_zv_uac_server_option_set(zv_uac_server_option_set_t *object,
                                       zv_uac_conf_file_set_t *set);

/*
 * As create_object_zv_uac_server_option_set; the variables of |vars| (kept
 * by the caller; may be NULL) are added to the set's own variables and
 * handed to the list builders, so that the rproxy list holds only the
 * best-fitting rule.
 */
zv_uac_server_option_set_t *
create_object_zv_uac_server_option_set_param(zv_uac_server_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

/*
 * Slot 6 of the class: the set as XML text. The options as the base
 * serialiser writes them (|indent|, |unit|, |all|, |callback|, |arg| as
 * zv_uac_base_serialize_to_xml), followed by the lists, each only when it is
 * not empty, each element's options indented by |unit| twice ahead of |indent|:
 *   <authentication><provider>...</provider>...</authentication>
 *   <initd><processes><process>...</process>...</processes></initd>
 *   <watchd><watches><watch>...</watch>...</watches></watchd>
 *   <rproxy><rules><rule>...</rule>...</rules></rproxy>
 * so that reading the text back gives the same lists. While the rproxy list
 * is not empty the eight rproxy_rules_rule_* options are left out of the
 * option part (they are derived from the rules, and writing them would add
 * a rule).
 * Returns a newly allocated text (free it with zv_uac_release_memory), or
 * NULL when memory runs out or the text passes 64 KiB.
 */
ZV_EXPORT char *zv_uac_server_serialize_to_xml(void *self, const char *indent, const char *unit,
                                               int all, zv_uac_serialize_value_cb_t callback,
                                               void *arg);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_SERVER_H */
