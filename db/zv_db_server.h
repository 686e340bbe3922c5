/*
 * zv_db_server.h - the local key-value server: where its program, data
 * directory, pid file and password file are, starting it with its
 * configuration, reading its pid, and stopping it.
 *
 * The server program "zevoraredisd" is looked for in the installation
 * root's "sbin", then "bin" directory; it is a separate executable that is
 * run, never linked. On Debian it is redis-server: an installation links
 * "<root>/sbin/zevoraredisd" to /usr/bin/redis-server (the test fixtures
 * do the same). It is started directly (no shell) in a session of its
 * own with the standard streams on /dev/null except its standard input,
 * which carries its whole configuration: the caller's extra directives,
 * then the defaults (port, timeout, daemonize, pidfile, dir, dbfilename,
 * save), then the password. The program daemonises itself and writes its
 * pid file "<root>/var/run/redis.<port>.pid".
 *
 * Every local server requires a password: it is generated on first use
 * (48 hex digits from the system's random source) and kept in
 * "<root>/var/redis.<port>.pass", readable only by its owner. Every client
 * of the local server opens its context with it (zv_db_get_password).
 *
 * Server types are texts: where an operation says "redis" it wants exactly
 * that text; where it says "redis..." any text beginning with "redis".
 *
 * Process-wide settings (root, program path, data directory) are meant to
 * be set up once by the thread that opens the admin database; they are
 * guarded by one lock, so concurrent calls are safe. That lock is taken
 * after a context lock (a stop holds the context lock throughout) and holds
 * no other lock itself.
 */
#ifndef ZV_DB_SERVER_H
#define ZV_DB_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* The server program's file name. */
#define ZV_DB_SERVER_PROGRAM "zevoraredisd"
/* The port standing for 0 in file names and starts. */
#define ZV_DB_SERVER_DEFAULT_PORT 31415
/* Most extra configuration lines of a start. */
#define ZV_DB_SERVER_PARAMS_MAX 127
/* Size of a pid-file path buffer. */
#define ZV_DB_PIDFILE_PATH_SIZE 2048
/* Size of a buffer that holds a local server's password and its terminator. */
#define ZV_DB_PASSWORD_SIZE 64

/* Bits of the |flags| of zv_db_server_stop. */
#define ZV_DB_STOP_SIGNAL 1 /* also signal the server process known to the context */
#define ZV_DB_STOP_SAVE 2   /* the server saves its data before it stops */

/* Settings readable with zv_db_server_setting. */
#define ZV_DB_SETTING_ROOT 0    /* installation root */
#define ZV_DB_SETTING_PROGRAM 1 /* server program path */
#define ZV_DB_SETTING_DIR 2     /* data directory */

/* The caller's extra configuration lines of a start: "<directive> <value>" each. */
typedef struct zv_db_server_params {
    uint64_t count;                             /* number of lines used */
    const char *lines[ZV_DB_SERVER_PARAMS_MAX]; /* the lines, not owned */
} zv_db_server_params_t;

/*
 * Sets the installation root used for the program, the data directory, the
 * pid file and the password file. |type| must be "redis" and |root| not
 * empty. Returns 0; EINVAL otherwise; ENAMETOOLONG for a root of 4096
 * characters or more.
 */
ZV_EXPORT int zv_db_set_platf_root(const char *type, const char *root);

/*
 * Finds the server program once per process: "<root>/sbin/zevoraredisd",
 * else "<root>/bin/zevoraredisd" (the root from zv_db_set_platf_root, else
 * the product's installation root); the bare name, found through PATH at
 * start, when no root is known. |type| "redis...". Returns 0; ENOENT when
 * neither candidate exists; EINVAL for another type.
 */
ZV_EXPORT int zv_db_get_program_path(const char *type);

/*
 * Sets the data directory to "<root>/var/" unless one is set, and creates
 * its "run" directory (mode 0775, with missing parents). |type| "redis...".
 * Returns 0; the root's or the directory creation's error; EINVAL.
 */
ZV_EXPORT int zv_db_get_dir(const char *type);

/*
 * Sets the data directory to |directory|, with its first "$(hostname)"
 * replaced by this machine's host name, and creates its "run" directory.
 * |type| must be "redis". Returns 0; EINVAL for another type, an empty
 * directory or one holding a line break; ENAMETOOLONG past 2047
 * characters; ENOMEM when the host name cannot be read; the directory
 * creation's error.
 */
ZV_EXPORT int zv_db_set_dir(const char *type, const char *directory);

/*
 * Copies a process-wide setting (ZV_DB_SETTING_*) into |buf|; empty when it
 * is not set yet. Returns 0; EINVAL; EBUFFER when cut.
 */
ZV_EXPORT int zv_db_server_setting(int which, char *buf, size_t size);

/*
 * Writes "<root>/var/run/redis.<port>.pid" (|port| 0 stands for 31415)
 * into |buf| of ZV_DB_PIDFILE_PATH_SIZE bytes. Returns 0; ENOENT when the
 * root does not exist; EINVAL for NULL or a path that does not fit; the
 * root's error.
 */
int pidfile_pname_gen(char *buf, int port);

