/*
 * zvmgmt.h - the management channel: TCP connections from a transfer engine
 * to up to 32 local management programs.
 *
 * A management program listens on a port; the engine side connects to it
 * (zv_mgmt_connect, or zv_mgmt_connect_context with the endpoints of port
 * files, mgmtport.h), writes every management message (mgmtmess.h) to all
 * connected channels without ever blocking, keeps what a slow channel
 * cannot take yet in a backlog shared by the channels, flushes that backlog
 * when a session ends, and reads the commands that the programs send back.
 *
 * Channels are required or optional. A failure on an optional channel (a
 * write or read error, a peer close, corrupt input) closes and drops that
 * channel, with a log line. A failure on a required channel sets |error| and
 * |error_text| of the context; from then on the context counts as lost and
 * the engine produces no more management messages (zv_mgmt_is_active).
 * A filtered channel also receives the messages written as filtered.
 *
 * Addresses: the channels use IPv4. An endpoint without host connects to
 * 127.0.0.1. An endpoint record (zv_mgmt_port_t) that does not set
 * |allow_remote| - every endpoint read from a port file among them - may
 * only name a local host: one that resolves to 127.0.0.0/8, 0.0.0.0 or an
 * address of one of this host's interfaces. A remote host must be named by
 * the embedding program itself: as the |host| of zv_mgmt_connect, or in an
 * endpoint record with |allow_remote| set.
 *
 * Owner: before a channel is used, a program on this machine must be shown
 * to be the node's own (zv_sockpeer.h): its end of the connection a socket
 * owned by the account this process runs as, or by root (which can act as
 * any account anyway). The session messages carry the session's token and
 * cookie; a listener of another account (one that took the port while the
 * program was down) is refused like a failed connect, with its port and
 * owner logged, and receives nothing. A program on another machine cannot
 * be checked this way and is taken as the embedding program named it.
 *
 * Writes never raise SIGPIPE; a peer that closed is a write error.
 *
 * Threads: a context has no lock of its own and is used by one thread at a
 * time. The engine connects |mgmt_context| before sessions start and then
 * uses it only on the session's event thread.
 */
#ifndef ZVMGMT_H
#define ZVMGMT_H

#include <stddef.h>
#include <stdint.h>

#include "mgmtmess.h"
#include "mgmtport.h"
#include "zv_defs.h"
#include "zv_sock.h"

ZV_BEGIN_DECLS

/* Most channels (and endpoints) of one context. */
#define ZV_MGMT_MAX_CHANNELS 32
/* Data size of one backlog block (bytes). */
#define ZV_MGMT_BLOCK_SIZE 65536
/* Size of a channel's read buffer (bytes); at most ZV_MGMT_MSG_MAX of them are held. */
#define ZV_MGMT_READ_BUFFER_SIZE 10243
/* Length of one wait of zv_mgmt_flush for writable sockets (ms). */
#define ZV_MGMT_FLUSH_STEP_MS 10000
/* Waits without progress after which zv_mgmt_flush gives up. */
#define ZV_MGMT_FLUSH_IDLE_STEPS 6
/*
 * Bound (ms) for the flush that ends a session: the event thread calls
 * zv_mgmt_flush_within(ctx, ZV_MGMT_STOP_FLUSH_MS), so that a management
 * program that stopped reading never holds up the end of a session.
 */
#define ZV_MGMT_STOP_FLUSH_MS 2000

/* Results of zv_mgmt_flush and zv_mgmt_flush_within besides 0. */
#define ZV_MGMT_FLUSH_FAILED (-1)      /* a required channel failed; |error| is set */
#define ZV_MGMT_FLUSH_GAVE_UP (-2)     /* data still pending; kept in the backlog */
#define ZV_MGMT_FLUSH_WAIT_FAILED (-3) /* waiting for writable sockets failed (logged) */

