/*
 * zv_db_script.cpp - pipelines, scripts, dump and restore, and table
 * maintenance of the key-value client.
 */
#include "zv_db_script.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"
#include "zv_db_set.h"

using namespace zvdb;

namespace {

// Reads the value and the remaining time-to-live (0 when none) of KEYS[1].
constexpr const char *kDumpScript = "local v = redis.pcall('DUMP', KEYS[1]) "
                                    "if type(v) == 'table' and v.err then return v end "
                                    "local t = redis.pcall('PTTL', KEYS[1]) "
                                    "if type(t) == 'table' and t.err then return t end "
                                    "if t < 0 then t = 0 end "
                                    "return {v, t}";

// Replaces KEYS[1] by the hex-encoded value ARGV[2] with time-to-live ARGV[1].
constexpr const char *kRestoreScript = "local d = redis.pcall('DEL', KEYS[1]) "
                                       "if type(d) == 'table' and d.err then return d end "
                                       "local bytes = string.gsub(ARGV[2], '..', "
                                       "function(h) return string.char(tonumber(h, 16)) end) "
                                       "local r = redis.pcall('RESTORE', KEYS[1], ARGV[1], bytes) "
                                       "if type(r) == 'table' and r.err then return r end "
                                       "return redis.status_reply('OK')";

// Deletes every member of the set KEYS[1] as a key, in batches, then the set.
constexpr const char *kFlushScript =
    "local m = redis.pcall('SMEMBERS', KEYS[1]) "
    "if m.err then return m end "
    "for i = 1, #m, 5000 do "
    "local r = redis.pcall('DEL', unpack(m, i, math.min(i + 4999, #m))) "
    "if type(r) == 'table' and r.err then return r end "
    "end "
    "redis.pcall('DEL', KEYS[1]) "
    "return #m";

// Drops KEYS[2] from the set KEYS[1] when no key of that name exists.
constexpr const char *kCleanScript =
    "local e = redis.pcall('EXISTS', KEYS[2]) "
    "if type(e) == 'table' and e.err then return e end "
    "if e == 0 then redis.call('SREM', KEYS[1], KEYS[2]) return 1 end "
    "return 0";

// The batch size passed to each scan step, for flushing and cleaning alike. The flush script that
// runs on the server has its own batch of 5000 and does not depend on this value.
constexpr size_t kFlushBatch = 500;

// Releases what |node| owns, array children depth first, but not |node| itself: children live
// inside one allocation made for their parent, so only the root has a block of its own, which the
// caller frees. A child that conversion never reached is still all zero and takes the non-array
// branch, where free(NULL) does nothing.
void free_tree(zv_db_reply_t *node) {
    if (!node)
        return;
    if (node->type == ZV_DB_REPLY_ARRAY) {
        auto *children = static_cast<zv_db_reply_t *>(node->data);
        for (uint64_t i = 0; children && i < node->value; ++i)
            free_tree(&children[i]);
        free(children);
    } else {
        free(node->data);
    }
    // Clearing the pointer lets a second pass over the same node find nothing. That happens when a
    // nested array fails, cleans up after itself, and its parent then cleans up as well.
    node->data = nullptr;
}

// Converts |r| into |node| (taking texts over). EUNIMPL for an error or an
// unknown type; ENOMEM.
int convert(redisReply *r, zv_db_reply_t *node) {
    // |node| must arrive zeroed: the nil, integer and empty array cases do not touch |data| and
    // rely on it being NULL already. Both callers get their nodes from calloc for this reason.
    switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        node->type = r->type == REDIS_REPLY_STRING ? ZV_DB_REPLY_STRING : ZV_DB_REPLY_STATUS;
        node->value = r->len;
        node->data = take_text(r, nullptr);
        return 0;
    case REDIS_REPLY_INTEGER:
        node->type = ZV_DB_REPLY_INTEGER;
        // A negative integer is kept as its unsigned 64-bit pattern: -1 is stored as
        // 18446744073709551615, and a cast to int64_t gives -1 back.
        node->value = static_cast<uint64_t>(r->integer);
        return 0;
    case REDIS_REPLY_NIL:
        node->type = ZV_DB_REPLY_NIL;
        return 0;
    case REDIS_REPLY_ARRAY: {
        node->type = ZV_DB_REPLY_ARRAY;
        node->value = 0;
        if (r->elements == 0)
            return 0;
        auto *children = static_cast<zv_db_reply_t *>(calloc(r->elements, sizeof(zv_db_reply_t)));
        if (!children)
            return ENOMEM;
        // Pointer and count are set before the children are filled so that free_tree can walk a
        // half-built array. For a reply holding a string and then an error, child 0 already owns
        // its text when child 1 returns EUNIMPL; free_tree releases that text and the array, and
        // the count goes back to 0.
        node->data = children;
        node->value = r->elements;
        for (size_t i = 0; i < r->elements; ++i) {
            int rc = convert(r->element[i], &children[i]);
            if (rc != 0) {
                free_tree(node);
                node->value = 0;
                return rc;
            }
        }
        return 0;
    }
    // An error nested in an array lands here and fails the whole conversion, so a caller never
    // gets a tree with a gap in it.
    default:
        return EUNIMPL;
    }
}

