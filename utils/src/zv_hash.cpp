/*
 * zv_hash.cpp - chained hash tables and sets, FNV-1a hashing, ready-made
 * callbacks and the prime search that sizes the bucket array.
 */
#include "zv_hash.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

namespace {

// Implements hash tables as an array of a prime number of slots, each NULL or pointing to a bucket
// with a singly linked chain of nodes. A lookup hashes the key, reduces it modulo the slot count
// and compares along one chain; an insertion links a new node at the front and then may grow the
// array. Copying, comparing and freeing of keys and values go through the table's callbacks, for
// which typed ready-made versions stand at the end. Sets are the same tables with NULL values,
// which is why lookups say whether a value is required. Walks go through the slots in index order,
// using either a cursor inside the table or a separate iterator value.
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// Nodes per slot above which an insertion grows the table: with 11 slots the seventh node (7/11 =
// 0.64) does not trigger it, the eighth (0.73) does.
constexpr double kMaxLoad = 0.7;
// No larger prime fits in 32 bits, so a search that starts above it has no answer to give.
constexpr uint32_t kLargestPrime32 = 4294967291U;

/* The primes up to 211; above that the search runs over the 210-wheel. */
constexpr uint32_t kSmallPrimes[] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,
                                     41,  43,  47,  53,  59,  61,  67,  71,  73,  79,  83,  89,
                                     97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151,
                                     157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211};

/* Gaps between consecutive residues coprime to 210, starting at 1. */
constexpr uint8_t kWheelGaps[48] = {10, 2, 4, 2, 4, 6, 2, 6, 4, 2, 4, 6, 6, 2, 6,  4,
                                    2,  6, 4, 6, 8, 4, 2, 4, 2, 4, 8, 6, 4, 6, 2,  4,
                                    6,  2, 6, 6, 4, 2, 4, 6, 2, 6, 4, 2, 4, 2, 10, 2};

// 210 is 2 * 3 * 5 * 7, so a number with no remainder of zero here shares no factor with it.
bool coprime_to_210(uint64_t n) {
    return n % 2 && n % 3 && n % 5 && n % 7;
}

/* Trial division of an |n| coprime to 210 by 11, 13, ... along the wheel. */
bool wheel_is_prime(uint64_t n) {
    uint64_t d = 11;
    // Entry 0 is the step from 1 to 11, so the walk goes on with entry 1: 11 + 2 = 13, 13 + 4 =
    // 17, 17 + 2 = 19.
    size_t gap = 1; /* gap that follows 11 */
    // A composite number has a divisor no larger than its square root, so the loop may stop there.
    // Some wheel values are composite themselves, such as 121; they cost a division but cannot
    // change the result.
    while (d * d <= n) {
        if (n % d == 0)
            return false;
        d += kWheelGaps[gap];
        gap = (gap + 1) % 48;
    }
    return true;
}

