/*
 * zvmeta.h - a file's metadata beyond its data and ordinary attributes:
 * captured into a meta collection, carried as TLV entries, applied to
 * another file, or kept in a side file beside it.
 *
 * What a collection holds on this platform:
 *
 *   "user.<name>"      an extended attribute of the "user." namespace, its
 *                      bytes as stored;
 *   "zv.acl.access"    the POSIX access ACL in its long text form (names,
 *                      e.g. "user::rw-\nuser:nobody:r--\n..."), the
 *                      terminating NUL included; captured only when it says
 *                      more than the file's permission bits;
 *   "zv.acl.default"   a directory's POSIX default ACL, the same text form;
 *                      captured only when it has entries.
 *
 * A collection read from a peer or a side file may hold any key (another
 * system's attribute names among them); it is kept as data, but a restore
 * applies only the three kinds above. Every other key, including the
 * "security.", "trusted." and "system." namespaces, is refused with a log
 * line and never reaches the file system, so a peer cannot set capabilities,
 * security labels or raw ACL attributes on a receiver that runs as root.
 * Attributes of the other namespaces are not captured either.
 *
 * TLV form of a collection (generic TLV entries of zv_tlv.h, every one with
 * the 4-byte header {0x80 | type >> 8, type & 0xff, be16 total length}):
 *
 *   ZV_META_KEY     1001  the key's characters and its terminating NUL
 *   ZV_META_VCHUNK  1003  be32 32768, then 32768 bytes of the value
 *   ZV_META_VALUE   1002  be32 n, then the value's last n bytes (n may be 0)
 *
 * A pair is one KEY entry, one VCHUNK for each whole 32 KiB piece while more
 * than 32768 bytes remain, and one VALUE with the rest (1 to 32768 bytes, or
 * 0 for an empty value). A collection is its pairs in the table's iteration
 * order, nothing before or after. A side file holds exactly this form; its
 * default name is the file's path followed by ".zevora-meta".
 *
 * The reader refuses (EINVAL) any entry out of order (KEY after KEY, a value
 * entry after a VALUE or at the start, any other type), a length field
 * larger than the bytes its entry holds, and an entry running past the data;
 * it refuses (EFBIG) a value that would grow beyond ZVMETA_VALUE_MAX and a
 * side file larger than ZVMETA_SERIAL_MAX, both before allocating.
 *
 * Debug lines are written when zv_dbg_level() is at least 1 (the "No ACL
 * attached" notice at 2); ERR lines always.
 *
 * Threads: no state is kept between calls; a collection belongs to one
 * thread at a time (the hash table has no lock).
 */
#ifndef ZVMETA_H
#define ZVMETA_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_file.h"
#include "zv_hash.h"
#include "zv_tlv.h"

ZV_BEGIN_DECLS

/* Key of the POSIX access ACL text. */
#define ZVMETA_ACL_ACCESS_KEY "zv.acl.access"
/* Key of a directory's POSIX default ACL text. */
#define ZVMETA_ACL_DEFAULT_KEY "zv.acl.default"
/* The only extended-attribute namespace that is captured and restored. */
#define ZVMETA_XATTR_NAMESPACE "user."

/* Longest key, characters (a longer key read from TLV is cut to this). */
#define ZVMETA_KEY_MAX 4095
/* Value bytes carried by one VCHUNK entry. */
#define ZVMETA_CHUNK_SIZE 32768u
/* Largest value the reader builds, bytes. */
#define ZVMETA_VALUE_MAX 16777216u
/* Largest TLV form written to or read from a side file, bytes. */
#define ZVMETA_SERIAL_MAX 16777216u
/* First buffer size tried when serialising for a side file, bytes. */
#define ZVMETA_SERIAL_START 4096u
/* Suffix of the default side-file name. */
#define ZVMETA_METAFILE_SUFFIX ".zevora-meta"
/* Permission bits a side file is created with (before the umask). */
#define ZVMETA_METAFILE_MODE 0644
/* Longest path plus suffix and terminator of a default side-file name, bytes. */
#define ZVMETA_PATH_MAX 2048