/*
 * One block of the shared backlog. The chain holds, in write order, the
 * bytes that at least one channel has not taken yet; a message is copied
 * into it once, however many channels need it. |refs| counts the channels
 * whose unsent data begin in this block or an earlier one; a block is freed
 * when that count drops to 0.
 */
typedef struct zv_mgmt_backlog_block {
    struct zv_mgmt_backlog_block *next; /* the next newer block, NULL for the newest */
    int refs;                           /* channels that still need this block */
    int used;                           /* bytes of |data| in use */
    uint64_t start;                     /* backlog stream offset of data[0] (bytes) */
    char data[];                        /* block_size bytes */
} zv_mgmt_backlog_block_t;

/* One TCP connection to a management program. */
typedef struct zv_mgmt_channel {
    char *host;                            /* heap text: the host given, or "localhost" */
    uint16_t port;                         /* TCP port */
    int socket;                            /* -1 when closed */
    zv_mgmt_backlog_block_t *backlog_head; /* block of the first unsent byte, NULL: none pending */
    int write_limit;                       /* most bytes per write call, 0 = no limit */
    int head_offset;                       /* bytes of the head block already sent */
    char *read_buffer;                     /* ZV_MGMT_READ_BUFFER_SIZE bytes, from the first read */
    int read_fill;                         /* bytes held in |read_buffer| */
    int closed;   /* the peer closed, or the channel was dropped after an error */
    int optional; /* errors drop the channel instead of failing the context */
    int filtered; /* also receives the messages written as filtered */
} zv_mgmt_channel_t;

/*
 * A management context. Zero it (or use the zero-initialised global) before
 * zv_mgmt_init or zv_mgmt_connect_context.
 */
typedef struct zv_mgmt_ctx zv_mgmt_ctx_t;
struct zv_mgmt_ctx {
    int error;                             /* 0, or the system error of the last failure */
    char error_text[256];                  /* text of the last failure */
    int block_size;                        /* data bytes of a backlog block (65536) */
    int next_write_limit;                  /* write_limit of the next channel connected (0 none) */
    int channel_count;                     /* channels in use, 0 to 32 */
    zv_mgmt_channel_t *channels;           /* array of 32 channels */
    zv_mgmt_backlog_block_t *backlog_tail; /* the newest backlog block, or NULL */
    zv_mgmt_msg_t *message;  /* record of zv_mgmt_send_message (version 2 after init) */
    char *send_buffer;       /* ZV_MGMT_MSG_MAX bytes */
    int send_buffer_size;    /* ZV_MGMT_MSG_MAX, 0 after close */
    uint64_t *backlog_bytes; /* 32 counts: unsent bytes of each channel */
    /* Raw data that a management program sends right after a message. */
    int raw_mode;        /* 1 after zv_mgmt_vrelmgr_io_init */
    int raw_channel;     /* channel that delivered the last message, -1 none */
    int raw_collected;   /* raw bytes gathered so far */
    size_t raw_capacity; /* size of |raw_buffer| (bytes) */
    char *raw_buffer;    /* raw data, freed by zv_mgmt_vrelmgr_io_free */
    /* Flush pacing, set by zv_mgmt_init; a program or a test may change them. */
    int flush_step_ms;      /* one wait for writable sockets (ms) */
    int flush_idle_steps;   /* waits without progress before giving up */
    uint64_t backlog_total; /* bytes ever appended to the backlog */
};

/*
 * The engine's process-wide context; nothing in the library connects it.
 * The library's own and not exported (a program's object of the same name
 * is another object, which the library never touches): an embedding
 * program reaches it through zv_mgmt_engine_context.
 */
extern zv_mgmt_ctx_t mgmt_context;

/*
 * The engine's context (mgmt_context), for an embedding program to connect
 * before sessions start (zv_mgmt_init and zv_mgmt_connect, or
 * zv_mgmt_connect_context). Never NULL.
 */
