/*
 * uac_tag_index.h - the tag index and attribute index of the configuration.
 *
 * Every element name the configuration knows has a fixed tag index from 1 to
 * PHCN_MAX_TAG_INDEX; 0 is the parent step of query paths
 * ("Move_Up_to_Parent"); an unknown name has PHCN_UNKNOWN_TAG (-9). Attribute
 * names that a query path may end on have indexes from
 * PHCN_FIRST_ATTRIBUTE_INDEX. The numbering is one for the whole program:
 * query paths of every option set are built from it. Names are
 * case-sensitive ("CONF" and "conf" are two tags).
 *
 * This header is the one table of names: PHCN_TAG_LIST and PHCN_ATTRIBUTE_LIST
 * give the names in index order. Append new names at the end of a list only;
 * inserting renumbers every later name.
 *
 * Every function is re-entrant and takes no lock.
 */
#ifndef UAC_TAG_INDEX_H
#define UAC_TAG_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

/* Element names in tag-index order (index 1 first). */
#define PHCN_TAG_LIST(X)                                                                           \
    X(absolute)                                                                                    \
    X(adapter)                                                                                     \
    X(address)                                                                                     \
    X(compression)                                                                                 \
    X(encryption_key)                                                                              \
    X(encryption_type)                                                                             \
    X(filename_hash)                                                                               \
    X(life_seconds)                                                                                \
    X(soap_action)                                                                                 \
    X(url)                                                                                         \
    X(value)                                                                                       \
    X(bind_address)                                                                                \
    X(buffer_capacity)                                                                             \
    X(capacity)                                                                                    \
    X(node_id)                                                                                     \
    X(cluster_id)                                                                                  \
    X(cert_file)                                                                                   \
    X(ssh_host_key_fingerprint)                                                                    \
    X(ssh_host_key_path)                                                                           \
    X(compact_on_startup)                                                                          \
    X(database_name)                                                                               \
    X(description)                                                                                 \
    X(dir_allowed)                                                                                 \
    X(restrictions)                                                                                \
    X(restriction)                                                                                 \
    X(listen)                                                                                      \
    X(enable_http)                                                                                 \
    X(enable_https)                                                                                \
    X(log_api_activity)                                                                            \
    X(event_buffer_capacity)                                                                       \
    X(event_buffer_overrun)                                                                        \
    X(exit_on_database_error)                                                                      \
    X(file_errors)                                                                                 \
    X(file_events)                                                                                 \
    X(file_progress)                                                                               \
    X(file_progress_interval)                                                                      \
    X(directory_create_grant_mask)                                                                 \
    X(directory_create_mode)                                                                       \
    X(excludes)                                                                                    \
    X(file_create_grant_mask)                                                                      \
    X(file_create_mode)                                                                            \
    X(file_manifest)                                                                               \
    X(file_manifest_inprogress_suffix)                                                             \
    X(file_manifest_path)                                                                          \
    X(max_file_cache_buffer)                                                                       \
    X(mgmt_portfile_dir)                                                                           \
    X(overwrite)                                                                                   \
    X(partial_file_suffix)                                                                         \
    X(file_checksum)                                                                               \
    X(pre_calculate_job_size)                                                                      \
    X(lua_script)                                                                                  \
    X(replace_illegal_chars)                                                                       \
    X(preserve_attributes)                                                                         \
    X(preserve_mac_xattr)                                                                          \
    X(preserve_mac_xattr_storage)                                                                  \
    X(preserve_acls)                                                                               \
    X(preserve_xattrs)                                                                             \
    X(read_block_size)                                                                             \
    X(read_threads)                                                                                \
    X(resume_suffix)                                                                               \
    X(symbolic_links)                                                                              \
    X(ring_buf_max_size)                                                                           \
    X(ring_buf_units)                                                                              \
    X(adaptive)                                                                                    \
    X(buf_delta)                                                                                   \
    X(buf_min)                                                                                     \
    X(buf_target)                                                                                  \
    X(use_file_cache)                                                                              \
    X(write_block_size)                                                                            \
    X(write_threads)                                                                               \
    X(scan_threads)                                                                                \
    X(meta_threads)                                                                                \
    X(sparse_file)                                                                                 \
    X(fail_on_attr_error)                                                                          \
    X(compression_method)                                                                          \
    X(files_per_session)                                                                           \
    X(filter)                                                                                      \
    X(filter_scope)                                                                                \
    X(filter_type)                                                                                 \
    X(group)                                                                                       \
    X(group_ownership)                                                                             \
    X(http_port)                                                                                   \
    X(https_port)                                                                                  \
    X(ssh_port)                                                                                    \
    X(max_response_entries)                                                                        \
    X(max_response_time_sec)                                                                       \
    X(max_request_file_create_size_kb)                                                             \
    X(zevshell_commands)                                                                           \
    X(db_dir)                                                                                      \
    X(db_host)                                                                                     \
    X(db_port)                                                                                     \
    X(db_type)                                                                                     \
    X(db_backup_mode)                                                                              \
    X(db_bind_ip_address)                                                                          \
    X(db_connection_timeout)                                                                       \
    X(db_load_timeout)                                                                             \
    X(plexstore)                                                                                   \
    X(sstore)                                                                                      \
    X(instance_type)                                                                               \
    X(instance_conf)                                                                               \
    X(npartitions)                                                                                 \
    X(nreplicas)                                                                                   \
    X(max_mem)                                                                                     \
    X(max_wfd)                                                                                     \
    X(baseport)                                                                                    \
    X(activity_logging)                                                                            \
    X(activity_retention)                                                                          \
    X(activity_cleanup_interval)                                                                   \
    X(activity_transfer_timeout)                                                                   \
    X(activity_files_max)                                                                          \
    X(files_prefetch_count)                                                                        \
    X(files_max_count)                                                                             \
    X(files_cache_ttl)                                                                             \
    X(files_cleanup_interval)                                                                      \
    X(files_recursive_counts_update_interval)                                                      \
    X(files_recursive_counts_workers)                                                              \
    X(id)                                                                                          \
    X(ignore_empty_files)                                                                          \
    X(ignore_no_transfer_files)                                                                    \
    X(ignore_skipped_files)                                                                        \
    X(key_file)                                                                                    \
    X(mcast_group_address)                                                                         \
    X(mcast_iface_address)                                                                         \
    X(mcast_port)                                                                                  \
    X(mcast_ttl)                                                                                   \
    X(mgmt_address)                                                                                \
    X(min_queue)                                                                                   \
    X(name)                                                                                        \
    X(node_registration)                                                                           \
    X(on)                                                                                          \
    X(password)                                                                                    \
    X(persistent_store)                                                                            \
    X(persistent_store_max_age)                                                                    \
    X(persistent_store_on_error)                                                                   \
    X(persistent_store_path)                                                                       \
    X(port)                                                                                        \
    X(precedence)                                                                                  \
    X(qb_over_qmax)                                                                                \
    X(rate_events)                                                                                 \
    X(read_allowed)                                                                                \
    X(persistent_connection)                                                                       \
    X(listen_backlog)                                                                              \
    X(restartable_transfers)                                                                       \
    X(client)                                                                                      \
    X(server)                                                                                      \
    X(session_activity_timeout)                                                                    \
    X(session_progress)                                                                            \
    X(session_progress_interval)                                                                   \
    X(show_as)                                                                                     \
    X(target_queue)                                                                                \
    X(threads)                                                                                     \
    X(tightness_in)                                                                                \
    X(tightness_out)                                                                               \
    X(allowed_cipher)                                                                              \
    X(content_protection_required)                                                                 \
    X(content_protection_secret)                                                                   \
    X(content_protection_strong_pass_required)                                                     \
    X(extension)                                                                                   \
    X(fips_mode)                                                                                   \
    X(trunk_id)                                                                                    \
    X(cap)                                                                                         \
    X(default)                                                                                     \
    X(lock)                                                                                        \
    X(allowed)                                                                                     \
    X(batch_size)                                                                                  \
    X(bind_ip_address)                                                                             \
    X(bind_udp_port)                                                                               \
    X(disable_batching)                                                                            \
    X(max_sock_buffer)                                                                             \
    X(min_sock_buffer)                                                                             \
    X(rate_instru_type)                                                                            \
    X(rex_table_size)                                                                              \
    X(rex_timer_size)                                                                              \
    X(rtt_autocorrect)                                                                             \
    X(rtt_estimate_skew)                                                                           \
    X(rtt_histlen)                                                                                 \
    X(rtt_reverse_infer)                                                                           \
    X(rtt_show_dist_on_congestion)                                                                 \
    X(log_files_activity)                                                                          \
    X(log_stats_interval)                                                                          \
    X(validation_uri)                                                                              \
    X(validation_threshold_kb)                                                                     \
    X(validation_threads)                                                                          \
    X(multi_session_threshold_default)                                                             \
    X(rtt_variation_index)                                                                         \
    X(sessini_optimization)                                                                        \
    X(udp_port_reuse)                                                                              \
    X(user)                                                                                        \
    X(user_value)                                                                                  \
    X(skip_dir_traversal_dupes)                                                                    \
    X(logging_class)                                                                               \
    X(write_allowed)                                                                               \
    X(reporting_allowed)                                                                           \
    X(chunk_size)                                                                                  \
    X(io_direct)                                                                                   \
    X(io_sync)                                                                                     \
    X(opt)                                                                                         \
    X(datagram_size)                                                                               \
    X(realms)                                                                                      \
    X(CONF)                                                                                        \
    X(token)                                                                                       \
    X(trunks)                                                                                      \
    X(min_rate)                                                                                    \
    X(transfer)                                                                                    \
    X(http_server)                                                                                 \
    X(storage_rc)                                                                                  \
    X(aggressiveness)                                                                              \
    X(network_rc)                                                                                  \
    X(module)                                                                                      \
    X(tcp_friendly)                                                                                \
    X(database)                                                                                    \
    X(groups)                                                                                      \
    X(users)                                                                                       \
    X(access)                                                                                      \
    X(encryption)                                                                                  \
    X(realm)                                                                                       \
    X(schedule)                                                                                    \
    X(authorization)                                                                               \
    X(central_server)                                                                              \
    X(in)                                                                                          \
    X(out)                                                                                         \
    X(conf)                                                                                        \
    X(aggregate)                                                                                   \
    X(protocol_options)                                                                            \
    X(exclude)                                                                                     \
    X(aaa)                                                                                         \
    X(policy)                                                                                      \
    X(use_pvcl)                                                                                    \
    X(pvcl)                                                                                        \
    X(blacklist)                                                                                   \
    X(whitelist)                                                                                   \
    X(max_thr_wbps)                                                                                \
    X(file_system)                                                                                 \
    X(kerno_activity_logging)                                                                      \
    X(kerno_log_dir)                                                                               \
    X(kerno_log_level)                                                                             \
    X(kerno_db_dir)                                                                                \
    X(kerno_db_spec)                                                                               \
    X(kerno_enabled)                                                                               \
    X(kerno_connection_timeout_sec)                                                                \
    X(kerno_session_timeout_sec)                                                                   \
    X(kerno_watchd)                                                                                \
    X(trunk)                                                                                       \
    X(paths)                                                                                       \
    X(priority)                                                                                    \
    X(variable)                                                                                    \
    X(target_rate)                                                                                 \
    X(item)                                                                                        \
    X(bandwidth)                                                                                   \
    X(external_provider)                                                                           \
    X(change_points)                                                                               \
    X(change_point)                                                                                \
    X(path)                                                                                        \
    X(epoch)                                                                                       \
    X(flow)                                                                                        \
    X(ssl_protocol)                                                                                \
    X(ssl_ciphers)                                                                                 \
    X(vrel_ciphers)                                                                                \
    X(vrel_macs)                                                                                   \
    X(ssh_ciphers)                                                                                 \
    X(ssh_macs)                                                                                    \
    X(default_ssh_key)                                                                             \
    X(encryption_cipher)                                                                           \
    X(kerno_management_activity_logging)                                                           \
    X(kerno_kvstore_activity_logging)                                                              \
    X(server_name)                                                                                 \
    X(sync_setup_server_name)                                                                      \
    X(workers)                                                                                     \
    X(preview_dir)                                                                                 \
    X(transfers_multi_session_default)                                                             \
    X(transfers_retry_duration)                                                                    \
    X(transfers_retry_all_failures)                                                                \
    X(retain_storage_root)                                                                         \
    X(retain_storage_root_url)                                                                     \
    X(retain_storage_root_expiration)                                                              \
    X(content_protection_allowed)                                                                  \
    X(provider)                                                                                    \
    X(type)                                                                                        \
    X(spec)                                                                                        \
    X(proxy)                                                                                       \
    X(enabled)                                                                                     \
    X(authentication)                                                                              \
    X(bind_ip_netmask)                                                                             \
    X(port_range_low)                                                                              \
    X(port_range_high)                                                                             \
    X(cleanup_interval)                                                                            \
    X(keepalive_interval)                                                                          \
    X(session_timeout)                                                                             \
    X(connection_timeout_sec)                                                                      \
    X(session_timeout_sec)                                                                         \
    X(ignore_direction)                                                                            \
    X(backlog)                                                                                     \
    X(mgmt_backlog)                                                                                \
    X(mgmt_port)                                                                                   \
    X(rproxy)                                                                                      \
    X(log_level)                                                                                   \
    X(log_directory)                                                                               \
    X(proxy_port)                                                                                  \
    X(host)                                                                                        \
    X(hosts)                                                                                       \
    X(keyfile)                                                                                     \
    X(squash_user)                                                                                 \
    X(balancing)                                                                                   \
    X(rule)                                                                                        \
    X(rules)                                                                                       \
    X(src_port_filtering)                                                                          \
    X(schema_validation)                                                                           \
    X(transfer_list_path)                                                                          \
    X(command)                                                                                     \
    X(initd)                                                                                       \
    X(processes)                                                                                   \
    X(process)                                                                                     \
    X(start)                                                                                       \
    X(stop)                                                                                        \
    X(status)                                                                                      \
    X(setup)                                                                                       \
    X(watchd)                                                                                      \
    X(max_directories)                                                                             \
    X(max_queue)                                                                                   \
    X(max_snapshots)                                                                               \
    X(snapshot_min_interval)                                                                       \
    X(snapshot_min_changes)                                                                        \
    X(master)                                                                                      \
    X(db_spec)                                                                                     \
    X(scan_period)                                                                                 \
    X(watches)                                                                                     \
    X(watch)                                                                                       \
    X(watchfolderd)                                                                                \
    X(remote_tmpdir_conf)                                                                          \
    X(purge_drops_max_age)                                                                         \
    X(purge_drops_max_files)                                                                       \
    X(preserve_attributes_pvcl_read)                                                               \
    X(preserve_attributes_pvcl_write)                                                              \
    X(db_synchronous)                                                                              \
    X(db_journal)                                                                                  \
    X(VREL)                                                                                        \
    X(VREL_AUTH)                                                                                   \
    X(CENTRAL)                                                                                     \
    X(DATABASE)                                                                                    \
    X(VLINK)                                                                                       \
    X(WEB)                                                                                         \
    X(logging)                                                                                     \
    X(log_setting)                                                                                 \
    X(classes)                                                                                     \
    X(level)                                                                                       \
    X(directory)                                                                                   \
    X(stats_interval)                                                                              \
    X(redis)                                                                                       \
    X(save)                                                                                        \
    X(appendonly)                                                                                  \
    X(appendfsync)                                                                                 \
    X(action_export_credentials)                                                                   \
    X(ring_buf_session_mem)                                                                        \
    X(ring_buf_process_mem)

