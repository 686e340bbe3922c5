/*
 * http_socket_classes_tls.cpp - OpenSSL contexts and their certificate
 * authorities.
 */
#include "http_socket_classes_tls.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include "zv_log.h"
#include "zv_str.h"

using uac_tls_detail::_compile_ssl_errors;

namespace {

#ifdef ZV_HAVE_CERT_LIST
// Generated at build time from the system's CA certificates: defines
// _cert_list and _cert_list_inflated_size.
#include "http_socket_classes_cert_list.inc"
#endif

// Room for a chain file's path, counting the ".chain" ending and the terminator; zv_ssl_build_ctx
// refuses a certificate name that would need more.
const size_t k_path_size = 2048;

// A directory also counts as existing, and any stat failure, such as a missing search permission,
// counts as absent.
bool file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool is_empty(const char *text) {
    return !text || !*text;
}

// The chain file beside |cert_file|; false when the name does not fit.
bool chain_file_name(const char *cert_file, char *out, size_t size) {
    size_t len = strlen(cert_file);
    // Counts the bytes that stay in front of ".chain": "a.cert" has length 6 and keeps 1, giving
    // "a.chain", while "server" keeps all 6, giving "server.chain".
    size_t keep = len;
    if (zv_str_tail_cmp(cert_file, ".cert") == 0)
        keep = len - 5;
    else if (zv_str_tail_cmp(cert_file, ".pem") == 0)
        keep = len - 4;
    if (keep + strlen(".chain") + 1 > size)
        return false;
    memcpy(out, cert_file, keep);
    // The extra byte copies the literal's terminator, which the size test above has already
    // counted.
    memcpy(out + keep, ".chain", strlen(".chain") + 1);
    return true;
}

// Null names become empty strings because passing NULL to a %s conversion is undefined.
void construction_failed(char *errbuf, const char *what, const char *cert_file,
                         const char *key_file) {
    sprintf_socket_error_string(
        errbuf, nullptr, "SSL context construction errstr=\"%s\" cert_file=\"%s\" key_file=\"%s\"",
        what, cert_file ? cert_file : "", key_file ? key_file : "");
}

// Reports every queued OpenSSL error of an authority load.
void report_ca_errors(char *errbuf) {
    static unsigned int s_counter = 0;
    unsigned long code;
    bool any = false;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        sprintf_socket_error_string(errbuf, &s_counter, "SSL Certificate Authority:  %s", text);
        any = true;
    }
    // A failed load can leave the queue empty, so this keeps the failure from going unreported.
    if (!any)
        sprintf_socket_error_string(errbuf, &s_counter, "SSL Certificate Authority: Unknown error");
}

} // namespace

char *uac_tls_detail::_compile_ssl_errors(char *buf) {
    if (!buf)
        return buf;
    long codes[32];
    int count = 0;
    unsigned long code;
    // The loop runs on after the array is full: codes past the 32nd are dropped, but the queue
    // still ends up empty.
    while ((code = ERR_get_error()) != 0)
        if (count < (int)(sizeof(codes) / sizeof(codes[0])))
            codes[count++] = (long)code;
    size_t pos = 0;
    buf[0] = '\0';
    if (count == 0) {
        zv_str_to(buf, "none", ZV_SSL_ERRORS_TEXT_SIZE, &pos);
        return buf;
    }
    for (int i = 0; i < count; ++i) {
        const char *sep = i == 0 ? "" : (i == count - 1 ? " and" : ", ");
        // A non-zero result ends the list early, and the text gathered so far is returned.
        if (zv_str_printf_to(buf, ZV_SSL_ERRORS_TEXT_SIZE, &pos, "%s%ld", sep, codes[i]) != 0)
            break;
    }
    return buf;
}

