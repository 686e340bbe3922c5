/*
 * vrelapi_stored_key.cpp - the installation's stored private key.
 */
#include "vrelapi_stored_key.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_product.h"
#include "zv_str.h"

namespace {

/* The stored form: DSA over a 1024-bit prime with a 160-bit subgroup. */
constexpr int kPrimeBits = 1024;
constexpr int kSubgroupBits = 160;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using bio_ptr = std::unique_ptr<BIO, BioFree>;

/* A secret buffer from malloc, wiped when it goes. */
struct SecretFree {
    void operator()(char *p) const { vrelapi_stored_key_free(p); }
};
using secret_ptr = std::unique_ptr<char, SecretFree>;

const char *errtext(int err, char *buf, size_t size) {
    return zv_platform_errstr_inline(err, buf, size);
}

/*
 * A hidden scratch file (mode 0600) beside |path| that either becomes
 * |path| or is removed: a reader never sees a half-written key.
 */
class Scratch {
public:
    ~Scratch() {
        if (fd_ >= 0)
            close(fd_);
        if (name_[0] != '\0')
            unlink(name_);
    }

    /* 0 or the errno of creating it. */
    int create(const char *path) {
        char dir[ZV_PATH_MAX];
        const char *slash = strrchr(path, '/');
        size_t dirlen = slash == nullptr ? 1 : slash == path ? 1 : size_t(slash - path);
        if (dirlen >= sizeof(dir))
            return ENAMETOOLONG;
        if (slash == nullptr)
            memcpy(dir, ".", 2);
        else {
            memcpy(dir, path, dirlen);
            dir[dirlen] = '\0';
        }
        size_t pos = 0;
        if (zv_str_printf_to(name_, sizeof(name_), &pos, "%s/.zvkey.XXXXXX", dir) != 0) {
            name_[0] = '\0';
            return ENAMETOOLONG;
        }
        fd_ = mkostemp(name_, O_CLOEXEC);
        if (fd_ < 0) {
            int err = errno;
            name_[0] = '\0';
            return err;
        }
        /* mkostemp gives 0600; the process mask may only narrow it, so set it outright. */
        if (fchmod(fd_, S_IRUSR | S_IWUSR) != 0)
            return errno;
        return 0;
    }

    /* Writes all of |data| and flushes it to the device; 0 or an errno. */
    int write_all(const char *data, size_t len) {
        while (len > 0) {
            ssize_t n = ::write(fd_, data, len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
        if (fsync(fd_) != 0)
            return errno;
        int rc = close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

    /* Renames it over |path|; 0 or an errno. */
    int replace(const char *path) {
        if (rename(name_, path) != 0)
            return errno;
        name_[0] = '\0';
        return 0;
    }

    /* Gives it the name |path| unless something is there already; 0, EEXIST or an errno. */
    int place(const char *path) {
        if (link(name_, path) == 0)
            return 0;
        int err = errno;
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP)
            return err;
        /* A file system without hard links: a rename that refuses to replace. */
        if (renameat2(AT_FDCWD, name_, AT_FDCWD, path, RENAME_NOREPLACE) != 0)
            return errno;
        name_[0] = '\0';
        return 0;
    }

private:
    int fd_ = -1;
    char name_[ZV_PATH_MAX + 16] = "";
};

/* A new key in the stored PEM form (heap, wiped when freed), or NULL. */
secret_ptr generate_pem() {
    pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY *raw = nullptr;
    if (pctx == nullptr || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), kPrimeBits) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), kSubgroupBits) <= 0 ||
        EVP_PKEY_paramgen(pctx.get(), &raw) <= 0)
        return nullptr;
    pkey_ptr params(raw);
    raw = nullptr;
    pkey_ctx_ptr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    if (kctx == nullptr || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
        EVP_PKEY_keygen(kctx.get(), &raw) <= 0)
        return nullptr;
    pkey_ptr key(raw);
    bio_ptr bio(BIO_new(BIO_s_secmem()));
    if (bio == nullptr || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr,
                                                               nullptr, 0, nullptr, nullptr) != 1)
        return nullptr;
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || data == nullptr)
        return nullptr;
    secret_ptr pem(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
    if (pem == nullptr)
        return nullptr;
    memcpy(pem.get(), data, static_cast<size_t>(len));
    pem.get()[len] = '\0';
    return pem;
}

/* Whether |pem| holds an unencrypted DSA private key. */
bool is_dsa_private_key(const char *pem, size_t len) {
    bio_ptr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (bio == nullptr)
        return false;
    /* An empty pass phrase: an encrypted key fails instead of prompting. */
    static char empty[] = "";
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty));
    return key != nullptr && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_DSA;
}

