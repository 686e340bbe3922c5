/*
 * zv_encode_internal.h - the tables behind the Base16 routines of
 * zv_encode.h, for the library's tight decoding loops. Internal: not
 * installed, not exported.
 */
#ifndef ZV_ENCODE_INTERNAL_H
#define ZV_ENCODE_INTERNAL_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_encode.h"

ZV_BEGIN_DECLS

/*
 * The hex-digit value of every byte, indexed by the byte as unsigned char:
 * 0-15 for '0'-'9', 'a'-'f' and 'A'-'F', -1 for every other byte. Constant;
 * the table form of zv_base16_digit_value for tight decoding loops.
 */
extern const int8_t zv_str_base16_lookup[256];

/* The 16 lower-case hex digits "0123456789abcdef" (terminated, 17 bytes). */
extern const char zv_str_hex_lc_chars[17];

ZV_END_DECLS

#endif /* ZV_ENCODE_INTERNAL_H */