SSL_CTX *zv_ssl_build_ctx(const char *cert_file, const char *key_file, unsigned int type,
                          const char *cipher_list, char *errbuf) {
    int min_version;
    int max_version = 0; // the highest OpenSSL offers
    switch (type) {
    case ZV_SSL_PROTOCOL_TLSV1:
        min_version = TLS1_VERSION;
        break;
    case ZV_SSL_PROTOCOL_TLSV1_1:
        min_version = TLS1_1_VERSION;
        break;
    case ZV_SSL_PROTOCOL_TLSV1_2:
        // Equal lower and upper bounds shut out TLS 1.3; the other two types leave the upper end
        // open.
        min_version = TLS1_2_VERSION;
        max_version = TLS1_2_VERSION;
        break;
    default:
        zv_err("Unknown handshake type: %u", type);
        return nullptr;
    }
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        ERR_clear_error();
        construction_failed(errbuf, "SSL_CTX_new() failed", cert_file, key_file);
        return nullptr;
    }
    // Shared exit for failures once the context exists. A null |what| means the caller has already
    // written its own message. Clearing the queue matters because leftover errors could be
    // mistaken for the result of a later OpenSSL call on this thread.
    auto fail = [&](const char *what) -> SSL_CTX * {
        if (what)
            construction_failed(errbuf, what, cert_file, key_file);
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    };

    // This list governs TLS 1.2 and below; OpenSSL configures TLS 1.3 suites separately, so they
    // stay at their defaults.
    if (!is_empty(cipher_list) && strcmp(cipher_list, "default") != 0 &&
        SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) {
        sprintf_socket_error_string(errbuf, nullptr, "Invalid SSL Cipher List: %s", cipher_list);
        return fail(nullptr);
    }

    // One name alone is enough to enter, and then both are required: a key without a certificate
    // fails at the certificate step, a certificate without a key at the key step.
    if (!is_empty(cert_file) || !is_empty(key_file)) {
        char errors[ZV_SSL_ERRORS_TEXT_SIZE];
        bool chain_loaded = false;
        if (!is_empty(cert_file)) {
            char chain[k_path_size];
            if (!chain_file_name(cert_file, chain, sizeof(chain)))
                return fail("certificate file name too long");
            if (file_exists(chain)) {
                if (SSL_CTX_use_certificate_chain_file(ctx, chain) != 1) {
                    // Formatting the codes also empties the error queue, so they appear only in
                    // this log line.
                    zv_err("Unable to load certificate chain file %s.  Errors: %s", chain,
                           _compile_ssl_errors(errors));
                    return fail("SSL_CTX_use_certificate_chain_file failed");
                }
                chain_loaded = true;
                if (zv_dbg_level() >= 1)
                    zv_dbg("Certificate chain file %s loaded.", chain);
            } else if (zv_dbg_level() >= 2) {
                zv_dbg("Certificate chain file %s not found.  Checking for cert file instead",
                       chain);
            }
        }
        if (!is_empty(cert_file) && file_exists(cert_file)) {
            if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1) {
                zv_err("Unable to load certificate file %s.  Errors: %s", cert_file,
                       _compile_ssl_errors(errors));
                return fail("SSL_CTX_use_certificate_file failed");
            }
        } else if (!chain_loaded) {
            return fail("SSL_CTX_use_certificate_file failed");
        }
        // The key comes after the certificate so that OpenSSL can compare it with the one already
        // loaded.
        if (is_empty(key_file) || SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1)
            return fail("SSL_CTX_use_PrivateKey_file failed");
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail("SSL_CTX_check_private_key failed");
    }

    if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max_version) != 1)
        return fail("SSL_CTX_set_proto_version failed");
    if (zv_dbg_level() > 0)
        zv_dbg("http_build_ssl_ctx success cert_file=\"%s\" key_file=\"%s\"",
               cert_file ? cert_file : "", key_file ? key_file : "");
    return ctx;
}

void zv_ssl_release_ctx(SSL_CTX *ctx) {
    SSL_CTX_free(ctx);
}

