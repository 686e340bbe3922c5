/*
 * zv_csum.cpp - file digests over OpenSSL.
 */
#include "zv_csum.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "zv_encode.h"
#include "zv_log.h"

namespace {

// Computes OpenSSL digests of files, either over a byte range with a selectable kind or as an MD5
// of the whole file, and translates between kinds, their names and their method records. The range
// entry points narrow down to zv_file_checksum, which runs checksum_range and clears the result
// when that fails; zv_file_md5 has its own read loop and result record. Kind values index the name
// table, the method table and the lower-case table alike, so the three must keep the order of the
// enum. The method and lower-case tables are filled on first use under once flags and only read
// afterwards, while digest contexts and buffers belong to a single call.
const char *const k_names[ZV_CSUM_TYPE_COUNT] = {"NONE",     "MD5",      "SHA1",    "SHA2_256_128",
                                                 "SHA2_256", "SHA2_384", "SHA2_512"};

/*
 * Methods are fetched explicitly once: OpenSSL 3 then skips its implicit
 * per-init fetch, and MD5 can ask to leave the FIPS provider ("-fips"), so
 * that file checksums keep working on a host that runs in FIPS mode (MD5 is a
 * content fingerprint here, not a security function). SHA2_256_128 is
 * SHA-256 cut in our own code rather than a custom EVP_MD, which OpenSSL 3
 * only offers through deprecated interfaces the FIPS provider refuses.
 */
zv_csum_method_t g_methods[ZV_CSUM_TYPE_COUNT];
// Twenty bytes per name leave room for the longest one, "SHA2_256_128", with its 12 characters and
// terminator.
char g_lower[ZV_CSUM_TYPE_COUNT][20];
// Separate flags let the lower-case names be built without fetching any digest from OpenSSL.
std::once_flag g_methods_once;
std::once_flag g_lower_once;

// Runs once through method_of. A fetch that fails leaves a null md for the rest of the process,
// since the once flag prevents a second try; the digest functions test for that null. The fetched
// objects are never released because callers may hold pointers to the records indefinitely.
void build_methods() {
    struct digest_def {
        const char *algorithm;
        const char *properties;
        uint32_t size;
    };
    // Rows are in enum order. The size is the number of bytes kept, not what the algorithm yields:
    // row 3 runs SHA2-256, which yields 32 bytes, and keeps 16.
    static const digest_def defs[ZV_CSUM_TYPE_COUNT] = {
        {nullptr, nullptr, 0},     {"MD5", "-fips", 16},      {"SHA1", nullptr, 20},
        {"SHA2-256", nullptr, 16}, {"SHA2-256", nullptr, 32}, {"SHA2-384", nullptr, 48},
        {"SHA2-512", nullptr, 64},
    };
    for (int i = 0; i < ZV_CSUM_TYPE_COUNT; i++) {
        g_methods[i].type = static_cast<zv_csum_type_t>(i);
        g_methods[i].size = defs[i].size;
        g_methods[i].md = defs[i].algorithm
                              ? EVP_MD_fetch(nullptr, defs[i].algorithm, defs[i].properties)
                              : nullptr;
    }
}

// Does not check the index: callers pass either a constant kind or a value already tested against
// ZV_CSUM_TYPE_COUNT.
const zv_csum_method_t *method_of(int type) {
    std::call_once(g_methods_once, build_methods);
    return &g_methods[type];
}

// Lets the context be freed on each early return of the digest functions.
struct md_ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

/*
 * Normalised form of a kind name for the lenient compare: '-' and '_' go, and
 * so does a "2" that follows an "a" ("SHA2_256" and "sha256" both become
 * "sha56"-like texts that compare equal ignoring case).
 */
bool normalise(const char *in, char *out, size_t size) {
    size_t n = 0;
    for (const char *p = in; *p; p++) {
        if (*p == '-' || *p == '_')
            continue;
        // Looks at the last character kept, not the last one read, so several 2s in a row can go.
        // In "SHA2_256" the first 2 follows A and is dropped, the underscore is dropped, and the
        // next 2 again finds A in front of it, which leaves "SHA56". The 2 in "SHA512" follows a 1
        // and stays.
        if (*p == '2' && n > 0 && (out[n - 1] == 'a' || out[n - 1] == 'A'))
            continue;
        if (n + 1 >= size)
            return false;
        out[n++] = *p;
    }
    out[n] = '\0';
    return true;
}

// The seven table names have distinct normalised forms, for example "SHA56" and "SHA56128" for the
// full and the cut SHA-256, so a given name can match at most one kind.
bool name_matches(const char *table_name, const char *name) {
    if (strcasecmp(table_name, name) == 0)
        return true;
    char a[256];
    char b[256];
    if (!normalise(table_name, a, sizeof a) || !normalise(name, b, sizeof b))
        return false;
    return strcasecmp(a, b) == 0;
}

/* Reads |want| bytes at the file position; |*got| is short only at end of file. */
int read_fully(zv_file_t *fh, unsigned char *buf, size_t want, size_t *got) {
    size_t done = 0;
    while (done < want) {
        size_t n = 0;
        int rc = zv_file_read(fh, buf + done, want - done, &n);
        // An interrupted read is repeated with |done| unchanged, so it resumes at the same place
        // in the buffer.
        if (rc == EINTR)
            continue;
        if (rc != 0) {
            *got = done;
            return rc;
        }
        // Success with zero bytes means end of file; the caller detects it by comparing |*got|
        // with what it asked for.
        if (n == 0)
            break;
        done += n;
    }
    *got = done;
    return 0;
}

int checksum_range(zv_file_t *fh, const zv_csum_method_t *method, zv_checksum_t *result,
                   int sampling, int64_t start, int64_t end) {
    // The nothrow form turns exhausted memory into ENOMEM instead of an exception leaving through
    // the extern "C" callers.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[2 * ZV_CSUM_CHUNK]);
    if (!buf) {
        zv_err("Checksum error: Unable to allocate chunk buffer (error=%d)", ENOMEM);
        return ENOMEM;
    }
    // Resolved before the range check, so a |start| beyond the end of the file gives EINVAL: start
    // 100 in a 40-byte file makes |end| 40.
    if (end == -1) {
        zv_stat_t st;
        int rc = zv_file_fstat(fh, &st);
        if (rc != 0) {
            zv_err("Checksum error: Unable to stat input file for length (error=%d)", rc);
            return rc;
        }
        end = st.size;
    }
    // Past this check both offsets are non-negative and ordered, so the subtraction below can
    // neither overflow nor wrap. Equal offsets are allowed and give the digest of empty input.
    if (start < 0 || end < start)
        return EINVAL;

    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || !method->md || EVP_DigestInit_ex(ctx.get(), method->md, nullptr) != 1)
        return EHASHSUM;

