/*
 * vrelcrypto_filter.h - crypto stream filters: turn one byte stream into
 * another while it flows. A filter encrypts a plain stream into the at-rest
 * format, decrypts such a stream, moves the key-blob chain from the back of
 * an encrypted stream to its front (and decrypts that flipped form), or adds
 * and changes pass phrases on an encrypted stream.
 *
 * The caller pushes input in pieces of any size (a push of NULL data and
 * length 0 is the flush that ends the input) and pulls the output from the
 * filter's ring buffer. A filter can be duplicated (each chunk of a file
 * processed by its own copy), moved to another 128-byte boundary, and
 * closed.
 *
 * Seven kinds are rows of one table of operations; an action names the row
 * (ADD_PASSPHRASE and CHANGE_PASSPHRASE take the ADD_PASSPHRASE row when the
 * stream's tail is given at open, else the ADD_PASSPHRASE_tb row that finds
 * the chain while the stream passes). Pass phrase 1 is the encryption pass
 * phrase for ENCRYPT and the current one for ADD and CHANGE; pass phrase 2
 * is the decryption pass phrase for the decryption kinds and the new one for
 * ADD and CHANGE.
 *
 * Results: 0, EINVAL, EUNIMPL (an empty slot, or no row handles the action),
 * EBUFFER, EEND, ENOMEM, ERANGE, ENOTSUP (a seek off a 128-byte boundary in
 * a decryption handle), ENOTEMPTY (the ring still holds output), EIO (an
 * ENCRYPT stream that ended before its announced size). Messages go to the
 * process log.
 *
 * A filter is used by one thread at a time; copies share nothing.
 */
#ifndef VRELCRYPTO_FILTER_H
#define VRELCRYPTO_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "vrelcrypto.h"
#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* What a caller asks a filter to do. */
typedef enum vrelcrypto_action {
    VRELCRYPTO_VERBATIM = 0,          /* leave data as is */
    VRELCRYPTO_BLOB_FLIP = 1,         /* move the chain from the back to the front */
    VRELCRYPTO_DECRYPT_FLIPPED = 2,   /* decrypt a stream with the chain in front */
    VRELCRYPTO_DECRYPT = 3,           /* decrypt a stream with the chain at the back */
    VRELCRYPTO_ENCRYPT = 4,           /* encrypt a stream */
    VRELCRYPTO_ADD_PASSPHRASE = 5,    /* add a pass phrase */
    VRELCRYPTO_CHANGE_PASSPHRASE = 6, /* change (or, without a new one, remove) a pass phrase */
    VRELCRYPTO_ACTION_END = 7         /* end row of g_fad */
} vrelcrypto_action_t;

/* One row of the action table g_fad. */
typedef struct vrelcrypto_action_desc {
    uint32_t flag;           /* 1 for the flipped-stream actions and the end row, else 0 */
    uint32_t action;         /* vrelcrypto_action_t */
    const char *name;        /* "VERBATIM", ...; NULL in the end row */
    const char *description; /* text for people; NULL in the end row */
} vrelcrypto_action_desc_t;

/* The actions, one row each, ending with a row of action 7, flag 1 and no name. */
extern const vrelcrypto_action_desc_t g_fad[];

/* Sizes (bytes). */
#define VRELCRYPTO_RING_INITIAL 8192       /* ring capacity at open */
#define VRELCRYPTO_RING_STEP 2048          /* ring growth step */
#define VRELCRYPTO_PENDING_MAX 10240       /* input held back at open */
#define VRELCRYPTO_RESUME_MAX 8192         /* resume state */
#define VRELCRYPTO_WANT_SIZE 8192          /* head or tail an action wants at open */
#define VRELCRYPTO_PUSH_PIECE 64000        /* piece size of the chunk helpers */
#define VRELCRYPTO_SIZE_UNKNOWN UINT64_MAX /* stream or output size not known */

typedef struct vrelcrypto_filter vrelcrypto_filter_t;

