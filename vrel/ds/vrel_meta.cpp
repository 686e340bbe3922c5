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
 * corrupt, restarting" (LOG), "Resume record %s names no file of this version's: it vouches
 * for nothing" (debug level 1), "Resume record %s is locked: another transfer writes %s" (LOG).
 */
#include "vrel_meta.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <string>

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
 * Whether the encryption record of the partial file is one the sender takes back: only a record
 * bound to the same file as the item's (vrel_ds_item.h: the identity covers the file's bytes),
 * so that the rest goes under the key and nonce of a part of this very file. Any other partial
 * file (one of an earlier version of the file or of its bytes, of another file, or a record a
 * sender bound to no file, which names no bytes) starts again under the sender's new key.
 */
bool handback_bound(const meta_ctx_t *ctx) {
    uint8_t item[VREL_DS_EAR_BIND_ID_SIZE];
    uint8_t part[VREL_DS_EAR_BIND_ID_SIZE];
    return vrel_ds_vlf_ear_binding(ctx->item_ear, ctx->item_ear_len, item, nullptr) == 1 &&
           vrel_ds_vlf_ear_binding(ctx->ear, ctx->ear_len, part, nullptr) == 1 &&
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

const uint8_t kIdentMagic[4] = {'Z', 'V', 'I', 'P'};

/* The last component of |path| (|path| itself without a '/'). */
const char *last_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* A data file's name as a record may give it: one component, neither "." nor "..". */
bool plain_leaf(const char *leaf) {
    return strchr(leaf, '/') == nullptr && strcmp(leaf, ".") != 0 && strcmp(leaf, "..") != 0;
}

int statx_fd(int fd, struct statx *x) {
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, x) == 0 ? 0 : errno;
}

void ident_from(const struct statx &x, meta_ident_t *id) {
    id->dev = static_cast<uint64_t>(makedev(x.stx_dev_major, x.stx_dev_minor));
    id->ino = x.stx_ino;
    const bool born = (x.stx_mask & STATX_BTIME) != 0;
    id->btime = born ? x.stx_btime.tv_sec : 0;
    id->btime_nsec = born ? x.stx_btime.tv_nsec : 0;
    id->known = 1;
}

/*
 * Takes the record's write lock without waiting (an open-file lock: it belongs to this
 * descriptor, so two items of one process exclude each other too). 0; EAGAIN when another
 * transfer holds it, which is a write lock; EPERM when what stands in the way is only a read
 * lock (someone reading the record holds no target busy, but the record cannot be held against
 * other writers while it is there). A file system without such locks lets the record go
 * unlocked (logged once).
 */
int lock_record(int fd) {
    for (int round = 0; round < 4; round++) {
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return 0;
        if (errno != EAGAIN && errno != EACCES)
            break;
        // Which lock stands in the way: a transfer writes only under a write lock.
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_WRLCK)
            return EAGAIN;
        if (fl.l_type == F_RDLCK)
            return EPERM;
        // Let go of meanwhile: tried again.
    }
    if (errno == EAGAIN || errno == EACCES)
        return EAGAIN;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        zv_log("Resume records cannot be locked here (error=%d): writers are not kept apart",
               errno);
    return 0;
}

void release_vouched(meta_ctx_t *ctx) {
    if (ctx->vouched_fd >= 0)
        close(ctx->vouched_fd);
    ctx->vouched_fd = -1;
}

/* The folder and name a record's data file is opened by (|path| holds a joined path for an
 * unplaced context). */
const char *vouched_place(const meta_ctx_t *ctx, int *dir, std::string &path) {
    const meta_ident_t *id = &ctx->rd_ident;
    if (id->leaf[0] == '\0') {
        *dir = ctx->placed ? ctx->data_fd : AT_FDCWD;
        return ctx->placed ? ctx->data_leaf : ctx->target;
    }
    if (ctx->placed) {
        *dir = ctx->dir_fd;
        return id->leaf;
    }
    *dir = AT_FDCWD;
    const char *slash = strrchr(ctx->target, '/');
    path = slash != nullptr ? std::string(ctx->target, static_cast<size_t>(slash - ctx->target) + 1)
                            : std::string();
    path += id->leaf;
    return path.c_str();
}

