/*
 * zv_btrace.h - call stacks as text, the fatal-signal handler and signal
 * names.
 *
 * Stack text: with no frames the single line "Backtrace unavailable.";
 * otherwise a summary line "Backtrace hash:0x... " followed by the frame
 * addresses (16 hexadecimal digits each, as many as fit), then one line per
 * frame: index, address and, when known, the image path and "symbol+offset".
 * The stack hash is the FNV-1a 64 hash (zv_fnv_hash) over the captured
 * addresses; the text shows its low 32 bits.
 *
 * The capture functions keep no shared state and may run on any thread.
 */
#ifndef ZV_BTRACE_H
#define ZV_BTRACE_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Captures at most |max| return addresses of the calling thread into
 * |frames|; stores the stack hash (FNV-1a 64 over the captured addresses) in
 * |*hash| when |hash| is not NULL.
 * Returns the number of frames captured (0 when none could be, or |frames|
 * is NULL or |max| is not positive).
 */
ZV_EXPORT int zv_btrace(void **frames, int max, uint64_t *hash);

/*
 * Writes the stack text of the caller's stack (65 frames at most) into |buf|
 * of |size| bytes, starting at |*pos| (0 when |pos| is NULL), with "\n" after
 * every line; advances |*pos| past the text. The buffer is terminated at the
 * start position first; text that does not fit is cut (always terminated,
 * never inside a UTF-8 character).
 * Returns 0; EINVAL for a NULL |buf| (nothing captured).
 */
ZV_EXPORT int zv_btrace_to(char *buf, size_t size, size_t *pos);

/* Writes the caller's stack (66 frames at most) to the log at level ERR, one
 * log line per text line. */
ZV_EXPORT void zv_btrace_log(void);

/*
 * Installs, once per process, the fatal-signal handler for SIGSEGV, SIGILL,
 * SIGFPE, SIGBUS and SIGQUIT (SA_SIGINFO, SA_ONSTACK, every signal blocked
 * while it runs), in front of the dispositions it finds, which it keeps. An
 * ignored SIGQUIT is left as it is (no handler). A signal whose kept
 * disposition is a handler goes to that handler, run with its own mask and
 * flags, and what it does stands (it may return, and the process goes on).
 * A fault signal kept as ignored that was sent (kill, raise) stays ignored.
 * Otherwise - the default action, or a fault the kernel raised for an
 * instruction - the handler writes "Process received signal NAME(N)" and
 * the stack text to standard error and to the log file, then restores the
 * signal's default action and aborts. A signal that comes back to the
 * handler through the handler it was handed to, on the same thread (one
 * that chains to the disposition it displaced, which is this handler), is
 * not handed on again: it is written out the same way and the process ends
 * of the signal itself (default action, raised again). The handler
 * allocates nothing and takes no lock. Later calls do nothing until
 * zv_btrace_cleanup. Installation errors are ignored.
 */
ZV_EXPORT void zv_btrace_init(void);

/*
 * Removes the installation: each signal whose handler is still this one
 * gets back the disposition zv_btrace_init found (a handler installed since
 * then stays). Returns 1 when the handler had been installed (by
 * zv_btrace_init since the last cleanup), else 0 (and changes nothing); a
 * later zv_btrace_init installs the handler again.
 */
ZV_EXPORT int zv_btrace_cleanup(void);

/*
 * Returns the Linux name of signal |sig| ("SIGHUP" for 1 ... "SIGSYS" for 31),
 * or "UNKNOWN SIGNAL" for any other number. Constant text, never freed.
 */
ZV_EXPORT const char *zv_signal2str(int sig);

/*
 * Returns the number of the signal named |name|, compared case-insensitively
 * with or without the "SIG" prefix ("hup", "SIGHUP", "SigHup" give 1; "IOT"
 * and "SIGIOT" give 6). For an unknown or NULL name logs
 * "unrecognized signame %s" at ERR and returns -1.
 */
ZV_EXPORT int zv_str2signal(const char *name);

/* Structured exceptions do not exist on this platform: "UNKNOWN EXCEPTION". */
ZV_EXPORT const char *zv_exc2str(int exc);
/*
 * The exception code of |name|, the reverse of zv_exc2str. Structured
 * exceptions do not exist on this platform, so no name has one: -1, which a
 * caller takes as "unknown" as it does for zv_str2signal.
 */
ZV_EXPORT int zv_str2exc(const char *name);

ZV_END_DECLS

#endif /* ZV_BTRACE_H */
