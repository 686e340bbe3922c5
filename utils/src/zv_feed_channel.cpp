/*
 * zv_feed_channel.cpp - 16 channels over one feed: framed writes, channel
 * reads and the per-channel store of data that arrived for another channel.
 */
#include "zv_feed_channel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_tlv.h"

namespace {

// Multiplexes numbered byte streams over one feed. Writes on channels 1 to 15 build one frame and
// send it under the feed mutex. Reads first drain what is stored for their channel, then take
// bytes from the descriptor and file whatever belongs elsewhere in the per-channel lists,
// answering EWRONGCHANNEL so that the caller can read again. The lists and the channel_stored
// count are shared by all channels. Framing must be switched on first, because that creates the
// mutex and the lists. kFrameMax, 4 + 16384 = 16388 bytes, sizes the scratch buffer of channel 0
// reads.
constexpr size_t kFrameMax = ZV_FEED_FRAME_HDR + ZV_FEED_FRAME_BODY_MAX;

// Loads the flags atomically because the socket hooks change other bits of the same word while a
// transfer runs.
bool framed(zv_feed_t *feed) {
    return (std::atomic_ref<uint32_t>(feed->flags).load() & ZV_FEED_MULTI_CHANNEL) != 0;
}

// Serves both as the item destructor of a channel's list and as the direct release in hand_out, so
// an entry and its data go together.
void free_entry(void *p) {
    auto *e = static_cast<zv_feed_channel_data_t *>(p);
    free(e->data);
    free(e);
}

// Item destructor of the outer list: destroying that list destroys the 16 inner ones, and each of
// them frees its entries.
void free_channel_list(void *p) {
    zv_list_destroy(static_cast<zv_list_t *>(p));
}

uint64_t limit_of(const zv_feed_t *feed) {
    return feed->channel_limit != 0 ? feed->channel_limit : ZV_FEED_CHANNEL_LIMIT_DEFAULT;
}

// The position in the outer list is the channel number. The result is null for a number outside
// 0..15 or while no store exists, which store turns into EINVAL and hand_out into "nothing kept".
zv_list_t *channel_list(zv_feed_t *feed, int channel) {
    if (feed->channels == nullptr || channel < 0 || channel >= ZV_FEED_CHANNELS)
        return nullptr;
    return static_cast<zv_list_t *>(zv_list_at(feed->channels, static_cast<uint64_t>(channel)));
}

// Keeps |len| bytes for |channel|; |taken| of them are already handed out.
// Takes ownership of |data| (freed on failure). Bounded: the peer decides
// what arrives, so a channel nobody reads must not grow without limit.
int store(zv_feed_t *feed, int channel, uint8_t *data, uint64_t len, uint64_t taken, bool bounded) {
    zv_list_t *list = channel_list(feed, channel);
    if (list == nullptr) {
        free(data);
        zv_err("failed to get list for channel %d ", channel);
        return EINVAL;
    }
    // Only bytes not yet handed out count towards the bound, matching hand_out, which subtracts
    // bytes as it delivers them.
    uint64_t kept = len - taken;
    // The sum covers all channels, so one unread channel can use up the room of the others.
    // Reaching the bound exactly is allowed: with the default of 4194304 and 4194000 bytes kept,
    // 300 more are accepted (4194300), and 5 after that are refused.
    if (bounded && feed->channel_stored + kept > limit_of(feed)) {
        free(data);
        zv_err("Channel store full: %llu bytes kept, %llu more for channel %d refused",
               static_cast<unsigned long long>(feed->channel_stored),
               static_cast<unsigned long long>(kept), channel);
        return ENOBUFS;
    }
    auto *e = static_cast<zv_feed_channel_data_t *>(malloc(sizeof(zv_feed_channel_data_t)));
    if (e == nullptr) {
        free(data);
        zv_err("Failed to store data for channel %d error %d", channel, ENOMEM);
        return ENOMEM;
    }
    e->len = len;
    e->taken = taken;
    e->data = data;
    int rc = zv_list_push_back(list, e);
    if (rc != 0) {
        // The entry already owns the data here, so freeing the entry releases both; a separate
        // free of the data would be a double free.
        free_entry(e);
        zv_err("Failed to store data for channel %d error %d", channel, rc);
        return rc;
    }
    // Counted only once the entry is in the list, so the failure paths above leave the total
    // unchanged. Unbounded stores are counted too and can lift the total past the limit, after
    // which bounded ones are refused until reads bring it down.
    feed->channel_stored += kept;
    return 0;
}

// Copies |len| bytes into a new heap block kept for |channel|.
int store_copy(zv_feed_t *feed, int channel, const uint8_t *bytes, size_t len) {
    if (len == 0)
        return 0;
    auto *copy = static_cast<uint8_t *>(malloc(len));
    if (copy == nullptr) {
        zv_err("Not enough memory for storing feed data requested: %zu", len);
        return ENOMEM;
    }
    memcpy(copy, bytes, len);
    return store(feed, channel, copy, len, 0, true);
}

// Hands out data kept for |channel|, oldest first. Returns true when there was some.
bool hand_out(zv_feed_t *feed, int channel, uint8_t *buf, size_t len, size_t *count) {
    zv_list_t *list = channel_list(feed, channel);
    if (list == nullptr || zv_list_size(list) == 0)
        return false;
    size_t got = 0;
    // One call may span several entries. With entries of 10 and 20 bytes and len 15, the first
    // gives 10 and is freed, the second gives 5 and stays with taken = 5, and channel_stored drops
    // by 15. An entry of length 0 gives nothing and is freed at once.
    while (got < len && zv_list_size(list) > 0) {
        auto *e = static_cast<zv_feed_channel_data_t *>(zv_list_front(list));
        uint64_t avail = e->len - e->taken;
        size_t n = static_cast<size_t>(std::min<uint64_t>(avail, len - got));
        memcpy(buf + got, e->data + e->taken, n);
        e->taken += n;
        got += n;
        feed->channel_stored -= n;
        if (e->taken == e->len)
            free_entry(zv_list_pop_front(list));
    }
    *count = got;
    // True even when fewer than len bytes were kept: the caller then returns a short read instead
    // of waiting on the descriptor for the rest.
    return true;
}

// A decoded frame body.
struct Body {
    int channel = -1;
    uint8_t *data = nullptr; // heap copy, owned until handed on
    uint16_t len = 0;
    ~Body() { free(data); }
    // Gives up ownership: the pointer is cleared so that the destructor does not free a block that
    // store now owns. The channel and len fields stay valid afterwards.
    uint8_t *release() {
        uint8_t *d = data;
        data = nullptr;
        return d;
    }
};

// Walks the entries until EEND. Their order does not matter, other types are skipped, and a
// repeated entry replaces the earlier one. On an error, data already copied stays in out and is
// freed by its destructor.
int decode(const uint8_t *body, uint16_t blen, Body *out) {
    zv_tlv_t tlv;
    zv_tlv_init(&tlv, const_cast<uint8_t *>(body), blen);
    for (;;) {
        uint16_t type = 0, len = 0;
        const uint8_t *value = nullptr;
        int rc = zv_tlv_readp(&tlv, &type, &len, &value);
        if (rc == EEND)
            break;
        if (rc != 0) {
            zv_err("Failed to decode feed message: %s", tlv.msg);
            return rc;
        }
        if (type == FEED_TLV_T_CHANNEL_NUMBER) {
            if (len != 1) {
                zv_err("Invalid channel number entry of %u bytes in feed message", len);
                return EINVAL;
            }
            // One byte allows 0..255, so a number above 15 passes here and is refused later, by
            // read_channel itself or by store through channel_list.
            out->channel = value[0];
        } else if (type == FEED_TLV_T_CHANNEL_DATA) {
            // malloc(0) may give NULL; keep one byte so that empty data is still data.
            auto *copy = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
            if (copy == nullptr) {
                zv_err("Failed to allocate data len %u for tlv feed channel %d", len, out->channel);
                return ENOMEM;
            }
            memcpy(copy, value, len);
            free(out->data);
            out->data = copy;
            out->len = len;
        }
    }
    if (out->data != nullptr && out->channel < 0) {
        zv_err("Feed message without a channel number");
        return EINVAL;
    }
    return 0;
}

// Big-endian: bytes 0x01 0x33 give 256 + 51 = 307. Two bytes can express up to 65535, so callers
// compare the result with ZV_FEED_FRAME_BODY_MAX before using it as a size.
uint16_t body_len_of(const uint8_t *hdr) {
    return static_cast<uint16_t>((hdr[2] << 8) | hdr[3]);
}

// Reads exactly |len| bytes (or less at the end of data / time); 0 or the error.
int read_exact(zv_feed_t *feed, uint8_t *buf, size_t len, size_t *got, int32_t tmout) {
    *got = 0;
    // Must be the unframed read: zv_feed_read_timeout on a framed feed leads back to the channel
    // read, which would try to take the feed mutex already held here.
    return zv_feed_read_timeout_unframed(feed, buf, len, got, tmout);
}

// Keeps a whole frame's data for the channel it names (channel 0 reads).
int keep_frame(zv_feed_t *feed, const uint8_t *frame, size_t flen) {
    Body body;
    int rc =
        decode(frame + ZV_FEED_FRAME_HDR, static_cast<uint16_t>(flen - ZV_FEED_FRAME_HDR), &body);
    if (rc != 0)
        return rc;
    // A frame with no data, or with empty data, leaves nothing in the store; read_channel0 still
    // treats it as consumed.
    if (body.data == nullptr || body.len == 0)
        return 0;
    uint16_t dlen = body.len;
    rc = store(feed, body.channel, body.release(), dlen, 0, true);
    if (rc != 0)
        zv_err("Error %d storing data for channel %d, data_len %zu", rc, body.channel,
               static_cast<size_t>(dlen));
    return rc;
}

// Channel 0 of a framed feed: plain bytes, unless what comes is a frame.
int read_channel0(zv_feed_t *feed, uint8_t *buf, size_t len, size_t *count, int32_t tmout) {
    // The nothrow form turns a failed allocation into ENOMEM, so no exception leaves through the C
    // interface.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kFrameMax + 1]);
    if (!scratch)
        return ENOMEM;
    uint8_t *s = scratch.get();
    size_t n = 0;
    // May return 0 with fewer than len bytes, or with none at the end of data; the plain branch
    // below then delivers that count as it is.
    int rc = read_exact(feed, s, len, &n, tmout);
    if (rc != 0)
        return rc;
    if (n < ZV_FEED_FRAME_HDR || s[0] != ZV_FEED_FRAME_MARKER) {
        memcpy(buf, s, n);
        *count = n;
        return 0;
    }
    // One or more frames, possibly followed by plain bytes: keep them all
    // for their channels; nothing here is channel 0 data of this read.
    size_t off = 0;
    // Example with len 20 and two 14-byte frames on the wire: the first pass keeps bytes 0..13 and
    // sets off to 14. The second moves the remaining 6 bytes to the front, learns from the header
    // that the frame has 14, reads the missing 8 and keeps it; off then equals n and the loop
    // ends.
    while (off < n) {
        size_t have = n - off;
        if (s[off] != ZV_FEED_FRAME_MARKER) {
            // Plain bytes behind a frame go to the channel 0 store, so the next channel 0 read
            // returns them before anything newer from the descriptor.
            rc = store_copy(feed, 0, s + off, have);
            if (rc != 0)
                return rc;
            break;
        }
        if (off > 0) {
            // Moving the rest to the start guarantees room for a complete frame of up to kFrameMax
            // bytes, and lets the code below address the frame from s instead of s + off.
            memmove(s, s + off, have);
            n = have;
            off = 0;
        }
        // Only possible after a move, since the first pass starts with at least a whole header.
        if (have < ZV_FEED_FRAME_HDR) {
            size_t more = 0;
            rc = read_exact(feed, s + have, ZV_FEED_FRAME_HDR - have, &more, tmout);
            if (rc != 0 || have + more < ZV_FEED_FRAME_HDR) {
                zv_err("Failed to read %d bytes extra data from feed",
                       static_cast<int>(ZV_FEED_FRAME_HDR - have));
                return rc != 0 ? rc : EINVAL;
            }
            have += more;
            n = have;
        }
        uint16_t blen = body_len_of(s);
        if (blen > ZV_FEED_FRAME_BODY_MAX) {
            zv_err("Feed message too large.");
            return EINVAL;
        }
        size_t flen = ZV_FEED_FRAME_HDR + blen;
        if (have < flen) {
            size_t more = 0;
            rc = read_exact(feed, s + have, flen - have, &more, tmout);
            if (rc != 0 || have + more < flen) {
                zv_err("Failed to read %d bytes extra data from feed", static_cast<int>(blen));
                return rc != 0 ? rc : EINVAL;
            }
            have += more;
            n = have;
        }
        rc = keep_frame(feed, s, flen);
        if (rc != 0)
            return rc;
        off = flen;
    }
    *count = 0;
    // Also returned when a frame named channel 0: its data is in the store by now, and the next
    // channel 0 read hands it out.
    return EWRONGCHANNEL;
}

int read_channel(zv_feed_t *feed, uint8_t *buf, size_t len, size_t *count, int32_t tmout,
                 int channel) {
    uint8_t hdr[ZV_FEED_FRAME_HDR];
    size_t got = 0;
    int rc = read_exact(feed, hdr, sizeof(hdr), &got, tmout);
    if (rc != 0 || got < sizeof(hdr)) {
        // A time-out before any byte is the normal outcome on an idle feed, so it is returned
        // without a log entry.
        if (rc != ETIMEDOUT)
            zv_err("failed to read header from channel %d err: %s requested: 4 read: %zu "
                   "(errno=%d)",
                   channel, feed->errstr, got, rc);
        if (rc != 0)
            return rc;
        // End of data before any byte is the end of the stream; a header cut
        // short is a broken frame whose bytes are gone.
        return got == 0 ? 0 : EINVAL;
    }
    if (hdr[0] != ZV_FEED_FRAME_MARKER) {
        zv_log("invalid header read %zu, store in channel 0", got);
        // Only the four bytes already taken are filed; what follows them stays in the descriptor.
        // If "HELLO" arrives, "HELL" is stored for channel 0 and "O" is still to be read.
        rc = store_copy(feed, 0, hdr, sizeof(hdr));
        return rc != 0 ? rc : EWRONGCHANNEL;
    }
    uint16_t blen = body_len_of(hdr);
    if (blen > ZV_FEED_FRAME_BODY_MAX) {
        zv_err("Feed message too large.");
        return EINVAL;
    }
    std::unique_ptr<uint8_t[]> body_buf(new (std::nothrow) uint8_t[blen > 0 ? blen : 1]);
    if (!body_buf)
        return ENOMEM;
    rc = read_exact(feed, body_buf.get(), blen, &got, tmout);
    // A read of 0 bytes reports ETIMEDOUT, so for an empty body the result is ignored.
    if (blen > 0 && (rc != 0 || got < blen)) {
        zv_err("Failed to read message from feed (errno=%d), %s", rc, feed->errstr);
        return rc != 0 ? rc : EINVAL;
    }
    Body body;
    rc = decode(body_buf.get(), blen, &body);
    if (rc != 0)
        return rc;
    if (body.data == nullptr)
        return 0;
    if (body.channel >= ZV_FEED_CHANNELS) {
        zv_err("failed to get list for channel %d ", body.channel);
        return EINVAL;
    }
    if (body.channel == channel) {
        size_t n = std::min<size_t>(body.len, len);
        memcpy(buf, body.data, n);
        *count = n;
        // With len 100 and 250 bytes of data, 100 are copied now and the whole block is stored
        // with taken = 100, adding 150 to channel_stored.
        if (n < body.len) {
            // The reader's own data: kept (unbounded by the store limit, it
            // is at most one frame) for its next reads.
            uint16_t dlen = body.len;
            return store(feed, channel, body.release(), dlen, n, false);
        }
        return 0;
    }
    uint16_t dlen = body.len;
    int dest = body.channel;
    rc = store(feed, dest, body.release(), dlen, 0, true);
    return rc != 0 ? rc : EWRONGCHANNEL;
}

} // namespace

