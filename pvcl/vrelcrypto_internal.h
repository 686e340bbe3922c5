/*
 * vrelcrypto_internal.h - helpers that the at-rest modules share and that
 * are not part of the exported interface.
 */
#ifndef VRELCRYPTO_INTERNAL_H
#define VRELCRYPTO_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vrelcrypto_decrypt.h"

/*
 * vrelcrypto_file_change_protection with a choice: |reuse_blank| 0 never
 * fills a blank slot when adding, so an addition always appends exactly one
 * 26-byte record.
 */
int vrelcrypto_change_protection_ex(const char *current, const char *new_pass, int change,
                                    uint8_t *buffer, size_t *length, size_t size, bool reuse_blank);

/*
 * Drops the last |n| bytes of the held tail of a buffer-mode handle: the
 * padding of a data area padded behind its true size. No-op when the tail is
 * shorter.
 */
void vrelcrypto_buf_decrypt_trim_tail(vrelcrypto_decrypt_t *handle, size_t n);

#endif /* VRELCRYPTO_INTERNAL_H */
