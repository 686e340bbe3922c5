/*
 * zv_db.cpp - the key-value client's context, start spec, open and close,
 * selection, command path and context logger.
 */
#include "zv_db.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <memory>

#include "zv_db_internal.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_sockpeer.h"
#include "zv_str.h"

namespace {

// Opens one connection to a redis-protocol server and runs every command of a context over it. A
// start spec is parsed into a context, which owns the link, its optional mutex and its settings
// until it is closed. Commands go through one of two send paths, for format strings and for
// argument vectors. Both take the context's lock, unless told not to, and turn a missing or error
// reply into a result code. In pipeline mode they only queue the command and return 0 with no
// reply, so callers here check for a NULL reply even after success.
constexpr const char *kTableNames[ZV_DB_TABLE_COUNT] = {"none", "admin", "kerno", "auth",
                                                        "evnt", "fp",    "xfer"};
// Indexed by the ZV_DB_TYPE_ values, so the order must follow them. zv_db_create_spec writes these
// texts and zv_db_open compares against the same words.
constexpr const char *kTypeTexts[] = {"redis", "plexstore"};
constexpr const char *kDefaultLogName = "zv_db_lib";

// The link's error code after a failed connection, as a result code.
int map_link_error(int err) {
    // Errors without a case of their own, such as the REDIS_ERR_OTHER hiredis sets when a host
    // name does not resolve, come out as EUNIMPL.
    switch (err) {
    case REDIS_ERR_IO:
        return EIO;
    case REDIS_ERR_EOF:
        return ENOTCONN;
    case REDIS_ERR_PROTOCOL:
        return EINTERNAL1;
    case REDIS_ERR_OOM:
        return ENOMEM;
    default:
        return EUNIMPL;
    }
}

// Connects a new link for |conn| into |*out| (NULL when none was made or it was dropped):
// close-on-exec, its far end shown to be this node's own before anything is sent (the
// password goes first), and the command bound set. 0; the link's error mapped; EINVAL
// without a link or when the bound cannot be set; EACCES or the check's error for a
// listener that is not this node's (the link dropped).
int connect_link(const zv_db_conn_t *conn, redisContext **out) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(conn->timeout_sec);
    tv.tv_usec = conn->timeout_usec;
    redisContext *link = redisConnectWithTimeout(conn->host, conn->port, tv);
    *out = link;
    // The link is stored in |*out| before its error is looked at, so a failed link stays with the
    // caller, who can still read its errstr and must free it.
    if (!link)
        return EINVAL;
    zvdb::bound_reader(link->reader);
    if (link->err)
        return map_link_error(link->err);
    // hiredis makes its socket without close-on-exec and takes no flag for it: set it as soon
    // as the connection is ours (a program started in between still inherits it).
    (void)fcntl(link->fd, F_SETFD, fcntl(link->fd, F_GETFD) | FD_CLOEXEC);
    int rc = zv_sock_check_own_peer(link->fd, "DB server");
    if (rc != 0) {
        // Freed and cleared together: the caller's cleanup frees any link it finds, so a stale
        // pointer here would be freed twice.
        redisFree(link);
        *out = nullptr;
        return rc;
    }
    return zvdb::set_link_timeout(link, conn->command_timeout_ms) == REDIS_OK ? 0 : EINVAL;
}

// Builds the name of the set in which register_key collects the keys of a table: table "xfer"
// gives "tbl:xfer:{set}".
void format_table_set_key(zv_db_ctx_t *ctx, const char *name) {
    snprintf(ctx->table_set_key, sizeof(ctx->table_set_key), "%s:%s:%s", "tbl", name, "{set}");
}

// Frees a context that never got further than its allocation and settings.
void discard(zv_db_ctx_t **ctx_out, zv_db_ctx_t *ctx) {
    // The caller's pointer is cleared with the free, so a failed zv_db_open never hands out a
    // dangling context.
    zvdb::_free_context(ctx);
    *ctx_out = nullptr;
}

} // namespace

