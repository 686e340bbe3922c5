/*
 * parse_config_options_user.h - the user option set: one user's complete
 * transfer policy (identity and realm, time-outs, authorisation, transfer
 * tokens, the bandwidth policy of each direction, transit and at-rest
 * encryption, protocol tuning, validation, file-system behaviour, the
 * storage layer and the settings of the kerno tool and the watch-folder
 * service), with the user's docroots, in and out trunks and logging set.
 *
 * Values are read from the node array that applies to the user (the user's
 * own elements, then its groups by precedence, then the defaults), each
 * option from the best-fitting element that holds it. Other subsystems read
 * the record field by field and address options by name and meta index:
 * the options follow the table below exactly, and an option's meta index
 * is its 1-based position in it (user_value 1 ... skip_dir_traversal_dupes
 * 156), and options added later follow at the end (action_export_credentials
 * 157; the disk ring's memory bounds ring_buf_session_mem 158, in MiB,
 * default 256, and ring_buf_process_mem 159, in MiB, default 0: a quarter
 * of the memory the process may use; both stored in bytes, see
 * vrel_ds_ring.h). Only user_value has a description; every other one is
 * "0".
 *
 * The creation functions are in uac_user_lookup.h. A set is built and
 * destroyed by one thread; the class default object is built once, on first
 * use.
 */
#ifndef PARSE_CONFIG_OPTIONS_USER_H
#define PARSE_CONFIG_OPTIONS_USER_H

#include "parse_config_options.h"
#include "parse_config_options_docroot.h"
#include "parse_config_options_logging.h"
#include "parse_config_options_trunk.h"

