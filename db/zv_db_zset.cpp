/*
 * zv_db_zset.cpp - sorted-set family of the key-value client.
 */
#include "zv_db_zset.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"

using namespace zvdb;

namespace {

// Maps the public aggregate number to the word the server expects. The null result for an unknown
// number is the signal zstore relies on to refuse the call before it sends anything.
const char *aggregate_name(int aggregate) {
    switch (aggregate) {
    case ZV_DB_AGGREGATE_SUM:
        return "SUM";
    case ZV_DB_AGGREGATE_MIN:
        return "MIN";
    case ZV_DB_AGGREGATE_MAX:
        return "MAX";
    default:
        return nullptr;
    }
}

// Formats into an array inside the returned value, so several texts can exist side by side without
// sharing a buffer. The format sets the precision: 1.23456 becomes "1.2346" with "%0.4f" and
// "1.234560" with "%f".
NumText score_text(const char *fmt, double v) {
    NumText t;
    snprintf(t.s, sizeof(t.s), fmt, v);
    return t;
}

// Runs a range command and converts its reply into members, with scores
// when |scores| is not NULL. |*conv| receives a conversion failure.
int range(zv_db_ctx_t *ctx, Argv &a, char ***members, double **scores, size_t *count, int *conv) {
    *conv = 0;
    // The conversion result travels in *conv, apart from the returned command result, so that
    // callers can word the two failures differently.
    redisReply *raw = nullptr;
    int rc = _redis_command_argv(ctx, &raw, a);
    // A missing reply with rc 0 counts as success: *conv is already 0 and members, scores and
    // count are not written.
    if (rc != 0 || !raw)
        return rc;
    Reply r(raw);
    *conv = scores ? to_member_scores(r.get(), members, scores, count)
                   : to_value_list(r.get(), members, nullptr, count);
    return 0;
}

// Shared body of the forward and reverse index ranges, which differ only in the command name and
// the word put into messages. A null scores asks for members alone and also decides how range
// reads the reply.
int by_index(zv_db_ctx_t *ctx, bool reverse, const char *key, size_t start, int start_last,
             size_t stop, int stop_last, char ***members, double **scores, size_t *count) {
    if (!ctx || !key || !members || !count)
        return EINVAL;
    const char *rev = reverse ? "reverse " : "";
    return guarded([&] {
        Argv a(reverse ? "ZREVRANGE" : "ZRANGE");
        // The index texts are temporaries that die at the end of their statement, while the
        // command is sent later, so they go through own rather than add.
        a.add(key).own(index_text(start, start_last).c_str());
        // By the header's from-last rule, a stop of 1 with stop_last set means the last element,
        // so start 0 with that stop covers the whole set.
        a.own(index_text(stop, stop_last).c_str());
        // This must agree with the conversion in range, which expects member and score pairs
        // exactly when scores is not null.
        if (scores)
            a.add("WITHSCORES");
        int conv = 0;
        int rc = range(ctx, a, members, scores, count, &conv);
        if (rc != 0)
            return fail(ctx, rc,
                        "could not get range by %sindex from sorted set at key='%s', start=%zu, "
                        "from_last=%d, stop=%zu, from_last=%d, errno=%d",
                        rev, key, start, start_last, stop, stop_last, rc);
        // The command itself succeeded at this point; only turning its reply into arrays failed,
        // hence the different wording and the use of conv as the error code.
        if (conv != 0)
            return fail(ctx, conv,
                        "could not read range by %sindex from sorted set at key='%s', start=%zu, "
                        "from_last=%d, stop=%zu, from_last=%d, errno=%d",
                        rev, key, start, start_last, stop, stop_last, conv);
        return 0;
    });
}

// Shared body of the forward and reverse score ranges. min is the lower and max the upper bound in
// both directions, so callers do not swap them for the reverse form; the swap happens when the
// arguments are added.
int by_score(zv_db_ctx_t *ctx, bool reverse, const char *key, int min_option, int max_option,
             size_t offset, size_t limit, double min, double max, char ***members, double **scores,
             size_t *count) {
    if (!ctx || !key || !members || !count)
        return EINVAL;
    const char *rev = reverse ? "reverse " : "";
    return guarded([&] {
        // The last argument tells bound_text which side it formats, which matters for an unbounded
        // option: the lower side becomes "-inf" and the upper side "+inf".
        const NumText lo = bound_text(min_option, min, true);
        const NumText hi = bound_text(max_option, max, false);
        Argv a(reverse ? "ZREVRANGEBYSCORE" : "ZRANGEBYSCORE");
        a.add(key);
        // ZREVRANGEBYSCORE takes the upper bound first. With inclusive bounds 1 and 5, the forward
        // form sends 1.000000 5.000000 and the reverse form sends 5.000000 1.000000. In the wrong
        // order the range would be empty.
        if (reverse)
            a.own(hi.c_str()).own(lo.c_str());
        else
            a.own(lo.c_str()).own(hi.c_str());
        if (scores)
            a.add("WITHSCORES");
        // Both values at 0 mean no LIMIT at all. As soon as one differs both are sent, because the
        // server requires the pair: offset 20 with limit 10 gives LIMIT 20 10, and offset 0 with
        // limit 10 gives LIMIT 0 10.
        if (offset != 0 || limit != 0)
            a.add("LIMIT").addu(offset).addu(limit);
        int conv = 0;
        int rc = range(ctx, a, members, scores, count, &conv);
        if (rc != 0)
            return fail(ctx, rc,
                        "could not get range by %sscore from sorted set at key='%s' limited by "
                        "offset=%zu and count=%zu, min=%f, option=%d, max=%f, option=%d, errno=%d",
                        rev, key, offset, limit, min, min_option, max, max_option, rc);
        if (conv != 0)
            return fail(ctx, conv,
                        "could not read range by %sscore from sorted set at key='%s' limited by "
                        "offset=%zu and count=%zu, min=%f, option=%d, max=%f, option=%d, errno=%d",
                        rev, key, offset, limit, min, min_option, max, max_option, conv);
        return 0;
    });
}

// Looks up the position of a member from either end. Ranks start at 0, so *out alone could not
// tell the first member from an absent one; that is why found is mandatory.
int rank(zv_db_ctx_t *ctx, bool reverse, const char *key, const char *member, uint64_t *out,
         int *found) {
    if (!ctx || !key || !member || !out || !found)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, reverse ? "ZREVRANK %s %s" : "ZRANK %s %s", key, member);
    // An integer is a rank and nil means the member or the key is absent. Any other reply type is
    // turned into EINVAL.
    if (rc == 0 && raw && raw->type != REDIS_REPLY_INTEGER && raw->type != REDIS_REPLY_NIL) {
        // No Reply owns raw yet, so it is freed by hand. raw dangles afterwards, and setting rc
        // makes the next test return before it could be used again.
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return reverse ? fail(ctx, rc,
                              "could not get reverse index of value in sorted set at key='%s', "
                              "errno=%d",
                              key, rc)
                       : fail(ctx, rc,
                              "could not get index of value in sorted set at key='%s', errno=%d",
                              key, rc);
    // Neither *out nor *found is written on this path, although the call returns 0.
    if (!raw)
        return 0;
    Reply r(raw);
    *found = r->type == REDIS_REPLY_INTEGER;
    // For an absent member *found becomes 0 and *out keeps its old value, so callers must look at
    // *found first.
    if (*found)
        *out = static_cast<uint64_t>(r->integer);
    return 0;
}

// Stores the union or intersection of count sorted sets in dst. The aggregate decides the score of
// a member found in several sources: scores 2 and 3 give 5 with SUM, 2 with MIN and 3 with MAX.
int zstore(zv_db_ctx_t *ctx, bool uni, const char *dst, const char *const *keys, size_t count,
           int aggregate, uint64_t *size) {
    const char *aggr = aggregate_name(aggregate);
    if (!ctx || !dst || !all_texts(keys, count) || !aggr)
        return EINVAL;
    return guarded([&] {
        Argv a(uni ? "ZUNIONSTORE" : "ZINTERSTORE");
        // The number of keys must come before them, as it tells the server where the key list ends
        // and the options begin. Keys "a" and "b" stored into "t" with MIN go out as ZUNIONSTORE t
        // 2 a b AGGREGATE MIN.
        a.add(dst).addu(count);
        for (size_t i = 0; i < count; ++i)
            a.add(keys[i]);
        a.add("AGGREGATE").add(aggr);
        long long v = 0;
        bool got = false;
        int rc = int_command_argv(ctx, &v, &got, a);
        if (rc != 0)
            return uni ? fail(ctx, rc,
                              "could not union sorted sets at keys into dest='%s', aggr=%d, "
                              "errno=%d",
                              dst, aggregate, rc)
                       : fail(ctx, rc,
                              "could not intersect sorted sets at keys into dest='%s', aggr=%d, "
                              "errno=%d",
                              dst, aggregate, rc);
        // dst is registered only after success, and regardless of whether a size was obtained.
        register_key(ctx, dst);
        // size may be null; it is written only when an integer was obtained.
        if (got && size)
            *size = static_cast<uint64_t>(v);
        return 0;
    });
}

int vzstore(zv_db_ctx_t *ctx, bool uni, const char *dst, int aggregate, uint64_t *size,
            size_t count, va_list ap) {
    // A count of 0 is refused before any variable argument is read. dst and aggregate are left for
    // zstore to check.
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        // Only the pointers are gathered, so the key strings must outlive the call.
        std::vector<const char *> keys = collect_texts(count, ap);
        return zstore(ctx, uni, dst, keys.data(), count, aggregate, size);
    });
}

} // namespace