ZV_EXPORT zv_mgmt_ctx_t *zv_mgmt_engine_context(void);

/*
 * 1 when |ctx| has at least one channel and its |error| is 0: only then does
 * the engine produce management messages. 0 otherwise (also for NULL).
 */
ZV_EXPORT int zv_mgmt_is_active(const zv_mgmt_ctx_t *ctx);

/*
 * Allocates the send buffer, the message record (version 2), the 32 channels
 * (sockets -1) and the backlog counts of |ctx|; sets block_size 65536,
 * next_write_limit 0, the flush pacing (10 s waits, 6 of them), no channels,
 * no backlog, error 0 and an empty error_text. The raw-data fields are left
 * as they are. A context that is already initialised is closed first.
 * Returns 0, or -1 with |error| set to the system error and |error_text|
 * "Cannot initialize management sockets, %s" (nothing left allocated).
 */
ZV_EXPORT int zv_mgmt_init(zv_mgmt_ctx_t *ctx);

/*
 * Opens one channel to |host| (NULL or empty: 127.0.0.1) and |port| (1 to
 * 65535): resolves the host (IPv4), connects blocking, then makes the socket
 * non-blocking with TCP_NODELAY. The channel takes |ctx|->next_write_limit,
 * which returns to 0. Returns the new socket, or -1. Every failure is
 * logged; for a required channel (|optional| 0) it also sets |error| and
 * |error_text|: EMFILE when 32 channels are open, the resolver's error, the
 * error of socket, connect or fcntl, ENOMEM, EINVAL for a bad port or an
 * uninitialised context, EACCES ("Management program on port %s:%d is not
 * this node's own") or the owner lookup's error when the program on this
 * machine is not shown to be the node's own (see Owner; nothing was sent).
 */
ZV_EXPORT int zv_mgmt_connect(zv_mgmt_ctx_t *ctx, const char *host, int port, int optional,
                              int filtered);

/*
 * Reads port files (when |dir| is not NULL; see zv_mgmt_read_port_files),
 * initialises |ctx| and connects every endpoint of |endpoints| (|*count|
 * entries after reading) in order. When |raw_size| is not 0 and
 * |skip_raw_mode| is 0, the context first switches to raw mode with a raw
 * buffer of |raw_size| bytes.
 * Returns 0 (also when there are no endpoints at all: the context is then
 * not initialised); ENOMEM ("memory allocation failure."); EINVAL when a
 * required port file is unusable ("unable to read port files.");
 * ECONNREFUSED when a required endpoint could not be connected ("required
 * management connection to port %s:%u failed.\n"); an optional endpoint
 * that fails is skipped. The endpoints added from port files own their
 * host texts: free them with zv_mgmt_free_ports.
 */
ZV_EXPORT int zv_mgmt_connect_context(zv_mgmt_ctx_t *ctx, const char *dir,
                                      zv_mgmt_port_t endpoints[ZV_MGMT_MAX_CHANNELS], int *count,
                                      size_t raw_size, int skip_raw_mode);

/*
 * Allocates and initialises a context and connects each entry of |list| (up
 * to 32, ended by port 0) as an optional endpoint with its filtered flag.
 * Returns the context - release it with zv_mgmt_close and then free() - or
 * NULL when the list is empty or initialisation fails ("memory allocation
 * failed\n" or "mgmt initialization failed %s\n" on standard error).
 */
ZV_EXPORT zv_mgmt_ctx_t *zv_mgmt_create_context(const zv_mgmt_port_t *list);

/*
 * Switches |ctx| to raw mode with a raw buffer of |size| bytes (a previous
 * one is freed). Returns 0, or -1 with the text "Internal error
 * initializing for vrelmgr_io" (NULL context, size 0) or "Unable to allocate
 * management raw data buffer".
 */