/* The five operations of one filter kind. */
typedef struct vrelcrypto_filter_vtbl {
    const char *name; /* kind name for messages */
    /* Takes the open when the kind handles |action| (else EUNIMPL). */
    int (*open)(int action, const uint8_t *data, size_t data_len, const char *pass1,
                const char *pass2, uint64_t *output_size, const uint8_t *context,
                size_t context_len, vrelcrypto_filter_t *filter);
    /* Processes |len| bytes; NULL |data| with |len| 0 is the flush. */
    int (*push)(vrelcrypto_filter_t *filter, const uint8_t *data, size_t len);
    /* Moves the kind to stream position |position| (the ring is empty). */
    int (*seek)(vrelcrypto_filter_t *filter, int64_t position, int discard);
    /* Fills |copy|'s private state from |filter|'s. */
    int (*dupe)(const vrelcrypto_filter_t *filter, vrelcrypto_filter_t *copy);
    /* Releases the private state. */
    int (*close)(vrelcrypto_filter_t *filter);
} vrelcrypto_filter_vtbl_t;

/* A filter (heap; vrelcrypto_open_filter). Callers use the functions below. */
struct vrelcrypto_filter {
    const vrelcrypto_filter_vtbl_t *row; /* the kind */
    uint8_t *ring;                       /* ring buffer of output */
    size_t ring_size;                    /* its capacity, bytes */
    size_t ring_w;                       /* write index */
    size_t ring_r;                       /* read index; equal indices: empty */
    int64_t position; /* stream position: open position + bytes added to the ring */
    uint8_t
        pending[VRELCRYPTO_PENDING_MAX]; /* input held back at open, emitted or used at the flush */
    size_t pending_len;                  /* its length */
    uint64_t stream_size;                /* stream size given at open; VRELCRYPTO_SIZE_UNKNOWN */
    uint64_t output_size;                /* announced output size; VRELCRYPTO_SIZE_UNKNOWN */
    uint8_t resume[VRELCRYPTO_RESUME_MAX]; /* state a caller keeps to reopen or resume the stream */
    size_t resume_len;                     /* its length */
    void *priv;                            /* the kind's private state */
};

/*
 * Bytes of a stream kept by a caller that processes a stream in chunks whose
 * boundaries need not be multiples of 128: the bytes of the partial unit at
 * the end of one chunk, needed in front of the next.
 */
typedef struct vrelcrypto_front_pad {
    uint8_t data[VRELCRYPTO_UNIT_SIZE]; /* the bytes */
    uint64_t count;                     /* their number */
    int64_t position;                   /* stream position of the first; -1 when empty */
} vrelcrypto_front_pad_t;

/* ---- Filters ---------------------------------------------------------------- */

/*
 * Opens a filter for |action| into |*filter|. |data| (|data_len| bytes) is
 * the head or tail of the stream that the action wants (see
 * vrelcrypto_filter_wants), or NULL; |context| (|context_len| bytes) a
 * resume state kept from an earlier filter, or NULL. |*position| (optional,
 * 0 when NULL) is the stream position to start at, |*size| (optional) the
 * stream size; both are written back (the kind may round the position down
 * to 128 and announce another output size).
 *  - ENCRYPT: pass phrase 1 required; |*size| is the plain size expected
 *    (0: unknown, then the flush fixes it); a context (an existing chain) resumes a file under
 *    its salt, file key and nonce; the resume state is the chain (a fresh
 *    120-byte main blob for a new file). Output size +120.
 *  - DECRYPT: pass phrase 2 required; the chain comes from the context, else
 *    from |data| (the stream's tail). Output size = the true size.
 *  - DECRYPT_FLIPPED: reads the chain from the front of the pushed stream.
 *  - BLOB_FLIP: |data| is the stream's tail; output = 2-byte chain length,
 *    chain, data area (the data before the chain is emitted at the flush).
 *  - ADD_PASSPHRASE / CHANGE_PASSPHRASE: pass phrase 1 (the current one)
 *    required; with |data| (the tail) the changed tail is emitted at the
 *    flush behind the pushed part of the stream; without, the last 8,192
 *    bytes are held back while the stream passes and changed at the flush.
 *    The announced output size always equals the bytes produced (an
 *    addition while the stream passes appends a record).
 * Returns 0; ENOMEM; EUNIMPL when no row handles |action|; the row's error
 * (the filter is then freed and |*filter| NULL). EINVAL for a NULL |filter|.
 */
