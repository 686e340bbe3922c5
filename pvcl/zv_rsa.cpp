/*
 * zv_rsa.cpp - RSA key files, signatures and the bearer-key console workflow.
 */
#include "zv_rsa.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "zv_crypto.h"
#include "zv_encode.h"

namespace {

// RSA keys are generated, read and written as PEM here, and used to sign texts and verify
// signatures. The bearer routine ties these steps together: it loads or generates the private key,
// compares its public half with the known copies, asks on the console before replacing anything,
// writes the files and then signs. Public keys are compared as text, so they are first brought
// into one form by encoding them again. Signing and verifying both digest the text first and must
// agree on digest method and padding. Smart pointers own OpenSSL objects until a function hands
// them to its caller.
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// The text is fetched even when err is NULL, since fetching it also clears the error queue.
void set_err(const char **err, const char *fallback) {
    const char *t = zv_crypto_error_text(fallback);
    if (err)
        *err = t;
}

bool valid_bits(int bits) {
    return bits == 1024 || bits == 2048 || bits == 4096 || bits == 8192 || bits == 16384;
}

// NULL counts as not RSA, so the result of a failed parse can be passed in without a check of its
// own.
bool is_rsa(const EVP_PKEY *key) {
    return key && EVP_PKEY_is_a(key, "RSA") == 1;
}

/* Never prompt for a key pass phrase: key files here are unencrypted. */
int no_password(char *, int, int, void *) {
    // An empty pass phrase makes reading an encrypted key fail, and the readers then report an
    // invalid key. With no callback at all, OpenSSL would ask on the terminal.
    return 0;
}

/* Copies the text written to a memory BIO into |out| (|size| bytes), terminated. */
int bio_to_text(BIO *bio, char *out, size_t size) {
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminator and lives as long as
    // the BIO, hence the copy. A text of exactly size bytes is refused because the terminator
    // needs one: a buffer of 100 takes at most 99 characters.
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || data == nullptr || static_cast<size_t>(n) >= size)
        return EINVAL;
    memcpy(out, data, static_cast<size_t>(n));
    out[n] = '\0';
    return 0;
}

/* Two PEM texts are the same key text when they agree up to trailing blanks. */
bool same_text(const char *a, size_t alen, const char *b) {
    // A zero byte is trimmed too, because the caller's length may include the terminator. "KEY", a
    // newline and a zero byte, with length 5, trims to 3 and equals a plain "KEY". Differences
    // inside the text, line breaks included, still count.
    auto trimmed = [](const char *s, size_t n) {
        while (n > 0 && (s[n - 1] == '\0' || s[n - 1] == '\n' || s[n - 1] == '\r' ||
                         s[n - 1] == ' ' || s[n - 1] == '\t'))
            --n;
        return n;
    };
    size_t la = trimmed(a, alen), lb = trimmed(b, strlen(b));
    return la == lb && memcmp(a, b, la) == 0;
}

/* Asks |prompt| on standard error; true for an answer of Y or y. */
bool ask_yes(const char *prompt) {
    fputs(prompt, stderr);
    fflush(stderr);
    int c = getchar();
    // The rest of the line is consumed so that it can't answer the next question: for "yes" the y
    // decides and "es" is dropped. End of input counts as no.
    if (c != '\n' && c != EOF) {
        int d;
        while ((d = getchar()) != '\n' && d != EOF) {
        }
    }
    return c == 'Y' || c == 'y';
}

/* Creates |path| anew (after removing it) with |mode|, refusing a link in its place. */
int create_exclusive(const char *path, mode_t mode) {
    // The old file has to go first, because O_EXCL accepts only a name that doesn't exist, and
    // open applies the mode only to a file it creates. The old content is lost from here on, even
    // when a later write fails.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace

int zv_rsa_generate_public_key(EVP_PKEY *key, char *pem, const char **err) {
    if (!is_rsa(key) || !pem) {
        set_err(err, "no RSA key");
        return EINVAL;
    }
    // The key is encoded in memory first, so the size limit of the caller's buffer is checked
    // before anything is copied into it.
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1 ||
        bio_to_text(bio.get(), pem, ZV_RSA_PEM_SIZE) != 0) {
        set_err(err, "cannot encode the public key");
        return EINVAL;
    }
    return 0;
}

