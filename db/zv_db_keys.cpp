/*
 * zv_db_keys.cpp - key and string families of the key-value client.
 */
#include "zv_db_keys.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "zv_db_internal.h"
#include "zv_db_reply.h"
#include "zv_db_script.h"
#include "zv_db_set.h"
#include "zv_thread.h"

using namespace zvdb;

namespace {

// Moves |src| to |dst| with its time-to-live by dump and restore, then drops
// |src|: the rename of servers without RENAME.
int move_by_dump(zv_db_ctx_t *ctx, const char *src, const char *dst) {
    // The steps run in the order dump, restore, delete, so a failure before the delete leaves the
    // key still stored under |src|. |hex| is the dumped value as text and |ttl| travels with it to
    // the restore.
    char *hex = nullptr;
    uint64_t ttl = 0;
    int rc = zv_db_dump(ctx, src, &hex, &ttl);
    if (rc != 0)
        return rc;
    rc = zv_db_restore(ctx, dst, hex, ttl);
    // Freed before |rc| is looked at, so a failed restore does not leak the dump text.
    free(hex);
    if (rc != 0)
        return rc;
    // By now |dst| holds the value, so a failed delete is logged but the move still returns 0;
    // both keys then exist.
    int drc = _redis_nr_command(ctx, "DEL %s", src);
    if (drc != 0)
        fail(ctx, drc, "could not delete key='%s', errno=%d", src, drc);
    return 0;
}

// Sends a command that only reports success; frees the reply.
int simple_command(zv_db_ctx_t *ctx, const char *fmt, ...) ZV_PRINTF(2, 3);
// The reply's content is not examined: an error reply or a lost link fails, while an integer 0, as
// EXPIRE gives for a missing key, counts as success. |raw| stays NULL when the command is only
// queued.
int simple_command(zv_db_ctx_t *ctx, const char *fmt, ...) {
    redisReply *raw = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, &raw, fmt, false, false, false, kWaitNone, ap);
    va_end(ap);
    if (raw)
        freeReplyObject(raw);
    return rc;
}

// Milliseconds on a clock that setting the system time does not move, so deadlines built from it
// hold. For example 12 s and 345678901 ns give 12345; the rest of the millisecond is cut off.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

extern "C" {

/* ---- Keys ---- */

int zv_db_exists(zv_db_ctx_t *ctx, const char *key, int *exists) {
    if (!ctx || !key || !exists)
        return EINVAL;
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "EXISTS %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not check existence of key='%s', errno=%d", key, rc);
    // In pipeline mode |got| stays false and |*exists| keeps whatever the caller had in it.
    if (got)
        *exists = v != 0;
    return 0;
}

// DEL's count of removed keys is dropped with the reply, so deleting a key that does not exist
// also returns 0.
int zv_db_delete(zv_db_ctx_t *ctx, const char *key) {
    if (!ctx || !key)
        return EINVAL;
    int rc = _redis_nr_command(ctx, "DEL %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not delete key='%s', errno=%d", key, rc);
    return 0;
}