/* Reads the regular file |path| (at most VRELAPI_STORED_KEY_MAX_FILE bytes); 0 or an errno. */
int read_key_file(const char *path, secret_ptr *out, size_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode))
        rc = EISDIR;
    else if (st.st_size > VRELAPI_STORED_KEY_MAX_FILE)
        rc = EFBIG;
    secret_ptr buf;
    size_t used = 0;
    if (rc == 0) {
        buf.reset(static_cast<char *>(calloc(1, VRELAPI_STORED_KEY_MAX_FILE + 2)));
        if (buf == nullptr)
            rc = ENOMEM;
    }
    /* The size may change under us: read to the end, up to one byte beyond the limit. */
    while (rc == 0 && used <= VRELAPI_STORED_KEY_MAX_FILE) {
        ssize_t n = read(fd, buf.get() + used, VRELAPI_STORED_KEY_MAX_FILE + 1 - used);
        if (n < 0) {
            if (errno != EINTR)
                rc = errno;
            continue;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    if (rc == 0 && used > VRELAPI_STORED_KEY_MAX_FILE)
        rc = EFBIG;
    close(fd);
    if (rc != 0)
        return rc;
    *out = std::move(buf);
    *len = used;
    return 0;
}

} // namespace

int vrelapi_stored_key_path(char *out, size_t size) {
    if (out == nullptr || size == 0)
        return EINVAL;
    out[0] = '\0';
    char exe[ZV_PATH_MAX];
    if (zv_path_executable_path(exe, sizeof(exe)) < 0)
        return ENOENT;
    char etc[ZV_PATH_MAX];
    if (zv_path_etc_dir(exe, etc, sizeof(etc)) < 0 ||
        zv_path_append(etc, VRELAPI_STORED_KEY_FILE, out, size) != 0) {
        out[0] = '\0';
        return EBUFFER;
    }
    return 0;
}

int vrelapi_stored_key_install(const char *path) {
    if (path == nullptr || *path == '\0')
        return EINVAL;
    struct stat st;
    if (lstat(path, &st) == 0)
        return 0;
    char ebuf[128];
    if (errno != ENOENT) {
        int err = errno;
        zv_err("Cannot look at stored key file %s: %s", path, errtext(err, ebuf, sizeof(ebuf)));
        return err;
    }
    secret_ptr pem = generate_pem();
    if (pem == nullptr) {
        zv_err("Cannot generate the stored key for %s", path);
        return EINTERNAL1;
    }
    Scratch scratch;
    int rc = scratch.create(path);
    if (rc == 0)
        rc = scratch.write_all(pem.get(), strlen(pem.get()));
    if (rc == 0) {
        rc = scratch.place(path);
        /* Another process was quicker: its key stands, and it is as good as ours. */
        if (rc == EEXIST)
            rc = 0;
    }
    if (rc != 0) {
        zv_err("Cannot store a new key in %s: %s", path, errtext(rc, ebuf, sizeof(ebuf)));
        return rc;
    }
    zv_log("Stored a new key in %s", path);
    return 0;
}

int vrelapi_stored_key_load(const char *path, char **pem) {
    if (path == nullptr || *path == '\0' || pem == nullptr)
        return EINVAL;
    int rc = vrelapi_stored_key_install(path);
    if (rc != 0)
        return rc;
    secret_ptr text;
    size_t len = 0;
    rc = read_key_file(path, &text, &len);
    char ebuf[128];
    if (rc != 0) {
        zv_err("Cannot read stored key file %s: %s", path, errtext(rc, ebuf, sizeof(ebuf)));
        return rc;
    }
    if (memchr(text.get(), '\0', len) != nullptr || !is_dsa_private_key(text.get(), len)) {
        OPENSSL_cleanse(text.get(), len);
        zv_err("Stored key file %s does not hold an unencrypted DSA private key", path);
        return EINVAL;
    }
    /* The stored form ends without a line end. */
    while (len > 0 && (text.get()[len - 1] == '\n' || text.get()[len - 1] == '\r'))
        text.get()[--len] = '\0';
    *pem = text.release();
    return 0;
}

int vrelapi_stored_key_write(const char *path, const char *text) {
    if (path == nullptr || *path == '\0' || text == nullptr)
        return EINVAL;
    Scratch scratch;
    int rc = scratch.create(path);
    if (rc == 0)
        rc = scratch.write_all(text, strlen(text));
    if (rc == 0)
        rc = scratch.replace(path);
    return rc;
}

void vrelapi_stored_key_free(char *pem) {
    if (pem == nullptr)
        return;
    OPENSSL_cleanse(pem, strlen(pem));
    free(pem);
}