extern "C" {

int zv_feed_set_multi_channel(zv_feed_t *feed) {
    if (feed == nullptr) {
        zv_err("Can't set mutli channel flags on null feed.");
        return EINVAL;
    }
    if (framed(feed)) {
        zv_err("Multi-channel flag already set on feed.");
        return EINVAL;
    }
    static const zv_feed_framing_t k_framing = {zv_feed_channel_read_timeout,
                                                zv_feed_channel_release};
    // Installed before the flag goes on, so that a feed seen as framed already has its read and
    // release functions. The record is static because it is shared by every feed and must outlive
    // them.
    zv_feed_set_framing(&k_framing);
    std::atomic_ref<uint32_t>(feed->flags).fetch_or(ZV_FEED_MULTI_CHANNEL);
    int rc = zv_mutex_init(&feed->mutex);
    if (rc != 0) {
        zv_err("Error %d, failed to initialize feed mutex.", rc);
        return rc;
    }
    zv_list_t *all = nullptr;
    rc = zv_list_create(&all, free_channel_list);
    // Lists are appended in channel order, which channel_list relies on. A list that could not be
    // appended has no owner yet and is destroyed on the spot.
    for (int i = 0; rc == 0 && i < ZV_FEED_CHANNELS; ++i) {
        zv_list_t *one = nullptr;
        rc = zv_list_create(&one, free_entry);
        if (rc == 0) {
            rc = zv_list_push_back(all, one);
            if (rc != 0)
                zv_list_destroy(one);
        }
    }
    // Undoes the steps in reverse, so the feed is unframed again and a later call can retry.
    // Whatever list call failed, the caller gets ENOMEM.
    if (rc != 0) {
        zv_err("Error %d, failed to build all channels.", rc);
        if (all != nullptr)
            zv_list_destroy(all);
        zv_mutex_destroy(&feed->mutex);
        std::atomic_ref<uint32_t>(feed->flags).fetch_and(~ZV_FEED_MULTI_CHANNEL);
        return ENOMEM;
    }
    feed->channels = all;
    feed->channel_stored = 0;
    return 0;
}

int zv_feed_set_channel_limit(zv_feed_t *feed, uint64_t bytes) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    // Takes effect at the next bounded store. Lowering the limit below what is already kept
    // discards nothing; it only refuses new data until enough has been read.
    feed->channel_limit = bytes;
    return 0;
}