// The three multi-key forms form a chain: this one opens the argument list, the v form turns it
// into an array, and the a form sends the command. |count| must equal the number of trailing const
// char * arguments, since nothing else marks their end.
int zv_db_mdelete(zv_db_ctx_t *ctx, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_vmdelete(ctx, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_vmdelete(zv_db_ctx_t *ctx, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    // Collecting the texts allocates, and this function is called through the C interface, so a
    // failed allocation has to come out as ENOMEM and not as an exception.
    return guarded([&] {
        // Reads through a copy of |ap|, so the caller's list is not advanced and the caller still
        // ends it.
        std::vector<const char *> keys = collect_texts(count, ap);
        return zv_db_amdelete(ctx, keys.data(), count);
    });
}

int zv_db_amdelete(zv_db_ctx_t *ctx, const char *const *keys, size_t count) {
    // all_texts refuses a NULL array, a count of 0 and a NULL element. The last matters because
    // Argv::add calls strlen on each key.
    if (!ctx || !all_texts(keys, count))
        return EINVAL;
    return guarded([&] {
        // The vector borrows the key pointers without copying them, so the keys must stay valid
        // until the command has been handed over.
        Argv a("DEL");
        for (size_t i = 0; i < count; ++i)
            a.add(keys[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        // Takes ownership before |rc| is tested, so the reply is freed on both paths; holding NULL
        // after a queued command does no harm.
        Reply r(raw);
        if (rc != 0)
            return fail(ctx, rc, "could not delete keys, errno=%d", rc);
        return 0;
    });
}

int zv_db_rename(zv_db_ctx_t *ctx, const char *src, const char *dst) {
    if (!ctx || !src || !dst)
        return EINVAL;
    // Equal names must stop here: move_by_dump ends with DEL on |src|, which would then be the key
    // it had just restored. The server is not asked, so a missing key succeeds too.
    if (strcmp(src, dst) == 0)
        return 0;
    int rc = ctx->type == ZV_DB_TYPE_PLEXSTORE ? move_by_dump(ctx, src, dst)
                                               : simple_command(ctx, "RENAME %s %s", src, dst);
    if (rc != 0)
        return fail(ctx, rc, "could not rename src_key='%s' to dst_key='%s', errno=%d", src, dst,
                    rc);
    // Done after the rename has succeeded, so a failed one adds no name to the table's registry
    // set.
    register_key(ctx, dst);
    return 0;
}

int zv_db_renamenx(zv_db_ctx_t *ctx, const char *src, const char *dst, int *renamed) {
    if (!ctx || !src || !dst)
        return EINVAL;
    // The destination is the source itself, so nothing is renamed and the answer is 0 without
    // asking the server.
    if (strcmp(src, dst) == 0) {
        if (renamed)
            *renamed = 0;
        return 0;
    }
    long long v = 0;
    bool got = false;
    int rc;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE) {
        // Without RENAMENX the answer is put together from EXISTS on |dst|. |v| then changes
        // meaning: EXISTS 0 leads to the move and |v| becomes 1 (renamed), while EXISTS 1 moves
        // nothing and |v| becomes 0, so the code below reads it like RENAMENX's own reply.
        rc = int_command(ctx, &v, &got, "EXISTS %s", dst);
        if (rc == 0 && got && v == 0) {
            rc = move_by_dump(ctx, src, dst);
            v = 1;
        } else if (rc == 0 && got) {
            v = 0;
        }
    } else {
        rc = int_command(ctx, &v, &got, "RENAMENX %s %s", src, dst);
    }
    if (rc != 0)
        return fail(ctx, rc, "could not renamenx src_key='%s' to dst_key='%s', errno=%d", src, dst,
                    rc);
    // Also reached when nothing was renamed; adding a name the set already holds changes nothing.
    register_key(ctx, dst);
    if (got && renamed)
        *renamed = v != 0;
    return 0;
}

int zv_db_expire(zv_db_ctx_t *ctx, const char *key, uint64_t seconds) {
    if (!ctx || !key)
        return EINVAL;
    // The text lives in a buffer on the stack, so |s| has to outlast the command call. A value of
    // 0 makes the server delete the key at once.
    const NumText s = utext(seconds);
    int rc = simple_command(ctx, "EXPIRE %s %s", key, s.c_str());
    if (rc != 0)
        return fail(ctx, rc, "could not set TTL=%llu for key='%s', errno=%d",
                    static_cast<unsigned long long>(seconds), key, rc);
    return 0;
}

int zv_db_get_expiration(zv_db_ctx_t *ctx, const char *key, uint64_t *seconds, int *exists) {
    if (!ctx || !key || !seconds || !exists)
        return EINVAL;
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "TTL %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not get TTL for key='%s', errno=%d", key, rc);
    // TTL answers -2 for a missing key and -1 for one that does not expire. So 30 gives seconds 30
    // and exists 1, -1 gives 0 and 1, and -2 gives 0 and 0: the caller needs both outputs to tell
    // the last two apart.
    if (!got)
        return 0;
    *seconds = v > 0 ? static_cast<uint64_t>(v) : 0;
    *exists = v != -2;
    return 0;
}

int zv_db_get_keys(zv_db_ctx_t *ctx, const char *pattern, char ***keys, size_t *count) {
    if (!ctx || !pattern || !keys || !count)
        return EINVAL;
    // The explicit level makes this line come out at ZV_DB_LOG_DBG1 instead of the context's own
    // level. KEYS walks the whole key space in one command, which can hold up a large server;
    // zv_db_scan_db does it in steps.
    _log_message(ctx, 1, ZV_DB_LOG_DBG1, "used redis KEYS");
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "KEYS %s", pattern);
    if (rc != 0)
        return fail(ctx, rc, "could not get keys with pattern='%s', errno=%d", pattern, rc);
    if (!raw)
        return 0;
    Reply r(raw);
    // The texts move into heap arrays that belong to the caller. No match gives NULL and 0, which
    // is still success.
    rc = to_value_list(r.get(), keys, nullptr, count);
    if (rc != 0)
        return fail(ctx, rc, "could not read keys with pattern='%s', errno=%d", pattern, rc);
    return 0;
}

int zv_db_scan_db(zv_db_ctx_t *ctx, uint64_t *cursor, const char *pattern, size_t count,
                  char ***keys, size_t *nkeys) {
    // |pattern| may be NULL and |count| 0, since scan_command fills in "*" and 10, but it
    // dereferences |cursor| without a check. The cursor advances after the keys were converted, so
    // a failed step can be repeated from the same place.
    if (!ctx || !cursor || !keys || !nkeys)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    return scan_command(
        ctx, {"SCAN", "keys", nullptr, nullptr}, cursor, pattern, count,
        [&](redisReply *items) { return to_value_list(items, keys, nullptr, nkeys); });
}

int zv_db_scan_table(zv_db_ctx_t *ctx, uint64_t *cursor, const char *pattern, size_t count,
                     char ***keys, size_t *nkeys) {
    // The context is checked here because its table_set_key is read on the next step. The walk
    // covers the table's registry set, so it yields names added by register_key and not whatever
    // else the key space holds.
    if (!ctx)
        return EINVAL;
    return zv_db_set_scan(ctx, cursor, ctx->table_set_key, pattern, count, keys, nkeys);
}

int zv_db_move(zv_db_ctx_t *ctx, const char *key, int db) {
    if (!ctx || !key)
        return EINVAL;
    const NumText d = utext(static_cast<unsigned int>(db));
    int rc = simple_command(ctx, "MOVE %s %s", key, d.c_str());
    if (rc != 0)
        return fail(ctx, rc, "could not move key='%s' to db=%d, errno=%d", key, db, rc);
    return 0;
}

int zv_db_migrate(zv_db_ctx_t *ctx, const char *host, int port, const char *key, int db,
                  uint64_t timeout) {
    if (!ctx || !host || !key)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    return guarded([&] {
        // |timeout| goes out as given, and MIGRATE counts it in milliseconds, unlike the seconds
        // of the expiry calls.
        const NumText p = itext(port), d = itext(db), t = utext(timeout);
        int rc = simple_command(ctx, "MIGRATE %s %s %s %s %s", host, p.c_str(), key, d.c_str(),
                                t.c_str());
        if (rc != 0)
            return fail(ctx, rc,
                        "could not migrate key='%s' to host='%s', port=%d, db=%d, timeout=%llu, "
                        "errno=%d",
                        key, host, port, db, static_cast<unsigned long long>(timeout), rc);
        return 0;
    });
}

int zv_db_sort(zv_db_ctx_t *ctx, const char *src, const char *dst, int descending, int alpha) {
    if (!ctx || !src || !dst)
        return EINVAL;
    char fmt[64];
    // The options are written into the format itself, because an empty "%s" argument would reach
    // the server as an empty word. "%%s" leaves a "%s" for the second formatting: descending
    // without alpha gives "SORT %s DESC STORE %s".
    snprintf(fmt, sizeof(fmt), "SORT %%s%s%s STORE %%s", descending ? " DESC" : "",
             alpha ? " ALPHA" : "");
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, fmt, src, dst);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not sort src_key='%s', dest_key='%s', is_desc=%d, is_alpha=%d, "
                    "errno=%d",
                    src, dst, descending, alpha, rc);
    register_key(ctx, dst);
    return 0;
}