namespace zvdb {

bool pipelined(const zv_db_ctx_t *ctx) {
    return (__atomic_load_n(&ctx->flags, __ATOMIC_ACQUIRE) & ZV_DB_FLAG_PIPELINE) != 0;
}

bool quiet(const zv_db_ctx_t *ctx) {
    return (__atomic_load_n(&ctx->flags, __ATOMIC_ACQUIRE) & ZV_DB_FLAG_QUIET) != 0;
}

static void vlog_message(const zv_db_ctx_t *ctx, int level, const char *fmt, va_list ap)
    ZV_PRINTF(3, 0);

// Formats the message once and sends it to the logger its level names. Debug messages also need
// the process's debug level: above 0 for DBG1, at least 2 for DBG2. An unknown level prints
// nothing.
static void vlog_message(const zv_db_ctx_t *ctx, int level, const char *fmt, va_list ap) {
    // A silent context drops errors with an explicit level too, not just the debug messages.
    if (!ctx || !fmt || ctx->log == ZV_DB_LOG_SILENT)
        return;
    // Longer messages are cut at 4095 characters; vsnprintf still ends the text.
    char text[4096];
    vsnprintf(text, sizeof(text), fmt, ap);
    switch (level) {
    case ZV_DB_LOG_DBG1:
        if (zv_dbg_level() > 0)
            zv_dbg("%s: %s", ctx->log_name, text);
        break;
    case ZV_DB_LOG_DBG2:
        if (zv_dbg_level() >= 2)
            zv_dbg("%s: %s", ctx->log_name, text);
        break;
    case ZV_DB_LOG_ERR:
        zv_err("%s: %s", ctx->log_name, text);
        break;
    case ZV_DB_LOG_LOG:
        zv_log("%s: %s", ctx->log_name, text);
        break;
    default:
        break;
    }
}

// With |explicit_level| 0 the |level| argument is ignored and the context's own log level is used.
// zv_db_open sets that to DBG2 or silent, so such messages show only at debug level 2 or more.
void _log_message(const zv_db_ctx_t *ctx, int explicit_level, int level, const char *fmt, ...) {
    if (!ctx)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog_message(ctx, explicit_level ? level : ctx->log, fmt, ap);
    va_end(ap);
}

// Logs at the context's own level and hands |rc| back unchanged, so that callers can log and
// return in one statement. A NULL |ctx| only skips the message.
int fail(const zv_db_ctx_t *ctx, int rc, const char *fmt, ...) {
    if (ctx) {
        va_list ap;
        va_start(ap, fmt);
        vlog_message(ctx, ctx->log, fmt, ap);
        va_end(ap);
    }
    return rc;
}

// Splits milliseconds into the seconds and microseconds hiredis wants: 1500 becomes 1 s and 500000
// us. A value of 0 gives a zero timeval, which means no limit for a socket.
int set_link_timeout(redisContext *link, uint64_t ms) {
    if (!link)
        return REDIS_ERR;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return redisSetTimeout(link, tv);
}

// Turns a command's wait in seconds into the milliseconds WiderBound expects: 5 gives 5000. The
// upper limit also keeps the multiplication from overflowing.
uint64_t wait_of_seconds(uint64_t seconds) {
    // 0 waits without end; beyond a century the wait is as good as unlimited.
    if (seconds == 0 || seconds > 100ull * 365 * 24 * 3600)
        return kWaitForever;
    return seconds * 1000;
}

// Lengthens the socket time-out for a command the server may hold back, so that the client does
// not give up before the server answers. With a bound of 2000 ms and a wait of 5000 ms the socket
// waits 7000 ms. The caller must hold the context's lock, or be its only user, for the object's
// whole life.
WiderBound::WiderBound(const zv_db_ctx_t *ctx, redisContext *link, uint64_t wait_ms) {
    // A bound the caller chose holds for every wait; only the default one is widened.
    if (!ctx || !ctx->conn || ctx->conn->command_timeout_set)
        return;
    const uint64_t bound = ctx->conn->command_timeout_ms;
    if (!link || link->err || wait_ms == kWaitNone || bound == 0)
        return;
    // An endless wait, or a sum that would overflow, becomes 0, which is no limit at all.
    const uint64_t wider =
        wait_ms == kWaitForever ? 0 : (wait_ms > UINT64_MAX - bound ? 0 : bound + wait_ms);
    // The link is remembered only once its time-out has really been changed, so the destructor
    // puts back nothing it did not replace.
    if (set_link_timeout(link, wider) == REDIS_OK) {
        link_ = link;
        bound_ = bound;
    }
}

WiderBound::~WiderBound() {
    if (link_ && link_->fd >= 0)
        (void)set_link_timeout(link_, bound_);
}

// Serves both a context that failed halfway through zv_db_open and one being closed; calloc left
// the unset pointers NULL, which free accepts. No other thread may still use the context, since
// its mutex and memory go away here.
void _free_context(zv_db_ctx_t *ctx) {
    if (!ctx)
        return;
    free(ctx->spec);
    if (ctx->type <= kTypeMax && ctx->conn) {
        free(ctx->conn->host);
        {
            // The guard has a block of its own so that the lock is released before
            // zv_mutex_destroy and before the memory it lives in is freed.
            CtxLock guard(ctx);
            if (ctx->conn->link)
                redisFree(ctx->conn->link);
            ctx->conn->link = nullptr;
        }
        free(ctx->conn);
    }
    if (ctx->lockp)
        zv_mutex_destroy(ctx->lockp);
    free(ctx->server_pid);
    free(ctx);
}

// The path of every command given as a format string. On success |*reply| belongs to the caller,
// unless |no_reply| frees it here. In pipeline mode, or when no reply came, |*reply| is left as it
// was, so callers set it to NULL first. |no_lock| is for a caller that holds the lock already or
// is alone on the context.
int _redis_v_command(zv_db_ctx_t *ctx, redisReply **reply, const char *fmt, bool no_reply,
                     bool no_lock, bool shutdown, uint64_t wait_ms, va_list ap) {
    if (!ctx || ctx->type > kTypeMax)
        return EUNIMPL;
    if (!reply)
        return EINVAL;
    // Read once and kept: if the flag changed between sending and evaluating, a queued command
    // would be taken for one that got no reply.
    const bool pipe = pipelined(ctx);
    redisReply *r = nullptr;
    bool appended = false;
    bool closed_after_send = false;
    {
        zv_mutex_t *lock = no_lock ? nullptr : ctx->lockp;
        if (lock)
            zv_mutex_acquire(lock);
        redisContext *link = ctx->conn ? ctx->conn->link : nullptr;
        if (pipe) {
            // |ap| can be walked only once; just one of the two branches uses it.
            appended = link && fmt && redisvAppendCommand(link, fmt, ap) == REDIS_OK;
        } else if (link && fmt) {
            // Taken before sending, because afterwards a link that was already broken could not be
            // told from one the server closed in answer to this command.
            const bool was_ok = link->err == 0;
            // Lives only inside this branch, so the old time-out is back before the lock is
            // released and no other thread runs a command with the widened one.
            WiderBound wider(ctx, link, wait_ms);
            void *got = nullptr;
            if (redisvAppendCommand(link, fmt, ap) == REDIS_OK && get_reply(link, &got) == REDIS_OK)
                r = static_cast<redisReply *>(got);
            // The server closing the link in answer to the command (SHUTDOWN)
            // shows as end of file on a link that worked before it.
            closed_after_send = !r && was_ok && link->err == REDIS_ERR_EOF;
        }
        if (lock)
            zv_mutex_release(lock);
    }
    if (pipe) {
        if (!appended)
            return fail(ctx, EINVAL, "could not append msg, errno=%d", EINVAL);
        return 0;
    }
    if (!r) {
        // No reply means the command may not have run: that is a failure,
        // except for a shutdown, whose success is the server going away.
        return shutdown && closed_after_send ? 0 : EINVAL;
    }
    // The server's error text is dropped with the reply; the caller sees EINVAL, the same code as
    // for a missing reply.
    if (r->type == REDIS_REPLY_ERROR) {
        freeReplyObject(r);
        *reply = nullptr;
        return EINVAL;
    }
    if (no_reply) {
        freeReplyObject(r);
        *reply = nullptr;
    } else {
        *reply = r;
    }
    return 0;
}

int _redis_command(zv_db_ctx_t *ctx, redisReply **reply, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, reply, fmt, false, false, false, kWaitNone, ap);
    va_end(ap);
    return rc;
}