/* Size of the user-name field (bytes, with the terminator). */
#define ZV_UAC_USER_NAME_SIZE 256
/* The rate caps' "Unlimited" (bit/s). */
#define ZV_UAC_USER_RATE_UNLIMITED 4503599627370495000ull
/* Longest "variable" element text taken (characters). */
#define ZV_UAC_USER_VARIABLE_MAX 1022

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_USER_OPTIONS(OPT)                                                                   \
    OPT(user_value, int64_t, "user_value", "0", NULL, "\"64 bit value for application use\"")      \
    OPT(name, trimmed_char_ptr, "name", NULL, NULL, "0")                                           \
    OPT(group, trimmed_char_ptr, "group", NULL, NULL, "0")                                         \
    OPT(group_ownership, trimmed_char_ptr, "group_ownership", NULL, NULL, "0")                     \
    OPT(realm, trimmed_char_ptr, "../../name", NULL, NULL, "0")                                    \
    OPT(connection_timeout_sec, u_int32_t, "connection_timeout_sec", "20", NULL, "0")              \
    OPT(session_timeout_sec, u_int32_t, "session_timeout_sec", "60", NULL, "0")                    \
    OPT(authorization_transfer_in_value, trimmed_char_ptr, "authorization/transfer/in/value",      \
        "allow", NULL, "0")                                                                        \
    OPT(authorization_transfer_in_external_provider_url, trimmed_char_ptr,                         \
        "authorization/transfer/in/external_provider/url", NULL, NULL, "0")                        \
    OPT(authorization_transfer_in_external_provider_soap_action, trimmed_char_ptr,                 \
        "authorization/transfer/in/external_provider/soap_action", NULL, NULL, "0")                \
    OPT(authorization_transfer_out_value, trimmed_char_ptr, "authorization/transfer/out/value",    \
        "allow", NULL, "0")                                                                        \
    OPT(authorization_transfer_out_external_provider_url, trimmed_char_ptr,                        \
        "authorization/transfer/out/external_provider/url", NULL, NULL, "0")                       \
    OPT(authorization_transfer_out_external_provider_soap_action, trimmed_char_ptr,                \
        "authorization/transfer/out/external_provider/soap_action", NULL, NULL, "0")               \
    OPT(token_encryption_type, lookup, "authorization/token/encryption_type", "aes-128",           \
        "aes-128:16;aes-192:24;aes-256:32;aes128:16;aes192:24;aes256:32", "0")                     \
    OPT(token_encryption_key, trimmed_char_ptr, "authorization/token/encryption_key", NULL, NULL,  \
        "0")                                                                                       \
    OPT(token_encryption_keyfile, trimmed_char_ptr, "authorization/token/key_file", NULL, NULL,    \
        "0")                                                                                       \
    OPT(token_life_seconds, u_int32_t, "authorization/token/life_seconds", "86400", NULL, "0")     \
    OPT(token_filename_hash, lookup, "authorization/token/filename_hash", "sha1",                  \
        "sha1:1;md5:2;lzw:4", "0")                                                                 \
    OPT(transfer_in_bandwidth_aggregate_trunk_id, u_int32_t,                                       \
        "transfer/in/bandwidth/aggregate/trunk_id", "0", "1;Disabled:0", "0")                      \
    OPT(transfer_in_bandwidth_flow_target_rate_cap, u_int64_t,                                     \
        "transfer/in/bandwidth/flow/target_rate/cap", "Unlimited",                                 \
        "1000;Unlimited:0xFFFFFFFFFFFFF", "0")                                                     \
    OPT(transfer_in_bandwidth_flow_target_rate_default, u_int64_t,                                 \
        "transfer/in/bandwidth/flow/target_rate/default", "10000", "1000", "0")                    \
    OPT(transfer_in_bandwidth_flow_target_rate_lock, boolean,                                      \
        "transfer/in/bandwidth/flow/target_rate/lock", "0", NULL, "0")                             \
    OPT(transfer_in_bandwidth_flow_min_rate_cap, u_int64_t,                                        \
        "transfer/in/bandwidth/flow/min_rate/cap", "Unlimited", "1000;Unlimited:0xFFFFFFFFFFFFF",  \
        "0")                                                                                       \
    OPT(transfer_in_bandwidth_flow_min_rate_default, u_int64_t,                                    \
        "transfer/in/bandwidth/flow/min_rate/default", "0", "1000", "0")                           \
    OPT(transfer_in_bandwidth_flow_min_rate_lock, boolean,                                         \
        "transfer/in/bandwidth/flow/min_rate/lock", "0", NULL, "0")                                \
    OPT(transfer_in_bandwidth_flow_policy_allowed, lookup,                                         \
        "transfer/in/bandwidth/flow/policy/allowed", "any",                                        \
        "any:0;high:3;fair:4;regular:4;low:5;trickle:5", "0")                                      \
    OPT(transfer_in_bandwidth_flow_policy_default, lookup,                                         \
        "transfer/in/bandwidth/flow/policy/default", "fair",                                       \
        "fixed:0;high:3;fair:4;regular:4;low:5;trickle:5", "0")                                    \
    OPT(transfer_in_bandwidth_flow_policy_lock, boolean, "transfer/in/bandwidth/flow/policy/lock", \
        "0", NULL, "0")                                                                            \
    OPT(transfer_in_bandwidth_flow_priority_cap, lookup,                                           \
        "transfer/in/bandwidth/flow/priority/cap", "high", "high:1;normal:2", "0")                 \
    OPT(transfer_in_bandwidth_flow_priority_default, lookup,                                       \
        "transfer/in/bandwidth/flow/priority/default", "normal", "high:1;normal:2", "0")           \
    OPT(transfer_in_bandwidth_flow_priority_lock, boolean,                                         \
        "transfer/in/bandwidth/flow/priority/lock", "0", NULL, "0")                                \
    OPT(transfer_in_bandwidth_flow_aggressiveness_cap, double,                                     \
        "transfer/in/bandwidth/flow/aggressiveness/cap", "0", NULL, "0")                           \
    OPT(transfer_in_bandwidth_flow_aggressiveness_default, double,                                 \
        "transfer/in/bandwidth/flow/aggressiveness/default", "0", NULL, "0")                       \
    OPT(transfer_in_bandwidth_flow_network_rc_module, lookup,                                      \
        "transfer/in/bandwidth/flow/network_rc/module", "delay",                                   \
        "delay:1;delay-odp:2;delay-adv:3;air:4", "0")                                              \
    OPT(transfer_in_bandwidth_flow_network_rc_tcp_friendly, boolean,                               \
        "transfer/in/bandwidth/flow/network_rc/tcp_friendly", "0", NULL, "0")                      \
    OPT(transfer_out_bandwidth_aggregate_trunk_id, u_int32_t,                                      \
        "transfer/out/bandwidth/aggregate/trunk_id", "0", "1;Disabled:0", "0")                     \
    OPT(transfer_out_bandwidth_flow_target_rate_cap, u_int64_t,                                    \
        "transfer/out/bandwidth/flow/target_rate/cap", "Unlimited",                                \
        "1000;Unlimited:0xFFFFFFFFFFFFF", "0")                                                     \
    OPT(transfer_out_bandwidth_flow_target_rate_default, u_int64_t,                                \
        "transfer/out/bandwidth/flow/target_rate/default", "10000", "1000", "0")                   \
    OPT(transfer_out_bandwidth_flow_target_rate_lock, boolean,                                     \
        "transfer/out/bandwidth/flow/target_rate/lock", "0", NULL, "0")                            \
    OPT(transfer_out_bandwidth_flow_min_rate_cap, u_int64_t,                                       \
        "transfer/out/bandwidth/flow/min_rate/cap", "Unlimited", "1000;Unlimited:0xFFFFFFFFFFFFF", \
        "0")                                                                                       \
    OPT(transfer_out_bandwidth_flow_min_rate_default, u_int64_t,                                   \
        "transfer/out/bandwidth/flow/min_rate/default", "0", "1000", "0")                          \
    OPT(transfer_out_bandwidth_flow_min_rate_lock, boolean,                                        \
        "transfer/out/bandwidth/flow/min_rate/lock", "0", NULL, "0")                               \
    OPT(transfer_out_bandwidth_flow_policy_allowed, lookup,                                        \
        "transfer/out/bandwidth/flow/policy/allowed", "any",                                       \
        "any:0;high:3;fair:4;regular:4;low:5;trickle:5", "0")                                      \
    OPT(transfer_out_bandwidth_flow_policy_default, lookup,                                        \
        "transfer/out/bandwidth/flow/policy/default", "fair",                                      \
        "fixed:0;high:3;fair:4;regular:4;low:5;trickle:5", "0")                                    \
    OPT(transfer_out_bandwidth_flow_policy_lock, boolean,                                          \
        "transfer/out/bandwidth/flow/policy/lock", "0", NULL, "0")                                 \
    OPT(transfer_out_bandwidth_flow_priority_cap, lookup,                                          \
        "transfer/out/bandwidth/flow/priority/cap", "high", "high:1;normal:2", "0")                \
    OPT(transfer_out_bandwidth_flow_priority_default, lookup,                                      \
        "transfer/out/bandwidth/flow/priority/default", "normal", "high:1;normal:2", "0")          \
    OPT(transfer_out_bandwidth_flow_priority_lock, boolean,                                        \
        "transfer/out/bandwidth/flow/priority/lock", "0", NULL, "0")                               \
    OPT(transfer_out_bandwidth_flow_aggressiveness_cap, double,                                    \
        "transfer/out/bandwidth/flow/aggressiveness/cap", "0", NULL, "0")                          \
    OPT(transfer_out_bandwidth_flow_aggressiveness_default, double,                                \
        "transfer/out/bandwidth/flow/aggressiveness/default", "0", NULL, "0")                      \
    OPT(transfer_out_bandwidth_flow_network_rc_module, lookup,                                     \
        "transfer/out/bandwidth/flow/network_rc/module", "delay",                                  \
        "delay:1;delay-odp:2;delay-adv:3;air:4", "0")                                              \
    OPT(transfer_out_bandwidth_flow_network_rc_tcp_friendly, boolean,                              \
        "transfer/out/bandwidth/flow/network_rc/tcp_friendly", "0", NULL, "0")                     \
    OPT(transfer_encryption_allowed_cipher, lookup, "transfer/encryption/allowed_cipher", "any",   \
        "any:-1;none:0;aes-128:1;aes128:1", "0")                                                   \
    OPT(transfer_encryption_fips_mode, boolean, "transfer/encryption/fips_mode", "0", NULL, "0")   \
    OPT(transfer_encryption_content_protection_required, boolean,                                  \
        "transfer/encryption/content_protection_required", "0", NULL, "0")                         \
    OPT(transfer_encryption_content_protection_secret, trimmed_char_ptr,                           \
        "transfer/encryption/content_protection_secret", NULL, NULL, "0")                          \
    OPT(transfer_encryption_content_protection_strong_pass_required, boolean,                      \
        "transfer/encryption/content_protection_strong_pass_required", "0", NULL, "0")             \
    OPT(transfer_encryption_content_protection_extension, blankable_char_ptr,                      \
        "transfer/encryption/extension", ".zevora-env", NULL, "0")                                 \
    OPT(transfer_protocol_options_bind_ip_address, trimmed_char_ptr,                               \
        "transfer/protocol_options/bind_ip_address", NULL, NULL, "0")                              \
    OPT(transfer_protocol_options_bind_udp_port, u_int32_t,                                        \
        "transfer/protocol_options/bind_udp_port", "33001", NULL, "0")                             \
    OPT(transfer_protocol_options_udp_port_reuse, boolean,                                         \
        "transfer/protocol_options/udp_port_reuse", "1", NULL, "0")                                \
    OPT(transfer_protocol_options_disable_batching, boolean,                                       \
        "transfer/protocol_options/disable_batching", "0", NULL, "0")                              \
    OPT(transfer_protocol_options_batch_size, u_int32_t, "transfer/protocol_options/batch_size",   \
        "0", NULL, "0")                                                                            \
    OPT(transfer_protocol_options_sessini_optimization, boolean,                                   \
        "transfer/protocol_options/sessini_optimization", "0", NULL, "0")                          \
    OPT(transfer_protocol_options_max_sock_buffer, u_int32_t,                                      \
        "transfer/protocol_options/max_sock_buffer", "0", NULL, "0")                               \
    OPT(transfer_protocol_options_min_sock_buffer, u_int32_t,                                      \
        "transfer/protocol_options/min_sock_buffer", "0", NULL, "0")                               \
    OPT(transfer_protocol_options_datagram_size, u_int32_t,                                        \
        "transfer/protocol_options/datagram_size", "0", NULL, "0")                                 \
    OPT(transfer_protocol_options_rate_instru_type, u_int32_t,                                     \
        "transfer/protocol_options/rate_instru_type", "0", NULL, "0")                              \
    OPT(transfer_protocol_options_rtt_autocorrect, boolean,                                        \
        "transfer/protocol_options/rtt_autocorrect", "1", NULL, "0")                               \
    OPT(transfer_protocol_options_rtt_histlen, u_int32_t, "transfer/protocol_options/rtt_histlen", \
        "0", NULL, "0")                                                                            \
    OPT(transfer_protocol_options_rtt_variation_index, double,                                     \
        "transfer/protocol_options/rtt_variation_index", "0", NULL, "0")                           \
    OPT(transfer_protocol_options_rtt_estimate_skew, boolean,                                      \
        "transfer/protocol_options/rtt_estimate_skew", "0", NULL, "0")                             \
    OPT(transfer_protocol_options_rtt_reverse_infer, boolean,                                      \
        "transfer/protocol_options/rtt_reverse_infer", "1", NULL, "0")                             \
    OPT(transfer_protocol_options_rtt_show_dist_on_congestion, boolean,                            \
        "transfer/protocol_options/rtt_show_dist_on_congestion", "1", NULL, "0")                   \
    OPT(transfer_log_files_activity, boolean, "transfer/log_files_activity", "1", NULL, "0")       \
    OPT(transfer_log_stats_interval, u_int32_t, "transfer/log_stats_interval", "20", NULL, "0")    \
    OPT(transfer_validation_uri, trimmed_char_ptr, "transfer/validation_uri", NULL, NULL, "0")     \
    OPT(transfer_validation_threshold_kb, u_int32_t, "transfer/validation_threshold_kb", "0",      \
        NULL, "0")                                                                                 \
    OPT(transfer_validation_threads, u_int32_t, "transfer/validation_threads", "5", NULL, "0")     \
    OPT(transfer_multi_session_threshold_default, int64_t,                                         \
        "transfer/multi_session_threshold_default", "-1", NULL, "0")                               \
    OPT(transfer_protocol_options_rex_table_size, u_int32_t,                                       \
        "transfer/protocol_options/rex_table_size", "0", NULL, "0")                                \
    OPT(transfer_protocol_options_rex_timer_size, u_int32_t,                                       \
        "transfer/protocol_options/rex_timer_size", "0", NULL, "0")                                \
    OPT(transfer_protocol_options_chunk_size, u_int32_t, "transfer/protocol_options/chunk_size",   \
        "0", NULL, "0")                                                                            \
    OPT(file_create_mode, octal_32, "file_system/file_create_mode", "Undefined",                   \
        "1;Undefined:37777777777", "0")                                                            \
    OPT(file_create_grant_mask, octal_32, "file_system/file_create_grant_mask", "644",             \
        "1;Undefined:37777777777", "0")                                                            \
    OPT(directory_create_mode, octal_32, "file_system/directory_create_mode", "Undefined",         \
        "1;Undefined:37777777777", "0")                                                            \
    OPT(directory_create_grant_mask, octal_32, "file_system/directory_create_grant_mask", "755",   \
        "1;Undefined:37777777777", "0")                                                            \
    OPT(read_block_size, u_int64_t, "file_system/read_block_size", "0", NULL, "0")                 \
    OPT(write_block_size, u_int64_t, "file_system/write_block_size", "0", NULL, "0")               \
    OPT(read_threads, u_int64_t, "file_system/read_threads", "0", NULL, "0")                       \
    OPT(write_threads, u_int64_t, "file_system/write_threads", "0", NULL, "0")                     \
    OPT(scan_threads, u_int64_t, "file_system/scan_threads", "0", NULL, "0")                       \
    OPT(meta_threads, u_int64_t, "file_system/meta_threads", "0", NULL, "0")                       \
    OPT(sparse_file, boolean, "file_system/sparse_file", "0", NULL, "0")                           \
    OPT(fail_on_attr_error, lookup, "file_system/fail_on_attr_error", "yes", "no:0;yes:1", "0")    \
    OPT(compression_method, lookup, "file_system/compression_method", "lz4",                       \
        "none:1;qlz:2;zlib:3;lz4:4", "0")                                                          \
    OPT(use_file_cache, boolean, "file_system/use_file_cache", "1", NULL, "0")                     \
    OPT(max_file_cache_buffer, u_int64_t, "file_system/max_file_cache_buffer", "0", NULL, "0")     \
    OPT(ring_buf_units, u_int32_t, "file_system/ring_buf_units", "0", NULL, "0")                   \
    OPT(ring_buf_max_size, u_int32_t, "file_system/ring_buf_max_size", "0", NULL, "0")             \
    OPT(resume_suffix, trimmed_char_ptr, "file_system/resume_suffix", ".zevx", NULL, "0")          \
    OPT(symbolic_links, trimmed_char_ptr, "file_system/symbolic_links", "follow,create", NULL,     \
        "0")                                                                                       \
    OPT(mgmt_portfile_dir, trimmed_char_ptr, "file_system/mgmt_portfile_dir", NULL, NULL, "0")     \
    OPT(preserve_attributes, trimmed_char_ptr, "file_system/preserve_attributes",                  \
        "use client setting", NULL, "0")                                                           \
    OPT(old_preserve_mac_xattr, char_ptr, "file_system/preserve_mac_xattr", NULL, NULL, "0")       \
    OPT(old_preserve_mac_xattr_storage, char_ptr, "file_system/preserve_mac_xattr_storage", NULL,  \
        NULL, "0")                                                                                 \
    OPT(preserve_acls, trimmed_char_ptr, "file_system/preserve_acls", NULL, NULL, "0")             \
    OPT(preserve_xattrs, trimmed_char_ptr, "file_system/preserve_xattrs", NULL, NULL, "0")         \
    OPT(preserve_attributes_pvcl_read, lookup, "file_system/preserve_attributes_pvcl_read",        \
        "disable", "disable:0;enable:1", "0")                                                      \
    OPT(preserve_attributes_pvcl_write, lookup, "file_system/preserve_attributes_pvcl_write",      \
        "disable", "disable:0;enable:1", "0")                                                      \
    OPT(overwrite, trimmed_char_ptr, "file_system/overwrite", "allow", NULL, "0")                  \
    OPT(file_manifest, trimmed_char_ptr, "file_system/file_manifest", "none", NULL, "0")           \
    OPT(file_manifest_path, trimmed_char_ptr, "file_system/file_manifest_path", NULL, NULL, "0")   \
    OPT(file_manifest_inprogress_suffix, blankable_char_ptr,                                       \
        "file_system/file_manifest_inprogress_suffix", ".zevora-inprogress", NULL, "0")            \
    OPT(pre_calculate_job_size, lookup, "file_system/pre_calculate_job_size", "any",               \
        "any:0;no:1;yes:2", "0")                                                                   \
    OPT(lua_script, blankable_char_ptr, "file_system/lua_script", "", NULL, "0")                   \
    OPT(replace_illegal_chars, blankable_char_ptr, "file_system/replace_illegal_chars", "", NULL,  \
        "0")                                                                                       \
    OPT(storage_rc_adaptive, boolean, "file_system/storage_rc/adaptive", "1", NULL, "0")           \
    OPT(storage_rc_buf_min, double, "file_system/storage_rc/buf_min", "0", NULL, "0")              \
    OPT(storage_rc_buf_target, double, "file_system/storage_rc/buf_target", "0", NULL, "0")        \
    OPT(storage_rc_buf_delta, double, "file_system/storage_rc/buf_delta", "0", NULL, "0")          \
    OPT(file_exclude, string_list, "file_system/excludes", NULL,                                   \
        ZV_UAC_TAG_FORMAT(PHCN_TAG_exclude), "0")                                                  \
    OPT(pvcl_params, string_list, "pvcl", NULL, ZV_UAC_TAG_FORMAT(PHCN_TAG_opt), "0")              \
    OPT(pvcl_chunk_size, u_int32_t, "pvcl/chunk_size", "0", NULL, "0")                             \
    OPT(pvcl_io_direct, boolean, "pvcl/io_direct", "0", NULL, "0")                                 \
    OPT(pvcl_io_sync, boolean, "pvcl/io_sync", "0", NULL, "0")                                     \
    OPT(pvcl_max_wfd, u_int32_t, "pvcl/max_wfd", "0", NULL, "0")                                   \
    OPT(pvcl_max_mem, u_int32_t, "pvcl/max_mem", "33554432", NULL, "0")                            \
    OPT(pvcl_max_thr_wbps, bps, "pvcl/max_thr_wbps", "0", NULL, "0")                               \
    OPT(pvcl_blacklist, string_list, "pvcl/blacklist", NULL, ZV_UAC_TAG_FORMAT(PHCN_TAG_opt), "0") \
    OPT(pvcl_whitelist, string_list, "pvcl/whitelist", NULL, ZV_UAC_TAG_FORMAT(PHCN_TAG_opt), "0") \
    OPT(partial_file_suffix, blankable_char_ptr, "file_system/partial_file_suffix", "", NULL, "0") \
    OPT(file_checksum, lookup, "file_system/file_checksum", "none", "any:0;md5:1;sha1:2", "0")     \
    OPT(kerno_activity_logging, boolean, "kerno_activity_logging", "0", NULL, "0")                 \
    OPT(kerno_log_dir, trimmed_char_ptr, "kerno_log_dir", NULL, NULL, "0")                         \
    OPT(kerno_log_level, lookup, "kerno_log_level", "log", "disable:0;log:1;dbg1:2;dbg2:3", "0")   \
    OPT(kerno_db_dir, trimmed_char_ptr, "kerno_db_dir", NULL, NULL, "0")                           \
    OPT(kerno_db_spec, trimmed_char_ptr, "kerno_db_spec", NULL, NULL, "0")                         \
    OPT(kerno_enabled, boolean, "kerno_enabled", "1", NULL, "0")                                   \
    OPT(kerno_connection_timeout_sec, u_int32_t, "kerno_connection_timeout_sec", "0", NULL, "0")   \
    OPT(kerno_session_timeout_sec, u_int32_t, "kerno_session_timeout_sec", "0", NULL, "0")         \
    OPT(kerno_watchd, trimmed_char_ptr, "kerno_watchd", NULL, NULL, "0")                           \
    OPT(watchfolderd_db_spec, trimmed_char_ptr, "watchfolderd/db_spec", "redis:127.0.0.1:31415",   \
        NULL, "0")                                                                                 \
    OPT(watchfolderd_log_dir, trimmed_char_ptr, "watchfolderd/log_directory", NULL, NULL, "0")     \
    OPT(watchfolderd_log_level, lookup, "watchfolderd/log_level", "log",                           \
        "disable:0;log:1;dbg1:2;dbg2:3", "0")                                                      \
    OPT(watchfolderd_remote_tmpdir_conf, lookup, "watchfolderd/remote_tmpdir_conf", "hide",        \
        "hide:0;show:1", "0")                                                                      \
    OPT(watchfolderd_purge_drops_max_age, time, "watchfolderd/purge_drops_max_age", "24H", NULL,   \
        "0")                                                                                       \
    OPT(watchfolderd_purge_drops_max_files, u_int64_t, "watchfolderd/purge_drops_max_files",       \
        "0x7FFFFFFFFFFFFFFF", NULL, "0")                                                           \
    OPT(use_pvcl, lookup, "use_pvcl", "server only", "server only:-1;no:0;yes:1", "0")             \
    OPT(precedence, double, "precedence", "1000.0", NULL, "0")                                     \
    OPT(additional_shell_calls, string_list, "zevshell_commands", NULL,                            \
        ZV_UAC_TAG_FORMAT(PHCN_TAG_command), "0")                                                  \
    OPT(time_test, time, "ignore_direction", "1H30M", NULL, "0")                                   \
    OPT(bps_test, bps, "file_checksum", "1T2G3M4K5B", NULL, "0")                                   \
    OPT(bps2_test, bps, "max_mem", "1T2G3M4K5B", "power2", "0")                                    \
    OPT(logging_class, trimmed_char_ptr, "logging_class", NULL, NULL, "0")                         \
    OPT(skip_dir_traversal_dupes, boolean, "skip_dir_traversal_dupes", "1", NULL, "0")             \
    OPT(action_export_credentials, boolean, "file_system/action_export_credentials", "0", NULL,    \
        "0")                                                                                       \
    OPT(ring_buf_session_mem, u_int64_t, "file_system/ring_buf_session_mem", "256", "1048576",     \
        "0")                                                                                       \
    OPT(ring_buf_process_mem, u_int64_t, "file_system/ring_buf_process_mem", "0", "1048576", "0")

