/*
 * vrel_meta.cpp - resume records and resume checksums (see vrel_meta.h).
 *
 * Log lines of meta_open_zevx (debug level 2 unless said otherwise):
 * "meta_open_zevx: Error opening zevx file %s (error=%d)", "Error seeking
 * zevx file %s (error=%d)" and "Error reading zevx file %s (error=%d)" (both
 * ERR), "meta_open_zevx: Empty zevx file (either pre-existing or just
 * created)", "meta_open_zevx: Error reading zevx information: version
 * mismatch, (zevx bytes %d != expected bytes %u)", "meta_open_zevx: Error
 * reading zevx information: version mismatch, zevx ver %d != expected ver
 * %d", "file %s corrupted, restarting" and "file %s encryption record is
 * corrupt, restarting" (LOG).
 */
#include "vrel_meta.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <utility>

#include "pvcl.h"
#include "vrel_conf.h"
#include "vrel_ds_item.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_vlf.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_endian.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_thread.h"
#include "zv_path.h"

namespace {

const uint8_t kMagic[4] = {0xb1, 0x0b, 0xb1, 0x0b};

void put_le16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_le32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return b == 0 ? 0 : (a + b - 1) / b;
}

/* The user's resume suffix; never empty (the record must not be the target). */
std::string resume_suffix() {
    std::string suffix = META_DEFAULT_SUFFIX;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    if (uos != nullptr) {
        if (uos->resume_suffix != nullptr && uos->resume_suffix[0] != '\0')
            suffix = uos->resume_suffix;
        conf_uos_release(uos);
    }
    return suffix;
}

/* The folder a name of |ctx| is taken in: the one it was placed in, else the current one. */
int dir_of(const meta_ctx_t *ctx) {
    return ctx->placed ? ctx->dir_fd : AT_FDCWD;
}

/* |path| (the target's name, the record, the in-progress file) as taken in dir_of(). */
const char *name_in_dir(const meta_ctx_t *ctx, const char *path) {
    const char *name = nullptr;
    return ctx->placed && zv_file_basename(path, &name) == 0 ? name : path;
}

/* Size and modification time of |name| in |dir| into the context's disk figures (0 and the
 * error when it cannot be examined); with |follow| a final link is followed (a path that names
 * things as they are), else never. */
int disk_figures_at(int dir, const char *name, bool follow, meta_ctx_t *ctx) {
    struct stat st;
    int rc = fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    ctx->disk_size = rc == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ctx->disk_mtime = rc == 0 && st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
    return rc;
}

/*
 * Whether the target on disk is as new as the source under the attributes policy: a source
 * written since the target was (its time later than the target's) is another version, however
 * equal the sizes. A target that kept the source's time, or was written after it, counts.
 */
bool target_current(const meta_ctx_t *ctx) {
    if (ctx->disk_mtime >= ctx->src->mtime)
        return true;
    zv_log("File exists but its source is newer [%s] source_mtime=%llu dest_mtime=%llu",
           ctx->target, static_cast<unsigned long long>(ctx->src->mtime),
           static_cast<unsigned long long>(ctx->disk_mtime));
    return false;
}

/* The target's data opened for reading (a link followed only by its path, never below a
 * placed folder): 0 with |*f|, or the error. */
int open_data(const meta_ctx_t *ctx, zv_file_t *f) {
    if (!ctx->placed)
        return zv_file_openread(ctx->target, f);
    const int fd = openat(ctx->data_fd, ctx->data_leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    f->fd = fd;
    return 0;
}

/* Reads up to |len| bytes at the current offset, looping over short reads. */
int read_full(zv_file_t *f, uint8_t *buf, size_t len, size_t *got) {
    *got = 0;
    while (*got < len) {
        size_t n = 0;
        int rc = zv_file_read(f, buf + *got, len - *got, &n);
        if (rc != 0)
            return rc;
        if (n == 0)
            break;
        *got += n;
    }
    return 0;
}

/* Writes |len| bytes at |offset|. 0, the error, or EIO for a short write. */
int write_at(zv_file_t *f, const uint8_t *data, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        size_t n = 0;
        int rc = zv_file_pwrite(f, data + done, len - done, offset + done, &n);
        if (rc != 0)
            return rc;
        if (n == 0)
            return EIO;
        done += n;
    }
    return 0;
}

/* A sampled digest of a file: one plan step is a piece [start, start + len). */
class Sampler {
public:
    Sampler(zv_file_t *f, uint64_t size) : f_(f), size_(size) {}
    ~Sampler() {
        EVP_MD_CTX_free(md_);
        free(buf_);
    }

    int init() {
        buf_ = static_cast<uint8_t *>(malloc(META_SAMPLE));
        md_ = EVP_MD_CTX_new();
        if (buf_ == nullptr || md_ == nullptr)
            return ENOMEM;
        if (EVP_DigestInit_ex(md_, EVP_md5(), nullptr) != 1)
            return EINVAL;
        return 0;
    }

    /*
     * Digests [start, start + len) reading from the current position when it
     * is there, else after a seek. Returns 0, 1 when the file ended early
     * (logged), or an error.
     */
    int piece(uint64_t start, uint64_t len) {
        if (start != pos_) {
            int rc = zv_file_seek(f_, static_cast<int64_t>(start), SEEK_SET);
            if (rc != 0) {
                zv_err("Checksum error: can't seek to %llu (error=%d)",
                       static_cast<unsigned long long>(start), rc);
                return rc;
            }
            pos_ = start;
        }
        while (len > 0) {
            size_t want = len < META_SAMPLE ? static_cast<size_t>(len) : META_SAMPLE;
            size_t got = 0;
            int rc = read_full(f_, buf_, want, &got);
            if (rc != 0) {
                zv_err("Checksum error: can't read file (error=%d)", rc);
                return rc;
            }
            if (got > 0 && EVP_DigestUpdate(md_, buf_, got) != 1)
                return EINVAL;
            pos_ += got;
            len -= got;
            if (got < want) {
                zv_err("Checksum calculation error: requested size is larger than the file "
                       "%llu>%llu",
                       static_cast<unsigned long long>(size_),
                       static_cast<unsigned long long>(pos_));
                return 1;
            }
        }
        return 0;
    }