// For commands that block on the server: |wait_ms| is how long the server may hold the answer
// back, and is added to the default command bound.
int _redis_command_waiting(zv_db_ctx_t *ctx, redisReply **reply, uint64_t wait_ms, const char *fmt,
                           ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, reply, fmt, false, false, false, wait_ms, ap);
    va_end(ap);
    return rc;
}

// The reply is freed inside _redis_v_command, which leaves |r| NULL, so nothing is left to free
// here.
int _redis_nr_command(zv_db_ctx_t *ctx, const char *fmt, ...) {
    redisReply *r = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, &r, fmt, true, false, false, kWaitNone, ap);
    va_end(ap);
    return rc;
}

// Takes no lock, so the caller must hold it or be the only user of the context.
int _redis_nr_command_nolock(zv_db_ctx_t *ctx, const char *fmt, ...) {
    redisReply *r = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, &r, fmt, true, true, false, kWaitNone, ap);
    va_end(ap);
    return rc;
}

// Waits without limit, since saving can take longer than the default bound, and counts the server
// closing the link as success. A command time-out set by the caller still applies.
int _redis_nr_command_shutdown_and_save(zv_db_ctx_t *ctx, const char *fmt, ...) {
    redisReply *r = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, &r, fmt, true, true, true, kWaitForever, ap);
    va_end(ap);
    return rc;
}