ZV_EXPORT int vrelcrypto_open_filter(int action, const uint8_t *data, size_t data_len,
                                     const char *pass1, const char *pass2, int64_t *position,
                                     uint64_t *size, const uint8_t *context, size_t context_len,
                                     vrelcrypto_filter_t **filter);

/*
 * Pushes |len| bytes at |data| through the filter; NULL |data| with |len| 0
 * flushes (ends the input); non-NULL |data| with |len| 0 does nothing. When
 * the row returns 0 or EEND and |available| is given, |*available| receives
 * the bytes in the ring and the result is 0; otherwise the row's result.
 * EINVAL for a NULL filter or NULL |data| with a non-zero |len|.
 */
ZV_EXPORT int vrelcrypto_filter_push(vrelcrypto_filter_t *filter, const uint8_t *data, size_t len,
                                     size_t *available);

/* Moves up to |size| bytes of output from the ring to |out|; |*length| their count. Returns 0;
 * EINVAL for NULL. */
ZV_EXPORT int vrelcrypto_filter_pull(vrelcrypto_filter_t *filter, uint8_t *out, size_t size,
                                     size_t *length);

/*
 * Moves the filter to stream position |position|: EINVAL when the ring still
 * holds output and |discard| is 0; otherwise the ring is emptied and the
 * row's seek decides (EUNIMPL for the kinds that cannot seek).
 */
ZV_EXPORT int vrelcrypto_filter_seek(vrelcrypto_filter_t *filter, int64_t position, int discard);

/*
 * An independent copy of |filter| (ring with its content, pending input,
 * resume state and the kind's private state) into |*copy|. Returns 0; on
 * failure nothing is left behind and |*copy| is NULL: ENOMEM, the row's
 * error; EINVAL for NULL.
 */
ZV_EXPORT int vrelcrypto_filter_dupe(const vrelcrypto_filter_t *filter, vrelcrypto_filter_t **copy);

/*
 * Closes |*filter|: logs "%zu bytes left in crypto filter" when the ring
 * still holds output and "%zu bytes left in crypto filter trailer" when
 * pending input was never used, releases everything and clears |*filter|.
 * Returns the row's result; EINVAL for a NULL |filter|; ENOENT (2) when
 * |*filter| is NULL.
 */
ZV_EXPORT int vrelcrypto_filter_close(vrelcrypto_filter_t **filter);

/* The filter's position (0 for NULL). */
ZV_EXPORT int64_t vrelcrypto_filter_position(const vrelcrypto_filter_t *filter);

/*
 * The resume state: |*length| its length, |*state| (set only when the length
 * is non-zero) its address inside the filter. Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int vrelcrypto_filter_get_resume_state(const vrelcrypto_filter_t *filter,
                                                 const uint8_t **state, size_t *length);

/* Appends |len| bytes of output to the ring and advances the position. Returns 0; ENOMEM; EINVAL.
 */
ZV_EXPORT int vrelcrypto_filter_add_to_buffer(vrelcrypto_filter_t *filter, const uint8_t *data,
                                              size_t len);

/* Bytes in the ring and the announced output size, each when its variable is given. Returns 0. */
ZV_EXPORT int vrelcrypto_filter_peek(const vrelcrypto_filter_t *filter, size_t *available,
                                     uint64_t *size);

/*
 * Hands the ring's content out in place as up to two pieces (the second
 * NULL with length 0 when the content does not wrap) and marks the ring
 * empty. The pieces stay valid until the next call that adds output.
 * Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int vrelcrypto_filter_buffer_pointers(vrelcrypto_filter_t *filter, const uint8_t **first,
                                                size_t *first_len, const uint8_t **second,
                                                size_t *second_len);

/*
 * What |action| wants at open: 0 nothing (VERBATIM, ENCRYPT), +8,192 the
 * stream's first bytes (DECRYPT_FLIPPED), -8,192 its last bytes (BLOB_FLIP,
 * DECRYPT, ADD_PASSPHRASE, CHANGE_PASSPHRASE). Returns 0; EINVAL for an
 * action outside 0..6 or a NULL |wanted|.
 */
