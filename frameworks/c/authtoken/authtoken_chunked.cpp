/*
 * authtoken_chunked.cpp - master, head and subchunk tokens, and token
 * identification (which opens heads and splits masters).
 */
#include "authtoken_chunked.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "authtoken_internal.h"
#include "zv_endian.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

using namespace authtoken_detail;

namespace {

const char sanity_header[4] = {'Z', 'V', 'T', 'K'};
const char sanity_header_AK[4] = {'A', 'K', 'T', 'K'};
// open_chunk adds this many record slots at a time, so the record array is reallocated once per
// 100 chunks and not once per chunk.
const size_t kRecordGrowth = 100;
const size_t kHeadFixed = 20; // magic, seconds, microseconds, action and user value, expiry
// Room for the "realm:user" text that the dechunker compares. An identity that does not fit makes
// identity() fail, which is reported as a user name mismatch.
const size_t kIdentityMax = 1024;

// Decoded size room that zv_str_base64url_to_buf asks for |len| characters.
size_t decoded_room(size_t len) {
    // Each started group of four characters gets three bytes, plus one spare. For 24 characters
    // this is 3 * 6 + 1 = 19 bytes for 18 decoded ones. A single leftover character adds no room
    // because it cannot hold a whole byte.
    return 3 * ((len + 2) / 4) + 1;
}

// The vector is first sized to the worst case and then cut to the decoded length. On failure it
// keeps its zero-filled working size, so callers must look at the return code before they use
// size() or the contents.
int b64url_decode(const char *text, size_t len, std::vector<uint8_t> *out) {
    out->assign(decoded_room(len), 0);
    size_t n = 0;
    int rc = zv_str_base64url_to_buf(text, len, out->data(), out->size(), &n);
    if (rc)
        return rc;
    out->resize(n);
    return 0;
}

// Appends the base64url of |n| bytes to |text|.
int b64url_append(const uint8_t *bytes, size_t n, std::string *text) {
    // Four characters for each started group of three bytes, plus two spare: 18 bytes give a
    // buffer of 26 for 24 characters and the NUL. The text is appended only on success, so a
    // failure leaves |text| as it was.
    std::vector<char> buf(4 * ((n + 2) / 3) + 2);
    int rc = zv_str_buf_to_base64url(bytes, n, buf.data(), buf.size());
    if (rc == 0)
        text->append(buf.data());
    return rc;
}

// Builds the name a head is matched against: "realm:user", or the bare user when the realm is null
// or empty. authtoken_start_chunked_token_ex assembles the sealed name by the same rule; if the
// two ever differ, valid tokens stop matching.
int identity(const char *realm, const char *user, char *out, size_t size) {
    size_t pos = 0;
    if (realm && *realm)
        return zv_str_printf_to(out, size, &pos, "%s:%s", realm, user);
    return zv_str_to(out, user, size, &pos);
}

// Upload is stored as the top bit (0x80) and the other actions as their own number. Unknown values
// below 0x80 pass through unchanged; head_serves then refuses them, because the dechunker limits
// the caller's action to 0..4.
int action_of_byte(uint8_t b) {
    return (b & 0x80) ? (int)AUTHTOKEN_ACTION_UPLOAD : (int)b;
}

// The relation runs one way only. A sync-pull head also serves a download and a sync-push head
// also serves an upload, but a download head does not serve a sync-pull caller. A bidirectional
// head serves every action.
bool head_serves(int head_action, int caller_action) {
    return head_action == caller_action ||
           (head_action == AUTHTOKEN_ACTION_SYNC_PULL &&
            caller_action == AUTHTOKEN_ACTION_DOWNLOAD) ||
           (head_action == AUTHTOKEN_ACTION_SYNC_PUSH &&
            caller_action == AUTHTOKEN_ACTION_UPLOAD) ||
           head_action == AUTHTOKEN_ACTION_SYNC_BIDI;
}

// The fields of an opened head.
struct Head {
    // The creation time. Together with the microseconds it is also an input of derive_chunk_key,
    // so both must be read back exactly as the builder sealed them or no chunk will verify.
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    int action = 0;
    uint32_t user_value = 0; // 24 bits
    int64_t expiry = 0;
    // This pointer and |root| stay valid only while the vector given to parse_head is neither
    // changed nor destroyed. Anything needed for longer has to be copied out.
    const char *user = nullptr; // inside the plaintext
    const char *root = nullptr; // inside the plaintext
    size_t extra_off = 0;       // first byte after the root's NUL
};

// Reads the fields of a decrypted AES head. Returns nullptr or the reason.
const char *parse_head(const std::vector<uint8_t> &plain, bool access_key, Head *h) {
    // At least one byte must follow the 20 fixed ones, so that the search for the user name's NUL
    // has something to look at. A plaintext of exactly 20 bytes is too short.
    if (plain.size() <= kHeadFixed)
        return "Too short";
    // The caller picks the expected magic from the letter in the token's header, so the outer
    // letter and the sealed magic have to agree.
    if (memcmp(plain.data(), access_key ? sanity_header_AK : sanity_header, 4) != 0)
        return "Unable to decode token.  Encryption key mismatch?";
    h->seconds = zv_get_be32(&plain[4]);
    h->microseconds = zv_get_be32(&plain[8]);
    h->action = action_of_byte(plain[12]);
    // Action and user value share one big-endian word: the bytes 80 00 00 05 mean upload with user
    // value 5.
    h->user_value = zv_get_be32(&plain[12]) & 0xFFFFFF;
    // Unsigned: the 32-bit field runs to 2106, not to 2038.
    h->expiry = (int64_t)zv_get_be32(&plain[16]);
    const uint8_t *p = plain.data() + kHeadFixed;
    size_t left = plain.size() - kHeadFixed;
    // Both NUL searches are bounded by the bytes that are left, so a name without a terminator is
    // reported and not read past the end of the plaintext.
    const uint8_t *nul = (const uint8_t *)memchr(p, 0, left);
    if (!nul)
        return "Unterminated user name";
    h->user = (const char *)p;
    const uint8_t *root = nul + 1;
    // When the user name's NUL is the last byte this becomes 0, the next search finds nothing, and
    // the missing root is reported as an overflow.
    left = plain.size() - (size_t)(root - plain.data());
    const uint8_t *nul2 = (const uint8_t *)memchr(root, 0, left);
    if (!nul2)
        return "File root overflow";
    h->root = (const char *)root;
    // Kept as an offset so callers can subtract it from the plaintext size. It equals that size
    // when the root's NUL is the last byte.
    h->extra_off = (size_t)(nul2 + 1 - plain.data());
    return nullptr;
}

// Key sizes a pass-phrase head may be sealed with, in the order they are tried.
const int kHeadKeySizes[] = {16, 24, 32};

// An empty range counts as zero. That matters for a head whose text exactly fills its last block
// and so has no padding after the root.
bool zero_tail(const std::vector<uint8_t> &plain, size_t from) {
    for (size_t i = from; i < plain.size(); i++)
        if (plain[i] != 0)
            return false;
    return true;
}

// Decodes a head text (|len| characters) and opens it with the key of
// |pass_phrase|, leaving the plaintext in |plain| and its fields in |h|.
// Returns the code of a decoding or decryption failure, with the reason in
// |why|; otherwise 0 with |*bad| NULL when the head opened, or pointing at
// the reason it did not.
//
// The head does not say which key size sealed it, and it carries no check
// value: the 4-byte magic at the start of its first block is its only
// integrity mark. Under any key but the sealing one - a wrong pass phrase,
// or the right one at a wrong size - that block decrypts to what is in
// effect a random block, so a wrong size passes the magic with the same
// 2^-32 chance as a wrong pass phrase always has. Size 16 is tried first
// under exactly the old rule, so its heads open (or fail, with the same
// reason) as before. Sizes 24 and 32 are only made by
// authtoken_start_chunked_token_ex, which pads with zeros only: their
// trials also require every byte after the file root to be zero. That byte
// run always includes the final byte (the root's own NUL when there is no
// padding), so a wrong-key trial at 24 or 32 passes with at most 2^-40: a
// wrong pass phrase now passes one of the three trials with less than
// 1.01 x 2^-32, and a head that does pass by chance must still name the
// caller, action and user value before a handle is made.
int open_head_text(const char *text, size_t len, const char *pass_phrase, bool access_key,
                   std::vector<uint8_t> *plain, Head *h, const char **bad, char *why,
                   size_t why_size) {
    size_t pos = 0;
    *bad = nullptr;
    std::vector<uint8_t> sealed;
    // Decoding comes before the pass phrase check, so malformed text is reported as such even when
    // no pass phrase was given.
    if (b64url_decode(text, len, &sealed) != 0) {
        zv_str_to(why, "Unable to convert token from base64.  Token corrupt?", why_size, &pos);
        return EINVAL;
    }
    if (!pass_phrase) {
        zv_str_to(why, "Token decryption failed:  NULL decryption key", why_size, &pos);
        return EINVAL;
    }
    // One derivation serves every size: each takes a prefix of the 32 bytes.
    uint8_t key[32];
    int rc = _build_crypto_key(pass_phrase, key);
    if (rc) {
        zv_str_printf_to(why, why_size, &pos, "Error %d generating decryption key", rc);
        return rc;
    }
    const char *first_bad = nullptr;
    bool opened = false;
    // Decryption works in place and spoils its input, so every trial starts from a fresh copy of
    // the sealed bytes.
    for (int size : kHeadKeySizes) {
        *plain = sealed;
        char reason[AUTHTOKEN_REASON_SIZE];
        rc = _authtoken_crypt_sized(0, key, size, plain->data(), plain->size(), reason);
        if (rc) {
            // Length and setup failures are the same at every size.
            zv_str_printf_to(why, why_size, &pos, "Unable to decrypt buffer - %s", reason);
            break;
        }
        // Each trial writes into |h|, also when it fails part of the way. The fields therefore
        // mean something only when this function returns 0 and leaves |*bad| NULL.
        const char *b = parse_head(*plain, access_key, h);
        if (!b && (size == 16 || zero_tail(*plain, h->extra_off))) {
            opened = true;
            break;
        }
        // What the 16-byte trial found is the reason given, as before.
        if (!first_bad)
            first_bad = b;
    }
    // Failures inside the loop break out and do not return, so that the derived key is wiped on
    // those paths too.
    OPENSSL_cleanse(key, sizeof(key));
    if (rc)
        return rc;
    // |first_bad| is set whenever no trial opened the head: the 16-byte trial goes on to the next
    // size only if parse_head gave a reason. A later trial that fails on zero_tail alone has no
    // reason of its own, yet it cannot be mistaken for success.
    if (!opened)
        *bad = first_bad;
    return 0;
}

// Derives the key that seals the chunk digests from the creation time and the secret. Builder and
// dechunker both call this and must pass the same values. The time is written in decimal without
// padding: 12 seconds and 34 microseconds with secret "abc" give the text "12000034abc".
int derive_chunk_key(uint32_t seconds, uint32_t microseconds, const char *secret, uint8_t key[32]) {
    // The multiplication must be done in 64 bits, since a 32-bit product would wrap for anything
    // above 4294 seconds.
    std::string text = std::to_string((unsigned long long)seconds * 1000000ULL + microseconds);
    text += secret;
    int rc = _build_crypto_key(text.c_str(), key);
    // The text contains the secret, and the string's destructor releases its memory without wiping
    // it.
    OPENSSL_cleanse(text.data(), text.size());
    return rc;
}

// ---- RSA-sealed heads --------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the PEM text of |key| (the text itself, or a file path) into |pem|.
int read_pem(const char *key, std::string *pem) {
    // PEM text starts with a line of dashes, so four leading dashes mark |key| as the text itself.
    // Anything else, including PEM with blanks in front, is taken as a file path.
    if (strncmp(key, "----", 4) == 0) {
        pem->assign(key);
        return 0;
    }
    char msg[128];
    zv_file_t fh;
    int rc = zv_file_init(&fh);
    if (rc) {
        if (zv_dbg_level() >= 1)
            zv_dbg("authtoken: Unable to init pem file %s, rc=%d (%s)", key, rc,
                   zv_platform_errstr_inline(rc, msg, sizeof(msg)));
        return rc;
    }
    rc = zv_file_openread(key, &fh);
    if (rc) {
        if (zv_dbg_level() >= 1)
            zv_dbg("authtoken: Unable to open pem file %s, rc=%d (%s)", key, rc,
                   zv_platform_errstr_inline(rc, msg, sizeof(msg)));
        return rc;
    }
    zv_stat_t st;
    rc = zv_file_fstat(&fh, &st);
    // The negative test has to come before the cast to size_t below, where such a size would turn
    // huge. The 1 MiB cap bounds the allocation that follows.
    if (rc || st.size < 0 || st.size > 1024 * 1024) {
        rc = rc ? rc : EINVAL;
        if (zv_dbg_level() >= 1)
            zv_dbg("authtoken: Unable to stat pem file %s, rc=%d (%s)", key, rc,
                   zv_platform_errstr_inline(rc, msg, sizeof(msg)));
        zv_file_close(&fh);
        return rc;
    }
    pem->assign((size_t)st.size, 0);
    size_t done = 0;
    // A read may deliver less than was asked for, so the loop goes on until the size from fstat is
    // reached. Zero bytes before that point mean the file became shorter, which ends as EIO below.
    // An empty file skips the loop and is left for the decoder to judge.
    while (done < pem->size()) {
        size_t got = 0;
        rc = zv_file_read(&fh, pem->data() + done, pem->size() - done, &got);
        if (rc || got == 0)
            break;
        done += got;
    }
    zv_file_close(&fh);
    if (rc || done != pem->size()) {
        rc = rc ? rc : EIO;
        if (zv_dbg_level() >= 1)
            zv_dbg("authtoken: Unable to read pem file %s, rc=%d (%s)", key, rc,
                   zv_platform_errstr_inline(rc, msg, sizeof(msg)));
        return rc;
    }
    return 0;
}

// Turns a PEM text or path into an owned RSA public key. |out| is set only on success; the result
// is EINVAL when the text holds no usable key, or the read error when the file could not be
// loaded.
int load_rsa_public_key(const char *key, PkeyPtr *out) {
    std::string pem;
    int rc = read_pem(key, &pem);
    if (rc)
        return rc;
    EVP_PKEY *pkey = nullptr;
    // The context remembers the address of |pkey|, and the decoding call below stores the key
    // there. Input format, key type and selection limit what it accepts to a PEM-encoded RSA
    // public key.
    OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA",
                                                           EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (!dctx) {
        zv_err("authtoken: Unable to allocate BIO mem buf, size=%zu", pem.size());
        return ENOMEM;
    }
    const unsigned char *data = (const unsigned char *)pem.data();
    size_t len = pem.size();
    int ok = OSSL_DECODER_from_data(dctx, &data, &len);
    // Freeing the context does not free the decoded key; from here on |pkey| belongs to this
    // function until it is handed to |out|.
    OSSL_DECODER_CTX_free(dctx);
    if (ok != 1 || !pkey || !EVP_PKEY_is_a(pkey, "RSA")) {
        // |pkey| can be null here, which EVP_PKEY_free accepts, or a key that did not pass the
        // checks and has to be released.
        EVP_PKEY_free(pkey);
        zv_log("Token creation:  Unable to read the RSA public key");
        return EINVAL;
    }
    out->reset(pkey);
    return 0;
}

// Pads |data| with zeros to whole 16-byte blocks and encrypts it in place
// with AES of |key_size| bytes under the key of |key_text|. 0, or EINVAL
// (logged).
int encrypt_padded(const char *key_text, int key_size, std::vector<uint8_t> *data) {
    // A size that is already a multiple of 16 gains nothing: 32 stays 32 and 33 becomes 48. No
    // padding length is stored, because the reader finds the end of the text by the root's NUL.
    // The filler must stay zero, or zero_tail would reject heads sealed with 24- or 32-byte keys.
    while (data->size() % 16)
        data->push_back(0);
    uint8_t key[32];
    int rc = _build_crypto_key(key_text, key);
    if (rc) {
        zv_log("Token creation:  Error %d generating key", rc);
        return EINVAL;
    }
    char reason[AUTHTOKEN_REASON_SIZE];
    rc = _authtoken_crypt_sized(1, key, key_size, data->data(), data->size(), reason);
    OPENSSL_cleanse(key, sizeof(key));
    if (rc) {
        zv_log("Token creation:  %s", reason);
        return EINVAL;
    }
    return 0;
}

// Seals |plain| (its first bytes hold the key text): the leading part with
// RSA PKCS #1 v1.5, the rest with AES under the key of the key text.
int seal_rsa_head(EVP_PKEY *pkey, const char *key_text, std::vector<uint8_t> *plain,
                  std::vector<uint8_t> *sealed) {
    // PKCS #1 v1.5 padding takes at least 11 bytes of the RSA block, so a smaller key could carry
    // nothing. With a 2048-bit key the block is 256 bytes and takes 245 bytes of plaintext.
    int size = EVP_PKEY_get_size(pkey);
    if (size <= 11)
        return EINVAL;
    size_t rsa_part = std::min(plain->size(), (size_t)size - 11);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (!ctx)
        return ENOMEM;
    sealed->assign((size_t)size, 0);
    size_t outlen = sealed->size();
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, sealed->data(), &outlen, plain->data(), rsa_part) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The AES part is appended directly after the RSA block, so the block must have exactly the
    // key's size for the border between them to be known.
    if (!ok || outlen != (size_t)size) {
        zv_log("Token creation:  RSA encryption of the token head failed");
        return EINVAL;
    }
    // What did not fit in the RSA block is sealed with AES-128 under the key text, which itself
    // opens the RSA part. For a 300-byte plaintext and a 256-byte key, 245 bytes go to RSA and 55
    // remain, padded to 64, for a sealed head of 320 bytes.
    std::vector<uint8_t> rest(plain->begin() + (ptrdiff_t)rsa_part, plain->end());
    if (!rest.empty()) {
        int rc = encrypt_padded(key_text, 16, &rest);
        if (rc)
            return rc;
    }
    sealed->insert(sealed->end(), rest.begin(), rest.end());
    return 0;
}

