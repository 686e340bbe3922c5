/*
 * zvmgmt.cpp - management channels: connecting, writing with the shared
 * backlog, flushing, reading and closing.
 */
#include "zvmgmt.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "mgmt_internal.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_sock.h"
#include "zv_sockpeer.h"
#include "zv_str.h"

// Keeps TCP channels to management programs and sends them messages without letting a slow reader
// hold up the caller. A write goes straight to each socket first; what a socket does not take is
// stored once in a chain of blocks shared by the channels, each with its own position, and later
// writes, zv_mgmt_do_backlog or a flush drain it. Reads collect bytes per channel and hand out
// whole messages only. All state hangs off a context, which zv_mgmt_init must set up before
// connecting. A failing required channel leaves its error in the context, while an optional one is
// dropped.
zv_mgmt_ctx_t mgmt_context;

// Hands out the one static context. Static storage starts out zeroed, which is the state
// zv_mgmt_init needs on its first call.
zv_mgmt_ctx_t *zv_mgmt_engine_context(void) {
    return &mgmt_context;
}

namespace {

// A channel holding this much without a message end can never complete one, which is how
// zv_mgmt_read_spans recognises corrupt input.
const int kReadHeld = ZV_MGMT_MSG_MAX; // most bytes a read buffer holds

// Lets a call such as et(code) stand inside a list of printf arguments. The text may lie in |buf|,
// so it lasts only as long as the object and until its next use.
struct ErrText {
    char buf[128];
    const char *operator()(int code) { return zv_platform_errstr_inline(code, buf, sizeof(buf)); }
};

void set_text(zv_mgmt_ctx_t *ctx, const char *fmt, ...) ZV_PRINTF(2, 3);
// Replaces the error text, cut to the size of the buffer. The code in ctx->error is separate, and
// callers set it themselves where they want one.
void set_text(zv_mgmt_ctx_t *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ctx->error_text, sizeof(ctx->error_text), fmt, ap);
    va_end(ap);
}

// An interrupted call counts as one that would block: nothing was moved, and the bytes are simply
// tried again on a later step.
bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR;
}

// A closed channel keeps its slot in the array, so that indexes stay stable; loops must ask this
// before they touch the socket.
bool is_open(const zv_mgmt_channel_t *ch) {
    return ch->socket >= 0 && !ch->closed;
}

const char *host_of(const zv_mgmt_channel_t *ch) {
    return ch->host != nullptr ? ch->host : "localhost";
}

