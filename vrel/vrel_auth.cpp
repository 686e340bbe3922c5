/*
 * vrel_auth.cpp - the authentication record: filling, flags, names and the
 * one-line summary.
 */
#include "vrel_auth.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"

// Fills an authentication record, releases it, and turns it and its type numbers into text for
// logs. Filling starts by freeing the strings the record holds, so the record must be zeroed or
// already filled beforehand, never raw memory. It also clears the pass and root marks, so their
// setters have to run after it. This table maps numbers to names and back by position, so its
// order must follow the VREL_AUTH_ constants.
const char *const vrel_auth_types[VREL_AUTH_TYPES] = {
    "auth_unknown",       "token_basic",          "bearer_token",
    "client_full_access", "client_node_user",     "external_storage",
    "token_ops",          "access_key_token_ops", "server_ssh"};

namespace {

bool server_type(uint32_t type) {
    switch (type) {
    case VREL_AUTH_TOKEN_BASIC:
    case VREL_AUTH_BEARER_TOKEN:
    case VREL_AUTH_CLIENT_FULL_ACCESS:
    case VREL_AUTH_EXTERNAL_STORAGE:
    case VREL_AUTH_TOKEN_OPS:
    case VREL_AUTH_ACCESS_KEY_TOKEN_OPS:
    case VREL_AUTH_SERVER_SSH:
        return true;
    default:
        return false;
    }
}

// A range test, so it depends on the numeric order of the constants; a type inserted between these
// two would be accepted for clients too.
bool client_type(uint32_t type) {
    return type >= VREL_AUTH_TOKEN_BASIC && type <= VREL_AUTH_CLIENT_NODE_USER;
}

const char *text_or_null(const char *text) {
    return text != nullptr ? text : "(null)";
}

/* |text| as a field's value of the summary: the peer names it, so a blank, quote or line break
 * in it must not make a field of its own (zv_log_bare). */
struct Bare {
    explicit Bare(const char *text) { zv_log_bare(text, buf, sizeof(buf)); }
    char buf[512];
};

} // namespace

// Returns 0, EINVAL or ENOMEM. A failure after the clearing leaves the record partly filled,
// possibly with a copied token, so it still needs vrel_auth_fini.
int vrel_auth_init(vrel_auth_t *auth, uint32_t type, int server, int direction, const char *token) {
    if (auth == nullptr)
        return EINVAL;
    // A session's record is filled again by each decision: what the last one left goes first.
    vrel_auth_fini(auth);
    // Must follow the release: zeroing first would lose the string pointers and leak them.
    memset(auth, 0, sizeof(*auth));
    auth->type = type;
    auth->server = server ? 1 : 0;
    if (token != nullptr) {
        auth->token = strdup(token);
        if (auth->token == nullptr)
            return ENOMEM;
    }
    if (server ? !server_type(type) : !client_type(type)) {
        zv_err("Internal error: invalid auth type %d", static_cast<int>(type));
        return EINVAL;
    }
    // 1 is send and 2 is receive; on refusal the field stays 0, which the summary prints as
    // "unknown".
    if (direction != 1 && direction != 2) {
        zv_err("Internal error: invalid transfer operation type %d", direction);
        return EINVAL;
    }
    auth->direction = static_cast<uint8_t>(direction);
    return 0;
}

int vrel_auth_fini(vrel_auth_t *auth) {
    if (auth == nullptr)
        return 0;
    // Holds the addresses of the fields, so the loop resets the record's own pointers and a second
    // call frees nothing twice.
    char **owned[] = {&auth->remote_user, &auth->remote_host, &auth->system_user, &auth->token};
    for (char **t : owned) {
        free(*t);
        *t = nullptr;
    }
    // Dropped without being freed: the record only borrows this pointer.
    auth->access_key = nullptr;
    return 0;
}

void vrel_auth_token_is_arglist(vrel_auth_t *auth) {
    if (auth != nullptr)
        auth->token_is_arglist = 1;
}

void vrel_auth_set_valid_sess_auth(vrel_auth_t *auth) {
    if (auth != nullptr)
        auth->sess_auth_passed = 1;
}

void vrel_auth_set_valid_sess_root(vrel_auth_t *auth) {
    if (auth != nullptr)
        auth->sess_root_set = 1;
}

uint32_t vrel_auth_valid_sess_auth(const vrel_auth_t *auth) {
    return auth != nullptr ? auth->sess_auth_passed : 0;
}

uint32_t vrel_auth_valid_sess_root(const vrel_auth_t *auth) {
    return auth != nullptr ? auth->sess_root_set : 0;
}

const char *vrel_auth_direction_str(int direction) {
    switch (direction) {
    case 1:
        return "send";
    case 2:
        return "receive";
    default:
        return "unknown";
    }
}

// The wide signed parameter keeps a large unsigned type positive, so 4000000000 fails the upper
// bound and yields "auth_unknown".
const char *vrel_auth_type_str(int64_t type) {
    if (type < 0 || type >= VREL_AUTH_TYPES)
        return vrel_auth_types[VREL_AUTH_UNKNOWN];
    return vrel_auth_types[type];
}

// An unmatched name and "auth_unknown" itself give the same result.
uint32_t vrel_auth_type_from_str(const char *name) {
    if (name == nullptr)
        return VREL_AUTH_UNKNOWN;
    for (uint32_t i = 0; i < VREL_AUTH_TYPES; i++)
        if (strcmp(name, vrel_auth_types[i]) == 0)
            return i;
    return VREL_AUTH_UNKNOWN;
}

char *vrel_auth_log_check(const vrel_auth_t *auth, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return nullptr;
    buf[0] = '\0';
    if (auth == nullptr)
        return buf;
    // The Bare temporaries live until this full statement ends, so their buffers must not be kept
    // beyond it. A short |buf| gets a cut but terminated line.
    snprintf(buf, size,
             "%s direction=%s auth_method=%s sess_auth=%s sess_root=%s access_key=%s "
             "remote_user=%s remote_host=%s system_user=%s",
             auth->server ? "[SERVER]" : "[CLIENT]", vrel_auth_direction_str(auth->direction),
             vrel_auth_type_str(auth->type), auth->sess_auth_passed ? "pass" : "fail",
             auth->sess_root_set ? "set" : "unset",
             Bare(auth->access_key != nullptr ? auth->access_key : "NONE").buf,
             Bare(text_or_null(auth->remote_user)).buf, Bare(text_or_null(auth->remote_host)).buf,
             text_or_null(auth->system_user));
    return buf;
}
