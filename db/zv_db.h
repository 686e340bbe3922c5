/*
 * zv_db.h - the key-value client: one context per link to a redis-protocol
 * key-value server, its start spec, opening and closing, database and
 * logical-table selection and the context logger.
 *
 * The typed command families live in zv_db_keys.h (keys and strings),
 * zv_db_hash.h, zv_db_list.h, zv_db_set.h (sets), zv_db_zset.h (sorted
 * sets), zv_db_pubsub.h (publish and subscribe) and zv_db_control.h
 * (transactions, server commands); returned values and their release in
 * zv_db_reply.h; ids and named locks in zv_db_lock.h; pipelines, scripts
 * and table maintenance in zv_db_script.h; the local server in
 * zv_db_server.h.
 *
 * Results: 0, a system errno value (EIO, ENOMEM, EINVAL, EINPROGRESS,
 * ENOTSUP, ENOTCONN, ETIMEDOUT) or a program code of zv_errors.h (EUNIMPL,
 * EINTERNAL1). An error reply from the server, or no reply where one is
 * needed, gives EINVAL; the server's error text is not passed on.
 *
 * The server's listener: when a link reaches a server on this machine, its
 * far end is checked (zv_sockpeer.h) before anything is sent, the password
 * above all: it must be a socket owned by the account this process runs as,
 * or by root (which can act as any account anyway). A listener of another
 * account (one that took the port while the server was down) is refused
 * with EACCES and its port and owner logged. A server on another machine
 * cannot be checked this way and is taken as configured.
 *
 * Command bound: every command waits for its reply at most the link's
 * command time-out (ZV_DB_COMMAND_TIMEOUT_MS unless changed with
 * zv_db_set_command_timeout); a server that accepted and then went silent
 * fails the command (EINVAL) and leaves the link failed, so later commands
 * fail at once until a reconnect. Under that default bound, commands that
 * wait at the server by their nature get their own wait on top: the
 * blocking list pops (their seconds; no bound for 0), the subscriber's
 * message reads and SHUTDOWN (no bound). A bound a caller chose with
 * zv_db_set_command_timeout holds for those too.
 *
 * Threads: a context opened with ZV_DB_OPEN_THREADSAFE serialises each
 * command, from sending to its reply, under its own error-checking lock
 * (held across blocking waits). Lock order: a context lock, then the local
 * server's settings lock (zv_db_server.h), then the process logger's; no
 * context lock is taken while another is held. A context opened without
 * the flag belongs to one thread at a time. Sequences of commands are not
 * atomic.
 */
#ifndef ZV_DB_H
#define ZV_DB_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

struct redisContext;

/* Server types. */
#define ZV_DB_TYPE_REDIS 0     /* "redis": every operation */
#define ZV_DB_TYPE_PLEXSTORE 1 /* "plexstore": scale-out store, some commands refused */

/* Bits of zv_db_ctx_t.flags. */
#define ZV_DB_FLAG_PIPELINE 2 /* commands are queued, see zv_db_script.h */
#define ZV_DB_FLAG_QUIET 4    /* informational lines are not logged */

/* Bits of the |open_flags| of zv_db_open; 0 stands for THREADSAFE | LOGGING. */
#define ZV_DB_OPEN_THREADSAFE 1 /* the context's own lock serialises its commands */
#define ZV_DB_OPEN_LOCALONLY 2  /* a host that is not this machine is refused */
#define ZV_DB_OPEN_LOGGING 4    /* failures and events are logged through the context */
#define ZV_DB_OPEN_QUIET 8      /* ZV_DB_FLAG_QUIET */

/* Levels of the context logger (zv_db_ctx_t.log and explicit levels). */
#define ZV_DB_LOG_SILENT 0 /* nothing at all is logged through the context */
#define ZV_DB_LOG_DBG1 1   /* DBG line when zv_dbg_level() > 0 */
#define ZV_DB_LOG_DBG2 2   /* DBG line when zv_dbg_level() >= 2; the context level */
#define ZV_DB_LOG_ERR 5    /* ERR line */
#define ZV_DB_LOG_LOG 6    /* LOG line */

