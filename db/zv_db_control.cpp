/*
 * zv_db_control.cpp - transactions and server commands of the key-value
 * client.
 */
#include "zv_db_control.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"

using namespace zvdb;

namespace {

// Logs at the fixed level ZV_DB_LOG_ERR and hands |rc| back, so a caller can return the call
// itself. |what| is printed through "%s" and needs no errno text of its own.
int server_fail(const zv_db_ctx_t *ctx, int rc, const char *what) {
    _log_message(ctx, 1, ZV_DB_LOG_ERR, "%s, errno=%d", what, rc);
    return rc;
}

// Sends |command| (no arguments) and wants any reply but an error.
int plain(zv_db_ctx_t *ctx, const char *command) {
    // |command| is used as the format string, so it must not hold a '%'.
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, command);
    Reply r(raw);
    return rc;
}

} // namespace

extern "C" {

// No mark is set here, so pairing this with zv_db_trans_exec or zv_db_trans_discard is the
// caller's task. The context lock covers single commands: what another thread sends on the same
// link before EXEC joins the transaction.
int zv_db_trans_start(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return 0;
    int rc = _redis_nr_command(ctx, "MULTI");
    if (rc != 0)
        return fail(ctx, rc, "could not initiate transaction, errno=%d", rc);
    return 0;
}

int zv_db_trans_exec(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return 0;
    int rc = _redis_nr_command(ctx, "EXEC");
    if (rc != 0)
        return fail(ctx, rc, "could not execute transaction, errno=%d", rc);
    return 0;
}

// The server answers DISCARD with an error when no MULTI is open, which comes back as a failure
// here.
int zv_db_trans_discard(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return 0;
    int rc = _redis_nr_command(ctx, "DISCARD");
    if (rc != 0)
        return fail(ctx, rc, "could not discard transaction, errno=%d", rc);
    return 0;
}

// A return of 0 means that the server accepted the background save, not that the data is on disk.
int zv_db_save(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    int rc = plain(ctx, "BGSAVE");
    return rc ? server_fail(ctx, rc, "could not save DB to disk") : 0;
}

int zv_db_save_sync(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    // The reply comes only when the save is done, and SAVE is not among the commands with a wait
    // of their own. With the default bound of 5000 ms, a save that takes 8 seconds fails here and
    // leaves the link failed; raise the bound first for large data.
    int rc = plain(ctx, "SAVE");
    return rc ? server_fail(ctx, rc, "could not synchronously save DB to disk") : 0;
}

int zv_db_flush_all(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    int rc = plain(ctx, "FLUSHALL");
    return rc ? server_fail(ctx, rc, "could not flush redis") : 0;
}

// The numbered database is emptied whole, with the keys of every logical table sharing it. The
// server goes by the selection made on this link, which a reconnect does not restore.
int zv_db_flush_db(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    int rc = plain(ctx, "FLUSHDB");
    return rc ? server_fail(ctx, rc, "could not flush DB") : 0;
}

int zv_db_info(zv_db_ctx_t *ctx, const char *section, char **text) {
    if (!ctx || !text)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "INFO %s", section ? section : "default");
    // No Reply owns |raw| yet, so a reply of the wrong type is freed by hand; the rc set here then
    // returns before |raw| is used again.
    if (rc == 0 && raw && raw->type != REDIS_REPLY_STRING && raw->type != REDIS_REPLY_STATUS) {
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return fail(ctx, rc, "could not get DB server info, errno=%d", rc);
    // Success without a reply leaves |*text| as it was, so callers should set it to NULL
    // beforehand, as zv_db_is_loading does.
    if (!raw)
        return 0;
    Reply r(raw);
    *text = take_text(r.get(), nullptr);
    return 0;
}

int zv_db_is_loading(zv_db_ctx_t *ctx, int *loading) {
    if (!ctx || !loading)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    char *text = nullptr;
    int rc = zv_db_info(ctx, "persistence", &text);
    if (rc != 0)
        return fail(ctx, rc, "could not check if DB server is loading, errno=%d", rc);
    if (!text)
        return 0; // queued
    // The leading newline ties the match to the start of a line; a field such as "async_loading:"
    // would otherwise match too.
    const char *line = strstr(text, "\nloading:");
    rc = 0;
    if (!line) {
        rc = fail(ctx, EINVAL, "could not find DB server loading info, errno=%d", 0);
    } else {
        // For "\nloading:1" this reads the '1' just after the colon, giving 1. At the end of the
        // text it reads the terminating zero, which is refused below.
        const char c = line[strlen("\nloading:")];
        if (c == '0' || c == '1')
            *loading = c - '0';
        else
            rc = fail(ctx, EINVAL, "encountered invalid DB server loading info, errno=%d", 0);
    }
    free(text);
    return rc;
}

int zv_db_time(zv_db_ctx_t *ctx, uint64_t time[2]) {
    if (!ctx || !time)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "TIME");
    if (rc != 0)
        return fail(ctx, rc, "could not get DB server time, errno=%d", rc);
    if (!raw)
        return 0;
    Reply r(raw);
    // The element count is tested before the elements are touched, and their types before |str| is
    // read. The replies "1700000000" and "250000" give time[0] = 1700000000 and time[1] = 250000.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING || r->element[1]->type != REDIS_REPLY_STRING)
        return fail(ctx, EINVAL, "could not read DB server time");
    time[0] = strtoull(r->element[0]->str, nullptr, 10);
    time[1] = strtoull(r->element[1]->str, nullptr, 10);
    return 0;
}

int zv_db_config_set(zv_db_ctx_t *ctx, const char *parameter, const char *value) {
    if (!ctx || !parameter || !value)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "CONFIG SET %s %s", parameter, value);
    Reply r(raw);
    // Name only the parameter here: the value can be a password, as with "requirepass".
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not set config param='%s', errno=%d", parameter,
                     rc);
    return rc;
}

int zv_db_slaveof(zv_db_ctx_t *ctx, const char *address) {
    if (!ctx || !address)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    char *copy = strdup(address);
    if (!copy) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not allocate addr");
        return ENOMEM;
    }
    // "db1:6379" becomes "db1" and "6379", while ":6379" and "db1:" are refused. The space is
    // tried only when there is no colon, which lets "no one" through as two words.
    char *sep = strchr(copy, ':');
    if (!sep)
        sep = strchr(copy, ' ');
    if (!sep || sep == copy || sep[1] == '\0') {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "encountered invalid master DB address='%s'", address);
        free(copy);
        return EINVAL;
    }
    *sep = '\0';
    redisReply *raw = nullptr;
    // Both arguments point into |copy|, so it is freed only after the command. The log line uses
    // |address| because |copy| now ends at the separator.
    int rc = _redis_command(ctx, &raw, "SLAVEOF %s %s", copy, sep + 1);
    Reply r(raw);
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR,
                     "could not set DB server as slave to master='%s', errno=%d", address, rc);
    free(copy);
    return rc;
}

} // extern "C"