extern "C" {

int zv_db_zset_get_by_index(zv_db_ctx_t *ctx, const char *key, size_t start, int start_last,
                            size_t stop, int stop_last, char ***members, double **scores,
                            size_t *count) {
    return by_index(ctx, false, key, start, start_last, stop, stop_last, members, scores, count);
}

int zv_db_zset_get_by_reverse_index(zv_db_ctx_t *ctx, const char *key, size_t start, int start_last,
                                    size_t stop, int stop_last, char ***members, double **scores,
                                    size_t *count) {
    return by_index(ctx, true, key, start, start_last, stop, stop_last, members, scores, count);
}

int zv_db_zset_get_by_score(zv_db_ctx_t *ctx, const char *key, int min_option, int max_option,
                            size_t offset, size_t limit, double min, double max, char ***members,
                            double **scores, size_t *count) {
    return by_score(ctx, false, key, min_option, max_option, offset, limit, min, max, members,
                    scores, count);
}

int zv_db_zset_get_by_reverse_score(zv_db_ctx_t *ctx, const char *key, int min_option,
                                    int max_option, size_t offset, size_t limit, double min,
                                    double max, char ***members, double **scores, size_t *count) {
    // The bounds keep their meaning in the reverse form: min is still the lower one and by_score
    // reorders them for the command.
    return by_score(ctx, true, key, min_option, max_option, offset, limit, min, max, members,
                    scores, count);
}

int zv_db_zset_index(zv_db_ctx_t *ctx, const char *key, const char *member, uint64_t *out,
                     int *found) {
    return rank(ctx, false, key, member, out, found);
}

int zv_db_zset_reverse_index(zv_db_ctx_t *ctx, const char *key, const char *member, uint64_t *out,
                             int *found) {
    return rank(ctx, true, key, member, out, found);
}

int zv_db_zset_score(zv_db_ctx_t *ctx, const char *key, const char *member, double *score,
                     int *found) {
    if (!ctx || !key || !member || !score || !found)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "ZSCORE %s %s", key, member);
    // The score arrives as text, and nil stands for an absent member or key. Any other type is
    // freed here, before a Reply takes ownership, and reported as EINVAL.
    if (rc == 0 && raw && raw->type != REDIS_REPLY_STRING && raw->type != REDIS_REPLY_NIL) {
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return fail(ctx, rc, "could not get score of value in sorted set at key='%s', errno=%d",
                    key, rc);
    if (!raw)
        return 0;
    Reply r(raw);
    *found = r->type == REDIS_REPLY_STRING;
    // *score is written only for a member that was found. strtod also understands the "inf" and
    // "-inf" that the server sends for infinite scores.
    if (*found)
        *score = strtod(r->str, nullptr);
    return 0;
}

int zv_db_zset_add(zv_db_ctx_t *ctx, const char *key, const char *member, double score) {
    if (!ctx || !key || !member)
        return EINVAL;
    // A single add carries four decimals, so 1.23456 is stored as 1.2346, while zv_db_zset_amadd
    // sends six decimals for the same value.
    const NumText s = score_text("%0.4f", score);
    redisReply *raw = nullptr;
    // The server expects the score before the member, the opposite of this function's parameter
    // order.
    int rc = _redis_command(ctx, &raw, "ZADD %s %s %s", key, s.c_str(), member);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not add value with score=%f to sorted set at key='%s', errno=%d", score,
                    key, rc);
    register_key(ctx, key);
    return 0;
}