// Fills |key_text| with the random key text of an RSA-sealed head.
int make_key_text(std::string *key_text) {
    zv_uuid_t uuid;
    char text[ZV_UUID_TEXT_LEN + 1];
    if (zv_uuid_init(uuid) != 0 || zv_uuid_string(uuid, text) != 0)
        return EINTERNAL1;
    unsigned char raw[16];
    key_text->clear();
    // The 16 raw bytes of the UUID become 22 base64url characters, shorter than the UUID's text,
    // which leaves more of the RSA block for the head. If either conversion fails, the UUID's text
    // serves as the key text.
    if (zv_uuid_extract_raw(text, raw) == 0 && b64url_append(raw, sizeof(raw), key_text) == 0)
        return 0;
    key_text->assign(text);
    return 0;
}

// Also the deleter of the owning pointers in the start and finalize functions. It copes with null
// and with a builder that has no records yet, and it wipes the chunk key before the memory goes
// back to the heap.
void free_builder(authtoken_chunked_token_t *b) {
    if (!b)
        return;
    free(b->records);
    OPENSSL_cleanse(b->chunk_key, sizeof(b->chunk_key));
    free(b);
}

// ---- Dechunking reasons ----------------------------------------------------

int refuse_open(char *reason, int rc, const char *fmt, ...) ZV_PRINTF(3, 4);
// Formats, logs and hands back |rc|, so a caller can refuse in one return statement. The text is
// built in a local buffer because it is logged even when |reason| is null; a non-null |reason|
// must have room for AUTHTOKEN_REASON_SIZE bytes.
int refuse_open(char *reason, int rc, const char *fmt, ...) {
    char text[AUTHTOKEN_REASON_SIZE];
    size_t pos = 0;
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(text, sizeof(text), &pos, fmt, ap);
    va_end(ap);
    if (reason)
        zv_str_ncpy(reason, text, AUTHTOKEN_REASON_SIZE);
    zv_log("(token authentication) %s (rc=%d %s)", text, rc, zv_errno2str(rc));
    return rc;
}

