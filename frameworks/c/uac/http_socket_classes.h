/*
 * http_socket_classes.h - one interface for HTTP clients and servers over
 * plain TCP and TLS connections, the HTTP CONNECT tunnel through a proxy and
 * the readers that take an HTTP header off such a socket.
 *
 * Three classes on the object model of uac_object.h:
 *   object_socket      (mask 0x2, abstract)
 *   object_socket_TCP  (mask 0x4, parent object_socket)
 *   object_socket_SSL  (mask 0x8, parent object_socket_TCP)
 * All three share one record, object_socket_t; the TLS session field is used
 * by object_socket_SSL only. Any storage a caller hands to a constructor must
 * therefore be a whole object_socket_t (zeroed), whichever class it becomes.
 *
 * Methods are called through the class table:
 *   object_socket_vftbl_t *t = (object_socket_vftbl_t *)sock->vftbl;
 *   t->read(sock, buf, sizeof(buf), &count);
 * and an object ends with object_destroy (uac_object.h), which shuts down and
 * closes what the object owns and frees storage the library allocated.
 *
 * TLS peer checks: a client connection made by create_object_socket_SSL_bound
 * (and the _appropriate constructors) over a context that verifies peers
 * (SSL_VERIFY_PEER, which zv_http_set_ssl_ctx_ca switches on) checks the
 * certificate chain during the handshake and the host name afterwards. The
 * host-name check is skipped only with ZV_SSL_VERIFY_SKIP_HOST; a context
 * that verifies nothing has to be made so explicitly (SSL_VERIFY_NONE).
 *
 * An object serves one thread at a time. The per-call-site report counters
 * are process-wide and unprotected; they only thin the log.
 */
#ifndef HTTP_SOCKET_CLASSES_H
#define HTTP_SOCKET_CLASSES_H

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

/* The class tables (completed on first construction). */
ZV_EXPORT extern object_socket_vftbl_t object_socket_vftbl;
ZV_EXPORT extern object_socket_vftbl_t object_socket_TCP_vftbl;
ZV_EXPORT extern object_socket_vftbl_t object_socket_SSL_vftbl;

/* Destructors (word 2 of the tables); see object_destroy. */
ZV_EXPORT void _socket_destructor(void *self, int free_flag);
ZV_EXPORT void _socket_TCP_destructor(void *self, int free_flag);
ZV_EXPORT void _socket_SSL_destructor(void *self, int free_flag);

/* The methods, as they sit in the class tables (see object_socket_vftbl_t). */
ZV_EXPORT int object_socket_TCP_read(object_socket_t *self, void *buf, size_t size, size_t *count);
ZV_EXPORT int object_socket_TCP_write(object_socket_t *self, const void *data, size_t length,
                                      size_t *count);
ZV_EXPORT int object_socket_SSL_read(object_socket_t *self, void *buf, size_t size, size_t *count);
ZV_EXPORT int object_socket_SSL_write(object_socket_t *self, const void *data, size_t length,
                                      size_t *count);
ZV_EXPORT uint64_t *object_socket_set_max_bandwidth(object_socket_t *self, uint64_t value);
ZV_EXPORT const char *object_socket_remote_address(object_socket_t *self);
ZV_EXPORT const char *object_socket_local_address(object_socket_t *self);
ZV_EXPORT const char *object_socket_TCP_get_lead_in(object_socket_t *self);
ZV_EXPORT const char *object_socket_SSL_get_lead_in(object_socket_t *self);
ZV_EXPORT int object_socket_TCP_set_linger(object_socket_t *self, int seconds);
ZV_EXPORT int object_socket_TCP_shutdown(object_socket_t *self);
ZV_EXPORT int object_socket_SSL_shutdown(object_socket_t *self);
ZV_EXPORT void object_socket_set_traffic_callback(object_socket_t *self,
                                                  object_socket_traffic_callback_t *record,
                                                  void *user_data);