    int finish(char *out) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(md_, digest, &n) != 1 || n != 16)
            return EINVAL;
        meta_md5_to_text(digest, out);
        return 0;
    }

private:
    zv_file_t *f_;
    uint64_t size_;
    uint64_t pos_ = 0;
    uint8_t *buf_ = nullptr;
    EVP_MD_CTX *md_ = nullptr;
};

/* Runs the sampling plan of |policy| (2, 3 or 4) over |size| bytes. 0, 1 (short file) or an error.
 */
int sample(Sampler &s, uint64_t size, int policy) {
    if (policy == policy_full_csum || (policy == policy_sparse_csum && size <= META_SPARSE_LIMIT))
        return s.piece(0, size);
    uint64_t gap = policy == policy_sparse_csum ? (size - META_SPARSE_LIMIT) / 79 : size / 79;
    uint64_t limit = policy == policy_sparse_csum ? META_SPARSE_SAMPLES : UINT64_MAX;
    uint64_t pos = 0;
    for (uint64_t k = 0; pos < size; k++) {
        bool last = pos + META_SAMPLE + gap >= size || k + 1 == limit;
        if (last) {
            // The last sample ends at the file's last byte.
            uint64_t start = size - pos >= META_SAMPLE ? size - META_SAMPLE : pos;
            return s.piece(start, size - start);
        }
        int rc = s.piece(pos, META_SAMPLE);
        if (rc != 0)
            return rc;
        pos += META_SAMPLE + gap;
    }
    return 0;
}

void close_fd(zv_file_t *f) {
    if (f != nullptr && zv_file_valid(f))
        (void)zv_file_close(f);
}

bool zevx_open(const meta_ctx_t *ctx) {
    return ctx->zevx_fd != nullptr && zv_file_valid(ctx->zevx_fd);
}

void set_held(meta_ctx_t *ctx, uint64_t bytes) {
    ctx->wr_zevx.contbytes = bytes;
}

uint64_t src_size(const meta_ctx_t *ctx) {
    return ctx->src != nullptr ? ctx->src->size : 0;
}

/*
 * Whether the encryption record of the partial file is one the sender takes back: a sender that
 * binds its records to their files (vrel_ds_item.h) continues only under a record bound to the
 * same file as the item's, and any other partial file (one of an earlier version, or of another
 * file) starts again under the sender's new key; a sender that binds none is handed back what it
 * always was.
 */
bool handback_bound(const meta_ctx_t *ctx) {
    uint8_t item[VREL_DS_EAR_BIND_ID_SIZE];
    uint8_t part[VREL_DS_EAR_BIND_ID_SIZE];
    if (vrel_ds_vlf_ear_binding(ctx->item_ear, ctx->item_ear_len, item, nullptr) == 0)
        return true;
    return vrel_ds_vlf_ear_binding(ctx->ear, ctx->ear_len, part, nullptr) == 1 &&
           memcmp(item, part, sizeof(item)) == 0;
}

/*
 * Whether the partial file of an encrypted item can be continued under a key its sender will
 * use: the record's encryption record is a whole at-rest record of this source (its plaintext
 * size first), and either it is the item's own or the sender takes it from the response (bound
 * to the item's file when the sender binds).
 */
bool partial_key_holds(const meta_ctx_t *ctx) {
    if (!ctx->ear_of_record || ctx->ear_len < META_EAR_MIN ||
        zv_get_be64(ctx->ear) != src_size(ctx))
        return false;
    if (ctx->flags & META_F_KEY_HANDBACK)
        return handback_bound(ctx);
    return ctx->ear_len == ctx->item_ear_len && ctx->item_ear != nullptr &&
           memcmp(ctx->ear, ctx->item_ear, ctx->ear_len) == 0;
}

/*
 * After a comparison: a partial file resumed under the record's key keeps the record's
 * encryption record (it is the trailer the file ends with); anything else starts under the
 * item's own, so the record rewritten from now on names the key of the bytes that follow.
 */
void settle_ear(meta_ctx_t *ctx, int result) {
    if (!ctx->ear_of_record)
        return;
    if (result == META_CMP_PARTIAL && ctx->wr_zevx.contbytes > 0) {
        ctx->wr_zevx.ear_len = static_cast<uint16_t>(ctx->ear_len);
        return;
    }
    if (ctx->item_ear_len > 0)
        memcpy(ctx->ear, ctx->item_ear, ctx->item_ear_len);
    ctx->ear_len = ctx->item_ear_len;
    ctx->ear_of_record = 0;
}

} // namespace