// Takes no lock and destroys the mutex, so no channel read or write may be running on the feed. A
// second call does nothing because the flag is already clear. The configured channel_limit is left
// as it was.
void zv_feed_channel_release(zv_feed_t *feed) {
    if (feed == nullptr || !framed(feed))
        return;
    if (feed->channels != nullptr) {
        zv_list_destroy(feed->channels);
        feed->channels = nullptr;
        zv_mutex_destroy(&feed->mutex);
    }
    feed->channel_stored = 0;
    std::atomic_ref<uint32_t>(feed->flags).fetch_and(~ZV_FEED_MULTI_CHANNEL);
}

int zv_feed_channel_write_timeout(zv_feed_t *feed, const void *data, size_t len, size_t *count,
                                  int32_t tmout, int channel) {
    size_t local = 0;
    size_t *sent = count != nullptr ? count : &local;
    *sent = 0;
    ZV_ASSERT_ARG(feed != nullptr && (data != nullptr || len == 0));
    if (feed == nullptr || (data == nullptr && len != 0))
        return EINVAL;
    // Decided before the framing check, so a channel 0 write works on an unframed feed too.
    if (channel == 0)
        return zv_feed_write_timeout(feed, data, len, sent, tmout);
    if (zv_dbg_level() > 0)
        zv_dbg("feed write channel: %d bytes:%zu", channel, len);
    if (channel < 0 || channel >= ZV_FEED_CHANNELS) {
        zv_err("channel to large %d, max channels %d", channel, ZV_FEED_CHANNELS);
        return ERANGE;
    }
    if (len > ZV_FEED_CHANNEL_WRITE_MAX) {
        zv_err("data larger than buffer, can't write to tlv");
        return EBUFFER;
    }
    if (!framed(feed)) {
        zv_err("Multi-channel flag not set on feed. Flags %x when writing to channel %d",
               feed->flags, channel);
        return EINVAL;
    }

    // The frame is built on the stack before the mutex is taken, so an encoding error sends
    // nothing and the lock is held only for the transfer.
    uint8_t frame[ZV_FEED_FRAME_HDR + ZV_FEED_FRAME_BODY_BUILD];
    zv_tlv_t tlv;
    zv_tlv_init(&tlv, frame + ZV_FEED_FRAME_HDR, ZV_FEED_FRAME_BODY_BUILD);
    uint8_t number = static_cast<uint8_t>(channel);
    int rc = zv_tlv_write(&tlv, FEED_TLV_T_CHANNEL_NUMBER, "FEED_TLV_T_CHANNEL_NUMBER", 1, &number);
    if (rc != 0) {
        zv_err("feed error %d %s writting channel number %d", tlv.state, tlv.msg, channel);
        return rc;
    }
    rc = zv_tlv_write(&tlv, FEED_TLV_T_CHANNEL_DATA, "FEED_TLV_T_CHANNEL_DATA",
                      static_cast<uint32_t>(len), data);
    if (rc != 0) {
        zv_err("fed error %d %s written channel %d data", tlv.state, tlv.msg, channel);
        return rc;
    }
    // For 300 data bytes the body is 3 + 4 + 300 = 307 (0x0133), so the length bytes are 0x01 and
    // 0x33 and the frame has 311 bytes. The build buffer of 16380 keeps the value within two
    // bytes.
    uint32_t blen = tlv.pos;
    frame[0] = ZV_FEED_FRAME_MARKER;
    frame[1] = 0;
    frame[2] = static_cast<uint8_t>(blen >> 8);
    frame[3] = static_cast<uint8_t>(blen & 0xff);
    const size_t flen = ZV_FEED_FRAME_HDR + blen;

    size_t written = 0;
    {
        zv::mutex_guard lock(&feed->mutex);
        rc = zv_feed_write_timeout(feed, frame, flen, &written, tmout);
    }
    // Only data bytes that reached the wire count; the frame's own bytes come first.
    const size_t overhead = flen - len;
    *sent = written > overhead ? written - overhead : 0;
    // The feed write returns 0 even when time ran out after some progress, so a short count is
    // turned into ETIMEDOUT here.
    if (rc != 0 || written < flen) {
        int err = rc != 0 ? rc : ETIMEDOUT;
        zv_err("failed to write message to channel %d, err: %s (errno=%d)", channel, feed->errstr,
               err);
        return err;
    }
    return 0;
}