// EVAL or EVALSHA of |script| with |items| (keys, then arguments). |log|
// is false for the library's own scripts, which report their own failures.
int evaluate(zv_db_ctx_t *ctx, const char *word, const char *script, zv_db_reply_t **reply,
             size_t nkeys, const std::vector<const char *> &items, bool log) {
    // Cleared before any check, so the caller may pass |reply| to zv_db_free_reply whatever the
    // outcome.
    if (reply)
        *reply = nullptr;
    for (const char *item : items)
        if (!item)
            return EINVAL;
    if (reply && pipelined(ctx)) {
        // A queued evaluation has no reply to convert. Refusing before
        // queuing keeps the caller's count of owed replies right.
        if (log)
            fail(ctx, EINVAL, "could not read reply from script evaluation on keys, errno=%d",
                 EINVAL);
        return EINVAL;
    }
    // The key count alone splits the items into keys and arguments. A restore of key k with the
    // items k, 0, 0AFF and |nkeys| 1 sends EVAL, the script, 1, k, 0, 0AFF; the script then sees k
    // as KEYS[1], 0 as ARGV[1] and 0AFF as ARGV[2].
    Argv a(word);
    a.add(script).addu(nkeys);
    for (const char *item : items)
        a.add(item);
    redisReply *raw = nullptr;
    int rc = _redis_command_argv(ctx, &raw, a);
    if (rc != 0) {
        if (log)
            fail(ctx, rc, "could not evaluate script on keys, errno=%d", rc);
        return rc;
    }
    Reply r(raw);
    // Without a wanted reply the result code is all there is to report. In pipeline mode a 0 here
    // means only that the command was queued, not that the script ran.
    if (!reply)
        return 0;
    if (!r)
        return EINVAL; // pipeline mode switched on meanwhile by another thread
    auto *root = static_cast<zv_db_reply_t *>(calloc(1, sizeof(zv_db_reply_t)));
    if (!root) {
        if (log)
            fail(ctx, ENOMEM, "could not allocate reply");
        return ENOMEM;
    }
    rc = convert(r.get(), root);
    if (rc != 0) {
        free_tree(root);
        free(root);
        if (log)
            fail(ctx, rc, "could not read reply from script evaluation on keys, errno=%d", rc);
        return rc;
    }
    *reply = root;
    return 0;
}

// Shared body of the four public evaluation calls: |word| selects EVAL or EVALSHA, and |script| is
// the source or the digest to match. It takes nkeys + nargs pointers from |ap|, so both counts
// must agree with what was really passed.
int veval_common(zv_db_ctx_t *ctx, const char *word, const char *script, zv_db_reply_t **reply,
                 size_t nkeys, size_t nargs, va_list ap) {
    if (reply)
        *reply = nullptr;
    if (!ctx || !script)
        return EINVAL;
    return guarded([&] {
        std::vector<const char *> items = collect_texts(nkeys + nargs, ap);
        return evaluate(ctx, word, script, reply, nkeys, items, true);
    });
}