ZV_EXPORT int object_socket_TCP_select(object_socket_t *self, int for_write, int seconds);
ZV_EXPORT int object_socket_SSL_handshake(object_socket_t *self, SSL_CTX *ctx, int server,
                                          char *errbuf);

/*
 * Constructors. Each takes |object|, caller storage for a whole zeroed
 * object_socket_t, or NULL to have one allocated (then object_destroy frees
 * it), and an optional |errbuf| of at least ZV_SOCKET_ERROR_BUFFER_SIZE
 * bytes that receives the text of the last failure. On failure they return
 * NULL and leave nothing open that they created.
 */

/* Sets the class table of the abstract class (completing it), |context| and |bandwidth|. */
ZV_EXPORT object_socket_t *create_object_socket(object_socket_t *object, void *context,
                                                uint64_t *bandwidth);

/*
 * A TCP socket over the connected descriptor |fd|, which the object owns
 * from now on (shut down and closed on destruction). NULL for |fd| -1 or
 * when no memory can be had.
 */
ZV_EXPORT object_socket_t *create_object_socket_TCP(object_socket_t *object, void *context, int fd,
                                                    uint64_t *bandwidth, char *errbuf);
/* As create_object_socket_TCP; the descriptor stays the caller's. */
ZV_EXPORT object_socket_t *create_object_socket_TCP_existing(object_socket_t *object, void *context,
                                                             int fd, uint64_t *bandwidth,
                                                             char *errbuf);
/*
 * A TCP socket connected over IPv4 to |host|:|port|. NULL when the host does
 * not resolve, the port is 0 or the connection fails.
 */
ZV_EXPORT object_socket_t *create_object_socket_TCP_bound(object_socket_t *object, void *context,
                                                          const char *host, uint16_t port,
                                                          uint64_t *bandwidth, char *errbuf);
/*
 * A TLS socket over the connected descriptor |fd| after a completed
 * handshake with |ctx| (server side when |server| is non-zero). The object
 * owns |fd| from the call on: a failed handshake closes it (the report names
 * the TLS error). NULL for |fd| -1, without memory or when the handshake fails.
 */
ZV_EXPORT object_socket_t *create_object_socket_SSL(object_socket_t *object, void *context, int fd,
                                                    SSL_CTX *ctx, int server, uint64_t *bandwidth,
                                                    char *errbuf);
/* A TLS socket wrapping the caller's connected |ssl| on |fd|; both stay the caller's. */
ZV_EXPORT object_socket_t *create_object_socket_SSL_existing(object_socket_t *object, void *context,
                                                             int fd, SSL *ssl, uint64_t *bandwidth);

/*
 * A TCP socket carrying an HTTP CONNECT tunnel through the proxy
 * |proxy_host|:|proxy_port| to |host|:|port|. |auth| (may be NULL) answers
 * a 401 or 407 challenge once (see object_socket_proxy_auth_fn_t). A host
 * holding CR or LF is refused, and so is extra header text that is not a
 * sequence of whole "\r\n"-ended lines (a missing final "\r\n" is added).
 * When a retry reconnects, the object given is destroyed (not freed) and the
 * socket returned is a new heap object. NULL on any failure.
 */
ZV_EXPORT object_socket_t *create_object_socket_TCP_proxy_tunneled(
    object_socket_t *object, void *context, const char *host, uint16_t port, const char *proxy_host,
    uint16_t proxy_port, uint64_t *bandwidth, char *errbuf, object_socket_proxy_auth_t *auth);

/*
 * A TLS client socket to |host|:|port| over |ctx|, through the proxy when
 * |proxy_host| is non-empty, else directly. |verify| holds ZV_SSL_VERIFY_*
 * bits; the host-name check runs when ZV_SSL_VERIFY_HOST is set or the
 * context verifies peers, unless ZV_SSL_VERIFY_SKIP_HOST is set. The host
 * name is sent as the server name indication unless it is an IP literal.
 * NULL on any failure ("Peer certificate verification failed.  Cert doesn't
 * match host?" for a name mismatch).
 */
