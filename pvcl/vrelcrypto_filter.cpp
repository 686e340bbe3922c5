/*
 * vrelcrypto_filter.cpp - the filter front: open over the row table, the
 * ring buffer, push, pull, seek, dupe, close, and the chunk and whole-buffer
 * helpers.
 */
#include "vrelcrypto_filter.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "vrelcrypto_filter_rows.h"
#include "zv_log.h"

const vrelcrypto_action_desc_t g_fad[] = {
    {0, VRELCRYPTO_VERBATIM, "VERBATIM", "Leave data as is"},
    {1, VRELCRYPTO_BLOB_FLIP, "BLOB_FLIP",
     "Move the blob from the back to the front on an encrypted stream"},
    {1, VRELCRYPTO_DECRYPT_FLIPPED, "DECRYPT_FLIPPED",
     "Decrypt a stream that has the blob in the front"},
    {0, VRELCRYPTO_DECRYPT, "DECRYPT", "Decrypt a stream that has the blob in the back (normal)"},
    {0, VRELCRYPTO_ENCRYPT, "ENCRYPT", "Encrypt a stream"},
    {0, VRELCRYPTO_ADD_PASSPHRASE, "ADD_PASSPHRASE", "Add a passphrase to a stream"},
    {0, VRELCRYPTO_CHANGE_PASSPHRASE, "CHANGE_PASSPHRASE",
     "Change an existing passphrase on a stream"},
    {1, VRELCRYPTO_ACTION_END, nullptr, nullptr},
};

namespace {

constexpr size_t U = VRELCRYPTO_UNIT_SIZE;

void free_filter(vrelcrypto_filter_t *f) {
    if (!f)
        return;
    if (f->ring) {
        OPENSSL_cleanse(f->ring, f->ring_size);
        free(f->ring);
    }
    OPENSSL_cleanse(f, sizeof(*f));
    free(f);
}

vrelcrypto_filter_t *alloc_filter() {
    auto *f = static_cast<vrelcrypto_filter_t *>(calloc(1, sizeof(vrelcrypto_filter_t)));
    if (!f)
        return nullptr;
    f->ring = static_cast<uint8_t *>(malloc(VRELCRYPTO_RING_INITIAL));
    if (!f->ring) {
        free(f);
        return nullptr;
    }
    f->ring_size = VRELCRYPTO_RING_INITIAL;
    return f;
}

/* Grows the ring so that |len| more bytes fit (one byte always stays free). */
bool ring_reserve(vrelcrypto_filter_t *f, size_t len) {
    size_t used = vrelcrypto_ring_used(f);
    size_t free_space = f->ring_size - used - 1;
    if (free_space >= len)
        return true;
    size_t shortfall = len - free_space;
    size_t grow = (shortfall + VRELCRYPTO_RING_STEP) / VRELCRYPTO_RING_STEP * VRELCRYPTO_RING_STEP;
    size_t old_size = f->ring_size, new_size = old_size + grow;
    auto *ring = static_cast<uint8_t *>(realloc(f->ring, new_size));
    if (!ring)
        return false;
    f->ring = ring;
    f->ring_size = new_size;
    if (f->ring_w < f->ring_r) {
        // The content wraps: its part from the read index to the old end
        // moves up to the new end.
        size_t part = old_size - f->ring_r;
        memmove(ring + new_size - part, ring + f->ring_r, part);
        f->ring_r = new_size - part;
    }
    return true;
}

/* Moves up to |size| bytes out of the ring; |out| NULL discards them. */
size_t ring_take(vrelcrypto_filter_t *f, uint8_t *out, size_t size) {
    size_t n = std::min(size, vrelcrypto_ring_used(f)), done = 0;
    while (done < n) {
        size_t run = std::min(n - done, f->ring_size - f->ring_r);
        if (out)
            memcpy(out + done, f->ring + f->ring_r, run);
        f->ring_r = (f->ring_r + run) % f->ring_size;
        done += run;
    }
    if (f->ring_r == f->ring_w)
        f->ring_r = f->ring_w = 0;
    return n;
}

bool push_ok(int rc) {
    return rc == 0 || rc == EEND;
}

} // namespace

