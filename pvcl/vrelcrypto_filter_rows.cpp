/*
 * vrelcrypto_filter_rows.cpp - the seven filter kinds: VERBATIM, BLOB_FLIP,
 * DECRYPT_FLIPPED, DECRYPT, ENCRYPT, ADD_PASSPHRASE and ADD_PASSPHRASE_tb.
 *
 * Each open declines an action it does not handle with EUNIMPL, and leaves
 * nothing allocated when it fails.
 */
#include "vrelcrypto_filter_rows.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "vrelcrypto_blob.h"
#include "vrelcrypto_decrypt.h"
#include "vrelcrypto_internal.h"
#include "zv_endian.h"
#include "zv_log.h"

namespace {

// Both piece sizes below are whole multiples of this unit (65536 = 512 x 128, 49152 = 384 x 128),
// so cutting long input into pieces does not split a unit.
constexpr size_t U = VRELCRYPTO_UNIT_SIZE;
constexpr size_t k_decrypt_piece = 65536;
constexpr size_t k_encrypt_piece = 49152;

// Shared by all filters of the process: encrypt_data sets it with exchange(), so the note about
// unaligned input is logged once even when several threads encrypt.
std::atomic<bool> g_unaligned_noted{false};

// Rounds down to a unit: 300 becomes 256. The remainder takes the sign of the dividend, so a
// negative value moves towards zero: -1 becomes 0 and -200 becomes -128.
inline int64_t floor128(int64_t v) {
    return v - v % static_cast<int64_t>(U);
}
// An empty string counts as absent, just like NULL.
inline bool given(const char *s) {
    return s && *s;
}

// An unknown size has to stay unknown: adding 120 to UINT64_MAX would wrap to 119 and announce a
// tiny output.
void grow_output(uint64_t *size, uint64_t by) {
    if (*size != VRELCRYPTO_SIZE_UNKNOWN)
        *size += by;
}

int add(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    return vrelcrypto_filter_add_to_buffer(f, data, len);
}

// Unused pass phrases are merely logged; they do not make an open fail.
void passphrase_notices(const char *pass1, const char *pass2, const char *mode) {
    if (given(pass1))
        zv_log("Encryption passphrase ignored.  Not used in %s mode.", mode);
    if (given(pass2))
        zv_log("Decryption passphrase ignored.  Not used in %s mode.", mode);
}

// NULL comes back both for a NULL input and for a failed copy, so a caller that accepts a missing
// pass phrase must test the input as well, as tb_open does.
char *dup_secret(const char *s) {
    return s ? strdup(s) : nullptr;
}

// Wipes with OPENSSL_cleanse because a compiler may drop a plain memset before free. The length
// comes from strlen, so the string must still have its terminator.
void free_secret(char *s) {
    if (s) {
        OPENSSL_cleanse(s, strlen(s));
        free(s);
    }
}

/* ---- Pass-through kinds (VERBATIM, BLOB_FLIP, ADD_PASSPHRASE) ------------------- */

int passthru_push(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    // The opens of these kinds do the real work and leave in |pending| what belongs behind the
    // pushed bytes; the flush emits it. The length is cleared after a successful add, so a failed
    // flush keeps the bytes, and a second flush after a good one adds nothing.
    if (!data) {
        int rc = add(f, f->pending, f->pending_len);
        if (rc == 0)
            f->pending_len = 0;
        return rc;
    }
    return add(f, data, len);
}

// Accepts each position without touching the filter, since passthru_push does not depend on where
// in the stream it is.
int passthru_seek(vrelcrypto_filter_t *, int64_t, int) {
    return 0;
}
// For kinds whose output depends on bytes that must pass in order. A flipped stream gains a
// working seek once flipped_push has switched it to the DECRYPT row.
int unimpl_seek(vrelcrypto_filter_t *, int64_t, int) {
    return EUNIMPL;
}
// The kinds with this entry keep no private state; what they hold back lies in the filter's own
// |pending|.
int no_dupe(const vrelcrypto_filter_t *, vrelcrypto_filter_t *) {
    return 0;
}
int no_close(vrelcrypto_filter_t *) {
    return 0;
}

// A head or tail given at open is treated as the end of the stream: it goes to |pending| and comes
// out at the flush, behind everything pushed.
int verbatim_open(int action, const uint8_t *data, size_t data_len, const char *pass1,
                  const char *pass2, uint64_t *, const uint8_t *, size_t, vrelcrypto_filter_t *f) {
    if (action != VRELCRYPTO_VERBATIM)
        return EUNIMPL;
    int rc = vrelcrypto_filter_set_pending(f, data, data_len);
    if (rc != 0)
        return rc;
    passphrase_notices(pass1, pass2, "passthru");
    return 0;
}

// Finds the chain length in one of three ways: from an 8-byte context, as 0 for a start further on
// without context, or by parsing the tail at position 0. The length prefix and the chain go to the
// ring during the open, ahead of any pushed data; the rest of the tail waits for the flush.
int blob_flip_open(int action, const uint8_t *data, size_t data_len, const char *pass1,
                   const char *pass2, uint64_t *output_size, const uint8_t *context,
                   size_t context_len, vrelcrypto_filter_t *f) {
    if (action != VRELCRYPTO_BLOB_FLIP)
        return EUNIMPL;
    // Stays an unsigned 64-bit value until it has been checked against INT64_MAX, the data length
    // and the 16-bit limit; the casts further down rely on those checks.
    uint64_t chain = 0;
    if (context) {
        if (context_len != 8) {
            zv_err("Invalid blob flip context");
            return EINVAL;
        }
        chain = zv_get_be64(context);
        if (chain > static_cast<uint64_t>(INT64_MAX))
            return EINVAL;
        // The given position counts the chain in front, so its length is taken off: position 1000
        // with a chain of 120 gives 880, which is then rounded down to 768.
        f->position -= static_cast<int64_t>(chain);
        // The position lies within the chain itself. The output then restarts at 0, which needs
        // the tail, because the chain has to be emitted again.
        if (f->position < 0) {
            if (!data) {
                zv_err("Unsufficient context for a blob flip resume");
                return EINVAL;
            }
            f->position = 0;
        }
    } else if (f->position != 0) {
        // With no chain length known, no byte of |data| is treated as chain: all of it becomes
        // pending input.
        chain = 0;
    } else {
        int kind = vrelcrypto_get_blob_size(data, data_len, &chain, nullptr);
        if (kind != VRELCRYPTO_OK) {
            zv_log("Error %d getting blob size.  Corrupted blob?  File not encrypted?", kind);
            return EINVAL;
        }
        // Keeps data_len - chain from going below zero further down.
        chain = std::min<uint64_t>(chain, data_len);
    }
    // Rounding can bring a resume back to 0: position 200 with a chain of 120 gives 80, then 0,
    // and the prefix and chain are emitted again. The check below must therefore follow the
    // rounding.
    f->position = floor128(f->position);
    // The chain must be inside the data when there is data, and at position
    // 0, where it is emitted; a resume further on without data emits none.
    if (((data_len > 0 || f->position == 0) && chain > data_len) || chain > 0xFFFF) {
        // 0xFFFF is the largest length that fits the two-byte prefix written below.
        zv_err("Invalid blob flip context");
        return EINVAL;
    }
    passphrase_notices(pass1, pass2, "blob flip");
    // The resume state has the same 8-byte big-endian form that this open accepts as |context|.
    uint8_t be[8];
    zv_put_be64(be, chain);
    vrelcrypto_filter_set_resume(f, be, sizeof(be));

    // Number of data bytes in the tail ahead of the chain: a tail of 8192 with a chain of 120
    // gives 8072, and the chain starts at that offset. Without data the subtraction would wrap for
    // a non-zero chain, hence the 0.
    size_t before = data_len > 0 ? data_len - static_cast<size_t>(chain) : 0;
    if (before > VRELCRYPTO_PENDING_MAX)
        return EBUFFER;
    if (f->position == 0) {
        uint8_t len16[2];
        zv_put_be16(len16, static_cast<uint32_t>(chain));
        int rc = add(f, len16, 2);
        if (rc == 0)
            rc = add(f, data + before, static_cast<size_t>(chain));
        if (rc != 0)
            return rc;
        // The chain just changes place, so the output is longer by the prefix alone: a stream of
        // 1120 bytes becomes 1122.
        grow_output(output_size, 2);
    }
    // These bytes end the data area, so they must come out after the pushed part.
    return vrelcrypto_filter_set_pending(f, data, before);
}

// Changes the tail at once and queues the result for the flush. The caller therefore pushes just
// the part of the stream before the tail; pushing the tail too would put it in the output twice.
// An open without data is declined here and taken by tb_open.
int add_open(int action, const uint8_t *data, size_t data_len, const char *pass1, const char *pass2,
             uint64_t *output_size, const uint8_t *, size_t, vrelcrypto_filter_t *f) {
    if ((action != VRELCRYPTO_ADD_PASSPHRASE && action != VRELCRYPTO_CHANGE_PASSPHRASE) || !data ||
        data_len == 0)
        return EUNIMPL;
    bool change = action == VRELCRYPTO_CHANGE_PASSPHRASE;
    if (!given(pass1)) {
        zv_log("Crypto filter: %s requires a current passphrase",
               change ? "Change passphrase" : "Add passphrase");
        return EINVAL;
    }
    // This bound is what makes the memcpy below fit. The buffer has one record more than the
    // limit, so that a new record can be appended to a tail of full size.
    if (data_len > VRELCRYPTO_PENDING_MAX)
        return EBUFFER;
    uint8_t tail[VRELCRYPTO_PENDING_MAX + VRELCRYPTO_XREC_SIZE];
    memcpy(tail, data, data_len);
    size_t len = data_len;
    // Works in place on |tail|: |len| goes in as the length of the tail and comes back as the new
    // length.
    int kind =
        vrelcrypto_file_change_protection(pass1, pass2, change ? 1 : 0, tail, &len, sizeof(tail));
    if (kind != VRELCRYPTO_OK) {
        zv_log("Crypto filter: Unable to process blob.  Bad passphrase?");
        return EINVAL;
    }
    // An appended record lies directly behind the original bytes, so |added| is both its length
    // and the growth of the output. When the length is unchanged, no resume state is set.
    size_t added = len - data_len;
    if (added)
        vrelcrypto_filter_set_resume(f, tail + data_len, added);
    grow_output(output_size, added);
    return vrelcrypto_filter_set_pending(f, tail, len);
}

/* ---- DECRYPT ---------------------------------------------------------------------- */

struct decrypt_priv {
    // The two counters are bookkeeping: decrypt_seek resets them, and no decision in the decrypt
    // functions depends on them.
    uint64_t pushed = 0;   /* ciphertext bytes pushed */
    uint64_t produced = 0; /* plain bytes produced */
    vrelcrypto_decrypt_t *handle = nullptr;
    // Holds plain text between the decryption and the copy into the ring, so free_decrypt wipes
    // it.
    uint8_t out[k_decrypt_piece];
};

// Declared ahead of its definition because decrypt_attach installs this row and flipped_push
// compares against it. Without extern, a const object would need its initializer here.
extern const vrelcrypto_filter_vtbl_t k_decrypt_row;

// Also the deleter of the unique_ptr in decrypt_attach, so each early return there releases the
// handle along with the state.
void free_decrypt(decrypt_priv *p) {
    if (!p)
        return;
    vrelcrypto_buf_decrypt_close(&p->handle);
    OPENSSL_cleanse(p->out, sizeof(p->out));
    delete p;
}

/*
 * Sets the filter up as DECRYPT on the chain in |context| (when given) or at
 * the end of |data|. On success the filter's row and private state are the
 * DECRYPT ones; on failure the filter is untouched apart from its position.
 */
int decrypt_attach(vrelcrypto_filter_t *f, const uint8_t *data, size_t data_len, const char *pass1,
                   const char *pass2, const uint8_t *context, size_t context_len) {
    f->position = floor128(f->position);
    // The state stays owned here until every step that can fail is done; the filter gets it with
    // release() at the end.
    std::unique_ptr<decrypt_priv, void (*)(decrypt_priv *)> p(new (std::nothrow) decrypt_priv,
                                                              free_decrypt);
    if (!p)
        return ENOMEM;
    p->handle = vrelcrypto_file_decrypt_init();
    if (!p->handle)
        return ENOMEM;
    if (!given(pass2)) {
        zv_log("Decryption requires a passphrase");
        return EINVAL;
    }
    if (given(pass1))
        zv_log("Encryption passphrase ignored.  Not used in decryption mode.");
    const uint8_t *src = data;
    size_t src_len = data_len;
    if (context) {
        // A context shorter than one main blob cannot hold a chain. This also stops a flipped
        // stream whose length prefix is too small, 0 included.
        if (context_len < VRELCRYPTO_BLOB_SIZE) {
            zv_err("Invalid context sent to a decrypt filter.  Should be at least %d bytes, got "
                   "%zu",
                   VRELCRYPTO_BLOB_SIZE, context_len);
            return EINVAL;
        }
        src = context;
        src_len = context_len;
    }
    int kind = vrelcrypto_buf_decrypt_open(pass2, src, src_len, p->handle);
    if (kind != VRELCRYPTO_OK) {
        zv_log("Unable to open decrypt handle: %d", kind);
        return EINVAL;
    }
    // The result is not checked because the open above has already accepted the same bytes.
    uint64_t chain = 0;
    vrelcrypto_get_blob_size(src, src_len, &chain, nullptr);
    uint64_t true_size = p->handle->blob.true_size;
    // A stream of known length holds the true size's ciphertext and at most 15 bytes of padding
    // before its chain: another true size would turn chain bytes into data, or cut the file.
    if (!context && f->stream_size != VRELCRYPTO_SIZE_UNKNOWN && f->stream_size >= chain) {
        // Example: a stream of 1128 bytes with a chain of 120 has an area of 1008. A true size of
        // 1000 leaves 8 bytes of padding and passes; 990 leaves 18 and is refused, as is 1009,
        // which exceeds the area.
        const uint64_t area = f->stream_size - chain;
        if (true_size > area || area - true_size >= VRELCRYPTO_BLOCK_SIZE) {
            zv_err("Stored size %llu does not fit a data area of %llu bytes - possible malicious "
                   "attack",
                   static_cast<unsigned long long>(true_size),
                   static_cast<unsigned long long>(area));
            return EINVAL;
        }
    }
    if (!context && p->handle->tail_len > 0 && f->stream_size != VRELCRYPTO_SIZE_UNKNOWN &&
        f->stream_size >= chain) {
        // The stream's own length shows whether its data area was padded
        // behind the true size; padding is no part of the held tail.
        // The handle already dropped what exceeded the true size.
        uint64_t area = f->stream_size - chain;
        uint64_t before = src_len - chain;
        // Example with area 1008 and true size 1000: a tail holding 500 data bytes has dropped
        // nothing, so 8 padding bytes are trimmed. A tail holding all 1008 has already lost 8, and
        // nothing more is trimmed.
        uint64_t dropped = before > true_size ? before - true_size : 0;
        if (area > true_size && area - true_size < VRELCRYPTO_BLOCK_SIZE &&
            area - true_size > dropped)
            vrelcrypto_buf_decrypt_trim_tail(p->handle,
                                             static_cast<size_t>(area - true_size - dropped));
    }
    // The sign is tested first because the cast would turn a negative position into a huge offset.
    if (f->position < 0 ||
        vrelcrypto_state_set_offset(p->handle, static_cast<uint64_t>(f->position)) != 0)
        return ENOTSUP;
    // A resume state that is already there is kept. Otherwise the chain alone is saved, without
    // the data bytes in front of it in the tail, so that it can serve as |context| of a later
    // open.
    if (f->resume_len == 0) {
        int rc = context ? vrelcrypto_filter_set_resume(f, context, context_len)
                         : vrelcrypto_filter_set_resume(f, src + src_len - chain, chain);
        if (rc != 0)
            return rc;
    }
    // Written to the filter itself rather than through a size argument, because flipped_push also
    // attaches in the middle of a push, where no such argument exists.
    f->output_size = true_size;
    // The private state and the row have to change together: the functions of a row cast |priv| to
    // their own type.
    f->priv = p.release();
    f->row = &k_decrypt_row;
    return 0;
}

int decrypt_open(int action, const uint8_t *data, size_t data_len, const char *pass1,
                 const char *pass2, uint64_t *, const uint8_t *context, size_t context_len,
                 vrelcrypto_filter_t *f) {
    if (action != VRELCRYPTO_DECRYPT)
        return EUNIMPL;
    return decrypt_attach(f, data, data_len, pass1, pass2, context, context_len);
}

/* Feeds ciphertext to the handle in pieces, appending the plain text. */
int decrypt_feed(vrelcrypto_filter_t *f, decrypt_priv *p, const uint8_t *data, size_t len,
                 bool flush) {
    // The loop body runs at least once, so a flush with NULL and length 0 still reaches the
    // handle. Longer input goes in pieces: 150000 bytes are fed as 65536, 65536 and 18928.
    size_t off = 0;
    do {
        size_t n = std::min(k_decrypt_piece, len - off);
        size_t got = 0;
        int kind = vrelcrypto_buf_decrypt_some(p->handle, data ? data + off : nullptr, n, p->out,
                                               sizeof(p->out), &got);
        // The handle's end of data is passed on as EEND, while a flush that finds nothing left to
        // do counts as success.
        if (kind == VRELCRYPTO_EOF)
            return EEND;
        if (kind == EEND && n == 0)
            return 0;
        if (kind != VRELCRYPTO_OK) {
            if (flush)
                zv_log("Unable to push decrypt buffer: %d", kind);
            return EINVAL;
        }
        p->pushed += n;
        p->produced += got;
        // The number of plain bytes can differ from the number fed, since the handle holds back an
        // incomplete unit; |got| may be 0.
        int rc = add(f, p->out, got);
        if (rc != 0)
            return rc;
        off += n;
    } while (off < len);
    return 0;
}

// Pushed data is limited to what the true size still needs, so padding and chain bytes behind the
// data area are not taken for ciphertext. The flush feeds the pending input first, then tells the
// handle to finish, then completes a unit that is still partial.
int decrypt_push(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    auto *p = static_cast<decrypt_priv *>(f->priv);
    vrelcrypto_decrypt_t *h = p->handle;
    if (data) {
        if (h->bytes_left == 0)
            return EEND;
        len = static_cast<size_t>(std::min<uint64_t>(len, h->bytes_left));
        return decrypt_feed(f, p, data, len, false);
    }
    if (f->pending_len) {
        int rc = decrypt_feed(f, p, f->pending, f->pending_len, false);
        // Cleared whatever the result was, so that a repeated flush cannot feed the same
        // ciphertext twice.
        f->pending_len = 0;
        if (rc != 0 && rc != EEND)
            return rc;
    }
    int rc = decrypt_feed(f, p, nullptr, 0, true);
    if (rc != 0 && rc != EEND)
        return rc;
    if (h->bytes_left > 0 && h->pending > 0) {
        // The stream stops inside a unit: complete the unit with zero bytes
        // and take only the plain bytes of the real ciphertext held back.
        uint64_t cap = std::min<uint64_t>(h->bytes_left, h->pending);
        // One whole unit of zeros is enough to complete a partial unit of any length.
        uint8_t zero[U] = {0};
        size_t got = 0;
        int kind = vrelcrypto_buf_decrypt_some(h, zero, U, p->out, sizeof(p->out), &got);
        if (kind != VRELCRYPTO_OK) {
            zv_log("Unable to push decrypt buffer: %d", kind);
            return EINVAL;
        }
        // With 300 bytes left and 40 held back, 40 plain bytes are kept; the rest of what the
        // handle returned stems from the zeros.
        size_t take = static_cast<size_t>(std::min<uint64_t>(got, cap));
        p->produced += take;
        return add(f, p->out, take);
    }
    return 0;
}

// With a true size of 1000, position 896 is accepted, 1000 gives ENOTSUP because it is off a unit
// boundary, and 1024 gives EINVAL. Held ciphertext is refused unless |discard| is set.
int decrypt_seek(vrelcrypto_filter_t *f, int64_t position, int discard) {
    auto *p = static_cast<decrypt_priv *>(f->priv);
    vrelcrypto_decrypt_t *h = p->handle;
    if ((h->pending > 0 && !discard) || position < 0 ||
        static_cast<uint64_t>(position) > h->blob.true_size)
        return EINVAL;
    // This happens before the alignment test, so a seek that returns ENOTSUP has already dropped
    // the held ciphertext and the counters, while f->position keeps its old value.
    h->pending = 0;
    p->pushed = p->produced = 0;
    if (position % static_cast<int64_t>(U) != 0 ||
        vrelcrypto_state_set_offset(h, static_cast<uint64_t>(position)) != 0)
        return ENOTSUP;
    f->position = position;
    return 0;
}

// The |out| buffer is not copied: its content has been moved to the ring by the time a push
// returns. The handle is duplicated so that both filters can advance independently.
int decrypt_dupe(const vrelcrypto_filter_t *f, vrelcrypto_filter_t *copy) {
    const auto *p = static_cast<const decrypt_priv *>(f->priv);
    auto *c = new (std::nothrow) decrypt_priv;
    if (!c)
        return ENOMEM;
    c->pushed = p->pushed;
    c->produced = p->produced;
    c->handle = vrelcrypto_file_decrypt_dupe(p->handle);
    if (!c->handle) {
        delete c;
        return ENOMEM;
    }
    copy->priv = c;
    return 0;
}

// Clearing |priv| makes a second close harmless, as free_decrypt accepts NULL.
int decrypt_close(vrelcrypto_filter_t *f) {
    free_decrypt(static_cast<decrypt_priv *>(f->priv));
    f->priv = nullptr;
    return 0;
}

/* ---- DECRYPT_FLIPPED ----------------------------------------------------------------- */

struct flipped_priv {
    bool have_len = false;  /* chain length read */
    bool split = false;     /* its high byte came alone */
    uint8_t high = 0;       /* that byte */
    uint16_t chain_len = 0; /* chain length from the stream */
    uint16_t collected = 0; /* chain bytes collected */
    // Needed because the chain, and with it the first use of the pass phrase, arrives in a later
    // push, when the caller's string may be gone.
    char *pass = nullptr;   /* copy of the decryption pass phrase */
    uint8_t chain[VRELCRYPTO_CHAIN_WINDOW];
};

void free_flipped(flipped_priv *p) {
    if (!p)
        return;
    free_secret(p->pass);
    OPENSSL_cleanse(p->chain, sizeof(p->chain));
    delete p;
}

// With a context the chain is already known, so the filter becomes a DECRYPT one right away and
// the pushes carry the data area alone. Otherwise the chain is collected from the stream, and the
// output size stays unknown until decrypt_attach reads it.
int flipped_open(int action, const uint8_t *data, size_t data_len, const char *pass1,
                 const char *pass2, uint64_t *output_size, const uint8_t *context,
                 size_t context_len, vrelcrypto_filter_t *f) {
    if (action != VRELCRYPTO_DECRYPT_FLIPPED)
        return EUNIMPL;
    if (context)
        return decrypt_attach(f, data, data_len, pass1, pass2, context, context_len);
    f->position = floor128(f->position);
    if (!given(pass2)) {
        zv_log("Decryption requires a passphrase");
        return EINVAL;
    }
    int rc = vrelcrypto_filter_set_pending(f, data, data_len);
    if (rc != 0)
        return rc;
    auto *p = new (std::nothrow) flipped_priv;
    if (!p)
        return ENOMEM;
    // |pass2| is known to be non-empty here, so NULL can only mean that memory ran out.
    p->pass = dup_secret(pass2);
    if (!p->pass) {
        free_flipped(p);
        return ENOMEM;
    }
    if (given(pass1))
        zv_log("Encryption passphrase ignored.  Not used in flipped decrypt mode.");
    *output_size = VRELCRYPTO_SIZE_UNKNOWN;
    f->priv = p;
    return 0;
}

int flipped_push(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    auto *p = static_cast<flipped_priv *>(f->priv);
    if (!data) {
        // The flush: the head kept at open is the stream's start.
        if (f->pending_len) {
            // The head is replayed from a copy, which lets |pending| be marked empty before the
            // nested push consumes the bytes.
            std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[f->pending_len]);
            if (!head)
                return ENOMEM;
            size_t n = f->pending_len;
            memcpy(head.get(), f->pending, n);
            f->pending_len = 0;
            int rc = flipped_push(f, head.get(), n);
            if (rc != 0 && rc != EEND)
                return rc;
            // The nested push may have freed |p| and installed the DECRYPT state, so the row is
            // what tells whether the chain was complete; |p| must not be used from here on.
            if (f->row == &k_decrypt_row)
                return decrypt_push(f, nullptr, 0);
        }
        zv_err("Flipped stream ended inside its key-blob chain");
        return EINVAL;
    }
    if (!p->have_len) {
        if (len == 0)
            return 0;
        // The two-byte big-endian length may be cut by a push boundary: 0x00 in one push and 0x78
        // in the next give 120.
        if (p->split) {
            p->chain_len = static_cast<uint16_t>(p->high << 8 | data[0]);
            ++data;
            --len;
        } else if (len == 1) {
            p->high = data[0];
            p->split = true;
            return 0;
        } else {
            p->chain_len = static_cast<uint16_t>(zv_get_be16(data));
            data += 2;
            len -= 2;
        }
        p->have_len = true;
        if (p->chain_len > VRELCRYPTO_CHAIN_WINDOW) {
            zv_err("Blob too big.  Corrupted source data?");
            return EINVAL;
        }
    }
    // Takes just the chain's part of this push; what follows belongs to the data area.
    size_t c = std::min<size_t>(len, p->chain_len - p->collected);
    memcpy(p->chain + p->collected, data, c);
    p->collected = static_cast<uint16_t>(p->collected + c);
    data += c;
    len -= c;
    if (p->collected < p->chain_len)
        return 0;