int zv_rsa_generate_key(EVP_PKEY **key, int bits, char *pem, const char **err) {
    if (!key || !pem)
        return EINVAL;
    *key = nullptr;
    if (!valid_bits(bits)) {
        fputs("\nInvalid RSA key length specified. Key length must be a power of 2 and greater "
              "than 512 bytes.\n",
              stderr);
        return EINVAL;
    }
    pkey_ptr k(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!k) {
        set_err(err, "RSA key generation failed");
        return EINVAL;
    }
    // The key is released to the caller only after its public text has been made; on failure the
    // smart pointer frees it and the caller's variable stays NULL.
    int rc = zv_rsa_generate_public_key(k.get(), pem, err);
    if (rc != 0)
        return rc;
    *key = k.release();
    return 0;
}

int zv_rsa_find_public_key(const char *private_path, char *pem) {
    if (!private_path || !pem)
        return EINVAL;
    std::string path = std::string(private_path) + ZV_RSA_PUB_SUFFIX;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return EINVAL;
    // The file's key is parsed and encoded again rather than copied, so layout differences or
    // surrounding text in the file don't matter when it is compared with a derived key. A missing
    // file and an unusable one give the same EINVAL.
    pkey_ptr k(PEM_read_PUBKEY(f, nullptr, no_password, nullptr));
    fclose(f);
    // Parse errors are dropped here because a missing or bad public key is an ordinary outcome,
    // and a leftover entry would show up as the reason for a later failure.
    ERR_clear_error();
    if (!is_rsa(k.get()))
        return EINVAL;
    return zv_rsa_generate_public_key(k.get(), pem, nullptr);
}

int zv_rsa_read_private_key(const char *path, EVP_PKEY **key) {
    if (!path || !key)
        return EINVAL;
    *key = nullptr;
    FILE *f = fopen(path, "re");
    // zv_rsa_bearer_sign relies on this split: the open error means the file could not be opened,
    // while EINVAL below means its content is not a usable RSA key. The fallback keeps a failure
    // from returning 0.
    if (!f)
        return errno ? errno : ENOENT;
    pkey_ptr k(PEM_read_PrivateKey(f, nullptr, no_password, nullptr));
    fclose(f);
    ERR_clear_error();
    if (!is_rsa(k.get()))
        return EINVAL;
    *key = k.release();
    return 0;
}

int zv_rsa_write_pem_files(EVP_PKEY *key, const char *path, int write_public, int write_private,
                           int no_stored_public) {
    if (!is_rsa(key) || !path)
        return EINVAL;
    if (write_private) {
        // Created with 0600 from the start: the key is never readable by
        // others, not even between the write and a later permission change.
        int fd = create_exclusive(path, 0600);
        if (fd < 0) {
            fputs("\nUnable to open pem file to write private key.\n", stderr);
            return EINVAL;
        }
        // With BIO_CLOSE the BIO owns the descriptor and closes it when it is freed. Only when its
        // creation fails must the descriptor be closed by hand.
        bio_ptr out(BIO_new_fd(fd, BIO_CLOSE));
        if (!out) {
            close(fd);
            fputs("\nUnable to open pem file to write private key.\n", stderr);
            return EINVAL;
        }
        // This writes the traditional RSA form rather than PKCS#8. The NULL cipher and pass phrase
        // arguments leave it unencrypted, so the file mode is what restricts access.
        if (PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr,
                                                 nullptr) != 1 ||
            BIO_flush(out.get()) != 1) {
            ERR_clear_error();
            fputs("\nUnable to write private key to pem file.\n", stderr);
            return EINVAL;
        }
    }
    // The public file is also written without being asked for when none was found on disk. The
    // private file comes first, so a failure here leaves a new private key already in place.
    if (write_public || no_stored_public) {
        std::string pub = std::string(path) + ZV_RSA_PUB_SUFFIX;
        int fd = create_exclusive(pub.c_str(), 0644);
        if (fd < 0) {
            fputs("\nUnable to open pem file to write public key.\n", stderr);
            return EINVAL;
        }
        bio_ptr out(BIO_new_fd(fd, BIO_CLOSE));
        if (!out) {
            close(fd);
            fputs("\nUnable to open pem file to write public key.\n", stderr);
            return EINVAL;
        }
        if (PEM_write_bio_PUBKEY(out.get(), key) != 1 || BIO_flush(out.get()) != 1) {
            ERR_clear_error();
            fputs("\nUnable to write public key to pem file.\n", stderr);
            return EINVAL;
        }
    }
    return 0;
}