// The same contract as _redis_v_command for arguments with explicit lengths, which may therefore
// hold zero bytes or spaces. The wait is never widened here, so the command time-out in force
// applies.
int _redis_command_argv(zv_db_ctx_t *ctx, redisReply **reply, int argc, const char **argv,
                        const size_t *argvlen) {
    if (!ctx || ctx->type > kTypeMax)
        return EUNIMPL;
    if (!reply)
        return EINVAL;
    const bool pipe = pipelined(ctx);
    redisReply *r = nullptr;
    bool appended = false;
    {
        CtxLock guard(ctx);
        redisContext *link = ctx->conn ? ctx->conn->link : nullptr;
        if (pipe)
            appended = link && redisAppendCommandArgv(link, argc, argv, argvlen) == REDIS_OK;
        else if (link && redisAppendCommandArgv(link, argc, argv, argvlen) == REDIS_OK) {
            void *got = nullptr;
            if (get_reply(link, &got) == REDIS_OK)
                r = static_cast<redisReply *>(got);
        }
    }
    if (pipe) {
        if (!appended)
            return fail(ctx, EINVAL, "could not append msg, errno=%d", EINVAL);
        return 0;
    }
    if (!r)
        return EINVAL;
    if (r->type == REDIS_REPLY_ERROR) {
        freeReplyObject(r);
        *reply = nullptr;
        return EINVAL;
    }
    *reply = r;
    return 0;
}

// Adds the key to the set of the selected table. Keys starting with "tbl" are skipped, which keeps
// the table sets from being listed themselves. A failure is ignored. In pipeline mode this queues
// one more command, and so one more reply to be read later.
void register_key(zv_db_ctx_t *ctx, const char *key) {
    if (!ctx || !key || strncmp(key, "tbl", 3) == 0)
        return;
    redisReply *r = nullptr;
    if (_redis_command(ctx, &r, "SADD %s %s", ctx->table_set_key, key) == 0 && r)
        freeReplyObject(r);
}