    // The chain is complete: from here on this is a DECRYPT filter. The
    // head kept at open has come through the pushes already.
    int rc = decrypt_attach(f, nullptr, 0, nullptr, p->pass, p->chain, p->chain_len);
    if (rc != 0) {
        // The flipped state stays with the filter after a failure, so that flipped_close can
        // release it.
        f->priv = p;
        return rc;
    }
    // Not earlier: decrypt_attach was still reading the pass phrase and the chain from |p|. The
    // filter already points to its new state.
    free_flipped(p);
    f->pending_len = 0;
    // The rest of the push is the first ciphertext: with a chain of 120, a first push of 1000
    // bytes leaves 1000 - 2 - 120 = 878 for decrypt_push.
    return len ? decrypt_push(f, data, len) : 0;
}

int flipped_dupe(const vrelcrypto_filter_t *f, vrelcrypto_filter_t *copy) {
    const auto *p = static_cast<const flipped_priv *>(f->priv);
    auto *c = new (std::nothrow) flipped_priv;
    if (!c)
        return ENOMEM;
    c->have_len = p->have_len;
    c->split = p->split;
    c->high = p->high;
    c->chain_len = p->chain_len;
    c->collected = p->collected;
    // Just the collected bytes are copied; the remainder of the buffer has not been filled yet.
    memcpy(c->chain, p->chain, p->collected);
    c->pass = dup_secret(p->pass);
    if (!c->pass) {
        free_flipped(c);
        return ENOMEM;
    }
    copy->priv = c;
    return 0;
}

