/*
 * http_socket_classes_certgen.c - build-time generator of the built-in
 * authority table.
 *
 *   http_socket_classes_certgen BUNDLE.pem OUTPUT.inc
 *
 * Reads every PEM certificate of BUNDLE, writes the records {length:
 * unsigned 16-bit big-endian; DER} one after the other, compresses them with
 * zlib and writes OUTPUT as C source defining _cert_list (the stream) and
 * _cert_list_inflated_size. The output is written to a temporary name and
 * renamed, so an interrupted build never leaves half a table behind.
 * Exit status 0 on success, 1 on any failure (with a message on stderr).
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BUNDLE.pem OUTPUT.inc\n", argv[0]);
        return 1;
    }
    FILE *in = fopen(argv[1], "r");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    size_t cap = 1 << 20, len = 0;
    unsigned char *records = malloc(cap);
    if (!records) {
        fclose(in);
        return 1;
    }
    int count = 0;
    X509 *cert;
    while ((cert = PEM_read_X509(in, NULL, NULL, NULL)) != NULL) {
        unsigned char *der = NULL;
        int n = i2d_X509(cert, &der);
        X509_free(cert);
        if (n <= 0 || n > 0xffff) {
            OPENSSL_free(der);
            continue;
        }
        while (len + 2 + (size_t)n > cap) {
            unsigned char *bigger = realloc(records, cap * 2);
            if (!bigger) {
                OPENSSL_free(der);
                free(records);
                fclose(in);
                return 1;
            }
            records = bigger;
            cap *= 2;
        }
        records[len] = (unsigned char)(n >> 8);
        records[len + 1] = (unsigned char)(n & 0xff);
        memcpy(records + len + 2, der, (size_t)n);
        len += 2 + (size_t)n;
        OPENSSL_free(der);
        ++count;
    }
    ERR_clear_error();
    fclose(in);
    if (count == 0) {
        fprintf(stderr, "%s: no certificates\n", argv[1]);
        free(records);
        return 1;
    }
    uLongf zlen = compressBound((uLong)len);
    unsigned char *z = malloc(zlen);
    if (!z || compress2(z, &zlen, records, (uLong)len, 9) != Z_OK) {
        fprintf(stderr, "compression failed\n");
        free(z);
        free(records);
        return 1;
    }
    free(records);

    size_t tmp_len = strlen(argv[2]) + 5;
    char *tmp = malloc(tmp_len);
    if (!tmp) {
        free(z);
        return 1;
    }
    snprintf(tmp, tmp_len, "%s.tmp", argv[2]);
    FILE *out = fopen(tmp, "w");
    if (!out) {
        perror(tmp);
        free(tmp);
        free(z);
        return 1;
    }
    int ok = fprintf(out, "/* Generated from %s (%d certificates); do not edit. */\n", argv[1],
                     count) > 0;
    ok = ok && fprintf(out, "static const unsigned char _cert_list[] = {") > 0;
    for (uLongf i = 0; ok && i < zlen; ++i)
        ok = fprintf(out, "%s0x%02x,", i % 16 ? "" : "\n    ", z[i]) > 0;
    ok = ok && fprintf(out, "\n};\nstatic const size_t _cert_list_inflated_size = %zu;\n", len) > 0;
    ok = (fclose(out) == 0) && ok;
    free(z);
    if (!ok || rename(tmp, argv[2]) != 0) {
        perror(argv[2]);
        remove(tmp);
        free(tmp);
        return 1;
    }
    free(tmp);
    return 0;
}
