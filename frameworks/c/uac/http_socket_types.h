/*
 * http_socket_types.h - the record and class table of the socket classes,
 * and the callback records they take.
 *
 * Kept apart from the classes (http_socket_classes.h) so that code which
 * only reads through a socket's class table, such as the HTTP header readers
 * (http_headers.h), depends on these types and not on the classes, which
 * themselves use those readers for the proxy tunnel.
 */
#ifndef HTTP_SOCKET_TYPES_H
#define HTTP_SOCKET_TYPES_H

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

#include "uac_object.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Lead-in texts that identify each class's scheme. */
#define k_HTTP_LEAD_IN "zevora/http/"
#define k_HTTPS_LEAD_IN "zevora/https/"

/* Smallest error buffer a constructor may be given (bytes, terminator included). */
#define ZV_SOCKET_ERROR_BUFFER_SIZE 512

/* Flags of object_socket_t. */
#define ZV_SOCKET_FLAG_CALLERS 0x1u /* descriptor and TLS session belong to the caller */

/* Directions given to a traffic callback. */
#define ZV_SOCKET_TRAFFIC_RECEIVED 0  /* after bytes were received */
#define ZV_SOCKET_TRAFFIC_SENT 1      /* after bytes were sent */
#define ZV_SOCKET_TRAFFIC_DESTROYED 2 /* no data; the object is being destroyed */

/* Verification flags of create_object_socket_SSL_bound. */
#define ZV_SSL_VERIFY_HOST 0x1u           /* the peer certificate must match the host */
#define ZV_SSL_VERIFY_WILDCARDS 0x2u      /* a wildcard name in the certificate may match */
#define ZV_SSL_VERIFY_ALWAYS_SUBJECT 0x4u /* also check the subject name when alt names exist */
#define ZV_SSL_VERIFY_SKIP_HOST 0x8u /* no host-name check even when the context verifies peers */

/* Bit of object_socket_proxy_auth_t.flags: reconnect to the proxy before retrying. */
#define ZV_PROXY_AUTH_RECONNECT 0x1u

/* Room of the extra header text handed to a proxy authentication callback (bytes). */
#define ZV_PROXY_HEADER_BUFFER_SIZE 8192

struct object_socket;
struct object_socket_traffic_callback;

/*
 * Traffic callback: called with the socket's |context|, the |direction|
 * (ZV_SOCKET_TRAFFIC_*), the bytes moved (|data|, |length|; NULL and 0 for
 * ZV_SOCKET_TRAFFIC_DESTROYED) and the callback |record| it was set with.
 */
typedef void (*object_socket_traffic_fn_t)(void *context, int direction, const void *data,
                                           size_t length,
                                           struct object_socket_traffic_callback *record);

/* A traffic callback record; a caller may embed it at the start of a larger record. */
typedef struct object_socket_traffic_callback {
    object_socket_traffic_fn_t callback; /* the function called for every transfer */
} object_socket_traffic_callback_t;

struct object_socket_proxy_auth;

/*
 * Proxy authentication callback. Called once before the first CONNECT with
 * an empty |header| (its result is ignored), and once after a 401 or 407
 * reply with that reply's header in |header|. It writes the extra header
 * lines to send (for example "Proxy-Authorization: Basic ...\r\n") into
 * |header| (|size| bytes, terminated) and returns 0 when it has added
 * credentials, non-zero to give up.
 */
typedef int (*object_socket_proxy_auth_fn_t)(struct object_socket_proxy_auth *self, char *header,
                                             size_t size);

/* The caller's authentication object. */
typedef struct object_socket_proxy_auth {
    object_socket_proxy_auth_fn_t callback; /* fills the extra header lines */
    uint32_t flags; /* ZV_PROXY_AUTH_RECONNECT; the library clears it when used */
} object_socket_proxy_auth_t;

/* The socket record of all three classes, in this order. */
typedef struct object_socket {
    object_vftbl_t *vftbl; /* class table */
    void *context;         /* caller's value, first argument of the traffic callback */
    uint64_t *bandwidth;   /* caller's cell that set_max_bandwidth writes (bits/s), or NULL */
    char *remote_address;  /* heap copy of the host name given at connect time, or NULL */
    char *local_address;   /* heap text: numeric local address, after a connect ":" and the port */
    int32_t timeout;       /* seconds read and write wait for readiness; 0 waits without limit */
    object_socket_traffic_callback_t *traffic_callback; /* callback record, or NULL */
    void *callback_user_data;                           /* stored by set_traffic_callback */
    uint32_t flags;                                     /* ZV_SOCKET_FLAG_* */
    int32_t fd;                                         /* the connected socket */
    int32_t end_flag; /* non-zero after end of stream or a read error */
    SSL *ssl;         /* object_socket_SSL only: the TLS session */
} object_socket_t;

typedef object_socket_t object_socket_TCP_t;
typedef object_socket_t object_socket_SSL_t;

/* Class table of the socket classes: the four common words, then slots 4 to 14. */
typedef struct object_socket_vftbl {
    object_vftbl_t base;
    /* 4: reads up to |size| bytes. 0 with |*count| > 0; EINVAL after the end flag was set;
     * ETIMEDOUT at end of stream or when the timeout passed; ENOTCONN for a TLS error;
     * else the system error. */
    int (*read)(object_socket_t *self, void *buf, size_t size, size_t *count);
    /* 5: writes up to |length| bytes; results as read (EINVAL only for bad arguments). */
    int (*write)(object_socket_t *self, const void *data, size_t length, size_t *count);
    /* 6: stores |value| in the bandwidth cell; returns the cell (NULL without one). */
    uint64_t *(*set_max_bandwidth)(object_socket_t *self, uint64_t value);
    /* 7, 8: the address texts (may be NULL); owned by the object. */
    const char *(*remote_address)(object_socket_t *self);
    const char *(*local_address)(object_socket_t *self);
    /* 9: the class's lead-in text. */
    const char *(*get_lead_in)(object_socket_t *self);
    /* 10: SO_LINGER on for |seconds| != 0 (cut to 16 bits), off for 0; 0 or the system error. */
    int (*set_linger)(object_socket_t *self, int seconds);
    /* 11: ends the sending side (TLS: close notification first); 0 or the system error. */
    int (*shutdown)(object_socket_t *self);
    /* 12: sets the traffic callback record (NULL for none) and its user data. */
    void (*set_traffic_callback)(object_socket_t *self, object_socket_traffic_callback_t *record,
                                 void *user_data);
    /* 13: waits up to |seconds| until readable (|for_write| 0) or writable;
     * 0 ready, ETIMEDOUT, or the system error. */
    int (*select)(object_socket_t *self, int for_write, int seconds);
    /* 14 (object_socket_SSL only): TLS handshake with |ctx| as server (|server| != 0) or
     * client; 1 on success, 0 on failure (reported into |errbuf|, may be NULL). */
    int (*handshake)(object_socket_t *self, SSL_CTX *ctx, int server, char *errbuf);
} object_socket_vftbl_t;

ZV_END_DECLS

#endif /* HTTP_SOCKET_TYPES_H */
