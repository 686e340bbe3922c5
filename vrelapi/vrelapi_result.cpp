/*
 * vrelapi_result.cpp - result records of the flat session API.
 */
#include "vrelapi_result.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "vrel_error.h"
#include "vrelapi_result_internal.h"
#include "zv_errors.h"
#include "zv_str.h"

// The installed header names the engine's codes for applications that never see the engine's
// headers; they must stay the codes the engine reports.
static_assert(VRELAPI_E_CONNECTION_LOST == VREL_E_CONNECTION_LOST &&
              VRELAPI_E_CONNECTION_TIMEOUT == VREL_E_CONNECTION_TIMEOUT &&
              VRELAPI_E_SESSION_DATA_TIMEOUT == VREL_E_SESSION_DATA_TIMEOUT &&
              VRELAPI_E_NO_SUCH_FILE == VREL_E_NO_SUCH_FILE &&
              VRELAPI_E_PERMISSION == VREL_E_PERMISSION &&
              VRELAPI_E_DISK_READ == VREL_E_DISK_READ &&
              VRELAPI_E_SOURCE_STAT == VREL_E_SOURCE_STAT &&
              VRELAPI_E_UNTRANSLATED == VREL_E_SYS_ERRNO &&
              VRELAPI_E_USER_ABORTED_SESSION == VREL_E_USER_ABORTED_SESSION &&
              VRELAPI_E_RESUME_FILE == VREL_E_RESUME_FILE &&
              VRELAPI_E_TRANSFERS_FAILED == VREL_E_TRANSFERS_FAILED &&
              VRELAPI_E_OUTSIDE_DOCROOT == VREL_E_OUTSIDE_DOCROOT &&
              VRELAPI_E_NAME_TOO_LONG == VREL_E_NAME_TOO_LONG &&
              VRELAPI_E_USER_ABORTED_TRANSFER == VREL_E_USER_ABORTED_TRANSFER &&
              VRELAPI_E_USAGE == VREL_E_USAGE && VRELAPI_E_RANGE == VREL_E_RANGE &&
              VRELAPI_E_UNSUPPORTED_CHARS == VREL_E_UNSUPPORTED_CHARS &&
              VRELAPI_E_NOT_REGULAR == VREL_E_NOT_REGULAR &&
              VRELAPI_E_INVALID_ARGUMENT == VREL_E_INVALID_ARGUMENT &&
              VRELAPI_E_SESSION_OPEN == VREL_E_SESSION_OPEN);

namespace {

/* Copies |text| (NULL: empty) into |buf|, cut at a character boundary when too long. */
void put(char *buf, size_t size, const char *text) {
    // Needs at least one byte of room, since the terminator is written before anything else.
    // Callers pass fixed arrays or check the size first.
    buf[0] = '\0';
    if (text != nullptr)
        zv_str_ncpy(buf, text, size);
}

/* Whether the engine's table gives |code| a message of its own. */
bool documented(int code) {
    // The range test must come first because the code then indexes the table. Gaps in the table
    // hold "Undefined", and 0 passes whatever its entry says.
    return code >= 0 && code <= VREL_ERRCODE_MAX &&
           (code == VREL_E_NONE || strcmp(vrel_errstr_a[code], "Undefined") != 0);
}

} // namespace