// The monotonic clock keeps flush deadlines right when the system time is changed.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// One non-blocking send that never raises SIGPIPE: the bytes taken, 0 when
// the socket would block, or -1 with |*err| set.
ssize_t send_some(int sock, const char *data, size_t len, int limit, int *err) {
    // A limit of 0 means none. With a limit of 10, a message of 100 bytes offers 10 to the socket,
    // and the caller queues the other 90.
    if (limit > 0 && len > (size_t)limit)
        len = (size_t)limit;
    ssize_t n = send(sock, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
        return n;
    *err = errno;
    return would_block(*err) ? 0 : -1;
}

// ---- Backlog chain ----------------------------------------------------------
//
// Invariant: a channel either has nothing pending (backlog_head NULL) or its
// pending data run from (backlog_head, head_offset) to the end of the chain,
// because every later message is queued behind them. A block's refs count the
// channels whose head is this block or an earlier one; so counts never fall
// along the chain, and a block whose count reaches 0 is the oldest one left.

uint64_t pending_bytes(const zv_mgmt_ctx_t *ctx, const zv_mgmt_channel_t *ch) {
    if (ch->backlog_head == nullptr)
        return 0;
    // backlog_total counts every byte ever appended, and a block's start is that count at its
    // first byte. With a total of 5000 and a head block starting at 4096 whose first 100 bytes are
    // sent, 804 bytes are pending.
    return ctx->backlog_total - (ch->backlog_head->start + (uint64_t)ch->head_offset);
}

// Mirrors the positions in the chain into the backlog_bytes array, with 0 for slots not in use. It
// has to run after a change to the chain for the array to be current.
void update_counts(zv_mgmt_ctx_t *ctx) {
    if (ctx->backlog_bytes == nullptr)
        return;
    for (int i = 0; i < ZV_MGMT_MAX_CHANNELS; ++i)
        ctx->backlog_bytes[i] = i < ctx->channel_count ? pending_bytes(ctx, &ctx->channels[i]) : 0;
}

void unref_block(zv_mgmt_ctx_t *ctx, zv_mgmt_backlog_block_t *blk) {
    // Counts never fall along the chain, so the block freed here has no older block pointing at it
    // and nothing needs relinking. If it was also the newest, the chain is empty and the next
    // append starts a new one.
    if (--blk->refs > 0)
        return;
    if (blk == ctx->backlog_tail)
        ctx->backlog_tail = nullptr;
    free(blk);
}

// Drops everything |ch| still has pending.
void release_pending(zv_mgmt_ctx_t *ctx, zv_mgmt_channel_t *ch) {
    zv_mgmt_backlog_block_t *blk = ch->backlog_head;
    ch->backlog_head = nullptr;
    ch->head_offset = 0;
    // The channel is counted in each block from its head to the end, so each of them gives up one
    // reference. |next| is read first because unref_block may free the block.
    while (blk != nullptr) {
        zv_mgmt_backlog_block_t *next = blk->next;
        unref_block(ctx, blk);
        blk = next;
    }
}

// Moves |ch| past fully sent blocks; at the end of the chain it has nothing
// pending any more.
void normalize(zv_mgmt_ctx_t *ctx, zv_mgmt_channel_t *ch) {
    for (;;) {
        zv_mgmt_backlog_block_t *blk = ch->backlog_head;
        if (blk == nullptr || ch->head_offset < blk->used)
            return;
        // The channel is already counted in the following block, so moving on only gives up the
        // block left behind. This one may be freed by unref_block, hence next is read before that.
        ch->backlog_head = blk->next;
        ch->head_offset = 0;
        unref_block(ctx, blk);
    }
}

// Appends |len| bytes to the chain, all or nothing. |*first| and |*offset|
// receive where they begin. 0 or ENOMEM.
int append_backlog(zv_mgmt_ctx_t *ctx, const char *data, size_t len,
                   zv_mgmt_backlog_block_t **first, int *offset) {
    const size_t bsize = (size_t)ctx->block_size;
    zv_mgmt_backlog_block_t *tail = ctx->backlog_tail;
    // Free space in the newest block is filled first, so a block can hold the end of one message
    // and the start of another.
    size_t room = tail != nullptr ? bsize - (size_t)tail->used : 0;

    // Allocate every new block first, so that a failure leaves no part of
    // the message in the chain for other channels to send.
    size_t rest = len > room ? len - room : 0;
    // Rounds up. With blocks of 100 bytes, 30 bytes free in the tail and a message of 250, rest is
    // 220 and three new blocks are needed.
    size_t count = (rest + bsize - 1) / bsize;
    zv_mgmt_backlog_block_t *fresh = nullptr, **link = &fresh;
    for (size_t i = 0; i < count; ++i) {
        auto *b =
            static_cast<zv_mgmt_backlog_block_t *>(malloc(sizeof(zv_mgmt_backlog_block_t) + bsize));
        if (b == nullptr) {
            while (fresh != nullptr) {
                zv_mgmt_backlog_block_t *n = fresh->next;
                free(fresh);
                fresh = n;
            }
            return ENOMEM;
        }
        b->next = nullptr;
        *link = b;
        // |link| points at the next field to fill, so the new blocks end up in order without a
        // special case for the first.
        link = &b->next;
    }

    // Every channel that already has pending data runs through the new blocks too, so they start
    // with that many references. The tail has counted these channels already. A channel that joins
    // with this message adds its own reference in attach.
    int holders = 0;
    for (int i = 0; i < ctx->channel_count; ++i)
        holders += ctx->channels[i].backlog_head != nullptr;

    if (room > 0) {
        *first = tail;
        *offset = tail->used;
    } else {
        *first = fresh;
        *offset = 0;
    }
    // The part that goes into the tail: 30 of the 250 bytes in the example above. Without a tail
    // it is 0, and the copy is skipped.
    size_t done = room < len ? room : len;
    if (done > 0) {
        memcpy(tail->data + tail->used, data, done);
        tail->used += (int)done;
    }
    // Position of the first new block in the stream of all appended bytes. With a total of 1000,
    // 30 bytes going into the tail and blocks of 100, the new blocks start at 1030, 1130 and 1230.
    uint64_t stream = ctx->backlog_total + done;
    while (fresh != nullptr) {
        zv_mgmt_backlog_block_t *b = fresh;
        fresh = b->next;
        size_t n = len - done < bsize ? len - done : bsize;
        memcpy(b->data, data + done, n);
        b->next = nullptr;
        b->used = (int)n;
        b->refs = holders;
        b->start = stream;
        stream += n;
        done += n;
        // Links the block behind the old tail. With an empty chain there is nothing to link, and
        // the block is reached only through |*first| until attach makes it a channel's head.
        if (ctx->backlog_tail != nullptr)
            ctx->backlog_tail->next = b;
        ctx->backlog_tail = b;
    }
    // This total only grows; pending_bytes depends on the difference to a block's start, so it
    // must never be reduced when blocks are freed.
    ctx->backlog_total += len;
    return 0;
}

// Gives |ch| (nothing pending) the chain from |skip| bytes after the message
// start (|blk|, |offset|) onwards.
void attach(zv_mgmt_channel_t *ch, zv_mgmt_backlog_block_t *blk, int offset, size_t skip) {
    // Steps over the bytes that the socket took directly. For a message starting at offset 70 of a
    // full 100-byte block with 50 bytes sent, 30 fall in that block, so the head becomes the next
    // one at offset 20. |skip| must be less than the message length, or the walk would run off the
    // chain.
    while (skip >= (size_t)(blk->used - offset)) {
        skip -= (size_t)(blk->used - offset);
        blk = blk->next;
        offset = 0;
    }
    ch->backlog_head = blk;
    ch->head_offset = offset + (int)skip;
    // From here on the channel counts in each block up to the end, as the invariant above demands.
    // Calling this for a channel that already has a head would count it twice.
    for (zv_mgmt_backlog_block_t *b = blk; b != nullptr; b = b->next)
        ++b->refs;
}

// Closes |ch| and drops its pending data.
void drop_channel(zv_mgmt_ctx_t *ctx, zv_mgmt_channel_t *ch) {
    if (ch->socket >= 0)
        zv_sock_close(&ch->socket);
    // Both marks make is_open false. The slot, the host text and the read buffer stay until
    // zv_mgmt_close.
    ch->socket = -1;
    ch->closed = 1;
    release_pending(ctx, ch);
}

// Only records the failure, for example "Cannot write to management socket localhost:7000, " and
// the error text. The socket is left as it is, but the error makes zv_mgmt_is_active return 0.
void fail_required(zv_mgmt_ctx_t *ctx, zv_mgmt_channel_t *ch, int code, const char *what) {
    ErrText et;
    ctx->error = code;
    set_text(ctx, "%s %s:%d, %s", what, host_of(ch), (int)ch->port, et(code));
}

// One backlog step for channel |ch|: writes while the socket takes all it is
// offered. The bytes written, or -1 when a required channel failed.
int64_t try_backlog(zv_mgmt_ctx_t *ctx, zv_mgmt_channel_t *ch) {
    if (ch->backlog_head == nullptr)
        return 0;
    if (!is_open(ch)) {
        if (ch->optional) {
            release_pending(ctx, ch);
            return 0;
        }
        zv_err("Mgmt tried to write to closed socket.");
        fail_required(ctx, ch, EPIPE, "Cannot write to management socket");
        return -1;
    }
    int64_t total = 0;
    while (ch->backlog_head != nullptr) {
        zv_mgmt_backlog_block_t *blk = ch->backlog_head;
        size_t avail = (size_t)(blk->used - ch->head_offset);
        // The limit is applied here instead of in send_some, because the test for a short write
        // below must compare with what was really offered.
        size_t offered = ch->write_limit > 0 && avail > (size_t)ch->write_limit
                             ? (size_t)ch->write_limit
                             : avail;
        int err = 0;
        ssize_t n = send_some(ch->socket, blk->data + ch->head_offset, offered, 0, &err);
        if (n < 0) {
            if (ch->optional) {
                zv_err("Could not write back log to optional management socket (err=%d)", err);
                drop_channel(ctx, ch);
                return total;
            }
            fail_required(ctx, ch, err, "Cannot write to management socket");
            return -1;
        }
        ch->head_offset += (int)n;
        total += n;
        // May free |blk| and may set backlog_head to NULL, which ends the loop, so |blk| must not
        // be used after this.
        normalize(ctx, ch);
        // A short write, or none at all, shows that the socket is full for now; the rest waits for
        // the next step.
        if ((size_t)n < offered)
            break;
    }
    return total;
}

// Opens one channel in the next free slot and returns its socket, or -1. A failure on a required
// endpoint leaves code and text in the context, one on an optional endpoint is only logged. The
// context's channel list changes only after the last step that can fail, so the error paths just
// close |s|.
int connect_channel(zv_mgmt_ctx_t *ctx, const char *host, int port, int optional, int filtered,
                    int local_only) {
    ErrText et;
    const char *shown = host != nullptr && *host != '\0' ? host : "localhost";
    // zv_mgmt_init allocates both arrays; without them there is no slot to fill.
    if (ctx->channels == nullptr || ctx->backlog_bytes == nullptr) {
        zv_err("Management context is not initialized");
        if (!optional) {
            ctx->error = EINVAL;
            set_text(ctx, "Management context is not initialized");
        }
        return -1;
    }
    if (ctx->channel_count >= ZV_MGMT_MAX_CHANNELS) {
        zv_err("Cannot open more than %d management sockets", ZV_MGMT_MAX_CHANNELS);
        if (!optional) {
            ctx->error = EMFILE;
            set_text(ctx, "Cannot open more than %d management sockets, %s", ZV_MGMT_MAX_CHANNELS,
                     et(EMFILE));
        }
        return -1;
    }
    if (port < 1 || port > 65535) {
        zv_err("Cannot connect to management port %s:%d", shown, port);
        if (!optional) {
            ctx->error = EINVAL;
            set_text(ctx, "Cannot connect to management port %s:%d, %s", shown, port, et(EINVAL));
        }
        return -1;
    }

    struct sockaddr_in addr;
    int rc = zv_mgmt_resolve(host, (uint16_t)port, local_only, &addr);
    if (rc != 0) {
        if (rc == EADDRNOTAVAIL && local_only) {
            zv_err("Management host %s is not a local address", shown);
            if (!optional) {
                ctx->error = rc;
                set_text(ctx, "Management host %s is not a local address", shown);
            }
        } else {
            zv_err("Cannot resolve management host name %s, errno = %d", shown, rc);
            if (!optional) {
                ctx->error = rc;
                set_text(ctx, "Cannot resolve management host name %s, %s", shown, et(rc));
            }
        }
        return -1;
    }

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        rc = errno;
        zv_err("Cannot create management socket, errno = %d", rc);
        if (!optional) {
            ctx->error = rc;
            set_text(ctx, "Cannot create management socket, %s", et(rc));
        }
        return -1;
    }
    rc = 0;
    // The socket is still blocking at this point, so connect normally returns with the final
    // result.
    if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        rc = errno;
        if (rc == EINTR || rc == EINPROGRESS) {
            // The connection goes on in the background; wait for its end.
            struct pollfd pfd = {s, POLLOUT, 0};
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
            // Once poll returns, SO_ERROR holds the outcome of the connection, with 0 for success,
            // and replaces the earlier code in rc.
            socklen_t len = sizeof(rc);
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &rc, &len) != 0)
                rc = errno;
        }
    }
    if (rc != 0) {
        zv_err("Cannot connect to management port %s:%d", shown, port);
        if (!optional) {
            ctx->error = rc;
            set_text(ctx, "Cannot connect to management port %s:%d, %s", shown, port, et(rc));
        }
        zv_sock_close(&s);
        return -1;
    }
    // The session messages carry the session's token and cookie: a listener of another
    // account on this machine (one that took the port while the program was down) gets none.
    rc = zv_sock_check_own_peer(s, "management program");
    if (rc != 0) {
        if (!optional) {
            ctx->error = rc;
            set_text(ctx, "Management program on port %s:%d is not this node's own", shown, port);
        }
        zv_sock_close(&s);
        return -1;
    }
    // Comes after connect, which is meant to wait for its result; from here on, waiting is left to
    // select.
    rc = zv_sock_set_nonblocking(&s);
    if (rc != 0) {
        zv_err("Cannot set mgmt socket non-blocking, errno = %d", rc);
        if (!optional) {
            ctx->error = rc;
            set_text(ctx, "Cannot set management socket non-blocking, %s", et(rc));
        }
        zv_sock_close(&s);
        return -1;
    }
    // Without this option small messages may be delayed, but the channel still works, so a failure
    // is only logged.
    int one = 1;
    rc = zv_sock_set_tcp_nodelay(&s, &one);
    if (rc != 0)
        zv_err("Cannot set mgmt socket TCP_NODELAY, errno = %d, non-fatal", rc);

    // Stores "localhost" for a missing or empty host, so a connected channel has a name for its
    // messages. The channel owns the copy.
    char *copy = strdup(shown);
    if (copy == nullptr) {
        zv_err("Cannot malloc storage to queue management messages");
        if (!optional) {
            ctx->error = ENOMEM;
            set_text(ctx, "Cannot allocate memory for management socket, %s", et(ENOMEM));
        }
        zv_sock_close(&s);
        return -1;
    }
    zv_mgmt_channel_t *ch = &ctx->channels[ctx->channel_count];
    memset(ch, 0, sizeof(*ch));
    ch->host = copy;
    ch->port = (uint16_t)port;
    ch->socket = s;
    // next_write_limit applies to one connection only: this channel takes it over, and it is reset
    // right after.
    ch->write_limit = ctx->next_write_limit;
    ch->optional = optional ? 1 : 0;
    ch->filtered = filtered ? 1 : 0;
    ctx->next_write_limit = 0;
    ctx->backlog_bytes[ctx->channel_count] = 0;
    // Until this line the loops over the channels do not see the new slot, so it has to be filled
    // completely before.
    ++ctx->channel_count;
    zv_dbg("Connect to management port=%d, is_optional=%d", port, ch->optional);
    return s;
}