/* TLV entry types of the collection form. */
typedef enum zvmeta_tlv_type {
    ZV_META_KEY = 1001,   /* key text with its NUL */
    ZV_META_VALUE = 1002, /* be32 n + the value's last n bytes; ends a pair */
    ZV_META_VCHUNK = 1003 /* be32 32768 + 32768 value bytes */
} zvmeta_tlv_type_t;

/* One value. Size 0 with a NULL data pointer is the empty value. */
typedef struct zvmeta_value {
    void *data;    /* heap bytes (owned by the record's owner), or NULL */
    uint64_t size; /* bytes at |data| */
} zvmeta_value_t;

/*
 * A meta collection: a zv_hash_table_t from key texts to zvmeta_value_t
 * records. The table owns copies of both; an insert keeps the value first
 * stored under a key. Free it with zvmeta_coll_free (or zv_hash_table_free).
 */
typedef zv_hash_table_t zvmeta_coll_t;

/* A key with a value that stays owned by whoever holds it (not a copy). */
typedef struct zvmeta_kvpair {
    const char *key;             /* key text */
    const zvmeta_value_t *value; /* the value, or NULL */
} zvmeta_kvpair_t;

/*
 * A serialiser as zvmeta_coll_to_file calls it: writes the TLV form of
 * |coll| into |buf| of |size| bytes and sets |*used|; EBUFFER when |size| is
 * too small (the caller then retries with a larger buffer).
 */
typedef int (*zvmeta_serializer_t)(void *buf, size_t size, size_t *used, int flags,
                                   const zvmeta_coll_t *coll);

/* ---- Values -------------------------------------------------------------- */

/* Clears both fields of |value| (nothing is freed). NULL is ignored. */
ZV_EXPORT void zvmeta_value_init(zvmeta_value_t *value);

/*
 * Returns a heap copy of the record |value| and of its bytes (an empty value
 * copies as an empty record), or NULL when memory runs out or |value| is
 * NULL. The caller frees it with zvmeta_value_free.
 */
ZV_EXPORT zvmeta_value_t *zvmeta_value_dup(const zvmeta_value_t *value);

/* Frees the bytes of |value| and the record itself. NULL is ignored. */
ZV_EXPORT void zvmeta_value_free(zvmeta_value_t *value);

/* Frees the bytes of |value| and clears both fields. NULL is ignored. */
ZV_EXPORT void zvmeta_value_clear(zvmeta_value_t *value);

/*
 * Writes |value| at the cursor |tlv|: a VCHUNK entry for each 32768 bytes
 * while more than 32768 remain, then the VALUE entry with the rest. Returns 1
 * when written, 0 on failure (NULL argument, or the cursor's error, which
 * stays in |tlv|).
 */
ZV_EXPORT int zvmeta_value_serialize(const zvmeta_value_t *value, zv_tlv_t *tlv);

/*
 * Reads the entry at the cursor |tlv|, which must be a VCHUNK or VALUE
 * entry, and appends its bytes to |value| (whose data is heap memory that
 * this call may reallocate). An entry whose value is shorter than 4 bytes is
 * logged (ERR) and adds nothing.
 * Returns 0; EINVAL for a NULL argument, an entry of another type, an entry
 * that runs past the data, or a length field larger than the bytes the entry
 * holds (logged as a possible attack); EFBIG when |value| would grow beyond
 * ZVMETA_VALUE_MAX; ENOMEM. |value| is unchanged on failure.
 */
ZV_EXPORT int zvmeta_value_from_tlv(zvmeta_value_t *value, zv_tlv_t *tlv);

/*
 * Writes the pair |pair| at the cursor |tlv|: its KEY entry, then its value.
 * Returns 1 when written, 0 on failure (NULL argument or value, a key longer
 * than ZVMETA_KEY_MAX, or the cursor's error, which stays in |tlv|).
 */
ZV_EXPORT int zvmeta_kvpair_serialize(const zvmeta_kvpair_t *pair, zv_tlv_t *tlv);

/* ---- Collections ----------------------------------------------------------- */

/* Returns a new empty collection (free with zvmeta_coll_free), or NULL. */
ZV_EXPORT zvmeta_coll_t *zvmeta_coll_alloc(void);

/* Frees |coll| with every key and value. NULL is ignored. */
ZV_EXPORT void zvmeta_coll_free(zvmeta_coll_t *coll);