// Accepts digits of either case and an empty text. The length must be even because the restore
// script decodes pairs: with "0A1" the pair 0A would become a byte and the lone 1 would stay in
// the value as a character. The cast keeps isxdigit within its defined range for negative char
// values.
bool is_hex_text(const char *text) {
    size_t n = 0;
    for (; text[n]; ++n)
        if (!isxdigit(static_cast<unsigned char>(text[n])))
            return false;
    return n % 2 == 0;
}

// One scan step over the current table's set; EINVAL in pipeline mode, where no batch comes back.
int scan_step(zv_db_ctx_t *ctx, uint64_t *cursor, char ***members, size_t *count) {
    // Tested at each step because another thread can switch the mode while a loop is running. A
    // queued scan would leave the cursor at 0, and the loops below would take that for a finished
    // scan.
    if (pipelined(ctx))
        return EINVAL;
    return zv_db_set_scan(ctx, cursor, ctx->table_set_key, nullptr, kFlushBatch, members, count);
}

// Flushes the current table on servers without scripts: each scanned batch
// is deleted as keys and removed from the set.
int flush_by_scan(zv_db_ctx_t *ctx) {
    // Cursor 0 both starts a scan and marks its end, so the test has to come after the step. An
    // empty batch with a non-zero cursor is not the end, and the loop goes on.
    uint64_t cursor = 0;
    do {
        char **members = nullptr;
        size_t n = 0;
        int rc = scan_step(ctx, &cursor, &members, &n);
        if (rc == 0 && n > 0) {
            rc = guarded([&] {
                Argv del("DEL"), srem("SREM");
                srem.add(ctx->table_set_key);
                for (size_t i = 0; i < n; ++i) {
                    if (!members[i])
                        continue;
                    del.add(members[i]);
                    srem.add(members[i]);
                }
                redisReply *raw = nullptr;
                // The keys go before their registrations. If DEL fails, SREM is skipped, the
                // members stay in the set and a later flush can still find them; in the opposite
                // order they would be lost to table maintenance.
                int r = _redis_command_argv(ctx, &raw, del);
                if (raw)
                    freeReplyObject(raw);
                raw = nullptr;
                if (r == 0)
                    r = _redis_command_argv(ctx, &raw, srem);
                if (raw)
                    freeReplyObject(raw);
                return r;
            });
        }
        // Released before the result is looked at, so a failed batch does not leak its members.
        zv_db_free_values(&members, n);
        if (rc != 0)
            return rc;
    } while (cursor != 0);
    return 0;
}

// Cleans the current table on redis: the clean script is loaded once and
// run per member by its digest.
int clean_by_script(zv_db_ctx_t *ctx) {
    if (pipelined(ctx))
        return EINVAL; // no digest would come back
    // Must start as NULL: zv_db_script_load can return 0 without setting it when the command was
    // merely queued, and the test below relies on telling that case apart.
    char *digest = nullptr;
    int rc = zv_db_script_load(ctx, kCleanScript, &digest);
    if (rc != 0 || !digest || !*digest) {
        free(digest);
        return EINVAL;
    }
    uint64_t cursor = 0;
    do {
        char **members = nullptr;
        size_t n = 0;
        rc = scan_step(ctx, &cursor, &members, &n);
        for (size_t i = 0; rc == 0 && i < n; ++i) {
            if (!members[i])
                continue;
            // The result is dropped on purpose of the loop's contract: one member that cannot be
            // checked stays in the set and the next is tried. The set and the member both go in as
            // keys, as the script reads KEYS[1] and KEYS[2]; no reply tree is built.
            guarded([&] {
                return evaluate(ctx, "EVALSHA", digest, nullptr, 2,
                                {ctx->table_set_key, members[i]}, false);
            });
        }
        zv_db_free_values(&members, n);
    } while (rc == 0 && cursor != 0);
    free(digest);
    return rc;
}