uint64_t fnv(const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = kFnvOffsetBasis;
    for (size_t i = 0; i < len; i++) {
        // FNV-1a needs the xor before the multiplication; swapping them gives other hashes. The
        // unsigned product wraps modulo 2^64, which is part of the algorithm.
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

/* The bucket count for a requested size, 0 when there is none in 32 bits. */
uint64_t buckets_for(uint64_t size) {
    // The search starts at size - 1, so the result may be one below the request: 12 gives 11 and
    // 100 gives 101. Sizes 0 and 1 are handled apart, which keeps the subtraction from wrapping,
    // and give 2.
    if (size < 2)
        return zv_next_prime(1);
    // A size that passes this test can still lie above the largest 32-bit prime; zv_next_prime
    // then gives 0 too, so callers have one value to test for.
    if (size - 1 > UINT32_MAX)
        return 0;
    return zv_next_prime(static_cast<uint32_t>(size - 1));
}

// The index holds only for the current nbuckets and must be computed anew after a resize. nbuckets
// is not 0, because creation and resizing both refuse a count of 0.
uint64_t bucket_of(const zv_hash_table_t *t, const void *key) {
    return t->hash(key) % t->nbuckets;
}

// With |need_value| a node whose value is NULL is passed over and the search goes on. That is why
// such a key is not seen by zv_hash_table_find but is by zv_hash_table_key_find. The comparison
// gets the searched key first and the stored key second.
zv_hash_node_t *find_node(const zv_hash_table_t *t, const void *key, bool need_value) {
    zv_hash_bucket_t *b = t->buckets[bucket_of(t, key)];
    if (b == nullptr)
        return nullptr;
    for (zv_hash_node_t *n = b->first; n != nullptr; n = n->next) {
        if (t->cmp(key, n->key) == 0 && (!need_value || n->val != nullptr))
            return n;
    }
    return nullptr;
}

// Neither unlinks the node nor adjusts a count; a caller must have taken it out of its chain or be
// discarding the chain.
void release_node(zv_hash_table_t *t, zv_hash_node_t *n) {
    if (n->val != nullptr)
        t->val_free(n->val);
    if (n->key != nullptr)
        t->key_free(n->key);
    free(n);
}

void release_all(zv_hash_table_t *t) {
    for (uint64_t i = 0; i < t->nbuckets; i++) {
        zv_hash_bucket_t *b = t->buckets[i];
        if (b == nullptr)
            continue;
        zv_hash_node_t *n = b->first;
        while (n != nullptr) {
            // Read before the node that holds it is freed.
            zv_hash_node_t *next = n->next;
            release_node(t, n);
            n = next;
        }
        free(b);
        t->buckets[i] = nullptr;
    }
    t->count = 0;
    // A cursor at nbuckets with a NULL node is at its end, so it keeps no pointer to a released
    // node. The array itself stays, and the table can be filled again at once.
    t->ibucket = t->nbuckets;
    t->inode = nullptr;
}

/* Links |n| at the front of bucket |idx|; false when the bucket cannot be made. */
bool link_node(zv_hash_bucket_t **buckets, uint64_t idx, zv_hash_node_t *n) {
    // Outside a rebuild, an existing bucket holds at least one node: it is made right before its
    // first node is linked, and zv_hash_table_erase frees it with its last. advance relies on this
    // when it takes the first node of any bucket it finds.
    zv_hash_bucket_t *b = buckets[idx];
    if (b == nullptr) {
        b = static_cast<zv_hash_bucket_t *>(calloc(1, sizeof(*b)));
        if (b == nullptr)
            return false;
        buckets[idx] = b;
    }
    n->next = b->first;
    b->first = n;
    b->count++;
    return true;
}

/*
 * Moves every node into a new bucket array instead of copying it through the
 * duplicate callbacks: stored keys and values keep their addresses, so a
 * pointer a caller obtained before the growth stays valid, and the only
 * failure left is memory for the array and its buckets, caught before the
 * old array is touched.
 */
int rebuild(zv_hash_table_t *t, uint64_t nb) {
    // Must be zeroed, since a NULL slot means that no bucket has been made there yet.
    zv_hash_bucket_t **nbk = static_cast<zv_hash_bucket_t **>(calloc(nb, sizeof(*nbk)));
    if (nbk == nullptr)
        return 0;
    /* Allocate every bucket the new layout needs first, so that a failure
     * leaves the old layout untouched. */
    for (uint64_t i = 0; i < t->nbuckets; i++) {
        zv_hash_bucket_t *b = t->buckets[i];
        if (b == nullptr)
            continue;
        for (zv_hash_node_t *n = b->first; n != nullptr; n = n->next) {
            // Nodes do not store their hash, so the callback runs again in both passes. It must
            // give the same result each time, or the second pass could meet a slot without a
            // bucket.
            uint64_t idx = t->hash(n->key) % nb;
            if (nbk[idx] == nullptr) {
                nbk[idx] = static_cast<zv_hash_bucket_t *>(calloc(1, sizeof(zv_hash_bucket_t)));
                if (nbk[idx] == nullptr) {
                    // Only new buckets are released; free ignores the slots still NULL, and the
                    // nodes remain linked in the old layout.
                    for (uint64_t j = 0; j < nb; j++)
                        free(nbk[j]);
                    free(nbk);
                    return 0;
                }
            }
        }
    }
    for (uint64_t i = 0; i < t->nbuckets; i++) {
        zv_hash_bucket_t *b = t->buckets[i];
        if (b == nullptr)
            continue;
        zv_hash_node_t *n = b->first;
        while (n != nullptr) {
            // Saved first because link_node overwrites n->next. Linking at the front also means
            // that the order within a chain can change.
            zv_hash_node_t *next = n->next;
            link_node(nbk, t->hash(n->key) % nb, n); /* bucket exists: cannot fail */
            n = next;
        }
        free(b);
    }
    free(t->buckets);
    t->buckets = nbk;
    t->nbuckets = nb;
    // Nodes have changed slots, so the table's cursor is put at its end; a walk with it must be
    // started again after a resize.
    t->ibucket = nb;
    t->inode = nullptr;
    return 1;
}

// The result of the resize is ignored: if it fails, the old layout is intact, the insertion still
// stands and chains merely get longer. Doubling also goes through the prime search, so 11 slots
// ask for 22 and get 23.
void grow_if_loaded(zv_hash_table_t *t) {
    if (static_cast<double>(t->count) / static_cast<double>(t->nbuckets) > kMaxLoad)
        zv_hash_table_resize(t, 2 * t->nbuckets);
}

/*
 * Adds a node with copies of |key| and |val| (|val| NULL stores NULL).
 * Returns the node, or NULL with everything released on failure.
 */
zv_hash_node_t *add_node(zv_hash_table_t *t, const void *key, const void *val) {
    // NULL from a duplicate callback counts as failure. A NULL key therefore cannot be stored with
    // zv_dup_nop, while a NULL value can, because val_dup is not called for it.
    void *k = t->key_dup(key);
    if (k == nullptr)
        return nullptr;
    void *v = nullptr;
    if (val != nullptr) {
        v = t->val_dup(val);
        if (v == nullptr) {
            t->key_free(k);
            return nullptr;
        }
    }
    zv_hash_node_t *n = static_cast<zv_hash_node_t *>(malloc(sizeof(*n)));
    if (n == nullptr) {
        if (v != nullptr)
            t->val_free(v);
        t->key_free(k);
        return nullptr;
    }
    n->key = k;
    n->val = v;
    n->next = nullptr;
    // The slot comes from the caller's key, but a rebuild hashes the stored copy, so key_dup must
    // produce a key with the same hash.
    if (!link_node(t->buckets, bucket_of(t, key), n)) {
        release_node(t, n);
        return nullptr;
    }
    t->count++;
    return n;
}

// Moves a position to the next node, along the chain first and then to the next slot in use. A
// NULL node means that |*bucket| itself has yet to be searched, which is how a walk starts at slot
// 0. With nodes only in slots 2 and 5 of 7, the positions are 2, then 5, then the end (7, NULL).
void advance(const zv_hash_table_t *t, uint64_t *bucket, zv_hash_node_t **node) {
    if (*node != nullptr && (*node)->next != nullptr) {
        *node = (*node)->next;
        return;
    }
    for (uint64_t i = (*node != nullptr ? *bucket + 1 : *bucket); i < t->nbuckets; i++) {
        if (t->buckets[i] != nullptr) {
            *bucket = i;
            *node = t->buckets[i]->first;
            return;
        }
    }
    *bucket = t->nbuckets;
    *node = nullptr;
}

// Hashes the bytes as they lie in memory, so equal numbers of different widths need not hash
// alike. The hash, compare and duplicate callbacks of one table must therefore agree on the width.
template <typename T> uint64_t hash_of(const void *key) {
    return key != nullptr ? fnv(key, sizeof(T)) : kFnvOffsetBasis;
}

// Copying with memcpy puts no alignment demand on the keys. Comparing instead of subtracting
// avoids overflow: INT32_MIN against 1 gives -1. Both pointers must be non-NULL.
template <typename T> int cmp_of(const void *a, const void *b) {
    T x, y;
    memcpy(&x, a, sizeof(T));
    memcpy(&y, b, sizeof(T));
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The copy comes from malloc, so the matching release callback must end in free.
template <typename T> void *dup_of(const void *item) {
    if (item == nullptr)
        return nullptr;
    void *copy = malloc(sizeof(T));
    if (copy != nullptr)
        memcpy(copy, item, sizeof(T));
    return copy;
}

} // namespace

extern "C" {

uint32_t zv_next_prime(uint32_t n) {
    if (n == 0 || n > kLargestPrime32)
        return 0;
    for (uint32_t p : kSmallPrimes) {
        // The list is ascending, so the first entry not below |n| is the smallest such prime.
        if (p >= n)
            return p;
    }
    // The largest 32-bit prime is itself coprime to 210 and not below |n|, so the search stops
    // there at the latest and the result fits the return type.
    uint64_t c = n;
    while (!coprime_to_210(c))
        c++;
    /* Position of c's residue on the wheel, so the steps skip multiples of 2, 3, 5, 7. */
    uint64_t r = 1;
    size_t gap = 0;
    while (r != c % 210) {
        r += kWheelGaps[gap];
        gap = (gap + 1) % 48;
    }
    // For n = 212 the first candidate coprime to 210 is 221, with residue 11 and next gap 2. 221
    // falls to the divisor 13; 221 + 2 = 223 has no divisor among 11 and 13, and 17 * 17 exceeds
    // it, so 223 is returned.
    for (;;) {
        if (wheel_is_prime(c))
            return static_cast<uint32_t>(c);
        c += kWheelGaps[gap];
        gap = (gap + 1) % 48;
    }
}

uint64_t zv_fnv_hash(const void *data, size_t len) {
    // |len| is ignored for NULL data; the result equals the hash of zero bytes.
    if (data == nullptr)
        return kFnvOffsetBasis;
    return fnv(data, len);
}

int zv_hash_table_create(zv_hash_table_t **table, uint64_t size, zv_hash_fn_t hash,
                         zv_hash_cmp_fn_t cmp, zv_hash_dup_fn_t key_dup, zv_hash_dup_fn_t val_dup,
                         zv_hash_free_fn_t key_free, zv_hash_free_fn_t val_free) {
    ZV_ASSERT_ARG(table != nullptr && hash != nullptr && cmp != nullptr);
    if (table == nullptr || hash == nullptr || cmp == nullptr)
        return EINVAL;
    *table = nullptr;
    // Computed before anything is allocated, so a size without a usable prime fails with nothing
    // to release.
    uint64_t nb = buckets_for(size);
    if (nb == 0)
        return ENOMEM;
    zv_hash_table_t *t = static_cast<zv_hash_table_t *>(calloc(1, sizeof(*t)));
    if (t == nullptr)
        return ENOMEM;
    t->buckets = static_cast<zv_hash_bucket_t **>(calloc(nb, sizeof(*t->buckets)));
    if (t->buckets == nullptr) {
        free(t);
        return ENOMEM;
    }
    t->nbuckets = nb;
    // The cursor starts at its end, so zv_hash_table_inext gives 0 until zv_hash_table_ibeg has
    // been called.
    t->ibucket = nb;
    t->hash = hash;
    t->cmp = cmp;
    // Filling in no-ops lets the rest of the code call the callbacks without testing them. Without
    // key_dup the table stores the caller's own pointer, so that key must outlive its entry and
    // keep its hash.
    t->key_dup = key_dup != nullptr ? key_dup : zv_dup_nop;
    t->val_dup = val_dup != nullptr ? val_dup : zv_dup_nop;
    t->key_free = key_free != nullptr ? key_free : zv_free_nop;
    t->val_free = val_free != nullptr ? val_free : zv_free_nop;
    *table = t;
    return 0;
}

// Merges the error codes: invalid arguments, an impossible size and lack of memory all come back
// as NULL.
zv_hash_table_t *zv_hash_table_alloc(uint64_t size, zv_hash_fn_t hash, zv_hash_cmp_fn_t cmp,
                                     zv_hash_dup_fn_t key_dup, zv_hash_dup_fn_t val_dup,
                                     zv_hash_free_fn_t key_free, zv_hash_free_fn_t val_free) {
    zv_hash_table_t *t = nullptr;
    if (zv_hash_table_create(&t, size, hash, cmp, key_dup, val_dup, key_free, val_free) != 0)
        return nullptr;
    return t;
}

// zv_hash_set_insert stores NULL values, so the value callbacks have nothing to do.
zv_hash_table_t *zv_hash_set_alloc(uint64_t size, zv_hash_fn_t hash, zv_hash_cmp_fn_t cmp,
                                   zv_hash_dup_fn_t key_dup, zv_hash_free_fn_t key_free) {
    return zv_hash_table_alloc(size, hash, cmp, key_dup, zv_dup_nop, key_free, zv_free_nop);
}

void zv_hash_table_free(zv_hash_table_t *table) {
    if (table == nullptr)
        return;
    // Nodes and buckets go first because they are reached through the array freed next.
    release_all(table);
    free(table->buckets);
    free(table);
}

void zv_hash_table_clear(zv_hash_table_t *table) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table != nullptr)
        release_all(table);
}

// NULL stands for an absent key as well as for one stored with a NULL value;
// zv_hash_table_key_find tells them apart. The pointer returned is the stored value, not a copy.
void *zv_hash_table_find(const zv_hash_table_t *table, const void *key) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return nullptr;
    zv_hash_node_t *n = find_node(table, key, true);
    return n != nullptr ? n->val : nullptr;
}

