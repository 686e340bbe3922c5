/*
 * authtoken.cpp - single tokens, old multi-chunk tokens and the primitives
 * every token kind shares (key cache, cipher, check values, path lists).
 */
#include "authtoken.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <vector>

#include "authtoken_internal.h"
#include "zv_endian.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_time.h"

using namespace authtoken_detail;

// Makes and approves signed-off path grants as text tokens: a caller's paths are compiled into one
// canonical byte list, stored as it is, compressed or as a four-byte hash, and packed with a user
// value, an action, an expiry time and an identity. The packed bytes get a check value, are
// padded, encrypted and written as base64url between a header and its mirror image. Approval walks
// the same layout backwards and refuses at the first field that does not match the caller's own
// values. Making and approving share the path, hash, key and clock helpers, so a change to one of
// those changes both directions at once. The key cache and the one-shot clock override are the
// state shared between threads.
uint64_t g_key_cache_hits = 0;
uint64_t g_key_cache_misses = 0;
// Grows only while g_test_key_cache is set, when a freshly derived key differs from the cached one
// or cannot be derived.
uint64_t g_key_cache_failures = 0;
// Nonzero makes each cache hit derive the key again and compare, which costs a full derivation per
// hit.
int g_test_key_cache = 0;

// The short record ends exactly where pass_phrase begins, so a field added or resized before it
// stops the build instead of silently shifting the layout.
static_assert(offsetof(authtoken_info_t, pass_phrase) == AUTHTOKEN_INFO_SHORT,
              "short identification record size");
static_assert(sizeof(authtoken_info_t) == AUTHTOKEN_INFO_LONG, "long identification record size");

