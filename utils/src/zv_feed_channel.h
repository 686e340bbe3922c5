/*
 * zv_feed_channel.h - channel framing over a duplex feed.
 *
 * Sixteen logical channels share one feed. Channel 0 carries the plain byte
 * stream unframed; channels 1 to 15 carry framed messages. A reader that
 * meets data for another channel keeps it for that channel until it is read.
 *
 * Frame on the wire:
 *
 *   offset 0   1 byte   0xAF, the frame marker
 *   offset 1   1 byte   0x00 (not checked by the reader)
 *   offset 2   2 bytes  body length L, big-endian, at most 16384
 *   offset 4   L bytes  body: TLV entries (zv_tlv.h)
 *
 * Body entries, written in this order: type 1 (FEED_TLV_T_CHANNEL_NUMBER),
 * the channel number in 1 byte; type 2 (FEED_TLV_T_CHANNEL_DATA), the data.
 * So L = 3 + h + n for n data bytes, h being 2 for n <= 253 and 4 above;
 * the body is built in 16380 bytes, so n is at most 16373.
 *
 * The feed mutex serialises framed writes with each other and with channel
 * reads (a channel read holds it while it waits), so frames never interleave
 * on the wire; channel 0 writes take no lock and must not run while a framed
 * write is in progress.
 *
 * Data kept for channels not yet read is bounded (zv_feed_set_channel_limit):
 * data that would go past the bound is dropped and reported as ENOBUFS.
 *
 * Failures are logged at ERR with the reason and returned. EWRONGCHANNEL
 * (0x7020) is not a failure of the feed: the data that arrived belonged to
 * another channel and was kept for it.
 */
#ifndef ZV_FEED_CHANNEL_H
#define ZV_FEED_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* Body entry types. */
#define FEED_TLV_T_CHANNEL_NUMBER 1
#define FEED_TLV_T_CHANNEL_DATA 2

/* Number of channels, 0..15. */
#define ZV_FEED_CHANNELS 16
/* Frame marker, header size, largest body. */
#define ZV_FEED_FRAME_MARKER 0xAF
#define ZV_FEED_FRAME_HDR 4
#define ZV_FEED_FRAME_BODY_MAX 16384
/* Room in which a writer builds the body. */
#define ZV_FEED_FRAME_BODY_BUILD 16380
/* Largest data a channel write accepts before building the body. */
#define ZV_FEED_CHANNEL_WRITE_MAX 16383
/* Default bound of the bytes kept for channels not yet read. */
#define ZV_FEED_CHANNEL_LIMIT_DEFAULT (4u * 1024u * 1024u)

/* One piece of data kept for a channel (an item of its store list). */
typedef struct zv_feed_channel_data {
    uint64_t len;   /* total length, bytes */
    uint64_t taken; /* bytes already handed out */
    uint8_t *data;  /* heap copy of the data, owned by the entry */
} zv_feed_channel_data_t;

/*
 * Turns framing on for |feed|: sets ZV_FEED_MULTI_CHANNEL, initialises the
 * feed mutex and creates the channel store (released by zv_feed_fini or
 * zv_feed_from_stdio_dispose). Framing stays on for the feed's life.
 * Returns 0; EINVAL for a NULL feed or when framing is already on; the
 * mutex's error; ENOMEM when the store cannot be built (framing stays off).
 */
ZV_EXPORT int zv_feed_set_multi_channel(zv_feed_t *feed);

/*
 * Sets the most bytes |feed| keeps for channels not yet read; 0 restores
 * the default (ZV_FEED_CHANNEL_LIMIT_DEFAULT). Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int zv_feed_set_channel_limit(zv_feed_t *feed, uint64_t bytes);

/*
 * Writes the |len| bytes at |data| on |channel| with the time-out |tmout|
 * (ms, as zv_feed_write_timeout). Channel 0: a plain unframed write. Other
 * channels: one frame, written whole under the feed mutex.
 * |*count| (may be NULL) receives the data bytes that went out: |len| on
 * success, less when the write failed or fell short.
 * Returns 0; ERANGE for a channel above 15; EBUFFER for more than 16383
 * bytes, or from the body for 16374..16383 bytes; EINVAL when framing is
 * off; the error of the write, or ETIMEDOUT when it fell short.
 */
ZV_EXPORT int zv_feed_channel_write_timeout(zv_feed_t *feed, const void *data, size_t len,
                                            size_t *count, int32_t tmout, int channel);

/*
 * Reads data of |channel| into |buf| of |len| bytes (at most 16384), waiting
 * at most |tmout| ms without progress. Data kept for the channel is handed
 * out first without touching the descriptor. Otherwise one frame is read:
 * its data is copied when it belongs to |channel| (a longer one is kept and
 * handed out by the next reads), else kept for its channel.
 * Channel 0 reads up to |len| plain bytes; a frame found there is kept for
 * its channel (as are any bytes after it).
 * |*count| (may be NULL) receives the bytes delivered.
 * Returns 0 (also with count 0 at the end of data); EWRONGCHANNEL when the
 * data that came was kept for another channel (count 0); EBUFFER for |len|
 * above 16384; ERANGE for a channel above 15; EINVAL when framing is off, for
 * a malformed or cut frame, a frame above 16384 bytes or a channel number
 * above 15; ENOBUFS when the data would go past the channel store's bound
 * (it is dropped); ENOMEM; the errors of the read (ETIMEDOUT among them).
 */
ZV_EXPORT int zv_feed_channel_read_timeout(zv_feed_t *feed, void *buf, size_t len, size_t *count,
                                           int32_t tmout, int channel);

/*
 * Releases the channel store and the feed mutex of |feed| when framing is
 * on, and turns framing off. Called by zv_feed_fini.
 */
ZV_EXPORT void zv_feed_channel_release(zv_feed_t *feed);

ZV_END_DECLS

#endif /* ZV_FEED_CHANNEL_H */
