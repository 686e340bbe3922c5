/*
 * zv_logsink.cpp - the hook of the runtime's lowest modules into the logger.
 */
#include "zv_logsink.h"

#include <atomic>

namespace {

// One atomic pointer holds the installed sink. The release store in zv_logsink_set pairs with the
// acquire loads in the readers, so a thread that sees the pointer also sees the function pointers
// filled in before it was installed.
std::atomic<const zv_logsink_t *> g_sink{nullptr};
static_assert(std::atomic<const zv_logsink_t *>::is_always_lock_free,
              "the signal handler reads the sink");

int write_line(int level, const char *fmt, va_list ap) {
    const zv_logsink_t *sink = g_sink.load(std::memory_order_acquire);
    // Tests and calls through the same loaded copy, so removing the sink in between cannot turn
    // this into a call through null.
    return sink ? sink->vmsg(level, fmt, ap) : 0;
}

} // namespace

void zv_logsink_set(const zv_logsink_t *sink) {
    g_sink.store(sink, std::memory_order_release);
}

int zv_logsink_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    (void)write_line(ZV_LOGSINK_ERR, fmt, ap);
    va_end(ap);
    return 0;
}

int zv_logsink_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    (void)write_line(ZV_LOGSINK_LOG, fmt, ap);
    va_end(ap);
    return 0;
}

int zv_logsink_fd(void) {
    const zv_logsink_t *sink = g_sink.load(std::memory_order_acquire);
    return sink ? sink->fd() : -1;
}

void zv_logsink_flush(void) {
    const zv_logsink_t *sink = g_sink.load(std::memory_order_acquire);
    if (sink)
        sink->flush();
}