int flipped_close(vrelcrypto_filter_t *f) {
    free_flipped(static_cast<flipped_priv *>(f->priv));
    f->priv = nullptr;
    return 0;
}

/* ---- ENCRYPT ------------------------------------------------------------------------------ */

struct encrypt_priv {
    // An announced size of 0 is thus treated as unknown, and encrypt_flush fixes it.
    uint64_t expected = 0; /* plain size expected; 0 while unknown */
    uint64_t pos = 0;      /* plain position of the next unit to encrypt */
    // Its true_size is not kept up to date; encrypt_blob fills it in on a copy.
    vrelcrypto_blob_info_t blob{};
    bool emitted = false; /* the main blob has been appended */
    // Working copy handed to file_encrypt_block, kept apart from the nonce that goes into the
    // blob.
    uint8_t nonce_work[VRELCRYPTO_KEY_SIZE];
    vrelcrypto_enc_state_t state{};
    uint8_t unit[k_encrypt_piece]; /* the incomplete unit held between pushes */
    // Less than one unit between pushes; encrypt_data encrypts the unit as soon as it is full.
    size_t held = 0;
    uint8_t out[k_encrypt_piece];
};

// |unit| holds plain text and is wiped; |out| receives ciphertext.
void free_encrypt(encrypt_priv *p) {
    if (!p)
        return;
    file_encryption_cleanup(&p->state);
    OPENSSL_cleanse(p->unit, sizeof(p->unit));
    delete p;
}