// Sends the caller's text as the score without formatting it, so digits beyond four decimals and
// forms such as "+inf" reach the server unchanged.
int zv_db_zset_add_with_str(zv_db_ctx_t *ctx, const char *key, const char *score,
                            const char *member) {
    if (!ctx || !key || !score || !member)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "ZADD %s %s %s", key, score, member);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not add value with score=%f to sorted set at key='%s', errno=%d",
                    strtod(score, nullptr), key, rc);
    register_key(ctx, key);
    return 0;
}

int zv_db_zset_madd(zv_db_ctx_t *ctx, const char *key, size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = zv_db_zset_vmadd(ctx, key, count, ap);
    va_end(ap);
    return rc;
}

// Splits alternating score and member arguments into two parallel arrays for zv_db_zset_amadd.
// Each score must be passed as a double, since variable arguments are not converted: write 1.0,
// not 1.
int zv_db_zset_vmadd(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap) {
    if (!ctx || count == 0)
        return EINVAL;
    return guarded([&] {
        // Both vectors are allocated before va_copy, so an allocation that throws cannot skip the
        // matching va_end.
        std::vector<double> scores(count);
        std::vector<const char *> members(count);
        va_list copy;
        // Reading goes through a copy, which leaves the caller's own list at its position.
        va_copy(copy, ap);
        for (size_t i = 0; i < count; ++i) {
            // The score must be read before the member, because the arguments can only be taken in
            // the order they were passed.
            scores[i] = va_arg(copy, double);
            members[i] = va_arg(copy, const char *);
        }
        va_end(copy);
        return zv_db_zset_amadd(ctx, key, scores.data(), members.data(), count);
    });
}