// Runs a command that must answer with an integer. A return of 0 with |*got| false means the
// command was only queued and |*out| is untouched; another reply type is EINVAL.
int int_command(zv_db_ctx_t *ctx, long long *out, bool *got, const char *fmt, ...) {
    redisReply *raw = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int rc = _redis_v_command(ctx, &raw, fmt, false, false, false, kWaitNone, ap);
    va_end(ap);
    *got = false;
    if (rc != 0 || !raw)
        return rc;
    // The wrapper owns the reply from here on and frees it on both returns below.
    Reply r(raw);
    if (r->type != REDIS_REPLY_INTEGER)
        return EINVAL;
    *out = r->integer;
    *got = true;
    return 0;
}

int int_command_argv(zv_db_ctx_t *ctx, long long *out, bool *got, Argv &a) {
    redisReply *raw = nullptr;
    *got = false;
    int rc = _redis_command_argv(ctx, &raw, a);
    if (rc != 0 || !raw)
        return rc;
    Reply r(raw);
    if (r->type != REDIS_REPLY_INTEGER)
        return EINVAL;
    *out = r->integer;
    *got = true;
    return 0;
}

// |verb| must be a single word, since hiredis sends each %s as one argument; for the same reason a
// key with spaces stays whole. |kind| serves only the error text. In pipeline mode |*size| keeps
// its old value.
int size_command(zv_db_ctx_t *ctx, const char *verb, const char *kind, const char *key,
                 uint64_t *size) {
    if (!ctx || !key || !size)
        return EINVAL;
    long long v = 0;
    bool got = false;
    int rc = int_command(ctx, &v, &got, "%s %s", verb, key);
    if (rc != 0)
        return fail(ctx, rc, "could not get size of %s at key='%s', errno=%d", kind, key, rc);
    if (got)
        *size = static_cast<uint64_t>(v);
    return 0;
}

// Asks for one page of a scan. With a key the command reads "<verb> <key> <cursor> MATCH <pattern>
// COUNT <hint>", without one the key is left out.
int scan_send(zv_db_ctx_t *ctx, const ScanTarget &t, uint64_t cursor, const char *pattern,
              size_t hint, Reply *reply) {
    const NumText cur = utext(cursor), cnt = utext(hint);
    redisReply *raw = nullptr;
    int rc = t.key ? _redis_command(ctx, &raw, "%s %s %s MATCH %s COUNT %s", t.verb, t.key,
                                    cur.c_str(), pattern, cnt.c_str())
                   : _redis_command(ctx, &raw, "%s %s MATCH %s COUNT %s", t.verb, cur.c_str(),
                                    pattern, cnt.c_str());
    // Done on failure too: it drops the previous page, so nothing taken from that page by pointer
    // may be used after this call.
    reply->reset(raw);
    if (rc == 0)
        return 0;
    if (t.key)
        return fail(ctx, rc,
                    "could not scan %s of %s at key='%s', pattern='%s', count=%zu, errno=%d",
                    t.items, t.kind, t.key, pattern, hint, rc);
    return fail(ctx, rc, "could not scan %s, pattern='%s', count=%zu, errno=%d", t.items, pattern,
                hint, rc);
}

// Reports a page that arrived but could not be read, with wording apart from scan_send's failed
// command, and returns |rc| as given.
int scan_unread(zv_db_ctx_t *ctx, const ScanTarget &t, const char *pattern, size_t hint, int rc) {
    if (t.key)
        return fail(ctx, rc,
                    "could not read %s from scan of %s at key='%s', pattern='%s', count=%zu, "
                    "errno=%d",
                    t.items, t.kind, t.key, pattern, hint, rc);
    return fail(ctx, rc, "could not read %s from scan, pattern='%s', count=%zu, errno=%d", t.items,
                pattern, hint, rc);
}

} // namespace zvdb

using namespace zvdb;