// While the size is unknown the encoded true size is 0, as in the resume state of such a new
// stream. encrypt_flush sets |expected| before it encodes the blob for the output.
void encrypt_blob(const encrypt_priv *p, uint8_t *out) {
    vrelcrypto_blob_info_t info = p->blob;
    info.true_size = p->expected;
    vrelcrypto_blob_encode(&info, out);
}

int encrypt_open(int action, const uint8_t *data, size_t data_len, const char *pass1,
                 const char *pass2, uint64_t *output_size, const uint8_t *context,
                 size_t context_len, vrelcrypto_filter_t *f) {
    if (action != VRELCRYPTO_ENCRYPT)
        return EUNIMPL;
    f->position = floor128(f->position);
    if (f->position < 0)
        return EINVAL;
    if (!given(pass1)) {
        zv_log("Crypto filter: Encryption requires a passphrase");
        return EINVAL;
    }
    // Data given at open is the end of the plain text: it is encrypted at the flush, behind the
    // pushed bytes.
    int rc = vrelcrypto_filter_set_pending(f, data, data_len);
    if (rc != 0)
        return rc;
    vrelcrypto_init_rand(given(pass2) ? pass2 : pass1, pass1);
    std::unique_ptr<encrypt_priv, void (*)(encrypt_priv *)> p(new (std::nothrow) encrypt_priv,
                                                              free_encrypt);
    if (!p)
        return ENOMEM;
    p->expected = f->stream_size == VRELCRYPTO_SIZE_UNKNOWN ? 0 : f->stream_size;

    uint8_t salt[VRELCRYPTO_KEY_SIZE], key[VRELCRYPTO_KEY_SIZE];
    const uint8_t *use_key = nullptr;
    if (context) {
        // Resuming a file: its salt, file key and nonce come from its chain,
        // so the new part is encrypted exactly as the part already written.
        if (context_len > VRELCRYPTO_RESUME_MAX)
            return EINVAL;
        std::unique_ptr<vrelcrypto_decrypt_t, void (*)(vrelcrypto_decrypt_t *)> h(
            vrelcrypto_file_decrypt_init(),
            [](vrelcrypto_decrypt_t *x) { vrelcrypto_buf_decrypt_close(&x); });
        if (!h)
            return ENOMEM;
        // Pass phrase 1 has to open the existing chain; otherwise the resume fails with EINVAL.
        int kind = vrelcrypto_buf_decrypt_open(pass1, context, context_len, h.get());
        if (kind != VRELCRYPTO_OK) {
            zv_log("Crypto filter: Unable to resume encryption: %d", kind);
            return EINVAL;
        }
        memcpy(salt, h->blob.salt, sizeof(salt));
        // Copied out because the handle is closed at the end of this block, while the key is
        // needed below.
        memcpy(key, h->key, sizeof(key));
        memcpy(p->blob.nonce, h->blob.nonce, sizeof(p->blob.nonce));
        use_key = key;
    } else {
        // The salt must exist before the nonce, which is folded from the salt and the pass phrase.
        rc = vrelcrypto_new_salt(salt);
        if (rc != 0)
            return rc;
        vrelcrypto_fold_nonce(salt, pass1, p->blob.nonce);
    }
    rc = file_encryption_init(pass1, salt, &p->state, use_key);
    // Wiped before the result is tested, so the failure path leaves no key on the stack either.
    OPENSSL_cleanse(key, sizeof(key));
    if (rc != 0)
        return rc;
    memcpy(p->nonce_work, p->blob.nonce, sizeof(p->nonce_work));
    memcpy(p->blob.salt, salt, sizeof(salt));
    // The locked key and the key check are results of file_encryption_init, so the blob cannot be
    // filled before that call.
    memcpy(p->blob.locked_key, p->state.locked_key, sizeof(p->blob.locked_key));
    memcpy(p->blob.key_check, p->state.key_check, sizeof(p->blob.key_check));
    // Fills the field with the character '0', not with zero bytes.
    memset(p->blob.checksum, '0', sizeof(p->blob.checksum));
    p->blob.words[0] = 0;
    p->blob.words[1] = 0;
    p->blob.words[2] = 1;
    p->blob.words[3] = 1;
    // Uses the rounded position: an open at 1000 starts at 896, and the caller has to push from
    // there.
    p->pos = static_cast<uint64_t>(f->position);
    if (context) {
        rc = vrelcrypto_filter_set_resume(f, context, context_len);
    } else {
        uint8_t blob[VRELCRYPTO_BLOB_SIZE];
        encrypt_blob(p.get(), blob);
        rc = vrelcrypto_filter_set_resume(f, blob, sizeof(blob));
    }
    if (rc != 0)
        return rc;
    grow_output(output_size, VRELCRYPTO_BLOB_SIZE);
    f->priv = p.release();
    return 0;
}