int zv_db_sort_by_weight(zv_db_ctx_t *ctx, const char *src, const char *dst, const char *weight,
                         int descending, int alpha) {
    if (!ctx || !src || !dst || !weight)
        return EINVAL;
    char fmt[64];
    // The longest result, "SORT %s BY %s DESC ALPHA STORE %s", has 33 characters and fits the
    // buffer.
    snprintf(fmt, sizeof(fmt), "SORT %%s BY %%s%s%s STORE %%s", descending ? " DESC" : "",
             alpha ? " ALPHA" : "");
    redisReply *raw = nullptr;
    // The arguments must follow the order in |fmt|: source, weight, destination. The format is
    // built at run time, so the compiler cannot check them. |weight| is a key pattern in which the
    // server puts each element in place of "*".
    int rc = _redis_command(ctx, &raw, fmt, src, weight, dst);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not sort src_key='%s', dest_key='%s', weight_key='%s', is_desc=%d, "
                    "is_alpha=%d, errno=%d",
                    src, dst, weight, descending, alpha, rc);
    register_key(ctx, dst);
    return 0;
}

int zv_db_get_type(zv_db_ctx_t *ctx, const char *key, int *type) {
    if (!ctx || !key || !type)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "TYPE %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not get type of key='%s', errno=%d", key, rc);
    if (!raw)
        return 0;
    Reply r(raw);
    // The order is part of the result: a match at index i is reported as i + 1, so "list" gives 3.
    // Reordering the names would change what callers receive. A missing key, which the server
    // calls "none", matches nothing and stays ZV_DB_KEYTYPE_OTHER.
    static const char *const names[] = {"string", "hash", "list", "set", "zset"};
    *type = ZV_DB_KEYTYPE_OTHER;
    // The text is compared for these reply types alone; an integer reply, for one, has no |str| to
    // compare.
    if (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_STRING) {
        for (int i = 0; i < 5; ++i)
            if (strcmp(r->str, names[i]) == 0)
                *type = i + 1;
    }
    return 0;
}