size_t vrelcrypto_ring_used(const vrelcrypto_filter_t *f) {
    return f->ring_w >= f->ring_r ? f->ring_w - f->ring_r : f->ring_size - f->ring_r + f->ring_w;
}

int vrelcrypto_filter_set_pending(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    if (len > VRELCRYPTO_PENDING_MAX)
        return EBUFFER;
    if (len)
        memmove(f->pending, data, len);
    f->pending_len = len;
    return 0;
}

int vrelcrypto_filter_set_resume(vrelcrypto_filter_t *f, const uint8_t *data, size_t len) {
    if (len > VRELCRYPTO_RESUME_MAX)
        return EBUFFER;
    if (len)
        memmove(f->resume, data, len);
    f->resume_len = len;
    return 0;
}

int vrelcrypto_filter_add_to_buffer(vrelcrypto_filter_t *filter, const uint8_t *data, size_t len) {
    if (!filter || (!data && len))
        return EINVAL;
    if (len == 0)
        return 0;
    vrelcrypto_filter_t *f = filter;
    if (f->ring_r == f->ring_w)
        f->ring_r = f->ring_w = 0;
    if (!ring_reserve(f, len))
        return ENOMEM;
    size_t done = 0;
    while (done < len) {
        size_t run = std::min(len - done, f->ring_size - f->ring_w);
        memcpy(f->ring + f->ring_w, data + done, run);
        f->ring_w = (f->ring_w + run) % f->ring_size;
        done += run;
    }
    f->position += static_cast<int64_t>(len);
    return 0;
}

int vrelcrypto_open_filter(int action, const uint8_t *data, size_t data_len, const char *pass1,
                           const char *pass2, int64_t *position, uint64_t *size,
                           const uint8_t *context, size_t context_len,
                           vrelcrypto_filter_t **filter) {
    if (!filter || (!data && data_len) || (!context && context_len))
        return EINVAL;
    *filter = nullptr;
    vrelcrypto_filter_t *f = alloc_filter();
    if (!f)
        return ENOMEM;
    f->position = position ? *position : 0;
    f->stream_size = size ? *size : VRELCRYPTO_SIZE_UNKNOWN;
    f->output_size = f->stream_size;

    int rc = EUNIMPL;
    for (const vrelcrypto_filter_vtbl_t *row : vtbl_table) {
        rc = row->open(action, data, data_len, pass1, pass2, &f->output_size, context, context_len,
                       f);
        if (rc == EUNIMPL)
            continue;
        if (rc == 0 && !f->row)
            f->row = row;
        break;
    }
    if (rc != 0) {
        if (f->row && f->priv)
            f->row->close(f);
        free_filter(f);
        return rc;
    }
    if (position)
        *position = f->position;
    if (size)
        *size = f->output_size;
    *filter = f;
    return 0;
}

int vrelcrypto_filter_push(vrelcrypto_filter_t *filter, const uint8_t *data, size_t len,
                           size_t *available) {
    if (!filter || !filter->row || (!data && len))
        return EINVAL;
    int rc = (data && len == 0) ? 0 : filter->row->push(filter, data, len);
    if (push_ok(rc) && available) {
        *available = vrelcrypto_ring_used(filter);
        return 0;
    }
    return rc;
}

int vrelcrypto_filter_pull(vrelcrypto_filter_t *filter, uint8_t *out, size_t size, size_t *length) {
    if (!filter || !length || (!out && size))
        return EINVAL;
    *length = ring_take(filter, out, size);
    return 0;
}

int vrelcrypto_filter_seek(vrelcrypto_filter_t *filter, int64_t position, int discard) {
    if (!filter || !filter->row)
        return EINVAL;
    if (vrelcrypto_ring_used(filter) > 0 && !discard)
        return EINVAL;
    filter->ring_r = filter->ring_w = 0;
    return filter->row->seek(filter, position, discard);
}