int zv_ssl_ctx_add_cert_table(SSL_CTX *ctx, const unsigned char *data, size_t length,
                              size_t inflated_size, int *added) {
    // Set before the argument checks, so the caller reads a defined count on every error return.
    if (added)
        *added = 0;
    if (!ctx || !data || length == 0 || inflated_size == 0)
        return EINVAL;
    auto *table = static_cast<unsigned char *>(malloc(inflated_size));
    if (!table)
        return ENOMEM;
    uLongf out_len = (uLongf)inflated_size;
    // |out_len| goes in as the capacity and comes back as the bytes produced. A longer stream
    // fails in uncompress and a shorter one fails the comparison, so only an exact fit passes.
    if (uncompress(table, &out_len, data, (uLong)length) != Z_OK || out_len != inflated_size) {
        zv_err("Unable to decompress cert table");
        free(table);
        return EINVAL;
    }
    // The store still belongs to |ctx|; no reference is taken here, so it must not be freed.
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (!store) {
        zv_err("Unable to open cert store");
        free(table);
        return EINVAL;
    }
    int count = 0;
    int index = 0;
    size_t pos = 0;
    while (pos + 2 <= out_len) {
        // Big-endian length: bytes 0x04 0xD2 give 4 * 256 + 210 = 1234.
        size_t rec = ((size_t)table[pos] << 8) | table[pos + 1];
        pos += 2;
        // Subtracting cannot wrap, since |pos| is at most |out_len| here. An overlong length
        // leaves no way to find the next record, so the walk stops instead of skipping.
        if (rec > out_len - pos) {
            zv_log("Unable to decode cert %d", index);
            break;
        }
        // d2i_X509 advances the pointer it is given, hence the copy. Comparing it with the
        // record's end rejects a certificate followed by stray bytes.
        const unsigned char *p = table + pos;
        X509 *cert = d2i_X509(nullptr, &p, (long)rec);
        if (!cert || p != table + pos + rec) {
            zv_log("Unable to decode cert %d", index);
        } else if (X509_STORE_add_cert(store, cert) == 1) {
            ++count;
        } else {
            zv_log("Unable to decode cert %d", index);
        }
        // The store holds its own reference to an added certificate, so this drops only the local
        // one; NULL is accepted.
        X509_free(cert);
        ERR_clear_error();
        // Stepping by the stated length, not by |p|, keeps the walk aligned after a record that
        // failed to decode.
        pos += rec;
        ++index;
    }
    free(table);
    if (added)
        *added = count;
    return 0;
}

// Each failure returns before verification is switched on, leaving the context's earlier mode in
// place. Authorities add to those already in the store rather than replacing them.
int zv_http_set_ssl_ctx_ca(SSL_CTX *ctx, const char *source, char *errbuf) {
    if (!ctx)
        return EINVAL;
    if (is_empty(source)) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            report_ca_errors(errbuf);
            return EINVAL;
        }
    } else if (strcmp(source, "-") == 0) {
#ifdef ZV_HAVE_CERT_LIST
        int r = zv_ssl_ctx_add_cert_table(ctx, _cert_list, sizeof(_cert_list),
                                          _cert_list_inflated_size, nullptr);
        if (r != 0)
            return r;
#else
        if (SSL_CTX_load_verify_locations(ctx, ZV_SYSTEM_CA_BUNDLE, nullptr) != 1) {
            report_ca_errors(errbuf);
            return EINVAL;
        }
#endif
    } else {
        struct stat st;
        if (stat(source, &st) != 0) {
            // Saved at once because later calls may overwrite errno.
            int err = errno;
            sprintf_socket_error_string(errbuf, nullptr, "SSL Certificate Authority:  %s: %s",
                                        source, strerror(err));
            return EINVAL;
        }
        // A directory is only registered here and searched by hash during verification, so success
        // does not prove that it holds a usable certificate; a PEM file is read immediately.
        int r = S_ISDIR(st.st_mode) ? SSL_CTX_load_verify_locations(ctx, nullptr, source)
                                    : SSL_CTX_load_verify_locations(ctx, source, nullptr);
        if (r != 1) {
            report_ca_errors(errbuf);
            return EINVAL;
        }
    }
    // Trusting authorities only makes sense when peers are checked against them.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return 0;
}
