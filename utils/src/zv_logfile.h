/*
 * zv_logfile.h - the log file of the process logger: naming, size limit,
 * numbered files and rotation.
 *
 * Layout (an external interface): for the plain path DIR/NAME.EXT the lines
 * go into numbered files DIR/NAME.D.EXT (D = 0..9; DIR/NAME.D when NAME has
 * no extension), mode 0660. The newest file is also reachable under the
 * plain path through a hard link. When the live file reaches the size limit
 * the next digit (9 wraps to 0) becomes live and the file after it is
 * deleted, so at most nine numbered files exist and the newest is the last
 * of the run of consecutive digits.
 *
 * A name given to the logger may carry a size limit in MiB behind a colon
 * ("app.log:20"). A name without '/' is placed in the user's log folder:
 * "$XDG_STATE_HOME/zevora/logs" (default "$HOME/.local/state/zevora/logs"),
 * or "/var/log/zevora" for root; the folder is created with mode 0750.
 *
 * Lock order: the logger's line lock, then the log lock (log_filelock). The
 * log lock guards the live descriptor: rotation replaces it, and every write
 * of a record holds the lock so that no record goes to a descriptor being
 * closed. The lock is never held while rotation is entered.
 */
#ifndef ZV_LOGFILE_H
#define ZV_LOGFILE_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the resolved plain path buffer (bytes, with terminator). */
#define ZV_LOGFILE_PATH_MAX 2048
/* Default size limit of one numbered file (bytes): 10 MiB. */
#define ZV_LOGFILE_DEFAULT_SIZE 10485760ULL
/* Bytes written between two size checks of the live file. */
#define ZV_LOGFILE_CHECK_BYTES 65536

/* The resolved plain log-file path (no digit, no size suffix); empty before
 * the first file start. Survives zv_log_cleanup. */
extern char g_log_file_basename[ZV_LOGFILE_PATH_MAX];

/*
 * Sets the size limit to |mib| MiB (1..4095); other values (0, negative,
 * above 4095) are ignored. May be called before or after the start; applies
 * at the next size check.
 */
ZV_EXPORT void zv_log_set_logfile_size(int mib);

/* Returns the current size limit in bytes. */
ZV_EXPORT uint64_t zv_log_get_logfile_size(void);

/*
 * Size check: with a live file open, leaves it for the next digit once it
 * has reached the size limit; with none open, opens the live file. Takes the
 * log lock (never call it with the log lock held).
 * Returns 0; the error of reading the size (the file stays open); the errors
 * of zv_log_openfile; the error of taking the lock.
 */
ZV_EXPORT int zv_log_rotate(void);

/*
 * Finds the live digit and opens the live file (creating and linking as
 * described above). Caller holds the log lock.
 * Returns 0; EINVAL when no log file is configured or the live file cannot
 * be opened ("Cannot open log file: %s\n" on standard error); EPATHMAX when
 * the live name would not fit; the error of opening the directory ("Error
 * opening log directory %s\n" on standard error).
 */
ZV_EXPORT int zv_log_openfile(void);

/* ---- Used by the logger (zv_log.cpp) ---- */

/* Initialises / destroys the log lock. Return 0 or the platform's error. */
ZV_EXPORT int zv_logfile_lock_init(void);
ZV_EXPORT int zv_logfile_lock_destroy(void);

/*
 * Resolves |name| (size suffix, log folder) into g_log_file_basename and
 * creates the log folder for a bare name. Returns 0; EINVAL for a NULL or
 * empty |name| or no home directory; EPATHMAX for a name of 2046 characters or
 * more; ERANGE when the folder or the joined path does not fit; the error of
 * creating the folder.
 */
ZV_EXPORT int zv_logfile_resolve(const char *name);

/*
 * Writes the record |rec| of |len| bytes whole to the live file and runs a
 * size check after every 64 KiB. When no file is open (a reopen failed), the
 * file is opened again first; while that fails, the record goes to standard
 * error. Returns 0, or the error of the failed write.
 */
ZV_EXPORT int zv_logfile_append(const char *rec, size_t len);

/* Whether a live file is open (1) or not (0). */
ZV_EXPORT int zv_logfile_is_open(void);

/* Whether a log file is configured for the running logger (1) or not (0). */
ZV_EXPORT int zv_logfile_configured(void);

/* Forces the live file's data to the device. Returns 0 or the error. */
ZV_EXPORT int zv_logfile_flush(void);

/* Flushes and closes the live file and forgets the configured file (the name
 * and limit stay). */
ZV_EXPORT void zv_logfile_close(void);

/* Live descriptor or -1; a lock-free read, async-signal-safe. */
ZV_EXPORT int zv_logfile_fd(void);

ZV_END_DECLS

#endif /* ZV_LOGFILE_H */