// Length of the complete messages at the start of |buf| that fit |cap|
// bytes: as many as fit, or only the first in raw mode. 0 when none.
size_t deliverable(const char *buf, int fill, int cap, bool raw) {
    size_t best = 0;
    for (int i = 1; i < fill; ++i) {
        if (buf[i] != '\n')
            continue;
        // A message ends with an empty line, so the newline at i must follow another newline, with
        // an optional CR between them. For "a\n\nb\n" the end found is 3, and "b\n" waits for more
        // input.
        if (!(buf[i - 1] == '\n' || (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n')))
            continue;
        size_t end = (size_t)i + 1;
        // Later ends are only larger, so the search can stop. A first message larger than |cap|
        // gives 0 and stays in the read buffer.
        if (end > (size_t)cap)
            break;
        best = end;
        // In raw mode the bytes after the message are data for zv_mgmt_read_raw, which may contain
        // empty lines by chance.
        if (raw)
            break;
    }
    return best;
}

// Passing |fill| as the capacity keeps the size of a caller's buffer out of the question.
bool has_message_end(const char *buf, int fill) {
    return deliverable(buf, fill, fill, true) > 0;
}

// Flushes with waits of flush_step_ms; |timeout_ms| >= 0 also bounds the
// whole call.
int flush_impl(zv_mgmt_ctx_t *ctx, int timeout_ms) {
    const int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
    const int step = ctx->flush_step_ms > 0 ? ctx->flush_step_ms : ZV_MGMT_FLUSH_STEP_MS;
    const int max_idle =
        ctx->flush_idle_steps > 0 ? ctx->flush_idle_steps : ZV_MGMT_FLUSH_IDLE_STEPS;
    int idle = 0;
    int rc = 0;
    // Each round collects the channels with pending data, waits until one of them can take more,
    // and drains it. The loop ends when nothing is pending, on an error, after too many idle steps
    // or at the deadline.
    for (;;) {
        if (zv_dbg_level() >= 1) {
            char status[1024];
            zv_mgmt_backlog_status(ctx, status, sizeof(status));
            zv_dbg("zv_mgmt_flush: %s", status);
        }
        zv_select_set_t set;
        zv_select_fd_zero(&set);
        int pending = 0;
        for (int i = 0; i < ctx->channel_count; ++i) {
            zv_mgmt_channel_t *ch = &ctx->channels[i];
            if (ch->backlog_head == nullptr)
                continue;
            if (!is_open(ch)) {
                // Nothing can drain it: let a backlog step drop or fail it.
                if (try_backlog(ctx, ch) < 0) {
                    update_counts(ctx);
                    rc = ZV_MGMT_FLUSH_FAILED;
                    zv_err("zv_mgmt_flush: backlog error %d", rc);
                    goto done;
                }
                continue;
            }
            zv_select_fd_set(ch->socket, &set);
            ++pending;
        }
        if (pending == 0) {
            zv_dbg("zv_mgmt_flush: No sockets to flush");
            update_counts(ctx);
            return 0;
        }

        int64_t wait = step;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            // The last wait is shortened to the time left: with a step of 1000 ms and 300 ms left
            // it waits 300. Past the deadline it is 0, which only polls.
            wait = left < 0 ? 0 : (left < wait ? left : wait);
        }
        struct timeval tv = {(time_t)(wait / 1000), (suseconds_t)((wait % 1000) * 1000)};
        int ready = 0;
        int err = zv_select(nullptr, &set, nullptr, &tv, &ready);
        // An interrupted wait is neither an error nor an idle step; the round simply goes on to
        // the deadline check.
        if (err != 0 && err != EINTR) {
            zv_err("zv_mgmt_flush: select error %d", err);
            rc = ZV_MGMT_FLUSH_WAIT_FAILED;
            break;
        }
        if (ready > 0) {
            int left = zv_mgmt_do_backlog(ctx, &set);
            if (left < 0) {
                zv_err("zv_mgmt_flush: backlog error %d", left);
                rc = ZV_MGMT_FLUSH_FAILED;
                break;
            }
            if (left == 0) {
                rc = 0;
                break;
            }
            // A writable socket ends the idle count, so only steps without one in a row lead to
            // giving up.
            idle = 0;
        } else if (err == 0 && wait == step) {
            // Only a full step counts as idle, not one cut short by the deadline. With a step of
            // 2000 ms the third idle step reports 6 seconds.
            ++idle;
            zv_log("WARNING: could not write to management sockets for %d sec(s)",
                   (int)((int64_t)idle * step / 1000));
            if (idle >= max_idle) {
                zv_err("Giving up on management backlog after %d attempts", idle);
                rc = ZV_MGMT_FLUSH_GAVE_UP;
                break;
            }
        }
        // Checked after the drain, so even a timeout of 0 gets one attempt at writing.
        if (deadline >= 0 && now_ms() >= deadline) {
            zv_err("Giving up on management backlog after %d ms", timeout_ms);
            rc = ZV_MGMT_FLUSH_GAVE_UP;
            break;
        }
    }
done:
    zv_log("Flushed management stream: num_sockets=%d, rc=%d", ctx->channel_count, rc);
    return rc;
}

} // namespace

int zv_mgmt_is_active(const zv_mgmt_ctx_t *ctx) {
    // An error stays in the context until zv_mgmt_init clears it, so after a failure this remains
    // 0 even while sockets are open.
    return ctx != nullptr && ctx->channel_count > 0 && ctx->error == 0;
}

int zv_mgmt_init(zv_mgmt_ctx_t *ctx) {
    ZV_ASSERT_ARG(ctx != nullptr);
    if (ctx == nullptr)
        return -1;
    // These pointers are read before anything is set, so the context must be zeroed or set up
    // earlier. One already in use is closed first, which ends its channels and frees its memory.
    if (ctx->send_buffer != nullptr || ctx->channels != nullptr || ctx->message != nullptr ||
        ctx->backlog_bytes != nullptr)
        zv_mgmt_close(ctx);

    // Everything is allocated into locals first; the context takes over the pointers only when all
    // four exist, and free ignores those that are NULL.
    char *send_buffer = static_cast<char *>(malloc(ZV_MGMT_MSG_MAX));
    auto *message = static_cast<zv_mgmt_msg_t *>(malloc(sizeof(zv_mgmt_msg_t)));
    auto *channels =
        static_cast<zv_mgmt_channel_t *>(calloc(ZV_MGMT_MAX_CHANNELS, sizeof(zv_mgmt_channel_t)));
    auto *counts = static_cast<uint64_t *>(calloc(ZV_MGMT_MAX_CHANNELS, sizeof(uint64_t)));
    if (send_buffer == nullptr || message == nullptr || channels == nullptr || counts == nullptr) {
        free(send_buffer);
        free(message);
        free(channels);
        free(counts);
        ErrText et;
        ctx->error = ENOMEM;
        set_text(ctx, "Cannot initialize management sockets, %s", et(ENOMEM));
        return -1;
    }
    zv_mgmt_init_args(message);
    message->version = ZV_MGMT_VERSION;
    // calloc leaves 0 here, which is a valid descriptor, so unused slots need -1 explicitly.
    for (int i = 0; i < ZV_MGMT_MAX_CHANNELS; ++i)
        channels[i].socket = -1;

    ctx->error = 0;
    ctx->error_text[0] = '\0';
    ctx->block_size = ZV_MGMT_BLOCK_SIZE;
    ctx->next_write_limit = 0;
    ctx->channel_count = 0;
    ctx->channels = channels;
    ctx->backlog_tail = nullptr;
    ctx->message = message;
    ctx->send_buffer = send_buffer;
    ctx->send_buffer_size = ZV_MGMT_MSG_MAX;
    ctx->backlog_bytes = counts;
    // raw_mode, raw_buffer and raw_capacity are left alone on purpose of order:
    // zv_mgmt_connect_context sets them up before it calls this function.
    ctx->raw_channel = -1;
    ctx->raw_collected = 0;
    ctx->flush_step_ms = ZV_MGMT_FLUSH_STEP_MS;
    ctx->flush_idle_steps = ZV_MGMT_FLUSH_IDLE_STEPS;
    ctx->backlog_total = 0;
    return 0;
}

int zv_mgmt_connect(zv_mgmt_ctx_t *ctx, const char *host, int port, int optional, int filtered) {
    ZV_ASSERT_ARG(ctx != nullptr);
    if (ctx == nullptr)
        return -1;
    // A host named here is the embedding program's own choice.
    return connect_channel(ctx, host, port, optional, filtered, 0);
}

// Returns 0 or an errno value. The endpoints and their host texts stay with the caller, since each
// channel makes its own copy of the host.
int zv_mgmt_connect_context(zv_mgmt_ctx_t *ctx, const char *dir,
                            zv_mgmt_port_t endpoints[ZV_MGMT_MAX_CHANNELS], int *count,
                            size_t raw_size, int skip_raw_mode) {
    ZV_ASSERT_ARG(ctx != nullptr && endpoints != nullptr && count != nullptr);
    if (ctx == nullptr || endpoints == nullptr || count == nullptr)
        return EINVAL;
    if (raw_size != 0 && skip_raw_mode == 0 && zv_mgmt_vrelmgr_io_init(ctx, raw_size) != 0) {
        ctx->error = ENOMEM;
        set_text(ctx, "memory allocation failure.");
        return ENOMEM;
    }
    // A directory that is missing or cannot be opened gives -1 and is accepted: the endpoints the
    // caller passed in are still connected.
    if (dir != nullptr && zv_mgmt_read_port_files(dir, endpoints, count) == -2) {
        ctx->error = EINVAL;
        set_text(ctx, "unable to read port files.");
        return EINVAL;
    }
    // With no endpoints the context is not initialised, so its arrays may be NULL; the write, read
    // and flush functions return 0 in that case.
    if (*count <= 0)
        return 0;
    if (zv_mgmt_init(ctx) != 0) {
        zv_err("memory allocation failure initializing management");
        ctx->error = ENOMEM;
        set_text(ctx, "memory allocation failure.");
        return ENOMEM;
    }
    int n = *count < ZV_MGMT_MAX_CHANNELS ? *count : ZV_MGMT_MAX_CHANNELS;
    for (int i = 0; i < n; ++i) {
        const zv_mgmt_port_t &e = endpoints[i];
        const char *shown = e.host != nullptr ? e.host : "localhost";
        if (connect_channel(ctx, e.host, e.port, e.optional, e.filtered, !e.allow_remote) >= 0)
            continue;
        zv_err("%s management connection to %s:%u failed", e.optional ? "optional" : "required",
               shown, (unsigned)e.port);
        if (!e.optional) {
            // Replaces the text that connect_channel left, while ctx->error keeps the code it set.
            // Channels connected before this one stay open until zv_mgmt_close.
            set_text(ctx, "required management connection to port %s:%u failed.\n", shown,
                     (unsigned)e.port);
            return ECONNREFUSED;
        }
    }
    return 0;
}

zv_mgmt_ctx_t *zv_mgmt_create_context(const zv_mgmt_port_t *list) {
    if (list == nullptr || list[0].port == 0)
        return nullptr;
    // zv_mgmt_init looks at the old pointers in the context, so the memory must be zeroed.
    auto *ctx = static_cast<zv_mgmt_ctx_t *>(calloc(1, sizeof(zv_mgmt_ctx_t)));
    if (ctx == nullptr) {
        fprintf(stderr, "memory allocation failed\n");
        return nullptr;
    }
    if (zv_mgmt_init(ctx) != 0) {
        fprintf(stderr, "mgmt initialization failed %s\n", ctx->error_text);
        free(ctx);
        return nullptr;
    }
    // Every endpoint is connected as optional, whatever its entry says, so failures are only
    // logged and the context returned may have no channels. The index is tested before the entry
    // is read, so a list with all slots in use needs no end mark.
    for (int i = 0; i < ZV_MGMT_MAX_CHANNELS && list[i].port != 0; ++i)
        connect_channel(ctx, list[i].host, list[i].port, 1, list[i].filtered,
                        !list[i].allow_remote);
    return ctx;
}

int zv_mgmt_vrelmgr_io_init(zv_mgmt_ctx_t *ctx, size_t size) {
    if (ctx == nullptr || size == 0) {
        zv_err("Internal error initializing for vrelmgr_io");
        if (ctx != nullptr)
            set_text(ctx, "Internal error initializing for vrelmgr_io");
        return -1;
    }
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) {
        zv_err("Unable to allocate management raw data buffer");
        set_text(ctx, "Unable to allocate management raw data buffer");
        return -1;
    }
    // The old buffer goes only once the new one exists, so a failed call leaves an earlier setup
    // working.
    free(ctx->raw_buffer);
    ctx->raw_buffer = buf;
    ctx->raw_capacity = size;
    ctx->raw_collected = 0;
    ctx->raw_channel = -1;
    ctx->raw_mode = 1;
    return 0;
}