int zv_rsa_sign(const char *text, EVP_PKEY *key, char **public_pem, char **signature, int bits,
                const EVP_MD *md, const char **err) {
    if (!text || !key || !public_pem || !signature || !md)
        return EINVAL;
    // The size is needed again below, because the signing call takes a finished digest and its
    // length, not the text.
    int md_size = EVP_MD_get_size(md);
    if (md_size <= 0)
        return EINVAL;
    if (!valid_bits(bits)) {
        fputs("\nInvalid RSA key length specified. Key length must be a power of 2 and greater "
              "than 128 bytes.\n",
              stderr);
        return EINVAL;
    }
    char pem[ZV_RSA_PEM_SIZE];
    if (zv_rsa_generate_public_key(key, pem, err) != 0) {
        fputs("\nUnable to generate the public key when signing data.\n", stderr);
        return EINVAL;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    int rc = zv_digest_hash(text, strlen(text), nullptr, 0, md, digest, err);
    if (rc != 0)
        return rc;

    // The context signs a digest that was already computed. Naming the digest method makes the
    // PKCS#1 padding include its identifier, which the verifier expects. The first sign call, with
    // no output buffer, only reports the room needed: 256 bytes for a 2048-bit key.
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t sig_len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &sig_len, digest, static_cast<size_t>(md_size)) != 1) {
        set_err(err, "RSA signature failed");
        return EINVAL;
    }
    std::unique_ptr<unsigned char[]> sig(new (std::nothrow) unsigned char[sig_len]);
    if (!sig)
        return ENOMEM;
    // On entry sig_len is the room in the buffer, on return the real signature length, which is
    // what gets encoded. 256 bytes become 344 Base64 characters.
    if (EVP_PKEY_sign(ctx.get(), sig.get(), &sig_len, digest, static_cast<size_t>(md_size)) != 1) {
        set_err(err, "RSA signature failed");
        return EINVAL;
    }
    char b64[ZV_RSA_SIG_TEXT_SIZE];
    rc = zv_str_buf_to_base64(sig.get(), sig_len, b64, sizeof(b64));
    if (rc != 0) {
        if (err)
            *err = "Failed to encode signature to base64.";
        return rc;
    }
    // Both results are prepared before the signature is stored, so a failure on the way leaves the
    // caller's signature variable untouched. The caller frees the copies.
    char *sig_copy = strdup(b64);
    if (!sig_copy)
        return ENOMEM;
    // A text the caller already holds is kept, so the variable must be NULL or a valid string on
    // entry. After generating a pair, zv_rsa_bearer_sign arrives here with it set.
    if (*public_pem == nullptr) {
        *public_pem = strdup(pem);
        if (*public_pem == nullptr) {
            free(sig_copy);
            return ENOMEM;
        }
    }
    *signature = sig_copy;
    return 0;
}

int zv_rsa_verify_signature(const void *text, size_t text_len, const char *public_pem,
                            const unsigned char *signature, size_t sig_len, const EVP_MD *md,
                            const char **err) {
    if (!text || !md || !err)
        return EINVAL;
    // From here on err is known to be set, so a missing key or signature gets its own text instead
    // of only a code.
    if (!public_pem || !signature) {
        *err = "missing public key or signature";
        return EINVAL;
    }
    int md_size = EVP_MD_get_size(md);
    // The length -1 makes OpenSSL use the terminated length of the text; the BIO reads it in
    // place, so the text must outlive the BIO.
    bio_ptr in(BIO_new_mem_buf(public_pem, -1));
    pkey_ptr key(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, no_password, nullptr) : nullptr);
    if (!is_rsa(key.get()) || md_size <= 0) {
        set_err(err, "no RSA public key");
        return EINVAL;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    int rc = zv_digest_hash(text, text_len, nullptr, 0, md, digest, err);
    if (rc != 0)
        return EINVAL;
    // Padding and digest method repeat the settings of zv_rsa_sign; a change on one side alone
    // makes every signature fail.
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Only 1 means a valid signature. A mismatch gives 0 and other errors a negative value, so the
    // test is against 1 and not for non-zero.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_verify(ctx.get(), signature, sig_len, digest, static_cast<size_t>(md_size)) != 1) {
        set_err(err, "signature does not verify");
        return EINVAL;
    }
    return 0;
}