/*
 * Looks up |pair->key| in |coll| and points |pair->value| at the stored value
 * (owned by the collection, valid until it changes).
 * Returns 0; ENOENT with |pair->value| NULL when the key is absent (debug
 * line "Key[\"%s\"] not found in collection"); EINVAL for a NULL argument.
 */
ZV_EXPORT int zvmeta_coll_find(const zvmeta_coll_t *coll, zvmeta_kvpair_t *pair);

/*
 * Stores copies of |key| and |value| in |coll| unless |key| is already
 * present (the first value stays; both cases give 0 and a debug line
 * "Key[\"%s\"]-val pair inserted" / "existent already").
 * Returns 0; ENOMEM; EINVAL for a NULL argument or a key longer than
 * ZVMETA_KEY_MAX characters.
 */
ZV_EXPORT int zvmeta_coll_insert(zvmeta_coll_t *coll, const char *key, const zvmeta_value_t *value);

/*
 * Writes the TLV form of |coll| into |buf| of |size| bytes: every pair, or,
 * when |keys| (a NULL-terminated list) is given, only the listed keys in
 * list order. |*used| gets the bytes written (0 on failure).
 * Returns 0; EBUFFER when |buf| is too small; ENOENT for a listed key that is
 * absent ("Key[\"%s\"] not found in collection") or a key stored without a
 * value ("Nil xattr['%s']"); EINVAL for NULL arguments or a key too long for
 * an entry; ERANGE from the TLV writer.
 */
ZV_EXPORT int zvmeta_coll_serialize(const zvmeta_coll_t *coll, const char *const *keys, void *buf,
                                    size_t size, size_t *used);

/*
 * Adds the pairs of the TLV form in |buf| (|size| bytes) to |coll|; keys
 * already present keep their values. The form is read whole before anything
 * is added, so a malformed form adds nothing (only running out of memory
 * while adding can leave some pairs added).
 * Returns 0; EINVAL for a malformed form or NULL arguments; EFBIG for a value
 * beyond ZVMETA_VALUE_MAX or a |size| beyond 4 GiB; ENOMEM.
 */
ZV_EXPORT int zvmeta_coll_deserialize(zvmeta_coll_t *coll, const void *buf, size_t size);

/*
 * Reads |size| bytes from the current offset of the open |file| and
 * deserialises them into a new collection stored in |*coll| (the caller
 * frees it). The size is checked against ZVMETA_SERIAL_MAX before anything
 * is allocated or read.
 * Returns 0; EFBIG for a |size| beyond ZVMETA_SERIAL_MAX; EIO when the file
 * ends early; the read's error; the errors of zvmeta_coll_deserialize;
 * EINVAL for NULL arguments. |*coll| is NULL on failure.
 */
ZV_EXPORT int zvmeta_coll_from_file(zvmeta_coll_t **coll, zv_file_t *file, uint64_t size);

/*
 * Serialises |coll| with |serializer| (zvmeta_serialize when NULL) into a
 * buffer of ZVMETA_SERIAL_START bytes, doubled while the result is EBUFFER up
 * to ZVMETA_SERIAL_MAX, and writes the bytes produced to the open |file|.
 * Returns 0; the serialiser's last result (EBUFFER when even
 * ZVMETA_SERIAL_MAX did not suffice: nothing is written); ENOMEM; the
 * write's error; EINVAL for NULL arguments.
 */
ZV_EXPORT int zvmeta_coll_to_file(const zvmeta_coll_t *coll, zv_file_t *file,
                                  zvmeta_serializer_t serializer);

/* ---- Whole collections ------------------------------------------------------ */

/*
 * Writes the TLV form of every pair of |coll| into |buf| of |size| bytes and
 * sets |*used| to the bytes written (0 on failure). |flags| is reserved and
 * ignored. Errors as zvmeta_coll_serialize.
 */
ZV_EXPORT int zvmeta_serialize(void *buf, size_t size, size_t *used, int flags,
                               const zvmeta_coll_t *coll);

/*
 * Makes a new collection from the TLV form in |buf| (|size| bytes; an empty
 * form gives an empty collection) and stores it in |*coll| (the caller frees
 * it). A pair cut off before its VALUE entry at the end is dropped. |flags|
 * is reserved and ignored.
 * Returns 0; errors as zvmeta_coll_deserialize, with |*coll| NULL: a failed
 * read never hands out a partial collection.
 */