int vrelcrypto_filter_dupe(const vrelcrypto_filter_t *filter, vrelcrypto_filter_t **copy) {
    if (!copy)
        return EINVAL;
    *copy = nullptr;
    if (!filter || !filter->row)
        return EINVAL;
    auto *c = static_cast<vrelcrypto_filter_t *>(malloc(sizeof(vrelcrypto_filter_t)));
    if (!c)
        return ENOMEM;
    memcpy(c, filter, sizeof(*c));
    c->priv = nullptr;
    c->ring = static_cast<uint8_t *>(malloc(filter->ring_size));
    if (!c->ring) {
        free(c);
        return ENOMEM;
    }
    memcpy(c->ring, filter->ring, filter->ring_size);
    int rc = filter->row->dupe(filter, c);
    if (rc != 0) {
        free_filter(c);
        return rc;
    }
    *copy = c;
    return 0;
}

int vrelcrypto_filter_close(vrelcrypto_filter_t **filter) {
    if (!filter)
        return EINVAL;
    vrelcrypto_filter_t *f = *filter;
    if (!f)
        return ENOENT;
    size_t used = vrelcrypto_ring_used(f);
    if (used)
        zv_log("%zu bytes left in crypto filter", used);
    if (f->pending_len)
        zv_log("%zu bytes left in crypto filter trailer", f->pending_len);
    int rc = f->row ? f->row->close(f) : 0;
    free_filter(f);
    *filter = nullptr;
    return rc;
}

int64_t vrelcrypto_filter_position(const vrelcrypto_filter_t *filter) {
    return filter ? filter->position : 0;
}

int vrelcrypto_filter_get_resume_state(const vrelcrypto_filter_t *filter, const uint8_t **state,
                                       size_t *length) {
    if (!filter || !state || !length)
        return EINVAL;
    *length = filter->resume_len;
    if (filter->resume_len)
        *state = filter->resume;
    return 0;
}

int vrelcrypto_filter_peek(const vrelcrypto_filter_t *filter, size_t *available, uint64_t *size) {
    if (!filter)
        return EINVAL;
    if (available)
        *available = vrelcrypto_ring_used(filter);
    if (size)
        *size = filter->output_size;
    return 0;
}

int vrelcrypto_filter_buffer_pointers(vrelcrypto_filter_t *filter, const uint8_t **first,
                                      size_t *first_len, const uint8_t **second,
                                      size_t *second_len) {
    if (!filter || !first || !first_len || !second || !second_len)
        return EINVAL;
    vrelcrypto_filter_t *f = filter;
    *first = f->ring + f->ring_r;
    *second = nullptr;
    *second_len = 0;
    if (f->ring_w >= f->ring_r) {
        *first_len = f->ring_w - f->ring_r;
    } else {
        *first_len = f->ring_size - f->ring_r;
        *second = f->ring;
        *second_len = f->ring_w;
    }
    // Marked empty without moving the indices to 0, so that the pieces
    // stay intact until the next addition.
    f->ring_r = f->ring_w;
    return 0;
}

int vrelcrypto_filter_wants(int action, int64_t *wanted) {
    if (!wanted || action < 0 || action > VRELCRYPTO_CHANGE_PASSPHRASE)
        return EINVAL;
    switch (action) {
    case VRELCRYPTO_VERBATIM:
    case VRELCRYPTO_ENCRYPT:
        *wanted = 0;
        break;
    case VRELCRYPTO_DECRYPT_FLIPPED:
        *wanted = VRELCRYPTO_WANT_SIZE;
        break;
    default:
        *wanted = -VRELCRYPTO_WANT_SIZE;
        break;
    }
    return 0;
}

int vrelcrypto_action_list(const vrelcrypto_action_desc_t **table) {
    if (!table)
        return EINVAL;
    *table = g_fad;
    return 0;
}

