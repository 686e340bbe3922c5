/*
 * zv_db_control.h - transactions and server commands of the key-value
 * client. The conventions of every family are at the top of zv_db_keys.h;
 * the server commands log their failures as ERR lines (level 5).
 */
#ifndef ZV_DB_CONTROL_H
#define ZV_DB_CONTROL_H

#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/*
 * "MULTI", "EXEC" and "DISCARD": the commands sent between MULTI and EXEC
 * are queued by the server (each answers "QUEUED") and run together at
 * EXEC; their results are discarded. A transaction the server refuses at
 * EXEC gives EINVAL. On plexstore the three return 0 without sending, so
 * the commands run one by one.
 */
ZV_EXPORT int zv_db_trans_start(zv_db_ctx_t *ctx);
ZV_EXPORT int zv_db_trans_exec(zv_db_ctx_t *ctx);
ZV_EXPORT int zv_db_trans_discard(zv_db_ctx_t *ctx);

/* "BGSAVE": starts a background save. */
ZV_EXPORT int zv_db_save(zv_db_ctx_t *ctx);

/* "SAVE": saves and returns when done. ENOTSUP on plexstore. */
ZV_EXPORT int zv_db_save_sync(zv_db_ctx_t *ctx);

/* "FLUSHALL" (every numbered database) and "FLUSHDB" (the selected one). */
ZV_EXPORT int zv_db_flush_all(zv_db_ctx_t *ctx);
ZV_EXPORT int zv_db_flush_db(zv_db_ctx_t *ctx);

/* "INFO |section|" (NULL: "default"): the report text in |*text|, freed by the caller. */
ZV_EXPORT int zv_db_info(zv_db_ctx_t *ctx, const char *section, char **text);

/*
 * Whether the server is still loading its data: |*loading| 1 or 0 from the
 * "loading:" line of "INFO persistence". EINVAL when the line is missing or
 * holds another value; ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_is_loading(zv_db_ctx_t *ctx, int *loading);

/*
 * "TIME": the server's clock as |time|[0] seconds and |time|[1]
 * microseconds. EINVAL for a NULL |time| or a reply of another shape;
 * ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_time(zv_db_ctx_t *ctx, uint64_t time[2]);

/* "CONFIG SET |parameter| |value|" (the value is never logged). ENOTSUP on plexstore. */
ZV_EXPORT int zv_db_config_set(zv_db_ctx_t *ctx, const char *parameter, const char *value);

/*
 * "SLAVEOF <host> <port>" from |address| "host:port" or "host port" (split
 * at the first ':' or, without one, the first space; neither part may be
 * empty, so "no one" stops replication). EINVAL for another address;
 * ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_slaveof(zv_db_ctx_t *ctx, const char *address);

ZV_END_DECLS

#endif /* ZV_DB_CONTROL_H */