ZV_EXPORT int zv_mgmt_vrelmgr_io_init(zv_mgmt_ctx_t *ctx, size_t size);
/* Frees the raw buffer of |ctx| and leaves raw mode. */
ZV_EXPORT void zv_mgmt_vrelmgr_io_free(zv_mgmt_ctx_t *ctx);

/*
 * Writes one message of |len| bytes to the channels. Channels with pending
 * backlog first get one backlog step; then each channel, in order: one that
 * still has pending data queues the message after it (whatever the filter);
 * a filtered message (|filtered| nonzero) skips channels without the
 * filtered flag; a closed optional channel counts as delivered; otherwise
 * one non-blocking write (at most the channel's write_limit), and what it
 * did not take is queued. Queued bytes are appended to the backlog once.
 * Returns the number of channels that now hold part of this message in the
 * backlog (0 when every channel took it whole, and when there are no
 * channels), or -1 when a required channel failed or memory ran out
 * (|error| and |error_text| set).
 */
ZV_EXPORT int zv_mgmt_write_filter(zv_mgmt_ctx_t *ctx, const void *data, int len, int filtered);
/* zv_mgmt_write_filter with |filtered| 0. */
ZV_EXPORT int zv_mgmt_write(zv_mgmt_ctx_t *ctx, const void *data, int len);

/*
 * Writes the context's message record (|ctx|->message) in the order of its
 * command's field list into the context's send buffer and hands the text to
 * zv_mgmt_write. Fields outside the list are not written.
 *
 * Refusals send nothing, set |ctx|->error and return 0: EINVAL for a
 * command outside 0 to 19 ("Invalid command %d"), for a command without a
 * field list ("Unsupported command %d") and for a context that was never
 * initialised; ERANGE with the text "Management message would be too
 * long" when the text does not fit ZV_MGMT_MSG_MAX bytes. Otherwise the
 * result of zv_mgmt_write (a negative one is logged "Failed to send
 * management message (e=%d)").
 */
ZV_EXPORT int zv_mgmt_send_message(zv_mgmt_ctx_t *ctx);

/*
 * Writes one message of |len| bytes to the channel |index| alone (an answer
 * is then known to come from the program that was asked). The channel first
 * gets one backlog step; with nothing pending it takes one non-blocking
 * write and what it did not take is queued; with data still pending the
 * whole message is queued behind it. The backlog is one chain for all
 * channels, so another channel that still has unsent data at that moment
 * receives the queued message too, after its own data (as with filtered
 * messages).
 * Returns 0 when the channel took the message whole, 1 when part of it waits
 * in the backlog, -1 when it could not be written: an index that names no
 * channel, a closed channel, a write error (an optional channel is then
 * closed and dropped; a required one sets |error| and |error_text|), or no
 * memory for the backlog (|error| ENOMEM).
 */
ZV_EXPORT int zv_mgmt_write_channel(zv_mgmt_ctx_t *ctx, int index, const void *data, int len);

/*
 * Adds each open socket that has pending backlog to |set| (which is not
 * emptied first). Returns the highest such socket, 0 when none.
 */
ZV_EXPORT int zv_mgmt_writable(zv_mgmt_ctx_t *ctx, zv_select_set_t *set);
/* Adds each open socket of a channel that is not closed to |set|; the highest, 0 when none. */
ZV_EXPORT int zv_mgmt_readable(zv_mgmt_ctx_t *ctx, zv_select_set_t *set);

/*
 * Pushes backlog to each channel whose socket is in the ready set of
 * |writable| (zv_select_fd_isset). Returns the number of channels that still
 * have pending data, or -1 when a required channel failed.
 */
ZV_EXPORT int zv_mgmt_do_backlog(zv_mgmt_ctx_t *ctx, const zv_select_set_t *writable);