extern "C" {

// A wrapped value carries 67 in its low 16 bits: 852035 is 13 * 65536 + 67, so it returns 67 and
// the text names value 13. Callers detect a replacement by comparing the returned code with the
// one they passed.
int vrelapi_documented_code(int code, char *text, size_t size) {
    if (documented(code))
        return code;
    if (text != nullptr && size > 0) {
        // Negative values can have the same low bits (-65469 does), so the sign test sends them to
        // the plain text below instead of shifting them.
        if (code > 0 && (code & 0xFFFF) == VREL_E_SYS_ERRNO) {
            const int value = code >> 16;
            snprintf(text, size, "%s %d (%s)", vrel_errstr_a[VREL_E_SYS_ERRNO], value,
                     zv_errno2str(value));
        } else {
            snprintf(text, size, "Untranslated engine code %d", code);
        }
    }
    return VREL_E_SYS_ERRNO;
}

int vrelapi_engine_text(int code, const char *message, char *out, size_t size) {
    char named[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    // The buffer is filled only when the code is replaced, so it may be read only once shown
    // differs from code.
    const int shown = vrelapi_documented_code(code, named, sizeof(named));
    if (out == nullptr || size == 0)
        return shown;
    const bool given = message != nullptr && message[0] != '\0';
    if (shown == code) {
        put(out, size, given ? message : vrel_errno2str(code));
        return shown;
    }
    std::string text = named;
    // The message is dropped when it adds nothing: the table's filler word, or a text that already
    // contains the named value. Otherwise "open failed" with 852035 ends as "Untranslated system
    // errno 13 (<name>): open failed".
    if (given && strcmp(message, "Undefined") != 0 && strstr(message, named) == nullptr)
        text.append(": ").append(message);
    put(out, size, text.c_str());
    return shown;
}

vrelapi_xfer_result_t vrelapi_generic_result(int kind, int code, const char *text) {
    vrelapi_xfer_result_t r;
    memset(&r, 0, sizeof(r));
    r.code = code;
    r.kind = kind;
    put(r.text, sizeof(r.text), text);
    return r;
}

vrelapi_xfer_result_t vrelapi_vrel_result(int code) {
    char text[VRELAPI_XFER_RESULT_TEXT_SIZE];
    // The table's message goes in first, and the next call overwrites it only for a code outside
    // the table. Swapping the two would lose the text that names the value.
    zv_str_ncpy(text, vrel_errno2str(code), sizeof(text));
    const int shown = vrelapi_documented_code(code, text, sizeof(text));
    return vrelapi_generic_result(VRELAPI_KIND_ENGINE, shown, text);
}

vrelapi_xfer_result_t vrelapi_libssh2_result(int code) {
    return vrelapi_generic_result(VRELAPI_KIND_SSH, code, nullptr);
}

vrelapi_xfer_result_t vrelapi_vrelapi_result(int code, const char *text) {
    return vrelapi_generic_result(VRELAPI_KIND_API, code, text);
}

vrelapi_xfer_result_t vrelapi_sockets_result(int code, const char *text) {
    return vrelapi_generic_result(VRELAPI_KIND_CONNECT, code, text);
}

vrelapi_session_result_t vrelapi_session_error(int code, const char *text) {
    vrelapi_session_result_t r;
    memset(&r, 0, sizeof(r));
    r.kind = VRELAPI_KIND_API;
    r.code = code;
    put(r.message, sizeof(r.message), text);
    return r;
}

vrelapi_session_result_t vrelapi_session_error_from_result(vrelapi_xfer_result_t result) {
    vrelapi_session_result_t r;
    memset(&r, 0, sizeof(r));
    r.kind = result.kind;
    r.code = result.code;
    // The record is the caller's by value and may not come from the builders above, so its text is
    // terminated here before being read as a string.
    result.text[sizeof(result.text) - 1] = '\0';
    const char *text = nullptr;
    // Declared outside the switch because text may point into it until the final copy.
    char untranslated[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    switch (result.kind) {
    case VRELAPI_KIND_API:
        text = result.text;
        break;
    case VRELAPI_KIND_SSH:
        text = "libssh2 error";
        break;
    case VRELAPI_KIND_ENGINE:
        // An untranslated value's text names it (vrelapi_vrel_result); the table's own
        // messages are longer than the lower record holds.
        r.code = vrelapi_documented_code(result.code, untranslated, sizeof(untranslated));
        // Three cases: 852035 arrives raw and takes the text just built; 67 already converted
        // keeps the lower text, the only place its value survives; 18 takes the table's message,
        // uncut by the lower record's 63 characters.
        text = r.code != result.code                                  ? untranslated
               : r.code == VREL_E_SYS_ERRNO && result.text[0] != '\0' ? result.text
                                                                      : vrel_errno2str(r.code);
        break;
    case VRELAPI_KIND_CONNECT:
        text =
            result.code == VRELAPI_CONNECT_TCP ? "failed to connect to remote host" : result.text;
        break;
    // The text stays null here, which put turns into an empty message; kind and code are still
    // passed on.
    default:
        break;
    }
    put(r.message, sizeof(r.message), text);
    return r;
}

} // extern "C"
