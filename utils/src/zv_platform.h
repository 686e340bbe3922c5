/*
 * zv_platform.h - small platform services: 64-bit byte order, the product's
 * installation root, build and operating-system texts, host, user and group
 * names, the locale, mounted file systems and volume space, aligned
 * zero-filled buffers and "autostack" heap buffers used in place of large
 * stack buffers.
 *
 * Functions return 0 or an error code and leave their outputs unset on
 * failure, except where a fallback is named. The user and group look-ups
 * here are reentrant.
 */
#ifndef ZV_PLATFORM_H
#define ZV_PLATFORM_H

#include <sys/types.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* Installation root of the product. */
#define ZV_PLATFORM_ROOT "/opt/zevora"
/* Operating-system name reported by zv_platform_build_os. */
#define ZV_PLATFORM_OS_NAME "Linux"
/* Preferred I/O block size and default alignment, bytes. */
#define ZV_PLATFORM_BLOCKSIZE 65536
/* Size of the text fields of the mount and drive records, bytes. */
#define ZV_PLATFORM_PATH_SIZE 2048
/* Size of each text of the locale record, bytes (128 characters and the terminator). */
#define ZV_PLATFORM_LOCALE_PART 129

/* One mounted file system, in a singly linked list. */
typedef struct zv_platform_mnt {
    char device[ZV_PLATFORM_PATH_SIZE];      /* device or source of the mount */
    char mount_point[ZV_PLATFORM_PATH_SIZE]; /* where it is mounted */
    char fs_type[ZV_PLATFORM_PATH_SIZE];     /* file-system type */
    uint64_t total_bytes;                    /* blocks times block size, bytes */
    uint64_t used_bytes;                     /* block size times (blocks - free blocks), bytes */
    uint64_t avail_bytes; /* block size times blocks available to unprivileged users, bytes */
    uint64_t file_nodes;  /* total number of file nodes */
    struct zv_platform_mnt *next; /* next mount, NULL at the end */
} zv_platform_mnt_t;

/* One drive (top-level path), in a singly linked list. */
typedef struct zv_platform_drive {
    char path[ZV_PLATFORM_PATH_SIZE]; /* the drive's path */
    struct zv_platform_drive *next;   /* next drive, NULL at the end */
} zv_platform_drive_t;

/* The current locale, split in its parts. */
typedef struct zv_platform_locale {
    char language[ZV_PLATFORM_LOCALE_PART];  /* language, "en" */
    char territory[ZV_PLATFORM_LOCALE_PART]; /* territory, "US"; empty when absent */
    char codeset[ZV_PLATFORM_LOCALE_PART];   /* code set, "UTF-8"; empty when absent */
} zv_platform_locale_t;

/*
 * One autostack slot: a heap buffer used in place of a large stack buffer at
 * one source line of a function.
 */
typedef struct zv_autostack_slot {
    void *buffer;  /* the heap buffer, NULL while free */
    uint64_t size; /* the buffer's size, bytes */
    int line;      /* source line that owns the slot, 0 for a free slot */
} zv_autostack_slot_t;

/* States of an autostack table. */
enum {
    ZV_AUTOSTACK_UNSET = 0, /* not used yet in this call */
    ZV_AUTOSTACK_READY = 1, /* in use */
    ZV_AUTOSTACK_FAILED = 2 /* an allocation failed; every later one returns NULL */
};

/* ---- Byte order and identity ----------------------------------------- */

/* Returns |v| converted from host order to big-endian order. */
ZV_EXPORT uint64_t zv_htonll(uint64_t v);
/* Returns |v| converted from big-endian order to host order. */
ZV_EXPORT uint64_t zv_ntohll(uint64_t v);

/* Counts one user of the platform layer. Returns 0. */
ZV_EXPORT int zv_platform_init(void);
/* Releases one user of the platform layer: 0, or EINVAL without a matching init. */
ZV_EXPORT int zv_platform_fini(void);
/*
 * Per-thread set-up, for a thread the engine starts (the data receiver's
 * start). A Linux thread needs none: this does nothing, so a thread may call
 * it any number of times and lose nothing when it does not.
 */
ZV_EXPORT void zv_platform_thread_init(void);

/* Copies the installation root (ZV_PLATFORM_ROOT) into |buf|: 0, EBUFFER when cut, EINVAL. */
ZV_EXPORT int zv_platform_root(char *buf, size_t size);