void *zv_hash_table_key_find(const zv_hash_table_t *table, const void *key) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return nullptr;
    zv_hash_node_t *n = find_node(table, key, false);
    return n != nullptr ? n->key : nullptr;
}

// An existing value is kept and returned with 0. {NULL, 1} reports a failure, but also a new key
// stored with a NULL value.
zv_hash_pair_t zv_hash_table_insert(zv_hash_table_t *table, const void *key, const void *val) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return {nullptr, 1};
    zv_hash_node_t *n = find_node(table, key, true);
    if (n != nullptr)
        return {n->val, 0};
    n = add_node(table, key, val);
    if (n == nullptr)
        return {nullptr, 1};
    void *stored = n->val;
    grow_if_loaded(table);
    return {stored, 1};
}

zv_hash_pair_t zv_hash_set_insert(zv_hash_table_t *set, const void *key) {
    ZV_ASSERT_ARG(set != nullptr);
    if (set == nullptr)
        return {nullptr, 1};
    // Must not ask for a value: set nodes have none, so each repeated key would otherwise be added
    // again.
    zv_hash_node_t *n = find_node(set, key, false);
    if (n != nullptr)
        return {n->key, 0};
    n = add_node(set, key, nullptr);
    if (n == nullptr)
        return {nullptr, 1};
    void *stored = n->key;
    grow_if_loaded(set);
    return {stored, 1};
}