int vrelcrypto_action_from_name(const char *name, int *action) {
    static const struct {
        const char *name;
        int action;
    } k_names[] = {
        {"VERBATIM", VRELCRYPTO_VERBATIM},
        {"BLOB_FLIP", VRELCRYPTO_BLOB_FLIP},
        {"DECRYPT_FLIPPED", VRELCRYPTO_DECRYPT_FLIPPED},
        {"DECRYPT", VRELCRYPTO_DECRYPT},
        {"ENCRYPT", VRELCRYPTO_ENCRYPT},
        {"ADD_PASSPHRASE", VRELCRYPTO_ADD_PASSPHRASE},
        {"ADD", VRELCRYPTO_ADD_PASSPHRASE},
        {"CHANGE_PASSPHRASE", VRELCRYPTO_CHANGE_PASSPHRASE},
        {"CHANGE", VRELCRYPTO_CHANGE_PASSPHRASE},
    };
    if (!name || !action)
        return EINVAL;
    for (const auto &n : k_names) {
        if (strcasecmp(name, n.name) == 0) {
            *action = n.action;
            return 0;
        }
    }
    return ENOENT;
}

/* ---- Chunks and whole buffers ----------------------------------------------------- */

int vrelcrypto_filter_buffer_with_handle(vrelcrypto_filter_t *filter, int64_t position,
                                         const uint8_t *in, size_t in_len, uint8_t *out,
                                         size_t *out_len, uint8_t *extra, size_t *extra_len,
                                         vrelcrypto_front_pad_t *pad) {
    if (!filter || !out_len || (!in && in_len) || (!out && *out_len))
        return EINVAL;
    vrelcrypto_filter_t *f = filter;
    if (position == -1)
        position = f->position;
    if (position < 0)
        return EINVAL;

    size_t lead_len = static_cast<size_t>(position % static_cast<int64_t>(U));
    int64_t lead_pos = position - static_cast<int64_t>(lead_len);
    uint8_t lead[U];
    if (lead_len > 0) {
        if (!pad) {
            zv_err("Required front pad not found");
            return EINVAL;
        }
        if (pad->position != lead_pos) {
            zv_err("Front pad is from the wrong part of the stream");
            return EINVAL;
        }
        if (pad->count != lead_len) {
            zv_err("Front pad is the wrong size");
            return EINVAL;
        }
        memcpy(lead, pad->data, lead_len);
    }

    uint64_t end = static_cast<uint64_t>(position) + in_len;
    size_t end_part = static_cast<size_t>(end % U);
    if (end < f->output_size && end_part != 0) {
        if (!pad) {
            zv_err("Required front pad storage not found");
            return EINVAL;
        }
        // The partial unit at the end: its bytes come from the lead (when
        // the chunk is shorter than a unit) and from the input.
        uint64_t start = end - end_part;
        uint8_t unit[U];
        for (size_t i = 0; i < end_part; i++) {
            uint64_t p = start + i;
            unit[i] = p < static_cast<uint64_t>(position)
                          ? lead[p - static_cast<uint64_t>(lead_pos)]
                          : in[p - static_cast<uint64_t>(position)];
        }
        memcpy(pad->data, unit, end_part);
        pad->count = end_part;
        pad->position = static_cast<int64_t>(start);
    } else if (pad) {
        pad->count = 0;
        pad->position = -1;
    }

    if (vrelcrypto_ring_used(f) > 0)
        return ENOTEMPTY;
    int rc = vrelcrypto_filter_seek(f, lead_pos, 1);
    if (rc != 0)
        return rc;
    if (lead_len > 0) {
        rc = vrelcrypto_filter_push(f, lead, lead_len, nullptr);
        if (!push_ok(rc))
            return rc;
    }

    // The output of the lead is not part of this chunk.
    size_t to_drop = lead_len, cap = *out_len, produced = 0;
    auto drain = [&]() {
        if (to_drop)
            to_drop -= ring_take(f, nullptr, to_drop);
        if (to_drop == 0)
            produced += ring_take(f, out + produced, cap - produced);
    };
    size_t off = 0;
    while (off < in_len && produced < cap) {
        size_t n = std::min<size_t>(VRELCRYPTO_PUSH_PIECE, in_len - off);
        rc = vrelcrypto_filter_push(f, in + off, n, nullptr);
        if (!push_ok(rc))
            return rc;
        off += n;
        drain();
    }
    if (off == in_len && produced < cap && produced < in_len) {
        // The kind holds back a partial unit at the end until the unit
        // completes. Filler completes it; of the result only the chunk's own
        // bytes count, and whatever the filler produced is dropped.
        uint8_t filler[U] = {0};
        if (pad)
            memcpy(filler, pad->data, U);
        rc = vrelcrypto_filter_push(f, filler, U, nullptr);
        if (!push_ok(rc))
            return rc;
        size_t limit = std::min(cap, in_len);
        if (to_drop)
            to_drop -= ring_take(f, nullptr, to_drop);
        if (to_drop == 0)
            produced += ring_take(f, out + produced, limit - produced);
        ring_take(f, nullptr, vrelcrypto_ring_used(f));
    }

    if (produced < cap) {
        *out_len = produced;
        if (extra_len)
            *extra_len = 0;
        return 0;
    }
    if (extra && extra_len) {
        *extra_len = ring_take(f, extra, *extra_len);
        if (vrelcrypto_ring_used(f) > 0)
            return EBUFFER;
    }
    return 0;
}

