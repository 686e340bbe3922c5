/*
 * vrel_auth.h - how a session was authenticated.
 *
 * The session record holds one vrel_auth_t; the session services fill it
 * on both ends and the session log lines summarise it. This module holds
 * the record and its release; its formatting belongs with the session log
 * lines.
 *
 * A record belongs to the thread that drives its session; no lock.
 */
#ifndef VREL_AUTH_H
#define VREL_AUTH_H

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

/* Frees the owned texts of |auth| and clears them; the access key pointer is cleared. Returns 0. */
ZV_EXPORT int vrel_auth_fini(vrel_auth_t *auth);

ZV_END_DECLS

#endif /* VREL_AUTH_H */
