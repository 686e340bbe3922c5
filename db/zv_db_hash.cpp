/*
 * zv_db_hash.cpp - hash family of the key-value client.
 */
#include "zv_db_hash.h"

#include <errno.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"

using namespace zvdb;

namespace {

// Runs a command whose array reply becomes a value list.
int values_command(zv_db_ctx_t *ctx, Argv &a, char ***values, size_t *count, int *conv_rc) {
    // Failures travel on two paths: the return value is the command's own, |*conv_rc| that of
    // turning the reply into a list, so callers can log them apart. Success without a reply gives
    // 0 on both and leaves |*values| and |*count| untouched.
    redisReply *raw = nullptr;
    *conv_rc = 0;
    int rc = _redis_command_argv(ctx, &raw, a);
    if (rc != 0 || !raw)
        return rc;
    Reply r(raw);
    *conv_rc = to_value_list(r.get(), values, nullptr, count);
    return 0;
}

} // namespace

extern "C" {

// The length is dropped here; use zv_db_hash_xget for values that may hold zero bytes.
int zv_db_hash_get(zv_db_ctx_t *ctx, const char *key, const char *field, char **value) {
    return zv_db_hash_xget(ctx, key, field, value, nullptr);
}

int zv_db_hash_xget(zv_db_ctx_t *ctx, const char *key, const char *field, char **value,
                    uint64_t *size) {
    if (!ctx || !key || !field || !value)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "HGET %s %s", key, field);
    // Nil is the server's answer for a missing field or key and counts as success, so a return of
    // 0 does not prove that the field exists. Other types are freed by hand because no Reply owns
    // |raw| yet.
    if (rc == 0 && raw && raw->type != REDIS_REPLY_STRING && raw->type != REDIS_REPLY_NIL) {
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return fail(ctx, rc, "could not get value for field='%s' in hash at key='%s', errno=%d",
                    field, key, rc);
    // With no reply to read, |*value| and |*size| keep what the caller put there.
    if (!raw)
        return 0;
    Reply r(raw);
    uint64_t len = 0;
    *value = take_text(r.get(), &len);
    if (size)
        *size = len;
    return 0;
}

// Exactly |count| arguments of type const char * must follow; the list has no end mark, and too
// few make the read run past it.
int zv_db_hash_mget(zv_db_ctx_t *ctx, const char *key, char ***values, size_t *nvalues,
                    size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_hash_vmget(ctx, key, values, nvalues, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_hash_vmget(zv_db_ctx_t *ctx, const char *key, char ***values, size_t *nvalues,
                     size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    // Building the vector can throw, so it happens inside guarded and not in the open body of a C
    // function. |ap| is used up afterwards; the caller may only end it.
    return guarded([&] {
        std::vector<const char *> fields = collect_texts(count, ap);
        return zv_db_hash_amget(ctx, key, fields.data(), count, values, nvalues);
    });
}

int zv_db_hash_amget(zv_db_ctx_t *ctx, const char *key, const char *const *fields, size_t count,
                     char ***values, size_t *nvalues) {
    if (!ctx || !key || !all_texts(fields, count) || !values || !nvalues)
        return EINVAL;
    return guarded([&] {
        Argv a("HMGET");
        a.add(key);
        // HMGET answers with one element per field in the order asked, nil for a missing one, so
        // this order decides which value belongs to which field.
        for (size_t i = 0; i < count; ++i)
            a.add(fields[i]);
        int conv = 0;
        int rc = values_command(ctx, a, values, nvalues, &conv);
        if (rc != 0)
            return fail(ctx, rc, "could not get values for fields in hash at key='%s', errno=%d",
                        key, rc);
        if (conv != 0)
            return fail(ctx, conv, "could not read values for fields in hash at key='%s', errno=%d",
                        key, conv);
        return 0;
    });
}

int zv_db_hash_get_all(zv_db_ctx_t *ctx, const char *key, char ***fields, char ***values,
                       size_t *count) {
    if (!ctx || !key || !fields || !values || !count)
        return EINVAL;
    return zv_db_hash_xget_all(ctx, key, fields, values, nullptr, count);
}

// |sizes| is the one optional output and is therefore left out of the argument test;
// zv_db_hash_get_all passes NULL for it.
int zv_db_hash_xget_all(zv_db_ctx_t *ctx, const char *key, char ***fields, char ***values,
                        uint64_t **sizes, size_t *count) {
    if (!ctx || !key || !fields || !values || !count)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "HGETALL %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not get all fields and values in hash at key='%s', errno=%d",
                    key, rc);
    if (!raw)
        return 0;
    Reply r(raw);
    // HGETALL answers with one flat array, field and value in turn: a hash with a=1 and b=2
    // arrives as a, 1, b, 2 and is split into the two lists here. A missing key gives an empty
    // array, not an error.
    rc = to_field_values(r.get(), fields, values, sizes, count);
    if (rc != 0)
        return fail(ctx, rc, "could not read all fields and values in hash at key='%s', errno=%d",
                    key, rc);
    return 0;
}

// To pair fields with values, use zv_db_hash_get_all: HKEYS followed by HVALS is two commands, and
// a write between them can make the lists disagree.
int zv_db_hash_get_all_fields(zv_db_ctx_t *ctx, const char *key, char ***fields, size_t *count) {
    if (!ctx || !key || !fields || !count)
        return EINVAL;
    return guarded([&] {
        Argv a("HKEYS");
        a.add(key);
        int conv = 0;
        int rc = values_command(ctx, a, fields, count, &conv);
        if (rc != 0)
            return fail(ctx, rc, "could not get all fields in hash at key='%s', errno=%d", key, rc);
        if (conv != 0)
            return fail(ctx, conv, "could not read all fields in hash at key='%s', errno=%d", key,
                        conv);
        return 0;
    });
}

int zv_db_hash_get_all_values(zv_db_ctx_t *ctx, const char *key, char ***values, size_t *count) {
    if (!ctx || !key || !values || !count)
        return EINVAL;
    return guarded([&] {
        Argv a("HVALS");
        a.add(key);
        int conv = 0;
        int rc = values_command(ctx, a, values, count, &conv);
        if (rc != 0)
            return fail(ctx, rc, "could not get all values in hash at key='%s', errno=%d", key, rc);
        // The command itself succeeded at this point; only reading its reply into the list failed.
        if (conv != 0)
            return fail(ctx, conv, "could not read all values in hash at key='%s', errno=%d", key,
                        conv);
        return 0;
    });
}

int zv_db_hash_set(zv_db_ctx_t *ctx, const char *key, const char *field, const char *value) {
    // Tested here because strlen needs it; the other arguments are left to zv_db_hash_xset. The
    // terminating zero is not stored: "abc" is sent with length 3.
    if (!value)
        return EINVAL;
    return zv_db_hash_xset(ctx, key, field, value, strlen(value));
}

int zv_db_hash_xset(zv_db_ctx_t *ctx, const char *key, const char *field, const void *value,
                    size_t length) {
    if (!ctx || !key || !field || (!value && length > 0))
        return EINVAL;
    redisReply *raw = nullptr;
    // "%b" takes a pointer and a size_t, so the value may hold zero bytes. A NULL |value| gets
    // this far only with |length| 0 and is stored as an empty value.
    int rc = _redis_command(ctx, &raw, "HSET %s %s %b", key, field, value ? value : "", length);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not set value for field='%s' in hash at key='%s', errno=%d",
                    field, key, rc);
    // Runs only after a successful write and is a step of its own, not atomic with the HSET. Its
    // outcome does not change the return value.
    register_key(ctx, key);
    return 0;
}

// |count| is the number of pairs, so twice as many texts must follow, each field before its value.
int zv_db_hash_mset(zv_db_ctx_t *ctx, const char *key, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_hash_vmset(ctx, key, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_hash_vmset(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        std::vector<const char *> items = collect_texts(2 * count, ap);
        std::vector<const char *> fields(count), values(count);
        // With |count| 2 and the arguments "a", "1", "b", "2", |fields| becomes a, b and |values|
        // becomes 1, 2. Only pointers are moved; the texts stay the caller's and must live until
        // the call returns.
        for (size_t i = 0; i < count; ++i) {
            fields[i] = items[2 * i];
            values[i] = items[2 * i + 1];
        }
        return zv_db_hash_amset(ctx, key, fields.data(), values.data(), count);
    });
}

int zv_db_hash_amset(zv_db_ctx_t *ctx, const char *key, const char *const *fields,
                     const char *const *values, size_t count) {
    if (!ctx || !key || !all_texts(fields, count) || !all_texts(values, count))
        return EINVAL;
    return guarded([&] {
        Argv a("HMSET");
        a.add(key);
        // The server reads the arguments after the key as pairs, so each field must be followed
        // directly by its own value. One command carries them all, and its single reply decides
        // for the whole set.
        for (size_t i = 0; i < count; ++i)
            a.add(fields[i]).add(values[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        Reply r(raw);
        if (rc != 0)
            return fail(ctx, rc, "could not set values for fields in hash at key='%s', errno=%d",
                        key, rc);
        register_key(ctx, key);
        return 0;
    });
}

// The number of removed fields in the reply is not looked at, so deleting a field that does not
// exist also returns 0. The server drops the key itself along with its last field.
int zv_db_hash_delete(zv_db_ctx_t *ctx, const char *key, const char *field) {
    if (!ctx || !key || !field)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "HDEL %s %s", key, field);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not delete field='%s' in hash at key='%s', errno=%d", field,
                    key, rc);
    return 0;
}

int zv_db_hash_mdelete(zv_db_ctx_t *ctx, const char *key, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_hash_vmdelete(ctx, key, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_hash_vmdelete(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    // |count| counts single fields here, not pairs as in zv_db_hash_vmset.
    return guarded([&] {
        std::vector<const char *> fields = collect_texts(count, ap);
        return zv_db_hash_amdelete(ctx, key, fields.data(), count);
    });
}

int zv_db_hash_amdelete(zv_db_ctx_t *ctx, const char *key, const char *const *fields,
                        size_t count) {
    if (!ctx || !key || !all_texts(fields, count))
        return EINVAL;
    return guarded([&] {
        // All fields go into one HDEL, so they are removed together; fields that are not in the
        // hash are skipped by the server without an error.
        Argv a("HDEL");
        a.add(key);
        for (size_t i = 0; i < count; ++i)
            a.add(fields[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        Reply r(raw);
        if (rc != 0)
            return fail(ctx, rc, "could not delete fields in hash at key='%s', errno=%d", key, rc);
        register_key(ctx, key);
        return 0;
    });
}

int zv_db_hash_exists(zv_db_ctx_t *ctx, const char *key, const char *field, int *exists) {
    if (!ctx || !key || !field || !exists)
        return EINVAL;
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "HEXISTS %s %s", key, field);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not check existence of field='%s' in hash at key='%s', errno=%d", field,
                    key, rc);
    // |v| starts at 0, which would read as "does not exist"; |got| keeps |*exists| unchanged when
    // no number arrived.
    if (got)
        *exists = v != 0;
    return 0;
}

// HLEN counts fields, not bytes, and answers 0 for a missing key.
int zv_db_hash_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size) {
    return size_command(ctx, "HLEN", "hash", key, size);
}

int zv_db_hash_incr(zv_db_ctx_t *ctx, const char *key, const char *field, int64_t delta,
                    int64_t *number) {
    if (!ctx || !key || !field)
        return EINVAL;
    // The delta travels as text, and |d| has to outlive the command because c_str() points into
    // it. A negative delta subtracts: a field holding 10 with delta -3 becomes 7, and a missing
    // field counts from 0. The server refuses a value that is not an integer or a sum outside 64
    // bits.
    const NumText d = itext(delta);
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "HINCRBY %s %s %s", key, field, d.c_str());
    if (rc != 0)
        return fail(ctx, rc,
                    "could not increment value by delta=%lld for field='%s' in hash at key='%s', "
                    "errno=%d",
                    static_cast<long long>(delta), field, key, rc);
    register_key(ctx, key);
    // |number| may be NULL when the new value is not wanted.
    if (got && number)
        *number = v;
    return 0;
}

int zv_db_hash_scan(zv_db_ctx_t *ctx, uint64_t *cursor, const char *key, const char *pattern,
                    size_t hint, char ***fields, char ***values, size_t *count) {
    if (!ctx || !cursor || !key || !fields || !values || !count)
        return EINVAL;
    // Start with |*cursor| 0 and go on until it is 0 again; an empty page does not mean the end.
    // |hint| only suggests how much work the server does per call, and a field may turn up more
    // than once while the hash changes. Each page's items are field and value in turn, as with
    // HGETALL, so the same conversion serves both.
    return scan_command(
        ctx, {"HSCAN", "fields", "hash", key}, cursor, pattern, hint,
        [&](redisReply *items) { return to_field_values(items, fields, values, nullptr, count); });
}

} // extern "C"