/* Writes the build version "x.x.x.x" and its terminator (8 bytes) to |out|; nothing for NULL. */
ZV_EXPORT void zv_platform_build_ver(char *out);

/* Writes the operating-system name "Linux" and its terminator (at most 7 bytes) to |out|; nothing
 * for NULL. */
ZV_EXPORT void zv_platform_build_os(char *out);

/*
 * Writes "<product>/<version>, (<system> <release>)" into |buf| (cut to
 * fit). EINVAL for a NULL |buf|, |product| or |version|; the system's error
 * when its name cannot be read; ERANGE when |size| is smaller than the
 * lengths of the system name and release plus 18.
 */
ZV_EXPORT int zv_platform_useragent(char *buf, size_t size, const char *product,
                                    const char *version);

/* Writes "<system> <release> <version>" into |buf| (cut to fit). The system's error; EINVAL. */
ZV_EXPORT int zv_platform_os(char *buf, size_t size);

/* Writes the host name into |buf|. Returns 0, or -1 (not an errno value) when it cannot be read. */
ZV_EXPORT int zv_platform_hostname(char *buf, size_t size);

/* Stores the real user id in |*uid|. Returns 0; EINVAL for NULL. */
ZV_EXPORT int zv_platform_uid(uid_t *uid);

/*
 * Writes the name of user |uid| (or of group |gid|) into |buf|; an unknown
 * id gives the number in decimal (a DBG line at verbosity above 0) and 0.
 * Returns 0, EBUFFER when cut, EINVAL for a NULL |buf| or a |size| of 0.
 */
ZV_EXPORT int zv_platform_uname(uid_t uid, char *buf, size_t size);
ZV_EXPORT int zv_platform_gname(gid_t gid, char *buf, size_t size);

/*
 * Returns 1 when the primary group of user |uid| is |gid|, or when a member
 * name of group |gid| belongs to a user with id |uid|; else 0.
 */
ZV_EXPORT int zv_platform_is_uid_member_of_group(uid_t uid, gid_t gid);

/*
 * Writes the name of the user the process runs for: $USER when set and not
 * empty, else $LOGNAME when set, else the owner of the real user id (a
 * mismatch between the environment and the owner is logged). Returns 0;
 * EBUFFER when the environment's name does not fit; EINVAL when no name is
 * found or for a NULL |buf|. Failures are logged.
 */
ZV_EXPORT int zv_platform_usr(char *buf, size_t size);

/*
 * Reads the current locale name and splits it into |loc| as
 * language_territory.codeset. Returns 0 when one part ("C") or all three were
 * read; ELOCALE when the locale cannot be read or only two parts were read
 * ("en_US"); EINVAL for NULL.
 */
ZV_EXPORT int zv_platform_getlocale(zv_platform_locale_t *loc);

/* Sets the user-name normalisation level (0..3). EINVAL above 3. */
ZV_EXPORT int zv_platform_normalize_set_level(int level);

/*
 * Brings the user name |name| (|size| bytes) to the form in which two names
 * of one user compare equal, before a caller compares it (the configuration
 * checks for a user named twice, the option search for a user's own
 * settings). Linux user names are compared as they are: |name| is left
 * unchanged. Returns 0.
 */
ZV_EXPORT int zv_platform_normalize_user_name(char *name, size_t size);
/* As zv_platform_normalize_user_name with an explicit |level| (unused: nothing to do). Returns 0.
 */
ZV_EXPORT int zv_platform_normalize_user_name_ex(char *name, size_t size, int level);

/*
 * Builds the list of drives into |*list|: one entry, "/". Freed with
 * zv_platform_free_drives. ENOMEM; EINVAL for NULL.
 */
ZV_EXPORT int zv_platform_drives(zv_platform_drive_t **list);
/* Frees |*list| and clears the pointer. Returns 0. */
ZV_EXPORT int zv_platform_free_drives(zv_platform_drive_t **list);

/*
 * Builds the list of every mounted file system (/proc/self/mounts, in its
 * order) with the space figures of each into |*list|; a mount whose figures
 * cannot be read is listed with zero figures. Freed with
 * zv_platform_free_mnt. ENOMEM (nothing returned); the system's error when
 * the table cannot be read; EINVAL for NULL.
 */
ZV_EXPORT int zv_platform_mnt(zv_platform_mnt_t **list);
/* Frees |*list| and clears the pointer. Returns 0. */
ZV_EXPORT int zv_platform_free_mnt(zv_platform_mnt_t **list);