ZV_EXPORT object_socket_t *
create_object_socket_SSL_bound(object_socket_t *object, void *context, const char *host,
                               uint16_t port, SSL_CTX *ctx, const char *proxy_host,
                               uint16_t proxy_port, uint64_t *bandwidth, char *errbuf,
                               object_socket_proxy_auth_t *auth, uint32_t verify);

/*
 * TLS (through the proxy when one is given) when |ctx| is given; otherwise
 * a plain TCP connection to the proxy when |proxy_host| is non-empty, else
 * to |host|:|port|. The TLS connection checks the host as
 * create_object_socket_SSL_bound with no verification flags.
 */
ZV_EXPORT object_socket_t *create_object_socket_appropriate(object_socket_t *object, void *context,
                                                            const char *host, uint16_t port,
                                                            SSL_CTX *ctx, const char *proxy_host,
                                                            uint16_t proxy_port,
                                                            uint64_t *bandwidth, char *errbuf);
/* As create_object_socket_appropriate, passing |auth| and |verify| to the TLS constructor. */
ZV_EXPORT object_socket_t *
create_object_socket_appropriate_neg(object_socket_t *object, void *context, const char *host,
                                     uint16_t port, SSL_CTX *ctx, const char *proxy_host,
                                     uint16_t proxy_port, uint64_t *bandwidth, char *errbuf,
                                     object_socket_proxy_auth_t *auth, uint32_t verify);

/*
 * Reads one HTTP header from |sock| into |buf| (|size| bytes; NULL uses a
 * local 512-byte buffer) without consuming any byte after its blank line.
 * Interim replies (100 and 102) and their bodies are skipped. On success the
 * buffer holds the header with its final "\r\n\r\n", terminated.
 * Returns 0; EINVAL for a NULL |sock|, a |size| below 2, or a text that does
 * not start like an HTTP request or reply; ERANGE when the header does not
 * fit; the socket's read error (logged as "Error %d received while reading an
 * HTTP header"; ETIMEDOUT when the peer closed).
 */
ZV_EXPORT int read_http_header_clean(object_socket_t *sock, char *buf, size_t size);

/*
 * Reads from |sock| into |buf| (|size| bytes) until the data holds
 * "\r\n\r\n". The header is terminated where its blank line starts;
 * |*header_length| gets its length, |*body_start| the offset after the blank
 * line and |*body_length| the number of bytes read beyond it (the start of
 * the body, still in |buf|). Any of the three pointers may be NULL.
 * Returns 1; 0 on a read error (logged) or when the buffer fills first.
 */
ZV_EXPORT int read_http_header(object_socket_t *sock, char *buf, size_t size, size_t *header_length,
                               size_t *body_start, size_t *body_length);

/*
 * Splits |text| in place at |separator|: for each following argument (a
 * char ** ended by NULL) skips separators, stores the position and ends the
 * piece at the next separator; stops when no separator remains. Returns the
 * number of positions stored.
 */
ZV_EXPORT int split_head_params(char *text, char separator, ...);

/*
 * Formats |fmt| into |errbuf| (at least ZV_SOCKET_ERROR_BUFFER_SIZE bytes;
 * NULL uses a local buffer), at most 511 characters, and logs it as "HTTP
 * socket error: %s". With a |counter| (one process-wide counter per call
 * site) the counter is incremented and the text logged at level LOG only on
 * the 1st, 2nd, 4th, 8th, ... occurrence, otherwise at debug level.
 */
ZV_EXPORT void sprintf_socket_error_string(char *errbuf, unsigned int *counter, const char *fmt,
                                           ...) ZV_PRINTF(3, 4);

ZV_END_DECLS

#endif /* HTTP_SOCKET_CLASSES_H */