/* Command bound of every new link (ms): how long a command waits for its reply. */
#define ZV_DB_COMMAND_TIMEOUT_MS 5000

/* Size of the buffer of a start spec built by zv_db_create_spec for the node databases. */
#define ZV_DB_SPEC_SIZE 128
/* Size of zv_db_ctx_t.table_set_key and zv_db_ctx_t.log_name. */
#define ZV_DB_TABLE_SET_KEY_SIZE 64
#define ZV_DB_LOG_NAME_SIZE 4096

/* The logical tables sharing one numbered database; the value is the index callers pass. */
typedef enum zv_db_table {
    ZV_DB_TABLE_NONE = 0,  /* "none": no table (after open) */
    ZV_DB_TABLE_ADMIN = 1, /* "admin" */
    ZV_DB_TABLE_KERNO = 2, /* "kerno" */
    ZV_DB_TABLE_AUTH = 3,  /* "auth" */
    ZV_DB_TABLE_EVNT = 4,  /* "evnt" */
    ZV_DB_TABLE_FP = 5,    /* "fp" */
    ZV_DB_TABLE_XFER = 6   /* "xfer" */
} zv_db_table_t;
#define ZV_DB_TABLE_COUNT 7

/* The link record of a context, owned by it. */
typedef struct zv_db_conn {
    char *host;                  /* heap copy of the spec's host */
    uint16_t port;               /* the spec's port */
    int64_t timeout_sec;         /* connect time-out, seconds (the spec's fourth field) */
    int32_t timeout_usec;        /* connect time-out, microseconds; always 0 */
    struct redisContext *link;   /* the server link; NULL when none could be made */
    uint64_t command_timeout_ms; /* bound of each command, ms (0: none); kept over reconnects */
    int32_t command_timeout_set; /* 1 once zv_db_set_command_timeout chose the bound */
} zv_db_conn_t;

/* One link to a key-value server; allocated by zv_db_open, freed by zv_db_close. */
typedef struct zv_db_ctx {
    uint32_t type; /* ZV_DB_TYPE_*; the command path refuses other values (EUNIMPL) */
    int32_t flags; /* ZV_DB_FLAG_* bits */
    char *spec;    /* heap copy of the start spec the context was opened with */
    int32_t db;    /* numbered database selected; 0 after open */
    int32_t table; /* current logical table (zv_db_table_t); 0 after open */
    char table_set_key[ZV_DB_TABLE_SET_KEY_SIZE]; /* "tbl:<table name>:{set}" */
    int32_t log;                        /* ZV_DB_LOG_SILENT or ZV_DB_LOG_DBG2 (the context level) */
    char log_name[ZV_DB_LOG_NAME_SIZE]; /* prefix of every line; "zv_db_lib" by default */
    zv_mutex_t lock;                    /* initialised only for thread-safe contexts */
    zv_mutex_t *lockp;                  /* &lock for a thread-safe context, else NULL */
    int *server_pid;    /* heap slot set only on the context that owns the local server */
    zv_db_conn_t *conn; /* the link record */
} zv_db_ctx_t;

/*
 * Name of the logical table |table| ("none", "admin", ...), or NULL for an
 * index outside 0..6.
 */
ZV_EXPORT const char *zv_db_table_name(int table);

/*
 * Formats the start spec "type:<type text>:url:<host>:<port>:<timeout>"
 * into |buf| (|size| bytes, cut to fit). |type| 0 is "redis", 1 "plexstore".
 * Returns 0; EINVAL for a NULL |buf| or |host|, |size| 0, a negative |type|,
 * a |port| of 0 or less or a negative |connect_timeout|, or a host holding
 * ':' (the spec could not be read back); ENOTSUP for |type| above 1.
 */
ZV_EXPORT int zv_db_create_spec(char *buf, size_t size, int type, const char *host, int port,
                                int connect_timeout);

