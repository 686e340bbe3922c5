/*
 * zv_hash.h - chained hash tables and sets, FNV-1a hashing and the ready-made
 * key and value callbacks.
 *
 * A table has a prime number of buckets and grows by doubling once its load
 * (entries / buckets) passes 0.7. Keys and values go in and out through six
 * callbacks: hash, compare, key duplicate, value duplicate, key free, value
 * free. The table owns what the duplicate callbacks return and releases it
 * with the free callbacks; callers hand in keys and values they keep. With
 * zv_dup_nop as duplicate callback the table stores the caller's pointers
 * themselves. A set is a table whose nodes carry no value.
 *
 * Values are non-NULL by use: a node whose value is NULL counts as absent for
 * zv_hash_table_find and zv_hash_table_insert.
 *
 * Stored keys and values keep their address for as long as their node lives:
 * growth relinks the nodes and never copies them.
 *
 * No locks: a table belongs to one thread at a time or to a lock its owner
 * holds. The built-in cursor and iterators are valid until the next insert,
 * set, erase, clear, resize or swap of their table.
 */
#ifndef ZV_HASH_H
#define ZV_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Hash of the key at |key|. */
typedef uint64_t (*zv_hash_fn_t)(const void *key);
/* Compares a looked-up |key| with a |stored| key: 0 when equal. */
typedef int (*zv_hash_cmp_fn_t)(const void *key, const void *stored);
/* Returns the copy of |item| that the table stores; NULL means failure. */
typedef void *(*zv_hash_dup_fn_t)(const void *item);
/* Releases a stored key or value. */
typedef void (*zv_hash_free_fn_t)(void *item);

/* One entry of a bucket's chain. */
typedef struct zv_hash_node {
    void *key;                 /* stored key (owned by the table) */
    void *val;                 /* stored value (owned by the table); NULL in a set */
    struct zv_hash_node *next; /* next node of the same bucket, NULL at the end */
} zv_hash_node_t;

/* A non-empty bucket; it exists only while it holds a node. */
typedef struct zv_hash_bucket {
    zv_hash_node_t *first; /* newest node of the chain */
    uint64_t count;        /* nodes in the chain (at least 1) */
} zv_hash_bucket_t;

typedef struct zv_hash_table {
    zv_hash_bucket_t **buckets; /* bucket array, NULL for an empty bucket */
    uint64_t count;             /* entries (nodes) */
    uint64_t nbuckets;          /* buckets in the array, a prime */
    uint64_t ibucket;           /* built-in cursor: bucket index */
    zv_hash_node_t *inode;      /* built-in cursor: current node, NULL when none */
    zv_hash_fn_t hash;          /* key hash */
    zv_hash_cmp_fn_t cmp;       /* key compare, 0 when equal */
    zv_hash_dup_fn_t key_dup;   /* key duplicate */
    zv_hash_dup_fn_t val_dup;   /* value duplicate */
    zv_hash_free_fn_t key_free; /* releases a stored key */
    zv_hash_free_fn_t val_free; /* releases a stored value */
} zv_hash_table_t;

/* An iterator, a plain value. */
typedef struct zv_hash_table_iterator {
    zv_hash_table_t *table; /* the table walked */
    uint64_t bucket;        /* bucket index of |node| (0 at the end) */
    zv_hash_node_t *node;   /* current node, NULL at the end */
} zv_hash_table_iterator_t;

/* Result of the insert and set calls. */
typedef struct zv_hash_pair {
    void *value;  /* stored value (stored key for a set), or NULL */
    int inserted; /* flag, meaning per call (see each call) */
} zv_hash_pair_t;

/* Shape of a table; returned by zv_hash_table_stat, freed with free(). */
typedef struct zv_hash_table_stat {
    double load;       /* entries / buckets */
    double used;       /* non-empty buckets / buckets */
    double mean_chain; /* entries / non-empty buckets */
    uint64_t longest;  /* nodes in the longest chain */
    uint64_t shortest; /* nodes in the shortest non-empty chain */
} zv_hash_table_stat_t;

