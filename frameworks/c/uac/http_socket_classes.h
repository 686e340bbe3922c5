/*
 * http_socket_classes.h - one interface for HTTP clients and servers over
 * plain TCP and TLS connections, and the HTTP CONNECT tunnel through a proxy.
 * The readers that take an HTTP header off such a socket are in
 * http_headers.h; the record and the class table in http_socket_types.h.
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

#include "http_headers.h"
#include "http_socket_types.h"
#include "uac_object.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The class tables (completed on first construction). */
extern object_socket_vftbl_t object_socket_vftbl;
extern object_socket_vftbl_t object_socket_TCP_vftbl;
extern object_socket_vftbl_t object_socket_SSL_vftbl;

/* The methods, as they sit in the class tables (see object_socket_vftbl_t). */
int object_socket_TCP_read(object_socket_t *self, void *buf, size_t size, size_t *count);
int object_socket_TCP_write(object_socket_t *self, const void *data, size_t length, size_t *count);
int object_socket_SSL_read(object_socket_t *self, void *buf, size_t size, size_t *count);
int object_socket_SSL_write(object_socket_t *self, const void *data, size_t length, size_t *count);
uint64_t *object_socket_set_max_bandwidth(object_socket_t *self, uint64_t value);
const char *object_socket_remote_address(object_socket_t *self);
const char *object_socket_local_address(object_socket_t *self);
const char *object_socket_TCP_get_lead_in(object_socket_t *self);
const char *object_socket_SSL_get_lead_in(object_socket_t *self);
int object_socket_TCP_set_linger(object_socket_t *self, int seconds);
int object_socket_TCP_shutdown(object_socket_t *self);
int object_socket_SSL_shutdown(object_socket_t *self);
void object_socket_set_traffic_callback(object_socket_t *self,
                                        object_socket_traffic_callback_t *record, void *user_data);
int object_socket_TCP_select(object_socket_t *self, int for_write, int seconds);
int object_socket_SSL_handshake(object_socket_t *self, SSL_CTX *ctx, int server, char *errbuf);

/*
 * Constructors. Each takes |object|, caller storage for a whole zeroed
 * object_socket_t, or NULL to have one allocated (then object_destroy frees
 * it), and an optional |errbuf| of at least ZV_SOCKET_ERROR_BUFFER_SIZE
 * bytes that receives the text of the last failure. On failure they return
 * NULL and leave nothing open that they created.
 */

/* Sets the class table of the abstract class (completing it), |context| and |bandwidth|. */
object_socket_t *create_object_socket(object_socket_t *object, void *context, uint64_t *bandwidth);

/*
 * A TCP socket over the connected descriptor |fd|, which the object owns
 * from now on (shut down and closed on destruction). NULL for |fd| -1 or
 * when no memory can be had.
 */
object_socket_t *create_object_socket_TCP(object_socket_t *object, void *context, int fd,
                                          uint64_t *bandwidth, char *errbuf);
/* As create_object_socket_TCP; the descriptor stays the caller's. */
object_socket_t *create_object_socket_TCP_existing(object_socket_t *object, void *context, int fd,
                                                   uint64_t *bandwidth, char *errbuf);
/*
 * A TCP socket connected over IPv4 to |host|:|port|. NULL when the host does
 * not resolve, the port is 0 or the connection fails.
 */
object_socket_t *create_object_socket_TCP_bound(object_socket_t *object, void *context,
                                                const char *host, uint16_t port,
                                                uint64_t *bandwidth, char *errbuf);
/*
 * A TLS socket over the connected descriptor |fd| after a completed
 * handshake with |ctx| (server side when |server| is non-zero). The object
 * owns |fd| from the call on: a failed handshake closes it (the report names
 * the TLS error). NULL for |fd| -1, without memory or when the handshake fails.
 */
object_socket_t *create_object_socket_SSL(object_socket_t *object, void *context, int fd,
                                          SSL_CTX *ctx, int server, uint64_t *bandwidth,
                                          char *errbuf);
/* A TLS socket wrapping the caller's connected |ssl| on |fd|; both stay the caller's. */
object_socket_t *create_object_socket_SSL_existing(object_socket_t *object, void *context, int fd,
                                                   SSL *ssl, uint64_t *bandwidth);

/*
 * A TCP socket carrying an HTTP CONNECT tunnel through the proxy
 * |proxy_host|:|proxy_port| to |host|:|port|. |auth| (may be NULL) answers
 * a 401 or 407 challenge once (see object_socket_proxy_auth_fn_t). A host
 * holding CR or LF is refused, and so is extra header text that is not a
 * sequence of whole "\r\n"-ended lines (a missing final "\r\n" is added).
 * When a retry reconnects, the object given is destroyed (not freed) and the
 * socket returned is a new heap object. NULL on any failure.
 */
object_socket_t *create_object_socket_TCP_proxy_tunneled(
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
object_socket_t *create_object_socket_SSL_bound(object_socket_t *object, void *context,
                                                const char *host, uint16_t port, SSL_CTX *ctx,
                                                const char *proxy_host, uint16_t proxy_port,
                                                uint64_t *bandwidth, char *errbuf,
                                                object_socket_proxy_auth_t *auth, uint32_t verify);

/*
 * TLS (through the proxy when one is given) when |ctx| is given; otherwise
 * a plain TCP connection to the proxy when |proxy_host| is non-empty, else
 * to |host|:|port|. The TLS connection checks the host as
 * create_object_socket_SSL_bound with no verification flags.
 */
object_socket_t *create_object_socket_appropriate(object_socket_t *object, void *context,
                                                  const char *host, uint16_t port, SSL_CTX *ctx,
                                                  const char *proxy_host, uint16_t proxy_port,
                                                  uint64_t *bandwidth, char *errbuf);
/* As create_object_socket_appropriate, passing |auth| and |verify| to the TLS constructor. */
object_socket_t *create_object_socket_appropriate_neg(object_socket_t *object, void *context,
                                                      const char *host, uint16_t port, SSL_CTX *ctx,
                                                      const char *proxy_host, uint16_t proxy_port,
                                                      uint64_t *bandwidth, char *errbuf,
                                                      object_socket_proxy_auth_t *auth,
                                                      uint32_t verify);

/*
 * Formats |fmt| into |errbuf| (at least ZV_SOCKET_ERROR_BUFFER_SIZE bytes;
 * NULL uses a local buffer), at most 511 characters, and logs it as "HTTP
 * socket error: %s". With a |counter| (one process-wide counter per call
 * site) the counter is incremented atomically (any thread may call) and the
 * text logged at level LOG only on the 1st, 2nd, 4th, 8th, ... occurrence,
 * otherwise at debug level.
 */
void sprintf_socket_error_string(char *errbuf, unsigned int *counter, const char *fmt, ...)
    ZV_PRINTF(3, 4);

ZV_END_DECLS

#endif /* HTTP_SOCKET_CLASSES_H */