extern "C" {

meta_ctx_t *meta_ctx_new(void) {
    auto *ctx = static_cast<meta_ctx_t *>(calloc(1, sizeof(meta_ctx_t)));
    if (ctx != nullptr) {
        ctx->zevx_own.fd = -1;
        ctx->zevx_fd = &ctx->zevx_own;
    }
    return ctx;
}

void meta_ctx_free(meta_ctx_t *ctx) {
    if (ctx == nullptr)
        return;
    if (ctx->zevx_fd == &ctx->zevx_own)
        close_fd(&ctx->zevx_own);
    free(ctx);
}

void meta_set_params(meta_ctx_t *ctx, int policy, uint32_t block_size) {
    if (ctx == nullptr)
        return;
    ctx->policy = static_cast<uint8_t>(policy);
    ctx->block_size = block_size;
}

void meta_set_src_mdata(meta_ctx_t *ctx, const meta_src_mdata_t *src) {
    if (ctx != nullptr)
        ctx->src = src;
}

int meta_set_sink_at(meta_ctx_t *ctx, int dir_fd, int data_fd, const char *data_leaf) {
    if (ctx == nullptr || dir_fd < 0 || data_fd < 0 || data_leaf == nullptr)
        return EINVAL;
    const size_t n = strlen(data_leaf);
    if (n >= sizeof(ctx->data_leaf))
        return ENAMETOOLONG;
    memcpy(ctx->data_leaf, data_leaf, n + 1);
    ctx->dir_fd = dir_fd;
    ctx->data_fd = data_fd;
    ctx->placed = 1;
    return 0;
}

int vrel_make_inprogress_filename(char *buf, const char *name, size_t size, const char *suffix) {
    if (buf == nullptr) {
        zv_err("Internal error: in-progress filename NULL");
        return -1;
    }
    if (name == nullptr)
        name = "";
    if (suffix == nullptr)
        suffix = "";
    int n = snprintf(buf, size, "%s%s", name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        zv_err("while making in-progress file name, buffer too small, %d", static_cast<int>(size));
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    return 0;
}

int meta_set_sink_mdata(meta_ctx_t *ctx, const char *name, zv_file_t *target_fd, zv_file_t *zevx_fd,
                        uint32_t mode, int encrypted, const uint8_t *ear, uint32_t ear_len,
                        int range, uint64_t range_start, uint64_t range_end, int inprogress,
                        const char *suffix) try {
    if (ctx == nullptr || name == nullptr)
        return -1;
    size_t nlen = strlen(name);
    if (nlen >= META_PATH_SIZE) {
        zv_err("error, file name %s too long", name);
        return -1;
    }
    std::string rsuffix = resume_suffix();
    if (nlen + rsuffix.size() >= META_PATH_SIZE) {
        zv_err("error, file name %s%s too long", name, rsuffix.c_str());
        return -1;
    }
    if (ear_len > META_ZEVX_EAR_MAX || (ear_len > 0 && ear == nullptr)) {
        zv_err("error, encryption record of %s too long (%u bytes)", name, ear_len);
        return -1;
    }
    memcpy(ctx->target, name, nlen + 1);
    memcpy(ctx->zevx_path, name, nlen);
    memcpy(ctx->zevx_path + nlen, rsuffix.c_str(), rsuffix.size() + 1);
    ctx->target_fd = target_fd;
    if (zevx_fd != nullptr) {
        if (ctx->zevx_fd == &ctx->zevx_own)
            close_fd(&ctx->zevx_own);
        ctx->zevx_fd = zevx_fd;
    }
    ctx->zevx_mode = mode | 0600;
    ctx->encrypted = encrypted != 0;
    ctx->ear_len = ear_len;
    if (ear_len > 0)
        memcpy(ctx->ear, ear, ear_len);
    ctx->item_ear = ear_len > 0 ? ear : nullptr;
    ctx->item_ear_len = ear_len;
    ctx->ear_of_record = 0;
    ctx->range = range != 0;
    ctx->range_start = range_start;
    ctx->range_end = range_end;
    if (inprogress)
        ctx->flags = (ctx->flags | META_F_INPROGRESS) & ~META_F_FRESH;
    else
        ctx->flags &= ~META_F_INPROGRESS;

    int err = ENOENT;
    if (inprogress) {
        char partial[META_PATH_SIZE];
        if (vrel_make_inprogress_filename(partial, name, sizeof(partial), suffix) != 0)
            return -1;
        err = disk_figures_at(dir_of(ctx), name_in_dir(ctx, partial), !ctx->placed, ctx);
    } else if (ctx->flags & META_F_FRESH) {
        ctx->disk_size = 0; // made empty just now
        ctx->disk_mtime = 0;
        err = 0;
    }
    if (err == ENOENT)
        err = ctx->placed ? disk_figures_at(ctx->data_fd, ctx->data_leaf, false, ctx)
                          : disk_figures_at(AT_FDCWD, name, true, ctx);
    if (zv_dbg_level() >= 2)
        zv_dbg("Check local file name %s sz=%llu bl=%d (error=%d)", name,
               static_cast<unsigned long long>(ctx->disk_size), static_cast<int>(ctx->block_size),
               err);
    return 0;
} catch (...) {
    zv::exception_code(__func__);
    return -1;
}

namespace {

zv_mutex_t g_inprog_lock = ZV_MUTEX_INITIALIZER;
std::set<std::pair<uint64_t, uint64_t>> g_inprog; // under g_inprog_lock

} // namespace

int meta_inprog_claim(int fd, uint64_t *dev, uint64_t *ino) try {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    zv::mutex_guard g(&g_inprog_lock);
    g_inprog.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    *dev = static_cast<uint64_t>(st.st_dev);
    *ino = static_cast<uint64_t>(st.st_ino);
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

void meta_inprog_release(uint64_t dev, uint64_t ino) {
    zv::mutex_guard g(&g_inprog_lock);
    g_inprog.erase({dev, ino});
}

int meta_inprog_busy(int dir, const char *leaf) {
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    zv::mutex_guard g(&g_inprog_lock);
    return g_inprog.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) !=
           0;
}

int meta_open_own(int dir, const char *leaf, unsigned mode, int keep, int *what) {
    if (what != nullptr)
        *what = META_OWN_MADE;
    bool replaced = false;
    // Something may be planted again between the removal and the creation: a few rounds, then
    // the name is given up (EEXIST).
    for (int round = 0; round < 4; round++) {
        if (keep) {
            const int fd =
                openat(dir, leaf, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    st.st_uid == geteuid()) {
                    (void)fcntl(fd, F_SETFL, 0); // O_NONBLOCK only kept a planted FIFO from waiting
                    if (what != nullptr)
                        *what = META_OWN_KEPT;
                    return fd;
                }
                close(fd);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EACCES ||
                       errno == EPERM || errno == EISDIR) {
                return -1;
            }
        }
        const int fd = openat(dir, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode));
        if (fd >= 0) {
            if (what != nullptr)
                *what = replaced ? META_OWN_REPLACED : META_OWN_MADE;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT)
            return -1;
        replaced = true;
        keep = 0; // what stood there was not ours: it is not taken if it comes back
    }
    errno = EEXIST;
    return -1;
}