int verifier_fail(authtoken_dechunker_t *h, int rc, const char *fmt, ...) ZV_PRINTF(3, 4);
// Records the text in the handle, where authtoken_dechunker_describe_last_failure finds it, and
// returns |rc| unchanged. Without a handle the text goes only to the debug log.
int verifier_fail(authtoken_dechunker_t *h, int rc, const char *fmt, ...) {
    char text[AUTHTOKEN_REASON_SIZE];
    size_t pos = 0;
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(text, sizeof(text), &pos, fmt, ap);
    va_end(ap);
    if (h) {
        zv_str_ncpy(h->result, text, sizeof(h->result));
        if (zv_dbg_level() > 1)
            zv_dbg("Chunk verifier: %s", text);
    } else if (zv_dbg_level() > 1) {
        zv_dbg("Chunk verifier: %s", text);
    }
    return rc;
}

// ---- Identification --------------------------------------------------------

int identify_fail(authtoken_info_t *info, const char *fmt, ...) ZV_PRINTF(2, 3);
int identify_fail(authtoken_info_t *info, const char *fmt, ...) {
    // Failures in the long form come after the kind was already stored, so it is reset here. The
    // counts and names filled in before that point keep their values.
    info->kind = AUTHTOKEN_KIND_UNRECOGNIZED;
    size_t pos = 0;
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(info->reason, sizeof(info->reason), &pos, fmt, ap);
    va_end(ap);
    if (zv_dbg_level() >= 2)
        zv_dbg("Identifying token: %s", info->reason);
    return EINVAL;
}

// Blanks and control characters, NUL included, would garble the message and are shown as '?'. The
// cast keeps bytes from 0x80 up from counting as negative, and so as control characters, where
// char is signed.
char shown_char(char c) {
    return (unsigned char)c <= ' ' ? '?' : c;
}

} // namespace

// ---- Builder -----------------------------------------------------------------

