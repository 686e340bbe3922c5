/*
 * zv_defs_internal.h - the state behind the soft argument assertions of
 * zv_defs.h. Internal: not installed, not exported (tests reach it through
 * zv_internal).
 */
#ifndef ZV_DEFS_INTERNAL_H
#define ZV_DEFS_INTERNAL_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * While |g_zv_asserts_active| is set (its initial value) a failed check
 * (zv_assert_failed) does nothing else; when it is cleared, failed checks
 * are counted in |g_zv_asserts_skipped|.
 */
extern int g_zv_asserts_active;
extern uint64_t g_zv_asserts_skipped;

ZV_END_DECLS

#endif /* ZV_DEFS_INTERNAL_H */
