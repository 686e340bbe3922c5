/*
 * Turns a result code into text, either its symbolic name or its message, for the system's errno
 * values and for the program's own range from 0x7000. Two constant arrays, both indexed by code
 * minus EDOCROOT, hold the names and messages of the own codes; other numbers go to a switch or to
 * the C library. Names come back as pointers, while messages are written to the caller's buffer. A
 * new own code needs an entry at the same position in both arrays.
 */
#include "zv_errors.h"

#include <stdio.h>
#include <string.h>

#include "zv_errors_internal.h"

// g++ always defines _GNU_SOURCE, which turns strerror_r into the GNU form;
// the XSI form keeps the result-code contract that callers test.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

// Position is the only link between a code and its message: 0x7005 reads slot 5, "Insufficient
// buffer space". The two null slots hold the places of 0x7017 and 0x7018, which keeps 0x7019 at
// slot 25.
const char *const g_zv_err_table[] = {
    "Invalid doc root path",
    "Invalid command or token separator mismatch",
    "Base file/directory name not found in path",
    "File/directory path mismatch",
    "Illegal UTF string",
    "Insufficient buffer space",
    "End or directory reached",
    "Library open/close failed",
    "Library module loading failed",
    "Could not create UUID string",
    "Could not parse xml file for configs",
    "Could not read locale info",
    "Could not compute md5sum",
    "Could not compute SHA hash",
    "Could not log message",
    "Invalid user name",
    "Parse error inside UAC",
    "No transmitting xfer found",
    "Unimplemented function",
    "Internal error",
    "Reached end",
    "Storage inaccessible",
    "Bad pathname",
    nullptr,
    nullptr,
    "Connection insecure",
    "File not valid",
    "Not enabled",
    "Not present",
    "Already locked",
    "Invalid lock",
    "Lock time skew detected",
    "Incorrect channel accessed",
    "User aborted session",
    "Bad token",
    "Illegal character(s) in path name",
    "Missing docroot restriction",
    "Failed docroot restriction check",
    "Expired",
};

const uint16_t g_zv_err_count = sizeof(g_zv_err_table) / sizeof(g_zv_err_table[0]);
// The count catches a dropped or added string, but two swapped strings still compile.
static_assert(sizeof(g_zv_err_table) / sizeof(g_zv_err_table[0]) == 39);

namespace {

// One entry longer than the message table, because ERR_END (0x7027) has a name but no message.
const char *const own_names[] = {
    "EDOCROOT",
    "ETOKENIZER",
    "EBASENAME",
    "EPATHMATCH",
    "EILLUTFSTR",
    "EBUFFER",
    "EDIREND",
    "ELIBERR",
    "ELIBMODERR",
    "EUUID",
    "EXMLPARSER",
    "ELOCALE",
    "EMD5SUM",
    "EHASHSUM",
    "ELOG",
    "EUNAME",
    "EUACPARSE",
    "ENOXFER",
    "EUNIMPL",
    "EINTERNAL1",
    "EEND",
    "ESTORAGEINACCESSIBLE",
    "EBADPATHNAME",
    nullptr,
    nullptr,
    "ECONNINSECURE",
    "EFILENOTVALID",
    "ENOTENABLED",
    "ENOTPRESENT",
    "ELOCKED",
    "ELOCKINVAL",
    "ELOCKSKEW",
    "EWRONGCHANNEL",
    "EABORTSESSION",
    "EBADTOKEN",
    "EILLEGALCHAR",
    "EDOCROOTMISSINGRESTR",
    "EDOCROOTFAILEDRESTR",
    "EEXPIRED",
    "ERR_END",
};
static_assert(sizeof(own_names) / sizeof(own_names[0]) == ERR_END - EDOCROOT + 1);

// Gives null for a number without a case, which sends zv_errno2str on to its next source. EAGAIN
// and EWOULDBLOCK are one number on Linux, so a second case label for the other would not compile.
const char *system_name(int code) {
    switch (code) {
    case 0:
        return "OK";
    case EPERM:
        return "EPERM";
    case ENOENT:
        return "ENOENT";
    case ESRCH:
        return "ESRCH";
    case EINTR:
        return "EINTR";
    case EIO:
        return "EIO";
    case EBADF:
        return "EBADF";
    case ENOMEM:
        return "ENOMEM";
    case EACCES:
        return "EACCES";
    case EBUSY:
        return "ENOTREADY";
    case EEXIST:
        return "EEXIST";
    case ENOTDIR:
        return "ENOTDIR";
    case EINVAL:
        return "EINVAL";
    case ENFILE:
        return "ENFILE";
    case EMFILE:
        return "EMFILE";
    case ENOSPC:
        return "ENOSPC";
    case ERANGE:
        return "ERANGE";
    case EAGAIN:
        return "EWOULDBLOCK";
    case EINPROGRESS:
        return "EINPROGRESS";
    case EMSGSIZE:
        return "EMSGSIZE";
    case ENOTSUP:
        return "ENOTSUP";
    case EADDRINUSE:
        return "EADDRINUSE";
    case ECONNRESET:
        return "ECONNRESET";
    case ENOBUFS:
        return "ENOBUFS";
    case EISCONN:
        return "EISCONN";
    case ENOTCONN:
        return "ENOTCONN";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case ENAMETOOLONG:
        return "EPATHMAX";
    case ENOTEMPTY:
        return "ENOTEMPTY";
    default:
        return nullptr;
    }
}

} // namespace

const char *zv_errno2str(int code) {
    if (const char *name = system_name(code))
        return name;
    // The range test must come first, since it keeps the index within 0 to 39. A null slot such as
    // 0x7017 falls through to the C library texts.
    if (code >= EDOCROOT && code <= ERR_END && own_names[code - EDOCROOT])
        return own_names[code - EDOCROOT];
    // strerror's text for an unknown number lives in a per-thread buffer in
    // glibc; the description table is constant, so prefer it when it knows
    // the number.
    const char *desc = strerrordesc_np(code);
    if (desc)
        return desc;
    const char *text = strerror(code);
    return text ? text : "ZV_UNKNOWN_ERRNO";
}

int zv_platform_errstr(int code, char *buf, size_t size) {
    if (!buf || size == 0)
        return EINVAL;
    // ERR_END gives 39, which is not below the count of 39, so it goes to strerror_r although
    // zv_errno2str has a name for it.
    if (code >= EDOCROOT && (unsigned)(code - EDOCROOT) < g_zv_err_count) {
        const char *msg = g_zv_err_table[code - EDOCROOT];
        // The messages are ASCII, so a byte cut is a character cut; the
        // bounded strings sit above this module and are not used here.
        if (msg)
            snprintf(buf, size, "%s", msg);
        return 0;
    }
    return __xpg_strerror_r(code, buf, size);
}

const char *zv_platform_errstr_inline(int code, char *buf, size_t size) {
    // A system message too long for the buffer makes strerror_r fail and yields this fixed text,
    // whereas an own message is cut and still returned.
    if (zv_platform_errstr(code, buf, size) != 0)
        return "Could not retrieve error message";
    return buf;
}

int zv_err_is_eintr(int code) {
    return code == EINTR ? 1 : 0;
}
