/*
 * zv_except.cpp - mapping of a C++ exception to a result code at the C
 * boundary.
 */
#include "zv_except.h"

#include <errno.h>

#include <exception>
#include <new>
#include <system_error>

#include "zv_errors.h"
#include "zv_logsink.h"

namespace zv {

int exception_code(const char *where) noexcept {
    if (!where)
        where = "(unnamed)";
    // Rethrowing the exception in flight is the one way to learn its type.
    try {
        throw;
    } catch (const std::bad_alloc &) {
        zv_logsink_err("%s: out of memory", where);
        return ENOMEM;
    } catch (const std::system_error &e) {
        const std::error_category &cat = e.code().category();
        int code = e.code().value();
        zv_logsink_err("%s: %s", where, e.what());
        if ((cat == std::generic_category() || cat == std::system_category()) && code > 0)
            return code;
        return EINTERNAL1;
    } catch (const std::exception &e) {
        zv_logsink_err("%s: internal error: %s", where, e.what());
        return EINTERNAL1;
    } catch (...) {
        zv_logsink_err("%s: internal error: unknown exception", where);
        return EINTERNAL1;
    }
}

} // namespace zv