/* Attribute names in attribute-index order (index 65537 first). */
#define PHCN_ATTRIBUTE_LIST(X)                                                                     \
    X(AuthorizationRequired)                                                                       \
    X(AuthorizationURL)                                                                            \
    X(AuthorizationSOAPAction)                                                                     \
    X(HttpPort)                                                                                    \
    X(HttpAddress)                                                                                 \
    X(Adapter)                                                                                     \
    X(Server)                                                                                      \
    X(Port)                                                                                        \
    X(User)                                                                                        \
    X(Password)                                                                                    \
    X(DatabaseName)                                                                                \
    X(ExitOnDatabaseError)                                                                         \
    X(Threads)                                                                                     \
    X(SessionProgress)                                                                             \
    X(SessionProgressInterval)                                                                     \
    X(FileEvents)                                                                                  \
    X(FileProgress)                                                                                \
    X(FileProgressInterval)                                                                        \
    X(FilesPerSession)                                                                             \
    X(IgnoreEmptyFiles)                                                                            \
    X(IgnoreSkippedFiles)                                                                          \
    X(IgnoreNoTransferFiles)                                                                       \
    X(RateEvents)                                                                                  \
    X(BindIpAddress)                                                                               \
    X(BindUdpPort)                                                                                 \
    X(LogStatsInterval)                                                                            \
    X(SessiniOptimization)                                                                         \
    X(DisableBatching)                                                                             \
    X(FileCreateMode)                                                                              \
    X(FileCreateGrantMask)                                                                         \
    X(DirectoryCreateMode)                                                                         \
    X(DirectoryCreateGrantMask)                                                                    \
    X(ReadBlockSize)                                                                               \
    X(WriteBlockSize)                                                                              \
    X(MaxSockBuffer)                                                                               \
    X(MinSockBuffer)                                                                               \
    X(Exclude)                                                                                     \
    X(ResumeSuffix)                                                                                \
    X(UseFileCache)                                                                                \
    X(MaxFileCacheBuffer)                                                                          \
    X(PreserveAttributes)                                                                          \
    X(Overwrite)                                                                                   \
    X(FileManifest)                                                                                \
    X(FileManifestPath)                                                                            \
    X(PreCalculateJobSize)                                                                         \
    X(SshPort)                                                                                     \
    X(UdpPort)                                                                                     \
    X(Policy)                                                                                      \
    X(BandwidthCap)                                                                                \
    X(MinRate)                                                                                     \
    X(LockPolicy)                                                                                  \
    X(LockTargetRate)                                                                              \
    X(LockMinRate)                                                                                 \
    X(PathMTU)                                                                                     \
    X(DetectBW)                                                                                    \
    X(TargetRate)                                                                                  \
    X(Encryption)                                                                                  \
    X(HttpFallback)                                                                                \
    X(HttpFallbackPort)                                                                            \
    X(HttpsFallbackPort)                                                                           \
    X(ID)                                                                                          \
    X(UpDown)                                                                                      \
    X(CapacityIn)                                                                                  \
    X(CapacityOut)                                                                                 \
    X(IF_ADDRESS)                                                                                  \
    X(MCAST_ADDRESS)                                                                               \
    X(TargetQueue)                                                                                 \
    X(MinQueue)                                                                                    \
    X(TightnessIn)                                                                                 \
    X(TightnessOut)                                                                                \
    X(QB_OVER_QMAX)                                                                                \
    X(On)                                                                                          \
    X(InboundAggregateCapKbps)                                                                     \
    X(OutboundAggregateCapKbps)                                                                    \
    X(McastInterfaceAddress)                                                                       \
    X(McastGroupAddress)                                                                           \
    X(TargetRateCapPerFlow)                                                                        \
    X(MinRateCapPerFlow)                                                                           \
    X(AllowedCipher)                                                                               \
    X(ZevoraServer)                                                                                \
    X(Version)                                                                                     \
    X(LinkCapacity)                                                                                \
    X(classes)                                                                                     \
    X(dir)                                                                                         \
    X(interval)                                                                                    \
    X(level)