// Here the second field reports success, 1 for a replaced value as well as for a new key.
// Replacing keeps the node and its stored key, so key_dup is not called for a key already present.
zv_hash_pair_t zv_hash_table_set(zv_hash_table_t *table, const void *key, const void *val) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return {nullptr, 0};
    zv_hash_node_t *n = find_node(table, key, false);
    if (n != nullptr) {
        void *v = nullptr;
        if (val != nullptr) {
            // The new value is copied before the old one is released, so a failed copy leaves the
            // entry as it was and is reported with 0.
            v = table->val_dup(val);
            if (v == nullptr)
                return {n->val, 0};
        }
        /* With a no-op duplicate the new value may be the very pointer stored. */
        if (n->val != nullptr && n->val != v)
            table->val_free(n->val);
        n->val = v;
        return {v, 1};
    }
    n = add_node(table, key, val);
    if (n == nullptr)
        return {nullptr, 0};
    void *stored = n->val;
    grow_if_loaded(table);
    return {stored, 1};
}

int zv_hash_table_erase(zv_hash_table_t *table, const void *key) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return 0;
    uint64_t idx = bucket_of(table, key);
    zv_hash_bucket_t *b = table->buckets[idx];
    if (b == nullptr)
        return 0;
    // |link| is the address of the pointer that leads to the current node, either b->first or the
    // previous node's next, so removing the first node needs no special case.
    for (zv_hash_node_t **link = &b->first; *link != nullptr; link = &(*link)->next) {
        zv_hash_node_t *n = *link;
        if (table->cmp(key, n->key) != 0)
            continue;
        *link = n->next;
        // |key| is not read after this point, so the caller may pass the stored key itself, as
        // returned by zv_hash_table_key_find.
        release_node(table, n);
        table->count--;
        // Freeing an emptied bucket keeps the rule that an existing bucket has a node.
        if (--b->count == 0) {
            free(b);
            table->buckets[idx] = nullptr;
        }
        return 1;
    }
    return 0;
}