ZV_EXPORT int zvmeta_deserialize(const void *buf, size_t size, int flags, zvmeta_coll_t **coll);

/* ---- Files ------------------------------------------------------------------- */

/*
 * Captures the metadata of the file at |path| (following a final symbolic
 * link) into a new collection stored in |*coll| (the caller frees it): its
 * "user." extended attributes, its access ACL when it says more than the
 * permission bits, and a directory's non-empty default ACL. A file whose base
 * name begins with "._" gives an empty collection. A file system without
 * extended attributes or ACLs gives what it has. |flags| is reserved.
 * Returns 0; EBASENAME for an empty path or one ending in "/"; the system's
 * error of listing the attributes or reading the ACLs (ENOENT for a missing
 * file); ENOMEM; EINVAL for NULL arguments. |*coll| is NULL on failure.
 */
ZV_EXPORT int zvmeta_read(const char *path, int flags, zvmeta_coll_t **coll);

/*
 * Applies |coll| to the file at |path| (following a final symbolic link), key
 * by key in iteration order: "user." keys with setxattr, ZVMETA_ACL_ACCESS_KEY
 * as the access ACL, ZVMETA_ACL_DEFAULT_KEY as the default ACL of a directory
 * (left out, with a debug line, for anything else). An empty ACL text does
 * nothing; a file system without ACLs counts as success. Every other key is
 * refused with a LOG line "Refused meta['%s'] for '%s': ..." and skipped. A
 * key without a value is skipped. |flags| is reserved.
 * Returns 0; the first failure ("Failed[%d] to set meta['%s']"), which stops
 * the work: the system's error, or EINVAL for an ACL text that does not parse;
 * EINVAL for NULL arguments.
 */
ZV_EXPORT int zvmeta_write(const char *path, int flags, const zvmeta_coll_t *coll);

/*
 * As zvmeta_write, on the file or folder open on |fd| (also a path
 * descriptor, O_PATH): the very object that was opened, whatever its name
 * leads to now. |shown| names it in the log lines (NULL: its descriptor's
 * entry). Returns as zvmeta_write; EINVAL for a negative |fd| or NULL |coll|.
 */
int zvmeta_write_fd(int fd, const char *shown, int flags, const zvmeta_coll_t *coll);

/*
 * Reads the side file |metafile|, or "<path>.zevora-meta" when |metafile| is
 * NULL, into a new collection stored in |*coll| (the caller frees it).
 * |flags| is reserved.
 * Returns 0; ENOENT when there is no side file; EBUFFER when the default name
 * does not fit ZVMETA_PATH_MAX; EINVAL for a side file that is not a regular
 * file; the errors of zvmeta_coll_from_file. |*coll| is NULL on failure.
 */
ZV_EXPORT int zvmeta_read_metafile(const char *path, const char *metafile, int flags,
                                   zvmeta_coll_t **coll);

/*
 * Writes the TLV form of |coll| to the side file |metafile|, or
 * "<path>.zevora-meta" when |metafile| is NULL, created (mode 0644 before the
 * umask) or truncated. A symbolic link at that name is never followed.
 * |flags| is reserved.
 * Returns 0; EBUFFER when the default name does not fit ZVMETA_PATH_MAX or
 * the form exceeds ZVMETA_SERIAL_MAX; ELOOP for a symbolic link at the name;
 * the open's or write's error; ENOMEM; EINVAL for NULL arguments.
 */
ZV_EXPORT int zvmeta_write_metafile(const char *path, const char *metafile, int flags,
                                    const zvmeta_coll_t *coll);

/*
 * As zvmeta_write_metafile with the default name, made in the folder open on
 * |dir_fd|: "<name>.zevora-meta" there (|name| a last component), never
 * through a link at that name. Returns as zvmeta_write_metafile; EINVAL for a
 * negative |dir_fd| or NULL arguments.
 */
int zvmeta_write_metafile_at(int dir_fd, const char *name, int flags, const zvmeta_coll_t *coll);

ZV_END_DECLS

#endif /* ZVMETA_H */