int meta_open_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr || (ctx->flags & META_F_MULTISESSION) || ctx->zevx_path[0] == '\0')
        return 0;
    if (ctx->zevx_fd == nullptr)
        ctx->zevx_fd = &ctx->zevx_own;
    if (!zv_file_valid(ctx->zevx_fd)) {
        // Never through a link or another name: a planted one would carry the record's writes
        // to a file outside the transfer, and a record of someone else's is no claim of ours.
        int fd = meta_open_own(dir_of(ctx), name_in_dir(ctx, ctx->zevx_path), ctx->zevx_mode, 1,
                               nullptr);
        if (fd < 0) {
            if (zv_dbg_level() >= 2)
                zv_dbg("meta_open_zevx: Error opening zevx file %s (error=%d)", ctx->zevx_path,
                       errno);
            return 0;
        }
        ctx->zevx_fd->fd = fd;
    }
    int rc = zv_file_seek(ctx->zevx_fd, 0, SEEK_SET);
    if (rc != 0) {
        zv_err("Error seeking zevx file %s (error=%d)", ctx->zevx_path, rc);
        return 0;
    }
    uint8_t raw[META_ZEVX_SIZE];
    size_t got = 0;
    rc = read_full(ctx->zevx_fd, raw, sizeof(raw), &got);
    if (rc != 0) {
        zv_err("Error reading zevx file %s (error=%d)", ctx->zevx_path, rc);
        return 0;
    }
    if (got == 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("meta_open_zevx: Empty zevx file (either pre-existing or just created)");
        return 0;
    }
    if (got < META_ZEVX_SIZE) {
        if (zv_dbg_level() >= 2)
            zv_dbg("meta_open_zevx: Error reading zevx information: version mismatch, (zevx bytes "
                   "%d != expected bytes %u)",
                   static_cast<int>(got), META_ZEVX_SIZE);
        return 0;
    }
    meta_zevx_decode(raw, &ctx->rd_zevx);
    if (ctx->rd_zevx.version != META_ZEVX_VERSION) {
        if (zv_dbg_level() >= 2)
            zv_dbg("meta_open_zevx: Error reading zevx information: version mismatch, zevx ver %d "
                   "!= expected ver %d",
                   ctx->rd_zevx.version, META_ZEVX_VERSION);
        return 0;
    }
    if (!ctx->encrypted || ctx->rd_zevx.ear_len == 0)
        return 1;
    if (ctx->rd_zevx.ear_len > META_ZEVX_EAR_MAX) {
        zv_log("file %s corrupted, restarting", ctx->target);
        return 0;
    }
    ctx->ear_of_record = 1; // a failed read leaves part of it there too
    rc = read_full(ctx->zevx_fd, ctx->ear, ctx->rd_zevx.ear_len, &got);
    if (rc != 0 || got != ctx->rd_zevx.ear_len) {
        zv_log("file %s encryption record is corrupt, restarting", ctx->target);
        return 0;
    }
    ctx->ear_len = ctx->rd_zevx.ear_len;
    return 1;
}

int meta_cmp_attrs_csum(meta_ctx_t *ctx, int file_cache) {
    if (ctx == nullptr || ctx->src == nullptr)
        return META_CMP_WHOLE;
    const meta_src_mdata_t *src = ctx->src;
    const uint64_t held = ctx->rd_zevx.contbytes;
    // A record claims only bytes the writer had on disk, the file cache's included: a file
    // shorter than its claim was changed behind the record's back, and no byte of it is
    // trusted (resuming at its size would keep whatever else changed).
    (void)file_cache;
    if (ctx->rd_zevx.size != src->size || held > src->size || held > ctx->disk_size) {
        zv_log("Partial file exists but attributes don't match [%s] source_size=%lld "
               "dest_size=%lld zevx_size=%lld zevx_contbytes=%lld",
               ctx->target, static_cast<long long>(src->size),
               static_cast<long long>(ctx->disk_size), static_cast<long long>(ctx->rd_zevx.size),
               static_cast<long long>(ctx->rd_zevx.contbytes));
        set_held(ctx, 0);
        return META_CMP_WHOLE;
    }
    // A record that carries an encryption record was written beside a file kept encrypted; one
    // without, beside a file written in clear (received so, or decrypted as it arrived). Bytes
    // of the one are never continued as the other.
    if ((ctx->rd_zevx.ear_len != 0) != (ctx->encrypted != 0)) {
        zv_log("Partial file exists but was received %s [%s]",
               ctx->encrypted ? "in clear" : "encrypted", ctx->target);
        set_held(ctx, 0);
        return META_CMP_WHOLE;
    }
    // Bytes kept encrypted are continued only under the key they were written with: the record's
    // own, which a sender that encrypts now takes from the response, else only the item's.
    if (ctx->encrypted && !partial_key_holds(ctx)) {
        zv_log("Partial file exists but was encrypted with another key [%s]", ctx->target);
        set_held(ctx, 0);
        return META_CMP_WHOLE;
    }
    // A source changed in place keeps its size: only its time tells that the
    // bytes already received belong to an older version.
    if (ctx->rd_zevx.mtime != static_cast<uint32_t>(src->mtime)) {
        zv_log("Partial file exists but its source changed [%s] source_mtime=%u zevx_mtime=%u",
               ctx->target, static_cast<uint32_t>(src->mtime), ctx->rd_zevx.mtime);
        set_held(ctx, 0);
        return META_CMP_WHOLE;
    }
    switch (ctx->policy) {
    case policy_attrs:
        if (zv_dbg_level() >= 1)
            zv_dbg("meta_cmp_attrs_csum: attributes match, contbytes=%llu",
                   static_cast<unsigned long long>(held));
        set_held(ctx, held);
        return META_CMP_PARTIAL;
    case policy_sparse_csum_old:
    case policy_full_csum:
    case policy_sparse_csum:
        if (src->csum[0] == '\0') {
            zv_log("Check local file: zevx checksum mismatch (source file checksum empty)!");
            set_held(ctx, 0);
            return META_CMP_WHOLE;
        }
        if (meta_csum_compare(src->csum, ctx->rd_zevx.csum) == 0) {
            if (zv_dbg_level() >= 1)
                zv_dbg("meta_cmp_attrs_csum: attributes and checksum match, for file [%s] src csum "
                       "[%.*s] md->rd_zevx.csum [%.*s] contbytes= %llu",
                       ctx->target, META_CSUM_LEN, src->csum, META_CSUM_LEN, ctx->rd_zevx.csum,
                       static_cast<unsigned long long>(held));
            set_held(ctx, held);
            return META_CMP_PARTIAL;
        }
        zv_log("Partial file exists but has a different checksum [%s] src csum [%.*s] zevx csum "
               "[%.*s]",
               ctx->target, META_CSUM_LEN, src->csum, META_CSUM_LEN, ctx->rd_zevx.csum);
        set_held(ctx, 0);
        return META_CMP_WHOLE;
    default:
        zv_log("meta_cmp_attrs: unknown checksum policy for file [%s], resend entire file",
               ctx->target);
        set_held(ctx, 0);
        return META_CMP_WHOLE;
    }
}

