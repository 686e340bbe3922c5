/*
 * zv_rsa.h - RSA key pairs in PEM files, PKCS #1 version 1.5 signatures and
 * their verification; the console workflow that makes and uses the key pair
 * of a bearer-token access key.
 *
 * Key files: the private key at a path the caller chooses, unencrypted PEM in
 * the traditional "RSA PRIVATE KEY" form, created with permission bits 0600
 * (never wider, not even for a moment); the public key beside it at the same
 * path followed by ".pub", in PEM SubjectPublicKeyInfo ("PUBLIC KEY") form.
 * Public keys travel as PEM text of at most ZV_RSA_PEM_SIZE bytes.
 *
 * Keys are OpenSSL EVP_PKEY objects holding RSA keys; the caller frees them
 * with EVP_PKEY_free. Console messages go to standard error. Error texts
 * handed out through an |err| variable point at a per-thread buffer (see
 * zv_crypto.h) or at a constant text.
 */
#ifndef ZV_RSA_H
#define ZV_RSA_H

#include <openssl/types.h>
#include <stddef.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* Size of a public-key text buffer (bytes, terminator included). */
#define ZV_RSA_PEM_SIZE 4096
/* Size of the Base64 signature buffer of zv_rsa_sign (bytes). */
#define ZV_RSA_SIG_TEXT_SIZE 4096
/* Suffix of the public-key file beside a private key. */
#define ZV_RSA_PUB_SUFFIX ".pub"

/*
 * Generates an RSA key of |bits| bits (1024, 2048, 4096, 8192 or 16384) with
 * public exponent 65537 into |*key| and writes its public half as PEM text,
 * terminated, into |pem| (ZV_RSA_PEM_SIZE bytes).
 * Returns 0; EINVAL for a NULL argument or another |bits| value (the message
 * "\nInvalid RSA key length specified. Key length must be a power of 2 and
 * greater than 512 bytes.\n" goes to standard error), or a failed generation
 * or encoding (|*err| receives OpenSSL's text, |*key| is NULL).
 */
ZV_EXPORT int zv_rsa_generate_key(EVP_PKEY **key, int bits, char *pem, const char **err);

/*
 * Writes the public half of |key| as PEM text, terminated, into |pem|
 * (ZV_RSA_PEM_SIZE bytes). Returns 0; EINVAL for a NULL argument, a key that
 * is not RSA, a failed encoding or a text that does not fit (|*err| set when
 * |err| is given).
 */
ZV_EXPORT int zv_rsa_generate_public_key(EVP_PKEY *key, char *pem, const char **err);

/*
 * Reads the file |private_path| followed by ".pub" and writes the RSA public
 * key it holds as PEM text, terminated, into |pem| (ZV_RSA_PEM_SIZE bytes).
 * Returns 0; EINVAL for a NULL argument, a missing or unreadable file, or a
 * file that holds no RSA public key.
 */
ZV_EXPORT int zv_rsa_find_public_key(const char *private_path, char *pem);

/*
 * Reads the unencrypted RSA private key at |path| into |*key| (free with
 * EVP_PKEY_free). Returns 0; ENOENT (or the open's errno) when the file
 * cannot be opened; EINVAL for a NULL argument or a file that holds no RSA
 * private key.
 */
ZV_EXPORT int zv_rsa_read_private_key(const char *path, EVP_PKEY **key);

/*
 * Writes the key files of |key| at |path|.
 * With |write_private|: removes |path| and creates it anew with permission
 * bits 0600 (exclusive create, no symbolic link followed), holding the
 * private key. Then, when |write_public| or |no_stored_public| is set:
 * removes |path| followed by ".pub" and writes the public key there.
 * Returns 0; EINVAL with one of the messages "\nUnable to open pem file to
 * write private key.\n", "\nUnable to write private key to pem file.\n",
 * "\nUnable to open pem file to write public key.\n", "\nUnable to write
 * public key to pem file.\n" on standard error, or for a NULL argument.
 */