// Cleans the current table on servers without scripts, member by member.
int clean_by_scan(zv_db_ctx_t *ctx) {
    uint64_t cursor = 0;
    int rc;
    do {
        char **members = nullptr;
        size_t n = 0;
        rc = scan_step(ctx, &cursor, &members, &n);
        for (size_t i = 0; rc == 0 && i < n; ++i) {
            if (!members[i])
                continue;
            long long exists = 0;
            // |got| tells a real answer of 0 from no answer at all. A member is removed only for a
            // received 0; a key that exists, or one whose state is unknown, keeps its
            // registration.
            bool got = false;
            int erc = int_command(ctx, &exists, &got, "EXISTS %s", members[i]);
            if (erc != 0) {
                fail(ctx, erc, "could not check existence of key='%s', errno=%d", members[i], erc);
                continue;
            }
            if (got && exists == 0) {
                redisReply *raw = nullptr;
                // %b takes a pointer and a length, here the strlen of the member. A failed removal
                // is logged and the scan goes on; it does not change the returned code, which
                // reflects the scan steps alone.
                int src = _redis_command(ctx, &raw, "SREM %s %b", ctx->table_set_key, members[i],
                                         strlen(members[i]));
                if (raw)
                    freeReplyObject(raw);
                if (src != 0)
                    fail(ctx, src, "could not remove value='%s' from set at key='%s', errno=%d",
                         members[i], ctx->table_set_key, src);
            }
        }
        zv_db_free_values(&members, n);
    } while (rc == 0 && cursor != 0);
    return rc;
}

} // namespace

extern "C" {

/* ---- Pipelines ---- */

int zv_db_pipeline_set(zv_db_ctx_t *ctx, int on) {
    if (!ctx)
        return EINVAL;
    if (ctx->type > kTypeMax)
        return EUNIMPL;
    // The flag is changed atomically because flags are shared by threads using the context, and
    // the other bits in the word must survive. Clearing the mode neither writes queued commands
    // nor reads their replies, so collect them first: zv_db_pipeline_get_replies refuses a count
    // above 1 once the mode is off.
    if (on == 1)
        __atomic_fetch_or(&ctx->flags, ZV_DB_FLAG_PIPELINE, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&ctx->flags, ~ZV_DB_FLAG_PIPELINE, __ATOMIC_ACQ_REL);
    return 0;
}

int zv_db_pipeline_turnon(zv_db_ctx_t *ctx) {
    return zv_db_pipeline_set(ctx, 1);
}

int zv_db_pipeline_turnoff(zv_db_ctx_t *ctx) {
    return zv_db_pipeline_set(ctx, 0);
}

int zv_db_pipeline_get_replies(zv_db_ctx_t *ctx, uint64_t count, uint64_t *successes,
                               uint64_t *failures) {
    if (!ctx)
        return count > 1 ? EINVAL : EUNIMPL;
    // A single reply may be read outside pipeline mode; only larger counts need it. The early
    // returns leave both counters of the caller untouched.
    if (count > 1 && !pipelined(ctx))
        return EINVAL;
    if (ctx->type > kTypeMax)
        return EUNIMPL;
    uint64_t ok = 0, bad = 0;
    int rc = 0;
    {
        // Held for the whole loop, so that no other user of the context lock reads a reply in
        // between and shifts the count.
        CtxLock guard(ctx);
        redisContext *link = ctx->conn ? ctx->conn->link : nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            void *raw = nullptr;
            if (!link || get_reply(link, &raw) != REDIS_OK) {
                rc = EINVAL;
                break;
            }
            auto *r = static_cast<redisReply *>(raw);
            if (r && r->type != REDIS_REPLY_ERROR)
                ++ok;
            else
                ++bad;
            if (r)
                freeReplyObject(r);
        }
    }
    // The counters are written after a failed read too and then cover the replies seen so far.
    // With |count| 5, one good reply, one error reply and a broken third read, the caller gets 1,
    // 1 and EINVAL. A |count| of 0 yields 0 and 0 without touching the link.
    if (successes)
        *successes = ok;
    if (failures)
        *failures = bad;
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not receive reply, errno=%d", rc);
    return rc;
}

/* ---- Scripts ---- */