/* Opens the span that ZV_END_DECLS closes at the end of the header. The two name lists stand
   before it, as they are plain macros and declare nothing until they are expanded. */
ZV_BEGIN_DECLS

/* Tag indexes: PHCN_TAG_<name>. */
enum phcn_tag_index {
    /* 0 is a real entry of an array query path, so code that walks a path must not take it for an
       end or a failure. Those are the negative values PHCN_PATH_END and PHCN_UNKNOWN_TAG. The same
       number is also the position of the parent row in the tag table. */
    PHCN_PARENT_STEP = 0,
/* Pasting the prefix on lets list entries be words that could not be enumerators by themselves,
   such as default, which is a keyword. It also keeps tags and attributes apart where both lists
   have a name, as with level. A name entered twice in the list produces the same enumerator twice
   and does not compile, so each name has one index. */
#define PHCN_TAG_ENUM_(name) PHCN_TAG_##name,
    /* Shares the value 0 with PHCN_PARENT_STEP, which an enumeration allows. It fixes where the
       count starts: the name after it gets 1, so absolute is 1, adapter is 2 and address is 3. */
    PHCN_TAG_FIRST_ = 0,
    /* Every entry expands to an enumerator with a trailing comma and takes the value after the one
       before it. PHCN_TAG_END_ follows the last name and so is one more than the highest tag
       index, which also makes it the number of rows in the lookup table, parent row included.
       Appending a name moves the end mark and PHCN_MAX_TAG_INDEX by itself. The lookup table is
       expanded from the same list, so index and text cannot be edited separately. */
    PHCN_TAG_LIST(PHCN_TAG_ENUM_)
#undef PHCN_TAG_ENUM_
        PHCN_TAG_END_
};