ZV_EXPORT int vrelcrypto_filter_wants(int action, int64_t *wanted);

/* |*table| = g_fad. Returns 0; EINVAL for NULL. */
ZV_EXPORT int vrelcrypto_action_list(const vrelcrypto_action_desc_t **table);

/*
 * The action named |name|, compared without regard to case: "VERBATIM",
 * "BLOB_FLIP", "DECRYPT_FLIPPED", "DECRYPT", "ENCRYPT", "ADD_PASSPHRASE",
 * "ADD", "CHANGE_PASSPHRASE", "CHANGE". Returns 0; ENOENT for another name;
 * EINVAL for NULL.
 */
ZV_EXPORT int vrelcrypto_action_from_name(const char *name, int *action);

/* ---- Chunks and whole buffers --------------------------------------------------------- */

/*
 * Processes one chunk of a stream through |filter| (normally a copy made for
 * the chunk): the |in_len| bytes at |in| belong at stream position
 * |position| (-1: the filter's position). |*out_len| gives the capacity of
 * |out| on entry and the bytes produced on return; output that does not fit
 * goes to |extra| (capacity |*extra_len| on entry, bytes written on return).
 * A chunk that starts off a 128-byte boundary needs |pad| to hold the bytes
 * of its first unit that precede it (from the previous chunk); a chunk that
 * ends off a boundary before the output size leaves its last partial unit's
 * bytes in |pad| for the next chunk; the kind's output for that partial unit
 * is completed with filler, of which nothing reaches the caller.
 * |in| and |out| may be the same buffer.
 * Returns 0; EINVAL ("Required front pad not found", "Front pad is from the
 * wrong part of the stream", "Front pad is the wrong size", "Required front
 * pad storage not found"); ENOTEMPTY when the ring still holds output;
 * EBUFFER when the output does not fit |out| and |extra|; the filter's errors.
 */
ZV_EXPORT int vrelcrypto_filter_buffer_with_handle(vrelcrypto_filter_t *filter, int64_t position,
                                                   const uint8_t *in, size_t in_len, uint8_t *out,
                                                   size_t *out_len, uint8_t *extra,
                                                   size_t *extra_len, vrelcrypto_front_pad_t *pad);

/*
 * Runs the whole buffer |in| (|in_len| bytes of a stream)
 * through a new filter for |action| and hands the output out in a new heap
 * block |*out| (NULL when nothing was produced) of |*out_len| bytes; free it
 * with vrelcrypto_buffer_filter_release_dst. The head or tail the action
 * wants comes from |in| (its length written to |*context_len| when given),
 * unless |context| is given: for the actions that want data it is then the
 * chain of the stream (|in| holding the data area alone); for ENCRYPT an
 * existing chain to resume from, which receives the regenerated main blob
 * (|*context_len| its capacity on entry and length on return; EBUFFER when
 * it does not fit). A |position| other than 0 and -1 seeks the new filter;
 * |in| is then the stream from that position (the stream size being
 * |position| + |in_len|).
 * Returns 0; EINVAL for an action above 6 without context or a bad
 * argument; ENOMEM; the filter's errors.
 */
ZV_EXPORT int vrelcrypto_filter_buffer_with_action(int action, int64_t position, const char *pass1,
                                                   const char *pass2, const uint8_t *in,
                                                   size_t in_len, uint8_t **out, size_t *out_len,
                                                   uint8_t *context, size_t *context_len);

/* Frees a block of vrelcrypto_filter_buffer_with_action and clears |*out|. Returns 0. */
ZV_EXPORT int vrelcrypto_buffer_filter_release_dst(uint8_t **out);

ZV_END_DECLS

#endif /* VRELCRYPTO_FILTER_H */
