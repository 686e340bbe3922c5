/*
 * zv_errors_internal.h - the message table of the program's own result
 * codes (zv_errors.h). Internal: not installed, not exported; callers
 * outside the library use zv_errno2str and its companions.
 */
#ifndef ZV_ERRORS_INTERNAL_H
#define ZV_ERRORS_INTERNAL_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* Message of each own code, indexed by code - 0x7000; empty slots are NULL. */
extern const char *const g_zv_err_table[];
/* Number of slots of g_zv_err_table: 39 (0x7000..0x7026). */
extern const uint16_t g_zv_err_count;

ZV_END_DECLS

#endif /* ZV_ERRORS_INTERNAL_H */