/* Attribute indexes: PHCN_ATTR_<name>. */
enum phcn_attribute_index {
    /* The number just below the first attribute; no name has it. Lookups treat values above 65536
       as attributes and the rest as tags, which is how one integer array can hold both kinds. The
       boundary is also written as a number in PHCN_FIRST_ATTRIBUTE_INDEX, in phcn_get_index_text
       and in phcn_parse_query_path, so all of them have to change together. The tag list must stay
       short enough to end below it. */
    PHCN_ATTR_FIRST_ = 65536,
/* The separate prefix matters because classes and level are in both lists and would otherwise
   collide in the enclosing scope. As with tags, a name repeated within the list fails to compile. */
#define PHCN_ATTR_ENUM_(name) PHCN_ATTR_##name,
    /* Counts on from 65536: AuthorizationRequired is 65537, AuthorizationURL is 65538, and Port,
       the eighth name, is 65544. PHCN_ATTR_END_ is one past the last attribute, so subtracting
       PHCN_FIRST_ATTRIBUTE_INDEX from it gives the number of names, which the lookup code compares
       with the length of its text table. */
    PHCN_ATTRIBUTE_LIST(PHCN_ATTR_ENUM_)
#undef PHCN_ATTR_ENUM_
        PHCN_ATTR_END_
};