void zv_mgmt_vrelmgr_io_free(zv_mgmt_ctx_t *ctx) {
    if (ctx == nullptr)
        return;
    free(ctx->raw_buffer);
    ctx->raw_buffer = nullptr;
    ctx->raw_capacity = 0;
    ctx->raw_collected = 0;
    // With raw mode off, zv_mgmt_read_spans goes back to handing out as many messages as fit.
    ctx->raw_mode = 0;
}

int zv_mgmt_write_filter(zv_mgmt_ctx_t *ctx, const void *data, int len, int filtered) {
    ZV_ASSERT_ARG(ctx != nullptr && (data != nullptr || len <= 0) && len >= 0);
    if (ctx == nullptr || ctx->channels == nullptr || ctx->channel_count == 0)
        return 0;
    if (data == nullptr || len <= 0)
        return 0;
    const char *bytes = static_cast<const char *>(data);

    // Older data goes first. A channel whose backlog empties here can take the new message
    // directly, and one that still has some gets it queued behind, which keeps its messages in
    // order.
    for (int i = 0; i < ctx->channel_count; ++i) {
        zv_mgmt_channel_t *ch = &ctx->channels[i];
        if (ch->backlog_head != nullptr && try_backlog(ctx, ch) < 0) {
            update_counts(ctx);
            return -1;
        }
    }

    // The message enters the chain at most once per call, when the first channel needs it; later
    // channels share that copy from different positions.
    bool appended = false;
    zv_mgmt_backlog_block_t *msg_block = nullptr;
    int msg_offset = 0;
    int queued = 0;
    for (int i = 0; i < ctx->channel_count; ++i) {
        zv_mgmt_channel_t *ch = &ctx->channels[i];
        size_t written = 0;
        if (ch->backlog_head == nullptr) {
            if (filtered && !ch->filtered)
                continue;
            if (!is_open(ch)) {
                if (ch->optional)
                    continue;
                zv_err("Mgmt tried to write to closed socket.");
                fail_required(ctx, ch, EPIPE, "Cannot write to management socket");
                update_counts(ctx);
                return -1;
            }
            int err = 0;
            ssize_t n = send_some(ch->socket, bytes, (size_t)len, ch->write_limit, &err);
            if (n < 0) {
                if (ch->optional) {
                    zv_err("Could not write to optional management socket (err=%d)", err);
                    drop_channel(ctx, ch);
                    continue;
                }
                fail_required(ctx, ch, err, "Cannot write to management socket");
                update_counts(ctx);
                return -1;
            }
            if (n == len)
                continue;
            // If the socket took 200 of 500 bytes, attach starts the channel 200 bytes into the
            // stored message, with 300 pending.
            written = (size_t)n;
        }
        if (!appended) {
            // The whole message is stored, not just this channel's rest, because other channels
            // may have taken less of it. A failure ends the call even for an optional channel, as
            // nothing would hold the bytes not yet sent.
            if (append_backlog(ctx, bytes, (size_t)len, &msg_block, &msg_offset) != 0) {
                ErrText et;
                zv_err("Cannot malloc storage to queue management messages");
                ctx->error = ENOMEM;
                set_text(ctx, "Cannot allocate memory for management socket, %s", et(ENOMEM));
                update_counts(ctx);
                return -1;
            }
            appended = true;
        }
        // A channel that already had a head was counted by append_backlog and reaches the message
        // through the chain; attaching it again would count it twice.
        if (ch->backlog_head == nullptr)
            attach(ch, msg_block, msg_offset, written);
        ++queued;
    }
    // The result is the number of channels that still have data pending, so 0 means that nothing
    // had to be queued.
    update_counts(ctx);
    return queued;
}