// Can shrink the array as well as grow it, as the load is not checked. Gives 1 on success and 0 on
// failure, which leaves the table as it was.
int zv_hash_table_resize(zv_hash_table_t *table, uint64_t size) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return 0;
    uint64_t nb = buckets_for(size);
    if (nb == 0)
        return 0;
    return rebuild(table, nb);
}

int zv_hash_set_resize(zv_hash_table_t *set, uint64_t size) {
    return zv_hash_table_resize(set, size);
}

void zv_hash_table_swap(zv_hash_table_t *a, zv_hash_table_t *b) {
    ZV_ASSERT_ARG(a != nullptr && b != nullptr);
    if (a == nullptr || b == nullptr)
        return;
    // The whole records change places, callbacks and cursors included, while the nodes stay where
    // they are. Pointers to keys and values remain valid, but an iterator still names the table
    // address it was made with.
    zv_hash_table_t tmp = *a;
    *a = *b;
    *b = tmp;
}

uint64_t zv_hash_table_size(const zv_hash_table_t *table) {
    return table != nullptr ? table->count : 0;
}

int zv_hash_table_empty(const zv_hash_table_t *table) {
    return zv_hash_table_size(table) == 0;
}

uint64_t zv_hash_table_capacity(const zv_hash_table_t *table) {
    return table != nullptr ? table->nbuckets : 0;
}

