/*
 * zv_db_set.cpp - set family of the key-value client.
 */
#include "zv_db_set.h"

#include <errno.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"

using namespace zvdb;

namespace {

// SADD or SREM of |count| members in one command.
int many(zv_db_ctx_t *ctx, bool add, const char *key, const char *const *members, size_t count) {
    // Rejected arguments return EINVAL before anything is built or sent, and without a message
    // through fail.
    if (!ctx || !key || !all_texts(members, count))
        return EINVAL;
    // The argument list grows with count and may have to allocate, so building and sending it run
    // inside guarded, and the code returned by the lambda becomes the result.
    return guarded([&] {
        Argv a(add ? "SADD" : "SREM");
        // The key must come first and the members after it: key "k" with members "red" and "blue"
        // goes out as SADD k red blue.
        a.add(key);
        for (size_t i = 0; i < count; ++i)
            a.add(members[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        // Wrapped before rc is tested, so the error return and the normal return both leave the
        // reply to the same owner.
        Reply r(raw);
        if (rc != 0)
            return add ? fail(ctx, rc, "could not add values to set at key='%s', errno=%d", key, rc)
                       : fail(ctx, rc, "could not remove values from set at key='%s', errno=%d",
                              key, rc);
        return 0;
    });
}

// Turns a variable argument list into an array and hands it to many. The key is not tested here,
// because many refuses a null one before it sends anything.
int vmany(zv_db_ctx_t *ctx, bool add, const char *key, size_t count, va_list ap) {
    // Zero is refused before the list is touched, since there would be no argument to read.
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        // The vector holds only pointers, so the caller's strings must stay valid until many has
        // returned.
        std::vector<const char *> members = collect_texts(count, ap);
        return many(ctx, add, key, members.data(), count);
    });
}

// SUNIONSTORE or SINTERSTORE.
int store(zv_db_ctx_t *ctx, bool uni, const char *dst, const char *const *keys, size_t count,
          uint64_t *size) {
    // size is left out of this check because a null size is allowed and means the caller does not
    // want the count.
    if (!ctx || !dst || !all_texts(keys, count))
        return EINVAL;
    return guarded([&] {
        Argv a(uni ? "SUNIONSTORE" : "SINTERSTORE");
        // The destination has to precede the sources. With dst "all" and keys "a" and "b", the
        // union form sends SUNIONSTORE all a b.
        a.add(dst);
        for (size_t i = 0; i < count; ++i)
            a.add(keys[i]);
        long long v = 0;
        bool got = false;
        int rc = int_command_argv(ctx, &v, &got, a);
        if (rc != 0)
            return uni ? fail(ctx, rc, "could not union sets at keys intodest='%s', errno=%d", dst,
                              rc)
                       : fail(ctx, rc, "could not intersect sets at keys into dest='%s', errno=%d",
                              dst, rc);
        // Reached only after the command succeeded, so a failed store never registers dst.
        register_key(ctx, dst);
        // Without an integer in hand the call still succeeds, and *size keeps the value the caller
        // gave it.
        if (got && size)
            *size = static_cast<uint64_t>(v);
        return 0;
    });
}

int vstore(zv_db_ctx_t *ctx, bool uni, const char *dst, uint64_t *size, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        std::vector<const char *> keys = collect_texts(count, ap);
        return store(ctx, uni, dst, keys.data(), count, size);
    });
}

} // namespace

extern "C" {

int zv_db_set_get(zv_db_ctx_t *ctx, const char *key, char ***members, size_t *count) {
    return zv_db_set_xget(ctx, key, members, nullptr, count);
}

// sizes is the one output that may be null, which is how zv_db_set_get asks for members without
// their byte lengths. Members that contain zero bytes need those lengths, as strlen would stop too
// early.
int zv_db_set_xget(zv_db_ctx_t *ctx, const char *key, char ***members, uint64_t **sizes,
                   size_t *count) {
    if (!ctx || !key || !members || !count)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "SMEMBERS %s", key);
    if (rc != 0)
        return fail(ctx, rc, "could not get set at key='%s', errno=%d", key, rc);
    // A successful command without a reply object returns 0 and leaves every output as the caller
    // set it, so outputs should be initialised before the call.
    if (!raw)
        return 0;
    Reply r(raw);
    // A failed conversion is reported as "could not read", which sets it apart from the "could not
    // get" of a failed command.
    rc = to_value_list(r.get(), members, sizes, count);
    if (rc != 0)
        return fail(ctx, rc, "could not read set at key='%s', errno=%d", key, rc);
    return 0;
}