int authtoken_start_chunked_token_ex(const char *user, int key_size, const char *key,
                                     const char *realm, uint32_t user_value, uint64_t lifetime,
                                     int action, int access_key, const char *file_root,
                                     authtoken_chunked_token_t **out) {
    // Cleared before any check, so the caller finds a null token after every failure.
    if (out)
        *out = nullptr;
    if (!user) {
        zv_log("Token creation:  No user name supplied");
        return EINVAL;
    }
    if (!key) {
        zv_log("Token creation:  No encryption key supplied");
        return EINVAL;
    }
    // With 16, 24 or 32, |key| is a pass phrase and the number is the AES key size in bytes. With
    // -1 the head is sealed with RSA, and |key| is PEM text or the path of a PEM file.
    if (!out || (key_size != 16 && key_size != 24 && key_size != 32 && key_size != -1)) {
        zv_log("Token creation:  Unsupported key size %d", key_size);
        return EINVAL;
    }
    // An unknown action would otherwise be sealed as a download.
    if (action < 0 || action > 4) {
        zv_log("authtoken: Unexpected action %d", action);
        return EINVAL;
    }
    if (zv_dbg_level() > 1)
        zv_dbg("Generating %s token for %s%s%s", authtoken_action_name(action), realm ? realm : "",
               realm && *realm ? ":" : "", user);
    auto *b = (authtoken_chunked_token_t *)calloc(1, sizeof(authtoken_chunked_token_t));
    if (!b)
        return ENOMEM;
    // From here on each early return frees the builder; ownership passes to the caller only in the
    // last step.
    std::unique_ptr<authtoken_chunked_token_t, void (*)(authtoken_chunked_token_t *)> guard(
        b, free_builder);
    // These three values are not needed for sealing the head again.
    // authtoken_finalize_chunked_token reads them to choose the letter and version in the master's
    // header.
    b->key_size = key_size;
    b->action = action;
    b->access_key = access_key ? 1 : 0;

    std::vector<uint8_t> plain;
    plain.reserve(1024);
    std::string key_text;
    // An RSA-sealed plaintext starts with the random key text and its NUL, ahead of the magic.
    // That puts the key text in the RSA part, where the holder of the private key finds it before
    // needing it for the AES part.
    if (key_size == -1) {
        int rc = make_key_text(&key_text);
        if (rc)
            return rc;
        plain.insert(plain.end(), key_text.begin(), key_text.end());
        plain.push_back(0);
    }
    const char *magic = access_key ? sanity_header_AK : sanity_header;
    plain.insert(plain.end(), magic, magic + 4);
    struct timeval tv;
    if (_authtoken_time_of_day(&tv) != 0) {
        zv_log("Token creation:  Error getting time of day.");
        return EINVAL;
    }
    int64_t now = (int64_t)tv.tv_sec;
    // Limiting the lifetime first keeps the 64-bit sum from overflowing. It does not shorten any
    // token, because a lifetime above UINT32_MAX is refused a few lines further down.
    int64_t expiry = now + (int64_t)(lifetime > UINT32_MAX ? UINT32_MAX : lifetime);
    if (zv_dbg_level() > 1) {
        zv_dbg("Token creation:  Life: %llu", (unsigned long long)lifetime);
        zv_dbg("Token creation:  Expiration: %llu", (unsigned long long)expiry);
    }
    // Time and expiry are stored in 32-bit unsigned fields, so whatever does not fit is refused; a
    // truncated expiry would come out as a wrong earlier one.
    if (now < 0 || lifetime > UINT32_MAX || expiry > (int64_t)UINT32_MAX) {
        zv_log("Token creation:  Expiration time out of range");
        return EINVAL;
    }
    uint8_t fixed[16];
    uint32_t seconds = (uint32_t)tv.tv_sec;
    uint32_t microseconds = (uint32_t)tv.tv_usec;
    // These 16 bytes follow the four of the magic, so offset 0 here is offset 4 in parse_head. A
    // change to the layout has to be made in both places.
    zv_put_be32(fixed, seconds);
    zv_put_be32(fixed + 4, microseconds);
    // The counterpart of action_of_byte. An upload with user value 5 gives the word 0x80000005.
    // Bits of the user value above the low 24 are dropped, and the dechunker masks its own value
    // the same way before comparing.
    uint32_t top = action == AUTHTOKEN_ACTION_UPLOAD ? 0x80u : (uint32_t)action;
    zv_put_be32(fixed + 8, (top << 24) | (user_value & 0xFFFFFF));
    zv_put_be32(fixed + 12, (uint32_t)expiry);
    plain.insert(plain.end(), fixed, fixed + 16);
    // The variable part is "realm:user", NUL, root, NUL. Both terminators are required by
    // parse_head, so a missing root is stored as an empty string.
    std::string names;
    if (realm && *realm) {
        names += realm;
        names += ':';
    }
    names += user;
    names.push_back(0);
    names += file_root ? file_root : "";
    names.push_back(0);
    // The extra 16 leaves room for the zero padding of at most 15 bytes that encrypt_padded may
    // add later.
    if (plain.size() + names.size() + 16 > AUTHTOKEN_WORK_SIZE) {
        zv_log("Token creation:  Overflow assembling token text");
        return EBUFFER;
    }
    plain.insert(plain.end(), names.begin(), names.end());

    std::vector<uint8_t> sealed;
    // The chunk key depends on a secret. With a pass phrase that is |key|, but in RSA mode |key|
    // is only the public key, so the random key text takes its place. The pointer refers into
    // |key_text|, which must not change before the chunk key is derived.
    const char *chunk_secret = key;
    if (key_size != -1) {
        int rc = encrypt_padded(key, key_size, &plain);
        if (rc)
            return rc;
        sealed.swap(plain);
    } else {
        PkeyPtr pkey;
        int rc = load_rsa_public_key(key, &pkey);
        if (rc)
            return rc;
        rc = seal_rsa_head(pkey.get(), key_text.c_str(), &plain, &sealed);
        if (rc)
            return rc;
        chunk_secret = key_text.c_str();
    }
    std::string head;
    if (b64url_append(sealed.data(), sealed.size(), &head) != 0 ||
        head.size() > AUTHTOKEN_HEAD_TEXT_MAX) {
        zv_log("Token creation:  Overflow assembling token text");
        return EBUFFER;
    }
    // The length of the head goes in front as two big-endian bytes, which always encode to three
    // characters. A head of 64 characters gets the prefix "AEA". This fixed width is why the
    // splitter finds the head at offset 8: five header characters and these three.
    uint8_t hlen[2];
    zv_put_be16(hlen, (uint32_t)head.size());
    std::string prefixed;
    b64url_append(hlen, 2, &prefixed);
    prefixed += head;
    zv_str_ncpy(b->head, prefixed.c_str(), sizeof(b->head));
    // Uses the same seconds and microseconds that were sealed in the head, so that whoever opens
    // the head can derive the same chunk key.
    if (derive_chunk_key(seconds, microseconds, chunk_secret, b->chunk_key) != 0) {
        zv_log("Token creation:  Error %d generating chunk key", EINVAL);
        return EINVAL;
    }
    *out = guard.release();
    return 0;
}

int authtoken_start_chunked_token(const char *user, const char *pass_phrase, const char *realm,
                                  uint32_t user_value, uint64_t lifetime, int action,
                                  const char *file_root, authtoken_chunked_token_t **out) {
    // Fixes the short form to a 16-byte AES key and the plain letter and magic; everything else is
    // passed through.
    return authtoken_start_chunked_token_ex(user, 16, pass_phrase, realm, user_value, lifetime,
                                            action, 0, file_root, out);
}

namespace {

struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Closes the current chunk: its set count and the sealed first 16 bytes of
// its digest become the next record.
int close_chunk(authtoken_chunked_token_t *b, EVP_MD_CTX *md, uint32_t sets) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(md, digest, &dlen) != 1 || dlen < 16) {
        zv_log("Token chunk creation:  Error finalizing digest");
        return EINVAL;
    }
    // The slot exists because open_chunk reserved it before the digest was started, so closing a
    // chunk needs no allocation.
    uint8_t *rec = b->records + b->record_count * AUTHTOKEN_CHUNK_RECORD_SIZE;
    // Only the digest is sealed. The count stays readable, which lets
    // authtoken_get_chunked_token_piece and authtoken_identify report it without a key. Two bytes
    // of count and 16 of digest make a record of 18 bytes, or exactly 24 base64url characters.
    zv_put_be16(rec, sets);
    memcpy(rec + 2, digest, 16);
    char reason[AUTHTOKEN_REASON_SIZE];
    if (_authtoken_crypt(1, b->chunk_key, 16, rec + 2, 16, reason) != 0) {
        zv_log("Token chunk creation:  %s", reason);
        return EINVAL;
    }
    // Counted only after sealing has worked, so a failed chunk leaves nothing behind that could
    // end up in the master.
    b->record_count++;
    return 0;
}

int open_chunk(authtoken_chunked_token_t *b, EVP_MD_CTX *md) {
    if (b->record_count == b->record_capacity) {
        size_t bytes = (b->record_capacity + kRecordGrowth) * AUTHTOKEN_CHUNK_RECORD_SIZE;
        // The result goes to a separate variable because a failed realloc leaves the old block
        // allocated; the builder keeps it, and free_builder releases it.
        auto *grown = (uint8_t *)realloc(b->records, bytes);
        if (!grown) {
            zv_log("Token chunk creation:  Out of memory.  Unable to allocate %zu bytes.", bytes);
            return ENOMEM;
        }
        b->records = grown;
        b->record_capacity += kRecordGrowth;
    }
    if (EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) {
        zv_log("Token chunk creation:  Error initializing digest");
        return EINVAL;
    }
    return 0;
}

