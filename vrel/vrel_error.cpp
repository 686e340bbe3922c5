/*
 * vrel_error.cpp - engine error codes, their translation and the session
 * error record.
 */
#include "vrel_error.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

#define VREL_ERRSTR_ROW(code, name, msg) msg,
#define VREL_ERRSTR_GAP(code) "Undefined",
const char *const vrel_errstr_a[VREL_ERRCODE_MAX + 1] = {
    VREL_ERROR_CODES(VREL_ERRSTR_ROW, VREL_ERRSTR_GAP)};
#undef VREL_ERRSTR_ROW
#undef VREL_ERRSTR_GAP

namespace {

/* Each row's position in the list must equal its code, gaps included. */
#define VREL_ERRPOS_ROW(code, name, msg) code,
#define VREL_ERRPOS_GAP(code) code,
constexpr int k_codes[] = {VREL_ERROR_CODES(VREL_ERRPOS_ROW, VREL_ERRPOS_GAP)};
#undef VREL_ERRPOS_ROW
#undef VREL_ERRPOS_GAP
constexpr bool codes_in_order() {
    for (int i = 0; i < static_cast<int>(sizeof(k_codes) / sizeof(k_codes[0])); i++)
        if (k_codes[i] != i)
            return false;
    return sizeof(k_codes) / sizeof(k_codes[0]) == VREL_ERRCODE_MAX + 1;
}
static_assert(codes_in_order(), "engine error rows must list codes 0..128 in order");

struct ErrPair {
    int sys;    /* errno, program code or data-session code */
    int engine; /* engine code */
};

/*
 * Searched front to back in both directions, so the order decides the
 * reverse direction where several system values share an engine code (51
 * gives EACCES, 28 gives VREL_ERR_FILE_OTHER, 79 gives ENOTSUP).
 */
constexpr ErrPair k_pairs[] = {
    {ENOENT, VREL_E_NO_SUCH_FILE},
    {EACCES, VREL_E_PERMISSION},
    {ENOSPC, VREL_E_NO_SPACE},
    {EBADF, VREL_E_PERMISSION},
    {EPERM, VREL_E_PERMISSION},
    {ENOTDIR, VREL_E_TARGET_NOT_DIR},
    {EISDIR, VREL_E_EXPECTED_REGULAR},
    {ENFILE, VREL_E_FILE_TABLE_OVERFLOW},
    {EMFILE, VREL_E_TOO_MANY_OPEN},
    {EFBIG, VREL_E_FILE_TOO_BIG},
    {EROFS, VREL_E_READ_ONLY_FS},
    {EEXIST, VREL_E_FILE_EXISTS},
    {ENOTSUP, VREL_E_NOT_REGULAR},
    {ECONNREFUSED, VREL_E_DATA_RECEPTION},
    {EADDRNOTAVAIL, VREL_E_ADDR_NOT_AVAILABLE},
    {ENETDOWN, VREL_E_NETWORK_DOWN},
    {ENAMETOOLONG, VREL_E_NAME_TOO_LONG},
    {EHOSTUNREACH, VREL_E_NETWORK_DOWN},
    {EINVAL, VREL_E_INVALID_ARGUMENT},
    {VREL_ERR_NOMEM, VREL_E_MEMORY},
    {VREL_ERR_SYS_NORESOURCE, VREL_E_TOO_MANY_OPEN},
    {VREL_ERR_FILENAME_TOO_BIG, VREL_E_NAME_TOO_LONG},
    {VREL_ERR_DIR_OPEN_FAILED, VREL_E_PERMISSION},
    {VREL_ERR_FILE_OPEN_FAILED, VREL_E_PERMISSION},
    {VREL_ERR_FILE_STAT_FAILED, VREL_E_NO_SUCH_FILE},
    {VREL_ERR_FILE_EACCES, VREL_E_PERMISSION},
    {VREL_ERR_FILE_EEXIST, VREL_E_FILE_EXISTS},
    {VREL_ERR_FILE_OTHER, VREL_E_OTHER_TRANSFER},
    {VREL_ERR_FILE_NOT_REGULAR, VREL_E_NOT_REGULAR},
    {VREL_ERR_INVALID_OBJECT_TYPE, VREL_E_NOT_REGULAR},
    {VREL_ERR_READLINK_FAILED, VREL_E_PERMISSION},
    {VREL_ERR_FILE_LSTAT_FAILED, VREL_E_NO_SUCH_FILE},
    {VREL_ERR_FILE_SYMLINK_NOT, VREL_E_NOT_REGULAR},
    {VREL_ERR_FILE_CREATE_SYMLINK_FAILED, VREL_E_PERMISSION},
    {VREL_ERR_FILEPASS, VREL_E_BAD_PASSPHRASE},
    {VREL_ERR_NOTDIR, VREL_E_TARGET_NOT_DIR},
    {VREL_ERR_SESS_TIMEOUT, VREL_E_SESSION_DATA_TIMEOUT},
    {VREL_ERR_SESS_STATS, VREL_E_STATS_SEND},
    {ESTORAGEINACCESSIBLE, VREL_E_STORAGE_INACCESSIBLE},
    {EINTERNAL1, VREL_E_SESSION_INTERNAL},
    {ECONNRESET, VREL_E_PEER_ABORTED},
    {EABORTSESSION, VREL_E_OTHER_TRANSFER},
    {EILLEGALCHAR, VREL_E_UNSUPPORTED_CHARS},
    {ERANGE, VREL_E_RANGE},
    // A name the sender cannot use (a line feed): the receiver names it as the sender does.
    {VREL_ERR_ILLEGAL_PATH_CHARS, VREL_E_UNSUPPORTED_CHARS},
};

/* Longest expansion of one report, before it is fitted into the record. */
constexpr size_t k_scratch_size = 144;

/* A message whose length plus the new format's stays below this gets ", " and the new text. */
constexpr size_t k_append_limit = 126;

/*
 * A session's record is written by its task thread and its data threads
 * alike (the first failure of either ends the session): every write, and
 * the look at the code before one, goes under this lock. Leaf lock: nothing
 * else is taken while it is held (the log line goes out after it).
 */
zv_mutex_t g_record_lock = ZV_MUTEX_INITIALIZER;

int record(vrel_error_t *err, int code, const char *fmt, va_list ap, bool noclobber) {
    if (err == nullptr)
        return -1;
    char line[VREL_ERROR_MESSAGE_SIZE];
    bool cut = false;
    {
        zv::mutex_guard g(&g_record_lock);
        if (noclobber && err->code != 0)
            return -1;
        /* Whatever the record held before, its text ends inside the field. */
        err->message[VREL_ERROR_MESSAGE_SIZE - 1] = '\0';
        if (code == 0) {
            __atomic_store_n(&err->code, 0, __ATOMIC_RELEASE);
            err->message[0] = '\0';
            return 0;
        }
        /* Without a format the code's message is the text, taken literally. */
        const char *plain = fmt == nullptr ? vrel_errno2str(code) : nullptr;
        if (plain != nullptr)
            fmt = plain;
        if (strstr(err->message, fmt) != nullptr)
            return -1;

        size_t pos = 0;
        bool dropped = false;
        size_t cur = strlen(err->message);
        if (err->code != 0 && cur > 0) {
            if (cur + strlen(fmt) < k_append_limit) {
                memcpy(err->message + cur, ", ", 3);
                pos = cur + 2;
            } else {
                /* No room: only the terminator goes at the last byte. */
                pos = VREL_ERROR_MESSAGE_SIZE - 1;
                dropped = true;
            }
        }
        // The data threads look at the code without the lock (vrel_error_code).
        __atomic_store_n(&err->code, code, __ATOMIC_RELEASE);

        char scratch[k_scratch_size];
        int n = plain != nullptr ? snprintf(scratch, sizeof(scratch), "%s", plain)
                                 : vsnprintf(scratch, sizeof(scratch), fmt, ap);
        if (n < 0)
            scratch[0] = '\0';
        int rc = zv_str_to(err->message, scratch, VREL_ERROR_MESSAGE_SIZE, &pos);
        cut = dropped || rc != 0 || n >= static_cast<int>(sizeof(scratch));
        memcpy(line, err->message, sizeof(line));
    }
    zv_err("%s%s", line, cut ? "..." : "");
    return 0;
}

} // namespace

