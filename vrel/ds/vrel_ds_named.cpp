/*
 * vrel_ds_named.cpp - the sources a sending client's application named (see
 * vrel_ds_named.h).
 */
#include "vrel_ds_named.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "vrel_ds_docroot.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_path.h"
#include "zv_product.h"

namespace {

/* Slots of the first table. */
constexpr uint64_t kFirstCapacity = 64;

/* |path| in the record's frame (see the header) into |out|; false when it has no such form. */
bool frame_path(const vrel_ds_named_t *set, const char *path, char *out, size_t size) {
    // The first pass settles the form of the path before the relative test, so that test and the
    // joins below work on canonical text.
    char canon[ZV_PATH_MAX];
    if (path == nullptr || zv_path_canonical_path(path, canon, sizeof(canon)) != 0 ||
        canon[0] == '\0')
        return false;
    if (!zv_path_is_relative(canon))
        return zv_path_canonical_path(canon, out, size) == 0;
    if (!set->local)
        return zv_path_canonical_path((std::string("/") + canon).c_str(), out, size) == 0;
    char cwd[ZV_PATH_MAX];
    if (zv_path_getcwd(cwd, sizeof(cwd)) == nullptr)
        return false;
    // The joined path must come out absolute, because a digest of a relative one would change its
    // meaning with the working folder.
    return zv_path_append(cwd, canon, out, size) == 0 && !zv_path_is_relative(out);
}

/* The keyed digest of |path| into |*d| (never 0: 0 marks a free slot); false when none. */
bool digest_of(const vrel_ds_named_t *set, const char *path, uint64_t *d) {
    unsigned char in[VREL_DS_NAMED_KEY_SIZE + ZV_PATH_MAX];
    // The length is capped at ZV_PATH_MAX - 1, so key and path together fit in |in|.
    const size_t n = strnlen(path, ZV_PATH_MAX - 1);
    memcpy(in, set->key, VREL_DS_NAMED_KEY_SIZE);
    // The key has a fixed size, so key and path need no separator between them.
    memcpy(in + VREL_DS_NAMED_KEY_SIZE, path, n);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(in, VREL_DS_NAMED_KEY_SIZE + n, md, &len, EVP_sha256(), nullptr) != 1 ||
        len < sizeof(*d))
        return false;
    // Only the first 8 bytes of the SHA-256 are kept, in the host's byte order, which is enough
    // because digests are compared only within this record.
    memcpy(d, md, sizeof(*d));
    if (*d == 0)
        *d = 1;
    return true;
}

// Linear probing from the slot the low bits select: with 64 slots, digest 70 starts at slot 6 (70
// & 63). The loop has no other bound than a free slot, which make_room's half load guarantees. The
// caller holds the mutex.
bool holds(const vrel_ds_named_t *set, uint64_t d) {
    // Without a table the mask would wrap to all ones and |slots| is NULL.
    if (set->capacity == 0)
        return false;
    const uint64_t mask = set->capacity - 1;
    for (uint64_t i = d & mask;; i = (i + 1) & mask) {
        if (set->slots[i] == d)
            return true;
        if (set->slots[i] == 0)
            return false;
    }
}

// Must probe in the same order as holds, or a stored digest would not be found. It needs a free
// slot and leaves |count| to the caller.
void place(uint64_t *slots, uint64_t capacity, uint64_t d) {
    const uint64_t mask = capacity - 1;
    uint64_t i = d & mask;
    while (slots[i] != 0 && slots[i] != d)
        i = (i + 1) & mask;
    slots[i] = d;
}

