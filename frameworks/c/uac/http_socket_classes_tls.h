/*
 * http_socket_classes_tls.h - the OpenSSL contexts that the TLS socket class
 * (http_socket_classes.h) runs its handshakes with, and the certificate
 * authorities such a context trusts.
 *
 * Contexts are built before use and then shared read-only by the sockets
 * that use them. The report counter of zv_http_set_ssl_ctx_ca is
 * process-wide and only thins the log.
 */
#ifndef HTTP_SOCKET_CLASSES_TLS_H
#define HTTP_SOCKET_CLASSES_TLS_H

#include <openssl/ssl.h>
#include <stddef.h>

#include "http_socket_classes.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Protocol numbers (option sets name them "tlsv1:3;tlsv1.1:4;tlsv1.2:5;"). */
#define ZV_SSL_PROTOCOL_TLSV1 3   /* TLS 1.0 and later */
#define ZV_SSL_PROTOCOL_TLSV1_1 4 /* TLS 1.1 and later */
#define ZV_SSL_PROTOCOL_TLSV1_2 5 /* TLS 1.2 only */

/* The system's CA bundle: the trust store of the NULL or empty authority source. */
#define ZV_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"

/* Room of the text of _compile_ssl_errors (bytes, terminator included). */
#define ZV_SSL_ERRORS_TEXT_SIZE 128

/*
 * Builds a new OpenSSL context for protocol |type| (ZV_SSL_PROTOCOL_*) with
 * the cipher list |cipher_list| (NULL, "" or "default" keep OpenSSL's list).
 *
 * |cert_file| names a PEM certificate. When a chain file lies beside it (the
 * name with a final ".cert" or ".pem" replaced by ".chain", or ".chain"
 * appended) the chain is loaded first and the certificate file, when it
 * exists, then replaces the leaf; a chain alone also serves. |key_file| is
 * the PEM private key, which must belong to the certificate. With both
 * |cert_file| and |key_file| NULL or empty the context has no certificate of
 * its own (for clients).
 *
 * Returns the context, which the caller releases with zv_ssl_release_ctx;
 * NULL for an unknown |type| ("Unknown handshake type: %u" at ERR), a
 * refused cipher list ("Invalid SSL Cipher List: %s"), or a certificate or
 * key that cannot be loaded or do not match; the reason is written into
 * |errbuf| (ZV_SOCKET_ERROR_BUFFER_SIZE bytes, may be NULL) and logged.
 */
ZV_EXPORT SSL_CTX *zv_ssl_build_ctx(const char *cert_file, const char *key_file, unsigned int type,
                                    const char *cipher_list, char *errbuf);

/* Frees |ctx| (NULL is ignored). Sockets made with it keep their own reference. */
ZV_EXPORT void zv_ssl_release_ctx(SSL_CTX *ctx);

/*
 * Loads the certificate authorities |ctx| trusts from |source| and switches
 * peer verification (SSL_VERIFY_PEER) on, so that client connections check
 * the server's chain and host name (http_socket_classes.h):
 *   NULL or ""  the system's trust store (OpenSSL's default verify paths:
 *               ZV_SYSTEM_CA_BUNDLE and the hashed system directory);
 *   "-"         the built-in table of public root certificates (generated at
 *               build time from the system's CA certificates; a build without
 *               the generated table loads ZV_SYSTEM_CA_BUNDLE at run time);
 *   a directory of hashed certificates ("<hash>.0" names);
 *   a PEM file holding one or more certificates.
 * Returns 0; EINVAL for a NULL |ctx| or when the authorities cannot be
 * loaded (reported into |errbuf| as "SSL Certificate Authority:  %s");
 * ENOMEM.
 */
ZV_EXPORT int zv_http_set_ssl_ctx_ca(SSL_CTX *ctx, const char *source, char *errbuf);

/*
 * Adds the certificates of an authority table to |ctx|'s store: |data| of
 * |length| bytes is a zlib stream that inflates to exactly |inflated_size|
 * bytes of records {length: unsigned 16-bit big-endian; that many bytes of
 * DER}. A record that does not decode logs "Unable to decode cert %d" with
 * its index and is skipped. |added| (may be NULL) receives the number of
 * certificates added. Peer verification is left as it is.
 * Returns 0; EINVAL for NULL arguments, a stream that does not inflate
 * ("Unable to decompress cert table") or a context without store ("Unable
 * to open cert store"); ENOMEM.
 */
ZV_EXPORT int zv_ssl_ctx_add_cert_table(SSL_CTX *ctx, const unsigned char *data, size_t length,
                                        size_t inflated_size, int *added);

ZV_END_DECLS

#ifdef __cplusplus
namespace uac_tls_detail {

/*
 * Writes the codes of the queued OpenSSL errors into |buf|
 * (ZV_SSL_ERRORS_TEXT_SIZE bytes) as "%ld", separated by ", ", the last two
 * by " and" ("1, 2 and3"), or "none"; the queue is emptied. Returns |buf|.
 */
char *_compile_ssl_errors(char *buf);

} // namespace uac_tls_detail
#endif

#endif /* HTTP_SOCKET_CLASSES_TLS_H */
