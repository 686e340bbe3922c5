/*
 * vrel_ds_svc.h - the session services a data session uses, reached
 * through a table that the services layer installs.
 *
 * The session services (session authorisation, the transfer log with its
 * activity-reporting handles, the transfer-action environment) stand above
 * the data-session layer, so the layer calls them through this table. The
 * services layer installs it once per process, before the first session
 * (vrel_svc_init). Every slot may be NULL:
 *  - no authorisation service: a server admits a session only when the
 *    user's transfer policy for the direction of this end
 *    (authorization_transfer_out_value when it sends,
 *    authorization_transfer_in_value when it receives) is "allow" (any
 *    letter case), as an SSH login without credential; every other policy,
 *    an absent one and a session without a direction are refused (engine
 *    error 73). A client admits its own session only when it holds no local
 *    token (a token needs the service to be checked), as a full-access
 *    client, or a node user when the definition says so.
 *  - no transfer log or activity handles: the session runs without them;
 *  - no action environment: the storage layer's environment queries are
 *    answered with 34 (no value) and close has nothing to dispose.
 *
 * Ownership: |ds_db_open| makes and stores the session's |ds_db| record,
 * |ds_db_close| releases it and clears the pointer; |act_env_dispose|
 * releases |act_env| and clears it.
 *
 * Threads: the table is read without a lock; install it before sessions
 * run. The slots run on the thread that drives the session (the caller's
 * thread), |act_env_get_to| also on a storage worker.
 */
#ifndef VREL_DS_SVC_H
#define VREL_DS_SVC_H

#include <stddef.h>

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the reason buffer of the authorisation slots (bytes). */
#define VREL_DS_AUTH_REASON_SIZE 4096

/* The services table; every slot may be NULL. */
typedef struct vrel_ds_svc_ops {
    /*
     * Session authorisation of a server (at accept) and of a client (at
     * open). |reason| holds |size| bytes for the refusal's text. 0 admits;
     * 1 refused by policy; another value is an error code (also a refusal).
     */
    int (*auth_server)(vrel_ds_session_t *session, char *reason, size_t size);
    int (*auth_client)(vrel_ds_session_t *session, char *reason, size_t size);

    /* Transfer log: queue creation (0 or 12), thread start (0 or -1), drain, shut down and join
       (0), and queue release. */
    int (*kv_log_init)(vrel_ds_session_t *session);
    int (*kv_log_thread_start)(vrel_ds_session_t *session);
    int (*kv_log_queue_stop)(vrel_ds_session_t *session);
    void (*kv_log_queue_fini)(vrel_ds_session_t *session);

    /* Activity-reporting handles: open with the definition's access key (may be NULL) into
       |session|->ds_db (0 or a code, logged by the service); close and release them. */
    int (*ds_db_open)(vrel_ds_session_t *session, const char *access_key);
    void (*ds_db_close)(vrel_ds_session_t *session);

    /*
     * Action environment: appends the value of the variable |name| for
     * |scope| (1 start, 2 stop) and the file's |item| (NULL: the session) to
     * |buf| (|size| bytes) at |*pos|. 0; 34 when the variable has no value;
     * 12; another code.
     */
    int (*act_env_get_to)(int scope, vrel_ds_session_t *session, datasess_t *item, const char *name,
                          char *buf, size_t size, size_t *pos);
    /* Releases |session|->act_env and clears it. */
    void (*act_env_dispose)(vrel_ds_session_t *session);
} vrel_ds_svc_ops_t;

/* Installs |ops| (copied; NULL removes every service). Process-wide, before sessions run. */
ZV_EXPORT void vrel_ds_svc_install(const vrel_ds_svc_ops_t *ops);

/* The installed table (all slots NULL when none). Never NULL. */
ZV_EXPORT const vrel_ds_svc_ops_t *vrel_ds_svc_ops(void);

ZV_END_DECLS

#endif /* VREL_DS_SVC_H */