int zv_db_zset_amadd(zv_db_ctx_t *ctx, const char *key, const double *scores,
                     const char *const *members, size_t count) {
    if (!ctx || !key || !scores || !all_texts(members, count))
        return EINVAL;
    return guarded([&] {
        Argv a("ZADD");
        a.add(key);
        // Each pair goes out as score then member: 1.5 with "red" and 2 with "blue" become
        // 1.500000 red 2.000000 blue. The score text is a temporary and needs own, whereas the
        // member pointers stay valid during the call.
        for (size_t i = 0; i < count; ++i)
            a.own(score_text("%f", scores[i]).c_str()).add(members[i]);
        redisReply *raw = nullptr;
        int rc = _redis_command_argv(ctx, &raw, a);
        Reply r(raw);
        if (rc != 0)
            return fail(ctx, rc,
                        "could not add values with scores to sorted set at key='%s', errno=%d", key,
                        rc);
        // Unlike the multi-member add of the plain set family, this one registers the key.
        register_key(ctx, key);
        return 0;
    });
}

// The count in the reply is ignored, so removing a member that is not there also returns 0.
int zv_db_zset_remove(zv_db_ctx_t *ctx, const char *key, const char *member) {
    if (!ctx || !key || !member)
        return EINVAL;
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "ZREM %s %s", key, member);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not remove value from sorted set at key='%s', errno=%d", key,
                    rc);
    return 0;
}

int zv_db_zset_remove_by_index(zv_db_ctx_t *ctx, const char *key, size_t start, int start_last,
                               size_t stop, int stop_last) {
    if (!ctx || !key)
        return EINVAL;
    // The texts are named locals because the command takes bare pointers into them, and they must
    // live until it has been sent.
    const NumText a = index_text(start, start_last), b = index_text(stop, stop_last);
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "ZREMRANGEBYRANK %s %s %s", key, a.c_str(), b.c_str());
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not remove range by index from sorted set at key='%s', start=%zu, "
                    "from_last=%d, stop=%zu, from_last=%d, errno=%d",
                    key, start, start_last, stop, stop_last, rc);
    return 0;
}

int zv_db_zset_remove_by_score(zv_db_ctx_t *ctx, const char *key, int min_option, int max_option,
                               double min, double max) {
    if (!ctx || !key)
        return EINVAL;
    // Removal uses the same bound rules as the score queries, so an exclusive min of 1 keeps a
    // member whose score is exactly 1.
    const NumText lo = bound_text(min_option, min, true), hi = bound_text(max_option, max, false);
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "ZREMRANGEBYSCORE %s %s %s", key, lo.c_str(), hi.c_str());
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc,
                    "could not remove range by score from sorted set at key='%s', min=%f, "
                    "option=%d, max=%f, option=%d, errno=%d",
                    key, min, min_option, max, max_option, rc);
    return 0;
}

int zv_db_zset_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size) {
    // Adds no checks of its own; the arguments go to size_command as they are.
    return size_command(ctx, "ZCARD", "sorted set", key, size);
}

