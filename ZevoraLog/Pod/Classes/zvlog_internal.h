/*
 * zvlog_internal.h - the glue between the engine's process logger and the
 * log of the SDK's classes (ZVLog.h). Internal: not installed, not
 * exported; the transfer engine installs it when it starts the flat API.
 */
#ifndef ZVLOG_INTERNAL_H
#define ZVLOG_INTERNAL_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * The line handler for the engine's process logger (zv_log_init_function):
 * writes |line| through +[ZVLog defaultLog] under ZL_VREL, at level 3 when
 * the line begins with "D", 0 when it begins with "E", else 2. A NULL
 * |line| is ignored. Callable from any thread; raises nothing.
 */
void log_callback(const char *line);

ZV_END_DECLS

#endif /* ZVLOG_INTERNAL_H */