zv_hash_table_stat_t *zv_hash_table_stat(const zv_hash_table_t *table) {
    // From here on count is at least 1, so some bucket exists and the division by |used| below has
    // a non-zero divisor.
    if (table == nullptr || table->count == 0)
        return nullptr;
    zv_hash_table_stat_t *s = static_cast<zv_hash_table_stat_t *>(calloc(1, sizeof(*s)));
    if (s == nullptr)
        return nullptr;
    uint64_t used = 0;
    // Starts at the maximum so that the first bucket met replaces it.
    s->shortest = UINT64_MAX;
    for (uint64_t i = 0; i < table->nbuckets; i++) {
        const zv_hash_bucket_t *b = table->buckets[i];
        if (b == nullptr)
            continue;
        used++;
        if (b->count > s->longest)
            s->longest = b->count;
        if (b->count < s->shortest)
            s->shortest = b->count;
    }
    // With 6 nodes in 4 of 11 slots, load is 6/11 = 0.55, used is 4/11 = 0.36 and mean_chain is
    // 6/4 = 1.5.
    s->load = static_cast<double>(table->count) / static_cast<double>(table->nbuckets);
    s->used = static_cast<double>(used) / static_cast<double>(table->nbuckets);
    s->mean_chain = static_cast<double>(table->count) / static_cast<double>(used);
    return s;
}

// Leaves the cursor on the first entry, so read it before calling zv_hash_table_inext. There is
// one cursor per table; nested walks need iterator values instead.
void zv_hash_table_ibeg(zv_hash_table_t *table) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return;
    table->ibucket = 0;
    table->inode = nullptr;
    advance(table, &table->ibucket, &table->inode);
}

int zv_hash_table_inext(zv_hash_table_t *table) {
    ZV_ASSERT_ARG(table != nullptr);
    // A NULL node means the end or a walk not yet begun; both give 0 without moving, so the cursor
    // does not wrap round to the start.
    if (table == nullptr || table->inode == nullptr)
        return 0;
    advance(table, &table->ibucket, &table->inode);
    return table->inode != nullptr;
}

void *zv_hash_table_ikey(const zv_hash_table_t *table) {
    return table != nullptr && table->inode != nullptr ? table->inode->key : nullptr;
}