/*
 * Creates an empty table for about |size| entries and stores it in |*table|.
 * The bucket count is zv_next_prime(|size| - 1) (2 for a |size| below 2).
 * |hash| and |cmp| are required; a NULL duplicate callback acts as zv_dup_nop
 * and a NULL free callback as zv_free_nop. The caller frees the table with
 * zv_hash_table_free.
 * Returns 0; EINVAL for a NULL |table|, |hash| or |cmp| (|*table| untouched);
 * ENOMEM when memory runs out or |size| has no prime bucket count in 32 bits
 * (|*table| set to NULL).
 */
ZV_EXPORT int zv_hash_table_create(zv_hash_table_t **table, uint64_t size, zv_hash_fn_t hash,
                                   zv_hash_cmp_fn_t cmp, zv_hash_dup_fn_t key_dup,
                                   zv_hash_dup_fn_t val_dup, zv_hash_free_fn_t key_free,
                                   zv_hash_free_fn_t val_free);

/* As zv_hash_table_create, returning the table, or NULL on any failure. */
ZV_EXPORT zv_hash_table_t *zv_hash_table_alloc(uint64_t size, zv_hash_fn_t hash,
                                               zv_hash_cmp_fn_t cmp, zv_hash_dup_fn_t key_dup,
                                               zv_hash_dup_fn_t val_dup, zv_hash_free_fn_t key_free,
                                               zv_hash_free_fn_t val_free);

/*
 * Creates an empty set (value callbacks zv_dup_nop and zv_free_nop) for about
 * |size| keys. Returns the set (free it with zv_hash_table_free), or NULL.
 */
ZV_EXPORT zv_hash_table_t *zv_hash_set_alloc(uint64_t size, zv_hash_fn_t hash, zv_hash_cmp_fn_t cmp,
                                             zv_hash_dup_fn_t key_dup, zv_hash_free_fn_t key_free);

/*
 * Frees every node (value free, then key free), every bucket, the array and
 * |table| itself. NULL is ignored.
 */
ZV_EXPORT void zv_hash_table_free(zv_hash_table_t *table);

/* Frees every node and bucket; the bucket count stays, the entry count is 0. */
ZV_EXPORT void zv_hash_table_clear(zv_hash_table_t *table);

/*
 * Returns the stored value of the first node whose key equals |key| and whose
 * value is not NULL, or NULL. The value stays owned by the table.
 */
ZV_EXPORT void *zv_hash_table_find(const zv_hash_table_t *table, const void *key);

/* Returns the stored key of the first node equal to |key|, or NULL (for sets). */
ZV_EXPORT void *zv_hash_table_key_find(const zv_hash_table_t *table, const void *key);

/*
 * Inserts copies of |key| and |val| (|val| may be NULL) unless the key is
 * already present with a non-NULL value.
 * Returns (existing value, 0) when the key is present, nothing changed;
 * (new stored value, 1) for a new node; (NULL, 1) on any failure (bad
 * argument, failed duplicate or allocation: nothing is kept).
 */
ZV_EXPORT zv_hash_pair_t zv_hash_table_insert(zv_hash_table_t *table, const void *key,
                                              const void *val);

/*
 * Adds a copy of |key| to |set| unless an equal key is present.
 * Returns (existing stored key, 0), (new stored key, 1), or (NULL, 1) on failure.
 */
ZV_EXPORT zv_hash_pair_t zv_hash_set_insert(zv_hash_table_t *set, const void *key);

/*
 * Inserts or replaces. For a present key the value becomes the copy of |val|
 * (NULL stores NULL) and the old value is freed: (new stored value, 1); when
 * duplicating |val| fails the old value stays: (old value, 0). A new key is
 * added as by zv_hash_table_insert: (stored value, 1). Other failures give
 * (NULL, 0).
 */
ZV_EXPORT zv_hash_pair_t zv_hash_table_set(zv_hash_table_t *table, const void *key,
                                           const void *val);

/*
 * Removes the first node whose key equals |key| (value free, key free; an
 * emptied bucket is freed). Returns 1 when a node was removed, else 0.
 */
ZV_EXPORT int zv_hash_table_erase(zv_hash_table_t *table, const void *key);

/*
 * Rebuilds |table| with zv_next_prime(|size| - 1) buckets, keeping every
 * entry. Returns 1 on success; 0 when it gave up (no such prime in 32 bits,
 * or memory ran out): the table then works on with its old buckets.
 */
