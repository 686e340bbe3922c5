/*
 * zv_db_list.cpp - list family of the key-value client.
 */
#include "zv_db_list.h"

#include <errno.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"

using namespace zvdb;

namespace {

// Implements the list operations as thin C entry points over a few shared helpers: push, mpush and
// vmpush for adding, pop and bpop for taking, and moved for the end of the two move commands. Most
// entry points only fix the side character, 'l' or 'r', which selects the command and also
// completes the verb in the log message. A helper checks its arguments, sends the command, turns a
// failure into a logged error code, and only then registers a written key and fills the outputs. A
// successful call without a reply, as in pipeline mode, leaves the outputs untouched.
int push(zv_db_ctx_t *ctx, char side, const char *key, const void *value, size_t length,
         uint64_t *length_out) {
    // A NULL value is accepted only with length 0 and then pushes an empty element; a NULL with a
    // length would have the command read bytes that do not exist.
    if (!ctx || !key || (!value && length > 0))
        return EINVAL;
    long long v = 0;
    bool got = false;
    // The %b conversion takes a pointer and a length, so the value may contain zero bytes. The
    // empty literal stands in for a NULL value, so the formatter gets a valid pointer.
    int rc = int_command(ctx, &v, &got, side == 'l' ? "LPUSH %s %b" : "RPUSH %s %b", key,
                         value ? value : "", length);
    if (rc != 0)
        return fail(ctx, rc, "could not %cpush value into list at key='%s', errno=%d", side, key,
                    rc);
    register_key(ctx, key);
    // got stays false when no integer came back, so the caller's length is not overwritten with
    // the initial 0.
    if (got && length_out)
        *length_out = static_cast<uint64_t>(v);
    return 0;
}

// Sends all values in one command, so the server adds them as a unit. The arguments are built as a
// list because their number is known only at run time, which a fixed format string cannot express.
int mpush(zv_db_ctx_t *ctx, char side, const char *key, const char *const *values, size_t count,
          uint64_t *length_out) {
    if (!ctx || !key || !all_texts(values, count))
        return EINVAL;
    return guarded([&] {
        Argv a(side == 'l' ? "LPUSH" : "RPUSH");
        a.add(key);
        // The server pushes the values one at a time in this order. Pushing a, b, c with LPUSH
        // therefore leaves c at the head (c, b, a), while RPUSH leaves them as a, b, c at the
        // tail.
        for (size_t i = 0; i < count; ++i)
            a.add(values[i]);
        long long v = 0;
        bool got = false;
        int rc = int_command_argv(ctx, &v, &got, a);
        if (rc != 0)
            return fail(ctx, rc, "could not %cpush values into list at key='%s', errno=%d", side,
                        key, rc);
        register_key(ctx, key);
        if (got && length_out)
            *length_out = static_cast<uint64_t>(v);
        return 0;
    });
}

// Collects the variable arguments into an array and hands over to mpush, which checks the key. A
// count of 0 is refused before the va_list is read.
int vmpush(zv_db_ctx_t *ctx, char side, const char *key, uint64_t *length_out, size_t count,
           va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        std::vector<const char *> values = collect_texts(count, ap);
        // The vector must live until mpush returns, since data() only lends its storage; calling
        // mpush inside the lambda ensures that.
        return mpush(ctx, side, key, values.data(), count, length_out);
    });
}

// A single value, or nil, as the reply of a pop.
int pop(zv_db_ctx_t *ctx, char side, const char *key, char **value, uint64_t *size) {
    if (!ctx || !key || !value)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, side == 'l' ? "LPOP %s" : "RPOP %s", key);
    // Nil is a valid answer here and means an empty or missing list. Any other non-string reply is
    // freed at once and turned into EINVAL, so that it takes the same logging path as a failed
    // command.
    if (rc == 0 && raw && raw->type != REDIS_REPLY_STRING && raw->type != REDIS_REPLY_NIL) {
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return fail(ctx, rc, "could not %cpop value from list at key='%s', errno=%d", side, key,
                    rc);
    if (!raw)
        return 0;
    // From here r owns the reply and releases it on return; the caller gets a separate copy of the
    // text.
    Reply r(raw);
    uint64_t len = 0;
    *value = take_text(r.get(), &len);
    if (size)
        *size = len;
    return 0;
}

