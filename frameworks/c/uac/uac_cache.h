/*
 * uac_cache.h - the master configuration, the option sets built from it,
 * and the configuration lock.
 *
 * The process has one master configuration: the file set loaded from
 * zevora.conf and its conf.d folder. zv_load_conf_file loads (and
 * zv_reload_conf_file reloads) it; the getters hand out option sets built
 * from it on first request and kept, owned by the cache, until the next
 * successful load: the server, client, HTTP server and security sets, and
 * one user set per user name asked for. Callers must not end these sets,
 * nor keep them across a load.
 *
 * A load that fails keeps the running configuration and its sets untouched
 * and reports why; only a successful load replaces them.
 *
 * Locking: the configuration lock (counted; initialised by a host with
 * zv_uac_common_init, never by the library) is taken by zv_load_conf_file
 * once initialised; it is recursive, so a caller that holds it may load.
 * The getters do not take it: a caller that may race with a load holds
 * zv_uac_common_acquire around the getter and its use of the set. Without
 * an initialised lock the caller must make sure no other thread uses the
 * configuration during a load. The getters serialise the building of the
 * cached sets among themselves (lock order: configuration lock, then the
 * cache's own).
 */
#ifndef UAC_CACHE_H
#define UAC_CACHE_H

#include <stdint.h>

#include "parse_config_options_client.h"
#include "parse_config_options_http_server.h"
#include "parse_config_options_server.h"
#include "parse_config_options_user.h"
#include "uac.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Longest remembered configuration path or XML text (bytes, with the terminator). */
#define ZV_UAC_CONF_PATH_SIZE 16384

/* ---- Configuration lock ---- */

/* The first call initialises the lock (its error is returned); later calls count one more user.
 * Returns 0. */
ZV_EXPORT int zv_uac_common_init(void);

/*
 * Counts one user less; the last one destroys the lock (its result is
 * returned). EINVAL when the lock is not initialised; else 0.
 */
ZV_EXPORT int zv_uac_common_deinit(void);

/* Take or give the configuration lock. 0, the mutex's error, or EINVAL when not initialised. */
ZV_EXPORT int zv_uac_common_acquire(void);
ZV_EXPORT int zv_uac_common_release(void);

/* ---- Loading ---- */

/*
 * Loads the master configuration from |path|: a file path, or XML text
 * beginning with '<'; NULL looks for "zevora.conf" from the directory
 * |base| (NULL: the executable's) in the order of zv_uac_find_conf_file.
 * The conf.d folder beside the main file is read with it. On success the
 * cached sets and the previous master set are released, the new set
 * becomes the master, the group table is rebuilt from it, and its path and
 * modification time are remembered. On failure everything running stays as
 * it was.
 * Returns 0; ENOENT when no configuration is found from |base|; EBUFFER
 * when |path| has 16384 bytes or more; ENOENT when the configuration does
 * not load, whatever the reason: the reason found for the main file (file
 * not found, access denied, not a file, malformed XML or another version)
 * is logged with the path and its code; the group table's error (ENOMEM),
 * the previous configuration then restored.
 */
ZV_EXPORT int zv_load_conf_file(const char *path, const char *base);

/*
 * zv_load_conf_file with the path (or XML text) of the last successful
 * load (also after zv_release_conf_objects). ENOENT when nothing was loaded.
 */
ZV_EXPORT int zv_reload_conf_file(void);

/*
 * Ends every cached set, releases the master set and clears the group
 * table. Returns 0.
 */
ZV_EXPORT int zv_release_conf_objects(void);

/*
 * When a modification time is known, logs at ERR "Conf file %s has been
 * updated since last restart" when the file is newer than at its load, or
 * "Unable to check conf file %s time" when it cannot be examined. Returns 0.
 */
ZV_EXPORT int zv_check_conf_file_time(void);

/* The master file set, or NULL. */
ZV_EXPORT zv_uac_conf_file_set_t *zv_get_conf_file_set(void);

/* "None" before a successful load, "<Hard coded XML>" for XML text, else the path last loaded.
 * Valid until the next load. */
ZV_EXPORT const char *zv_describe_current_conf_source(void);

/* ---- Cached option sets ----
 * Each stores the set at |*out| (NULL when it cannot be built) and returns
 * 0; EINVAL for a NULL |out|. The sets are owned by the cache.
 */
ZV_EXPORT int zv_get_server_option_set(zv_uac_server_option_set_t **out);
ZV_EXPORT int zv_get_client_option_set(zv_uac_client_option_set_t **out);
ZV_EXPORT int zv_get_http_server_option_set(zv_uac_http_server_option_set_t **out);

/*
 * The user set of |user| (every realm), built on the first request for
 * that name and kept until the next load; a set built for one name is
 * never handed out for another. NULL |user|: the set of no user (defaults
 * only), kept likewise.
 */
ZV_EXPORT int zv_get_user_option_set(zv_uac_user_option_set_t **out, const char *user);

/*
 * The security set: a server set (|side| 0) or a client set (any other
 * side), built on first request and kept apart from the server and client
 * caches; |out| may be NULL. The first side asked for (other than -1) is
 * fixed for the process, also across loads; |side| -1 asks for the set of
 * the side already fixed.
 * Returns 0; ENOENT for -1 when no set is cached yet; EINVAL ("Inconsistent
 * client vs. server security source requests") when |side| differs from the
 * fixed one.
 */
ZV_EXPORT int zv_get_security_option_set(void **out, int side);

/*
 * The session's rate-policy code of a policy lookup value of the user set:
 * 0 (fixed or any) gives 0, 3 (high) 3, 4 (fair or regular) 4, 5 (low or
 * trickle) 5; 1, 2 and anything else -1.
 */
ZV_EXPORT int zv_uac_translate_policy(int32_t value);

ZV_END_DECLS

#endif /* UAC_CACHE_H */