/* Encrypts plain bytes unit by unit, holding back an incomplete unit. */
int encrypt_data(vrelcrypto_filter_t *f, encrypt_priv *p, const uint8_t *data, size_t len) {
    if (len == 0)
        return 0;
    int rc;
    // Example: with 100 bytes held, a push of 300 uses 28 to fill the unit, encrypts 256 directly
    // and holds the last 16. Unaligned input of at least one unit with nothing held is noted once
    // and then encrypted where it lies.
    if (p->held > 0 || reinterpret_cast<uintptr_t>(data) % 8 != 0) {
        if (p->held + len < U) {
            memcpy(p->unit + p->held, data, len);
            p->held += len;
            return 0;
        }
        if (p->held > 0) {
            size_t c = U - p->held;
            memcpy(p->unit + p->held, data, c);
            if (file_encrypt_block(p->state.aes, p->nonce_work, p->pos, p->unit, p->out,
                                   static_cast<int32_t>(U)) != 0)
                return EINVAL;
            if ((rc = add(f, p->out, U)) != 0)
                return rc;
            p->pos += U;
            p->held = 0;
            data += c;
            len -= c;
        } else if (!g_unaligned_noted.exchange(true)) {
            zv_log("Unaligned data sent to be encrypted");
        }
    }
    while (len >= U) {
        // Rounds down to whole units before applying the piece limit: 50000 bytes are encrypted as
        // 49152 and 768, and 80 are held.
        size_t n = std::min(len / U * U, k_encrypt_piece);
        if (file_encrypt_block(p->state.aes, p->nonce_work, p->pos, data, p->out,
                               static_cast<int32_t>(n)) != 0)
            return EINVAL;
        if ((rc = add(f, p->out, n)) != 0)
            return rc;
        p->pos += n;
        data += n;
        len -= n;
    }
    // Nothing is held at this point, so the remainder goes to the start of |unit|.
    if (len) {
        memcpy(p->unit, data, len);
        p->held = len;
    }
    return 0;
}