int meta_cmp_attrs(pvcl_t *pvcl, meta_ctx_t *ctx, int *err) {
    if (ctx == nullptr || ctx->src == nullptr)
        return META_CMP_WHOLE;
    const meta_src_mdata_t *src = ctx->src;
    set_held(ctx, 0);
    if (ctx->policy == policy_none)
        return META_CMP_WHOLE;
    if (ctx->encrypted) {
        uint8_t blob[META_ZEVX_EAR_MAX];
        uint32_t len = 0;
        // The target as it was opened or placed; only an unplaced one is read by its path.
        int found = 0;
        if (ctx->target_fd != nullptr && zv_file_valid(ctx->target_fd)) {
            found =
                meta_extract_crypto_fd(ctx->target_fd->fd, ctx->target, ctx->disk_size, blob, &len);
        } else if (ctx->placed) {
            zv_file_t f;
            zv_file_init(&f);
            if (open_data(ctx, &f) == 0) {
                found = meta_extract_crypto_fd(f.fd, ctx->target, ctx->disk_size, blob, &len);
                zv_file_close(&f);
            }
        } else {
            found = meta_extract_crypto(pvcl, ctx->target, ctx->disk_size, blob, &len);
        }
        if (found != 1 || len < META_EAR_MIN) {
            if (zv_dbg_level() >= 1)
                zv_dbg("meta_cmp_attrs: ill-formed crypto blob");
            return META_CMP_WHOLE;
        }
        if (zv_get_be64(blob) != src->size) {
            zv_log("meta_cmp_attrs: unknown checksum policy for file [%s], resend entire file",
                   ctx->target);
            return META_CMP_WHOLE;
        }
        const bool same = ctx->policy == policy_attrs
                              ? target_current(ctx)
                              : memcmp(blob + 72, src->csum, META_CSUM_LEN) == 0;
        if (same) {
            set_held(ctx, src->size);
            return META_CMP_NOT_NEEDED;
        }
        return META_CMP_WHOLE;
    }
    if (ctx->disk_size != src->size) {
        if (ctx->disk_size > 0)
            zv_log("File exists but has a different size [%s], src=%llu dst=%llu", ctx->target,
                   static_cast<unsigned long long>(src->size),
                   static_cast<unsigned long long>(ctx->disk_size));
        return META_CMP_WHOLE;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("meta_cmp_attrs: attribute match, source fsize %lld == sink fsize %lld",
               static_cast<long long>(src->size), static_cast<long long>(ctx->disk_size));
    if (ctx->policy == policy_attrs) {
        if (!target_current(ctx))
            return META_CMP_WHOLE;
        set_held(ctx, src->size);
        return META_CMP_NOT_NEEDED;
    }
    if (ctx->policy > policy_sparse_csum) {
        zv_log("meta_cmp_attrs: unknown checksum policy for file [%s], resend entire file",
               ctx->target);
        return META_CMP_WHOLE;
    }
    char dst[META_CSUM_LEN];
    int e = 0;
    int rc;
    if (ctx->target_fd != nullptr && zv_file_valid(ctx->target_fd)) {
        rc = meta_calc_csum(ctx->target_fd, src->size, ctx->policy, dst, &e);
    } else if (ctx->placed) {
        zv_file_t f;
        zv_file_init(&f);
        e = open_data(ctx, &f);
        rc = e == 0 ? meta_calc_csum(&f, src->size, ctx->policy, dst, &e) : -1;
        if (e == 0)
            zv_file_close(&f);
    } else {
        rc = meta_fcalc_csum(ctx->target, src->size, ctx->policy, dst, &e);
    }
    if (rc != 0) {
        // An unreadable target is a failure to report, never a file to skip.
        zv_log("meta_cmp_attrs: file read error, skip file");
        if (err != nullptr)
            *err = e != 0 ? e : EIO;
        return META_CMP_READ_FAILED;
    }
    if (meta_csum_compare(src->csum, dst) == 0) {
        zv_log("File exists and has the same checksum [%s] src csum [%.*s] dst csum [%.*s]",
               ctx->target, META_CSUM_LEN, src->csum, META_CSUM_LEN, dst);
        set_held(ctx, src->size);
        return META_CMP_NOT_NEEDED;
    }
    zv_log("File exists but has a different checksum [%s] src csum [%.*s] dst csum [%.*s] - "
           "resending",
           ctx->target, META_CSUM_LEN, src->csum, META_CSUM_LEN, dst);
    return META_CMP_WHOLE;
}

int meta_cmp_srcsink_mdata(pvcl_t *pvcl, meta_ctx_t *ctx, int inline_csum, int file_cache,
                           int *err) {
    if (ctx == nullptr || ctx->src == nullptr)
        return META_CMP_WHOLE;
    const meta_src_mdata_t *src = ctx->src;
    meta_zevx_t *w = &ctx->wr_zevx;
    memset(w, 0, sizeof(*w));
    w->version = META_ZEVX_VERSION;
    uint32_t ear = src->ear_len;
    w->ear_len =
        static_cast<uint16_t>(ctx->encrypted ? (ear < ctx->ear_len ? ear : ctx->ear_len) : 0);
    w->size = src->size;
    w->mtime = static_cast<uint32_t>(src->mtime);
    w->csum_a = src->csum_a;
    w->csum_b = src->csum_b;
    memcpy(w->csum, src->csum, META_CSUM_LEN);

    int result;
    if (ctx->policy == policy_none) {
        set_held(ctx, 0);
        result = META_CMP_WHOLE;
    } else if ((ctx->flags & META_F_MULTISESSION) || meta_open_zevx(ctx) == 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("No valid zevx info found");
        if (ctx->flags & META_F_NO_TARGET) {
            // No target to compare: an in-progress file without a record is no one's claim.
            set_held(ctx, 0);
            result = META_CMP_WHOLE;
        } else {
            result = meta_cmp_attrs(pvcl, ctx, err);
        }
    } else {
        if (zv_dbg_level() >= 1)
            zv_dbg("Found zevx information sz=%llu dsksz=%llu csum=%.*s cont=%llu blob bytes=%d",
                   static_cast<unsigned long long>(ctx->rd_zevx.size), 0ULL, META_CSUM_LEN,
                   ctx->rd_zevx.csum, static_cast<unsigned long long>(ctx->rd_zevx.contbytes),
                   ctx->rd_zevx.ear_len);
        if (err != nullptr)
            *err = 0;
        result = meta_cmp_attrs_csum(ctx, file_cache);
    }
    if (result != META_CMP_READ_FAILED)
        meta_calc_blocks(ctx, inline_csum);
    settle_ear(ctx, result);
    if (zv_dbg_level() >= 1) {
        const char *name = meta_cmp_res2str(result);
        zv_dbg("Meta data compare: policy %d file %s result (%d) %s", ctx->policy, ctx->target,
               result, name != nullptr ? name : "");
    }
    return result;
}

int meta_resumed_ear(const meta_ctx_t *ctx, const uint8_t **ear, uint32_t *len) {
    if (ctx == nullptr || ear == nullptr || len == nullptr)
        return 0;
    // settle_ear keeps the record's only for a comparison that resumed bytes.
    if (!ctx->encrypted || !ctx->ear_of_record || !(ctx->flags & META_F_KEY_HANDBACK))
        return 0;
    *ear = ctx->ear;
    *len = ctx->ear_len;
    return 1;
}

int meta_update_zevx(vrel_xfer_t *xfer) {
    if (xfer == nullptr || xfer->ds == nullptr)
        return 0;
    auto *ds = static_cast<datasess_t *>(xfer->ds);
    meta_ctx_t *ctx = ds->meta_ctx;
    if (ctx == nullptr || !zevx_open(ctx))
        return 0;
    // The disk writer and the receiver both rewrite the record (each with what the writer had
    // written when it looked): each writes its own image in one positioned write.
    meta_zevx_t image = ctx->wr_zevx;
    // Only what the disk writer has written: blocks received but still in memory would
    // leave a hole behind a resume that trusted them.
    uint64_t w = __atomic_load_n(&xfer->disk_cont8block, __ATOMIC_ACQUIRE);
    if (w != 0) {
        uint64_t held = (8 * w - 1) * static_cast<uint64_t>(ctx->block_size);
        if (held > image.size)
            held = image.size;
        if (zv_dbg_level() >= 2)
            zv_dbg("Setting contbytes to %lld", static_cast<long long>(held));
        image.contbytes = held;
    }
    uint8_t raw[META_ZEVX_SIZE];
    meta_zevx_encode(&image, raw);
    int rc = write_at(ctx->zevx_fd, raw, sizeof(raw), 0);
    if (rc != 0) {
        zv_err("Error updating zevx information (error=%d)", rc);
        return -1;
    }
    if (ctx->encrypted && image.ear_len > 0) {
        rc = write_at(ctx->zevx_fd, ctx->ear, image.ear_len, META_ZEVX_SIZE);
        if (rc != 0) {
            zv_err("Error appending zevx file crypto details (error=%d)", rc);
            return -1;
        }
    }
    return 0;
}

int meta_clear_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr || !zevx_open(ctx))
        return 0;
    set_held(ctx, 0);
    uint8_t raw[META_ZEVX_SIZE];
    meta_zevx_encode(&ctx->wr_zevx, raw);
    int rc = write_at(ctx->zevx_fd, raw, sizeof(raw), 0);
    if (rc != 0) {
        zv_err("Error updating zevx information (error=%d)", rc);
        return -1;
    }
    return 0;
}

