/*
 * zv_log.h - the process logger.
 *
 * One logger serves the whole process. Modules write lines with zv_err,
 * zv_log and zv_dbg; the logger is started once, either in file mode (a
 * rotating log file, or standard error only) or in callback
 * mode (each line handed to the embedding application), and stopped with
 * zv_log_cleanup. Lines written while the logger is not started go nowhere.
 *
 * Levels: 0 ERR, 1 LOG, 2 DBG; a level above 2 writes nothing.
 *
 * File record: "YYYY-MM-DD hh:mm:ss [<pid hex>-<thread handle>] LVL text\n",
 * preceded by "Last message repeated N times\n" when identical consecutive
 * lines were suppressed. Standard error receives "LVL text\n" without header.
 *
 * A record is always one line, whatever texts a line names (a peer's among
 * them): line breaks at the end of a format are dropped, and inside the text
 * every control character but the tab is written as an escape ("\n", "\r",
 * else "\xHH"), and so are the C1 controls and the line and paragraph
 * separators in UTF-8 ("\xC2\x85", "\xE2\x80\xA8"). Backslashes and
 * other bytes stay as they are, so a text without control characters reads
 * as it was written. The callback receives the line in the same form.
 *
 * Any thread may log at any time; every line reaches its sink in one call, so
 * lines of different threads never interleave inside one line.
 */
#ifndef ZV_LOG_H
#define ZV_LOG_H

#include <stdarg.h>
#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Log levels. */
#define ZV_LOG_LEVEL_ERR 0
#define ZV_LOG_LEVEL_LOG 1
#define ZV_LOG_LEVEL_DBG 2

/* Logger kinds (the |kind| of zv_log_init). */
#define ZV_LOGTYPE_NONE 0     /* not started */
#define ZV_LOGTYPE_FILE 2     /* file mode: log file or standard error */
#define ZV_LOGTYPE_FUNCTION 3 /* callback mode */

/* Longest text of one line in file mode and on standard error (characters). */
#define ZV_LOG_TEXT_MAX 4089
/* Longest text of one line handed to the callback (characters). */
#define ZV_LOG_CALLBACK_TEXT_MAX 4091

/*
 * Program-wide debug verbosity (0 none); callers test it for more than 0, 1
 * or 2 before adding detail. The logger itself never reads it. Initially 0.
 *
 * Exported: one object for the whole process. A program that defines a
 * variable of this name itself supplies that object, and the library then
 * reads and writes the program's variable instead of its own
 * (vrelapi_init and vrelapi_set_log_level store the level there, and the
 * library's detail follows whatever the program stores): such a
 * definition must be an int that means the debug level. A program uses
 * this declaration rather than a definition of its own.
 */
ZV_EXPORT extern int g_dbg_level;

/* Callback sink: receives one terminated line ("LVL text", no newline). */
typedef void (*zv_log_func_t)(const char *line);

/*
 * Starts the logger in file mode. |kind| 3 (callback) is refused; any other
 * kind is taken as file mode. |name| "-" sends every line to standard error;
 * any other name is a log-file name, resolved and opened by the log-file
 * module (optional ":<MiB>" size suffix; a name without '/' goes to the
 * user's log folder; the file rotates at its size limit). Also installs
 * the fatal-signal handler, which hands each signal to a handler the
 * application had for it (vrelapi_init in vrelapi_session.h says how).
 *
 * Returns 0 when started, and 0 without any change when the logger is
 * already started. Errors (the logger then stays unstarted, and a later
 * zv_log_init may start it): EINVAL for kind 3, a NULL or empty |name| or a
 * name ending in '/'; EPATHMAX for
 * a name of more than 2048 characters; the log-file module's errors
 * (EINVAL, ERANGE, EPATHMAX, folder creation or directory errors); the error
 * of initialising the log lock.
 */
ZV_EXPORT int zv_log_init(int kind, const char *name);

/*
 * Starts the logger in callback mode: every line is handed to |fn| on the
 * logging thread, with no logger lock held. No time stamp, no repeat
 * suppression, no echo. Also installs the fatal-signal handler (as
 * zv_log_init does).
 * Returns 0 (also without change when the logger is already started); ERANGE
 * for a NULL |fn|.
 */
ZV_EXPORT int zv_log_init_function(zv_log_func_t fn);

/*
 * Opens the system log for a caller that logs there. The engine has no
 * system-log destination on this platform (lines go where the logger's
 * type sends them): changes nothing and returns 0, so such a caller goes on.
 */
ZV_EXPORT int zv_syslog_init(void);