/* Highest tag index (the number of known element names). */
#define PHCN_MAX_TAG_INDEX ((int)PHCN_TAG_END_ - 1)
/* Index of an unknown element name. */
#define PHCN_UNKNOWN_TAG (-9)
/* First and highest attribute index. */
#define PHCN_FIRST_ATTRIBUTE_INDEX 65537
/* Follows the list, so a name appended there is accepted by the range check of
   phcn_get_attribute_text without another edit. The cast makes it a plain int, like the indexes it
   is compared with, whatever type the compiler picks for the enumeration. The outer parentheses
   keep the subtraction together when the macro is used inside a larger expression. */
#define PHCN_MAX_ATTRIBUTE_INDEX ((int)PHCN_ATTR_END_ - 1)
/* Text of index 0, the parent step. */
#define PHCN_PARENT_STEP_TEXT "Move_Up_to_Parent"

/* Most steps of a query path (tags and parent steps). */
#define PHCN_MAX_PATH_STEPS 32
/* End mark of an array query path. */
#define PHCN_PATH_END (-1)

/* "plexstore" for "plexbase", else |name| itself (NULL stays NULL). */
const char *phcn_map_name(const char *name);

/*
 * The tag index of the element name |name| (after phcn_map_name);
 * PHCN_UNKNOWN_TAG for an unknown or NULL name.
 */