/* Room for one more digest at a load of at most one half. 0 or ENOMEM. */
int make_room(vrel_ds_named_t *set) {
    // With 64 slots the 32nd digest still fits (32 * 2 = 64); the 33rd needs 66 and doubles the
    // table to 128.
    if ((set->count + 1) * 2 <= set->capacity)
        return 0;
    const uint64_t capacity = set->capacity == 0 ? kFirstCapacity : set->capacity * 2;
    auto *slots = static_cast<uint64_t *>(calloc(capacity, sizeof(uint64_t)));
    if (slots == nullptr)
        return ENOMEM;
    // Digests must be placed anew since the mask has changed: 70 sits at slot 6 of 64 but starts
    // at slot 70 of 128. The old table stays in use until this is done, so ENOMEM loses nothing.
    for (uint64_t i = 0; i < set->capacity; i++)
        if (set->slots[i] != 0)
            place(slots, capacity, set->slots[i]);
    free(set->slots);
    set->slots = slots;
    set->capacity = capacity;
    return 0;
}

} // namespace

int vrel_ds_named_init(vrel_ds_named_t *set, int local) {
    if (set == nullptr)
        return EINVAL;
    // Leaves |ready| at 0 until the last step, so after a failed init the other functions refuse
    // the record and fini ignores it.
    memset(set, 0, sizeof(*set));
    set->local = local != 0 ? 1 : 0;
    if (RAND_bytes(set->key, sizeof(set->key)) != 1)
        return EIO;
    int rc = zv_mutex_init(&set->mutex);
    if (rc != 0)
        return rc;
    set->ready = 1;
    return 0;
}

void vrel_ds_named_fini(vrel_ds_named_t *set) {
    if (set == nullptr || !set->ready)
        return;
    free(set->slots);
    (void)zv_mutex_destroy(&set->mutex);
    memset(set, 0, sizeof(*set));
}

int vrel_ds_named_add(vrel_ds_named_t *set, const char *path) {
    if (set == nullptr || !set->ready || path == nullptr)
        return EINVAL;
    char framed[ZV_PATH_MAX];
    if (!frame_path(set, path, framed, sizeof(framed)))
        return 0;
    // Framing and digest run before the lock because they read only |key| and |local|, which do
    // not change between init and fini.
    uint64_t d = 0;
    if (!digest_of(set, framed, &d))
        return EIO;
    zv::mutex_guard g(&set->mutex);
    // Testing first keeps |count| to distinct digests, so naming a source again never grows the
    // table.
    if (holds(set, d))
        return 0;
    int rc = make_room(set);
    if (rc != 0)
        return rc;
    place(set->slots, set->capacity, d);
    set->count++;
    return 0;
}

int vrel_ds_named_covers(vrel_ds_named_t *set, const char *path) try {
    if (set == nullptr || !set->ready)
        return EDOCROOT;
    char framed[ZV_PATH_MAX];
    if (!frame_path(set, path, framed, sizeof(framed)))
        return EDOCROOT;
    // The path itself and each folder above it, nearest first, that was named.
    std::vector<std::string> named;
    {
        zv::mutex_guard g(&set->mutex);
        std::string at = framed;
        for (;;) {
            uint64_t d = 0;
            // A digest that cannot be made counts as not named, which leans towards refusal.
            if (digest_of(set, at.c_str(), &d) && holds(set, d))
                named.push_back(at);
            char up[ZV_PATH_MAX];
            // Walks up, for example /d/x/y, /d/x, /d, until there is no parent or the parent
            // equals the path, which would otherwise loop forever.
            if (zv_path_parent_dir(at.c_str(), up, sizeof(up)) < 0 || at == up)
                break;
            at = up;
        }
    }
    // A failed link check does not end the search: with /d and /d/x both named, a link in /d/x
    // that leads to /d/y fails below /d/x but passes below /d.
    for (const std::string &n : named) {
        if (n == framed || !set->local)
            return 0;
        // Lexically below: its links must not lead out (the final one included, which the
        // scan may follow).
        if (vrel_ds_read_path_confined(n.c_str(), framed, 1) == 0)
            return 0;
    }
    return EDOCROOT;
} catch (...) {
    // Running out of memory while collecting folders also ends in a refusal, and no exception
    // reaches the C caller.
    zv::exception_code(__func__);
    return EDOCROOT;
}