/* Writes / reads the log switch (off silences every level; initially on). */
ZV_EXPORT void zv_log_set(int on);
ZV_EXPORT int zv_log_get(void);
/* Writes / reads the switch for DBG lines (initially off). Any non-zero |on| is on. */
ZV_EXPORT void zv_dbg_set(int on);
ZV_EXPORT int zv_dbg_get(void);
/* Stores |level| in g_dbg_level. */
ZV_EXPORT void zv_dbg_set_all(int level);

/*
 * Sets the highest level that file mode also copies to standard error
 * (without the date header); -1 (the initial value) copies nothing.
 */
ZV_EXPORT void zv_log_set_echo(int level);

/*
 * Writes one line at |level| from |fmt| and |ap|. Identical consecutive lines
 * (same level and text) in file mode are counted, not written, and reported
 * in front of the next distinct line that reaches the file. The caller's
 * errno is preserved. Returns 0, or ELOG when formatting fails in callback
 * mode.
 */
ZV_EXPORT int zv_log_vmsg(int level, const char *fmt, va_list ap) ZV_PRINTF(2, 0);

/* Writes one line at |level| when the log switch is on. Returns 0. */
ZV_EXPORT int zv_log_msg(int level, const char *fmt, ...) ZV_PRINTF(2, 3);
/* Writes one ERR line. Returns 0. */
ZV_EXPORT int zv_err(const char *fmt, ...) ZV_PRINTF(1, 2);
/* Writes one LOG line when the log switch is on. Returns 0. */
ZV_EXPORT int zv_log(const char *fmt, ...) ZV_PRINTF(1, 2);
/* Writes one DBG line when the DBG switch (and the log switch) is on. Returns 0. */
ZV_EXPORT int zv_dbg(const char *fmt, ...) ZV_PRINTF(1, 2);

/* Writes the calling thread's call stack to the log at ERR. */
ZV_EXPORT void zv_log_btrace(void);

/*
 * Writes |text| into |buf| (|size| bytes, terminated) as a record shows a
 * text inside a quoted field (key="value"): a double quote and a backslash
 * as \" and \\, line feed, carriage return and tab as \n, \r and \t, the
 * other characters the logger escapes as it does. A text that does not fit
 * is cut before a whole escape. A text without any of these characters is
 * copied as it is. Returns |buf|; for a NULL |text| an empty |buf|; "" (a
 * constant) for a NULL |buf| or a |size| of 0.
 */
ZV_EXPORT const char *zv_log_quoted(const char *text, char *buf, size_t size);

/*
 * As zv_log_quoted for a text that stands alone after "key=" (a name no
 * honest peer writes with a blank): the blank is escaped as well (\x20).
 */
ZV_EXPORT const char *zv_log_bare(const char *text, char *buf, size_t size);

/*
 * As zv_log_quoted for a text that stands outside quotes (a file of lines
 * other than the log, such as a manifest's header): only the characters the
 * logger escapes are escaped; double quotes, backslashes and tabs stay.
 */
ZV_EXPORT const char *zv_log_escaped(const char *text, char *buf, size_t size);

/*
 * In file mode with a log file open, forces the file's data to the device;
 * otherwise does nothing.
 */
ZV_EXPORT void zv_log_flush(void);

/*
 * Stops the logger: forgets the callback, or flushes and closes the log file
 * and destroys the log lock; resets the echo level to -1 and removes the
 * fatal-signal handler (the application's handlers it stood in front of
 * are back). Switches, g_dbg_level, the repeat state and the
 * log-file name and size limit survive. Returns the result of removing the
 * fatal-signal handler (1 when it had been installed, else 0). Lines logged
 * by other threads meanwhile are either written before the stop or dropped.
 */
ZV_EXPORT int zv_log_cleanup(void);

/*
 * Descriptor of the open log file, or -1 when none is open. Async-signal-safe
 * (a lock-free read). The descriptor belongs to the logger: never close it.
 */
ZV_EXPORT int zv_log_fd(void);

/*
 * Writes the |len| bytes at |buf| (a pre-formatted text, normally ending in
 * a newline) as they stand to standard error and, in file mode with a log
 * file open, to the log file; nothing goes to a callback sink. No
 * formatting, no locks, no allocation: async-signal-safe, meant for the
 * fatal-signal handler. A NULL |buf| or a |len| of 0 writes nothing.
 * Returns 0, or the errno of the first failed write.
 */
ZV_EXPORT int zv_log_write_raw(const char *buf, size_t len);

ZV_END_DECLS

/*
 * The debug verbosity as library code reads it: other threads may change
 * g_dbg_level at any time (zv_dbg_set, a peer's log flags), so reads are
 * atomic. Code inside the library tests zv_dbg_level(), never the variable.
 */
static inline int zv_dbg_level(void) {
    return __atomic_load_n(&g_dbg_level, __ATOMIC_RELAXED);
}

#endif /* ZV_LOG_H */