    int rc = zv_file_seek(fh, start, SEEK_SET);
    if (rc != 0) {
        zv_err("Checksum error: can't seek to beginning of file (error=%d)", rc);
        return rc;
    }
    const uint64_t len = static_cast<uint64_t>(end - start);
    const bool sparse = sampling == ZV_CSUM_SAMPLING_SPARSE;
    uint64_t gap = 0;
    // The bytes beyond 80 full chunks are shared among the 79 spaces between them. For a 10 MiB
    // range the gap is 5242880 / 79 = 66365, so chunks start 131901 bytes apart and the last one
    // ends at 10485715, 45 bytes before the end. The division's remainder, at most 78 bytes, is
    // what stays unread.
    if (sparse && len > ZV_CSUM_SPARSE_LIMIT)
        gap = (len - ZV_CSUM_SPARSE_LIMIT) / (ZV_CSUM_SPARSE_CHUNKS - 1);

    uint64_t pos = 0;
    // |pos| is relative to |start|, not to the file.
    for (int chunk = 0; pos < len; chunk++) {
        if (sparse) {
            // Needed when the gap is smaller than the remainder: a range of 5 MiB + 50 bytes has
            // gap 0, and without this stop an 81st chunk would digest the last 50 bytes and change
            // the result.
            if (chunk == ZV_CSUM_SPARSE_CHUNKS)
                break;
            pos = static_cast<uint64_t>(chunk) * (ZV_CSUM_CHUNK + gap);
            if (pos >= len)
                break;
            // With no gap the chunks touch, and the previous read has already left the file
            // position at the next one.
            if (chunk > 0 && gap > 0) {
                uint64_t target = static_cast<uint64_t>(start) + pos;
                rc = zv_file_seek(fh, static_cast<int64_t>(target), SEEK_SET);
                if (rc != 0) {
                    zv_err("Checksum error: can't seek to %llu (error=%d)",
                           static_cast<unsigned long long>(target), rc);
                    return rc;
                }
            }
        }
        // Only the tail of a range is shorter than a chunk: 100000 bytes are read as 65536 and
        // then 34464.
        size_t want = static_cast<size_t>(len - pos < ZV_CSUM_CHUNK ? len - pos : ZV_CSUM_CHUNK);
        size_t got = 0;
        rc = read_fully(fh, buf.get(), want, &got);
        if (rc != 0) {
            zv_err("Checksum error: can't read file (error=%d)", rc);
            return rc;
        }
        pos += got;
        if (got < want) {
            // A digest of fewer bytes than asked for would pass for the
            // digest of the range; the caller must learn the file is short.
            zv_err("Checksum calculation error: requested size is larger than the file %llu>%llu",
                   static_cast<unsigned long long>(len), static_cast<unsigned long long>(pos));
            return ERANGE;
        }
        if (EVP_DigestUpdate(ctx.get(), buf.get(), got) != 1)
            return EHASHSUM;
    }

