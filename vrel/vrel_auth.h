/*
 * vrel_auth.h - how a session was authenticated.
 *
 * The session record holds one vrel_auth_t; the session services fill it
 * on both ends (vrel_auth_init, then the setters below) and the session log
 * lines summarise it (vrel_auth_log_check).
 *
 * A record belongs to the thread that drives its session; no lock.
 */
#ifndef VREL_AUTH_H
#define VREL_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Authentication types (index into the type names). */
#define VREL_AUTH_UNKNOWN 0
#define VREL_AUTH_TOKEN_BASIC 1
#define VREL_AUTH_BEARER_TOKEN 2
#define VREL_AUTH_CLIENT_FULL_ACCESS 3
#define VREL_AUTH_CLIENT_NODE_USER 4
#define VREL_AUTH_EXTERNAL_STORAGE 5
#define VREL_AUTH_TOKEN_OPS 6
#define VREL_AUTH_ACCESS_KEY_TOKEN_OPS 7
#define VREL_AUTH_SERVER_SSH 8

/* The authentication record. */
typedef struct vrel_auth {
    uint32_t type;             /* VREL_AUTH_* */
    char *remote_user;         /* owned */
    char *remote_host;         /* owned */
    const char *access_key;    /* not owned */
    char *system_user;         /* owned */
    char *token;               /* owned copy of the token given at init */
    uint8_t server;            /* 1 on the accepting side */
    uint8_t direction;         /* 1 send, 2 receive */
    uint32_t token_is_arglist; /* 1: the token carries the argument list */
    uint32_t sess_auth_passed; /* 1: session authentication passed */
    uint32_t sess_root_set;    /* 1: a storage root was set */
    uint64_t validation[3];    /* counters of the data-session layer's file validation */
} vrel_auth_t;

/* Number of authentication types (names in vrel_auth_types). */
#define VREL_AUTH_TYPES 9

/* The type names by number: "auth_unknown", "token_basic", ..., "server_ssh". */
extern const char *const vrel_auth_types[VREL_AUTH_TYPES];

/*
 * Releases what |auth| holds (it must be zeroed or filled before: each
 * decision on a session fills its record again), clears it and fills it for
 * a session: |type|, |server| (1 on the accepting side), a copy of |token|
 * (NULL: none) and |direction|, stored last. A server accepts the types 1,
 * 2, 3, 5, 6, 7 and 8, a client 1 to 4; the direction must be 1 (send) or 2
 * (receive).
 * Returns 0; 12 when the token cannot be copied; 22 after "Internal error:
 * invalid auth type %d" or "Internal error: invalid transfer operation type
 * %d" (the record keeps what was stored before the check); 22 for a NULL
 * |auth|. Release the record with vrel_auth_fini.
 */
ZV_EXPORT int vrel_auth_init(vrel_auth_t *auth, uint32_t type, int server, int direction,
                             const char *token);

/* Frees the owned texts of |auth| and clears them; the access key pointer is cleared. Returns 0. */
ZV_EXPORT int vrel_auth_fini(vrel_auth_t *auth);

/* Set the token-is-arglist, session-authentication-passed and storage-root-set flags to 1. */
ZV_EXPORT void vrel_auth_token_is_arglist(vrel_auth_t *auth);
ZV_EXPORT void vrel_auth_set_valid_sess_auth(vrel_auth_t *auth);
ZV_EXPORT void vrel_auth_set_valid_sess_root(vrel_auth_t *auth);

/* The session-authentication-passed and storage-root-set flags; 0 for NULL. */
ZV_EXPORT uint32_t vrel_auth_valid_sess_auth(const vrel_auth_t *auth);
ZV_EXPORT uint32_t vrel_auth_valid_sess_root(const vrel_auth_t *auth);

/* "send" for 1, "receive" for 2, "unknown" for anything else. */
ZV_EXPORT const char *vrel_auth_direction_str(int direction);

/* The name of |type| for 0 to 8; "auth_unknown" for any other value, negative ones included. */
ZV_EXPORT const char *vrel_auth_type_str(int64_t type);

/* The number of the type named |name| (compared exactly); 0 for NULL or an unknown name. */
ZV_EXPORT uint32_t vrel_auth_type_from_str(const char *name);

/*
 * Writes the one-line summary of |auth| into |buf| (|size| bytes, the text
 * cut to fit and always terminated) and returns |buf|:
 *   "[SERVER] direction=%s auth_method=%s sess_auth=%s sess_root=%s
 *   access_key=%s remote_user=%s remote_host=%s system_user=%s"
 * ("[CLIENT] ..." on a client) with the direction name, the type name,
 * "pass" or "fail", "set" or "unset", the access key or "NONE", and the
 * three user and host texts ("(null)" when unset); the access key and the
 * remote user and host as zv_log_bare writes them, so that no text of the
 * peer's makes a field or a line. NULL for a NULL |buf| or a |size| of 0; an
 * empty text for a NULL |auth|.
 */
ZV_EXPORT char *vrel_auth_log_check(const vrel_auth_t *auth, char *buf, size_t size);

ZV_END_DECLS

#endif /* VREL_AUTH_H */