extern "C" {

const char *zv_db_table_name(int table) {
    if (table < 0 || table >= ZV_DB_TABLE_COUNT)
        return nullptr;
    return kTableNames[table];
}

int zv_db_create_spec(char *buf, size_t size, int type, const char *host, int port,
                      int connect_timeout) {
    // A negative type is refused here and a too large one just below, so the index into kTypeTexts
    // is always in range.
    if (!buf || size == 0 || type < 0 || !host || port <= 0 || connect_timeout < 0)
        return EINVAL;
    if (type > ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    // The spec is read back with ':' as the separator.
    if (strchr(host, ':'))
        return EINVAL;
    snprintf(buf, size, "type:%s:url:%s:%d:%d", kTypeTexts[type], host, port, connect_timeout);
    return 0;
}

int zv_db_open(const char *spec, const char *password, const char *log_name, int open_flags,
               zv_db_ctx_t **ctx_out) {
    if (!spec || !ctx_out)
        return EINVAL;
    // Flags of 0 mean thread-safe and logging. Any other value is taken literally:
    // ZV_DB_OPEN_QUIET alone gives a context with neither a lock nor a log.
    const int flags = open_flags ? open_flags : (ZV_DB_OPEN_THREADSAFE | ZV_DB_OPEN_LOGGING);
    auto *ctx = static_cast<zv_db_ctx_t *>(calloc(1, sizeof(zv_db_ctx_t)));
    *ctx_out = ctx;
    if (!ctx)
        return ENOMEM;
    ctx->flags = (flags & ZV_DB_OPEN_QUIET) ? ZV_DB_FLAG_QUIET : 0;
    ctx->log = (flags & ZV_DB_OPEN_LOGGING) ? ZV_DB_LOG_DBG2 : ZV_DB_LOG_SILENT;
    zv_str_ncpy(ctx->log_name, log_name ? log_name : kDefaultLogName, sizeof(ctx->log_name));

    // Each field is at most as long as the spec itself.
    const size_t len = strlen(spec) + 1;
    std::unique_ptr<char, decltype(&free)> type_buf(static_cast<char *>(malloc(len)), &free);
    std::unique_ptr<char, decltype(&free)> host_buf(static_cast<char *>(malloc(len)), &free);
    if (!type_buf || !host_buf) {
        discard(ctx_out, ctx);
        return ENOMEM;
    }
    char *type_text = type_buf.get(), *host = host_buf.get();
    int port = 0, timeout = 0;
    // All four fields must be read: "type:redis:url:localhost:6379:5" gives "redis", "localhost",
    // 6379 and 5. An empty type or host fails, because %[^:] needs at least one character.
    if (sscanf(spec, "type:%[^:]:url:%[^:]:%d:%d", type_text, host, &port, &timeout) != 4) {
        zv_err("invalid start spec: %s", spec);
        discard(ctx_out, ctx);
        return EINVAL;
    }
    // Any type text beginning with "redis" is accepted, while "plexstore" must match in full.
    const bool is_redis = strncmp(type_text, "redis", 5) == 0;
    if (!is_redis && strcmp(type_text, "plexstore") != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "does not support DB type='%s'", type_text);
        discard(ctx_out, ctx);
        return EINVAL;
    }
    if (port <= 0 || port > 65535) {
        zv_err("invalid start spec: %s", spec);
        discard(ctx_out, ctx);
        return EINVAL;
    }
    // Checked before connecting, so a refused host is never sent a connection by this function.
    if (flags & ZV_DB_OPEN_LOCALONLY) {
        int local = 0;
        int rc = zv_sock_is_localhost(host, &local);
        if (rc != 0) {
            _log_message(ctx, 1, ZV_DB_LOG_ERR,
                         "could not determine if DB server is localhost, errno=%d", rc);
            discard(ctx_out, ctx);
            return rc;
        }
        if (!local) {
            _log_message(ctx, 1, ZV_DB_LOG_ERR, "does not allow non-local DB");
            discard(ctx_out, ctx);
            return EINVAL;
        }
    }
    // Without this flag |lockp| stays NULL and _redis_v_command skips the locking, so the context
    // must then be kept to one thread at a time.
    if (flags & ZV_DB_OPEN_THREADSAFE) {
        zv_mutex_init(&ctx->lock);
        ctx->lockp = &ctx->lock;
    }
    ctx->spec = strdup(spec);
    if (!ctx->spec) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not allocate spec");
        discard(ctx_out, ctx);
        return ENOMEM;
    }
    ctx->type = is_redis ? ZV_DB_TYPE_REDIS : ZV_DB_TYPE_PLEXSTORE;
    ctx->conn = static_cast<zv_db_conn_t *>(calloc(1, sizeof(zv_db_conn_t)));
    if (ctx->conn)
        ctx->conn->host = strdup(host);
    if (!ctx->conn || !ctx->conn->host) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not allocate ctx");
        discard(ctx_out, ctx);
        return ENOMEM;
    }
    ctx->conn->port = static_cast<uint16_t>(port);
    ctx->conn->timeout_sec = timeout;
    ctx->conn->timeout_usec = 0;
    // The default bound. |command_timeout_set| stays 0 from calloc, which is what allows
    // WiderBound to stretch it.
    ctx->conn->command_timeout_ms = ZV_DB_COMMAND_TIMEOUT_MS;
    ctx->db = 0;
    ctx->table = ZV_DB_TABLE_NONE;
    format_table_set_key(ctx, kTableNames[ZV_DB_TABLE_NONE]);

    int rc = 0;
    {
        CtxLock guard(ctx);
        rc = connect_link(ctx->conn, &ctx->conn->link);
    }
    if (rc != 0) {
        // What connect_link left behind tells the cases apart: no link, a link without an error,
        // or a link whose errstr explains the failure. The message must come before discard, which
        // frees that text and the link.
        if (!ctx->conn->link)
            _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not connect to DB with spec='%s', errno=%d",
                         spec, rc);
        else if (!ctx->conn->link->err)
            _log_message(ctx, 1, ZV_DB_LOG_ERR,
                         "could not set the command timeout of the link to DB with spec='%s'",
                         spec);
        else
            _log_message(ctx, 1, ZV_DB_LOG_ERR,
                         "could not connect to DB with spec='%s', errno=%d, err='%s'", spec, rc,
                         ctx->conn->link->errstr);
        discard(ctx_out, ctx);
        return rc;
    }
    if (!quiet(ctx))
        _log_message(ctx, 1, ZV_DB_LOG_LOG, "connected to DB with spec='%s'", spec);

    // From here on a failure leaves the connected context in |*ctx_out|, so the caller still has
    // to close it. A NULL or empty password skips the authentication.
    if (password && *password) {
        if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
            return ENOTSUP;
        return zv_db_auth(ctx, password);
    }
    return 0;
}