/*
 * Reads the space of the file system holding |path|: the fragment size in
 * bytes, the fragments available to unprivileged users and the total
 * fragments. EINVAL for a NULL or empty |path| or a NULL out; EIO when the
 * file system cannot be read.
 */
ZV_EXPORT int zv_volume_info(const char *path, uint64_t *block_size, uint64_t *avail_blocks,
                             uint64_t *total_blocks);

/* ---- Memory ------------------------------------------------------------- */

/* Stores the preferred I/O block size (65536) in |*size|; |path| is ignored. Returns 0; EINVAL for
 * NULL. */
ZV_EXPORT int zv_blocksize(const char *path, size_t *size);

/*
 * Allocates a zero-filled buffer of |size| bytes rounded up to a multiple of
 * |alignment| (0 means 65536), at an address that is a multiple of
 * |alignment|, into |*buf|; free it with zv_aligned_free only. EINVAL (logged
 * "Block alignment must be to a power of 2") for an alignment that is not a
 * power of two, or a NULL |buf|; ENOMEM (logged) when memory runs out or the
 * size overflows.
 */
ZV_EXPORT int zv_memalign(void **buf, size_t alignment, size_t size);

/* Frees a buffer of zv_memalign. EINVAL for NULL. */
ZV_EXPORT int zv_aligned_free(void *buf);

/*
 * Returns the autostack buffer of source |line| in the table |slots| of
 * |count| entries, allocating |size| bytes in a free slot the first time. A
 * later request for the same line returns the same buffer, grown when
 * |size| is larger. A table whose |*state| is ZV_AUTOSTACK_FAILED returns
 * NULL; running out of memory ("Out of stack memory at %s::%d (%s)") or of
 * slots ("Out of stack slots at %s::%d (%s)") is logged, sets that state and
 * returns NULL. |file| and |function| only name the caller in the log. The
 * table must be released with zv_autostack_release_all on every exit.
 */
ZV_EXPORT void *zv_autostack_allocate(const char *file, const char *function, int line,
                                      uint64_t size, zv_autostack_slot_t *slots, int count,
                                      int *state);

/*
 * Returns a slot of the table for source |line| without allocating: the
 * first slot that has |line| and a stored size of at least |size| (its
 * stored size becomes |size|), or the first free one (given |line| and
 * |size|). A buffer the caller puts in the slot must come from malloc:
 * zv_autostack_release_all frees it. No slot ("Out of
 * stack slots at %s::%d (%s)") or |enabled| 0 ("Out of stack memory before
 * %s::%d (%s)") logs, sets ZV_AUTOSTACK_FAILED and returns NULL; a table in
 * another state than UNSET or READY also returns NULL.
 */
ZV_EXPORT zv_autostack_slot_t *zv_autostack_get_slot(const char *file, const char *function,
                                                     int line, zv_autostack_slot_t *slots,
                                                     int count, int enabled, int *state,
                                                     uint64_t size);

/*
 * Frees every buffer of the table (when |*state| is not UNSET), clears the
 * slots and sets |*state| back to UNSET. Returns 1.
 */
ZV_EXPORT int zv_autostack_release_all(zv_autostack_slot_t *slots, int count, int *state);

/* Returns the number of autostack buffers currently allocated in the process. */
ZV_EXPORT int64_t zv_autostack_live_count(void);

ZV_END_DECLS

/*
 * Convenience for a function's autostack table:
 *   ZV_AUTOSTACK_TABLE(4);
 *   char *big = (char *)ZV_AUTOSTACK_ALLOC(65536);
 *   ...
 *   ZV_AUTOSTACK_RELEASE();   // on every exit path
 */
#define ZV_AUTOSTACK_TABLE(n)                                                                      \
    zv_autostack_slot_t zv_autostack_slots_[n] = {};                                               \
    int zv_autostack_state_ = ZV_AUTOSTACK_UNSET
#define ZV_AUTOSTACK_ALLOC(size)                                                                   \
    zv_autostack_allocate(__FILE__, __func__, __LINE__, (size), zv_autostack_slots_,               \
                          (int)(sizeof(zv_autostack_slots_) / sizeof(zv_autostack_slots_[0])),     \
                          &zv_autostack_state_)
#define ZV_AUTOSTACK_RELEASE()                                                                     \
    zv_autostack_release_all(zv_autostack_slots_,                                                  \
                             (int)(sizeof(zv_autostack_slots_) / sizeof(zv_autostack_slots_[0])),  \
                             &zv_autostack_state_)

#endif /* ZV_PLATFORM_H */
