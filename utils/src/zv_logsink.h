/*
 * zv_logsink.h - the hook through which the runtime's lowest modules write
 * to the process logger.
 *
 * The bounded strings, the clocks, the call stacks and the mutexes report
 * their failures in the log, yet the logger is built on them (it formats
 * with the strings, locks its file with the mutexes, stamps the clock and
 * installs the fatal-signal handler). So those modules never call the
 * logger: they write through this sink, and the logger installs itself here
 * when it starts and removes itself when it stops. With no sink installed a
 * line goes nowhere, as it would with the logger not started.
 *
 * Any thread may write at any time; reading the installed sink is one
 * lock-free load, so zv_logsink_fd is async-signal-safe.
 */
#ifndef ZV_LOGSINK_H
#define ZV_LOGSINK_H

#include <stdarg.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Levels, as the logger numbers them (zv_log.h). */
#define ZV_LOGSINK_ERR 0
#define ZV_LOGSINK_LOG 1

/* The logger's side of the hook. Every function must be set. */
typedef struct zv_logsink {
    /* Writes one line at |level| from |fmt| and |ap|. */
    int (*vmsg)(int level, const char *fmt, va_list ap);
    /* Descriptor of the open log file or -1; async-signal-safe. */
    int (*fd)(void);
    /* Forces the log file's data to the device. */
    void (*flush)(void);
} zv_logsink_t;

/*
 * Installs |sink| (NULL removes the sink). The record must stay valid while
 * it is installed and for as long as a writer may still be inside one of
 * its functions: install a record of static storage.
 */
void zv_logsink_set(const zv_logsink_t *sink);

/* Writes one ERR / LOG line through the sink. Return 0. */
int zv_logsink_err(const char *fmt, ...) ZV_PRINTF(1, 2);
int zv_logsink_log(const char *fmt, ...) ZV_PRINTF(1, 2);

/* The log file's descriptor, or -1 (also with no sink). Async-signal-safe. */
int zv_logsink_fd(void);

/* Flushes the log file; nothing with no sink. */
void zv_logsink_flush(void);

ZV_END_DECLS

#endif /* ZV_LOGSINK_H */