int zv_db_auth(zv_db_ctx_t *ctx, const char *password) {
    if (!ctx || !password)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    int rc = _redis_nr_command(ctx, "AUTH %s", password);
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not authenticate with DB, errno=%d", rc);
    return rc;
}

// The context is freed whatever QUIT returns, so the caller must not use it again even after an
// error.
int zv_db_close(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    redisReply *r = nullptr;
    int rc = _redis_command(ctx, &r, "QUIT");
    if (rc != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not disconnect from DB with spec='%s', errno=%d",
                     ctx->spec, rc);
    } else {
        if (r)
            freeReplyObject(r);
        if (!quiet(ctx))
            _log_message(ctx, 1, ZV_DB_LOG_LOG, "disconnected from DB with spec='%s'", ctx->spec);
    }
    _free_context(ctx);
    return rc;
}

int zv_db_reconnect(zv_db_ctx_t *ctx) {
    if (!ctx || ctx->type > kTypeMax)
        return EINVAL;
    bool ok = false;
    {
        // Held from the QUIT to the new link, so no other thread meets the freed one. The hiredis
        // calls are made directly because _redis_command would take the same lock again.
        CtxLock guard(ctx);
        if (ctx->conn) {
            if (ctx->conn->link) {
                void *r = nullptr;
                if (redisAppendCommand(ctx->conn->link, "QUIT") != REDIS_OK ||
                    get_reply(ctx->conn->link, &r) != REDIS_OK || !r)
                    zv_err("Redis internal error no reply when one was expected.");
                else
                    freeReplyObject(r);
                // The old link goes away whether or not QUIT was answered; a missing reply is only
                // logged.
                redisFree(ctx->conn->link);
            }
            // The new link gets the command bound kept in |conn|, so a time-out set earlier
            // outlives the reconnect.
            ok = connect_link(ctx->conn, &ctx->conn->link) == 0;
        }
    }
    if (!ok) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not reconnect to DB with spec='%s', errno=%d",
                     ctx->spec, EINVAL);
        return EINVAL;
    }
    return 0;
}