int zv_rsa_bearer_sign(const char *text, const char *access_key, const char *private_path,
                       const char *public_pem, size_t pem_len, int *create_private,
                       int *write_public, char **signature, char **public_out, int bits,
                       const EVP_MD *md, const char **err) {
    if (!text || !access_key || !private_path || !create_private || !write_public || !signature ||
        !public_out || !md)
        return EINVAL;

    pkey_ptr key;
    // A caller asking for a new private key skips the read, leaving key empty, and an empty key
    // selects the generating branch further down.
    if (!*create_private) {
        EVP_PKEY *k = nullptr;
        int rc = zv_rsa_read_private_key(private_path, &k);
        if (rc == EINVAL) {
            fprintf(stderr, "\n%s contains an invalid key.\n", private_path);
            return 0;
        }
        // Other read failures, such as a file that doesn't exist, leave k NULL and so also lead to
        // generating a pair.
        key.reset(k);
    }

    char stored[ZV_RSA_PEM_SIZE];
    // The stored key is looked up before anything is written, so it still describes the old state
    // when the files are replaced.
    bool have_stored = zv_rsa_find_public_key(private_path, stored) == 0;
    bool given = public_pem != nullptr && pem_len > 0;
    bool matched = false;

    if (key) {
        char derived[ZV_RSA_PEM_SIZE];
        if (zv_rsa_generate_public_key(key.get(), derived, err) != 0) {
            fputs("Unable to generate a public key from private key.\n", stderr);
            return 0;
        }
        // The private key is the reference: both the caller's public key and the one on disk must
        // equal its derived public key. One mismatch is enough to ask, and yes schedules the
        // public file for rewriting while the private key stays.
        bool differs = (given && !same_text(public_pem, pem_len, derived)) ||
                       (have_stored && !same_text(stored, strlen(stored), derived));
        if (differs) {
            if (!ask_yes("\nThe stored public key is invalid. Do you want to overwrite? Y/N: "))
                return EINVAL;
            *write_public = 1;
        }
        matched = !differs;
    }
    // Without any known public key nothing can differ and matched is true, so this second flag is
    // needed to tell a confirmed match from a missing key.
    bool known = given || have_stored;

    if (key) {
        fprintf(stderr, "\nUsing private key: %s\n", private_path);
        // A confirmed match cancels a requested rewrite. After an accepted overwrite or an
        // explicit request write_public is already set, so the question below is put only when no
        // public key is known.
        if (known && matched) {
            *create_private = 0;
            *write_public = 0;
        } else if (!*write_public) {
            char prompt[512];
            snprintf(prompt, sizeof(prompt),
                     "\nA public key does not exist for access-key %s, do you want to generate a "
                     "new public key? Please make a choice (Y/N) and press enter: ",
                     access_key);
            if (!ask_yes(prompt)) {
                fputs("\nWill not regenerate a new keypair.\n", stderr);
                return EINVAL;
            }
            *write_public = 1;
        }
    } else {
        if (known) {
            char prompt[768];
            snprintf(prompt, sizeof(prompt),
                     "\nA public key exists for access-key %s, are you sure you want to generate "
                     "a new private/public keypair? This will invalidate all previous bearer "
                     "tokens for this access-key. Please make a choice (Y/N) and press enter: ",
                     access_key);
            if (!ask_yes(prompt)) {
                fputs("\nWill not regenerate a new keypair.\n", stderr);
                return EINVAL;
            }
        }
        *create_private = 1;
        *write_public = 1;
        fputs("\nGenerating new keypair.\n", stderr);
        EVP_PKEY *k = nullptr;
        char pem[ZV_RSA_PEM_SIZE];
        int rc = zv_rsa_generate_key(&k, bits, pem, err);
        if (rc != 0)
            return rc;
        // Ownership is taken before the copy is made, so the new key is freed if the copy fails.
        key.reset(k);
        char *copy = strdup(pem);
        if (!copy)
            return ENOMEM;
        *public_out = copy;
    }

    // The files are written before signing, so no signature is handed out for a new key that could
    // not be saved. The last argument still forces a public file when the caller's key matched but
    // none was on disk.
    int rc = zv_rsa_write_pem_files(key.get(), private_path, *write_public, *create_private,
                                    have_stored ? 0 : 1);
    if (rc != 0)
        return rc;
    return zv_rsa_sign(text, key.get(), public_out, signature, bits, md, err);
}