int zv_feed_channel_read_timeout(zv_feed_t *feed, void *buf, size_t len, size_t *count,
                                 int32_t tmout, int channel) {
    size_t local = 0;
    size_t *got = count != nullptr ? count : &local;
    *got = 0;
    ZV_ASSERT_ARG(feed != nullptr && (buf != nullptr || len == 0));
    if (feed == nullptr || (buf == nullptr && len != 0))
        return EINVAL;
    if (zv_dbg_level() >= 2)
        zv_dbg("feed read channel %d nbytes:%zu", channel, len);
    // Also a memory bound: read_channel0 reads len bytes straight into its scratch buffer, which
    // holds one largest frame plus a byte.
    if (len > ZV_FEED_FRAME_BODY_MAX) {
        zv_err("Feed read buffer length too large. Buffer len %zu tlv len %zu", len,
               static_cast<size_t>(ZV_FEED_FRAME_BODY_MAX));
        return EBUFFER;
    }
    if (channel < 0 || channel >= ZV_FEED_CHANNELS) {
        zv_err("Specified channel %d is not in the range of channels.", channel);
        return ERANGE;
    }
    // Checked before locking, because the mutex is initialised only when framing is switched on.
    if (!framed(feed)) {
        zv_err("Multi-channel flag not set on feed. Flags %x when reading from channel %d",
               feed->flags, channel);
        return EINVAL;
    }
    zv::mutex_guard lock(&feed->mutex);
    auto *out = static_cast<uint8_t *>(buf);
    // Stored data is older than anything still in the descriptor, so serving it first keeps each
    // channel's bytes in order.
    if (hand_out(feed, channel, out, len, got))
        return 0;
    if (channel == 0)
        return read_channel0(feed, out, len, got, tmout);
    return read_channel(feed, out, len, got, tmout, channel);
}

} // extern "C"