/* ---- Strings ---- */

int zv_db_get(zv_db_ctx_t *ctx, const char *key, char **value) {
    if (!ctx || !key || !value)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "GET %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not get value at key='%s', errno=%d", key, rc);
    if (!raw)
        return 0;
    Reply r(raw);
    // Nil is accepted: an absent key is a success with |*value| NULL, not an error.
    if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_NIL)
        return fail(ctx, EINVAL, "could not get value at key='%s', errno=%d", key, EINVAL);
    *value = take_text(r.get(), nullptr);
    return 0;
}

int zv_db_get_timeout(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value) {
    if (!ctx || !key || !value)
        return EINVAL;
    // The wait is made by polling with GET, not by a blocking command. Each GET takes the context
    // lock for itself, so the lock is not held during the sleep and other threads can use the
    // context meanwhile. In pipeline mode the first GET is queued and the call returns 0.
    const unsigned long long secs = seconds;
    // Beyond a century the wait is as good as unlimited (and 0 is unlimited).
    const bool limited = seconds != 0 && seconds < 100ull * 365 * 24 * 3600;
    // An unlimited wait counts as 0 here, because multiplying a huge |seconds| by 1000 would
    // overflow. The largest limited value, just under 3,153,600,000 s, fits easily.
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(limited ? seconds : 0) * 1000;
    for (;;) {
        redisReply *raw = nullptr;
        int rc = _redis_command(ctx, &raw, "GET %s", key);
        if (rc != 0)
            return fail(ctx, rc, "could not get value at key='%s' with timeout=%llu, errno=%d", key,
                        secs, rc);
        if (!raw)
            return 0;
        Reply r(raw);
        if (r->type == REDIS_REPLY_STRING) {
            *value = take_text(r.get(), nullptr);
            return 0;
        }
        if (r->type != REDIS_REPLY_NIL)
            return fail(ctx, EINVAL, "could not get value at key='%s' with timeout=%llu, errno=%d",
                        key, secs, EINVAL);
        // Tested after the GET, so the key is read at least once, and once more after the last
        // sleep.
        const int64_t left = deadline - monotonic_ms();
        if (limited && left <= 0)
            return fail(ctx, EINVAL, "could not read value at key='%s' with timeout=%llu, errno=%d",
                        key, secs, 0);
        // Sleeps in steps of 100, shortened at the end so the deadline is not overshot by a whole
        // step: with 250 left the sleeps are 100, 100 and about 50.
        zv_thread_sleep(!limited || left > 100 ? 100 : left);
    }
}