/* Decodes an identity block from |n| bytes at |p|: its length, or 0 when it is not one. */
size_t ident_decode(const uint8_t *p, size_t n, meta_ident_t *id, uint64_t *held) {
    if (n < META_IDENT_SIZE || memcmp(p, kIdentMagic, 4) != 0)
        return 0;
    const size_t len = get_le16(p + 4);
    const size_t name = get_le16(p + 6);
    if (name > META_NAME_MAX || len != META_IDENT_SIZE + name || len > n)
        return 0;
    memset(id, 0, sizeof(*id));
    *held = get_le64(p + 8);
    id->dev = get_le64(p + 16);
    id->ino = get_le64(p + 24);
    id->btime = static_cast<int64_t>(get_le64(p + 32));
    id->btime_nsec = get_le32(p + 40);
    memcpy(id->leaf, p + META_IDENT_SIZE, name);
    id->leaf[name] = '\0';
    if (strlen(id->leaf) != name || (name > 0 && !plain_leaf(id->leaf)))
        return 0;
    id->known = 1;
    return len;
}

/* A record as written: the fixed part (its claim field 0), the encryption record, the identity
 * block. Returns its length in |out| (META_ZEVX_SIZE + META_ZEVX_EAR_MAX + META_IDENT_MAX). */
size_t record_image(const meta_ctx_t *ctx, const meta_zevx_t &z, uint8_t *out) {
    meta_zevx_t fixed = z;
    const uint32_t ear = ctx->encrypted && z.ear_len <= META_ZEVX_EAR_MAX ? z.ear_len : 0;
    fixed.ear_len = static_cast<uint16_t>(ear);
    fixed.contbytes = 0;
    meta_zevx_encode(&fixed, out);
    if (ear > 0)
        memcpy(out + META_ZEVX_SIZE, ctx->ear, ear);
    return META_ZEVX_SIZE + ear +
           meta_ident_encode(&ctx->ident, z.contbytes, out + META_ZEVX_SIZE + ear);
}

/* Writes the record from the image |z| in one positioned write: 0 or -1 (logged). */
int write_record(meta_ctx_t *ctx, const meta_zevx_t &z) {
    uint8_t raw[META_ZEVX_SIZE + META_ZEVX_EAR_MAX + META_IDENT_MAX];
    const size_t n = record_image(ctx, z, raw);
    const int rc = write_at(ctx->zevx_fd, raw, n, 0);
    if (rc != 0) {
        zv_err("Error updating zevx information (error=%d)", rc);
        return -1;
    }
    return 0;
}