int zv_mgmt_write(zv_mgmt_ctx_t *ctx, const void *data, int len) {
    return zv_mgmt_write_filter(ctx, data, len, 0);
}

// A message that cannot be built also gives 0, as does one sent completely; ctx->error tells the
// two apart.
int zv_mgmt_send_message(zv_mgmt_ctx_t *ctx) {
    ZV_ASSERT_ARG(ctx != nullptr);
    if (ctx == nullptr)
        return 0;
    if (ctx->message == nullptr || ctx->send_buffer == nullptr || ctx->send_buffer_size <= 0) {
        zv_err("Management context is not initialized");
        ctx->error = EINVAL;
        zv_str_ncpy(ctx->error_text, "Management context is not initialized",
                    sizeof(ctx->error_text));
        return 0;
    }
    size_t len = 0;
    int rc = zvmgmt::write_listed(ctx->message, ctx->send_buffer, (size_t)ctx->send_buffer_size,
                                  &len, ctx->error_text, sizeof(ctx->error_text));
    if (rc != 0) {
        ctx->error = rc;
        return 0;
    }
    // send_buffer may be filled again right after this, since bytes that did not go out are copied
    // into the chain.
    rc = zv_mgmt_write(ctx, ctx->send_buffer, (int)len);
    if (rc < 0)
        zv_err("Failed to send management message (e=%d)", rc);
    return rc;
}