namespace {

// Every program that makes or opens tokens for the same nodes must use these
// same 23 bytes.
const uint8_t token_salt[23] = {'Z',  'v',  'T',  'k',  '-',  's',  'a',  'l',
                                't',  0x3a, 0x17, 0x9c, 0x42, 0xe5, 0x08, 0x6d,
                                0xb1, 0x2f, 0x93, 0x5a, 0xc4, 0x71, 0x0e};
// Part of the key just as the salt is: makers and approvers with different counts derive different
// keys from the same pass phrase and cannot read each other's tokens.
const int kPbkdf2Iterations = 1000;
const int kKeyCacheEntries = 16;
// Room for the block the approver builds from the requested paths. The hash forms need 4 bytes; a
// stored list that outgrows it is not refused for that, since the approver then looks the paths up
// one by one.
const size_t kApproveBlockCapacity = 256;
// Written to bytes 1 and 2 of a single token after the check value is computed, and compared for
// equality on approval, so another value is refused even if it only adds bits.
const uint16_t kFieldMask = 0x007E;
// Largest path count a comma-separated list may hold (one slot stays for NULL).
const size_t kOldPathSlots = 16383;

// ---- Key cache -----------------------------------------------------------

// Lock order: the cache lock is a leaf; nothing else is taken while it is held.
zv_mutex_t s_cache_lock = ZV_MUTEX_INITIALIZER;
// Guarded by s_cache_lock, as are the fill flags and the counter below. Entries hold the pass
// phrase itself beside its key, because the lookup compares whole phrases.
authtoken_key_cache_entry_t s_cache[kKeyCacheEntries];
// Tells which slots hold a derived key; the lookup must skip the others, whose contents mean
// nothing.
bool s_cache_filled[kKeyCacheEntries];
// Source of the stamps: each hit or store takes the next number, so the lowest stamp marks the
// slot unused for the longest time.
int s_cache_counter = 0;

// Stretches the pass phrase with PBKDF2 over HMAC-SHA-1 into 32 bytes, whatever key size the
// cipher uses later. The OpenSSL error queue is emptied first so that a reason read after a
// failure belongs to this call.
int derive_key(const char *pass_phrase, uint8_t key[32]) {
    ERR_clear_error();
    if (PKCS5_PBKDF2_HMAC(pass_phrase, (int)strlen(pass_phrase), token_salt, sizeof(token_salt),
                          kPbkdf2Iterations, EVP_sha1(), 32, key) != 1) {
        unsigned long e = ERR_get_error();
        int code = (int)ERR_GET_REASON(e);
        // A failure whose reason code is 0 must still not look like success, hence EINVAL.
        return code ? code : EINVAL;
    }
    return 0;
}

// ---- Small helpers -----------------------------------------------------

bool action_valid(int action) {
    // Guards the maker only; the approver reads the action byte as it comes and leaves unknown
    // values to action_serves.
    return action >= 0 && action <= 4;
}

// Writes the identity "<realm>:<user>" (or the user) into |out|. An identity
// that does not fit is refused: comparing cut names would let two users match.
int build_identity(const char *realm, const char *user, char *out, size_t size) {
    size_t pos = 0;
    // A NULL realm and an empty one give the same identity, the bare user. With realm "corp" and
    // user "bob" it is "corp:bob", and maker and approver must agree on it byte for byte.
    if (realm && *realm)
        return zv_str_printf_to(out, size, &pos, "%s:%s", realm, user);
    return zv_str_to(out, user, size, &pos);
}

// A compiled path list: each path rooted, canonical, with a trailing "/" and
// its NUL; one more NUL after the last.
struct PathList {
    // For "/a" and "/b/c" this holds "/a/", NUL, "/b/c/", NUL, NUL: 4 + 6 + 1 = 11 bytes. An empty
    // list is the single closing NUL.
    std::vector<uint8_t> bytes;
    // Lets the multi-chunk maker know where the next chunk starts in the caller's array.
    size_t taken = 0; // paths compiled
};

// Compiles paths from |paths| (at most |max_paths|, below 0 for all until
// NULL) into at most |cap| bytes. With |allow_partial| a path that no longer
// fits ends the list before it (at least one path must fit); without it the
// whole list must fit (EBUFFER otherwise): a cut list would let a request
// with more paths pass.
int compile_paths(const char *const *paths, int64_t max_paths, size_t cap, bool allow_partial,
                  PathList *list) {
    list->bytes.clear();
    list->taken = 0;
    char path[AUTHTOKEN_PATH_SIZE];
    // A NULL array counts as an empty list here. The order of the paths is kept, and so are
    // duplicates, so both influence a hash over the list.
    for (size_t i = 0; paths && paths[i] && (max_paths < 0 || (int64_t)i < max_paths); i++) {
        int rc = _authtoken_rooted_path(paths[i], path, 1);
        if (rc)
            return rc;
        size_t n = strlen(path) + 1;
        // n already counts the entry's own NUL; the extra 1 keeps room for the NUL that closes the
        // list.
        if (list->bytes.size() + n + 1 > cap) {
            // Stopping early is allowed only after at least one path was taken. The chunk loop of
            // the maker depends on this: a chunk that took nothing would make it repeat forever.
            if (allow_partial && list->taken > 0)
                break;
            return EBUFFER;
        }
        list->bytes.insert(list->bytes.end(), path, path + n);
        list->taken++;
    }
    if (list->bytes.size() + 1 > cap)
        return EBUFFER;
    list->bytes.push_back(0);
    return 0;
}

// Builds the file block of a compiled list with |hash_type| into |out|
// (|cap| bytes). Returns 0 with the block's |*version| and |*len|.
int block_from_list(const PathList &list, int hash_type, uint8_t *out, size_t cap, int *version,
                    size_t *len) {
    const uint8_t *plain = list.bytes.data();
    size_t plain_size = list.bytes.size();
    // The list form tries compression first and falls back to the plain bytes, and the version
    // returned tells a reader which one it got: 4 for compressed, 5 for plain.
    if (hash_type == AUTHTOKEN_HASH_LIST) {
        if (cap >= 2) {
            // Two bytes in front are reserved for the big-endian length of the compressed data. If
            // the output does not fit the rest, compress reports an error and the plain form below
            // gets its chance.
            uLongf clen = (uLongf)(cap - 2);
            if (compress(out + 2, &clen, plain, (uLong)plain_size) == Z_OK && clen <= 0xFFFF &&
                clen + 1 < plain_size) {
                // Reached only when the length fits 16 bits and the block, length field included,
                // is no longer than the plain list. For a plain list of 100 bytes, 98 compressed
                // bytes still qualify (98 + 1 < 100) and 99 do not.
                zv_put_be16(out, (uint32_t)clen);
                *version = 4;
                *len = clen + 2;
                if (zv_dbg_level() > 1)
                    zv_dbg("Token hash generation:  LZW hash");
                return 0;
            }
        }
        // A list that fits neither way is refused whole; cutting it would change which paths the
        // token names.
        if (plain_size > cap)
            return EBUFFER;
        memcpy(out, plain, plain_size);
        *version = 5;
        *len = plain_size;
        if (zv_dbg_level() > 1)
            zv_dbg("Token hash generation:  Plaintext (no hash)");
        return 0;
    }
    if (hash_type == AUTHTOKEN_HASH_SHA1 || hash_type == AUTHTOKEN_HASH_MD5) {
        if (cap < 4)
            return EBUFFER;
        // The hash covers the closing NUL too, so the same paths in the same order are needed to
        // get the same four bytes.
        int rc = _authtoken_hash_memory(hash_type, plain, plain_size, out);
        if (rc)
            return rc;
        *version = hash_type == AUTHTOKEN_HASH_SHA1 ? 7 : 6;
        *len = 4;
        if (zv_dbg_level() > 1)
            zv_dbg("Token hash generation:  File name list starting with %s generates hash %x",
                   plain_size > 1 ? (const char *)plain : "", zv_get_be32(out));
        return 0;
    }
    return EINVAL;
}

// Size of the file block of a token of |version| at |p| (|avail| bytes), or
// 0 when it runs past the plaintext.
size_t token_block_size(int version, const uint8_t *p, size_t avail) {
    // The version alone decides how the block's end is found: fixed for hashes, from a length
    // field for compressed data, by scanning for plain lists. No valid block is empty, which
    // leaves 0 free to mean a bad one.
    switch (version) {
    case 6:
    case 7:
        return avail >= 4 ? 4 : 0;
    case 4: {
        if (avail < 2)
            return 0;
        // The length field does not count itself: a stored length of 10 makes a block of 12 bytes.
        size_t n = zv_get_be16(p) + 2;
        return n <= avail ? n : 0;
    }
    case 5: {
        // Entries up to and including the empty one.
        size_t i = 0;
        // For "/a/", NUL, NUL the first round moves i to 4, where the empty entry is found, and
        // the size is 5. A list whose closing NUL lies beyond the available bytes gives 0.
        while (i < avail) {
            if (p[i] == 0)
                return i + 1;
            const void *nul = memchr(p + i, 0, avail - i);
            if (!nul)
                return 0;
            i = (size_t)((const uint8_t *)nul - p) + 1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// True when |path| (compiled like a list entry) is one of the entries of the
// compiled list |list| (|len| bytes).
bool list_contains(const uint8_t *list, size_t len, const char *path) {
    // The NUL takes part in the comparison, so only a whole entry matches: a list with "/a/" does
    // not contain "/a/b/". Entries are not treated as folder prefixes.
    size_t want = strlen(path) + 1;
    size_t i = 0;
    while (i < len && list[i] != 0) {
        const void *nul = memchr(list + i, 0, len - i);
        if (!nul)
            return false;
        size_t n = (size_t)((const uint8_t *)nul - (list + i)) + 1;
        if (n == want && memcmp(list + i, path, n) == 0)
            return true;
        i += n;
    }
    return false;
}

// Matches the two ends of a transfer: a token's action is the opposite of the one its presenter's
// checker asks about, so a caller action of download needs an upload token. A sync-bidi token
// serves every known caller action, while a sync-bidi caller accepts nothing else.
bool action_serves(int token_action, int caller_action) {
    switch (caller_action) {
    case AUTHTOKEN_ACTION_DOWNLOAD:
        return token_action == AUTHTOKEN_ACTION_UPLOAD ||
               token_action == AUTHTOKEN_ACTION_SYNC_PUSH ||
               token_action == AUTHTOKEN_ACTION_SYNC_BIDI;
    case AUTHTOKEN_ACTION_UPLOAD:
        return token_action == AUTHTOKEN_ACTION_DOWNLOAD ||
               token_action == AUTHTOKEN_ACTION_SYNC_PULL ||
               token_action == AUTHTOKEN_ACTION_SYNC_BIDI;
    case AUTHTOKEN_ACTION_SYNC_PULL:
        return token_action == AUTHTOKEN_ACTION_SYNC_PUSH ||
               token_action == AUTHTOKEN_ACTION_SYNC_BIDI;
    case AUTHTOKEN_ACTION_SYNC_PUSH:
        return token_action == AUTHTOKEN_ACTION_SYNC_PULL ||
               token_action == AUTHTOKEN_ACTION_SYNC_BIDI;
    case AUTHTOKEN_ACTION_SYNC_BIDI:
        return token_action == AUTHTOKEN_ACTION_SYNC_BIDI;
    default:
        // An action this code does not know grants nothing.
        return false;
    }
}

// Splits a comma-separated list into a heap array of at most 16,382 paths.
// Logs "too complex" when it does not fit.
int split_list(const char *path_list, std::unique_ptr<char, decltype(&free)> *copy,
               std::vector<char *> *array) {
    // The split works in place and the array points into this copy, so the caller must keep the
    // copy alive for as long as it uses the array.
    copy->reset(strdup(path_list));
    if (!*copy)
        return ENOMEM;
    // Sized for the largest list up front; unused slots stay NULL, and the split writes the
    // closing NULL after the last path.
    array->assign(kOldPathSlots, nullptr);
    size_t count = 0;
    int rc = authoken_split_old_path(copy->get(), array->data(), array->size(), &count);
    if (rc == EBUFFER)
        zv_err("Token legacy split:  Path list is too complex");
    return rc;
}

// The approver behind authtoken_approve_token(_ex) and authtoken_open_token.
// |paths| NULL means no path list. |tail| receives the bytes after the check
// value of an approved M token.
int approve_impl(const char *token, const char *const *paths, const char *user,
                 const char *pass_phrase, int hash_type, int key_size, const char *realm,
                 uint32_t user_value, int action, std::vector<uint8_t> *tail) {
    // Large enough for the shortened form, which has at most 33 characters and a NUL.
    char shown[64];
    size_t len = token ? strlen(token) : 0;
    // Header and footer take five characters each, so at least one character of body must remain.
    // This also keeps the index reads and the len - 10 below within the string.
    if (len <= 10) {
        zv_err("Token \"%s\" is too short to be valid.",
               _authtoken_log_form(token ? token : "", shown, sizeof(shown)));
        return 0;
    }
    char letter = token[2];
    char digit = token[3];
    if (token[0] != 'A' || token[1] != 'T' || (letter != 'B' && letter != 'M' && letter != 'V') ||
        digit < '4' || digit > '7' || token[4] != '_' || !_authtoken_footer_mirrors(token, len)) {
        zv_err("Token \"%s\" has a malformed header and/or footer.",
               _authtoken_log_form(token, shown, sizeof(shown)));
        return 0;
    }
    // Whether a path list came along must fit the token kind: an M token is approved without one
    // here and its file blocks are handed out through |tail|.
    if (letter == 'M' && paths) {
        zv_err("Chunked token passed to single token approver.  Denied.");
        return 0;
    }
    if ((letter == 'B' || letter == 'V') && !paths) {
        zv_err("Single token passed to chunked token approver.  Denied.");
        return 0;
    }
    // The digit comes from the readable header; after decryption it has to equal the version byte
    // inside. Versions 4 and 5 carry a list, so the caller's hash type is overridden for them and
    // counts only for 6 and 7.
    int version = digit - '0';
    if (version == 4 || version == 5)
        hash_type = AUTHTOKEN_HASH_LIST;

    std::vector<uint8_t> plain(AUTHTOKEN_WORK_SIZE);
    size_t plen = 0;
    if (zv_str_base64url_to_buf(token + 5, len - 10, plain.data(), plain.size(), &plen) != 0) {
        zv_err("Unable to unpack token \"%s\".  Bad token string?",
               _authtoken_log_form(token, shown, sizeof(shown)));
        return 0;
    }
    plain.resize(plen);
    // Tested here, before key derivation, so that the refusal names the missing pass phrase and
    // the user. A NULL user has to be refused before the identity is built from it.
    if (!pass_phrase) {
        zv_err("Token not approved due to lack of encryption key for user %s", user ? user : "");
        return 0;
    }
    if (!user) {
        zv_err("Token approval:  Token doesn't match the user name supplied (%s)", "");
        return 0;
    }
    if (zv_dbg_level() > 1)
        zv_dbg("Decrypting token");
    uint8_t key[32];
    int rc = _build_crypto_key(pass_phrase, key);
    if (rc) {
        zv_err("Token approval:  Error %d generating key", rc);
        return 0;
    }
    char reason[AUTHTOKEN_REASON_SIZE];
    // Decrypts in place. Padding is off, so a wrong key is no error here but yields meaningless
    // bytes; the version comparison that follows catches most such cases, and the check value
    // stands behind it.
    rc = _authtoken_crypt(0, key, key_size, plain.data(), plain.size(), reason);
    // Wiped before the result is looked at, so that the key leaves the stack on the failing path
    // as well.
    OPENSSL_cleanse(key, sizeof(key));
    if (rc) {
        zv_err("Token not approved due to decryption error: %s", reason);
        return 0;
    }
    // The pass phrase is the node's secret: it never goes into the log, even
    // when a peer sends a token made under another key.
    if (plain.empty() || plain[0] < 4 || plain[0] > 7 || plain[0] != version) {
        zv_err("Token approval:  Unable to interpret token.  Either bad version (#%u) or "
               "mismatched encryption key",
               plain.empty() ? 0u : (unsigned)plain[0]);
        return 0;
    }

    // Layout, every field bounds-checked before any is trusted.
    size_t off;
    // Offsets into the plaintext of a single token. With version 7 and user "bob" without a realm:
    // block at 3 (4 bytes), user value at 7, action at 11, expiry at 12, name at 16 with its NUL
    // at 19, check value at 20 to 23, then zeros up to 32.
    size_t block_off = 0, block_len = 0;
    if (letter == 'V') {
        if (plain.size() < 3) {
            zv_err("Token approval:  Token corrupted");
            return 0;
        }
        uint32_t mask = zv_get_be16(&plain[1]);
        if (mask != kFieldMask) {
            zv_err("Token approval:  Token rejected.  Invalid field mask (0x%02X, should be 0x7E)",
                   mask);
            return 0;
        }
        // The maker computed the check value while these two bytes were still zero; they must be
        // zero again before the hash below.
        plain[1] = plain[2] = 0;
        block_off = 3;
        block_len = token_block_size(version, plain.data() + 3, plain.size() - 3);
        if (block_len == 0) {
            zv_err("Token approval:  Token corrupted");
            return 0;
        }
        off = block_off + block_len;
    } else {
        // Here it is the version byte that was zero when the check value was made. It was already
        // compared, so it can be cleared.
        plain[0] = 0;
        off = 1;
    }
    // Nine bytes hold the user value (4), the action (1) and the expiry (4). If they end exactly
    // at the end of the plaintext, the name search gets zero bytes to look at and refuses.
    if (off + 9 > plain.size()) {
        zv_err("Token approval:  Token corrupted");
        return 0;
    }
    size_t uv_off = off;
    size_t name_off = off + 9;
    // Finding the NUL inside the plaintext is what allows the name to be used as a C string
    // further down.
    const void *name_end = memchr(plain.data() + name_off, 0, plain.size() - name_off);
    if (!name_end) {
        zv_err("Token approval:  Token corrupted");
        return 0;
    }
    // First byte after the name's NUL; it is both the place of the check value and the number of
    // bytes the check covers.
    size_t check_off = (size_t)((const uint8_t *)name_end - plain.data()) + 1;
    if (check_off + 4 > plain.size()) {
        zv_err("Token approval:  Token corrupted");
        return 0;
    }

    // File check.
    if (letter == 'V') {
        if (hash_type != AUTHTOKEN_HASH_SHA1 && hash_type != AUTHTOKEN_HASH_MD5 && hash_type != 3 &&
            hash_type != AUTHTOKEN_HASH_LIST) {
            zv_err("Token approval:  File name hash type %d cannot check the token's file list",
                   hash_type);
            return 0;
        }
        // Rebuilds the block from the requested paths just as the maker does and compares bytes.
        // For the hash forms this is the whole test: the same paths in the same order are
        // required.
        const uint8_t *tblock = plain.data() + block_off;
        PathList req;
        uint8_t mine[kApproveBlockCapacity];
        int mine_version = 0;
        size_t mine_len = 0;
        rc = compile_paths(paths, -1, AUTHTOKEN_WORK_SIZE, false, &req);
        if (rc == 0)
            rc = block_from_list(req, hash_type, mine, sizeof(mine), &mine_version, &mine_len);
        // For a list token a failed build or a difference is not final. The request may name fewer
        // paths than the token, or be too long for |mine|, and is then looked up path by path.
        bool same = rc == 0 && mine_len == block_len && memcmp(mine, tblock, block_len) == 0;
        if (!same) {
            if (hash_type == AUTHTOKEN_HASH_LIST) {
                std::vector<uint8_t> list;
                if (version == 5) {
                    // A version 5 block already is the compiled list.
                    list.assign(tblock, tblock + block_len);
                    if (zv_dbg_level() > 1)
                        zv_dbg("Token approval:  Plaintext (no hash)");
                } else if (version == 4) {
                    if (zv_dbg_level() > 1)
                        zv_dbg("Token approval:  LZW hash");
                    // zlib does not store the original size in the token, so the output gets the
                    // largest size the maker compiles a list to; |dlen| comes back as the real
                    // length.
                    list.resize(AUTHTOKEN_WORK_SIZE);
                    uLongf dlen = (uLongf)list.size();
                    if (uncompress(list.data(), &dlen, tblock + 2, (uLong)(block_len - 2)) !=
                        Z_OK) {
                        zv_err("Token approval:  Corrupted token");
                        return 0;
                    }
                    list.resize(dlen);
                } else {
                    zv_err("Token approval:  Invalid token version");
                    return 0;
                }
                char path[AUTHTOKEN_PATH_SIZE];
                // Each requested path must be an entry of the token's list, in whatever order;
                // entries nobody asked for do no harm. A token for "/a" and "/b" therefore
                // approves a request for "/b" alone, which a hash token for the same two paths
                // would refuse.
                for (size_t i = 0; paths[i]; i++) {
                    if (_authtoken_rooted_path(paths[i], path, 1) != 0 ||
                        !list_contains(list.data(), list.size(), path)) {
                        zv_err("Token approval:  File name %s not found in token hash", paths[i]);
                        return 0;
                    }
                }
            } else if (rc != 0) {
                zv_err("Token approval:  Unable to generate file name hash");
                return 0;
            } else {
                zv_err("Token approval:  File list starting with %s doesn't match token hash %x",
                       paths[0] ? paths[0] : "", block_len >= 4 ? zv_get_be32(tblock) : 0u);
                return 0;
            }
        } else if (zv_dbg_level() > 1) {
            zv_dbg("Token approval:  File name generates hash %x",
                   mine_len >= 4 ? zv_get_be32(mine) : 0u);
        }
    }

    uint32_t token_uv = zv_get_be32(&plain[uv_off]);
    // The numbers are compared as they are; the log shows only the token's side and does not
    // reveal the local one.
    if (token_uv != user_value) {
        zv_err("Token approval:  Token user value %x doesn't match local user value", token_uv);
        return 0;
    }
    int token_action = plain[uv_off + 4];
    if (!action_serves(token_action, action)) {
        zv_err("Token approval: A %s token is being used in a %s attempt.  Rejected",
               authtoken_action_name(token_action), authtoken_action_name(action));
        return 0;
    }
    // The field is unsigned and is widened to 64 bits, so times after January 2038 still compare
    // correctly up to the 32-bit limit.
    int64_t expiry = (int64_t)zv_get_be32(&plain[uv_off + 5]);
    int64_t now = _authtoken_now();
    // The expiry second itself still counts. A token made at 1000 with lifetime 60 is approved at
    // 1060 and refused at 1061, as expired 1 second ago.
    if (now > expiry) {
        zv_err("Token approval:  Token expired %lld seconds ago", (long long)(now - expiry));
        return 0;
    }
    char name[AUTHTOKEN_NAME_SIZE];
    // The realm is part of the comparison, so "bob" in one realm does not match "bob" in another
    // or without one.
    if (build_identity(realm, user, name, sizeof(name)) != 0 ||
        strcmp(name, (const char *)plain.data() + name_off) != 0) {
        zv_err("Token approval:  Token doesn't match the user name supplied (%s)", user);
        return 0;
    }
    // Covers everything from byte 0 through the name's NUL, with the header bytes cleared above.
    // The fields tested so far are confirmed only by this step, so it must stay ahead of the
    // approval.
    uint8_t check[4];
    if (_authtoken_hash_memory(hash_type, plain.data(), check_off, check) != 0 ||
        memcmp(check, plain.data() + check_off, 4) != 0) {
        zv_err("Token approval:  Token corrupted");
        return 0;
    }
    // For an M token this is the 12 bytes of chunk limits, the file blocks and the zero padding.
    if (tail)
        tail->assign(plain.begin() + (ptrdiff_t)(check_off + 4), plain.end());
    return 1;
}

} // namespace

// ---- Shared primitives ----------------------------------------------------

int authtoken_detail::_build_crypto_key(const char *pass_phrase, uint8_t key[32]) {
    if (!pass_phrase || !key)
        return EINVAL;
    // Covers lookup, derivation and store. While one thread derives a key, others wait here even
    // if their own key is cached.
    zv::mutex_guard lock(&s_cache_lock);
    for (int i = 0; i < kKeyCacheEntries; i++) {
        // A hit refreshes the stamp, and the key is copied out under the lock because another
        // thread may reuse the slot once it is released.
        if (s_cache_filled[i] && strcmp(s_cache[i].pass_phrase, pass_phrase) == 0) {
            s_cache[i].stamp = ++s_cache_counter;
            memcpy(key, s_cache[i].key, 32);
            g_key_cache_hits++;
            lock.unlock(); // the check below derives the key again, unlocked
            // The self-test only counts: the caller gets the cached key and a 0 even when the
            // comparison fails. The lock is taken again just for the counter.
            if (g_test_key_cache) {
                uint8_t fresh[32];
                if (derive_key(pass_phrase, fresh) != 0 || memcmp(fresh, key, 32) != 0) {
                    lock.lock();
                    g_key_cache_failures++;
                    lock.unlock();
                }
                OPENSSL_cleanse(fresh, sizeof(fresh));
            }
            return 0;
        }
    }
    // Unfilled slots keep stamp 0 and so are taken before any used one.
    int victim = 0;
    // On equal stamps the lower index wins, so empty slots fill in order. With all 16 in use, the
    // phrase unused for the longest time makes room.
    for (int i = 1; i < kKeyCacheEntries; i++)
        if (s_cache[i].stamp < s_cache[victim].stamp)
            victim = i;
    // Counted before the derivation, so failed derivations are misses too.
    g_key_cache_misses++;
    // The lock stays held across the derivation so that no other thread
    // picks the same slot meanwhile.
    int rc = derive_key(pass_phrase, key);
    // A phrase that does not fit the slot is used but not stored, and so is derived again on each
    // call. Storing it cut short would let a different phrase match the entry.
    if (rc == 0 && strlen(pass_phrase) < sizeof(s_cache[victim].pass_phrase)) {
        zv_str_ncpy(s_cache[victim].pass_phrase, pass_phrase, sizeof(s_cache[victim].pass_phrase));
        memcpy(s_cache[victim].key, key, 32);
        s_cache[victim].stamp = ++s_cache_counter;
        s_cache_filled[victim] = true;
    }
    return rc;
}

namespace {

// |full_key| 0: AES-128 under the first 16 key bytes whatever the size (the
// single-token cipher); 1: the AES variant of the key size.
int crypt_blocks(int encrypt, const uint8_t *key, int key_size, int full_key, uint8_t *data,
                 size_t len, char *reason) {
    // Stands in when the caller passes no buffer, so the code below can write the reason without
    // testing for it.
    char local[AUTHTOKEN_REASON_SIZE];
    if (!reason)
        reason = local;
    reason[0] = 0;
    const char *why = nullptr;
    // The tests run in order and the first failure sets |why|. Whole 16-byte blocks are required
    // because padding is switched off, and the caller must have filled up the data beforehand.
    if (!key)
        why = encrypt ? "Encryption failed.  NULL encryption key"
                      : "Token decryption failed:  NULL decryption key";
    else if (len % 16 != 0 || (!data && len))
        why = encrypt ? "Encryption failed.  Plaintext is not in an even 16 byte chunk size"
                      : "Token decryption failed:  Encrypted source is not in an even 16 byte "
                        "chunk size";
    else if (key_size != 16 && key_size != 24 && key_size != 32)
        why = encrypt ? "Encryption failed.  Key is not 128, 192 or 256 bits"
                      : "Token decryption failed:  Key is not 128, 192 or 256 bits";
    if (!why) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int out1 = 0, out2 = 0;
        // With |full_key| 0 a key size of 32 is accepted yet still selects AES-128, which reads
        // only the first 16 of the derived bytes. Changing this choice would make existing single
        // tokens unreadable.
        const EVP_CIPHER *cipher = !full_key || key_size == 16 ? EVP_aes_128_ecb()
                                   : key_size == 24            ? EVP_aes_192_ecb()
                                                               : EVP_aes_256_ecb();
        // Each step runs only if the one before it succeeded. Output goes over the input, so after
        // a failure |data| may be partly changed and must not be used.
        if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) != 1)
            why = encrypt ? "Encryption failed.  EVP init failed"
                          : "Token decryption failed:  Internal init failure";
        else if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
            why = encrypt ? "Encryption failed.  EVP padding failed"
                          : "Token decryption failed:  Internal padding failure";
        else if (len && EVP_CipherUpdate(ctx, data, &out1, data, (int)len) != 1)
            why = encrypt ? "Encryption failed.  EVP update failed"
                          : "Token decryption failed:  Internal updating failure";
        else if (EVP_CipherFinal_ex(ctx, data + out1, &out2) != 1 || (size_t)(out1 + out2) != len)
            why = encrypt ? "Encryption failed.  EVP finalization failed"
                          : "Token decryption failed:  Internal finalizing failure";
        // Reached on success and failure alike; OpenSSL accepts NULL here, which covers a context
        // that could not be made.
        EVP_CIPHER_CTX_free(ctx);
    }
    if (why) {
        zv_str_ncpy(reason, why, AUTHTOKEN_REASON_SIZE);
        zv_err("%s", why);
        return EINVAL;
    }
    return 0;
}

} // namespace

// The cipher for single and old multi-chunk tokens. The key size is checked but does not change
// the algorithm.
int authtoken_detail::_authtoken_crypt(int encrypt, const uint8_t *key, int key_size, uint8_t *data,
                                       size_t len, char *reason) {
    return crypt_blocks(encrypt, key, key_size, 0, data, len, reason);
}

// Same checks and buffer rules as above, but 24 and 32 select AES-192 and AES-256, so data from
// one of the two functions can be read by the other only with a key size of 16.
int authtoken_detail::_authtoken_crypt_sized(int encrypt, const uint8_t *key, int key_size,
                                             uint8_t *data, size_t len, char *reason) {
    return crypt_blocks(encrypt, key, key_size, 1, data, len, reason);
}

// Serves both the file blocks and the check value. List tokens have no hash type of their own and
// use SHA-1; maker and approver both rely on that choice.
int authtoken_detail::_authtoken_hash_memory(int hash_type, const void *data, size_t len,
                                             uint8_t out[4]) {
    const EVP_MD *md = nullptr;
    if (hash_type == AUTHTOKEN_HASH_SHA1 || hash_type == AUTHTOKEN_HASH_LIST)
        md = EVP_sha1();
    else if (hash_type == AUTHTOKEN_HASH_MD5)
        md = EVP_md5();
    if (!md || !out)
        return EINVAL;
    // Names the step under way, so that the log line at the end can say where it failed.
    const char *step = "creating";
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    ERR_clear_error();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr;
    if (ok) {
        step = "initializing";
        ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    }
    if (ok) {
        step = "updating";
        ok = EVP_DigestUpdate(ctx, data, len) == 1;
    }
    if (ok) {
        step = "finalizing";
        ok = EVP_DigestFinal_ex(ctx, digest, &dlen) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        int code = (int)ERR_GET_REASON(ERR_get_error());
        // Makes sure that a failure without an OpenSSL reason is still reported as nonzero.
        if (!code)
            code = EINVAL;
        if (hash_type == AUTHTOKEN_HASH_MD5)
            zv_err("Token hash:  Error %d %s MD5 digest.  Is FIPS active?  If so, MD5 is disabled.",
                   code, step);
        else
            zv_err("Token hash:  Error %d %s SHA digest.", code, step);
        return code;
    }
    // Folds the digest to four bytes by XOR of its 4-byte groups: five groups for the 20 bytes of
    // SHA-1, four for the 16 of MD5.
    memset(out, 0, 4);
    for (unsigned int i = 0; i + 4 <= dlen; i += 4)
        for (int j = 0; j < 4; j++)
            out[j] ^= digest[i + j];
    return 0;
}

// Gives each path the one spelling in which lists are built and searched. |out| must have
// AUTHTOKEN_PATH_SIZE bytes; on an error its contents do not count.
int authtoken_detail::_authtoken_rooted_path(const char *path, char *out, int trailing_slash) {
    if (!path || !out)
        return EINVAL;
    // A working copy, because the rootedness step edits its buffer and the caller's path is const.
    char tmp[AUTHTOKEN_PATH_SIZE];
    if (strlen(path) >= sizeof(tmp))
        return EPATHMAX;
    memcpy(tmp, path, strlen(path) + 1);
    int rc = zv_path_enforce_rootedness(tmp, sizeof(tmp));
    if (rc)
        return rc;
    if (zv_path_canonical_path(tmp, out, AUTHTOKEN_PATH_SIZE) != 0)
        return strlen(tmp) + 1 >= AUTHTOKEN_PATH_SIZE ? EPATHMAX : EINVAL;
    size_t n = strlen(out);
    // The slash is added only when missing, so "/a" and "/a/" become the same entry. It needs two
    // bytes, one for itself and one for the NUL.
    if (trailing_slash && (n == 0 || out[n - 1] != '/')) {
        if (n + 2 > AUTHTOKEN_PATH_SIZE)
            return EPATHMAX;
        out[n] = '/';
        out[n + 1] = 0;
    }
    return 0;
}

namespace {
// Clock override, atomic so that arming it and reading the time can happen on different threads
// without a lock.
std::atomic<bool> s_override_armed{false};
std::atomic<int64_t> s_override_value{0};
} // namespace

int authtoken_detail::_authtoken_time_of_day(struct timeval *tv) {
    // The exchange disarms in the same step, so exactly one clock read gets the override, even
    // with several threads reading, and the next one sees real time.
    if (s_override_armed.exchange(false)) {
        tv->tv_sec = (time_t)s_override_value.load();
        tv->tv_usec = 0;
        return 0;
    }
    return zv_time_gettimeofday(tv, nullptr);
}

// Whole seconds, falling back to time() when the finer clock fails. Making or approving a token
// asks at most once, so an armed override lasts for one token.
int64_t authtoken_detail::_authtoken_now(void) {
    struct timeval tv;
    if (_authtoken_time_of_day(&tv) != 0)
        return (int64_t)time(nullptr);
    return (int64_t)tv.tv_sec;
}

// Keeps full-length tokens out of the log: above 32 characters only the first 15 and last 15
// remain, joined by "...". Returns |buf| so that it can stand directly among the log arguments.
const char *authtoken_detail::_authtoken_log_form(const char *token, char *buf, size_t size) {
    size_t pos = 0;
    if (!token)
        token = "";
    size_t len = strlen(token);
    if (len <= 32)
        zv_str_to(buf, token, size, &pos);
    else
        zv_str_printf_to(buf, size, &pos, "%.15s...%s", token, token + len - 15);
    return buf;
}

// The footer is the header read backwards: "ATV7_" at the front needs "_7VTA" at the end. A token
// that was cut off in transit usually fails here, before any decryption.
int authtoken_detail::_authtoken_footer_mirrors(const char *token, size_t len) {
    if (!token || len < 10)
        return 0;
    for (size_t i = 0; i < 5; i++)
        if (token[i] != token[len - 1 - i])
            return 0;
    return 1;
}

// ---- Making ------------------------------------------------------------

size_t authtoken_generate_token_multiple(const char *const *paths, const char *user,
                                         const char *pass_phrase, int hash_type, int key_size,
                                         int compress_flag, const char *realm, uint32_t user_value,
                                         uint64_t lifetime, int action, int first_capacity,
                                         int first_count, int later_capacity, int later_count,
                                         char *out, size_t out_size) try {
    if (!pass_phrase) {
        zv_err("Token creation:  Token not generated due to lack of encryption key for user %s",
               user ? user : "");
        return 0;
    }
    if (!user) {
        zv_log("Token creation:  No user name supplied");
        return 0;
    }
    if (!paths) {
        zv_err("Token creation:  No file list supplied");
        return 0;
    }
    if (!out || out_size == 0) {
        zv_err("Token creation:  Unable to pack token data into buffer of size %zu!", out_size);
        return 0;
    }
    if (!action_valid(action)) {
        zv_err("authtoken: Unexpected action %d", action);
        return 0;
    }
    // Must come before the first hash: the approver uses the list type for versions 4 and 5, so
    // the check value has to be made with it too.
    if (compress_flag > 0)
        hash_type = AUTHTOKEN_HASH_LIST;
    // Counts are 16-bit fields, so -1 and 0xFFFF both mean no limit. Only when all four limits are
    // absent is a single token made; one set limit is enough for the chunked kind.
    bool single = first_capacity == -1 && later_capacity == -1 &&
                  (first_count & 0xFFFF) == 0xFFFF && (later_count & 0xFFFF) == 0xFFFF;
    char letter = single ? 'V' : 'M';
    if (zv_dbg_level() > 1)
        zv_dbg("Generating token for %s", user);

    // Room kept behind the file block for the fixed fields and the padding.
    const size_t kTailRoom = 9 + AUTHTOKEN_NAME_SIZE + 4 + 16;
    // Starts out zeroed, and the check value depends on it: the version or mask bytes that are
    // filled in later must be zero when it is computed.
    std::vector<uint8_t> work(AUTHTOKEN_WORK_SIZE, 0);
    size_t pos;
    int version = 0;
    if (single) {
        // The whole list must fit into the one block, which starts behind the version byte and the
        // two mask bytes. The capacity passed on leaves |kTailRoom| free, so the fields written
        // later stay inside |work|.
        PathList list;
        int rc = compile_paths(paths, -1, AUTHTOKEN_WORK_SIZE, false, &list);
        size_t blen = 0;
        if (rc == 0)
            rc = block_from_list(list, hash_type, &work[3], work.size() - 3 - kTailRoom, &version,
                                 &blen);
        if (rc) {
            zv_err("Token hash generation: Cannot hash string");
            return 0;
        }
        work[0] = (uint8_t)version;
        pos = 3 + blen;
    } else {
        pos = 1; // version byte stays zero for the check value
    }

    int64_t now = _authtoken_now();
    // The lifetime is capped for this sum only, so that a huge value cannot overflow the addition.
    // The range test below looks at the uncapped one and refuses it.
    int64_t expiry = now + (int64_t)(lifetime > (uint64_t)UINT32_MAX ? UINT32_MAX : lifetime);
    if (zv_dbg_level() > 1) {
        zv_dbg("Token life: %llu", (unsigned long long)lifetime);
        zv_dbg("Token expiration: %llu", (unsigned long long)expiry);
    }
    // The field holds 32 unsigned bits: refuse rather than wrap to the past.
    if (now < 0 || lifetime > (uint64_t)UINT32_MAX || expiry > (int64_t)UINT32_MAX) {
        zv_err("Token creation:  Expiration time out of range");
        return 0;
    }
    // Fixed fields in the order the approver reads them: 4 bytes user value, 1 byte action, 4
    // bytes expiry, then the identity with its NUL.
    zv_put_be32(&work[pos], user_value);
    work[pos + 4] = (uint8_t)action;
    zv_put_be32(&work[pos + 5], (uint32_t)expiry);
    pos += 9;
    char name[AUTHTOKEN_NAME_SIZE];
    if (build_identity(realm, user, name, sizeof(name)) != 0) {
        zv_err("Token creation:  User name %s does not fit the token", user);
        return 0;
    }
    size_t nlen = strlen(name) + 1;
    memcpy(&work[pos], name, nlen);
    pos += nlen;
    // Hashes all bytes so far and puts the four result bytes right behind them.
    if (_authtoken_hash_memory(hash_type, work.data(), pos, &work[pos]) != 0) {
        zv_err("Token hash generation: Cannot hash string");
        return 0;
    }
    pos += 4;
    if (single) {
        // Only now, after the hash; the approver clears these bytes before it checks.
        zv_put_be16(&work[1], kFieldMask);
    } else {
        // Sign-extends the 16-bit counts, which turns 0xFFFF into -1. A count below 1, so also 0,
        // sets no limit on the paths of a chunk.
        int fc = (int16_t)(first_count & 0xFFFF);
        int lc = (int16_t)(later_count & 0xFFFF);
        // Twelve bytes of limits follow the check value, a 4-byte capacity and a 2-byte count for
        // the first chunk and the same for later ones. authtoken_open_token reads them back at
        // these offsets.
        zv_put_be32(&work[pos], (uint32_t)first_capacity);
        zv_put_be16(&work[pos + 4], (uint32_t)first_count);
        zv_put_be32(&work[pos + 6], (uint32_t)later_capacity);
        zv_put_be16(&work[pos + 10], (uint32_t)later_count);
        pos += 12;
        bool later_requested = later_capacity != -1 || (later_count & 0xFFFF) != 0xFFFF;
        if (first_capacity == -1 && fc == -1 && later_requested)
            zv_log("Token creation:  Initial chunking step is infinite.  Second step will never "
                   "be reached.");
        size_t next = 0;
        int chunk = 0;
        // The first block uses the first pair of limits and every later block the second. With
        // counts 2 and 3, seven paths give blocks of 2, 3 and 2. An empty list still produces one
        // block.
        do {
            int cap = chunk == 0 ? first_capacity : later_capacity;
            int cnt = chunk == 0 ? fc : lc;
            size_t capacity = cap < 0 ? (size_t)AUTHTOKEN_WORK_SIZE : (size_t)cap;
            PathList list;
            // The capacity is not applied here, because it limits the finished block, which can be
            // much smaller than the list it stands for. A block over capacity makes the whole
            // token fail rather than shrinking the chunk.
            int rc =
                compile_paths(paths + next, cnt < 1 ? -1 : cnt, AUTHTOKEN_WORK_SIZE, true, &list);
            std::vector<uint8_t> block(capacity ? capacity : 1);
            size_t blen = 0;
            if (rc == 0)
                rc = block_from_list(list, hash_type, block.data(), capacity, &version, &blen);
            // Keeps 16 bytes free so that the padding after the last block always has room.
            if (rc || pos + blen + 16 > work.size()) {
                zv_err("Token hash generation: Cannot hash string");
                return 0;
            }
            memcpy(&work[pos], block.data(), blen);
            pos += blen;
            // Moves on by the paths really taken, which is at least one whenever paths are left,
            // so the loop ends.
            next += list.taken;
            chunk++;
        } while (paths[next]);
        // Set after the hash, for which this byte had to be zero.
        work[0] = (uint8_t)version;
    }
    // The cipher takes whole blocks only: 24 bytes grow to 32, while 32 stay as they are.
    while (pos % 16)
        work[pos++] = 0;

    uint8_t key[32];
    int rc = _build_crypto_key(pass_phrase, key);
    if (rc) {
        zv_err("Token creation:  Error %d generating key", rc);
        return 0;
    }
    if (zv_dbg_level() > 1)
        zv_dbg("Token creation:  Encrypting token");
    char reason[AUTHTOKEN_REASON_SIZE];
    rc = _authtoken_crypt(1, key, key_size, work.data(), pos, reason);
    OPENSSL_cleanse(key, sizeof(key));
    if (rc) {
        zv_err("Token creation:  %s", reason);
        return 0;
    }
    if (zv_dbg_level() > 1)
        zv_dbg("Token creation:  Converting token to base64");
    // Header and footer repeat kind and version in readable form, so a reader can sort out a token
    // before it decrypts anything.
    char head[6] = {'A', 'T', letter, (char)('0' + version), '_', 0};
    char foot[6] = {'_', (char)('0' + version), letter, 'T', 'A', 0};
    size_t opos = 0;
    // Exactly five characters must have been written, which also rules out a buffer too small for
    // the header.
    bool ok = zv_str_to(out, head, out_size, &opos) == 0 && opos == 5;
    if (ok) {
        // Encoded apart first: the encoder asks room for padding the text
        // does not carry, and a buffer that fits the token exactly must do.
        std::vector<char> body(4 * ((pos + 2) / 3) + 1);
        ok = zv_str_buf_to_base64url(work.data(), pos, body.data(), body.size()) == 0;
        if (ok)
            ok = zv_str_to(out, body.data(), out_size, &opos) == 0;
    }
    if (ok)
        ok = zv_str_to(out, foot, out_size, &opos) == 0;
    if (!ok) {
        // An unfinished token must not remain in the caller's buffer. The refusals further up
        // leave |out| untouched, so callers have to go by the returned 0.
        out[0] = 0;
        zv_err("Token creation:  Unable to pack token data into buffer of size %zu!", out_size);
        return 0;
    }
    // Length without the NUL. The 32 bytes for user "bob" with a hash block become 43 characters
    // of base64url, so the token has 5 + 43 + 5 = 53 and needs a buffer of 54.
    return opos;
} catch (...) {
    // No exception leaves through this interface; a failed allocation, for instance, ends up as
    // the ordinary 0.
    zv::exception_code(__func__);
    return 0;
}

// Passes no limit for either chunk step, which is what selects the single kind.
size_t authtoken_generate_token_ex(const char *const *paths, const char *user,
                                   const char *pass_phrase, int hash_type, int key_size,
                                   int compress_flag, const char *realm, uint32_t user_value,
                                   uint64_t lifetime, int action, char *out, size_t out_size) {
    return authtoken_generate_token_multiple(paths, user, pass_phrase, hash_type, key_size,
                                             compress_flag, realm, user_value, lifetime, action, -1,
                                             0xFFFF, -1, 0xFFFF, out, out_size);
}

size_t authtoken_generate_token(const char *path_list, const char *user, const char *pass_phrase,
                                int hash_type, int key_size, const char *realm, uint32_t user_value,
                                uint64_t lifetime, int action, char *out, size_t out_size) {
    if (!path_list) {
        zv_err("Token creation:  No file list supplied");
        return 0;
    }
    // Declared ahead of the array that points into it, and both live until the token is made.
    std::unique_ptr<char, decltype(&free)> copy(nullptr, free);
    std::vector<char *> array;
    if (split_list(path_list, &copy, &array) != 0)
        return 0;
    return authtoken_generate_token_ex(array.data(), user, pass_phrase, hash_type, key_size, 0,
                                       realm, user_value, lifetime, action, out, out_size);
}

// Zeroed memory is already a valid empty buffer: no paths, no text used and a NULL first slot. The
// caller owns it and gives it back with authtoken_release_buffer.
authtoken_path_buffer_t *authtoken_get_buffer(void) {
    auto *b = (authtoken_path_buffer_t *)calloc(1, sizeof(authtoken_path_buffer_t));
    if (!b)
        zv_err("authtoken: Unable to allocate a path buffer of %zu bytes",
               sizeof(authtoken_path_buffer_t));
    return b;
}

// Copies the path into the buffer's own text area, so the caller's string may go away. Returns 1
// when the slots run out and 2 when the text does, and a refused path leaves the buffer unchanged.
int authtoken_push_path(authtoken_path_buffer_t *buffer, const char *path) {
    if (!buffer || !path)
        return EINVAL;
    // The last slot is kept for the NULL that ends the list.
    if (buffer->path_count >= AUTHTOKEN_PATH_SLOTS - 1)
        return 1;
    size_t n = strlen(path) + 1;
    if (n > sizeof(buffer->text) - buffer->text_used)
        return 2;
    char *dst = buffer->text + buffer->text_used;
    memcpy(dst, path, n);
    buffer->text_used += n;
    // The slots point into the same structure, so a byte copy of the buffer would still refer to
    // the original's text.
    buffer->paths[buffer->path_count++] = dst;
    buffer->paths[buffer->path_count] = nullptr;
    return 0;
}

void authtoken_release_buffer(authtoken_path_buffer_t *buffer) {
    free(buffer);
}

// The returned text lives inside |buffer|: the next call with that buffer overwrites it and
// releasing the buffer frees it. A failure gives "!" instead of a token, and NULL comes back only
// when there is no buffer.
const char *authtoken_generate_token_static(const char *user, const char *pass_phrase,
                                            int hash_type, int key_size, int compress_flag,
                                            const char *realm, uint32_t user_value,
                                            uint64_t lifetime, int action,
                                            authtoken_path_buffer_t *buffer) {
    if (!buffer)
        return nullptr;
    buffer->paths[buffer->path_count] = nullptr;
    if (authtoken_generate_token_ex(buffer->paths, user, pass_phrase, hash_type, key_size,
                                    compress_flag, realm, user_value, lifetime, action,
                                    buffer->token, sizeof(buffer->token)) == 0)
        zv_str_ncpy(buffer->token, "!", sizeof(buffer->token));
    return buffer->token;
}

// Splits at commas, in place, and appends to what |array| already holds from |*count| on. A "|"
// takes the next character literally, so "a|,b,c" gives "a,b" and "c"; at the very end of the list
// it stands for itself.
int authoken_split_old_path(char *list, char **array, size_t capacity, size_t *count) {
    if (!list || !array || !count)
        return EINVAL;
    // Count the pieces first so that a list that does not fit changes nothing
    // the caller can see.
    size_t pieces = *list ? 1 : 0;
    // Must follow the same escape rule as the copying loop below, or the slot check would count
    // differently from what is written.
    for (const char *p = list; *p; p++) {
        if (*p == '|' && p[1])
            p++;
        else if (*p == ',')
            pieces++;
    }
    // One slot more than the pieces is needed for the NULL: "a,b" takes three. The first
    // comparison keeps the unsigned subtraction from wrapping.
    if (*count > capacity || capacity - *count < pieces + 1) {
        zv_err("Token legacy split:  Path list buffer is too small");
        return EBUFFER;
    }
    size_t n = *count;
    // An empty list adds no path and leaves |*count| alone, but still ends the array with NULL.
    if (pieces == 0) {
        array[n] = nullptr;
        return 0;
    }
    // The write position never passes the read position, since escapes only drop characters, so
    // one buffer serves for both. The pieces stay inside |list|, which must outlive the array.
    char *w = list;
    array[n++] = w;
    for (char *r = list; *r; r++) {
        if (*r == '|' && r[1]) {
            *w++ = *++r;
        } else if (*r == ',') {
            *w++ = 0;
            array[n++] = w;
        } else {
            *w++ = *r;
        }
    }
    *w = 0;
    array[n] = nullptr;
    *count = n;
    return 0;
}

// ---- Approving -------------------------------------------------------------

int authtoken_approve_token(const char *token, const char *path_list, const char *user,
                            const char *pass_phrase, int hash_type, int key_size, const char *realm,
                            uint32_t user_value, int action) try {
    // Without a path list only an M token can be approved; approve_impl refuses a single one.
    if (!path_list)
        return approve_impl(token, nullptr, user, pass_phrase, hash_type, key_size, realm,
                            user_value, action, nullptr);
    std::unique_ptr<char, decltype(&free)> copy(nullptr, free);
    std::vector<char *> array;
    if (split_list(path_list, &copy, &array) != 0)
        return 0;
    return approve_impl(token, array.data(), user, pass_phrase, hash_type, key_size, realm,
                        user_value, action, nullptr);
} catch (...) {
    zv::exception_code(__func__);
    return 0;
}

// Takes the paths as a NULL-terminated array, so commas and "|" in them have no special meaning
// here.
int authtoken_approve_token_ex(const char *token, const char *const *paths, const char *user,
                               const char *pass_phrase, int hash_type, int key_size,
                               const char *realm, uint32_t user_value, int action) try {
    return approve_impl(token, paths, user, pass_phrase, hash_type, key_size, realm, user_value,
                        action, nullptr);
} catch (...) {
    zv::exception_code(__func__);
    return 0;
}

int authtoken_open_token(const char *token, const char *user, const char *pass_phrase,
                         int hash_type, int key_size, const char *realm, uint32_t user_value,
                         int action, authtoken_multi_handle_t **handle) {
    if (!handle)
        return 0;
    std::vector<uint8_t> tail;
    if (!approve_impl(token, nullptr, user, pass_phrase, hash_type, key_size, realm, user_value,
                      action, &tail))
        return 0;
    // The limits written by the maker take 12 bytes; anything shorter cannot be an M token's
    // remainder.
    if (tail.size() < 12) {
        zv_err("Token approval:  Token corrupted");
        return 0;
    }
    auto *h = (authtoken_multi_handle_t *)calloc(1, sizeof(authtoken_multi_handle_t));
    if (!h) {
        zv_err("authtoken: Unable to allocate a token handle");
        return 0;
    }
    // Conversion to signed types brings back -1 for an absent limit, from 32 bits for the
    // capacities and from 16 for the counts.
    h->first_capacity = (int)zv_get_be32(&tail[0]);
    h->first_count = (int16_t)zv_get_be16(&tail[4]);
    h->later_capacity = (int)zv_get_be32(&tail[6]);
    h->later_count = (int16_t)zv_get_be16(&tail[10]);
    // One buffer serves both chunk steps, so it takes the larger capacity: 100 and 400 give 400.
    // If either is negative, meaning no limit, or neither is above 0, the full working size is
    // used.
    int larger = h->first_capacity > h->later_capacity ? h->first_capacity : h->later_capacity;
    h->buffer_size = h->first_capacity < 0 || h->later_capacity < 0 || larger <= 0
                         ? (size_t)AUTHTOKEN_WORK_SIZE
                         : (size_t)larger;
    h->buffer = (uint8_t *)calloc(1, h->buffer_size);
    if (!h->buffer) {
        zv_err("authtoken: Unable to allocate a token handle");
        free(h);
        return 0;
    }
    *handle = h;
    return 0;
}

int authtoken_token_add_file(authtoken_multi_handle_t *handle, const char *path) {
    if (!handle || !path)
        return 0;
    char rooted[AUTHTOKEN_PATH_SIZE];
    if (_authtoken_rooted_path(path, rooted, 1) != 0)
        return 0;
    size_t n = strlen(rooted) + 1;
    if (handle->fill + n <= handle->buffer_size) {
        memcpy(handle->buffer + handle->fill, rooted, n);
        handle->fill += n;
        handle->paths_added++;
    }
    return 0;
}

// Frees the path buffer before the handle that owns it, then clears the caller's pointer so that a
// second call finds nothing to do.
int authtoken_close_token(authtoken_multi_handle_t **handle) {
    if (handle && *handle) {
        free((*handle)->buffer);
        free(*handle);
        *handle = nullptr;
    }
    return 1;
}

// Returns constant strings for log lines. It has to cope with any number, because the approver
// passes the action byte straight from a token.
const char *authtoken_action_name(int action) {
    switch (action) {
    case AUTHTOKEN_ACTION_DOWNLOAD:
        return "download";
    case AUTHTOKEN_ACTION_UPLOAD:
        return "upload";
    case AUTHTOKEN_ACTION_SYNC_PULL:
        return "sync-pull";
    case AUTHTOKEN_ACTION_SYNC_PUSH:
        return "sync-push";
    case AUTHTOKEN_ACTION_SYNC_BIDI:
        return "sync-bidi";
    default:
        return "unknown";
    }
}

// Sets the time for the next clock read only. The value is stored before the flag, so a thread
// that sees the override armed also sees its value. An approval refused before it reaches the
// expiry test leaves it armed.
void authtoken_override_time(int64_t seconds) {
    s_override_value.store(seconds);
    s_override_armed.store(true);
}