// Spreads the sets over chunks. |paths| is one flat array in which set k takes the |set_size|
// entries from k * set_size on. |budgets| is a list ended by zero, with one limit per chunk and
// the last one used again for all later chunks. A null list, or one that starts with zero, sets no
// limit.
int add_sets(authtoken_chunked_token_t *b, const char *const *paths, int64_t count,
             const size_t *budgets, int set_size, uint32_t hash_mask, uint32_t size_mask,
             size_t overhead) {
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!md)
        return ENOMEM;
    size_t budget_idx = 0;
    size_t budget = budgets ? budgets[0] : 0; // 0: no budget
    // A chunk is open before the first set is looked at and is closed at the end in any case, so
    // an empty list still adds one record, with a count of 0.
    int rc = open_chunk(b, md.get());
    if (rc)
        return rc;
    size_t running = 0;
    uint32_t in_chunk = 0;
    int64_t done = 0;
    int logged = 0;
    char path[AUTHTOKEN_PATH_SIZE];
    for (;;) {
        const char *const *set = paths + done * set_size;
        // With a count, the loop stops after that many sets. With -1 it runs until a set whose
        // first path is null.
        if (count >= 0 ? done >= count : set[0] == nullptr)
            break;
        // A list that ends before the promised count is logged but is no error: the sets seen so
        // far are kept and the call succeeds.
        if (count >= 0 && set[0] == nullptr) {
            zv_log("Token chunk creation:  Actual token request path set shorter than specified "
                   "length");
            break;
        }
        // Keeps the count within what a record may hold. Closing a chunk for this reason does not
        // move on to the next budget.
        if (in_chunk == AUTHTOKEN_CHUNK_MAX_SETS) {
            if ((rc = close_chunk(b, md.get(), in_chunk)) || (rc = open_chunk(b, md.get())))
                return rc;
            running = 0;
            in_chunk = 0;
        }
        // Charge and hashed size of the set.
        size_t charge = 0, hashed = 0;
        // Each set is walked twice, first to measure and then to hash. The decision to refuse it
        // or to move it to a new chunk thus falls before any of its paths has entered the digest,
        // which cannot be undone.
        for (int m = 0; m < set_size; m++) {
            if (!set[m]) {
                zv_log("Token chunk creation:  Null file in the file list.  Aborting.");
                return EINVAL;
            }
            // Bit m of each mask stands for member m of a set. With hash_mask 1 and size_mask 3, a
            // set of two has its first path hashed and both charged. A member with neither bit is
            // skipped, though it still must not be null.
            bool h = (hash_mask >> m) & 1, s = (size_mask >> m) & 1;
            if (!h && !s)
                continue;
            if (_authtoken_rooted_path(set[m], path, 0) != 0) {
                zv_log("Token chunk creation:  Unable to make %s canonical", set[m]);
                return EINVAL;
            }
            size_t n = strlen(path);
            // The charge is the path, its NUL and the caller's fixed overhead per path: a rooted
            // path of 4 characters with overhead 4 costs 9. Filling a budget exactly is allowed.
            if (s)
                charge += n + overhead + 1;
            if (h)
                hashed += n + 1;
        }
        if (hashed > AUTHTOKEN_SET_HASHED_MAX) {
            zv_log("Token chunk creation:  File set too large (%zu bytes)", hashed);
            return EINVAL;
        }
        if (budget && charge > budget) {
            // Such a set fits no chunk: placing it anyway would break the
            // caller's message sizes, leaving it out would break the transfer.
            zv_log("Token chunk creation:  File set of %zu bytes exceeds the chunk budget of %zu",
                   charge, budget);
            return EINVAL;
        }
        // With a budget of 100, 60 used and a charge of 50, the chunk is closed at 60. As
        // |running| exceeds zero whenever this is true, a chunk closed here holds at least one
        // set.
        if (budget && running + charge > budget) {
            if ((rc = close_chunk(b, md.get(), in_chunk)) || (rc = open_chunk(b, md.get())))
                return rc;
            running = 0;
            in_chunk = 0;
            if (budgets[budget_idx + 1]) {
                budget_idx++;
                budget = budgets[budget_idx];
            }
            // |done| has not moved, so the same set is measured again, now against the budget of
            // the new chunk. If that one is smaller than the set, the check above refuses it.
            continue;
        }
        for (int m = 0; m < set_size; m++) {
            if (!((hash_mask >> m) & 1))
                continue;
            // The result needs no check because the same call on the same path succeeded in the
            // measuring pass.
            _authtoken_rooted_path(set[m], path, 0);
            // The NUL is hashed as a separator. Without it the paths "/a" and "/b" would give the
            // same digest as the single path "/a/b".
            if (EVP_DigestUpdate(md.get(), path, strlen(path) + 1) != 1) {
                zv_log("Token chunk creation:  Error adding to digest");
                return EINVAL;
            }
            if (zv_dbg_level() > 1 && logged < 10) {
                zv_dbg("Token chunk creation:  %s added to the hash (%zu)", path, strlen(path));
                logged++;
            }
        }
        running += charge;
        // |running| and |in_chunk| start over with each chunk and |done| with each call, while
        // |sets_added| adds up over all calls on the builder.
        in_chunk++;
        b->sets_added++;
        done++;
    }
    if ((rc = close_chunk(b, md.get(), in_chunk)))
        return rc;
    if (zv_dbg_level() > 1)
        zv_dbg("Token chunk creation:  %d batches added", (int)b->record_count);
    return 0;
}

} // namespace

int authtoken_add_to_chunked_token_ex(authtoken_chunked_token_t *builder, const char *const *paths,
                                      int64_t count, const size_t *budgets, int set_size,
                                      uint32_t hash_mask, uint32_t size_mask, size_t overhead) {
    if (!builder || !paths) {
        zv_log("Token chunk creation:  Null file pointer.  No chunk added");
        return EINVAL;
    }
    // Each member of a set needs its own bit in the 32-bit masks, hence the limit of 32. A count
    // of -1 stands for a list ended by null.
    if (set_size < 1 || set_size > 32 || count < -1) {
        zv_log("Token chunk creation:  Invalid file set size %d", set_size);
        return EINVAL;
    }
    if (zv_dbg_level() > 1) {
        if (set_size == 1)
            zv_dbg("Token chunk creation:  Adding %d files to the token", (int)count);
        else
            zv_dbg("Token chunk creation:  Adding %d file sets to the token", (int)count);
    }
    // A failing call may already have closed some chunks. Putting both counters back takes its
    // records out of the token, and later calls overwrite them; the enlarged array is kept.
    uint64_t records = builder->record_count, sets = builder->sets_added;
    int rc = add_sets(builder, paths, count, budgets, set_size, hash_mask, size_mask, overhead);
    if (rc) {
        builder->record_count = records;
        builder->sets_added = sets;
    }
    return rc;
}

int authtoken_add_to_chunked_token(authtoken_chunked_token_t *builder, const char *const *paths,
                                   int64_t count, const size_t *budgets) {
    // One path per set, both hashed and charged, with an overhead of 4: each path costs its rooted
    // length plus 5 of the budget.
    return authtoken_add_to_chunked_token_ex(builder, paths, count, budgets, 1, 1, 1, 4);
}

int authtoken_finalize_chunked_token(authtoken_chunked_token_t **builder, char **out) {
    if (out)
        *out = nullptr;
    if (!builder || !*builder)
        return EINVAL;
    // The builder is used up from here on, whether or not a token comes out: the caller's pointer
    // is cleared and the memory is freed on return, even if |out| is null.
    std::unique_ptr<authtoken_chunked_token_t, void (*)(authtoken_chunked_token_t *)> b(
        *builder, free_builder);
    *builder = nullptr;
    if (!out)
        return EINVAL;
    if (zv_dbg_level() > 1)
        zv_dbg("Token finalization:  Started");
    char letter = b->access_key ? 'B' : 'M';
    // Version 4 marks an RSA-sealed head, 3 an upload of exactly one set, and 2 everything else.
    // The splitter relies on 4 to give the head its own version.
    char version = b->key_size == -1                                              ? '4'
                   : (b->sets_added == 1 && b->action == AUTHTOKEN_ACTION_UPLOAD) ? '3'
                                                                                  : '2';
    std::string text = {'A', 'T', letter, version, '_'};
    // The stored head already begins with its three length characters, so the records can follow
    // directly.
    text += b->head;
    if (b->record_count &&
        b64url_append(b->records, b->record_count * AUTHTOKEN_CHUNK_RECORD_SIZE, &text) != 0) {
        zv_log("Token finalization:  Overflow building master token");
        return EBUFFER;
    }
    // The footer is the header in reverse, "ATM2_" against "_2MTA", so a token that was cut off is
    // noticed by _authtoken_footer_mirrors. The text returned comes from strdup and is released
    // with free.
    text += {'_', version, letter, 'T', 'A'};
    *out = strdup(text.c_str());
    return *out ? 0 : ENOMEM;
}

// For dropping a builder without finishing it. After authtoken_finalize_chunked_token the pointer
// is already null and this does nothing.
void authtoken_release_chunked_token(authtoken_chunked_token_t **builder) {
    if (builder) {
        free_builder(*builder);
        *builder = nullptr;
    }
}

// ---- Splitting -----------------------------------------------------------------