int zv_db_zset_count(zv_db_ctx_t *ctx, const char *key, int min_option, int max_option,
                     uint64_t *count, double min, double max) {
    if (!ctx || !key || !count)
        return EINVAL;
    // With both options unbounded the range is -inf to +inf, and the count equals the size of the
    // whole set.
    const NumText lo = bound_text(min_option, min, true), hi = bound_text(max_option, max, false);
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "ZCOUNT %s %s %s", key, lo.c_str(), hi.c_str());
    if (rc != 0)
        return fail(ctx, rc,
                    "could not get count of sorted set at key='%s', min=%f, option=%d, max=%f, "
                    "option=%d, errno=%d",
                    key, min, min_option, max, max_option, rc);
    // If no integer was obtained the call returns 0 and *count keeps its former value.
    if (got)
        *count = static_cast<uint64_t>(v);
    return 0;
}

// Adds delta to the score of a member. The server creates a missing member with delta as its
// score, which is why the key is registered here as it is by the adds.
int zv_db_zset_incr(zv_db_ctx_t *ctx, const char *key, const char *member, double *new_score,
                    double delta) {
    if (!ctx || !key || !member)
        return EINVAL;
    // The delta is rounded to four decimals before it is sent, so 0.12345678 adds 0.1235.
    const NumText d = score_text("%0.4f", delta);
    redisReply *raw = nullptr;
    int rc = _redis_command(ctx, &raw, "ZINCRBY %s %s %s", key, d.c_str(), member);
    // The new score comes back as text. Nil is not accepted here, in contrast to zv_db_zset_score,
    // as an increment has no "absent" outcome.
    if (rc == 0 && raw && raw->type != REDIS_REPLY_STRING) {
        freeReplyObject(raw);
        rc = EINVAL;
    }
    if (rc != 0)
        return fail(ctx, rc,
                    "could not increment score by delta=%f for value in sorted set at key='%s', "
                    "errno=%d",
                    delta, key, rc);
    register_key(ctx, key);
    Reply r(raw);
    // Tests for a reply as well as for the pointer, because success without a reply object gets
    // this far; *new_score is then not written.
    if (r && new_score)
        *new_score = strtod(r->str, nullptr);
    return 0;
}

int zv_db_zset_unionstore(zv_db_ctx_t *ctx, const char *dst, int aggregate, uint64_t *size,
                          size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    // aggregate, size and count come before the variable arguments here, while zstore takes them
    // after the key array, so the order changes on the way down.
    int rc = vzstore(ctx, true, dst, aggregate, size, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_zset_vunionstore(zv_db_ctx_t *ctx, const char *dst, int aggregate, uint64_t *size,
                           size_t count, va_list ap) {
    return vzstore(ctx, true, dst, aggregate, size, count, ap);
}

int zv_db_zset_aunionstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys, size_t count,
                           int aggregate, uint64_t *size) {
    return zstore(ctx, true, dst, keys, count, aggregate, size);
}

int zv_db_zset_interstore(zv_db_ctx_t *ctx, const char *dst, int aggregate, uint64_t *size,
                          size_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = vzstore(ctx, false, dst, aggregate, size, count, ap);
    va_end(ap);
    return rc;
}

int zv_db_zset_vinterstore(zv_db_ctx_t *ctx, const char *dst, int aggregate, uint64_t *size,
                           size_t count, va_list ap) {
    return vzstore(ctx, false, dst, aggregate, size, count, ap);
}

int zv_db_zset_ainterstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys, size_t count,
                           int aggregate, uint64_t *size) {
    return zstore(ctx, false, dst, keys, count, aggregate, size);
}

int zv_db_zset_scan(zv_db_ctx_t *ctx, uint64_t *cursor, const char *key, const char *pattern,
                    size_t hint, char ***members, double **scores, size_t *count) {
    // scores is mandatory here, unlike in the range queries, because ZSCAN returns a score with
    // every member and has no form without them.
    if (!ctx || !cursor || !key || !members || !scores || !count)
        return EINVAL;
    // scan_command handles the cursor, pattern and hint, and the lambda supplies the one part
    // specific to sorted sets, turning the items into two parallel arrays. It captures the output
    // pointers by reference, so it must not be kept beyond this call.
    return scan_command(
        ctx, {"ZSCAN", "members", "sorted set", key}, cursor, pattern, hint,
        [&](redisReply *items) { return to_member_scores(items, members, scores, count); });
}

} // extern "C"