int encrypt_flush(vrelcrypto_filter_t *f, encrypt_priv *p) {
    // All plain text up to the end of the input, including what is still held or pending. With
    // 1000 announced, 896 encrypted and 50 held, the stream is 54 bytes short and fails.
    uint64_t have = p->pos + p->held + f->pending_len;
    if (p->expected) {
        if (have < p->expected) {
            // Less plain text than announced: a blob over it would claim
            // data that does not exist. The stream fails instead.
            zv_log("Encryption terminated %llu bytes early.",
                   static_cast<unsigned long long>(p->expected - have));
            return EIO;
        }
    } else {
        // Must be set before the blob is encoded, since this becomes its true size.
        p->expected = have;
    }
    int rc = encrypt_data(f, p, f->pending, f->pending_len);
    f->pending_len = 0;
    if (rc != 0)
        return rc;
    // The last unit may be short and is encrypted at its real length, so the ciphertext is as long
    // as the plain text and the output grows by the blob alone.
    if (p->held) {
        if (file_encrypt_block(p->state.aes, p->nonce_work, p->pos, p->unit, p->out,
                               static_cast<int32_t>(p->held)) != 0)
            return EINVAL;
        if ((rc = add(f, p->out, p->held)) != 0)
            return rc;
        p->pos += p->held;
        p->held = 0;
    }
    // encrypt_push flushes by itself once the announced size is reached; this flag keeps the
    // caller's own flush from appending a second blob.
    if (!p->emitted) {
        uint8_t blob[VRELCRYPTO_BLOB_SIZE];
        encrypt_blob(p, blob);
        if ((rc = add(f, blob, sizeof(blob))) != 0)
            return rc;
        p->emitted = true;
    }
    return 0;
}