int authtoken_start_token_split(const char *master, char *head, size_t head_size,
                                authtoken_split_t **out) {
    if (!master || !head || !out)
        return EINVAL;
    size_t len = strlen(master);
    if (zv_dbg_level() > 1) {
        if (len < 33)
            zv_dbg("Token splitting:  Starting token %s", master);
        else
            zv_dbg("Token splitting:  Starting token %.15s...%s", master, master + len - 15);
    }
    // More than 10 characters are required before any fixed position of the header and length
    // field is read.
    if (len <= 10) {
        zv_log("Token splitting:  Token is too short");
        return EINVAL;
    }
    if (master[0] != 'A' || master[1] != 'T' || (master[2] != 'M' && master[2] != 'B') ||
        master[3] < '2' || master[3] > '4' || master[4] != '_') {
        zv_log("Token splitting:  Invalid header.  Expecting AT?#_ where ? is B or M and # is 2, "
               "3 or 4");
        return EINVAL;
    }
    if (len <= 12) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Token is too short");
        return EINVAL;
    }
    if (!_authtoken_footer_mirrors(master, len)) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Token header does not match token footer");
        return EINVAL;
    }
    std::vector<uint8_t> hl;
    // Exactly three characters hold the two length bytes; "AEA" decodes to 00 40, a head of 64
    // characters.
    if (b64url_decode(master + 5, 3, &hl) != 0 || hl.size() != 2) {
        if (zv_dbg_level() > 1)
            zv_dbg("Invalid token header.  Unable to extract head size.  Bad base64 (%02X %02X "
                   "%02X)?",
                   (unsigned char)master[5], (unsigned char)master[6], (unsigned char)master[7]);
        return EINVAL;
    }
    size_t hlen = zv_get_be16(hl.data());
    // The head has to end before the five footer characters. This also keeps the subtraction for
    // |rtext| below from wrapping around.
    if (8 + hlen > len - 5 || hlen == 0) {
        zv_log("Token splitting:  Corrupt chunk section");
        return EINVAL;
    }
    // The head token needs five characters of header, five of footer and a NUL around its text, so
    // 64 characters take a buffer of 75.
    if (head_size < hlen + 11) {
        zv_log("Token splitting:  Corrupt chunk section");
        return EBUFFER;
    }
    // Version 4 masters give heads of version 2 and all others version 1. The letter changes along
    // with it, M to C and B to D. authtoken_unsplit_token maps them back.
    char hv = master[3] == '4' ? '2' : '1';
    char hk = master[2] == 'B' ? 'D' : 'C';
    std::string h = {'A', 'T', hk, hv, '_'};
    h.append(master + 8, hlen);
    h += {'_', hv, hk, 'T', 'A'};
    std::vector<uint8_t> recs;
    // What lies between head and footer is record text. A master of 125 characters with a head of
    // 64 leaves 125 - 5 - 72 = 48 characters, or 36 bytes, which are two records. Each record
    // fills whole base64 groups, so the section can be decoded in one go.
    size_t rtext = len - 5 - (8 + hlen);
    if (b64url_decode(master + 8 + hlen, rtext, &recs) != 0) {
        zv_log("Token splitting:  Invalid characters in the chunk section");
        return EINVAL;
    }
    if (recs.size() % AUTHTOKEN_CHUNK_RECORD_SIZE != 0) {
        zv_log("Token splitting:  Partial chunk detected");
        return EINVAL;
    }
    // Both allocations are made first and tested together; free accepts null, so one error path
    // covers either failure. A master without records leaves the pointer null and the chunk count
    // 0.
    auto *s = (authtoken_split_t *)calloc(1, sizeof(authtoken_split_t));
    uint8_t *r = recs.empty() ? nullptr : (uint8_t *)malloc(recs.size());
    if (!s || (!recs.empty() && !r)) {
        zv_log("Token splitting:  Out of memory.  Unable to allocate %zu bytes",
               recs.size() + sizeof(*s));
        free(s);
        free(r);
        return ENOMEM;
    }
    if (r)
        memcpy(r, recs.data(), recs.size());
    s->chunk_count = recs.size() / AUTHTOKEN_CHUNK_RECORD_SIZE;
    s->records = r;
    zv_str_ncpy(head, h.c_str(), head_size);
    *out = s;
    return 0;
}

