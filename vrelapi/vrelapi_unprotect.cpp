/*
 * vrelapi_unprotect.cpp - decryption of files stored encrypted at rest.
 */
#include "vrelapi_unprotect.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include <openssl/crypto.h>

#include "vrelcrypto.h"
#include "vrelcrypto_decrypt.h"
#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"

namespace {

/* Plain bytes asked of the decryption handle per step. */
constexpr size_t kPieceSize = 65536;

struct HandleClose {
    void operator()(vrelcrypto_decrypt_t *h) const { vrelcrypto_file_decrypt_close(&h); }
};
using handle_ptr = std::unique_ptr<vrelcrypto_decrypt_t, HandleClose>;

/* The plain text is a secret: wiped before the memory goes back. */
struct PieceFree {
    void operator()(uint8_t *p) const {
        OPENSSL_cleanse(p, kPieceSize);
        delete[] p;
    }
};
using piece_ptr = std::unique_ptr<uint8_t[], PieceFree>;

const char *errtext(int err, char *buf, size_t size) {
    return zv_platform_errstr_inline(err, buf, size);
}

/*
 * The hidden file beside the destination that receives the plain text. It
 * is removed unless commit() has renamed it over the destination.
 */
class Scratch {
public:
    Scratch() { zv_file_init(&file_); }
    ~Scratch() { discard(); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    /* Creates the scratch file (mode 0600) in |dst|'s folder. 0 or an errno. */
    int create(const std::string &dst) {
        size_t slash = dst.rfind('/');
        std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : dst.substr(0, slash);
        std::string base = slash == std::string::npos ? dst : dst.substr(slash + 1);
        if (base.empty() || base == "." || base == "..")
            return EISDIR;
        dir_ = dir;
        /* ".<name>.XXXXXX" names its destination; a name too long for that gets a generic one. */
        if (base.size() + 8 <= NAME_MAX)
            path_ = dir + "/." + base + ".XXXXXX";
        else
            path_ = dir + "/.unprotect.XXXXXX";
        int fd = mkostemp(path_.data(), O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            path_.clear();
            return err;
        }
        file_.fd = fd;
        return 0;
    }

    /* Writes all |len| bytes of |data|. 0 or an errno. */
    int write_all(const uint8_t *data, size_t len) {
        while (len > 0) {
            size_t n = 0;
            int rc = zv_file_write(&file_, data, len, &n);
            if (rc == EINTR)
                continue;
            if (rc != 0)
                return rc;
            if (n == 0)
                return EIO;
            data += n;
            len -= n;
        }
        return 0;
    }

    /*
     * Gives the file |mode|, puts its data on the device and closes it. 0 or
     * an errno. The flush comes before the rename: otherwise a crash could
     * leave an empty file under the destination's name.
     */
    int finish(mode_t mode) {
        if (fchmod(file_.fd, mode) != 0)
            return errno;
        int rc = zv_file_flush(&file_);
        if (rc != 0)
            return rc;
        rc = zv_file_close(&file_);
        if (rc != 0) {
            /* The descriptor is gone either way on this system. */
            file_.fd = -1;
            return rc;
        }
        return 0;
    }

    /* Renames the finished file over |dst|. 0 or an errno. */
    int commit(const std::string &dst) {
        int rc = zv_file_rename(path_.c_str(), dst.c_str());
        if (rc != 0)
            return rc;
        path_.clear();
        sync_dir();
        return 0;
    }

private:
    /*
     * Puts the rename on the device, so that the caller may remove the
     * encrypted source afterwards. Best effort: the plain file is complete
     * and in place whether or not the folder can be flushed.
     */
    void sync_dir() {
        int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        if (fsync(fd) != 0 && errno != EINVAL) {
            char text[128];
            zv_log("vrelapi: Cannot flush folder %s: %s", dir_.c_str(),
                   errtext(errno, text, sizeof(text)));
        }
        close(fd);
    }

    void discard() {
        if (file_.fd >= 0) {
            close(file_.fd);
            file_.fd = -1;
        }
        if (!path_.empty()) {
            zv_file_delete(path_.c_str());
            path_.clear();
        }
    }

    zv_file_t file_;
    std::string path_; /* the scratch file's name; empty once renamed or removed */
    std::string dir_;  /* the destination's folder */
};

/* Whether |dst| (itself or where it leads) is the file |src|. */
bool same_file(const char *dst, const struct stat &src) {
    struct stat st;
    if (lstat(dst, &st) == 0 && st.st_dev == src.st_dev && st.st_ino == src.st_ino)
        return true;
    return stat(dst, &st) == 0 && st.st_dev == src.st_dev && st.st_ino == src.st_ino;
}

} // namespace

int vrelapi_unprotect(const char *src, const char *dst, const char *pass_phrase) {
    char text[128];
    if (!src || !*src) {
        zv_err("vrelapi: File %s open failure: %s", src ? src : "(null)",
               errtext(EINVAL, text, sizeof(text)));
        return VRELAPI_UNPROTECT_SRC_FAIL;
    }
    if (!pass_phrase) {
        zv_err("vrelapi: Passphrase doesn't match");
        return VRELAPI_UNPROTECT_BAD_PASS;
    }
    handle_ptr h(vrelcrypto_file_decrypt_init());
    if (!h) {
        zv_err("vrelapi: Memory allocation failure");
        return VRELAPI_UNPROTECT_SRC_FAIL;
    }
    int err = 0;
    switch (vrelcrypto_file_decrypt_open(pass_phrase, src, h.get(), &err)) {
    case VRELCRYPTO_OK:
        break;
    case VRELCRYPTO_BAD_PASS:
        zv_err("vrelapi: Passphrase doesn't match");
        return VRELAPI_UNPROTECT_BAD_PASS;
    case VRELCRYPTO_CORRUPT:
        zv_err("vrelapi: File is corrupt %s", src);
        return VRELAPI_UNPROTECT_CORRUPT;
    case VRELCRYPTO_READ_FAIL:
        zv_err("vrelapi: File %s open failure: %s", src, errtext(err, text, sizeof(text)));
        return VRELAPI_UNPROTECT_SRC_FAIL;
    default:
        zv_err("vrelapi: Internal error: %s", src);
        return VRELAPI_UNPROTECT_INTERNAL;
    }

    /* The handle holds the data file open: its mode and identity are the source's. */
    struct stat sst;
    if (fstat(zv_file_desc(&h->file), &sst) != 0) {
        zv_err("vrelapi: File %s open failure: %s", src, errtext(errno, text, sizeof(text)));
        return VRELAPI_UNPROTECT_SRC_FAIL;
    }
    if (!dst || !*dst) {
        zv_err("vrelapi: Cannot open file %s for writing", dst ? dst : "(null)");
        return VRELAPI_UNPROTECT_DST_FAIL;
    }
    /*
     * Replacing the source by its own plain text would leave a caller that
     * then removes the source with nothing at all.
     */
    if (same_file(dst, sst)) {
        zv_err("vrelapi: Cannot open file %s for writing: it is the source", dst);
        return VRELAPI_UNPROTECT_DST_FAIL;
    }
    piece_ptr piece(new (std::nothrow) uint8_t[kPieceSize]);
    if (!piece) {
        zv_err("vrelapi: Memory allocation failure");
        return VRELAPI_UNPROTECT_SRC_FAIL;
    }
    Scratch out;
    int rc = out.create(dst);
    if (rc != 0) {
        zv_err("vrelapi: Cannot open file %s for writing", dst);
        zv_log("vrelapi: scratch file beside %s: %s", dst, errtext(rc, text, sizeof(text)));
        return VRELAPI_UNPROTECT_DST_FAIL;
    }

    int kind = VRELCRYPTO_OK;
    for (;;) {
        size_t n = 0;
        kind = vrelcrypto_file_decrypt_some(h.get(), piece.get(), kPieceSize, &n);
        if (kind != VRELCRYPTO_OK || n == 0)
            break;
        rc = out.write_all(piece.get(), n);
        if (rc != 0) {
            zv_err("vrelapi: Write failed");
            zv_log("vrelapi: writing beside %s: %s", dst, errtext(rc, text, sizeof(text)));
            return VRELAPI_UNPROTECT_DST_FAIL;
        }
    }
    if (kind != VRELCRYPTO_OK) {
        zv_err("vrelapi: Read failed");
        zv_log("vrelapi: %s: %s", src, vrelcrypto_file_decrypt_error(h.get()));
        return VRELAPI_UNPROTECT_SRC_FAIL;
    }
    h.reset();

    /* Set-id and sticky bits of a received file are not carried over. */
    rc = out.finish(sst.st_mode & 0777);
    if (rc != 0) {
        zv_err("vrelapi: Write failed");
        zv_log("vrelapi: finishing beside %s: %s", dst, errtext(rc, text, sizeof(text)));
        return VRELAPI_UNPROTECT_DST_FAIL;
    }
    rc = out.commit(dst);
    if (rc != 0) {
        zv_err("vrelapi: Cannot open file %s for writing", dst);
        zv_log("vrelapi: renaming to %s: %s", dst, errtext(rc, text, sizeof(text)));
        return VRELAPI_UNPROTECT_DST_FAIL;
    }
    return VRELAPI_UNPROTECT_OK;
}