int vrelcrypto_filter_buffer_with_action(int action, int64_t position, const char *pass1,
                                         const char *pass2, const uint8_t *in, size_t in_len,
                                         uint8_t **out, size_t *out_len, uint8_t *context,
                                         size_t *context_len) {
    if (!out || !out_len || (!in && in_len) || (context && !context_len))
        return EINVAL;
    *out = nullptr;
    *out_len = 0;
    if (!context && (action < 0 || action > VRELCRYPTO_CHANGE_PASSPHRASE))
        return EINVAL;

    int64_t wanted = 0;
    vrelcrypto_filter_wants(action, &wanted);
    const uint8_t *data = nullptr;
    size_t data_len = 0;
    bool tail_given = false;
    if (context) {
        if (wanted != 0) {
            data = context;
            data_len = *context_len;
        }
    } else if (wanted < 0) {
        data_len = std::min<size_t>(VRELCRYPTO_WANT_SIZE, in_len);
        data = in + in_len - data_len;
        tail_given = true;
        if (context_len)
            *context_len = data_len;
    } else if (wanted > 0) {
        data_len = std::min<size_t>(VRELCRYPTO_WANT_SIZE, in_len);
        data = in;
        if (context_len)
            *context_len = data_len;
    }

    // The input is the stream from |position| on, so the stream ends there
    // plus the input's length.
    int64_t pos = 0;
    uint64_t size = in_len + (position > 0 ? static_cast<uint64_t>(position) : 0);
    vrelcrypto_filter_t *f = nullptr;
    int rc = vrelcrypto_open_filter(action, data, data_len, pass1, pass2, &pos, &size, context,
                                    context ? *context_len : 0, &f);
    if (rc != 0)
        return rc;
    struct closer {
        vrelcrypto_filter_t **f;
        ~closer() { vrelcrypto_filter_close(f); }
    } close_at_end{&f};

    if (position != 0 && position != -1) {
        if (vrelcrypto_ring_used(f) > 0)
            return EINVAL;
        rc = vrelcrypto_filter_seek(f, position, 0);
        if (rc != 0)
            return rc;
    }
    size_t push_len = tail_given ? in_len - data_len : in_len;
    rc = vrelcrypto_filter_push(f, in, push_len, nullptr);
    if (!push_ok(rc))
        return rc;
    rc = vrelcrypto_filter_push(f, nullptr, 0, nullptr);
    if (!push_ok(rc))
        return rc;

    size_t total = vrelcrypto_ring_used(f);
    size_t keep = total;
    if (action == VRELCRYPTO_ENCRYPT && context) {
        keep = std::min(total, in_len);
        if (total - keep > *context_len)
            return EBUFFER;
    }
    uint8_t *block = nullptr;
    if (keep) {
        block = static_cast<uint8_t *>(malloc(keep));
        if (!block)
            return ENOMEM;
        ring_take(f, block, keep);
    }
    if (action == VRELCRYPTO_ENCRYPT && context)
        *context_len = ring_take(f, context, total - keep);
    *out = block;
    *out_len = keep;
    return 0;
}

int vrelcrypto_buffer_filter_release_dst(uint8_t **out) {
    if (out) {
        free(*out);
        *out = nullptr;
    }
    return 0;
}