int authtoken_get_chunked_token_piece(const authtoken_split_t *split, uint64_t i, int *file_count,
                                      char *out, size_t out_size) try {
    if (!split)
        return EINVAL;
    if (i >= split->chunk_count)
        return ERANGE;
    if (zv_dbg_level() > 1)
        zv_dbg("Token chunk extraction:  Extracting chunk %d", (int)i);
    const uint8_t *rec = split->records + i * AUTHTOKEN_CHUNK_RECORD_SIZE;
    // Taken from the unsealed part of the record. A caller that wants only this number passes a
    // null |out| and gets it without any text being built.
    if (file_count)
        *file_count = (int)zv_get_be16(rec);
    if (!out)
        return 0;
    std::string text = "ZVC1_";
    b64url_append(rec, AUTHTOKEN_CHUNK_RECORD_SIZE, &text);
    text += "_1CVZ";
    // A subchunk is five characters of header, 24 of record and five of footer, so with the NUL it
    // needs 35 bytes.
    if (out_size < text.size() + 1) {
        zv_log("Token chunk extraction:  Overflow extracting token chunk %d", (int)i);
        if (out_size)
            out[0] = 0;
        return EBUFFER;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
} catch (...) {
    // The string and vector work above may throw. Exceptions are turned into an error code here so
    // that they do not leave through this interface.
    return zv::exception_code(__func__);
}

// Clears the caller's pointer, so a second call is harmless. Heads and subchunks that were copied
// out do not depend on the split and stay usable.
void authtoken_stop_splitting_token(authtoken_split_t **split) {
    if (split && *split) {
        free((*split)->records);
        free(*split);
        *split = nullptr;
    }
}

int authtoken_unsplit_token(const char *head, const char *const *subchunks, char *out,
                            size_t out_size, int star) try {
    if (!head || !out || out_size == 0)
        return EINVAL;
    out[0] = 0;
    authtoken_info_t info;
    // Only the short part of the record is cleared and used. The form set next tells
    // authtoken_identify to leave the longer fields alone, so no pass phrase is needed.
    memset(&info, 0, AUTHTOKEN_INFO_SHORT);
    info.form = AUTHTOKEN_INFO_SHORT;
    int rc = authtoken_identify(head, &info);
    if (rc)
        return rc;
    if (info.kind != AUTHTOKEN_KIND_HEAD && info.kind != AUTHTOKEN_KIND_AK_HEAD)
        return EINVAL;
    size_t hlen = strlen(head);
    std::string text;
    std::string footer;
    // This form has a fixed header and footer with '?' where the version would be, and
    // authtoken_start_token_split does not accept it.
    if (star) {
        text = "ATM?_";
        footer = "*_?MTA";
    } else {
        // A version 2 head comes from a version 4 master. Any other head gives version 2, also
        // when the master was version 3, since the head keeps no trace of that difference.
        char version = head[3] == '2' ? '4' : '2';
        char letter = info.kind == AUTHTOKEN_KIND_AK_HEAD ? 'B' : 'M';
        text = {'A', 'T', letter, version, '_'};
        footer = {'_', version, letter, 'T', 'A'};
    }
    uint8_t pl[2];
    // Ten characters of the head token are header and footer, and the rest is the head text whose
    // length is stored. authtoken_identify has required at least 30 characters, so this cannot
    // wrap.
    zv_put_be16(pl, (uint32_t)(hlen - 10));
    b64url_append(pl, 2, &text);
    text.append(head + 5, hlen - 10);
    bool any = false;
    // The list ends with a null entry, and a null list gives a master without records. Each
    // subchunk contributes the 24 characters between its header and footer, which join without
    // gaps because every record fills whole base64 groups.
    for (size_t i = 0; subchunks && subchunks[i]; i++) {
        const char *s = subchunks[i];
        size_t n = strlen(s);
        if (n != AUTHTOKEN_SUBCHUNK_LEN || strncmp(s, "ZVC1_", 5) != 0 ||
            !_authtoken_footer_mirrors(s, n))
            return EINVAL;
        text.append(s + 5, n - 10);
        any = true;
    }
    // The '*' at the start of the footer takes the place of the last record character, so the text
    // is as long as the ordinary form would be.
    if (star && any)
        text.pop_back();
    // The output was set to an empty string at the start, so it is still empty after this or any
    // other failure.
    if (text.size() + footer.size() + 1 > out_size)
        return EBUFFER;
    text += footer;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

// ---- Dechunking ----------------------------------------------------------------

int authtoken_start_dechunking_token(const char *user, const char *pass_phrase,
                                     const char *key_file, const char *realm, uint32_t user_value,
                                     int action, const char *file_root, const char *token,
                                     authtoken_dechunker_t **holder, char *reason) {
    if (reason)
        reason[0] = 0;
    if (token && zv_dbg_level() > 1) {
        size_t n = strlen(token);
        if (n < 33)
            zv_dbg("Token dechunking start:  Opening chunked token %s", token);
        else
            zv_dbg("Token dechunking start:  Opening token %.15s...%s", token, token + n - 15);
    }
    if (!user)
        return refuse_open(reason, EINVAL, "No user name provided");
    if (!pass_phrase && !key_file)
        return refuse_open(reason, EINVAL, "No encryption key provided");
    if (!token)
        return refuse_open(reason, EINVAL, "No token provided");
    if (!holder)
        return refuse_open(reason, EINVAL, "No dechunking handle provided");
    if (action < 0 || action > 4)
        return refuse_open(reason, EINVAL, "Invalid action value: %d", action);
    size_t len = strlen(token);
    if (len <= 10)
        return refuse_open(reason, EINVAL, "Token is too short.  Could not possibly be valid.");
    if (strncmp(token, "ATC1_", 5) != 0 && strncmp(token, "ATC2_", 5) != 0 &&
        strncmp(token, "ATD1_", 5) != 0 && strncmp(token, "ATD2_", 5) != 0)
        return refuse_open(reason, EINVAL,
                           "Unrecognized token.  It should start with \"ATC1_\", \"ATD1_\", "
                           "\"ATD2_\" or \"ATC2_\".");
    if (len <= 12)
        return refuse_open(reason, EINVAL, "Token is too short");
    if (!_authtoken_footer_mirrors(token, len))
        return refuse_open(reason, EINVAL, "Token header does not match token footer");
    // A key file names where a key lives; it is no pass phrase, and deriving
    // a key from nothing would open the head under a predictable key.
    if (!pass_phrase)
        return refuse_open(reason, EINVAL,
                           "Unable to decrypt token - a key file cannot open this token");
    // Declared here because |h| points into it: the user name and root are compared and copied
    // while this vector is still alive.
    std::vector<uint8_t> plain;
    char why[AUTHTOKEN_REASON_SIZE] = "";
    Head h;
    const char *bad = nullptr;
    int rc = open_head_text(token + 5, len - 10, pass_phrase, token[2] == 'D', &plain, &h, &bad,
                            why, sizeof(why));
    if (rc)
        return refuse_open(reason, rc, "Unable to decrypt token - %s", why);
    if (bad) {
        // A plaintext that is too short is reported to the caller with the same words as a wrong
        // key. authtoken_identify passes the original reason on.
        if (strcmp(bad, "Too short") == 0)
            bad = "Unable to decode token.  Encryption key mismatch?";
        return refuse_open(reason, EINVAL, "%s", bad);
    }
    if (!head_serves(h.action, action))
        return refuse_open(reason, EINVAL, "A %s token can not used in a %s attempt",
                           authtoken_action_name(h.action), authtoken_action_name(action));
    // Only 24 bits were sealed, so the caller's value is cut to the same width first.
    if (h.user_value != (user_value & 0xFFFFFF))
        return refuse_open(reason, EINVAL, "User value mismatch in token");
    int64_t now = _authtoken_now();
    // The token is still good during its expiry second: with an expiry of 1000 it opens at 1000
    // and is refused at 1001 as expired 1 second ago.
    if (now > h.expiry)
        return refuse_open(reason, EINVAL, "Token expired %lld seconds ago",
                           (long long)(now - h.expiry));
    char name[kIdentityMax];
    if (identity(realm, user, name, sizeof(name)) != 0 || strcmp(name, h.user) != 0)
        return refuse_open(reason, EINVAL,
                           "Token user name (%s) does not match passed user name (%s)", h.user,
                           user);
    auto *d = (authtoken_dechunker_t *)calloc(1, sizeof(authtoken_dechunker_t));
    if (!d)
        return refuse_open(reason, ENOMEM, "Unable to allocate space for the dechunking handle");
    std::unique_ptr<authtoken_dechunker_t, decltype(&free)> guard(d, free);
    // A root given by the caller must equal the sealed one exactly, and the handle's root then
    // stays empty, so later paths are hashed as they come. Without one, the sealed root is stored
    // and authtoken_dechunker_check_path_set puts it in front of each path.
    if (file_root) {
        if (strcmp(file_root, h.root) != 0)
            return refuse_open(reason, EINVAL,
                               "Token source root (%s) does not match passed root (%s)",
                               *h.root ? h.root : "empty", *file_root ? file_root : "empty");
    } else if (zv_str_ncpy(d->file_root, h.root, sizeof(d->file_root)) != 0) {
        return refuse_open(reason, EINVAL, "File root overflow");
    }
    // Time and pass phrase are the same inputs the builder used, so this gives the key its chunk
    // digests were sealed with.
    rc = derive_chunk_key(h.seconds, h.microseconds, pass_phrase, d->chunk_key);
    if (rc)
        return refuse_open(reason, rc, "Error %d generating key", rc);
    zv_str_ncpy(d->result, "No chunks processed", sizeof(d->result));
    *holder = guard.release();
    return 0;
}

int authtoken_dechunker_check_path_set(authtoken_dechunker_t *handle, const char *subchunk,
                                       int *file_count, const char *const *paths, int path_count) {
    // Written before any check; each failure below replaces it through verifier_fail. The return
    // code is the verdict, and this text describes it.
    if (handle)
        zv_str_ncpy(handle->result, "Approved", sizeof(handle->result));
    size_t len = subchunk ? strlen(subchunk) : 0;
    if (len <= 10)
        return verifier_fail(handle, EINVAL, "Too short");
    if (strncmp(subchunk, "ZVC1_", 5) != 0)
        return verifier_fail(handle, EINVAL, "Invalid header.  Must be ZVC1_...");
    if (!_authtoken_footer_mirrors(subchunk, len))
        return verifier_fail(handle, EINVAL, "Footer does not match header.  Token cut off early?");
    std::vector<uint8_t> rec;
    int rc = 0;
    // The length limit keeps overlong text from being decoded at all. When the limit or the record
    // size is what fails, |rc| is still 0, and EINVAL is shown in its place.
    if (len - 10 > 44 || (rc = b64url_decode(subchunk + 5, len - 10, &rec)) != 0 ||
        rec.size() != AUTHTOKEN_CHUNK_RECORD_SIZE)
        return verifier_fail(handle, EINVAL, "Error %d decoding file count", rc ? rc : EINVAL);
    int count = (int)zv_get_be16(rec.data());
    // Delivered before the digest is checked, so the caller also learns the expected count when a
    // later check fails.
    if (file_count)
        *file_count = count;
    // With -1 the caller leaves the count open. |paths| must then hold as many entries as the
    // record says, since the loop below follows the record's count.
    if (path_count != -1 && path_count != count)
        return verifier_fail(handle, EINVAL, "Wrong file count.  Expecting %d, got %d", count,
                             path_count);
    // Tested this late so that a call without a handle can still fetch the file count, although it
    // then returns EINVAL.
    if (!handle)
        return verifier_fail(handle, EINVAL, "No dechunking handle");
    char reason[AUTHTOKEN_REASON_SIZE];
    rc = _authtoken_crypt(0, handle->chunk_key, 16, rec.data() + 2, 16, reason);
    if (rc)
        return verifier_fail(handle, rc, "%s", reason);
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1)
        return verifier_fail(handle, EINVAL, "Error initializing hash");
    char joined[AUTHTOKEN_PATH_SIZE];
    char path[AUTHTOKEN_PATH_SIZE];
    // Has to feed the digest just as add_sets did: rooted path, NUL included, in the same order.
    // The same files in another order do not match. For a count of 0 nothing is read from |paths|,
    // and the digest of no data is compared.
    for (int i = 0; i < count; i++) {
        if (!paths || !paths[i])
            return verifier_fail(handle, EINVAL, "Missing file");
        const char *p = paths[i];
        if (handle->file_root[0]) {
            if (zv_path_append(handle->file_root, p, joined, sizeof(joined)) != 0)
                return verifier_fail(handle, EINVAL, "Overflow building hash");
            p = joined;
        }
        if (_authtoken_rooted_path(p, path, 0) != 0)
            return verifier_fail(handle, EINVAL, "Overflow building hash");
        if (EVP_DigestUpdate(md.get(), path, strlen(path) + 1) != 1)
            return verifier_fail(handle, EINVAL, "Error building hash");
        if (zv_dbg_level() > 1 && i < 10)
            zv_dbg("%s added to the hash", path);
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &dlen) != 1 || dlen < 16)
        return verifier_fail(handle, EINVAL, "Error finalizing hash");
    // The record holds only the first 16 of the 20 SHA-1 bytes, so no more are compared.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(digest, rec.data() + 2, 16) != 0)
        return verifier_fail(handle, EINVAL, "Hash mismatch");
    return 0;
}

// The text is not copied: it lives in the handle, changes with the next check and is gone after
// authtoken_stop_dechunking_token.
int authtoken_dechunker_describe_last_failure(const authtoken_dechunker_t *handle,
                                              const char **text) {
    if (!handle || !text)
        return EINVAL;
    *text = handle->result;
    return 0;
}

int authtoken_stop_dechunking_token(authtoken_dechunker_t **holder) {
    if (!holder)
        return EINVAL;
    if (*holder) {
        // The key is wiped before the handle is freed. A null handle is accepted and still returns
        // 0.
        OPENSSL_cleanse((*holder)->chunk_key, sizeof((*holder)->chunk_key));
        free(*holder);
        *holder = nullptr;
    }
    return 0;
}

// ---- Identification ----------------------------------------------------------------