int zv_db_ping(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    redisReply *r = nullptr;
    int rc = _redis_command(ctx, &r, "PING");
    if (rc != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not ping DB, errno=%d", rc);
        return rc;
    }
    if (r)
        freeReplyObject(r);
    return 0;
}

int zv_db_select_db(zv_db_ctx_t *ctx, int db) {
    if (!ctx)
        return EINVAL;
    if (db == ctx->db)
        return 0;
    const NumText number = utext(static_cast<unsigned int>(db));
    int rc = _redis_nr_command(ctx, "SELECT %s", number.c_str());
    if (rc != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not switch to DB=%d", db);
        return rc;
    }
    // Recorded only after the command succeeded, because the early return above trusts this value
    // to skip the SELECT.
    ctx->db = db;
    if (!quiet(ctx))
        _log_message(ctx, 1, ZV_DB_LOG_LOG, "switched to DB=%d", db);
    return 0;
}

// Sends nothing to the server: it only changes the set to which register_key adds keys from now
// on.
int zv_db_select_table(zv_db_ctx_t *ctx, int table) {
    if (!ctx || table < 0 || table >= ZV_DB_TABLE_COUNT)
        return EINVAL;
    if (table == ctx->table)
        return 0;
    ctx->table = table;
    format_table_set_key(ctx, kTableNames[table]);
    if (!quiet(ctx))
        _log_message(ctx, 1, ZV_DB_LOG_LOG, "switched to table='%s'", kTableNames[table]);
    return 0;
}

// A bound set here holds for blocking commands as well, because WiderBound then leaves it alone:
// with 2000 ms, a command the server holds for 5 seconds fails on the client after 2.
int zv_db_set_command_timeout(zv_db_ctx_t *ctx, uint64_t milliseconds) {
    if (!ctx || !ctx->conn || !ctx->conn->link)
        return EINVAL;
    int rc;
    {
        CtxLock guard(ctx);
        rc = set_link_timeout(ctx->conn->link, milliseconds);
        if (rc == REDIS_OK) {
            // Changed under the same lock as the socket's time-out, so that WiderBound restores,
            // and a reconnect applies, the value really in force.
            ctx->conn->command_timeout_ms = milliseconds;
            ctx->conn->command_timeout_set = 1;
        }
    }
    if (rc != REDIS_OK) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not set command timeout, errno=%d", EINVAL);
        return EINVAL;
    }
    return 0;
}

// Runs nothing: each path logs the command at the context's own level and returns an error,
// EUNIMPL for the known database types and EINVAL otherwise.
int zv_db_np(zv_db_ctx_t *ctx, const char *command) {
    if (!ctx || !command)
        return EINVAL;
    if (ctx->type <= kTypeMax) {
        _log_message(ctx, 0, 0, "does not support non-portable command='%s'", command);
        return EUNIMPL;
    }
    _log_message(ctx, 0, 0, "could not execute non-portable command='%s'", command);
    return EINVAL;
}

} // extern "C"