ZV_BEGIN_DECLS

/*
 * The user option set (class "user", mask 0x20). Class fields:
 * user_name: the name the set was built for (not the option name);
 * logging: the logging set of the user's logging_class (owned);
 * in_trunk, out_trunk: the trunks selected by the trunk ids of each
 *   direction (owned; the trunk class default when none could be built);
 * docroots: the first docroot of the user's list (owned), NULL without
 *   path elements.
 * Options (units): *_timeout_sec in seconds; rate caps and defaults in
 * bit/s (written in kbit/s; "Unlimited" is ZV_UAC_USER_RATE_UNLIMITED);
 * token_life_seconds in seconds; *_mode and *_mask octal (0xFFFFFFFF for
 * "Undefined"); block sizes, buffers and pvcl_max_mem in bytes;
 * watchfolderd_purge_drops_max_age a time; precedence the rank of a group
 * (lower first, 1000.0 when unset). Strings are NULL when unset.
 */
typedef struct zv_uac_user_option_set {
    zv_uac_base_option_set_t base;
    char user_name[ZV_UAC_USER_NAME_SIZE];
    zv_uac_logging_option_set_t *logging;
    zv_uac_trunk_option_set_t *in_trunk;
    zv_uac_trunk_option_set_t *out_trunk;
    zv_uac_docroot_option_set_t *docroots;
    ZV_UAC_USER_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_USER_OPTIONS)
} zv_uac_user_option_set_t;

