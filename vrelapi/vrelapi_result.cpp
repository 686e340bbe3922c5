/*
 * vrelapi_result.cpp - result records of the flat session API.
 */
#include "vrelapi_result.h"

#include <stdio.h>
#include <string.h>

#include "vrel_error.h"
#include "zv_str.h"

// The installed header names the engine's codes for applications that never see the engine's
// headers; they must stay the codes the engine reports.
static_assert(VRELAPI_E_CONNECTION_LOST == VREL_E_CONNECTION_LOST &&
              VRELAPI_E_SOURCE_STAT == VREL_E_SOURCE_STAT &&
              VRELAPI_E_USER_ABORTED_SESSION == VREL_E_USER_ABORTED_SESSION &&
              VRELAPI_E_TRANSFERS_FAILED == VREL_E_TRANSFERS_FAILED &&
              VRELAPI_E_OUTSIDE_DOCROOT == VREL_E_OUTSIDE_DOCROOT &&
              VRELAPI_E_USER_ABORTED_TRANSFER == VREL_E_USER_ABORTED_TRANSFER &&
              VRELAPI_E_USAGE == VREL_E_USAGE && VRELAPI_E_RANGE == VREL_E_RANGE &&
              VRELAPI_E_INVALID_ARGUMENT == VREL_E_INVALID_ARGUMENT);

namespace {

/* Copies |text| (NULL: empty) into |buf|, cut at a character boundary when too long. */
void put(char *buf, size_t size, const char *text) {
    buf[0] = '\0';
    if (text != nullptr)
        zv_str_ncpy(buf, text, size);
}

} // namespace

extern "C" {

vrelapi_xfer_result_t vrelapi_generic_result(int kind, int code, const char *text) {
    vrelapi_xfer_result_t r;
    memset(&r, 0, sizeof(r));
    r.code = code;
    r.kind = kind;
    put(r.text, sizeof(r.text), text);
    return r;
}

vrelapi_xfer_result_t vrelapi_vrel_result(int code) {
    return vrelapi_generic_result(VRELAPI_KIND_ENGINE, code, vrel_errno2str(code));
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
    result.text[sizeof(result.text) - 1] = '\0';
    const char *text = nullptr;
    switch (result.kind) {
    case VRELAPI_KIND_API:
        text = result.text;
        break;
    case VRELAPI_KIND_SSH:
        text = "libssh2 error";
        break;
    case VRELAPI_KIND_ENGINE:
        text = vrel_errno2str(result.code);
        break;
    case VRELAPI_KIND_CONNECT:
        text =
            result.code == VRELAPI_CONNECT_TCP ? "failed to connect to remote host" : result.text;
        break;
    default:
        break;
    }
    put(r.message, sizeof(r.message), text);
    return r;
}

} // extern "C"