/*
 * Pushes the whole backlog out, waiting for writable sockets in steps of
 * |ctx|->flush_step_ms ("WARNING: could not write to management sockets for
 * %d sec(s)" after each wait without progress) and giving up after
 * |ctx|->flush_idle_steps waits in a row without progress ("Giving up on
 * management backlog after %d attempts"). Returns 0 when nothing is pending
 * any more; ZV_MGMT_FLUSH_FAILED; ZV_MGMT_FLUSH_GAVE_UP (the data stay in
 * the backlog for later writes and flushes); ZV_MGMT_FLUSH_WAIT_FAILED.
 */
ZV_EXPORT int zv_mgmt_flush(zv_mgmt_ctx_t *ctx);

/*
 * As zv_mgmt_flush, but gives up (ZV_MGMT_FLUSH_GAVE_UP) at the latest
 * |timeout_ms| after the call began, progress or not. A |timeout_ms| of 0
 * or less pushes what the sockets take at once and never waits.
 */
ZV_EXPORT int zv_mgmt_flush_within(zv_mgmt_ctx_t *ctx, int timeout_ms);

/*
 * Collects complete messages (each ended by an empty line) from the channels
 * into |out| of |capacity| bytes, without a terminating NUL. Each open
 * channel is read without blocking into its read buffer; as many complete
 * messages as fit are delivered (in raw mode: one message in all, and
 * |raw_channel| names its channel).
 * Returns the bytes delivered (0 when none), or -1: a read error or a peer
 * close of a required channel (error ECONNRESET, "Mandatory management
 * socket %s:%d, %s"), no memory for a read buffer, or a required channel
 * whose full read buffer holds no message end while nothing was delivered
 * (error 22, "Corrupt input from management socket %s:%d, %s"). An optional
 * channel in any of these cases is closed and dropped instead.
 */
ZV_EXPORT int zv_mgmt_read(zv_mgmt_ctx_t *ctx, void *out, int capacity);

/* Where one channel's messages lie in the buffer of zv_mgmt_read_spans. */
typedef struct zv_mgmt_span {
    int channel; /* index of the channel that delivered them */
    int offset;  /* first byte in the caller's buffer */
    int length;  /* bytes: one or more complete messages */
} zv_mgmt_span_t;

/*
 * As zv_mgmt_read, and tells which channel sent which bytes: each channel's
 * complete messages are delivered together, so one call gives at most one
 * span per channel, in |out| order; |*span_count| receives their number
 * (0 when nothing was delivered or on failure). Same results as
 * zv_mgmt_read.
 */
ZV_EXPORT int zv_mgmt_read_spans(zv_mgmt_ctx_t *ctx, void *out, int capacity,
                                 zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS], int *span_count);

/*
 * Collects |want| bytes of raw data that follow the last message delivered
 * in raw mode: first the bytes left in that channel's read buffer, then the
 * socket, without blocking. Returns 1 when all are there (|*out| is the raw
 * buffer, and the gathered count returns to 0), 0 when more must come, -1 on
 * an error ("Internal error reading from management", "Internal error, raw
 * data buffer not initialized", "Write exceeds configured size", or a read
 * error "Cannot read from management socket %s:%d, %s", which also sets
 * |error|).
 */
ZV_EXPORT int zv_mgmt_read_raw(zv_mgmt_ctx_t *ctx, int want, void **out);

/*
 * Writes "mgmt backlog i/s/n =" and, per channel, " %d/%d/%lld" (channel
 * index, socket, pending bytes) into |buf| of |size| bytes. Returns 0, or
 * EBUFFER when the text was cut (EINVAL for NULL arguments).
 */
ZV_EXPORT int zv_mgmt_backlog_status(zv_mgmt_ctx_t *ctx, char *buf, int size);

/*
 * Closes all channels (each with pending data gets one last non-blocking
 * backlog step) and frees the context's buffers - not the context itself and
 * not the raw buffer. The context may be initialised again. Returns 0.
 */
ZV_EXPORT int zv_mgmt_close(zv_mgmt_ctx_t *ctx);

ZV_END_DECLS

#endif /* ZVMGMT_H */