/*
 * Creates the pid file of |port| for the calling process (its pid and a
 * newline, mode 0644) unless one exists. |type| must be "redis". Returns 0
 * when created; 1 when a pid file exists (left alone); EINVAL for another
 * type; the path's or the file's error.
 */
int create_pidfile(const char *type, int port);

/*
 * The password of the local server on |port| (0 stands for 31415) into
 * |buf|, generating and storing it (mode 0600) when there is none yet.
 * |type| "redis...". Returns 0; EINVAL for another type or NULL; EBUFFER
 * when |size| is below ZV_DB_PASSWORD_SIZE; EPERM when the password file is
 * not a regular file of this user readable only by its owner; EINVAL for a
 * file holding no usable password; the file system's error. The password
 * is never logged.
 */
ZV_EXPORT int zv_db_get_password(const char *type, int port, char *buf, size_t size);

/*
 * Starts a server for the type and port of the start |spec|, bound to the
 * loopback address 127.0.0.1, as zv_db_start_server_cust_params. EINVAL
 * with "invalid start spec: %s" for a spec that does not parse.
 */
ZV_EXPORT int zv_db_start_server(const char *spec, int *pid_slot);

/* As zv_db_start_server, bound to |address| (a "bind" line; NULL: none, all interfaces). */
ZV_EXPORT int zv_db_start_server_with_bind(const char *spec, const char *address, int *pid_slot);

/*
 * As zv_db_start_server_cust_params with the NULL-terminated list of extra
 * lines after |pid_slot|. EINVAL for more than 127 lines.
 */
ZV_EXPORT int zv_db_start_server_params(const char *type, int port, int *pid_slot, ...);

/*
 * Starts the local server of |type| ("redis...") on |port| (0: 31415) with
 * the extra configuration lines |params|. A line naming one of the seven
 * default directives (the name followed by a space) replaces that default;
 * the others go before the defaults. The password line always comes last.
 *
 * Waits (polling every 10 ms, at most about 60 s) until the started
 * process has handed over to the daemon, logging its progress. When
 * |pid_slot| is not NULL it receives the daemon's pid once its pid file
 * names a process running the server program (checked for up to 5 s), else
 * 0. Whether the server answers is found out by connecting to it.
 *
 * Returns 0 once the server process was started and given its
 * configuration. Errors: EINVAL for NULL |type| or |params|, more than 127
 * lines, a line holding a line break, or a port outside 0..65535; ENOTSUP
 * for a type not beginning with "redis"; ENOENT when the program is
 * missing; EBUFFER when the configuration does not fit its 2048-byte extra
 * part or its 4096 bytes in all; the directory, password or process
 * creation's error; EPIPE when the configuration could not be delivered.
 */
ZV_EXPORT int zv_db_start_server_cust_params(const char *type, int port, int *pid_slot,
                                             const zv_db_server_params_t *params);

/*
 * Starts a server for the context's own spec (its pid goes to the
 * context's server pid slot when it has one). EINVAL without a spec ("has
 * no DB spec"); the start's error ("could not start DB server").
 */
ZV_EXPORT int zv_db_server_start(zv_db_ctx_t *ctx);

/*
 * Stops the server behind |ctx|, holding the context lock throughout. For
 * a server on this machine the link is checked with PING and "SHUTDOWN"
 * (or "SHUTDOWN SAVE" with ZV_DB_STOP_SAVE) is sent, its answer awaited
 * without the default command bound (the PING has it); the server closing the
 * link counts as success. With ZV_DB_STOP_SIGNAL the pid in the context's
 * server pid slot is then sent SIGTERM, only while that process still runs
 * the server program, and the slot is cleared. A server on another machine
 * is only sent "QUIT" and keeps running. The context stays allocated.
 *
 * Returns 0; EINVAL for NULL, a type above 1, a missing or dropped link or
 * a refused SHUTDOWN; ENOTSUP on plexstore; the local-host check's error.
 */
ZV_EXPORT int zv_db_server_stop(zv_db_ctx_t *ctx, int flags);

/* zv_db_server_stop, then frees |ctx| in every case. Returns the stop's result. */
ZV_EXPORT int zv_db_stop_server(zv_db_ctx_t *ctx, int flags);

/* Returns |ctxp| when *|ctxp| is a context that owns the local server (its pid slot is set). */
ZV_EXPORT zv_db_ctx_t **zv_db_svrpid_owner(zv_db_ctx_t **ctxp);

/*
 * Reads the pid of the server on |port| from its pid file into |*pid|.
 * Returns 0; ENOENT when there is no pid file ("could not find pidfile");
 * EINTERNAL1 for an empty file or one without a positive number; the
 * open's error; EINVAL for NULL, a type above 1 or a path that cannot be
 * formed.
 */
ZV_EXPORT int zv_db_pid(zv_db_ctx_t *ctx, int port, int *pid);

/* 0 when the pid file of |port| exists; ENOENT when not; EINVAL as zv_db_pid. */
ZV_EXPORT int zv_db_is_available(zv_db_ctx_t *ctx, int port);

ZV_END_DECLS

#endif /* ZV_DB_SERVER_H */