// Sends to a single channel: 0 when the socket took everything, 1 when some of it was queued, -1
// on failure. A closed optional channel also gives -1, but sets no error in the context.
int zv_mgmt_write_channel(zv_mgmt_ctx_t *ctx, int index, const void *data, int len) {
    ZV_ASSERT_ARG(ctx != nullptr && data != nullptr && len > 0);
    if (ctx == nullptr || ctx->channels == nullptr || index < 0 || index >= ctx->channel_count ||
        data == nullptr || len <= 0)
        return -1;
    zv_mgmt_channel_t *ch = &ctx->channels[index];
    if (ch->backlog_head != nullptr && try_backlog(ctx, ch) < 0) {
        update_counts(ctx);
        return -1;
    }
    if (!is_open(ch)) {
        if (!ch->optional) {
            zv_err("Mgmt tried to write to closed socket.");
            fail_required(ctx, ch, EPIPE, "Cannot write to management socket");
        }
        update_counts(ctx);
        return -1;
    }
    const char *bytes = static_cast<const char *>(data);
    size_t written = 0;
    // With older data still pending the direct send is skipped, because the new bytes would
    // overtake it.
    if (ch->backlog_head == nullptr) {
        int err = 0;
        ssize_t n = send_some(ch->socket, bytes, (size_t)len, ch->write_limit, &err);
        if (n < 0) {
            if (ch->optional) {
                zv_err("Could not write to optional management socket (err=%d)", err);
                drop_channel(ctx, ch);
            } else {
                fail_required(ctx, ch, err, "Cannot write to management socket");
            }
            update_counts(ctx);
            return -1;
        }
        if (n == len) {
            update_counts(ctx);
            return 0;
        }
        written = (size_t)n;
    }
    zv_mgmt_backlog_block_t *msg_block = nullptr;
    int msg_offset = 0;
    if (append_backlog(ctx, bytes, (size_t)len, &msg_block, &msg_offset) != 0) {
        ErrText et;
        zv_err("Cannot malloc storage to queue management messages");
        ctx->error = ENOMEM;
        set_text(ctx, "Cannot allocate memory for management socket, %s", et(ENOMEM));
        update_counts(ctx);
        return -1;
    }
    if (ch->backlog_head == nullptr)
        attach(ch, msg_block, msg_offset, written);
    update_counts(ctx);
    return 1;
}

// Adds only channels with pending data: an idle socket is nearly always writable and would make
// select return at once. The result is the highest descriptor added, or 0.
int zv_mgmt_writable(zv_mgmt_ctx_t *ctx, zv_select_set_t *set) {
    if (ctx == nullptr || set == nullptr || ctx->channels == nullptr)
        return 0;
    int highest = 0;
    for (int i = 0; i < ctx->channel_count; ++i) {
        zv_mgmt_channel_t *ch = &ctx->channels[i];
        if (is_open(ch) && ch->backlog_head != nullptr) {
            zv_select_fd_set(ch->socket, set);
            if (ch->socket > highest)
                highest = ch->socket;
        }
    }
    return highest;
}