/* 64-bit names for hidden in-progress files: a key drawn once per process, and a count. */
uint64_t next_hidden_draw() {
    static std::atomic<uint64_t> key{0};
    static std::atomic<uint64_t> count{0};
    uint64_t k = key.load(std::memory_order_relaxed);
    if (k == 0) {
        uint64_t drawn = 0;
        if (getrandom(&drawn, sizeof(drawn), GRND_NONBLOCK) != sizeof(drawn))
            drawn = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
        drawn |= 1;
        uint64_t none = 0;
        k = key.compare_exchange_strong(none, drawn) ? drawn : none;
    }
    // splitmix64 of key + count: distinct for every count, and not guessable from the last one.
    uint64_t z = k + 0x9E3779B97F4A7C15ull * (count.fetch_add(1, std::memory_order_relaxed) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

extern "C" {

meta_ctx_t *meta_ctx_new(void) {
    auto *ctx = static_cast<meta_ctx_t *>(calloc(1, sizeof(meta_ctx_t)));
    if (ctx != nullptr) {
        ctx->zevx_own.fd = -1;
        ctx->zevx_fd = &ctx->zevx_own;
        ctx->vouched_fd = -1;
    }
    return ctx;
}

void meta_ctx_free(meta_ctx_t *ctx) {
    if (ctx == nullptr)
        return;
    if (ctx->zevx_fd == &ctx->zevx_own)
        close_fd(&ctx->zevx_own);
    release_vouched(ctx);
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
    if (strlen(last_of(buf)) > META_NAME_MAX) {
        if (zv_dbg_level() >= 1)
            zv_dbg("in-progress file name of %s too long", name);
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int meta_set_sink_mdata(meta_ctx_t *ctx, const char *name, zv_file_t *target_fd, zv_file_t *zevx_fd,
                        uint32_t mode, int encrypted, const uint8_t *ear, uint32_t ear_len,
                        int range, uint64_t range_start, uint64_t range_end, int inprogress) try {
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
    // A name the system cannot give the record gets none: the file still travels, only a later
    // run cannot resume it (and no empty record is left behind).
    if (strlen(last_of(name)) + rsuffix.size() > META_NAME_MAX) {
        ctx->zevx_path[0] = '\0';
    } else {
        memcpy(ctx->zevx_path, name, nlen);
        memcpy(ctx->zevx_path + nlen, rsuffix.c_str(), rsuffix.size() + 1);
    }
    ctx->target_fd = target_fd;
    if (zevx_fd != nullptr) {
        if (ctx->zevx_fd == &ctx->zevx_own)
            close_fd(&ctx->zevx_own);
        ctx->zevx_fd = zevx_fd;
    }
    (void)mode; // the record is the receiver's alone, whatever the target's mode
    ctx->zevx_mode = S_IRUSR | S_IWUSR;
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
    memset(&ctx->ident, 0, sizeof(ctx->ident));
    memset(&ctx->rd_ident, 0, sizeof(ctx->rd_ident));
    release_vouched(ctx);

    int err = ENOENT;
    if (ctx->flags & META_F_FRESH) {
        ctx->disk_size = 0; // made empty just now
        ctx->disk_mtime = 0;
        err = 0;
    } else {
        err = ctx->placed ? disk_figures_at(ctx->data_fd, ctx->data_leaf, false, ctx)
                          : disk_figures_at(AT_FDCWD, name, true, ctx);
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Check local file name %s sz=%llu bl=%d (error=%d)", name,
               static_cast<unsigned long long>(ctx->disk_size), static_cast<int>(ctx->block_size),
               err);
    return 0;
} catch (...) {
    zv::exception_code(__func__);
    return -1;
}

int meta_ident_of_fd(int fd, meta_ident_t *out) {
    if (out == nullptr)
        return EINVAL;
    struct statx x;
    const int rc = statx_fd(fd, &x);
    if (rc == 0)
        ident_from(x, out);
    return rc;
}

int meta_set_ident(meta_ctx_t *ctx, int fd, const char *leaf) {
    if (ctx == nullptr)
        return EINVAL;
    meta_ident_t id;
    memset(&id, 0, sizeof(id));
    const int rc = meta_ident_of_fd(fd, &id);
    if (rc != 0)
        return rc;
    if (leaf != nullptr && strlen(leaf) <= META_NAME_MAX)
        memcpy(id.leaf, leaf, strlen(leaf) + 1);
    ctx->ident = id;
    return 0;
}

int meta_ident_at(int dir, const char *leaf, const meta_ident_t *id) {
    struct stat st;
    if (id == nullptr || !id->known || leaf == nullptr ||
        fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_dev) == id->dev &&
                   static_cast<uint64_t>(st.st_ino) == id->ino
               ? 1
               : 0;
}

size_t meta_ident_encode(const meta_ident_t *id, uint64_t held, uint8_t *out) {
    const size_t name = id != nullptr && id->known ? strnlen(id->leaf, META_NAME_MAX) : 0;
    memset(out, 0, META_IDENT_SIZE);
    memcpy(out, kIdentMagic, 4);
    put_le16(out + 4, static_cast<uint32_t>(META_IDENT_SIZE + name));
    put_le16(out + 6, static_cast<uint32_t>(name));
    put_le64(out + 8, held);
    if (id != nullptr && id->known) {
        put_le64(out + 16, id->dev);
        put_le64(out + 24, id->ino);
        put_le64(out + 32, static_cast<uint64_t>(id->btime));
        put_le32(out + 40, id->btime_nsec);
        memcpy(out + META_IDENT_SIZE, id->leaf, name);
    }
    return META_IDENT_SIZE + name;
}

int meta_looks_like_record(const uint8_t *raw, size_t len) {
    if (len == 0)
        return 1;
    if (raw == nullptr || len < META_ZEVX_SIZE)
        return 0;
    meta_zevx_t z;
    meta_zevx_decode(raw, &z);
    const bool zeros =
        z.zero1 == 0 && z.zero2[0] == 0 && z.zero2[1] == 0 && z.zero2[2] == 0 && z.zero2[3] == 0;
    return z.version >= 1 && z.version <= META_ZEVX_VERSION && zeros &&
                   z.ear_len <= META_ZEVX_EAR_MAX
               ? 1
               : 0;
}

int meta_record_ident(const uint8_t *raw, size_t len, uint64_t *held, char *leaf) {
    if (raw == nullptr || len < META_ZEVX_SIZE)
        return 0;
    meta_zevx_t z;
    meta_zevx_decode(raw, &z);
    const size_t e = z.ear_len;
    if (z.version != META_ZEVX_VERSION || e > META_ZEVX_EAR_MAX || len < META_ZEVX_SIZE + e)
        return 0;
    meta_ident_t id;
    uint64_t claim = 0;
    if (ident_decode(raw + META_ZEVX_SIZE + e, len - META_ZEVX_SIZE - e, &id, &claim) == 0)
        return 0;
    if (held != nullptr)
        *held = claim;
    if (leaf != nullptr)
        memcpy(leaf, id.leaf, strlen(id.leaf) + 1);
    return 1;
}

int meta_is_hidden_name(const char *name) {
    const size_t p = sizeof(META_HIDDEN_PREFIX) - 1;
    if (name == nullptr || strlen(name) != META_HIDDEN_LEN ||
        strncmp(name, META_HIDDEN_PREFIX, p) != 0)
        return 0;
    for (size_t i = p; i < META_HIDDEN_LEN; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return 0;
    return 1;
}

int meta_make_hidden(int dir, unsigned mode, char *leaf) {
    if (leaf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int round = 0; round < 8; round++) {
        snprintf(leaf, META_HIDDEN_LEN + 1, "%s%016llx", META_HIDDEN_PREFIX,
                 static_cast<unsigned long long>(next_hidden_draw()));
        const int fd = openat(dir, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode));
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    const int e = errno;
    leaf[0] = '\0';
    errno = e;
    return -1;
}

void meta_draw_hidden(char *leaf) {
    if (leaf != nullptr)
        snprintf(leaf, META_HIDDEN_LEN + 1, "%s%016llx", META_HIDDEN_PREFIX,
                 static_cast<unsigned long long>(next_hidden_draw()));
}

int meta_open_own(int dir, const char *leaf, unsigned mode, int *what) {
    if (what != nullptr)
        *what = META_OWN_MADE;
    // Something may appear at the name between the two opens: a few rounds, then it is given up.
    for (int round = 0; round < 4; round++) {
        int fd = openat(dir, leaf, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
            errno = EEXIST; // not the receiver's: never written through, never removed
            return -1;
        }
        if (errno != ENOENT && errno != ELOOP)
            return -1;
        if (errno == ELOOP) {
            errno = EEXIST; // a link at the name
            return -1;
        }
        fd = openat(dir, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

namespace {

/*
 * Opens the record (made new when missing) and takes its lock: 1 with it open, its |*fresh|
 * telling whether this call made it; 0 when the item goes without one (not the receiver's,
 * cannot be opened) or another item holds its lock (META_F_BUSY).
 */
int open_locked(meta_ctx_t *ctx, bool *fresh) {
    *fresh = false;
    if (zv_file_valid(ctx->zevx_fd))
        return 1; // the context's own, locked since it opened it
    // Never through a link or another name: a planted one would carry the record's writes to a
    // file outside the transfer, and a record of someone else's is no claim of ours.
    for (int round = 0; round < 4; round++) {
        int what = META_OWN_MADE;
        const int fd =
            meta_open_own(dir_of(ctx), name_in_dir(ctx, ctx->zevx_path), ctx->zevx_mode, &what);
        if (fd < 0) {
            if (errno == EEXIST)
                zv_log("Resume record %s is not this receiver's: the file goes without one",
                       ctx->zevx_path);
            else if (zv_dbg_level() >= 2)
                zv_dbg("meta_open_zevx: Error opening zevx file %s (error=%d)", ctx->zevx_path,
                       errno);
            return 0;
        }
        const int locked = lock_record(fd);
        if (locked == EAGAIN) {
            close(fd);
            ctx->flags |= META_F_BUSY;
            zv_log("Resume record %s is locked: another transfer writes %s", ctx->zevx_path,
                   ctx->target);
            return 0;
        }
        if (locked != 0) {
            // A reader's lock: no transfer writes the target, but the record cannot be kept
            // from one that comes now. It is neither read nor written: the file goes without.
            close(fd);
            zv_log("Resume record %s is held open by a reader: %s goes without one", ctx->zevx_path,
                   ctx->target);
            return 0;
        }
        // The receiver's own: no other user reads it (one an earlier version made with the
        // target's mode is brought back to this).
        if (what == META_OWN_KEPT)
            (void)fchmod(fd, S_IRUSR | S_IWUSR);
        // The item that held it may have removed it while this one opened it: a record no name
        // leads to any more is no one's, and the name is tried again.
        struct stat st;
        if (what == META_OWN_KEPT && fstat(fd, &st) == 0 && st.st_nlink == 0) {
            close(fd);
            continue;
        }
        ctx->zevx_fd->fd = fd;
        *fresh = what == META_OWN_MADE;
        return 1;
    }
    return 0;
}

} // namespace

int meta_open_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr)
        return 0;
    ctx->flags &= ~META_F_BUSY;
    release_vouched(ctx);
    memset(&ctx->rd_ident, 0, sizeof(ctx->rd_ident));
    memset(&ctx->rd_zevx, 0, sizeof(ctx->rd_zevx));
    ctx->rd_held = 0;
    if (ctx->flags & META_F_MULTISESSION)
        return 0;
    if (ctx->zevx_path[0] == '\0') {
        if (ctx->target[0] != '\0')
            zv_log("No resume record for %s: its name would be too long", ctx->target);
        return 0;
    }
    if (ctx->zevx_fd == nullptr)
        ctx->zevx_fd = &ctx->zevx_own;
    bool fresh = false;
    if (open_locked(ctx, &fresh) == 0)
        return 0;
    if (fresh) {
        if (zv_dbg_level() >= 2)
            zv_dbg("meta_open_zevx: Empty zevx file (either pre-existing or just created)");
        return 0;
    }
    // The whole record in one read: the fixed part, an encryption record, the identity block.
    uint8_t raw[META_ZEVX_SIZE + META_ZEVX_EAR_MAX + META_IDENT_MAX];
    size_t got = 0;
    while (got < sizeof(raw)) {
        const ssize_t n =
            pread(ctx->zevx_fd->fd, raw + got, sizeof(raw) - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            zv_err("Error reading zevx file %s (error=%d)", ctx->zevx_path, errno);
            return 0;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (!meta_looks_like_record(raw, got)) {
        // A user's file named like the record: never read as one, rewritten or removed.
        zv_log("Resume record %s is not this receiver's: the file goes without one",
               ctx->zevx_path);
        meta_close_zevx(ctx);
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
    const uint32_t e = ctx->rd_zevx.ear_len;
    if (ctx->rd_zevx.ear_len > META_ZEVX_EAR_MAX) {
        zv_log("file %s corrupted, restarting", ctx->target);
        return 0;
    }
    if (ctx->encrypted && e > 0) {
        ctx->ear_of_record = 1; // a short read leaves part of it there too
        const size_t have = got > META_ZEVX_SIZE ? got - META_ZEVX_SIZE : 0;
        memcpy(ctx->ear, raw + META_ZEVX_SIZE, have < e ? have : e);
        if (have < e) {
            zv_log("file %s encryption record is corrupt, restarting", ctx->target);
            return 0;
        }
        ctx->ear_len = e;
    }
    // The claim and the file it is about: a record without them (an earlier version's, or one
    // cut short) proves nothing about the file at any name, and the whole file travels.
    uint64_t held = 0;
    const size_t rest = got > META_ZEVX_SIZE + e ? got - META_ZEVX_SIZE - e : 0;
    if (ident_decode(raw + META_ZEVX_SIZE + e, rest, &ctx->rd_ident, &held) == 0) {
        memset(&ctx->rd_ident, 0, sizeof(ctx->rd_ident));
        if (zv_dbg_level() >= 1)
            zv_dbg("Resume record %s names no file of this version's: it vouches for nothing",
                   ctx->zevx_path);
        return 0;
    }
    ctx->rd_held = held;
    ctx->rd_zevx.contbytes = held;
    return meta_vouch(ctx);
}

int meta_vouch(meta_ctx_t *ctx) {
    if (ctx == nullptr)
        return 0;
    release_vouched(ctx);
    const meta_ident_t *id = &ctx->rd_ident;
    if (!id->known)
        return 0;
    int dir = AT_FDCWD;
    std::string path;
    const char *leaf = vouched_place(ctx, &dir, path);
    const char *why = nullptr;
    const int fd = openat(dir, leaf, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct statx x;
    if (fd < 0) {
        why = strerror(errno);
    } else if (statx_fd(fd, &x) != 0) {
        why = "cannot be examined";
    } else {
        meta_ident_t now;
        ident_from(x, &now);
        const bool same =
            now.dev == id->dev && now.ino == id->ino &&
            (id->btime == 0 || (now.btime == id->btime && now.btime_nsec == id->btime_nsec));
        if (!S_ISREG(x.stx_mode) || x.stx_nlink != 1 || x.stx_uid != geteuid())
            why = "not a file of this receiver's";
        else if (!same)
            why = "another file stands at its name";
    }
    if (why != nullptr) {
        if (fd >= 0)
            close(fd);
        if (zv_dbg_level() >= 1)
            zv_dbg("Resume record of %s vouches for no file (%s)", ctx->target, why);
        return 0;
    }
    (void)fcntl(fd, F_SETFL, 0); // O_NONBLOCK only kept a planted FIFO from waiting
    ctx->vouched_fd = fd;
    ctx->disk_size = x.stx_size;
    ctx->disk_mtime = x.stx_mtime.tv_sec > 0 ? static_cast<uint64_t>(x.stx_mtime.tv_sec) : 0;
    return 1;
}

int meta_take_vouched(meta_ctx_t *ctx) {
    if (ctx == nullptr)
        return -1;
    const int fd = ctx->vouched_fd;
    ctx->vouched_fd = -1;
    return fd;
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
        if (ctx->flags & META_F_BUSY)
            return META_CMP_BUSY; // another item writes this target: nothing is decided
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
    return write_record(ctx, image);
}

int meta_clear_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr || !zevx_open(ctx))
        return 0;
    set_held(ctx, 0);
    return write_record(ctx, ctx->wr_zevx);
}

void meta_close_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr || !zevx_open(ctx))
        return;
    int rc = zv_file_close(ctx->zevx_fd);
    if (rc != 0 && zv_dbg_level() >= 2)
        zv_dbg("error closing zevx file err= %d", rc);
}

void meta_rm_zevx(meta_ctx_t *ctx) {
    if (ctx == nullptr || ctx->zevx_path[0] == '\0' || (ctx->flags & META_F_MULTISESSION)) {
        meta_close_zevx(ctx);
        return;
    }
    if (!zevx_open(ctx)) {
        if ((ctx->flags & META_F_FRESH) && ctx->policy == policy_none)
            return; // never made, and none was there
        // A record an earlier run left: removed only as the record of this receiver's that no
        // other item holds.
        if (ctx->zevx_fd == nullptr)
            ctx->zevx_fd = &ctx->zevx_own;
        const int fd = openat(dir_of(ctx), name_in_dir(ctx, ctx->zevx_path),
                              O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd < 0)
            return;
        uint8_t head[META_ZEVX_SIZE];
        const ssize_t got =
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()
                ? pread(fd, head, sizeof(head), 0)
                : -1;
        if (got < 0 || !meta_looks_like_record(head, static_cast<size_t>(got)) ||
            lock_record(fd) != 0) {
            close(fd);
            return;
        }
        ctx->zevx_fd->fd = fd;
    }
    // Removed while it is still the record this context holds (and locked): a name that leads
    // elsewhere now is someone else's.
    struct stat mine;
    int rc = ENOENT;
    if (fstat(ctx->zevx_fd->fd, &mine) == 0) {
        meta_ident_t id;
        memset(&id, 0, sizeof(id));
        id.dev = static_cast<uint64_t>(mine.st_dev);
        id.ino = static_cast<uint64_t>(mine.st_ino);
        id.known = 1;
        const char *leaf = name_in_dir(ctx, ctx->zevx_path);
        if (mine.st_nlink > 0 && meta_ident_at(dir_of(ctx), leaf, &id))
            rc = unlinkat(dir_of(ctx), leaf, 0) == 0 ? 0 : errno;
    }
    meta_close_zevx(ctx);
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