    buf.reset();
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int full_len = 0;
    // A digest longer than the method's size is expected for the cut SHA-256; a shorter one would
    // make the copy below take bytes that were never written.
    if (EVP_DigestFinal_ex(ctx.get(), full, &full_len) != 1 || full_len < method->size)
        return EHASHSUM;
    memcpy(result->digest, full, method->size);
    result->length = method->size;
    if (zv_str_buf_to_base16(result->digest, method->size, result->hex, sizeof result->hex) != 0)
        return EHASHSUM;
    if (zv_dbg_level() >= 2)
        zv_dbg("evpsum : [%s]", result->hex);
    return 0;
}

} // namespace

extern "C" {

int zv_csum_info(zv_csum_type_t type, const char **name, const zv_csum_method_t **method,
                 uint32_t *size) {
    int t = static_cast<int>(type);
    if (t < 0 || t >= ZV_CSUM_TYPE_COUNT)
        return ENOENT;
    const zv_csum_method_t *m = method_of(t);
    if (name)
        *name = k_names[t];
    // NONE does have a table record, which supplies its size of 0, but callers get a null method
    // for it.
    if (method)
        *method = t == ZV_CSUM_NONE ? nullptr : m;
    if (size)
        *size = m->size;
    return 0;
}

const zv_csum_method_t *EVP_sha256_128(void) {
    return method_of(ZV_CSUM_SHA2_256_128);
}

const char *zv_csum_name_inline(zv_csum_type_t type) {
    int t = static_cast<int>(type);
    if (t < 0 || t >= ZV_CSUM_TYPE_COUNT)
        return "Unknown";
    return k_names[t];
}

const char *zv_csum_name_inline_lwr(zv_csum_type_t type) {
    int t = static_cast<int>(type);
    if (t < 0 || t >= ZV_CSUM_TYPE_COUNT)
        return "unknown";
    // The bound on |j| reserves the last byte of each row for the terminator.
    std::call_once(g_lower_once, [] {
        for (int i = 0; i < ZV_CSUM_TYPE_COUNT; i++) {
            size_t j = 0;
            for (; k_names[i][j] && j + 1 < sizeof g_lower[i]; j++)
                g_lower[i][j] =
                    static_cast<char>(tolower(static_cast<unsigned char>(k_names[i][j])));
            g_lower[i][j] = '\0';
        }
    });
    return g_lower[t];
}

int zv_csum_type(const char *name, zv_csum_type_t *type) {
    if (!type)
        return EINVAL;
    // Names are compared through 256-character working copies; a longer
    // text is no kind name.
    if (!name || strnlen(name, 256) >= 256)
        return ENOENT;
    // The length limit above ensures that |name| fits the 256-byte buffers of name_matches, where
    // at most 255 characters and a terminator have room.
    for (int i = 0; i < ZV_CSUM_TYPE_COUNT; i++) {
        if (name_matches(k_names[i], name)) {
            *type = static_cast<zv_csum_type_t>(i);
            return 0;
        }
    }
    return ENOENT;
}

int zv_file_checksum(zv_file_t *fh, const zv_csum_method_t *method, zv_checksum_t *result,
                     int sampling, int64_t start, int64_t end) {
    // Tested apart from the other arguments because the failure path below writes to |result|.
    if (!result)
        return EINVAL;
    int rc = (!fh || !method) ? EINVAL : checksum_range(fh, method, result, sampling, start, end);
    if (rc != 0) {
        // Clears whatever checksum_range stored before failing, such as a digest whose hex
        // conversion did not succeed.
        memset(result, 0, sizeof *result);
        zv_err("ERROR : evpsum error [%d]", rc);
    }
    return rc;
}

int zv_file_checksum_full(zv_file_t *fh, const char *path, const zv_csum_method_t *method,
                          zv_checksum_t *result) {
    // Sampling 1 reads everything, as does any value other than ZV_CSUM_SAMPLING_SPARSE. With both
    // |fh| and |path| null, the call by name returns EINVAL.
    if (fh)
        return zv_file_checksum(fh, method, result, 1, 0, -1);
    return zv_file_checksum_by_name(path, method, result, 1, 0, -1);
}

int zv_file_checksum_by_name(const char *path, const zv_csum_method_t *method,
                             zv_checksum_t *result, int sampling, int64_t start, int64_t end) {
    if (!path) {
        if (result)
            memset(result, 0, sizeof *result);
        return EINVAL;
    }
    zv_file_t fh;
    zv_file_init(&fh);
    int rc = zv_file_openread(path, &fh);
    if (rc != 0) {
        zv_err("Checksum error: Unable to open input file (error=%d)", rc);
        if (result)
            memset(result, 0, sizeof *result);
        return rc;
    }
    rc = zv_file_checksum(&fh, method, result, sampling, start, end);
    int crc = zv_file_close(&fh);
    // The checksum's error takes precedence over the close's.
    return rc != 0 ? rc : crc;
}

int zv_file_md5(zv_file_t *fh, const char *path, zv_md5sum_t *result) {
    if (!result || (!fh && !path))
        return EINVAL;
    zv_file_t own;
    zv_file_init(&own);
    if (!fh) {
        int rc = zv_file_openread(path, &own);
        if (rc != 0)
            return rc;
        // From here both cases share one path; comparing |fh| with the address of |own| later
        // tells whether the file was opened here and must be closed. A caller's handle stays open,
        // with its position moved.
        fh = &own;
    }

    int rc = zv_file_seek(fh, 0, SEEK_SET);
    if (rc == 0) {
        md_ctx_ptr ctx(EVP_MD_CTX_new());
        const EVP_MD *md = method_of(ZV_CSUM_MD5)->md;
        if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
            rc = EMD5SUM;
        unsigned char block[4096];
        while (rc == 0) {
            size_t n = 0;
            rc = zv_file_read(fh, block, sizeof block, &n);
            if (rc == EINTR) {
                // The loop runs only while |rc| is 0, so the interruption has to be cleared before
                // trying again.
                rc = 0;
                continue;
            }
            if (rc != 0 || n == 0)
                break;
            if (EVP_DigestUpdate(ctx.get(), block, n) != 1)
                rc = EMD5SUM;
        }
        unsigned int len = 0;
        if (rc == 0 && EVP_DigestFinal_ex(ctx.get(), result->digest, &len) != 1)
            rc = EMD5SUM;
    }
    result->terminator = '\0';
    // Closed before the error check so that failed digests release the file too.
    if (fh == &own)
        zv_file_close(&own);

    if (rc != 0) {
        memset(result, 0, sizeof *result);
        zv_err("ERROR : md5sum error [%d]", rc);
        return rc;
    }
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // High nibble first: the byte 0xAF becomes "af". Sixteen bytes fill positions 0 to 31, and
        // the terminator takes the 33rd.
        result->hex[2 * i] = digits[result->digest[i] >> 4];
        result->hex[2 * i + 1] = digits[result->digest[i] & 0xF];
    }
    result->hex[32] = '\0';
    if (zv_dbg_level() >= 2)
        zv_dbg("md5sum : [%s]", result->hex);
    return 0;
}

} // extern "C"