ZV_EXPORT int zv_rsa_write_pem_files(EVP_PKEY *key, const char *path, int write_public,
                                     int write_private, int no_stored_public);

/*
 * Signs the terminated |text| with the RSA private |key|: digest with |md|,
 * PKCS #1 version 1.5 signature, standard Base64.
 * |bits| must be 1024, 2048, 4096, 8192 or 16384 (else the message
 * "\nInvalid RSA key length specified. Key length must be a power of 2 and
 * greater than 128 bytes.\n" on standard error and EINVAL).
 * On success |*signature| receives a heap copy of the Base64 text (free with
 * free()), and |*public_pem|, when it is NULL on entry, a heap copy of the
 * key's public PEM text (free with free()).
 * Returns 0; EINVAL for a NULL |text|, |key|, |public_pem|, |signature| or
 * |md|, a failed public-key encoding ("\nUnable to generate the public key
 * when signing data.\n" on standard error) or signature (|*err| set); the
 * digest's code; the Base64 encoder's code (|*err| -> "Failed to encode
 * signature to base64."); ENOMEM.
 */
ZV_EXPORT int zv_rsa_sign(const char *text, EVP_PKEY *key, char **public_pem, char **signature,
                          int bits, const EVP_MD *md, const char **err);

/*
 * Verifies the raw |sig_len| bytes of |signature| over the digest with |md|
 * of the |text_len| bytes of |text|, with the RSA public key in the PEM text
 * |public_pem| (SubjectPublicKeyInfo form), PKCS #1 version 1.5.
 * Returns 0 when it verifies; EINVAL for a NULL |text|, |md| or |err|, a
 * NULL |public_pem| or |signature|, an unreadable or non-RSA key, or a
 * signature that does not verify (|*err| receives OpenSSL's text).
 */
ZV_EXPORT int zv_rsa_verify_signature(const void *text, size_t text_len, const char *public_pem,
                                      const unsigned char *signature, size_t sig_len,
                                      const EVP_MD *md, const char **err);

/*
 * The console workflow that signs |text| for the access key |access_key|
 * with the key pair at |private_path| (and |private_path|.pub), asking on
 * standard error and reading one answer character (and the rest of its line)
 * from standard input:
 *  - without |*create_private| the private key file is read; a file that
 *    opens but holds no RSA private key prints "\n%s contains an invalid
 *    key.\n" and returns 0 with nothing signed;
 *  - a private key whose public half differs from |public_pem| (|pem_len|
 *    bytes, may be NULL) or from the stored public key asks "\nThe stored
 *    public key is invalid. Do you want to overwrite? Y/N: ";
 *  - a private key without a known public key asks "\nA public key does not
 *    exist for access-key %s, ..."; no private key but a known public key
 *    asks "\nA public key exists for access-key %s, ..." before a new pair is
 *    generated ("\nGenerating new keypair.\n", |bits| bits) and its public
 *    PEM text handed out in |*public_out| (NULL on entry; heap, free with
 *    free()); otherwise zv_rsa_sign fills |*public_out| when it is NULL;
 *  - any answer but Y or y ends with 22 ("\nWill not regenerate a new
 *    keypair.\n" for the key-pair questions);
 *  - the key files are then written as |*write_public| and |*create_private|
 *    say (zv_rsa_write_pem_files) and |text| signed (zv_rsa_sign) into
 *    |*signature|.
 * Must run on one thread; reads the process's standard input.
 * Returns 0 (also when nothing was signed, see above); EINVAL; the codes of
 * zv_rsa_generate_key, zv_rsa_write_pem_files and zv_rsa_sign.
 */
ZV_EXPORT int zv_rsa_bearer_sign(const char *text, const char *access_key, const char *private_path,
                                 const char *public_pem, size_t pem_len, int *create_private,
                                 int *write_public, char **signature, char **public_out, int bits,
                                 const EVP_MD *md, const char **err);

ZV_END_DECLS

#endif /* ZV_RSA_H */