int zv_db_eval(zv_db_ctx_t *ctx, const char *script, zv_db_reply_t **reply, size_t nkeys,
               size_t nargs, ...) {
    va_list ap;
    va_start(ap, nargs);
    int rc = veval_common(ctx, "EVAL", script, reply, nkeys, nargs, ap);
    va_end(ap);
    return rc;
}

// The va_list stays the caller's: its position is undefined after this call, and the caller still
// has to end it.
int zv_db_veval(zv_db_ctx_t *ctx, const char *script, zv_db_reply_t **reply, size_t nkeys,
                size_t nargs, va_list ap) {
    return veval_common(ctx, "EVAL", script, reply, nkeys, nargs, ap);
}

// The digest travels in the place of the script text. The server must already know it, for example
// from zv_db_script_load; otherwise it answers with an error instead of running anything.
int zv_db_evalsha(zv_db_ctx_t *ctx, const char *digest, zv_db_reply_t **reply, size_t nkeys,
                  size_t nargs, ...) {
    va_list ap;
    va_start(ap, nargs);
    int rc = veval_common(ctx, "EVALSHA", digest, reply, nkeys, nargs, ap);
    va_end(ap);
    return rc;
}

int zv_db_vevalsha(zv_db_ctx_t *ctx, const char *digest, zv_db_reply_t **reply, size_t nkeys,
                   size_t nargs, va_list ap) {
    return veval_common(ctx, "EVALSHA", digest, reply, nkeys, nargs, ap);
}

void zv_db_free_reply(zv_db_reply_t **reply) {
    if (!reply || !*reply)
        return;
    // free_tree empties the root but leaves its block, which the next line frees.
    free_tree(*reply);
    free(*reply);
    *reply = nullptr;
}

int zv_db_script_load(zv_db_ctx_t *ctx, const char *script, char **digest) {
    if (!ctx || !script || !digest)
        return EINVAL;
    redisReply *raw = nullptr;
    // The client library splits the format, not the inserted text, so a script containing spaces
    // still goes out as one argument.
    int rc = _redis_command(ctx, &raw, "SCRIPT LOAD %s", script);
    if (rc == 0 && raw && raw->type != REDIS_REPLY_STRING) {
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return fail(ctx, rc, "could not load script='%s', errno=%d", script, rc);
    // The command was only queued. |*digest| is left as it was, so a caller that may be in
    // pipeline mode should set it to NULL beforehand.
    if (!raw)
        return 0;
    Reply r(raw);
    *digest = take_text(r.get(), nullptr);
    return 0;
}

int zv_db_script_exists(zv_db_ctx_t *ctx, char ***results, size_t *count, size_t number, ...) {
    va_list ap;
    va_start(ap, number);
    int rc = zv_db_script_vexists(ctx, results, count, number, ap);
    va_end(ap);
    return rc;
}

int zv_db_script_vexists(zv_db_ctx_t *ctx, char ***results, size_t *count, size_t number,
                         va_list ap) {
    if (!ctx || !results || !count || number == 0)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    return guarded([&] {
        std::vector<const char *> digests = collect_texts(number, ap);
        if (!all_texts(digests.data(), number))
            return EINVAL;
        Argv a("SCRIPT");
        a.add("EXISTS");
        for (const char *d : digests)
            a.add(d);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        if (rc != 0)
            return fail(ctx, rc, "could not check existence of scripts, errno=%d", rc);
        if (!raw)
            return 0;
        Reply r(raw);
        // One element per digest is required, since callers match results to digests by position:
        // three digests answered by two elements give EINVAL. The element count is logged only for
        // an array and is given as 0 for other reply types.
        if (r->type != REDIS_REPLY_ARRAY || r->elements != number)
            return fail(ctx, EINVAL, "encountered invalid number=%zu of replies",
                        r->type == REDIS_REPLY_ARRAY ? r->elements : 0);
        rc = to_value_list(r.get(), results, nullptr, count);
        if (rc != 0)
            return fail(ctx, rc, "could not read replies for existence checks of scripts, errno=%d",
                        rc);
        return 0;
    });
}

int zv_db_script_kill(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "SCRIPT KILL");
    // Takes the reply before the result is tested, so it is released on both paths.
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not kill script, errno=%d", rc);
    return 0;
}