int phcn_find_index_from_name(const char *name);

/* As phcn_find_index_from_name for the first |len| bytes of |name|. */
int phcn_find_index_from_name_len(const char *name, size_t len);

/*
 * The attribute index of the attribute name |name|, or -1 when it is not an
 * indexed attribute name.
 */
int phcn_find_attribute_index(const char *name);

/*
 * The attribute name of |index| (65537 to PHCN_MAX_ATTRIBUTE_INDEX); for any
 * other value logs "UAC XML Attribute indexer: Invalid attribute index: %d"
 * and returns NULL. The text is constant.
 */
const char *phcn_get_attribute_text(int index);

/*
 * The name of |index|: an attribute name for an attribute index, the tag
 * name for 0 to PHCN_MAX_TAG_INDEX ("Move_Up_to_Parent" for 0); otherwise
 * logs "UAC XML Tag indexer: Invalid index: %d" (or the attribute message)
 * and returns NULL. The text is constant.
 */
const char *phcn_get_index_text(int index);

/*
 * Turns the written form of a query path into its array form in |out|
 * (|size| entries): tag names joined by '/', ".." for a parent step, and an
 * optional final "@name" attribute, as in "users/user/name",
 * "../../name" or "server/@Port". The array ends with PHCN_PATH_END, or with
 * the attribute index when the path ends in an attribute.
 * Returns 0; EINVAL for NULL arguments, an empty path, an empty step, an
 * unknown tag or attribute name, or an attribute that is not last; E2BIG
 * for more than PHCN_MAX_PATH_STEPS steps; ERANGE when |size| is too small.
 * Nothing is logged.
 */
int phcn_parse_query_path(const char *text, int32_t *out, size_t size);

/* Pairs with ZV_BEGIN_DECLS. A new function that belongs to this interface goes above this line,
   so that it is declared in the same way as the others. */
ZV_END_DECLS

#endif /* UAC_TAG_INDEX_H */