int zv_db_set_add(zv_db_ctx_t *ctx, const char *key, const char *member) {
    // The null test has to stand here, because strlen would run before the checks in
    // zv_db_set_xadd.
    return member ? zv_db_set_xadd(ctx, key, member, strlen(member)) : EINVAL;
}

int zv_db_set_xadd(zv_db_ctx_t *ctx, const char *key, const void *member, size_t length) {
    if (!ctx || !key || !member)
        return EINVAL;
    redisReply *raw = nullptr;
    // The %b placeholder takes a pointer and a size_t, so the member may contain zero bytes;
    // length must keep the type size_t to match it.
    int rc = _redis_command(ctx, &raw, "SADD %s %b", key, member, length);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not add value to set at key='%s', errno=%d", key, rc);
    // Only the single-member adds register the key; the path through many does not.
    register_key(ctx, key);
    return 0;
}

int zv_db_set_madd(zv_db_ctx_t *ctx, const char *key, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    // The result is kept in a local so that va_end runs before the return on success and on
    // failure alike.
    int rc = vmany(ctx, true, key, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_set_vmadd(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap) {
    return vmany(ctx, true, key, count, ap);
}

int zv_db_set_amadd(zv_db_ctx_t *ctx, const char *key, const char *const *members, size_t count) {
    return many(ctx, true, key, members, count);
}

int zv_db_set_remove(zv_db_ctx_t *ctx, const char *key, const char *member) {
    return member ? zv_db_set_xremove(ctx, key, member, strlen(member)) : EINVAL;
}

// The number of removed members in the reply is not looked at, so removing a member that was not
// in the set also returns 0.
int zv_db_set_xremove(zv_db_ctx_t *ctx, const char *key, const void *member, size_t length) {
    if (!ctx || !key || !member)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "SREM %s %b", key, member, length);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not remove value from set at key='%s', errno=%d", key, rc);
    return 0;
}

int zv_db_set_mremove(zv_db_ctx_t *ctx, const char *key, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = vmany(ctx, false, key, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_set_vmremove(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap) {
    return vmany(ctx, false, key, count, ap);
}

int zv_db_set_amremove(zv_db_ctx_t *ctx, const char *key, const char *const *members,
                       size_t count) {
    return many(ctx, false, key, members, count);
}

int zv_db_set_exists(zv_db_ctx_t *ctx, const char *key, const char *member, int *exists) {
    if (!ctx || !key || !member || !exists)
        return EINVAL;
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "SISMEMBER %s %s", key, member);
    if (rc != 0)
        return fail(ctx, rc, "could not check existence of value in set at key='%s', errno=%d", key,
                    rc);
    // The comparison reduces the reply to exactly 0 or 1. When no integer was obtained, *exists
    // stays untouched although the call returns 0.
    if (got)
        *exists = v != 0;
    return 0;
}

int zv_db_set_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size) {
    // ctx, key and size are passed on unchecked, so testing them is left to size_command.
    return size_command(ctx, "SCARD", "set", key, size);
}

int zv_db_set_unionstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = vstore(ctx, true, dst, size, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_set_vunionstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count,
                          va_list ap) {
    return vstore(ctx, true, dst, size, count, ap);
}

int zv_db_set_aunionstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys, size_t count,
                          uint64_t *size) {
    // Here count and size trade places compared with the variadic form, which needs count last
    // before its arguments.
    return store(ctx, true, dst, keys, count, size);
}

int zv_db_set_interstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = vstore(ctx, false, dst, size, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_set_vinterstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count,
                          va_list ap) {
    return vstore(ctx, false, dst, size, count, ap);
}

int zv_db_set_ainterstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys, size_t count,
                          uint64_t *size) {
    return store(ctx, false, dst, keys, count, size);
}

int zv_db_set_scan(zv_db_ctx_t *ctx, uint64_t *cursor, const char *key, const char *pattern,
                   size_t hint, char ***members, size_t *count) {
    // pattern and hint are not tested, because a null pattern and a hint of 0 are valid requests
    // for the defaults.
    if (!ctx || !cursor || !key || !members || !count)
        return EINVAL;
    return scan_command(
        ctx, {"SSCAN", "members", "set", key}, cursor, pattern, hint,
        [&](redisReply *items) { return to_value_list(items, members, nullptr, count); });
}

} // extern "C"