int zv_db_script_flush(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "SCRIPT FLUSH");
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not flush scripts, errno=%d", rc);
    return 0;
}

/* ---- Values with their time-to-live ---- */

int zv_db_dump(zv_db_ctx_t *ctx, const char *key, char **hex, uint64_t *ttl_ms) {
    if (!ctx || !key || !hex || !ttl_ms)
        return EINVAL;
    zv_db_reply_t *reply = nullptr;
    int rc = guarded([&] { return evaluate(ctx, "EVAL", kDumpScript, &reply, 1, {key}, false); });
    if (rc == 0) {
        // The script answers with the value and the time-to-live. For a missing key DUMP gives Lua
        // false, which the server sends back as nil, so the first item is not a string and the
        // call ends in EINVAL.
        auto *items = reply->type == ZV_DB_REPLY_ARRAY && reply->value == 2
                          ? static_cast<zv_db_reply_t *>(reply->data)
                          : nullptr;
        if (!items || items[0].type != ZV_DB_REPLY_STRING || items[1].type != ZV_DB_REPLY_INTEGER) {
            rc = EINVAL;
        } else {
            const uint64_t len = items[0].value;
            const auto *bytes = static_cast<const unsigned char *>(items[0].data);
            // Two digits per byte and a terminator: the bytes 00 0A need 5 and become "000A". The
            // length comes from the reply because a serialized value may contain zero bytes.
            char *text = static_cast<char *>(malloc(2 * len + 1));
            if (!text) {
                rc = ENOMEM;
            } else {
                // Each snprintf writes two digits and a terminator that the next one overwrites.
                // The final terminator is set separately so that a length of 0 also ends in a
                // valid text.
                for (uint64_t i = 0; i < len; ++i)
                    snprintf(text + 2 * i, 3, "%02X", bytes[i]);
                text[2 * len] = '\0';
                *hex = text;
                *ttl_ms = items[1].value;
            }
        }
    }
    zv_db_free_reply(&reply);
    if (rc != 0)
        return fail(ctx, rc, "could not dump value at key='%s', errno=%d", key, rc);
    return 0;
}

int zv_db_restore(zv_db_ctx_t *ctx, const char *key, const char *hex, uint64_t ttl_ms) {
    if (!ctx || !key || !hex)
        return EINVAL;
    // Stays EINVAL when the text is not hex, and nothing is sent, so the value now at |key| is
    // kept.
    int rc = EINVAL;
    if (is_hex_text(hex)) {
        const NumText ttl = utext(ttl_ms);
        rc = guarded([&] {
            return evaluate(ctx, "EVAL", kRestoreScript, nullptr, 1, {key, ttl.c_str(), hex},
                            false);
        });
    }
    if (rc != 0)
        return fail(ctx, rc, "could not restore value at key='%s', errno=%d", key, rc);
    // Done after success only, so a refused restore adds no registration. Through it a later flush
    // of the table reaches this key.
    register_key(ctx, key);
    return 0;
}

/* ---- Table maintenance ---- */

int zv_db_flush_table(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    int rc;
    // The script path deletes in slices because unpacking a large set at once can exceed Lua's
    // stack: 12000 members go as 1 to 5000, 5001 to 10000 and 10001 to 12000. In pipeline mode
    // this path is queued and returns 0, while the scan path returns EINVAL.
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        rc = flush_by_scan(ctx);
    else
        rc = guarded([&] {
            return evaluate(ctx, "EVAL", kFlushScript, nullptr, 1, {ctx->table_set_key}, false);
        });
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not flush table, errno=%d", rc);
    return rc;
}

int zv_db_clean_table(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    // Both ways report a failure to scan, and the script way also a failure to load. Trouble with
    // single members does not show in the result.
    int rc = ctx->type == ZV_DB_TYPE_PLEXSTORE ? clean_by_scan(ctx) : clean_by_script(ctx);
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not clean table, errno=%d", rc);
    return rc;
}

} // extern "C"