int zv_db_mget(zv_db_ctx_t *ctx, char ***values, size_t *nvalues, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_vmget(ctx, values, nvalues, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_vmget(zv_db_ctx_t *ctx, char ***values, size_t *nvalues, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        std::vector<const char *> keys = collect_texts(count, ap);
        // |values| and |nvalues| are passed on unchecked, as zv_db_amget refuses NULL for them.
        return zv_db_amget(ctx, keys.data(), count, values, nvalues);
    });
}

int zv_db_amget(zv_db_ctx_t *ctx, const char *const *keys, size_t count, char ***values,
                size_t *nvalues) {
    if (!ctx || !all_texts(keys, count) || !values || !nvalues)
        return EINVAL;
    return guarded([&] {
        Argv a("MGET");
        for (size_t i = 0; i < count; ++i)
            a.add(keys[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        if (rc != 0)
            return fail(ctx, rc, "could not get values for keys, errno=%d", rc);
        if (!raw)
            return 0;
        Reply r(raw);
        // MGET answers one element per key in the order asked, nil for an absent one, so entry i
        // belongs to keys[i] and may be NULL.
        rc = to_value_list(r.get(), values, nullptr, nvalues);
        if (rc != 0)
            return fail(ctx, rc, "could not read values for keys, errno=%d", rc);
        return 0;
    });
}

int zv_db_getset(zv_db_ctx_t *ctx, const char *key, const char *value, char **old) {
    if (!ctx || !key || !value || !old)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "GETSET %s %s", key, value);
    if (rc != 0)
        return fail(ctx, rc, "could not get and set value at key='%s', errno=%d", key, rc);
    Reply r(raw);
    // A NULL reply is let through here, where zv_db_get returns early: a queued GETSET still has
    // to register its key below.
    if (r && r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_NIL)
        return fail(ctx, EINVAL, "could not get and set value at key='%s', errno=%d", key, EINVAL);
    register_key(ctx, key);
    // |*old| becomes NULL when the key had no value before, and is left alone when the command was
    // only queued.
    if (r)
        *old = take_text(r.get(), nullptr);
    return 0;
}

int zv_db_set(zv_db_ctx_t *ctx, const char *key, const char *value) {
    if (!ctx || !key || !value)
        return EINVAL;
    int rc = _redis_nr_command(ctx, "SET %s %s", key, value);
    if (rc != 0)
        return fail(ctx, rc, "could not set value at key='%s', errno=%d", key, rc);
    // The outcome of the registration is ignored, so 0 means the value was stored and not that the
    // key is in the registry set.
    register_key(ctx, key);
    return 0;
}

// |count| counts pairs, so 2 * |count| texts must follow it.
int zv_db_mset(zv_db_ctx_t *ctx, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_vmset(ctx, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_vmset(zv_db_ctx_t *ctx, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        // Splits the alternating list into two arrays of borrowed pointers. For two pairs, items 0
        // and 2 become the keys and items 1 and 3 the values.
        std::vector<const char *> items = collect_texts(2 * count, ap);
        std::vector<const char *> keys(count), values(count);
        for (size_t i = 0; i < count; ++i) {
            keys[i] = items[2 * i];
            values[i] = items[2 * i + 1];
        }
        return zv_db_amset(ctx, keys.data(), values.data(), count);
    });
}

int zv_db_amset(zv_db_ctx_t *ctx, const char *const *keys, const char *const *values,
                size_t count) {
    if (!ctx || !all_texts(keys, count) || !all_texts(values, count))
        return EINVAL;
    return guarded([&] {
        Argv a("MSET");
        for (size_t i = 0; i < count; ++i)
            a.add(keys[i]).add(values[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        Reply r(raw);
        if (rc != 0)
            return fail(ctx, rc, "could not set values for keys, errno=%d", rc);
        // MSET is one command, but the registration sends a further SADD for each key that does
        // not begin with "tbl".
        for (size_t i = 0; i < count; ++i)
            register_key(ctx, keys[i]);
        return 0;
    });
}

int zv_db_setex(zv_db_ctx_t *ctx, const char *key, const char *value, uint64_t seconds) {
    if (!ctx || !key || !value)
        return EINVAL;
    // The server refuses an expiry of 0, so nothing is sent and the call succeeds; a value already
    // stored under the key stays as it was.
    if (seconds == 0)
        return 0;
    const NumText s = utext(seconds);
    // Value and expiry go in one command, so the key never exists without its time-to-live.
    int rc = simple_command(ctx, "SET %s %s EX %s", key, value, s.c_str());
    if (rc != 0)
        return fail(ctx, rc, "could not set value at key='%s' with TTL=%llu, errno=%d", key,
                    static_cast<unsigned long long>(seconds), rc);
    register_key(ctx, key);
    return 0;
}

int zv_db_incr(zv_db_ctx_t *ctx, const char *key, char **text, int64_t *number) {
    if (!ctx || !key)
        return EINVAL;
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "INCR %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not increment value at key='%s', errno=%d", key, rc);
    // Comes before the |got| test so that a queued INCR registers its key as well.
    register_key(ctx, key);
    if (!got)
        return 0;
    if (text) {
        // 21 bytes hold the longest result: "-9223372036854775808" has 20 characters, plus the
        // terminator. The caller frees the text. If the allocation fails, the server has already
        // counted, so calling again increments a second time.
        char *buf = static_cast<char *>(malloc(21));
        if (!buf)
            return fail(ctx, ENOMEM, "could not increment value at key='%s', errno=%d", key,
                        ENOMEM);
        snprintf(buf, 21, "%lld", v);
        *text = buf;
    }
    if (number)
        *number = v;
    return 0;
}

int zv_db_incrby(zv_db_ctx_t *ctx, const char *key, int64_t delta, int64_t *number) {
    if (!ctx || !key)
        return EINVAL;
    // The sign is kept, so a delta of -5 is sent as "-5" and decrements.
    const NumText d = itext(delta);
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "INCRBY %s %s", key, d.c_str());
    if (rc != 0)
        return fail(ctx, rc, "could not increment value by delta=%lld at key='%s', errno=%d",
                    static_cast<long long>(delta), key, rc);
    register_key(ctx, key);
    // |number| is optional, and stays untouched while the command is only queued.
    if (got && number)
        *number = v;
    return 0;
}

} // extern "C"