void meta_close_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr || !zevx_open(ctx))
        return;
    int rc = zv_file_close(ctx->zevx_fd);
    if (rc != 0 && zv_dbg_level() >= 2)
        zv_dbg("error closing zevx file err= %d", rc);
}

void meta_rm_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr)
        return;
    meta_close_zevx(ctx);
    if (ctx->zevx_path[0] == '\0')
        return;
    if ((ctx->flags & META_F_FRESH) && ctx->policy == policy_none)
        return; // never made, and none was there
    int rc = unlinkat(dir_of(ctx), name_in_dir(ctx, ctx->zevx_path), 0) == 0 ? 0 : errno;
    if (rc == 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("Remove zevx file %s", ctx->zevx_path);
    } else if (ctx->policy != policy_none) {
        zv_log("Error removing zevx file %s (%s)", ctx->zevx_path, strerror(rc));
    }
}

int meta_init_xfer(vrel_xfer_t *xfer, meta_ctx_t *ctx) {
    if (xfer == nullptr || ctx == nullptr)
        return EINVAL;
    uint64_t held = ctx->blks_held;
    xfer->blocks_left = ctx->blks_left;
    xfer->blocks_wrleft = ctx->blks_left;
    xfer->resumed_bytes =
        ctx->blks_left > 0 ? static_cast<uint64_t>(ctx->block_size) * held : ctx->disk_size;
    xfer->start_block = held + 1;
    xfer->progress_counter = ctx->wr_zevx.contbytes;
    uint64_t whole = (held + 1) / 8;
    uint32_t rest = static_cast<uint32_t>((held + 1) % 8);
    if (xfer->bitmap != nullptr) {
        // The bitmap holds block_count / 8 + 2 bytes.
        uint64_t room = xfer->block_count / 8 + 2;
        if (whole + (rest != 0) > room)
            return EINVAL;
        memset(xfer->bitmap, 0xFF, whole);
        if (rest != 0)
            xfer->bitmap[whole] |= static_cast<uint8_t>((1u << rest) - 1);
    }
    xfer->cont8block = whole;
    __atomic_store_n(&xfer->disk_cont8block, whole, __ATOMIC_RELEASE);
    return 0;
}