int authtoken_identify(const char *token, authtoken_info_t *info) try {
    if (!info)
        return EINVAL;
    // |form| is input and must be set by the caller: it states the size of the record, and with it
    // which fields may be written. The long form additionally reads |pass_phrase| from the record.
    bool long_form = info->form == AUTHTOKEN_INFO_LONG;
    info->kind = AUTHTOKEN_KIND_UNRECOGNIZED;
    info->encoding_name = "N/A";
    info->compression_name = "N/A";
    info->chunked = 0;
    info->chunk_count = 0;
    info->file_count = 0;
    if (!long_form && info->form != AUTHTOKEN_INFO_SHORT)
        return identify_fail(info, "Unsupported identification record size %llu",
                             (unsigned long long)info->form);
    size_t len = token ? strlen(token) : 0;
    // Thirty characters cover every fixed position read below and leave at least 20 between header
    // and footer.
    if (len < 30)
        return identify_fail(info, "Token is too short to be meaningful");
    if ((token[0] != 'A' && token[0] != 'Z') || token[4] != '_')
        return identify_fail(info, "Unrecognized token header: %c%c%c%c", shown_char(token[0]),
                             shown_char(token[1]), shown_char(token[2]), shown_char(token[3]));
    if (!isdigit((unsigned char)token[3]))
        return identify_fail(info, "Bad token version.  Should be a number, not %c", token[3]);
    int version = token[3] - '0';
    // Held in a local until the footer has been checked, so the record does not show a kind for a
    // token that fails on the way.
    int kind = AUTHTOKEN_KIND_UNRECOGNIZED;
    int chunks = 0, files = 0;
    if (token[0] == 'Z') {
        if (token[1] != 'V' || token[2] != 'C')
            return identify_fail(info, "Unrecognized token type: %c%c%c", token[0], token[1],
                                 token[2]);
        if (version != 1)
            return identify_fail(info, "(Chunked token subchunk) Version is %d.  We only handle 1",
                                 version);
        if (len != AUTHTOKEN_SUBCHUNK_LEN)
            return identify_fail(info,
                                 "(Chunked token subchunk) Bad length.  All subchunk tokens are 34 "
                                 "characters long.  This one is %zu",
                                 len);
        std::vector<uint8_t> rec;
        if (b64url_decode(token + 5, len - 10, &rec) != 0 || rec.size() < 2)
            return identify_fail(info, "(Chunked token subchunk) Badly formed");
        kind = AUTHTOKEN_KIND_SUBCHUNK;
        chunks = 1;
        files = (int)zv_get_be16(rec.data());
    } else if (token[1] == 'T' && (token[2] == 'C' || token[2] == 'D')) {
        if (version != 1 && version != 2)
            return identify_fail(info, "(Chunked token head) Version is %d.  We only handle 1 or 2",
                                 version);
        kind = token[2] == 'C' ? AUTHTOKEN_KIND_HEAD : AUTHTOKEN_KIND_AK_HEAD;
    } else if (token[1] == 'T' && (token[2] == 'M' || token[2] == 'B')) {
        if (version == 1)
            return identify_fail(info, "(Chunked token master) Master token version 1 is no longer "
                                       "used.  Your token generation software should be updated.");
        if (version < 2 || version > 4)
            return identify_fail(
                info, "(Chunked token master) Version is %d.  We only handle 2, 3 and 4", version);
        kind = token[2] == 'M' ? AUTHTOKEN_KIND_MASTER : AUTHTOKEN_KIND_AK_MASTER;
        char head[AUTHTOKEN_HEAD_FIELD_SIZE + 16];
        authtoken_split_t *split = nullptr;
        // Splitting is used here to validate the master and count its records. The head it
        // produces is not needed and only has to fit in the buffer.
        if (authtoken_start_token_split(token, head, sizeof(head), &split) != 0)
            return identify_fail(info, "(Chunked token master) Badly formed");
        chunks = (int)split->chunk_count;
        for (uint64_t i = 0; i < split->chunk_count; i++) {
            int n = 0;
            // Without an output buffer this call only reads the record's count; the sum over all
            // records becomes the file count.
            authtoken_get_chunked_token_piece(split, i, &n, nullptr, 0);
            files += n;
        }
        authtoken_stop_splitting_token(&split);
    } else if (token[1] == 'T' && token[2] == 'V') {
        if (version < 4 || version > 7)
            return identify_fail(
                info, "(Unchunked token) Version is %d.  We only handle 4, 5, 6, and 7", version);
        kind = AUTHTOKEN_KIND_SINGLE;
    } else {
        return identify_fail(info, "Unrecognized token type: %c%c%c", token[0], token[1], token[2]);
    }
    if (len <= 12)
        return identify_fail(info, "Token is too short");
    if (!_authtoken_footer_mirrors(token, len)) {
        if (zv_dbg_level() >= 2)
            zv_dbg("Token header does not match token footer");
        return identify_fail(info, "Token header and footer don't match");
    }

    if (kind == AUTHTOKEN_KIND_SINGLE) {
        static const char *const enc[] = {"Compressed Plaintext", "Unhashed Plaintext", "MD5",
                                          "SHA1"};
        static const char *const comp[] = {"LZW", "None", "N/A", "N/A"};
        // The version was limited to 4..7 above, so it is a valid index after subtracting 4.
        // Version 6 reads entry 2: "MD5" and "N/A".
        info->encoding_name = enc[version - 4];
        info->compression_name = comp[version - 4];
    } else {
        info->encoding_name = "SHA1";
        info->chunked = 1;
        info->chunk_count = chunks;
        info->file_count = files;
    }
    info->kind = kind;
    if (!long_form)
        return 0;

    // Long form: open the head.
    if (kind != AUTHTOKEN_KIND_MASTER && kind != AUTHTOKEN_KIND_AK_MASTER &&
        kind != AUTHTOKEN_KIND_HEAD && kind != AUTHTOKEN_KIND_AK_HEAD)
        return identify_fail(info, "Bad token type.  Chunked master or head required.");
    const char *htext;
    size_t hlen;
    if (kind == AUTHTOKEN_KIND_MASTER || kind == AUTHTOKEN_KIND_AK_MASTER) {
        std::vector<uint8_t> hl;
        if (b64url_decode(token + 5, 3, &hl) != 0 || hl.size() != 2)
            return identify_fail(info, "Invalid header length field");
        hlen = zv_get_be16(hl.data());
        htext = token + 8;
        // The head text must end before the five footer characters, or the bytes handed to
        // open_head_text would reach into them.
        if (8 + hlen > len - 5)
            return identify_fail(info, "Invalid header length field");
    } else {
        htext = token + 5;
        hlen = len - 10;
    }
    std::vector<uint8_t> plain;
    char why[AUTHTOKEN_REASON_SIZE] = "";
    Head h;
    bool ak = kind == AUTHTOKEN_KIND_AK_MASTER || kind == AUTHTOKEN_KIND_AK_HEAD;
    const char *bad = nullptr;
    if (open_head_text(htext, hlen, info->pass_phrase, ak, &plain, &h, &bad, why, sizeof(why)) != 0)
        return identify_fail(info, "Unable to decrypt token.  %s", why);
    if (bad)
        return identify_fail(info, "%s", bad);
    // Copied because |h| points into |plain|, which is gone when this function returns. A name
    // that does not fit fails the call, as a shortened one would name someone else.
    if (zv_str_ncpy(info->user_name, h.user, sizeof(info->user_name)) != 0)
        return identify_fail(info, "User name overflow");
    info->user_value = h.user_value;
    info->expiry = h.expiry;
    info->action = h.action;
    if (zv_str_ncpy(info->file_root, h.root, sizeof(info->file_root)) != 0)
        return identify_fail(info, "File root overflow");
    // Everything after the root's NUL counts as extra data, the zero padding of the last block
    // included. A plaintext of 64 bytes with the root's NUL at offset 56 reports 7 extra bytes.
    size_t extra = plain.size() - h.extra_off;
    if (extra > sizeof(info->extra_data))
        return identify_fail(info, "Extra data overflow");
    memcpy(info->extra_data, plain.data() + h.extra_off, extra);
    info->extra_length = extra;
    size_t pos = 0;
    // The same text that derive_chunk_key builds, time in microseconds followed by the pass
    // phrase. The pass phrase is not null here, because open_head_text has already refused that
    // case.
    if (zv_str_printf_to(info->chunk_key_text, sizeof(info->chunk_key_text), &pos, "%llu%s",
                         (unsigned long long)h.seconds * 1000000ULL + h.microseconds,
                         info->pass_phrase) != 0)
        return identify_fail(info, "Chunk encryption key overflow");
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}
