/*
 * zv_log_internal.h - the process logger's switches and level names
 * (zv_log.h). Internal: not installed, not exported; callers outside the
 * library use zv_log_set, zv_log_get, zv_dbg_set and zv_dbg_get.
 */
#ifndef ZV_LOG_INTERNAL_H
#define ZV_LOG_INTERNAL_H

#include "zv_defs.h"
#include "zv_log.h"

ZV_BEGIN_DECLS

/* Global switch: 0 silences every level. Initially 1. */
extern int g_log_enabled;
/* Switch for DBG lines. Initially 0. */
extern int g_debug_enabled;
/* Level names indexed by level: "ERR", "LOG", "DBG". */
extern const char *const g_levelstr[3];

ZV_END_DECLS

#endif /* ZV_LOG_INTERNAL_H */