// The blocking counterpart of pop. The reply differs in shape: the server names the list that
// delivered the value, so the value is the second element of a pair.
int bpop(zv_db_ctx_t *ctx, char side, const char *key, uint64_t seconds, char **value,
         uint64_t *size) {
    if (!ctx || !key || !value)
        return EINVAL;
    const NumText s = utext(seconds);
    redisReply *raw = nullptr;
    // The same number of seconds goes to the server as the last argument and into the wait passed
    // for this call. The two must stay in step, or the client could give up before the server
    // answers. 0 means no limit on the server.
    int rc = _redis_command_waiting(ctx, &raw, wait_of_seconds(seconds),
                                    side == 'l' ? "BLPOP %s %s" : "BRPOP %s %s", key, s.c_str());
    if (rc != 0)
        return fail(ctx, rc,
                    "could not %cpop value from list at key='%s' with timeout=%llu, "
                    "errno=%d",
                    side, key, static_cast<unsigned long long>(seconds), rc);
    if (!raw)
        return 0;
    Reply r(raw);
    uint64_t len = 0;
    char *text = nullptr;
    // For key "jobs" holding "x" the reply is the pair "jobs", "x", and element 1 is copied. A
    // time-out brings nil instead of a pair, so text stays NULL and len 0.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 2)
        text = take_text(r->element[1], &len);
    *value = text;
    if (size)
        *size = len;
    return 0;
}

// Shared end of the plain and blocking move, called only after the command succeeded. It registers
// dst before looking at the reply, so the registration also happens when the command was merely
// queued or the source list was empty.
int moved(zv_db_ctx_t *ctx, redisReply *raw, const char *dst, char **value, uint64_t *size) {
    register_key(ctx, dst);
    if (!raw)
        return 0;
    Reply r(raw);
    uint64_t len = 0;
    *value = take_text(r.get(), &len);
    if (size)
        *size = len;
    return 0;
}

} // namespace

extern "C" {

int zv_db_list_get(zv_db_ctx_t *ctx, const char *key, size_t start, int start_tail, size_t stop,
                   int stop_tail, char ***values, size_t *count) {
    if (!ctx || !key || !values || !count)
        return EINVAL;
    return zv_db_list_xget(ctx, key, start, start_tail, stop, stop_tail, values, nullptr, count);
}

int zv_db_list_xget(zv_db_ctx_t *ctx, const char *key, size_t start, int start_tail, size_t stop,
                    int stop_tail, char ***values, uint64_t **sizes, size_t *count) {
    if (!ctx || !key || !values || !count)
        return EINVAL;
    // With start 0 and stop 1 from the tail the command becomes "LRANGE key 0 -1", the whole list;
    // 3 and 1, both from the tail, give "-3 -1", the last three elements. Both ends are inclusive.
    const NumText a = index_text(start, start_tail), b = index_text(stop, stop_tail);
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "LRANGE %s %s %s", key, a.c_str(), b.c_str());
    if (rc != 0)
        return fail(ctx, rc,
                    "could not get range from list at key='%s', start=%zu, from_tail=%d, "
                    "stop=%zu, from_tail=%d, errno=%d",
                    key, start, start_tail, stop, stop_tail, rc);
    if (!raw)
        return 0;
    Reply r(raw);
    // A failure here means the command went through but its reply could not be converted, hence
    // the separate message with "read" instead of "get".
    rc = to_value_list(r.get(), values, sizes, count);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not read range from list at key='%s', start=%zu, from_tail=%d, "
                    "stop=%zu, from_tail=%d, errno=%d",
                    key, start, start_tail, stop, stop_tail, rc);
    return 0;
}

// The NULL test has to come before strlen, which would otherwise dereference it; this case returns
// EINVAL without a log entry.
int zv_db_list_lpush(zv_db_ctx_t *ctx, const char *key, const char *value, uint64_t *length_out) {
    return value ? push(ctx, 'l', key, value, strlen(value), length_out) : EINVAL;
}

int zv_db_list_xlpush(zv_db_ctx_t *ctx, const char *key, const void *value, size_t length,
                      uint64_t *length_out) {
    return push(ctx, 'l', key, value, length, length_out);
}

int zv_db_list_rpush(zv_db_ctx_t *ctx, const char *key, const char *value, uint64_t *length_out) {
    return value ? push(ctx, 'r', key, value, strlen(value), length_out) : EINVAL;
}

int zv_db_list_xrpush(zv_db_ctx_t *ctx, const char *key, const void *value, size_t length,
                      uint64_t *length_out) {
    return push(ctx, 'r', key, value, length, length_out);
}

int zv_db_list_mlpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    // rc is kept in a variable so that va_end runs before the return, whatever the outcome.
    int rc = vmpush(ctx, 'l', key, length_out, count, ap);
    va_end(ap);
    return rc;
}

// The va_list is consumed here; the caller must not read further arguments from it afterwards, but
// still has to end it with va_end.
int zv_db_list_vmlpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out, size_t count,
                       va_list ap) {
    return vmpush(ctx, 'l', key, length_out, count, ap);
}

int zv_db_list_amlpush(zv_db_ctx_t *ctx, const char *key, const char *const *values, size_t count,
                       uint64_t *length_out) {
    return mpush(ctx, 'l', key, values, count, length_out);
}

