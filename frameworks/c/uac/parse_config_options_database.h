/*
 * parse_config_options_database.h - the database option set: settings of a
 * database that receives session and file events, read from the top-level
 * database elements of a configuration file set.
 *
 * The class is generated from the option-set template
 * (parse_config_options.h); it has no class fields, no cross-option rules
 * and no finalize work. Every description text is "0".
 */
#ifndef PARSE_CONFIG_OPTIONS_DATABASE_H
#define PARSE_CONFIG_OPTIONS_DATABASE_H

#include "parse_config_options.h"

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_DATABASE_OPTIONS(OPT)                                                               \
    OPT(adapter, trimmed_char_ptr, "adapter", "mysql", NULL, "0")                                  \
    OPT(server, trimmed_char_ptr, "server", "127.0.0.1", NULL, "0")                                \
    OPT(port, u_int32_t, "port", "4406", NULL, "0")                                                \
    OPT(user, trimmed_char_ptr, "user", NULL, NULL, "0")                                           \
    OPT(password, trimmed_char_ptr, "password", NULL, NULL, "0")                                   \
    OPT(database_name, trimmed_char_ptr, "database_name", NULL, NULL, "0")                         \
    OPT(threads, u_int32_t, "threads", "1", NULL, "0")                                             \
    OPT(exit_on_database_error, boolean, "exit_on_database_error", "0", NULL, "0")                 \
    OPT(session_progress, boolean, "session_progress", "1", NULL, "0")                             \
    OPT(session_progress_interval, u_int64_t, "session_progress_interval", "1", NULL, "0")         \
    OPT(file_events, boolean, "file_events", "1", NULL, "0")                                       \
    OPT(file_progress, boolean, "file_progress", "1", NULL, "0")                                   \
    OPT(file_errors, boolean, "file_errors", "1", NULL, "0")                                       \
    OPT(file_progress_interval, u_int64_t, "file_progress_interval", "1", NULL, "0")               \
    OPT(files_per_session, u_int64_t, "files_per_session", "0", NULL, "0")                         \
    OPT(ignore_empty_files, boolean, "ignore_empty_files", "0", NULL, "0")                         \
    OPT(ignore_skipped_files, boolean, "ignore_skipped_files", "0", NULL, "0")                     \
    OPT(ignore_no_transfer_files, boolean, "ignore_no_transfer_files", "0", NULL, "0")             \
    OPT(rate_events, boolean, "rate_events", "1", NULL, "0")                                       \
    OPT(node_registration, boolean, "node_registration", "1", NULL, "0")                           \
    OPT(buffer_capacity, u_int32_t, "buffer_capacity", "150000", "0;Unlimited:0xFFFFFFFF", "0")

ZV_BEGIN_DECLS

/*
 * The database option set (class "database", mask 0x100). Fields: adapter
 * ("mysql"); server address ("127.0.0.1"); port (4406); user, password and
 * database_name (NULL when absent; the password is a secret: never log it);
 * threads (1); exit_on_database_error (0/1, 0); session_progress (1) and
 * its interval (1); file_events, file_progress, file_errors (1);
 * file_progress_interval (1); files_per_session (0); ignore_empty_files,
 * ignore_skipped_files, ignore_no_transfer_files (0); rate_events,
 * node_registration (1); buffer_capacity: events buffered (150000;
 * "Unlimited" is 4294967295).
 */
typedef struct zv_uac_database_option_set {
    zv_uac_base_option_set_t base;
    ZV_UAC_DATABASE_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_DATABASE_OPTIONS)
} zv_uac_database_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_database_option_set_vftbl;

/*
 * Reads the set from the top-level database elements of |set| (at most 100;
 * elements inside user or group sections are not seen; NULL |set|: all
 * defaults) into |object|, or a new zeroed record when |object| is NULL.
 * Values that do not convert keep their defaults and add warnings
 * (EUACPARSE). Returns the set (object_destroy), or NULL when the record
 * cannot be allocated.
 */
zv_uac_database_option_set_t *
create_object_zv_uac_database_option_set(zv_uac_database_option_set_t *object,
                                         zv_uac_conf_file_set_t *set);

/* As above, with the caller's |vars| (kept by the caller) added to the set's variables. */
zv_uac_database_option_set_t *
create_object_zv_uac_database_option_set_param(zv_uac_database_option_set_t *object,
                                               zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_DATABASE_H */