int encrypt_push(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    auto *p = static_cast<encrypt_priv *>(f->priv);
    if (!data)
        return encrypt_flush(f, p);
    if (p->expected) {
        // With 1000 expected and 896 encrypted, a push of 200 makes 1096, so 96 bytes are dropped
        // and 104 used. The minimum with |len| below keeps the subtraction from wrapping.
        uint64_t total = p->pos + p->held + f->pending_len + len;
        if (total > p->expected) {
            size_t excess = static_cast<size_t>(std::min<uint64_t>(total - p->expected, len));
            zv_log("Encryption filter:  Too much plaintext.  Discarding %zu bytes of excess",
                   excess);
            len -= excess;
        }
    }
    int rc = encrypt_data(f, p, data, len);
    if (rc != 0)
        return rc;
    // The last plain byte has arrived, so the rest and the blob go out without waiting for a
    // flush.
    if (p->expected && p->pos + p->held + f->pending_len >= p->expected)
        return encrypt_flush(f, p);
    return 0;
}

int encrypt_seek(vrelcrypto_filter_t *f, int64_t position, int discard) {
    auto *p = static_cast<encrypt_priv *>(f->priv);
    // Already there with nothing held: the state, including |emitted|, is left alone.
    if (position >= 0 && static_cast<uint64_t>(position) == p->pos && p->held == 0) {
        f->position = position;
        return 0;
    }
    if (p->held && !discard) {
        zv_log("Encryption filter: Seek would orphan unread data");
        return EINVAL;
    }
    if (position < 0 || position % static_cast<int64_t>(U) != 0) {
        zv_log("Encryption filter: Unaligned seek.  %lld does not fall on a 128 byte boundary",
               static_cast<long long>(position));
        return EINVAL;
    }
    uint64_t pos = static_cast<uint64_t>(position);
    p->held = 0;
    p->pos = pos;
    // Output restarts at the new position, so the blob has to follow it again.
    p->emitted = false;
    f->position = position;
    // Positions inside the plain text, or in a stream of unknown size, need no output now; those
    // behind it fall into the blob.
    if (p->expected == 0 || pos < p->expected)
        return 0;
    if (pos >= p->expected + VRELCRYPTO_BLOB_SIZE)
        return ERANGE;
    uint8_t blob[VRELCRYPTO_BLOB_SIZE];
    encrypt_blob(p, blob);
    // With 1000 plain bytes, a seek to 1024 lands 24 bytes into the blob, so bytes 24 to 119 go to
    // the ring at once. Positions from 1120 on are past the end of the output.
    size_t from = static_cast<size_t>(pos - p->expected);
    int rc = add(f, blob + from, sizeof(blob) - from);
    if (rc != 0)
        return rc;
    p->emitted = true;
    return 0;
}

int encrypt_dupe(const vrelcrypto_filter_t *f, vrelcrypto_filter_t *copy) {
    const auto *p = static_cast<const encrypt_priv *>(f->priv);
    auto *c = new (std::nothrow) encrypt_priv;
    if (!c)
        return ENOMEM;
    c->expected = p->expected;
    c->pos = p->pos;
    c->blob = p->blob;
    c->emitted = p->emitted;
    memcpy(c->nonce_work, p->nonce_work, sizeof(c->nonce_work));
    c->state = p->state;
    // The structure copy above also copied the pointer to the original's AES context. It must be
    // cleared before anything can fail, or free_encrypt would release the context the original
    // still uses; the copy gets its own from the key.
    c->state.aes = nullptr;
    memcpy(c->unit, p->unit, p->held);
    c->held = p->held;
    if (vrelcrypto_aes_new(c->state.key, &c->state.aes) != 0) {
        free_encrypt(c);
        return ENOMEM;
    }
    copy->priv = c;
    return 0;
}

int encrypt_close(vrelcrypto_filter_t *f) {
    free_encrypt(static_cast<encrypt_priv *>(f->priv));
    f->priv = nullptr;
    return 0;
}

/* ---- ADD_PASSPHRASE_tb --------------------------------------------------------------------- */

struct tb_priv {
    int action = 0;
    char *current = nullptr;
    char *new_pass = nullptr;
    // Between pushes at most the window part is filled; the extra record's room is for the
    // addition made at the flush.
    uint8_t trail[VRELCRYPTO_CHAIN_WINDOW + VRELCRYPTO_XREC_SIZE]; /* last bytes seen */
    size_t count = 0;
};

void free_tb(tb_priv *p) {
    if (!p)
        return;
    free_secret(p->current);
    free_secret(p->new_pass);
    delete p;
}