void *zv_hash_table_ival(const zv_hash_table_t *table) {
    return table != nullptr && table->inode != nullptr ? table->inode->val : nullptr;
}

// advance ends with the bucket at nbuckets, whereas this end has bucket 0. The iterator functions
// return this one, so the end iterators of a table agree field by field.
zv_hash_table_iterator_t zv_hash_table_end(zv_hash_table_t *table) {
    return {table, 0, nullptr};
}

zv_hash_table_iterator_t zv_hash_table_begin(zv_hash_table_t *table) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return zv_hash_table_end(table);
    zv_hash_table_iterator_t it = {table, 0, nullptr};
    advance(table, &it.bucket, &it.node);
    return it.node != nullptr ? it : zv_hash_table_end(table);
}

// Works on a copy, so the caller must use the returned iterator. The bucket number inside it does
// not survive a resize, so insertions that may grow the table do not belong in such a walk.
zv_hash_table_iterator_t zv_hash_table_iterator_next(zv_hash_table_iterator_t it) {
    if (it.table == nullptr || it.node == nullptr)
        return zv_hash_table_end(it.table);
    advance(it.table, &it.bucket, &it.node);
    return it.node != nullptr ? it : zv_hash_table_end(it.table);
}

void *zv_hash_table_iterator_key(zv_hash_table_iterator_t it) {
    ZV_ASSERT_ARG(it.node != nullptr);
    return it.node != nullptr ? it.node->key : nullptr;
}

void *zv_hash_table_iterator_val(zv_hash_table_iterator_t it) {
    ZV_ASSERT_ARG(it.node != nullptr);
    return it.node != nullptr ? it.node->val : nullptr;
}

// Repeats the chain search of find_node because the iterator also needs the slot index. A key with
// a NULL value is found as well.
zv_hash_table_iterator_t zv_hash_table_ifind(zv_hash_table_t *table, const void *key) {
    ZV_ASSERT_ARG(table != nullptr);
    if (table == nullptr)
        return zv_hash_table_end(table);
    uint64_t idx = bucket_of(table, key);
    zv_hash_bucket_t *b = table->buckets[idx];
    if (b != nullptr) {
        for (zv_hash_node_t *n = b->first; n != nullptr; n = n->next) {
            if (table->cmp(key, n->key) == 0)
                return {table, idx, n};
        }
    }
    return zv_hash_table_end(table);
}

// The terminator is not hashed, so an empty string and a NULL key both give the offset basis.
uint64_t zv_str_hash(const void *key) {
    return key != nullptr ? fnv(key, strlen(static_cast<const char *>(key))) : kFnvOffsetBasis;
}
uint64_t zv_char_hash(const void *key) {
    return hash_of<int8_t>(key);
}
uint64_t zv_int8_hash(const void *key) {
    return hash_of<int8_t>(key);
}
uint64_t zv_short_hash(const void *key) {
    return hash_of<int16_t>(key);
}
uint64_t zv_int16_hash(const void *key) {
    return hash_of<int16_t>(key);
}
uint64_t zv_int_hash(const void *key) {
    return hash_of<int32_t>(key);
}
uint64_t zv_int32_hash(const void *key) {
    return hash_of<int32_t>(key);
}
// Reads four bytes, so the key must be an int-sized flag and not a one-byte bool object.
uint64_t zv_bool_hash(const void *key) {
    return hash_of<int32_t>(key);
}
uint64_t zv_long_hash(const void *key) {
    return hash_of<int64_t>(key);
}
uint64_t zv_longlong_hash(const void *key) {
    return hash_of<int64_t>(key);
}
// Signedness does not affect a hash over bytes, so the signed instance serves here; zv_sizet_cmp
// needs the unsigned type, because ordering depends on it.
uint64_t zv_sizet_hash(const void *key) {
    return hash_of<int64_t>(key);
}
uint64_t zv_int64_hash(const void *key) {
    return hash_of<int64_t>(key);
}