// select sees only what is still in the socket. A complete message left in a read buffer, for lack
// of room in the caller's, is delivered by another read call and does not wake select.
int zv_mgmt_readable(zv_mgmt_ctx_t *ctx, zv_select_set_t *set) {
    if (ctx == nullptr || set == nullptr || ctx->channels == nullptr)
        return 0;
    int highest = 0;
    for (int i = 0; i < ctx->channel_count; ++i) {
        zv_mgmt_channel_t *ch = &ctx->channels[i];
        if (is_open(ch)) {
            zv_select_fd_set(ch->socket, set);
            if (ch->socket > highest)
                highest = ch->socket;
        }
    }
    return highest;
}

int zv_mgmt_do_backlog(zv_mgmt_ctx_t *ctx, const zv_select_set_t *writable) {
    if (ctx == nullptr || ctx->channels == nullptr)
        return 0;
    int left = 0;
    for (int i = 0; i < ctx->channel_count; ++i) {
        zv_mgmt_channel_t *ch = &ctx->channels[i];
        if (ch->backlog_head == nullptr)
            continue;
        // Channels not marked in |writable| are left alone but still counted, so passing NULL only
        // counts the channels with pending data.
        if (writable != nullptr && ch->socket >= 0 && zv_select_fd_isset(ch->socket, writable) &&
            try_backlog(ctx, ch) < 0) {
            update_counts(ctx);
            return -1;
        }
        left += ch->backlog_head != nullptr;
    }
    update_counts(ctx);
    return left;
}

int zv_mgmt_flush(zv_mgmt_ctx_t *ctx) {
    if (ctx == nullptr || ctx->channels == nullptr || ctx->channel_count == 0) {
        zv_dbg("zv_mgmt_flush: No sockets to flush");
        return 0;
    }
    // No overall time limit: the flush goes on as long as sockets become writable and gives up
    // only after the configured number of idle steps.
    return flush_impl(ctx, -1);
}

int zv_mgmt_flush_within(zv_mgmt_ctx_t *ctx, int timeout_ms) {
    if (ctx == nullptr || ctx->channels == nullptr || ctx->channel_count == 0) {
        zv_dbg("zv_mgmt_flush: No sockets to flush");
        return 0;
    }
    // Negative values become 0, because flush_impl takes a negative timeout to mean no deadline.
    return flush_impl(ctx, timeout_ms > 0 ? timeout_ms : 0);
}

// For callers that do not need to know which channel a message came from; the spans are dropped.
int zv_mgmt_read(zv_mgmt_ctx_t *ctx, void *out, int capacity) {
    zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS];
    int count = 0;
    return zv_mgmt_read_spans(ctx, out, capacity, spans, &count);
}

int zv_mgmt_read_spans(zv_mgmt_ctx_t *ctx, void *out, int capacity,
                       zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS], int *span_count) {
    ZV_ASSERT_ARG(ctx != nullptr && out != nullptr && spans != nullptr && span_count != nullptr);
    if (span_count != nullptr)
        *span_count = 0;
    if (ctx == nullptr || out == nullptr || ctx->channels == nullptr || capacity <= 0 ||
        spans == nullptr || span_count == nullptr)
        return 0;
    char *o = static_cast<char *>(out);
    int cap = capacity;
    int delivered = 0;
    bool raw = ctx->raw_mode != 0;
    // Raw mode delivers one message per call, so that the caller can fetch its data before the
    // next. Other channels still receive into their buffers.
    bool raw_done = false;
    int rc = 0;
    ErrText et;

    for (int i = 0; i < ctx->channel_count && rc == 0; ++i) {
        zv_mgmt_channel_t *ch = &ctx->channels[i];
        if (!is_open(ch))
            continue;
        // Allocated at the first read, so a channel that is only written to needs no read buffer.
        if (ch->read_buffer == nullptr) {
            ch->read_buffer = static_cast<char *>(malloc(ZV_MGMT_READ_BUFFER_SIZE));
            if (ch->read_buffer == nullptr) {
                ctx->error = ENOMEM;
                set_text(ctx, "Cannot allocate memory for management, %s", et(ENOMEM));
                rc = -1;
                break;
            }
            ch->read_fill = 0;
        }
        bool eof = false;
        // A full buffer must not reach recv: asking for 0 bytes returns 0, which would look like
        // the peer closing the connection.
        if (ch->read_fill < kReadHeld) {
            ssize_t n = recv(ch->socket, ch->read_buffer + ch->read_fill,
                             (size_t)(kReadHeld - ch->read_fill), MSG_DONTWAIT);
            if (n > 0) {
                ch->read_fill += (int)n;
            } else if (n == 0) {
                // Only noted here, so that an optional channel's last complete messages are still
                // delivered before it is dropped below.
                eof = true;
            } else if (!would_block(errno)) {
                int e = errno;
                if (ch->optional) {
                    zv_err("Could not read from optional management socket (err=%d)", e);
                    drop_channel(ctx, ch);
                    continue;
                }
                fail_required(ctx, ch, e, "Cannot read from management socket");
                rc = -1;
                break;
            }
        }
        if (!(raw && raw_done)) {
            size_t take = deliverable(ch->read_buffer, ch->read_fill, cap, raw);
            if (take > 0) {
                memcpy(o, ch->read_buffer, take);
                // Moves the rest to the front, because deliverable expects a message to start at
                // the first byte of the buffer.
                memmove(ch->read_buffer, ch->read_buffer + take, (size_t)ch->read_fill - take);
                ch->read_fill -= (int)take;
                o += take;
                cap -= (int)take;
                delivered += (int)take;
                spans[*span_count].channel = i;
                // delivered already includes this piece. After 120 bytes from one channel and 80
                // from the next, the second span starts at 200 - 80 = 120.
                spans[*span_count].offset = delivered - (int)take;
                spans[*span_count].length = (int)take;
                ++*span_count;
                // Remembers where the message came from, so that zv_mgmt_read_raw takes the data
                // behind it from the same channel.
                ctx->raw_channel = i;
                raw_done = true;
            }
        }
        if (eof) {
            if (!ch->optional) {
                drop_channel(ctx, ch);
                fail_required(ctx, ch, ECONNRESET, "Mandatory management socket");
                rc = -1;
                break;
            }
            zv_dbg("Optional management socket %s:%d closed by peer", host_of(ch), ch->port);
            drop_channel(ctx, ch);
        }
    }

    // A full buffer without a message end cannot make progress, as there is no room to receive the
    // rest. A complete message that is merely larger than |capacity| is not corrupt and stays for
    // a call with more room.
    if (rc == 0 && delivered == 0) {
        for (int i = 0; i < ctx->channel_count; ++i) {
            zv_mgmt_channel_t *ch = &ctx->channels[i];
            if (ch->read_buffer == nullptr || ch->read_fill < kReadHeld || !is_open(ch) ||
                has_message_end(ch->read_buffer, ch->read_fill))
                continue;
            if (ch->optional) {
                zv_err("Corrupt input from optional management socket %s:%d", host_of(ch),
                       ch->port);
                drop_channel(ctx, ch);
                continue;
            }
            zv_err("Corrupt input from management socket %s:%d", host_of(ch), ch->port);
            fail_required(ctx, ch, EINVAL, "Corrupt input from management socket");
            rc = -1;
            break;
        }
    }
    update_counts(ctx);
    // After a failure the count is cleared, so the caller does not use spans filled before it.
    if (rc < 0)
        *span_count = 0;
    return rc < 0 ? -1 : delivered;
}

