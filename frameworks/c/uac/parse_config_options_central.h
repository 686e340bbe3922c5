/*
 * parse_config_options_central.h - the central server option set: the
 * settings of the node's central management service, read from the
 * top-level central_server elements of a configuration file set.
 *
 * Its custom constructor expands $(name) variables of the two path options
 * into fixed buffers of the record, with a variable tree the caller gives
 * to create_object_zv_uac_central_server_option_set_ex. The class is
 * generated from the option-set template (parse_config_options.h); every
 * description text is "0".
 */
#ifndef PARSE_CONFIG_OPTIONS_CENTRAL_H
#define PARSE_CONFIG_OPTIONS_CENTRAL_H

#include "parse_config_options.h"

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_CENTRAL_SERVER_OPTIONS(OPT)                                                         \
    OPT(address, trimmed_char_ptr, "address", "127.0.0.1", NULL, "0")                              \
    OPT(port, u_int32_t, "port", "40001", NULL, "0")                                               \
    OPT(backlog, int32_t, "backlog", "200", NULL, "0")                                             \
    OPT(schema_validation, lookup, "schema_validation", "enable", "disable:0;enable:1", "0")       \
    OPT(mgmt_backlog, int32_t, "mgmt_backlog", "200", NULL, "0")                                   \
    OPT(mgmt_port, u_int32_t, "mgmt_port", "0", NULL, "0")                                         \
    OPT(transfer_list_path, trimmed_char_ptr, "transfer_list_path", "", NULL, "0")                 \
    OPT(persistent_store, lookup, "persistent_store", "enable", "disable:0;enable:1", "0")         \
    OPT(persistent_store_path, trimmed_char_ptr, "persistent_store_path", "", NULL, "0")           \
    OPT(persistent_store_max_age, u_int32_t, "persistent_store_max_age", "86400",                  \
        "0;Unlimited:0xFFFFFFFF", "0")                                                             \
    OPT(persistent_store_on_error, lookup, "persistent_store_on_error", "ignore",                  \
        "ignore:0;exit:1", "0")                                                                    \
    OPT(event_buffer_capacity, u_int32_t, "event_buffer_capacity", "1000", NULL, "0")              \
    OPT(event_buffer_overrun, lookup, "event_buffer_overrun", "block", "drop:0;block:1", "0")      \
    OPT(compact_on_startup, lookup, "compact_on_startup", "enable", "disable:0;enable:1", "0")     \
    OPT(files_per_session, u_int64_t, "files_per_session", "1000000", NULL, "0")                   \
    OPT(file_errors, boolean, "file_errors", "1", NULL, "0")                                       \
    OPT(ignore_empty_files, boolean, "ignore_empty_files", "1", NULL, "0")                         \
    OPT(ignore_skipped_files, boolean, "ignore_skipped_files", "1", NULL, "0")                     \
    OPT(ignore_no_transfer_files, boolean, "ignore_no_transfer_files", "1", NULL, "0")             \
    OPT(db_synchronous, lookup, "db_synchronous", "off", "off:0;normal:1;full:2", "0")             \
    OPT(db_journal, lookup, "db_journal", "wal", "wal:0;delete:1;truncate:2;persist:3;memory:4",   \
        "0")

ZV_BEGIN_DECLS

/*
 * The central server option set (class "central_server", mask 0x200).
 * Class fields: persistent_store_path_expanded and
 * transfer_list_path_expanded: the two path options with their variables
 * expanded at creation (empty without a caller variable tree). Options:
 * address ("127.0.0.1"); port (40001); backlog and mgmt_backlog: listen
 * backlogs (200); schema_validation (enable = 1); mgmt_port (0);
 * transfer_list_path (""); persistent_store (enable = 1);
 * persistent_store_path (""); persistent_store_max_age in seconds (86400;
 * "Unlimited" is 4294967295); persistent_store_on_error (ignore = 0, exit
 * = 1); event_buffer_capacity in events (1000); event_buffer_overrun (drop
 * = 0, block = 1); compact_on_startup (enable = 1); files_per_session
 * (1000000); file_errors and the three ignore_* switches (1);
 * db_synchronous (off = 0, normal, full); db_journal (wal = 0, delete,
 * truncate, persist, memory).
 */
typedef struct zv_uac_central_server_option_set {
    zv_uac_base_option_set_t base;
    char persistent_store_path_expanded[ZV_UAC_PATH_SIZE];
    char transfer_list_path_expanded[ZV_UAC_PATH_SIZE];
    ZV_UAC_CENTRAL_SERVER_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_CENTRAL_SERVER_OPTIONS)
} zv_uac_central_server_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_central_server_option_set_vftbl;

/*
 * Reads the set from the top-level central_server elements of |set| (at
 * most 100; NULL |set|: all defaults) into |object|, or a new zeroed record
 * when |object| is NULL. The expanded paths stay as they were (empty in a
 * new record). Values that do not convert keep their defaults and add
 * warnings (EUACPARSE). Returns the set (object_destroy), or NULL when the
 * record cannot be allocated.
 */
zv_uac_central_server_option_set_t *
create_object_zv_uac_central_server_option_set(zv_uac_central_server_option_set_t *object,
                                               zv_uac_conf_file_set_t *set);

/*
 * As above; then persistent_store_path and transfer_list_path are expanded
 * with |vars| (the caller keeps it; NULL: no expansion) into the two
 * *_expanded fields (at most 2047 characters each). A path that cannot be
 * expanded logs "Unable to parse persistent store path %s." or "Unable to
 * parse transfer list path %s." (ERR) and leaves its field as it was; the
 * other is still expanded. |vars| is not merged into the set's variables.
 */
zv_uac_central_server_option_set_t *
create_object_zv_uac_central_server_option_set_ex(zv_uac_central_server_option_set_t *object,
                                                  zv_uac_conf_file_set_t *set,
                                                  zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_CENTRAL_H */