ZV_EXPORT int zv_hash_table_resize(zv_hash_table_t *table, uint64_t size);
/* The same for a set. */
ZV_EXPORT int zv_hash_set_resize(zv_hash_table_t *set, uint64_t size);

/* Exchanges the whole contents of |a| and |b|, callbacks included. */
ZV_EXPORT void zv_hash_table_swap(zv_hash_table_t *a, zv_hash_table_t *b);

/* Entry count (0 for NULL). */
ZV_EXPORT uint64_t zv_hash_table_size(const zv_hash_table_t *table);
/* 1 when the table holds no entry (also for NULL), else 0. */
ZV_EXPORT int zv_hash_table_empty(const zv_hash_table_t *table);
/* Bucket count (0 for NULL). */
ZV_EXPORT uint64_t zv_hash_table_capacity(const zv_hash_table_t *table);

/*
 * Returns a new statistics record that the caller frees with free(); NULL
 * for a table without entries or when memory runs out.
 */
ZV_EXPORT zv_hash_table_stat_t *zv_hash_table_stat(const zv_hash_table_t *table);

/*
 * Built-in cursor. zv_hash_table_ibeg places it on the first node (bucket
 * order, newest node of a bucket first); zv_hash_table_inext moves it to the
 * next node and returns 1 when it stands on one, 0 at the end;
 * zv_hash_table_ikey and zv_hash_table_ival give the key and value of the
 * cursor's node, NULL when there is none. Erasing the cursor's node leaves the
 * cursor invalid.
 */
ZV_EXPORT void zv_hash_table_ibeg(zv_hash_table_t *table);
ZV_EXPORT int zv_hash_table_inext(zv_hash_table_t *table);
ZV_EXPORT void *zv_hash_table_ikey(const zv_hash_table_t *table);
ZV_EXPORT void *zv_hash_table_ival(const zv_hash_table_t *table);

/*
 * Iterators: zv_hash_table_begin gives the first node (the end iterator for an
 * empty table), zv_hash_table_end the end iterator (node NULL, bucket 0),
 * zv_hash_table_iterator_next the following node in cursor order or the end.
 * An iterator is at the end when its |node| is NULL.
 */
ZV_EXPORT zv_hash_table_iterator_t zv_hash_table_begin(zv_hash_table_t *table);
ZV_EXPORT zv_hash_table_iterator_t zv_hash_table_end(zv_hash_table_t *table);
ZV_EXPORT zv_hash_table_iterator_t zv_hash_table_iterator_next(zv_hash_table_iterator_t it);
/* Key and value of |it|'s node; NULL for the end iterator. */
ZV_EXPORT void *zv_hash_table_iterator_key(zv_hash_table_iterator_t it);
ZV_EXPORT void *zv_hash_table_iterator_val(zv_hash_table_iterator_t it);
/* An iterator on the first node whose key equals |key| (whatever its value), or the end. */
ZV_EXPORT zv_hash_table_iterator_t zv_hash_table_ifind(zv_hash_table_t *table, const void *key);

/*
 * Returns the smallest prime not below |n|; 0 for |n| 0 and for |n| above
 * 4294967291 (the largest 32-bit prime).
 */
ZV_EXPORT uint32_t zv_next_prime(uint32_t n);

/* FNV-1a 64 over |len| bytes at |data| (the offset basis for |len| 0). */
ZV_EXPORT uint64_t zv_fnv_hash(const void *data, size_t len);

/* Hash callbacks: FNV-1a 64 over the key's bytes in memory order. */
ZV_EXPORT uint64_t zv_str_hash(const void *key);      /* bytes up to the terminator */
ZV_EXPORT uint64_t zv_char_hash(const void *key);     /* 1 byte */
ZV_EXPORT uint64_t zv_int8_hash(const void *key);     /* 1 byte */
ZV_EXPORT uint64_t zv_short_hash(const void *key);    /* 2 bytes */
ZV_EXPORT uint64_t zv_int16_hash(const void *key);    /* 2 bytes */
ZV_EXPORT uint64_t zv_int_hash(const void *key);      /* 4 bytes */
ZV_EXPORT uint64_t zv_int32_hash(const void *key);    /* 4 bytes */
ZV_EXPORT uint64_t zv_bool_hash(const void *key);     /* 4 bytes (a 32-bit flag) */
ZV_EXPORT uint64_t zv_long_hash(const void *key);     /* 8 bytes */
ZV_EXPORT uint64_t zv_longlong_hash(const void *key); /* 8 bytes */
ZV_EXPORT uint64_t zv_sizet_hash(const void *key);    /* 8 bytes */
ZV_EXPORT uint64_t zv_int64_hash(const void *key);    /* 8 bytes */

