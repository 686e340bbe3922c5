/*
 * zv_db_lock.cpp - id allocation and named locks over the key-value client.
 */
#include "zv_db_lock.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zv_db_hash.h"
#include "zv_db_internal.h"
#include "zv_db_keys.h"
#include "zv_db_reply.h"
#include "zv_db_zset.h"
#include "zv_encode.h"
#include "zv_thread.h"

using namespace zvdb;

namespace {

// Deletes KEYS[1] only while it still holds the token ARGV[1].
constexpr const char *kReleaseScript =
    "if redis.call('GET',KEYS[1]) == ARGV[1] then     return redis.call('DEL',KEYS[1]) else     "
    "return 0 end";

// Both the pause between two attempts in zv_db_mutex_bacquire and the divisor that turns its wait
// into a number of retries, so the two stay in step when the value changes.
constexpr int64_t kRetryMs = 100;

// Hands |text| to |*id|, or frees it when no output was asked for.
int hand_over(char *text, char **id) {
    if (id)
        *id = text;
    else
        free(text);
    return 0;
}

} // namespace

extern "C" {

// A lookup, then on a miss an increment and a store, each its own command. |*id| is written only
// on success, so after an error the caller has nothing to free.
int zv_db_get_nid(zv_db_ctx_t *ctx, const char *key, const char *counter_key, char **id) {
    if (!ctx || !key || !counter_key)
        return EINVAL;
    if (pipelined(ctx))
        return EINVAL;
    char *value = nullptr;
    int rc = zv_db_get(ctx, key, &value);
    if (rc != 0)
        return rc;
    // A get that succeeds without a value means the key is absent; only then is a number drawn
    // from the counter.
    if (value)
        return hand_over(value, id);
    rc = zv_db_incr(ctx, counter_key, &value, nullptr);
    if (rc != 0)
        return rc;
    rc = zv_db_set(ctx, key, value);
    // The id was not stored, so the next call would draw another number for the same key; the text
    // is dropped rather than handed out.
    if (rc != 0) {
        free(value);
        return rc;
    }
    return hand_over(value, id);
}

int zv_db_get_nid_from_hash(zv_db_ctx_t *ctx, const char *key, const char *field,
                            const char *counter_key, char **id) {
    if (!ctx || !key || !field || !counter_key)
        return EINVAL;
    if (pipelined(ctx))
        return EINVAL;
    char *value = nullptr;
    int rc = zv_db_hash_get(ctx, key, field, &value);
    if (rc != 0)
        return rc;
    // An id already in the field is returned as it stands, and the counter is not touched.
    if (value)
        return hand_over(value, id);
    rc = zv_db_incr(ctx, counter_key, &value, nullptr);
    if (rc != 0)
        return rc;
    rc = zv_db_hash_set(ctx, key, field, value);
    if (rc != 0) {
        free(value);
        return rc;
    }
    return hand_over(value, id);
}

int zv_db_get_nid_from_zset(zv_db_ctx_t *ctx, const char *key, const char *member,
                            const char *counter_key, char **id) {
    if (!ctx || !key || !member || !counter_key)
        return EINVAL;
    if (pipelined(ctx))
        return EINVAL;
    double score = 0;
    int found = 0;
    int rc = zv_db_zset_score(ctx, key, member, &score, &found);
    if (rc != 0)
        return rc;
    if (found) {
        // 21 bytes hold the longest 64-bit unsigned decimal, 20 digits, and its terminator.
        char *text = static_cast<char *>(malloc(21));
        if (!text)
            return ENOMEM;
        // The cast drops any fraction before printing, so a score of 7.9 gives "7".
        snprintf(text, 21, "%zu", static_cast<size_t>(score));
        return hand_over(text, id);
    }
    char *value = nullptr;
    int64_t number = 0;
    // One increment yields both forms of the number: the text for the caller and the integer that
    // becomes the score.
    rc = zv_db_incr(ctx, counter_key, &value, &number);
    if (rc != 0)
        return rc;
    rc = zv_db_zset_add(ctx, key, member, static_cast<double>(number));
    if (rc != 0) {
        free(value);
        return rc;
    }
    return hand_over(value, id);
}

// Unlike zv_db_get_nid_from_zset, this does not look the member up first: every call that gets
// past the checks draws a new number, even for a member already in the set.
int zv_db_zset_add_with_master_score(zv_db_ctx_t *ctx, const char *key, const char *counter_key,
                                     const char *member) {
    if (!ctx || !key || !counter_key || !member)
        return EINVAL;
    if (pipelined(ctx))
        return EINVAL;
    int64_t number = 0;
    int rc = zv_db_incr(ctx, counter_key, nullptr, &number);
    if (rc != 0)
        return rc;
    return zv_db_zset_add(ctx, key, member, static_cast<double>(number));
}

int zv_db_zset_add_with_time_score(zv_db_ctx_t *ctx, const char *key, const char *member) {
    if (!ctx || !key || !member)
        return EINVAL;
    // Whole seconds mean that members added within the same second share a score, and the server
    // then orders them by their bytes.
    return zv_db_zset_add(ctx, key, member, static_cast<double>(time(nullptr)));
}

int zv_db_mutex_create_token(char **token) {
    if (!token)
        return EINVAL;
    char *text = static_cast<char *>(malloc(ZV_UUID_TEXT_LEN + 1));
    if (!text)
        return ENOMEM;
    // The text reaches |*token| only once it is complete; a failure frees it and leaves the
    // caller's pointer as it was.
    int rc = zv_uuid_to(text, ZV_UUID_TEXT_LEN + 1, nullptr);
    if (rc != 0) {
        free(text);
        return rc;
    }
    *token = text;
    return 0;
}

int zv_db_mutex_acquire(zv_db_ctx_t *ctx, const char *name, const char *token, uint64_t seconds) {
    if (!ctx || !name || !token)
        return EINVAL;
    const NumText ttl = utext(seconds);
    redisReply *raw = nullptr;
    // NX and EX travel in the one SET, so the lock never exists without its expiry, even if the
    // client dies right after sending it.
    int rc = _redis_command(ctx, &raw, "SET %s %s NX EX %s", name, token, ttl.c_str());
    if (rc != 0)
        return fail(ctx, rc, "could not acquire mutex='%s', ttl=%llu, errno=%d", name,
                    static_cast<unsigned long long>(seconds), rc);
    Reply r(raw);
    // A nil reply is how SET reports that NX found the key present: the lock is held, which is a
    // normal outcome and not logged as a failure.
    if (r && r->type == REDIS_REPLY_NIL)
        return 1;
    register_key(ctx, name);
    return 0;
}

int zv_db_mutex_bacquire(zv_db_ctx_t *ctx, const char *name, const char *token, uint64_t seconds,
                         uint64_t wait_ms) {
    int rc = zv_db_mutex_acquire(ctx, name, token, seconds);
    // Only 1 (held) is retried; success or an error ends the loop at once. A |wait_ms| of 250
    // gives 2 retries and 99 gives none. The time the commands themselves take is not counted, so
    // the call can last longer than |wait_ms|.
    for (uint64_t retries = wait_ms / kRetryMs; rc == 1 && retries > 0; --retries) {
        zv_thread_sleep(kRetryMs);
        rc = zv_db_mutex_acquire(ctx, name, token, seconds);
    }
    return rc;
}

int zv_db_mutex_release(zv_db_ctx_t *ctx, const char *name, const char *token) {
    if (!ctx || !name || !token)
        return EINVAL;
    long long deleted = 0;
    bool got = false;
    // The 1 is the number of keys that follow: |name| becomes KEYS[1] and |token| becomes ARGV[1]
    // in the script.
    int rc = int_command(ctx, &deleted, &got, "EVAL %s 1 %s %s", kReleaseScript, name, token);
    if (rc != 0)
        return fail(ctx, rc, "could not release mutex='%s', errno=%d", name, rc);
    if (!got)
        return 0;
    // The script answers 0 both for a lock under another token and for one that has expired, so
    // the two cannot be told apart here.
    return deleted == 1 ? 0 : 1;
}

} // extern "C"