void meta_calc_blocks(meta_ctx_t *ctx, int inline_csum) {
    if (ctx == nullptr || ctx->src == nullptr || ctx->block_size == 0)
        return;
    uint64_t k = inline_csum ? 1 : 0;
    uint64_t size = src_size(ctx);
    uint64_t b = ctx->block_size;
    uint64_t held_bytes = ctx->wr_zevx.contbytes;
    if (!ctx->range && held_bytes == size) {
        ctx->blk_count = ceil_div(size, b) + k;
        ctx->blks_held = ctx->blk_count;
        ctx->blks_left = 0;
    } else {
        uint64_t end = size;
        if (ctx->range && ctx->range_end < size)
            end = ctx->range_end;
        ctx->blk_count = ceil_div(end, b) + k;
        ctx->blks_held = ctx->range ? ctx->range_start / b : held_bytes / b;
        if (ctx->blk_count < ctx->blks_held) {
            ctx->blks_held = ctx->blk_count;
            ctx->blks_left = 0;
            ctx->wr_zevx.contbytes = size;
        } else {
            ctx->wr_zevx.contbytes = ctx->blks_held * b;
            ctx->blks_left = ctx->blk_count - ctx->blks_held;
            ctx->blk_first = ctx->blks_held + 1;
            ctx->blk_last = ctx->blk_count;
        }
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("meta_calc_blocks: %s file source fsize %lld sink contbytes %lld blks_rcvd %lld "
               "blks_left %lld total blk_count %lld blk_start %lld blk_stop %lld",
               ctx->target, static_cast<long long>(size),
               static_cast<long long>(ctx->wr_zevx.contbytes),
               static_cast<long long>(ctx->blks_held), static_cast<long long>(ctx->blks_left),
               static_cast<long long>(ctx->blk_count), static_cast<long long>(ctx->blk_first),
               static_cast<long long>(ctx->blk_last));
}

int meta_calc_csum(zv_file_t *file, uint64_t size, int policy, char *out, int *err) {
    if (err != nullptr)
        *err = 0;
    if (out == nullptr)
        return -1;
    memset(out, '0', META_CSUM_LEN);
    if (policy == policy_none || policy == policy_attrs)
        return 0;
    if (file == nullptr || !zv_file_valid(file) || policy > policy_sparse_csum) {
        if (err != nullptr)
            *err = EINVAL;
        return -1;
    }
    int rc = zv_file_seek(file, 0, SEEK_SET);
    if (rc != 0) {
        zv_err("Checksum error: can't seek to beginning of file (error=%d)", rc);
        if (err != nullptr)
            *err = rc;
        return -1;
    }
    Sampler s(file, size);
    rc = s.init();
    if (rc == 0) {
        rc = sample(s, size, policy);
        if (rc == 1)
            rc = 0;
    }
    if (rc == 0)
        rc = s.finish(out);
    if (rc != 0) {
        memset(out, '0', META_CSUM_LEN);
        if (err != nullptr)
            *err = rc;
        return -1;
    }
    return 0;
}

int meta_fcalc_csum(const char *path, uint64_t size, int policy, char *out, int *err) {
    if (err != nullptr)
        *err = 0;
    if (out == nullptr)
        return -1;
    memset(out, '0', META_CSUM_LEN);
    if (policy == policy_none || policy == policy_attrs)
        return 0;
    zv_file_t f;
    zv_file_init(&f);
    int rc = path != nullptr ? zv_file_openread(path, &f) : EINVAL;
    if (rc != 0) {
        zv_err("Checksum error: can't open file %s, err:%d", path != nullptr ? path : "", rc);
        if (err != nullptr)
            *err = rc;
        return -1;
    }
    rc = meta_calc_csum(&f, size, policy, out, err);
    zv_file_close(&f);
    return rc;
}

int meta_calc_file_csum(const char *path, zv_file_t *file, uint64_t size, vrel_session_t *session,
                        char *out, int *err) {
    if (err != nullptr)
        *err = 0;
    int policy = session != nullptr && session->def != nullptr ? session->def->resume : 0;
    if (zv_dbg_level() >= 2)
        zv_dbg("resume policy %d", policy);
    if (out == nullptr)
        return -1;
    if (policy < policy_sparse_csum_old) {
        memset(out, 0, META_CSUM_LEN);
        return 0;
    }
    if (policy > policy_sparse_csum)
        return 0;
    int rc = file != nullptr && zv_file_valid(file) ? meta_calc_csum(file, size, policy, out, err)
                                                    : meta_fcalc_csum(path, size, policy, out, err);
    if (zv_dbg_level() >= 1)
        zv_dbg("checksum for file [%s]: %.32s", path != nullptr ? path : "", out);
    return rc;
}

int meta_csum_compare(const char *a, const char *b) {
    return memcmp(a, b, META_CSUM_LEN);
}

void meta_md5_to_text(const uint8_t *digest, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
}

namespace {

/*
 * Walks back from the end of the |n| bytes of |path| read into |out| over the records of its
 * at-rest trailer and moves the chain to the start of |out| (see meta_extract_crypto).
 */
int walk_trailer(const char *path, uint8_t *out, size_t n, uint32_t *len) {
    size_t end = n;
    bool moved = false;
    while (end >= 8 && memcmp(out + end - 4, kMagic, 4) == 0) {
        size_t rlen = ((static_cast<size_t>(out[end - 6]) << 8) | out[end - 5]) & 0x7FFF;
        // A record shorter than its own tail would never move the walk.
        if (rlen > end || rlen < 8) {
            zv_log("corrupt content-protection parameters on file %s", path);
            return 0;
        }
        bool main_record = out[end - 8] == 0x81 && out[end - 7] == 0x06;
        end -= rlen;
        moved = true;
        if (main_record || end <= 8)
            break;
    }
    if (!moved) {
        if (zv_dbg_level() >= 1)
            zv_dbg("no content-protection parameters found on file %s", path);
        return 0;
    }
    memmove(out, out + end, n - end);
    *len = static_cast<uint32_t>(n - end);
    return 1;
}

} // namespace

int meta_extract_crypto(pvcl_t *pvcl, const char *path, uint64_t size, uint8_t *out,
                        uint32_t *len) {
    if (len != nullptr)
        *len = 0;
    if (out == nullptr || len == nullptr || path == nullptr)
        return 0;
    if (pvcl == nullptr)
        pvcl = g_direct_pvcl;
    size_t n = size < META_ZEVX_EAR_MAX ? static_cast<size_t>(size) : META_ZEVX_EAR_MAX;
    uint64_t offset = size - n;
    int rc = pvcl != nullptr ? pvcl_file_contents(pvcl, path, &n, out, offset) : EINVAL;
    if (rc != 0 || n < META_EAR_READ_MIN) {
        zv_log("cannot read content-protection parameters in file %s, err=%d len=%zu", path, rc,
               rc == 0 ? n : static_cast<size_t>(0));
        if (zv_dbg_level() >= 1)
            zv_dbg("pvcl_file_contents(pvcl, %s, %zu, blob_buf, %lld)", path, n,
                   static_cast<long long>(offset));
        return 0;
    }
    return walk_trailer(path, out, n, len);
}

int meta_extract_crypto_fd(int fd, const char *path, uint64_t size, uint8_t *out, uint32_t *len) {
    if (len != nullptr)
        *len = 0;
    if (out == nullptr || len == nullptr || fd < 0)
        return 0;
    if (path == nullptr)
        path = "";
    const size_t want = size < META_ZEVX_EAR_MAX ? static_cast<size_t>(size) : META_ZEVX_EAR_MAX;
    const uint64_t offset = size - want;
    size_t n = 0;
    int rc = 0;
    while (n < want) {
        ssize_t got = pread(fd, out + n, want - n, static_cast<off_t>(offset + n));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            rc = errno;
            break;
        }
        if (got == 0)
            break;
        n += static_cast<size_t>(got);
    }
    if (rc != 0 || n < META_EAR_READ_MIN) {
        zv_log("cannot read content-protection parameters in file %s, err=%d len=%zu", path, rc,
               rc == 0 ? n : static_cast<size_t>(0));
        return 0;
    }
    return walk_trailer(path, out, n, len);
}