// Collects |want| bytes that follow the last message delivered. Returns 1 with |*out| set, 0 when
// more must arrive, or -1; after 0 the call is repeated with the same |want|, since raw_collected
// keeps the progress.
int zv_mgmt_read_raw(zv_mgmt_ctx_t *ctx, int want, void **out) {
    ZV_ASSERT_ARG(ctx != nullptr && out != nullptr);
    if (ctx == nullptr || out == nullptr)
        return -1;
    if (!ctx->raw_mode || ctx->channels == nullptr || ctx->raw_channel < 0 ||
        ctx->raw_channel >= ctx->channel_count || want <= 0 || ctx->raw_collected >= want) {
        zv_err("Internal error reading from management");
        set_text(ctx, "Internal error reading from management");
        return -1;
    }
    if (ctx->raw_buffer == nullptr) {
        zv_err("Internal error, raw data buffer not initialized");
        set_text(ctx, "Internal error, raw data buffer not initialized");
        return -1;
    }
    if ((size_t)want > ctx->raw_capacity) {
        zv_err("Write exceeds configured size");
        set_text(ctx, "Write exceeds configured size");
        return -1;
    }
    zv_mgmt_channel_t *ch = &ctx->channels[ctx->raw_channel];
    // The receive that brought the message may have brought some of its data too, and those bytes
    // come first. With 300 of 1000 bytes in the read buffer, recv below asks for the other 700.
    if (ch->read_buffer != nullptr && ch->read_fill > 0) {
        int take = want - ctx->raw_collected;
        if (take > ch->read_fill)
            take = ch->read_fill;
        memcpy(ctx->raw_buffer + ctx->raw_collected, ch->read_buffer, (size_t)take);
        memmove(ch->read_buffer, ch->read_buffer + take, (size_t)(ch->read_fill - take));
        ch->read_fill -= take;
        ctx->raw_collected += take;
    }
    if (ctx->raw_collected < want) {
        if (!is_open(ch)) {
            fail_required(ctx, ch, ECONNRESET, "Cannot read from management socket");
            return -1;
        }
        ssize_t n = recv(ch->socket, ctx->raw_buffer + ctx->raw_collected,
                         (size_t)(want - ctx->raw_collected), MSG_DONTWAIT);
        if (n > 0) {
            ctx->raw_collected += (int)n;
        } else if (n == 0) {
            fail_required(ctx, ch, ECONNRESET, "Cannot read from management socket");
            return -1;
        } else if (would_block(errno)) {
            return 0;
        } else {
            fail_required(ctx, ch, errno, "Cannot read from management socket");
            return -1;
        }
    }
    if (ctx->raw_collected < want)
        return 0;
    // Makes the next call start a new block. |*out| points into the context's own buffer, so the
    // caller must not free it and must use the data before the next raw read.
    ctx->raw_collected = 0;
    *out = ctx->raw_buffer;
    return 1;
}

int zv_mgmt_backlog_status(zv_mgmt_ctx_t *ctx, char *buf, int size) {
    ZV_ASSERT_ARG(ctx != nullptr && buf != nullptr && size > 0);
    if (ctx == nullptr || buf == nullptr || size <= 0)
        return EINVAL;
    size_t pos = 0;
    int rc = zv_str_printf_to(buf, (size_t)size, &pos, "mgmt backlog i/s/n =");
    // Adds index, socket and pending bytes per channel: " 0/7/804" is channel 0 on descriptor 7
    // with 804 bytes waiting. The first error ends the loop and is returned.
    for (int i = 0; rc == 0 && ctx->channels != nullptr && i < ctx->channel_count; ++i)
        rc = zv_str_printf_to(buf, (size_t)size, &pos, " %d/%d/%lld", i, ctx->channels[i].socket,
                              (long long)pending_bytes(ctx, &ctx->channels[i]));
    return rc;
}

int zv_mgmt_close(zv_mgmt_ctx_t *ctx) {
    if (ctx == nullptr)
        return 0;
    if (ctx->channels != nullptr) {
        for (int i = 0; i < ctx->channel_count; ++i) {
            zv_mgmt_channel_t *ch = &ctx->channels[i];
            // One last attempt that does not wait; what the socket does not take is lost, so a
            // caller that needs it delivered must flush first.
            if (is_open(ch) && ch->backlog_head != nullptr)
                try_backlog(ctx, ch);
            if (ch->socket >= 0)
                zv_sock_close(&ch->socket);
            // Must come before the channels are freed, since the blocks are reached only through
            // their heads.
            release_pending(ctx, ch);
            free(ch->read_buffer);
            free(ch->host);
            memset(ch, 0, sizeof(*ch));
            ch->socket = -1;
        }
    }
    // raw_buffer is not freed here; that is left to zv_mgmt_vrelmgr_io_free. This lets
    // zv_mgmt_init close an old setup without losing the raw mode chosen before it.
    free(ctx->backlog_bytes);
    free(ctx->channels);
    free(ctx->message);
    free(ctx->send_buffer);
    ctx->backlog_bytes = nullptr;
    ctx->channels = nullptr;
    ctx->message = nullptr;
    ctx->send_buffer = nullptr;
    ctx->backlog_tail = nullptr;
    ctx->channel_count = 0;
    ctx->send_buffer_size = 0;
    ctx->raw_channel = -1;
    // The context itself is not freed, and its error code and text stay readable. One from
    // zv_mgmt_create_context is heap memory that still has to be released.
    return 0;
}