const char *vrel_errno2str(int code) {
    if (code >= 0 && code <= VREL_ERRCODE_MAX)
        return vrel_errstr_a[code];
    if ((code & 0xFFFF) == VREL_E_SYS_ERRNO) {
        /* The high half is the wrapped errno (sign kept by the shift). */
        const char *text = strerrordesc_np(code >> 16);
        return text != nullptr ? text : "Undefined";
    }
    return "Undefined";
}

int32_t vrel_error_code_of_message(const char *text) {
    if (text == nullptr || text[0] == '\0')
        return 0;
    for (int32_t code = 1; code <= VREL_ERRCODE_MAX; code++)
        if (strcmp(vrel_errstr_a[code], "Undefined") != 0 && strcmp(vrel_errstr_a[code], text) == 0)
            return code;
    return 0;
}

int syserrno2vrelerr(int value) {
    if (value == 0)
        return 0;
    for (const ErrPair &p : k_pairs)
        if (p.sys == value)
            return p.engine;
    int wrapped = static_cast<int>(static_cast<uint32_t>(value) << 16 | VREL_E_SYS_ERRNO);
    zv_err("Unrecognized OS error code %d => vrel error %d", value, wrapped);
    return wrapped;
}

int vrel_errno(int value) {
    return syserrno2vrelerr(value);
}

int vrelerrno2syserr(int code) {
    if (code == 0)
        return 0;
    for (const ErrPair &p : k_pairs)
        if (p.engine == code)
            return p.sys;
    int shifted = static_cast<int>(static_cast<uint32_t>(code) << 16);
    zv_err("Unrecognized VREL error code %d => system error %d", code, shifted);
    return shifted;
}

int vrel_error_may_fallback(int code) {
    return code == VREL_E_CLIENT_NO_SERVER ? 1 : 0;
}

int vrel_error(vrel_error_t *err, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = record(err, code, fmt, ap, false);
    va_end(ap);
    return rc;
}

int vrel_error_noclobber(vrel_error_t *err, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = record(err, code, fmt, ap, true);
    va_end(ap);
    return rc;
}

int32_t vrel_error_code(const vrel_error_t *err) {
    return err != nullptr ? __atomic_load_n(&err->code, __ATOMIC_ACQUIRE) : 0;
}

void vrel_error_snapshot(const vrel_error_t *err, vrel_error_t *out) {
    if (out == nullptr)
        return;
    if (err == nullptr) {
        memset(out, 0, sizeof(*out));
        return;
    }
    zv::mutex_guard g(&g_record_lock);
    *out = *err;
    out->message[VREL_ERROR_MESSAGE_SIZE - 1] = '\0';
}