int zv_db_list_mrpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = vmpush(ctx, 'r', key, length_out, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_list_vmrpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out, size_t count,
                       va_list ap) {
    return vmpush(ctx, 'r', key, length_out, count, ap);
}

int zv_db_list_amrpush(zv_db_ctx_t *ctx, const char *key, const char *const *values, size_t count,
                       uint64_t *length_out) {
    return mpush(ctx, 'r', key, values, count, length_out);
}

int zv_db_list_lpop(zv_db_ctx_t *ctx, const char *key, char **value) {
    return pop(ctx, 'l', key, value, nullptr);
}

int zv_db_list_xlpop(zv_db_ctx_t *ctx, const char *key, char **value, uint64_t *size) {
    return pop(ctx, 'l', key, value, size);
}

int zv_db_list_rpop(zv_db_ctx_t *ctx, const char *key, char **value) {
    return pop(ctx, 'r', key, value, nullptr);
}

int zv_db_list_xrpop(zv_db_ctx_t *ctx, const char *key, char **value, uint64_t *size) {
    return pop(ctx, 'r', key, value, size);
}

int zv_db_list_blpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value) {
    return bpop(ctx, 'l', key, seconds, value, nullptr);
}

int zv_db_list_xblpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value,
                      uint64_t *size) {
    return bpop(ctx, 'l', key, seconds, value, size);
}

int zv_db_list_brpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value) {
    return bpop(ctx, 'r', key, seconds, value, nullptr);
}

int zv_db_list_xbrpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value,
                      uint64_t *size) {
    return bpop(ctx, 'r', key, seconds, value, size);
}

int zv_db_list_rpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst, char **value) {
    return zv_db_list_xrpoplpush(ctx, src, dst, value, nullptr);
}

int zv_db_list_xrpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst, char **value,
                          uint64_t *size) {
    if (!ctx || !src || !dst || !value)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "RPOPLPUSH %s %s", src, dst);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not rpoplpush value from list at src='%s' to list at dst='%s', "
                    "errno=%d",
                    src, dst, rc);
    return moved(ctx, raw, dst, value, size);
}

int zv_db_list_brpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst, uint64_t seconds,
                          char **value) {
    return zv_db_list_xbrpoplpush(ctx, src, dst, seconds, value, nullptr);
}

int zv_db_list_xbrpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst, uint64_t seconds,
                           char **value, uint64_t *size) {
    if (!ctx || !src || !dst || !value)
        return EINVAL;
    const NumText s = utext(seconds);
    redisReply *raw = nullptr;
    // The time-out must come last, after both list names, as the command expects it.
    int rc = _redis_command_waiting(ctx, &raw, wait_of_seconds(seconds), "BRPOPLPUSH %s %s %s", src,
                                    dst, s.c_str());
    if (rc != 0)
        return fail(ctx, rc,
                    "could not brpoplpush value from list at src='%s' to list at dst='%s' with "
                    "timeout=%llu, errno=%d",
                    src, dst, static_cast<unsigned long long>(seconds), rc);
    return moved(ctx, raw, dst, value, size);
}

int zv_db_list_remove(zv_db_ctx_t *ctx, const char *key, size_t count, int from_tail,
                      const char *value) {
    if (!ctx || !key || !value)
        return EINVAL;
    // The sign carries the direction: count 2 from the tail is sent as "-2" and removes the last
    // two matches, while plain "2" removes the first two. Count 0 stays "0" and removes all
    // matches, so the flag has no effect then.
    const NumText n = index_text(count, from_tail);
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "LREM %s %s %s", key, n.c_str(), value);
    // Taking ownership before the rc test releases a reply on both paths. The number of removed
    // elements it holds is not passed on, so a call that matched nothing also returns 0.
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not remove count=%zu values from list at key='%s', from_tail=%d, "
                    "errno=%d",
                    count, key, from_tail, rc);
    return 0;
}

int zv_db_list_trim(zv_db_ctx_t *ctx, const char *key, size_t start, int start_tail, size_t stop,
                    int stop_tail) {
    if (!ctx || !key)
        return EINVAL;
    // Start 0 and stop 99 keep the first 100 elements; 100 and 1, both from the tail, keep the
    // last 100. A range that selects nothing empties the list, which removes the key on the
    // server.
    const NumText a = index_text(start, start_tail), b = index_text(stop, stop_tail);
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "LTRIM %s %s %s", key, a.c_str(), b.c_str());
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not trim list at key='%s', start=%zu, from_tail=%d, stop=%zu, "
                    "from_tail=%d, errno=%d",
                    key, start, start_tail, stop, stop_tail, rc);
    return 0;
}

int zv_db_list_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size) {
    // The server answers 0 for a missing key, so an absent list and an empty one look the same; a
    // key of another type is an error reply.
    return size_command(ctx, "LLEN", "list", key, size);
}

} // extern "C"