const char *meta_cmp_res2str(int result) {
    switch (result) {
    case META_CMP_WHOLE:
        return "Transfer whole file";
    case META_CMP_PARTIAL:
        return "Transfer partial file";
    case META_CMP_NOT_NEEDED:
        return "Transfer not needed";
    default:
        return nullptr;
    }
}

void meta_zevx_encode(const meta_zevx_t *z, uint8_t *out) {
    memset(out, 0, META_ZEVX_SIZE);
    out[0] = z->version;
    put_le16(out + 2, z->ear_len);
    put_le64(out + 8, z->size);
    put_le64(out + 16, z->contbytes);
    put_le32(out + 24, z->mtime);
    put_le16(out + 28, z->csum_a);
    put_le16(out + 30, z->csum_b);
    memcpy(out + 32, z->csum, META_CSUM_LEN);
}

void meta_zevx_decode(const uint8_t *in, meta_zevx_t *z) {
    memset(z, 0, sizeof(*z));
    z->version = in[0];
    z->zero1 = in[1];
    z->ear_len = get_le16(in + 2);
    memcpy(z->zero2, in + 4, 4);
    z->size = get_le64(in + 8);
    z->contbytes = get_le64(in + 16);
    z->mtime = get_le32(in + 24);
    z->csum_a = get_le16(in + 28);
    z->csum_b = get_le16(in + 30);
    memcpy(z->csum, in + 32, META_CSUM_LEN);
}

void dummy_link_libvrelmeta(void) {}

} // extern "C"