/* What the creation functions hand to the custom constructor. */
typedef struct zv_uac_user_context {
    const char *user_name; /* name the set is built under, or NULL */
    zv_binary_tree_t
        *extra_vars; /* variables merged into the set's tree and given to the docroots, or NULL */
} zv_uac_user_context_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_user_option_set_vftbl;

/*
 * Builds a user set from the NULL-terminated |nodes| (NULL: no element, all
 * defaults) of |set| into |object| (or a new zeroed record) under the
 * context |ctx| (may be NULL). |extra| (may be NULL, kept by the caller) is
 * merged into the set's variables before the options are read. Each option
 * comes from its best-fitting element; with |keep_alternates| every element
 * that holds an option is recorded in the option's alternates, and the
 * value comes from the first of them instead. Then the user's variables,
 * trunks, docroots and logging set are attached and pvcl_chunk_size is
 * settled.
 * Returns the set (object_destroy it), or NULL when the record cannot be
 * allocated.
 */
ZV_EXPORT zv_uac_user_option_set_t *zv_uac_user_option_set_create_from_node(
    zv_uac_user_option_set_t *object, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
    const zv_uac_user_context_t *ctx, int keep_alternates, zv_binary_tree_t *extra);

/*
 * Sets in |tree| "realm" to |realm|, "name", "user", "NAME" and "USER" to
 * |user| and "domain" and "DOMAIN" to |domain|, in that order. The user
 * name comes from outside the configuration: it is stored so that
 * expansion inserts it literally and refuses a name that would add path
 * segments or references (see zv_parse_variables_into_string).
 * Returns the result of the last assignment: 0, or ENOMEM/ENOENT of the
 * tree; EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_uac_populate_zv_uac_user_option_set_variables(zv_binary_tree_t *tree,
                                                               const char *user, const char *domain,
                                                               const char *realm);

/* The precedence of the class default object (1000.0): the rank of a group that states none. */
ZV_EXPORT double zv_uac_user_get_default_precedence(void);

/*
 * Re-attaches the trunks, docroots, logging set and variables of |user|:
 * releases them (keeping the variable tree) and builds them again from
 * |set| and |nodes| under |ctx|. Returns |user| (NULL for NULL).
 */
ZV_EXPORT zv_uac_user_option_set_t *
zv_uac_user_option_set_finalize(zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
                                const zv_uac_user_context_t *ctx, zv_uac_user_option_set_t *user);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_USER_H */