/*
 * Opens a context for the start spec |spec| and stores it in |*ctx_out|.
 * |open_flags| are ZV_DB_OPEN_* bits (0 means THREADSAFE | LOGGING);
 * |log_name| prefixes the context's log lines (NULL: "zv_db_lib");
 * |password| (NULL or empty for none) is sent with AUTH after connecting.
 *
 * The link gets the command bound ZV_DB_COMMAND_TIMEOUT_MS before AUTH.
 *
 * Returns 0 with a connected context. Errors with *ctx_out cleared (nothing
 * to free): EINVAL for a NULL |spec| or |ctx_out|, a spec without its four
 * fields ("invalid start spec: %s"), an unknown type, a non-local host
 * with ZV_DB_OPEN_LOCALONLY, no link at all or a command bound that could
 * not be set; ENOMEM; the local-host check's error; EACCES when the server's
 * listener is on this machine and not this node's own (see the top: nothing
 * was sent); the listener check's error; a failed connection mapped from the
 * link's error (EIO for an I/O error such as a refused connection, ENOTCONN
 * at end of file, EINTERNAL1 for a protocol error, ENOMEM, else EUNIMPL).
 * Errors with the connected context left in *ctx_out (the caller closes
 * it): ENOTSUP for a password on a plexstore context; the AUTH failure.
 */
ZV_EXPORT int zv_db_open(const char *spec, const char *password, const char *log_name,
                         int open_flags, zv_db_ctx_t **ctx_out);

/*
 * Authenticates the link with |password| ("AUTH"). The password is never
 * logged. Returns 0; EINVAL for NULL arguments, a refused password or a
 * dropped link; ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_auth(zv_db_ctx_t *ctx, const char *password);

/*
 * Sends "QUIT" and frees |ctx| in every case. Returns the QUIT result
 * (EINVAL when the link is gone); EINVAL for NULL.
 */
ZV_EXPORT int zv_db_close(zv_db_ctx_t *ctx);

/*
 * Replaces the link by a new connection to the same host, port and time-out
 * (the old one is sent "QUIT" and freed), with the same listener check and
 * command bound as at open. The database selection on the server is not
 * restored; ctx->db keeps its value. Returns 0 when the new link works;
 * EINVAL otherwise (the context keeps the failed link, or none after a
 * refused listener, and its commands fail until a later reconnect
 * succeeds), for NULL or a bad type.
 */
ZV_EXPORT int zv_db_reconnect(zv_db_ctx_t *ctx);

/* Sends "PING". Returns 0; EINVAL (logged "could not ping DB, errno=%d"). */
ZV_EXPORT int zv_db_ping(zv_db_ctx_t *ctx);

/*
 * Selects the numbered database |db| ("SELECT"); nothing is sent when it is
 * already current. Returns 0; the command's error with ctx->db unchanged
 * (logged "could not switch to DB=%d"); EINVAL for NULL.
 */
ZV_EXPORT int zv_db_select_db(zv_db_ctx_t *ctx, int db);

/*
 * Makes |table| (0..6) the current logical table: written keys are then
 * registered in "tbl:<name>:{set}". Nothing is sent. Returns 0; EINVAL for
 * NULL or a table outside 0..6.
 */
ZV_EXPORT int zv_db_select_table(zv_db_ctx_t *ctx, int table);

/*
 * Sets the link's command time-out to |milliseconds| (0: none) in place of
 * the default bound; it then holds for every command and wait, blocking
 * ones too, and a reconnect keeps it. Returns 0; EINVAL when the context or
 * its link is missing or the time-out cannot be set.
 */
ZV_EXPORT int zv_db_set_command_timeout(zv_db_ctx_t *ctx, uint64_t milliseconds);

/*
 * The common refusal of a command the client does not carry: logs "does not
 * support non-portable command='%s'" and returns EUNIMPL for a known type;
 * EINVAL for NULL arguments or another type.
 */
ZV_EXPORT int zv_db_np(zv_db_ctx_t *ctx, const char *command);

ZV_END_DECLS

#endif /* ZV_DB_H */