/*
 * Compare callbacks: 0 exactly when the two values are equal, otherwise -1 or
 * 1 by their order. zv_str_cmp is strcmp.
 */
ZV_EXPORT int zv_str_cmp(const void *a, const void *b);
ZV_EXPORT int zv_char_cmp(const void *a, const void *b); /* signed 8-bit */
ZV_EXPORT int zv_int8_cmp(const void *a, const void *b); /* signed 8-bit */
ZV_EXPORT int zv_uint8_cmp(const void *a, const void *b);
ZV_EXPORT int zv_short_cmp(const void *a, const void *b); /* signed 16-bit */
ZV_EXPORT int zv_int16_cmp(const void *a, const void *b);
ZV_EXPORT int zv_ushort_cmp(const void *a, const void *b);
ZV_EXPORT int zv_uint16_cmp(const void *a, const void *b);
ZV_EXPORT int zv_int_cmp(const void *a, const void *b); /* 32-bit */
ZV_EXPORT int zv_int32_cmp(const void *a, const void *b);
ZV_EXPORT int zv_uint_cmp(const void *a, const void *b);
ZV_EXPORT int zv_uint32_cmp(const void *a, const void *b);
ZV_EXPORT int zv_bool_cmp(const void *a, const void *b);
ZV_EXPORT int zv_long_cmp(const void *a, const void *b); /* 64-bit */
ZV_EXPORT int zv_ulong_cmp(const void *a, const void *b);
ZV_EXPORT int zv_longlong_cmp(const void *a, const void *b);
ZV_EXPORT int zv_ulonglong_cmp(const void *a, const void *b);
ZV_EXPORT int zv_ssizet_cmp(const void *a, const void *b);
ZV_EXPORT int zv_sizet_cmp(const void *a, const void *b);
ZV_EXPORT int zv_int64_cmp(const void *a, const void *b);
ZV_EXPORT int zv_uint64_cmp(const void *a, const void *b);

/*
 * Duplicate callbacks: a heap copy (free it with free()), NULL when memory
 * runs out or |item| is NULL. zv_str_dup is strdup.
 */
ZV_EXPORT void *zv_str_dup(const void *item);
ZV_EXPORT void *zv_char_dup(const void *item);     /* 1 byte */
ZV_EXPORT void *zv_int8_dup(const void *item);     /* 1 byte */
ZV_EXPORT void *zv_short_dup(const void *item);    /* 2 bytes */
ZV_EXPORT void *zv_int16_dup(const void *item);    /* 2 bytes */
ZV_EXPORT void *zv_int_dup(const void *item);      /* 4 bytes */
ZV_EXPORT void *zv_int32_dup(const void *item);    /* 4 bytes */
ZV_EXPORT void *zv_bool_dup(const void *item);     /* 4 bytes */
ZV_EXPORT void *zv_long_dup(const void *item);     /* 8 bytes */
ZV_EXPORT void *zv_longlong_dup(const void *item); /* 8 bytes */
ZV_EXPORT void *zv_sizet_dup(const void *item);    /* 8 bytes */
ZV_EXPORT void *zv_int64_dup(const void *item);    /* 8 bytes */

/* Returns |item| unchanged: the table stores the caller's pointer. */
ZV_EXPORT void *zv_dup_nop(const void *item);
/*
 * The free callback of keys or values the table does not own (a set's
 * values, pointers stored with zv_dup_nop): the table calls it on every
 * removal and it does nothing, so the caller's items outlive the table.
 */
ZV_EXPORT void zv_free_nop(void *item);

ZV_END_DECLS

#endif /* ZV_HASH_H */