// Both strings must be non-NULL, although zv_str_hash accepts NULL.
int zv_str_cmp(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int zv_char_cmp(const void *a, const void *b) {
    return cmp_of<int8_t>(a, b);
}
int zv_int8_cmp(const void *a, const void *b) {
    return cmp_of<int8_t>(a, b);
}
// The unsigned type matters for the order: 200 against 100 gives 1 here, while read as int8_t the
// byte 200 is -56 and would give -1.
int zv_uint8_cmp(const void *a, const void *b) {
    return cmp_of<uint8_t>(a, b);
}
int zv_short_cmp(const void *a, const void *b) {
    return cmp_of<int16_t>(a, b);
}
int zv_int16_cmp(const void *a, const void *b) {
    return cmp_of<int16_t>(a, b);
}
int zv_ushort_cmp(const void *a, const void *b) {
    return cmp_of<uint16_t>(a, b);
}
int zv_uint16_cmp(const void *a, const void *b) {
    return cmp_of<uint16_t>(a, b);
}
int zv_int_cmp(const void *a, const void *b) {
    return cmp_of<int32_t>(a, b);
}
int zv_int32_cmp(const void *a, const void *b) {
    return cmp_of<int32_t>(a, b);
}
int zv_uint_cmp(const void *a, const void *b) {
    return cmp_of<uint32_t>(a, b);
}
int zv_uint32_cmp(const void *a, const void *b) {
    return cmp_of<uint32_t>(a, b);
}
// Compares the stored numbers and not their truth, so 1 and 2 count as different keys.
int zv_bool_cmp(const void *a, const void *b) {
    return cmp_of<int32_t>(a, b);
}
int zv_long_cmp(const void *a, const void *b) {
    return cmp_of<int64_t>(a, b);
}
int zv_ulong_cmp(const void *a, const void *b) {
    return cmp_of<uint64_t>(a, b);
}
int zv_longlong_cmp(const void *a, const void *b) {
    return cmp_of<int64_t>(a, b);
}
int zv_ulonglong_cmp(const void *a, const void *b) {
    return cmp_of<uint64_t>(a, b);
}
int zv_ssizet_cmp(const void *a, const void *b) {
    return cmp_of<int64_t>(a, b);
}
int zv_sizet_cmp(const void *a, const void *b) {
    return cmp_of<uint64_t>(a, b);
}
int zv_int64_cmp(const void *a, const void *b) {
    return cmp_of<int64_t>(a, b);
}
int zv_uint64_cmp(const void *a, const void *b) {
    return cmp_of<uint64_t>(a, b);
}

// strdup allocates with malloc, so free must release the copy.
void *zv_str_dup(const void *item) {
    return item != nullptr ? strdup(static_cast<const char *>(item)) : nullptr;
}
void *zv_char_dup(const void *item) {
    return dup_of<int8_t>(item);
}
void *zv_int8_dup(const void *item) {
    return dup_of<int8_t>(item);
}
void *zv_short_dup(const void *item) {
    return dup_of<int16_t>(item);
}
void *zv_int16_dup(const void *item) {
    return dup_of<int16_t>(item);
}
void *zv_int_dup(const void *item) {
    return dup_of<int32_t>(item);
}
void *zv_int32_dup(const void *item) {
    return dup_of<int32_t>(item);
}
void *zv_bool_dup(const void *item) {
    return dup_of<int32_t>(item);
}
void *zv_long_dup(const void *item) {
    return dup_of<int64_t>(item);
}
void *zv_longlong_dup(const void *item) {
    return dup_of<int64_t>(item);
}
void *zv_sizet_dup(const void *item) {
    return dup_of<int64_t>(item);
}
void *zv_int64_dup(const void *item) {
    return dup_of<int64_t>(item);
}

// Hands back the pointer itself, so the table shares the caller's object. Paired with zv_free_nop
// the caller keeps ownership; paired with a real release callback the table takes it over.
void *zv_dup_nop(const void *item) {
    return const_cast<void *>(item);
}
void zv_free_nop(void *) {}

} // extern "C"

// The long and size_t callbacks read eight bytes through the fixed-width instances; with a
// narrower type they would read past the key, so such a build is stopped here.
static_assert(sizeof(long) == 8 && sizeof(size_t) == 8, "64-bit callbacks assume LP64");
static_assert(std::is_trivially_copyable_v<zv_hash_table_t>, "swap copies the record");
