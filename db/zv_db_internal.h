/*
 * zv_db_internal.h - what the key-value client's modules share and callers
 * never see: the command path, the context logger, table-set registration,
 * argument vectors and reply conversions. C++ only.
 */
#ifndef ZV_DB_INTERNAL_H
#define ZV_DB_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "zv_db.h"
#include "zv_errors.h"

namespace zvdb {

/*
 * Runs |f| and turns an escaping C++ exception into a result code, so that
 * none crosses the C interface: ENOMEM for a failed allocation, else
 * EINTERNAL1.
 */
template <class F> int guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EINTERNAL1;
    }
}

/* Highest server type the command path accepts. */
constexpr uint32_t kTypeMax = ZV_DB_TYPE_PLEXSTORE;

/* Frees a hiredis reply. */
struct ReplyFree {
    void operator()(redisReply *r) const {
        if (r)
            freeReplyObject(r);
    }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

/* Holds the context lock (when the context has one) for its lifetime. */
class CtxLock {
public:
    explicit CtxLock(zv_db_ctx_t *ctx) : lock_(ctx ? ctx->lockp : nullptr) {
        if (lock_)
            zv_mutex_acquire(lock_);
    }
    ~CtxLock() {
        if (lock_)
            zv_mutex_release(lock_);
    }
    CtxLock(const CtxLock &) = delete;
    CtxLock &operator=(const CtxLock &) = delete;

private:
    zv_mutex_t *lock_;
};

/* An argument vector for hiredis; numbers and copies are kept alive by the vector. */
class Argv {
public:
    Argv() = default;
    explicit Argv(const char *word) { add(word); }
    Argv &add(const char *text) { return addb(text, strlen(text)); }
    Argv &addb(const void *data, size_t len) {
        ptrs_.push_back(static_cast<const char *>(data));
        lens_.push_back(len);
        return *this;
    }
    /* Adds a copy of |text| (for texts built on the fly). */
    Argv &own(std::string text) {
        owned_.push_back(std::make_unique<std::string>(std::move(text)));
        return addb(owned_.back()->data(), owned_.back()->size());
    }
    Argv &addu(unsigned long long v) { return own(std::to_string(v)); }
    Argv &addi(long long v) { return own(std::to_string(v)); }
    int argc() const { return static_cast<int>(ptrs_.size()); }
    const char **argv() { return ptrs_.data(); }
    const size_t *lens() const { return lens_.data(); }

private:
    std::vector<const char *> ptrs_;
    std::vector<size_t> lens_;
    std::vector<std::unique_ptr<std::string>> owned_;
};

/* Waits a command may spend at the server before it answers, on top of the link's bound. */
constexpr uint64_t kWaitNone = 0;
constexpr uint64_t kWaitForever = UINT64_MAX;

/*
 * The wait of a blocking command given in |seconds| by the server's rules:
 * kWaitForever for 0 (the server waits without end) and for more than a
 * century, else the seconds in ms.
 */
uint64_t wait_of_seconds(uint64_t seconds);

/* Sets the socket time-outs of |link| to |ms| (0: none). REDIS_OK; REDIS_ERR. */
int set_link_timeout(redisContext *link, uint64_t ms);

/*
 * For its lifetime, widens the command bound of |ctx|'s |link| by |wait_ms|
 * (kWaitForever: no bound), for a command that waits at the server by its
 * nature; the link's own bound comes back at the end. Nothing changes for
 * kWaitNone, a link without a bound, a failed link or a bound the caller
 * chose (zv_db_set_command_timeout). Used under the context lock.
 */
class WiderBound {
public:
    WiderBound(const zv_db_ctx_t *ctx, redisContext *link, uint64_t wait_ms);
    ~WiderBound();
    WiderBound(const WiderBound &) = delete;
    WiderBound &operator=(const WiderBound &) = delete;

private:
    redisContext *link_ = nullptr;
    uint64_t bound_ = 0;
};

/*
 * The command path. Sends the command formatted from |fmt| (hiredis rules:
 * split at spaces, "%s" a terminated text, "%b" pointer and length) and
 * waits for its reply, under the context lock unless |no_lock|; the reply
 * may take the link's command bound plus |wait_ms| (see WiderBound). In
 * pipeline mode the command is only appended to the link's output and
 * |*reply| is left alone. |no_reply| marks callers that only want success
 * or failure.
 *
 * Returns 0 with |*reply| owned by the caller (NULL on the no-reply path and
 * in pipeline mode); EUNIMPL for a NULL context or a type above 1; EINVAL
 * for a NULL |reply|, an error reply, no reply at all (dropped link) or a
 * failed append. With |shutdown| set, a link the server closed after the
 * command (end of file, as after SHUTDOWN) counts as success.
 */
int _redis_v_command(zv_db_ctx_t *ctx, redisReply **reply, const char *fmt, bool no_reply,
                     bool no_lock, bool shutdown, uint64_t wait_ms, va_list ap);

/* Reply wanted, lock taken. */
int _redis_command(zv_db_ctx_t *ctx, redisReply **reply, const char *fmt, ...);
/*
 * Reply wanted, lock taken, for a command that waits at the server by its
 * nature for up to |wait_ms| (kWaitForever: without end) before it answers.
 */
int _redis_command_waiting(zv_db_ctx_t *ctx, redisReply **reply, uint64_t wait_ms, const char *fmt,
                           ...);
/* No-reply path: the reply is freed; a missing reply is a failure. */
int _redis_nr_command(zv_db_ctx_t *ctx, const char *fmt, ...);
/* No-reply path without taking the lock, for a caller that holds it. */
int _redis_nr_command_nolock(zv_db_ctx_t *ctx, const char *fmt, ...);
/*
 * No-reply path without taking the lock, for SHUTDOWN by a caller holding the lock; under the
 * default bound it waits without one (a save may take long; the caller's PING before it has it).
 */
int _redis_nr_command_shutdown_and_save(zv_db_ctx_t *ctx, const char *fmt, ...);
/* The command path over an argument vector; a missing reply is a failure. */
int _redis_command_argv(zv_db_ctx_t *ctx, redisReply **reply, int argc, const char **argv,
                        const size_t *argvlen);
inline int _redis_command_argv(zv_db_ctx_t *ctx, redisReply **reply, Argv &a) {
    return _redis_command_argv(ctx, reply, a.argc(), a.argv(), a.lens());
}

/*
 * The context logger: nothing for a NULL |fmt| or a silent context; with
 * |explicit_level| 0 the level is the context's own (ZV_DB_LOG_DBG2).
 * Lines are "<log name>: <text>".
 */
void _log_message(const zv_db_ctx_t *ctx, int explicit_level, int level, const char *fmt, ...)
    ZV_PRINTF(4, 5);

/* Logs |fmt| at context level and returns |rc| (the failure message of one operation). */
int fail(const zv_db_ctx_t *ctx, int rc, const char *fmt, ...) ZV_PRINTF(3, 4);

/* Frees the context, its spec, link record, lock and server pid slot. */
void _free_context(zv_db_ctx_t *ctx);

/* True while the context queues its commands. */
bool pipelined(const zv_db_ctx_t *ctx);

/* True when the context is quiet (informational lines suppressed). */
bool quiet(const zv_db_ctx_t *ctx);

/*
 * Adds |key| to the current table's registry set ("SADD"), unless it
 * begins with "tbl". The result is ignored; in pipeline mode it is queued.
 */
void register_key(zv_db_ctx_t *ctx, const char *key);

/*
 * Sends |fmt| and wants an integer reply in |*out|; |*got| tells whether a
 * value was read (false once the command is only queued). EINVAL for
 * another reply type.
 */
int int_command(zv_db_ctx_t *ctx, long long *out, bool *got, const char *fmt, ...);

/* The same over an argument vector. */
int int_command_argv(zv_db_ctx_t *ctx, long long *out, bool *got, Argv &a);

/*
 * The size of the |kind| of value ("hash", "set", ...) at |key| through
 * the counting command |verb| ("HLEN", "SCARD", ...) into |*size|, left
 * alone while the command is only queued. Returns 0; EINVAL for a NULL
 * argument; the command's error, logged "could not get size of <kind> at
 * key='<key>', errno=%d".
 */
int size_command(zv_db_ctx_t *ctx, const char *verb, const char *kind, const char *key,
                 uint64_t *size);

/* Takes |n| const char * arguments from |ap| (a copy of the caller's list). */
inline std::vector<const char *> collect_texts(size_t n, va_list ap) {
    std::vector<const char *> items(n);
    va_list copy;
    va_copy(copy, ap);
    for (size_t i = 0; i < n; ++i)
        items[i] = va_arg(copy, const char *);
    va_end(copy);
    return items;
}

/* True when |n| > 0 and none of the |n| texts is NULL. */
inline bool all_texts(const char *const *texts, size_t n) {
    if (!texts || n == 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!texts[i])
            return false;
    return true;
}

/* ---- Reply conversions ---- */

/* The most elements the arrays of one reply may announce, all nesting levels together. */
constexpr int kMaxReplyElements = 1 << 24;
/*
 * The most bytes one reply may hold: the record of every element and of every array, the
 * arrays' tables and the elements' texts, each allocation counted as the heap takes it (rounded
 * up to 16 bytes, and 16 beside it). One full table and a mebibyte besides: about 1.8 million
 * integers, 1.3 million texts of up to 15 bytes, or one text of 135,266,223 bytes.
 */
constexpr uint64_t kMaxReplyBytes =
    static_cast<uint64_t>(kMaxReplyElements) * sizeof(redisReply *) + (1u << 20);
/* The deepest nesting of arrays in one reply (the outer array is 1). */
constexpr int kMaxReplyDepth = 4;

/*
 * Has |reader| refuse a reply whose arrays announce more than
 * kMaxReplyElements elements in all (or a negative count), that would hold
 * more than kMaxReplyBytes, or whose arrays nest deeper than kMaxReplyDepth:
 * the read then fails as out of memory at the header or element that goes
 * beyond, with an error logged ("key-value server ... reply refused"),
 * before the library reserves the table or makes the element. The count is
 * kept per thread, from the reply's outermost value on (an array, or a value
 * of its own). The library makes a text only once all of it has arrived:
 * what it buffers before is judged by pending_within_bound.
 */
void bound_reader(redisReader *reader);

/*
 * Judges what |reader| (set up by bound_reader) holds of a reply it has not
 * finished: a text whose header has arrived counts with the length it
 * announces, and a line or header not yet ended with what arrived of it,
 * added to what the reply holds already. True while that stays within
 * kMaxReplyBytes (and for a reader with nothing pending or failed before);
 * false when it does not: the refusal is logged ("key-value server
 * announced a text of N bytes; reply refused before the text arrived") and
 * the reader fails as out of memory, with the part of the reply made so far
 * and its input freed, as for any reply past the bound.
 */
bool pending_within_bound(redisReader *reader);

/*
 * redisGetReply with the bound held before every read: a reply the reader
 * has whole is handed over; else, on a blocking |link|, what was appended is
 * written and the link read until a reply is whole, each read preceded by
 * pending_within_bound. A refusal fails the link as out of memory
 * (link->err REDIS_ERR_OOM) and nothing more is read from it. Returns
 * REDIS_OK with the reply (or NULL on a non-blocking link with none whole)
 * in |*reply| (freed when |reply| is NULL), REDIS_ERR with the link's error
 * set.
 */
int get_reply(redisContext *link, void **reply);

/*
 * Value list: an array reply becomes heap texts (string and status taken
 * over, integers as decimal copies, nil as NULL), with byte lengths in
 * |*sizes| when |sizes| is not NULL. An empty array gives NULL and 0.
 * EINVAL when |r| is not an array; EUNIMPL for a nested array or an error
 * element; ENOMEM. Nothing is produced on failure.
 */
int to_value_list(redisReply *r, char ***values, uint64_t **sizes, size_t *count);

/* Field/value pairs of an even array; |sizes| may be NULL. EINVAL for another shape. */
int to_field_values(redisReply *r, char ***fields, char ***values, uint64_t **sizes, size_t *count);

/* Member/score pairs of an even array; scores are converted to doubles. */
int to_member_scores(redisReply *r, char ***members, double **scores, size_t *count);

/* Takes the text of a string or status reply over (NULL for nil); |size| may be NULL. */
char *take_text(redisReply *r, uint64_t *size);

/* Parses the cursor text of a scan reply's first element. EINVAL when it is not a number. */
int scan_cursor(redisReply *r, uint64_t *cursor);

/* A number or bound as text in a fixed buffer (no allocation). */
struct NumText {
    char s[512];
    const char *c_str() const { return s; }
};
/* Unsigned and signed decimal texts. */
NumText utext(unsigned long long v);
NumText itext(long long v);
/* Texts of the range and bound rules: "-" before a non-zero index counted from the end. */
NumText index_text(size_t index, int from_tail);
/* "(" + "%f" for option 1, "-inf"/"+inf" for option 2, else "%f". */
NumText bound_text(int option, double value, bool lower);

/* ---- Cursor scans ---- */

/*
 * What a cursor scan walks, for its command and its failure messages:
 * |items| ("fields", "members") of the |kind| of value ("hash", ...) at
 * |key| with |verb| ("HSCAN", ...), or, with |kind| and |key| NULL, |items|
 * ("keys") of the key space with "SCAN".
 */
struct ScanTarget {
    const char *verb;
    const char *items;
    const char *kind;
    const char *key;
};

/*
 * Sends one scan step ("<verb> [<key>] <cursor> MATCH <pattern> COUNT
 * <hint>") into |*reply| (NULL while the command is only queued). Returns
 * 0 or the error, logged "could not scan <what>, pattern='%s',
 * count=%zu, errno=%d".
 */
int scan_send(zv_db_ctx_t *ctx, const ScanTarget &t, uint64_t cursor, const char *pattern,
              size_t hint, Reply *reply);

/* Logs "could not read <items> from scan <of what>, pattern=..." and returns |rc|. */
int scan_unread(zv_db_ctx_t *ctx, const ScanTarget &t, const char *pattern, size_t hint, int rc);

/*
 * One step of a cursor scan of |t|: the pattern is "*" and the hint 10
 * when not given; |convert| takes the reply's list of elements over into
 * the caller's outputs, and |*cursor| becomes the next cursor. Returns 0
 * (nothing changed while the command is only queued); the command's error;
 * EINVAL for a reply of another shape, or the conversion's error (logged
 * by scan_unread).
 */
template <class Convert>
int scan_command(zv_db_ctx_t *ctx, const ScanTarget &t, uint64_t *cursor, const char *pattern,
                 size_t hint, Convert convert) {
    const char *pat = pattern ? pattern : "*";
    const size_t n = hint ? hint : 10;
    Reply r;
    int rc = scan_send(ctx, t, *cursor, pat, n, &r);
    if (rc != 0 || !r)
        return rc;
    uint64_t next = 0;
    rc = scan_cursor(r.get(), &next);
    if (rc == 0)
        rc = convert(r->element[1]);
    if (rc != 0)
        return scan_unread(ctx, t, pat, n, rc);
    *cursor = next;
    return 0;
}

} // namespace zvdb

#endif /* ZV_DB_INTERNAL_H */
