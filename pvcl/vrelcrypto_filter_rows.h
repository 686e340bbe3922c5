/*
 * vrelcrypto_filter_rows.h - the seven filter kinds (rows of vtbl_table) and
 * the ring helpers they share with the filter front. Not exported.
 */
#ifndef VRELCRYPTO_FILTER_ROWS_H
#define VRELCRYPTO_FILTER_ROWS_H

#include "vrelcrypto_filter.h"

/* Number of filter kinds. */
#define VRELCRYPTO_ROW_COUNT 7

/*
 * The rows in the order opens are offered to them: VERBATIM, BLOB_FLIP,
 * DECRYPT_FLIPPED, DECRYPT, ENCRYPT, ADD_PASSPHRASE, ADD_PASSPHRASE_tb.
 */
extern const vrelcrypto_filter_vtbl_t *const vtbl_table[VRELCRYPTO_ROW_COUNT];

/* Bytes of output in the ring. */
size_t vrelcrypto_ring_used(const vrelcrypto_filter_t *filter);

/* Keeps |len| bytes of |data| as the filter's pending input; EBUFFER above 10,240. */
int vrelcrypto_filter_set_pending(vrelcrypto_filter_t *filter, const uint8_t *data, size_t len);

/* Replaces the filter's resume state; EBUFFER above 8,192 bytes. */
int vrelcrypto_filter_set_resume(vrelcrypto_filter_t *filter, const uint8_t *data, size_t len);

#endif /* VRELCRYPTO_FILTER_ROWS_H */