// Takes the action just when no tail is given, the exact opposite of add_open, so one of the two
// rows accepts each such open.
int tb_open(int action, const uint8_t *data, size_t data_len, const char *pass1, const char *pass2,
            uint64_t *output_size, const uint8_t *, size_t, vrelcrypto_filter_t *f) {
    if ((action != VRELCRYPTO_ADD_PASSPHRASE && action != VRELCRYPTO_CHANGE_PASSPHRASE) ||
        (data && data_len))
        return EUNIMPL;
    bool change = action == VRELCRYPTO_CHANGE_PASSPHRASE;
    if (!given(pass1)) {
        zv_log("Crypto filter: %s requires a current passphrase",
               change ? "Change passphrase" : "Add passphrase");
        return EINVAL;
    }
    auto *p = new (std::nothrow) tb_priv;
    if (!p)
        return ENOMEM;
    p->action = action;
    p->current = dup_secret(pass1);
    p->new_pass = dup_secret(pass2);
    // A missing new pass phrase is allowed, so a NULL copy is an error only when there was
    // something to copy.
    if (!p->current || (pass2 && !p->new_pass)) {
        free_tb(p);
        return ENOMEM;
    }
    // An addition always appends its record here (a blank slot is not
    // reused), so the stream grows by exactly the size announced now.
    if (!change && pass2)
        grow_output(output_size, VRELCRYPTO_XREC_SIZE);
    f->priv = p;
    return 0;
}

// The chain is at the end of the stream, but the end is not known until the flush. The last window
// of bytes is therefore held back while older ones pass to the ring; the flush changes the chain
// in that window and emits it.
int tb_push(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    auto *p = static_cast<tb_priv *>(f->priv);
    int rc;
    if (!data) {
        size_t n = p->count;
        // |n| goes in as the number of bytes held and comes back as the new length. The final
        // false keeps blank slots unused, so the growth matches the size announced in tb_open.
        int kind = vrelcrypto_change_protection_ex(
            p->current, p->new_pass, p->action == VRELCRYPTO_CHANGE_PASSPHRASE ? 1 : 0, p->trail,
            &n, sizeof(p->trail), false);
        if (kind != VRELCRYPTO_OK) {
            zv_log("Crypto filter: Unable to process blob.  Bad passphrase?");
            return EINVAL;
        }
        if ((rc = add(f, p->trail, n)) != 0)
            return rc;
        p->count = 0;
        return 0;
    }
    if (len < VRELCRYPTO_CHAIN_WINDOW) {
        if (p->count + len > VRELCRYPTO_CHAIN_WINDOW) {
            // With 8000 bytes held and a window of 8192, a push of 500 releases the oldest 308 and
            // leaves 8192. As |len| is below the window, |emit| is less than |count|.
            size_t emit = p->count + len - VRELCRYPTO_CHAIN_WINDOW;
            if ((rc = add(f, p->trail, emit)) != 0)
                return rc;
            // The ranges can overlap, hence memmove.
            memmove(p->trail, p->trail + emit, p->count - emit);
            p->count -= emit;
        }
        memcpy(p->trail + p->count, data, len);
        p->count += len;
        return 0;
    }
    // The push alone fills the window, so everything held is older and must go out first. Of a
    // push of 10000 bytes, 1808 follow and the last 8192 are kept.
    if ((rc = add(f, p->trail, p->count)) != 0)
        return rc;
    if ((rc = add(f, data, len - VRELCRYPTO_CHAIN_WINDOW)) != 0)
        return rc;
    memcpy(p->trail, data + len - VRELCRYPTO_CHAIN_WINDOW, VRELCRYPTO_CHAIN_WINDOW);
    p->count = VRELCRYPTO_CHAIN_WINDOW;
    return 0;
}

int tb_dupe(const vrelcrypto_filter_t *f, vrelcrypto_filter_t *copy) {
    const auto *p = static_cast<const tb_priv *>(f->priv);
    auto *c = new (std::nothrow) tb_priv;
    if (!c)
        return ENOMEM;
    c->action = p->action;
    c->current = dup_secret(p->current);
    c->new_pass = dup_secret(p->new_pass);
    memcpy(c->trail, p->trail, p->count);
    c->count = p->count;
    // Tested after both copies so that free_tb can release whichever one succeeded.
    if (!c->current || (p->new_pass && !c->new_pass)) {
        free_tb(c);
        return ENOMEM;
    }
    copy->priv = c;
    return 0;
}

int tb_close(vrelcrypto_filter_t *f) {
    free_tb(static_cast<tb_priv *>(f->priv));
    f->priv = nullptr;
    return 0;
}

const vrelcrypto_filter_vtbl_t k_verbatim_row = {"VERBATIM",    verbatim_open, passthru_push,
                                                 passthru_seek, no_dupe,       no_close};
const vrelcrypto_filter_vtbl_t k_blob_flip_row = {"BLOB_FLIP", blob_flip_open, passthru_push,
                                                  unimpl_seek, no_dupe,        no_close};
// These entries serve a filter until its chain is complete; decrypt_attach then replaces the row,
// and push, seek, dupe and close are the DECRYPT ones.
const vrelcrypto_filter_vtbl_t k_flipped_row = {"DECRYPT_FLIPPED", flipped_open, flipped_push,
                                                unimpl_seek,       flipped_dupe, flipped_close};
const vrelcrypto_filter_vtbl_t k_decrypt_row = {"DECRYPT",    decrypt_open, decrypt_push,
                                                decrypt_seek, decrypt_dupe, decrypt_close};
const vrelcrypto_filter_vtbl_t k_encrypt_row = {"ENCRYPT",    encrypt_open, encrypt_push,
                                                encrypt_seek, encrypt_dupe, encrypt_close};
// Shares the pass-through functions because add_open has already produced the changed tail.
const vrelcrypto_filter_vtbl_t k_add_row = {"ADD_PASSPHRASE", add_open, passthru_push,
                                            passthru_seek,    no_dupe,  no_close};
const vrelcrypto_filter_vtbl_t k_tb_row = {"ADD_PASSPHRASE_tb", tb_open, tb_push,
                                           unimpl_seek,         tb_dupe, tb_close};

} // namespace

// An open is declined with EUNIMPL by each row that does not handle its action. No open is
// accepted by two rows: the two pass phrase rows differ in whether a tail was given, so their
// order does not affect the choice.
const vrelcrypto_filter_vtbl_t *const vtbl_table[VRELCRYPTO_ROW_COUNT] = {
    &k_verbatim_row, &k_blob_flip_row, &k_flipped_row, &k_decrypt_row,
    &k_encrypt_row,  &k_add_row,       &k_tb_row,
};
