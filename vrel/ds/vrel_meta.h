/*
 * vrel_meta.h - resume records and resume checksums.
 *
 * Beside every file being received on the local file system the receiver
 * keeps a resume record: a small file named as the target with the resume
 * suffix appended (the user option resume_suffix, ".zevx" by default). It
 * holds the source's size, the low 32 bits of its modification time, its
 * resume checksum, how many bytes of the item's data file are complete from
 * its start, and which file that is: the item's in-progress file beside the
 * target (by name and identity), or the target itself when the data is
 * written in place. When the same file is offered again, the receiver
 * compares the offer with the record (without a usable record, with the
 * target itself) under the session's resume policy and answers: transfer the
 * whole file, the rest of it, or nothing. The sender computes the same
 * resume checksum over its source.
 *
 * Record file (64 bytes, then E bytes, then the identity block), integers
 * little-endian:
 *    0  1  version 3             1  1  zero
 *    2  2  E: length of the encryption record that follows (0 .. 8,192)
 *    4  4  zero                  8  8  source size (bytes)
 *   16  8  contiguous bytes held: always 0 in what this receiver writes (the
 *          claim is in the identity block: a reader that does not know the
 *          block resumes nothing)
 *   24  4  low 32 bits of the source's modification time (s)
 *   28  2  checksum field A      30  2  checksum field B
 *   32 32  the source's resume checksum as the request carried it (32
 *          lower-case hexadecimal characters, or 32 zero bytes)
 *   64  E  the at-rest trailer of a file kept encrypted
 * The identity block, at 64 + E:
 *    0  4  "ZVIP"                4  2  the block's length (48 + N)
 *    6  2  N: the length of the data file's name (0: the target itself)
 *    8  8  contiguous bytes held: bytes of the data file complete from byte 0
 *   16  8  the data file's device   24  8  its inode
 *   32  8  its birth time (s; 0 where the file system keeps none)
 *   40  4  the birth time's nanoseconds   44  4  zero
 *   48  N  the data file's name in the target's folder (no terminator)
 * A record vouches only for the file it names: a regular file of this
 * process's user with one link whose device, inode and birth time are the
 * record's, found under that name beside the target. A record without the
 * block (written by an earlier version), with a malformed one, or whose file
 * is gone, moved or replaced vouches for nothing: it counts as none, and the
 * file it named is left where it is. The record is created 0600 (no other user
 * reads it, or locks it; one found with other bits is brought back to 0600 when
 * taken), never through a symbolic link, never over
 * a file that is not a regular file of this user with one link (the item then
 * goes without a record), and beside a target the receiver placed only
 * relative to the folder it holds (meta_set_sink_at). A target whose record
 * name would pass the system's limit of a name (255 bytes) gets no record: it
 * travels, but a later run cannot resume it.
 *
 * One writer per target. The item that uses a record holds an open-file
 * lock (F_OFD_SETLK, write) on it from the comparison to the item's end;
 * another item of the same target, in this process or another, finds the
 * record write-locked and is told so (META_CMP_BUSY): it neither reads the
 * record nor touches the file it names. A read lock (someone who may read the
 * record) is no transfer: the item is not held up, but as the record cannot
 * be held against other writers then, it goes without one ("Resume record %s
 * is held open by a reader: %s goes without one"; the whole file travels to a
 * file of its own). The lock goes with the record's last descriptor
 * (meta_close_zevx, meta_rm_zevx, or the process's end).
 *
 * Without a usable record, the attributes policy takes a target as complete
 * when its size is the source's and its modification time is not older than
 * the source's ("File exists but its source is newer [%s] source_mtime=%llu
 * dest_mtime=%llu" otherwise): a target that kept the source's time, or was
 * written after the source last changed, is that version; a source
 * rewritten since in place, same size, travels again. The at-rest trailer
 * of an encrypted target gives its plain size; its time is the file's.
 *
 * A record resumes a file only when the source's size and modification time
 * both equal the record's, the contiguous bytes lie within the source and
 * the data file it vouches for, the record was kept in the item's form (with an encryption
 * record for a file kept encrypted, without one for a file written in clear,
 * decrypted on arrival included: "Partial file exists but was received
 * encrypted [%s]" / "... in clear [%s]"), and, under a checksum policy, the
 * checksums are equal. A file kept encrypted resumes only under the key its
 * bytes were written with: the record's encryption record must be a whole
 * at-rest record of the source's plaintext size, and it must be the item's
 * own unless the context hands it back to a sender that encrypts now
 * (META_F_KEY_HANDBACK, meta_resumed_ear), and then only when the item's
 * record and the part's are bound to the same file (vrel_ds_item.h: the
 * identity covers the file's bytes); else
 * "Partial file exists but was encrypted with another key [%s]" and the
 * whole file travels. A
 * comparison that resumes nothing leaves the item's own encryption record in
 * the context, so that a record rewritten later names the key of the bytes
 * that follow. Any unreadable, short, wrong-version or corrupt record, and
 * one that vouches for no file, counts as none: the comparison falls back to
 * the target, so at worst the whole file travels again. A target whose
 * checksum cannot be read gives META_CMP_READ_FAILED, never "Transfer not
 * needed".
 *
 * Resume checksum: MD5 over samples of the file, as 32 lower-case
 * hexadecimal characters. Full policy: the whole file. Sparse policy: files
 * of at most 5 MiB whole; larger ones as 80 samples of 64 KiB, sample i at
 * i x (64 KiB + G) with G = (S - 5 MiB) / 79, the last sample being the
 * file's final 64 KiB. Old sparse policy: samples of 64 KiB every 64 KiB +
 * S / 79 bytes, without limit; when the next sample would start at or past
 * the end, the current one is taken as the file's final 64 KiB (or, when
 * less remains after its position, the rest where it is). Each computation
 * has its own buffer.
 *
 * Threads: a context belongs to its item; the record is written by one
 * thread at a time per file (the receiver's periodic callback or the
 * reception stop). The checksum functions keep no shared state.
 */
#ifndef VREL_META_H
#define VREL_META_H

#include <stdint.h>

#include "pvcl_types.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

struct vrel_session;
struct vrel_xfer;

/* Resume policies. */
typedef enum vrel_resume_policy {
    policy_none = 0,
    policy_attrs = 1,
    policy_sparse_csum_old = 2,
    policy_full_csum = 3,
    policy_sparse_csum = 4
} vrel_resume_policy_t;

/* Comparison results. */
enum {
    META_CMP_WHOLE = 0,       /* "Transfer whole file" */
    META_CMP_PARTIAL = 1,     /* "Transfer partial file" */
    META_CMP_NOT_NEEDED = 2,  /* "Transfer not needed" */
    META_CMP_READ_FAILED = 3, /* the target could not be read (no name) */
    META_CMP_BUSY = 4         /* another item holds the record's lock: it writes this target now */
};

/* Sizes (bytes). */
#define META_ZEVX_SIZE 64         /* the fixed part of a record */
#define META_ZEVX_VERSION 3       /* the record version */
#define META_ZEVX_EAR_MAX 8192    /* longest encryption record */
#define META_CSUM_LEN 32          /* a resume checksum text (no terminator) */
#define META_PATH_SIZE 4353       /* record path room: a 4,095-byte path, a suffix, the end */
#define META_SAMPLE 65536         /* checksum sample */
#define META_SPARSE_LIMIT 5242880 /* sparse policy: files up to this are read whole */
#define META_SPARSE_SAMPLES 80    /* sparse policy: samples of a larger file */
#define META_DEFAULT_SUFFIX ".zevx"
/* The identity block after the encryption record: its fixed part, and its largest size. */
#define META_IDENT_SIZE 48
#define META_IDENT_MAX (META_IDENT_SIZE + 255)
/* The longest name of one path component (the system's NAME_MAX). */
#define META_NAME_MAX 255
/*
 * The receiver's hidden in-progress name: META_HIDDEN_PREFIX and 16 lower-case hexadecimal
 * digits (META_HIDDEN_LEN bytes in all), made new with O_EXCL for each item that needs one.
 */
#define META_HIDDEN_PREFIX ".zevpart."
#define META_HIDDEN_LEN 25
/* Least at-rest trailer whose plaintext size and checksum can be read. */
#define META_EAR_MIN 112
/* Least tail read before the trailer is searched. */
#define META_EAR_READ_MIN 120

/* Context flags. */
#define META_F_INPROGRESS 0x01u   /* the in-progress file is used */
#define META_F_MULTISESSION 0x02u /* part of a multi-session transfer: never a record */
/* The data's file was made empty by this item (O_EXCL): the target, or the in-progress file of a
 * new target. Its size is 0 without a look, and with no resume policy no record is removed (none
 * is made). */
#define META_F_FRESH 0x04u
/* The sender encrypts the item now and takes the key of a partial file from the encryption record
 * the response hands back (meta_resumed_ear): a partial file of another key than the item's may
 * then be continued, only one bound to the item's file, whose record is bound too. Without it
 * only a partial file of the item's own key is. */
#define META_F_KEY_HANDBACK 0x08u
/* Nothing stands at the target's name, the data goes to the in-progress file: only a record
 * vouches for bytes a file left there holds; without one the whole file travels. */
#define META_F_NO_TARGET 0x10u
/* The last look at the record found it locked by another item (META_CMP_BUSY). */
#define META_F_BUSY 0x20u

/* The identity of an item's data file, as a record names it. */
typedef struct meta_ident {
    uint64_t dev;        /* device */
    uint64_t ino;        /* inode */
    int64_t btime;       /* birth time (s); 0 unknown */
    uint32_t btime_nsec; /* its nanoseconds */
    uint32_t known;      /* 1 once taken from an open file */
    char leaf[256];      /* its name beside the target; "" the target's data itself */
} meta_ident_t;

/* The resume record's fixed part, in host order. */
typedef struct meta_zevx {
    uint8_t version;          /* META_ZEVX_VERSION */
    uint8_t zero1;            /* 0 */
    uint16_t ear_len;         /* E */
    uint8_t zero2[4];         /* 0 */
    uint64_t size;            /* source size (bytes) */
    uint64_t contbytes;       /* contiguous bytes held */
    uint32_t mtime;           /* low 32 bits of the source's modification time */
    uint16_t csum_a;          /* checksum field A */
    uint16_t csum_b;          /* checksum field B */
    char csum[META_CSUM_LEN]; /* resume checksum (no terminator) */
} meta_zevx_t;

/* What the receiver knows of the source (from the request). */
typedef struct meta_src_mdata {
    uint64_t size;            /* bytes */
    uint64_t mtime;           /* s */
    uint64_t atime;           /* s */
    uint64_t ctime;           /* s; all ones when unknown */
    uint16_t ear_len;         /* length of the at-rest trailer the item carries */
    uint8_t csum_a;           /* checksum field A */
    uint8_t csum_b;           /* checksum field B */
    char csum[META_CSUM_LEN]; /* resume checksum; first byte 0 when none was sent */
} meta_src_mdata_t;

/* The resume context of one received item (heap, in the item's |meta_ctx|). */
typedef struct meta_ctx {
    const meta_src_mdata_t *src; /* source metadata (not owned) */
    uint32_t block_size;         /* bytes */
    /* Block arithmetic (own blocks, 1-based) */
    uint64_t blk_count; /* blocks of the file (a checksum block included) */
    uint64_t blks_held; /* blocks already in place */
    uint64_t blks_left; /* blocks to transfer */
    uint64_t blk_first; /* first block to transfer */
    uint64_t blk_last;  /* last block to transfer */
    /* Part of a multi-session transfer */
    uint64_t part_first;            /* first block of the part */
    uint64_t part_count;            /* blocks of the part; 0 when not a part */
    uint32_t part_last;             /* 1: the last part */
    meta_zevx_t rd_zevx;            /* the record as read */
    meta_zevx_t wr_zevx;            /* the record this receiver writes */
    uint8_t policy;                 /* vrel_resume_policy_t */
    zv_file_t *target_fd;           /* the target's handle (the item's; may be closed) */
    char target[META_PATH_SIZE];    /* the target's name */
    uint64_t disk_size;             /* the size found on disk (bytes) */
    uint64_t disk_mtime;            /* the modification time found on disk (s; 0 unknown) */
    uint32_t encrypted;             /* 1: kept encrypted, not decrypted on receipt */
    uint32_t ear_len;               /* bytes held in |ear| */
    uint8_t ear[META_ZEVX_EAR_MAX]; /* the encryption record the record file carries */
    const uint8_t *item_ear;        /* the item's own encryption record (the caller's) */
    uint32_t item_ear_len;          /* its bytes */
    uint32_t ear_of_record;         /* 1: |ear| was read from the record file */
    zv_file_t *zevx_fd;             /* the record's handle (the item's, or |zevx_own|) */
    zv_file_t zevx_own;             /* the record's handle when the item gives none */
    char zevx_path[META_PATH_SIZE]; /* the record's path */
    uint32_t zevx_mode;             /* its creation mode */
    uint32_t range;                 /* 1: a byte range */
    uint64_t range_start;           /* first byte of the range */
    uint64_t range_end;             /* the offset the range ends at (capped at the size) */
    uint32_t flags;                 /* META_F_* */
    /* Where the names lie (meta_set_sink_at): with |placed| 0 every name is a path. */
    uint32_t placed;     /* 1: the names below are taken in the folders below */
    int dir_fd;          /* the folder of the target's name, the record and the
                            in-progress file (the item's; not owned) */
    int data_fd;         /* the folder of the target's data (not owned) */
    char data_leaf[256]; /* the target's data's name in it */
    /* The data file: what this item writes (|ident|, put in every record it writes), and what
     * the record read last vouches for (|vouched_fd|, opened and checked; -1 none). */
    meta_ident_t ident;    /* the item's data file (meta_set_ident) */
    meta_ident_t rd_ident; /* the file the record read names */
    int vouched_fd;        /* that file, open read-write, while the context holds it */
    uint64_t rd_held;      /* the record's claim, read from its identity block */
} meta_ctx_t;

/* A zeroed heap context (NULL when memory runs out); meta_ctx_free closes its record and frees it.
 */
meta_ctx_t *meta_ctx_new(void);
void meta_ctx_free(meta_ctx_t *ctx);

/* Sets the resume |policy| (0..4) and the |block_size|. NULL ignored. */
void meta_set_params(meta_ctx_t *ctx, int policy, uint32_t block_size);

/* Points the context at the source metadata |src| (kept by the caller). */
void meta_set_src_mdata(meta_ctx_t *ctx, const meta_src_mdata_t *src);

/*
 * Binds the context to its target: |name| (copied) with its
 * handle |target_fd| and the record's handle |zevx_fd| (both the item's),
 * |mode| (kept for the callers: the record is made 0600 whatever the
 * target's mode), the |encrypted| flag with the first
 * |ear_len| bytes of |ear| (at most 8,192, else refused; |ear| stays the
 * caller's while the context is bound: a comparison that resumes nothing
 * copies it back over a record's), the byte range
 * (|range|, |range_start|, |range_end|) and the |inprogress| flag (the data
 * goes to a file beside the target). The record path is the name plus the
 * resume suffix (an empty configured suffix counts as ".zevx": the record
 * must never be the target itself); a name whose record name would pass 255
 * bytes gets none ("No resume record for %s: its name would be too long",
 * an empty record path). The size and modification time on disk come from
 * the target (0 when missing; a record that vouches for a file replaces them
 * with that file's); "Check local file name %s sz=%llu bl=%d (error=%d)" at
 * debug level 2. Returns 0; -1 for a name or record path too long ("error,
 * file name %s too long", "error, file name %s%s too long"), an encryption
 * record too long or NULL arguments.
 */
int meta_set_sink_mdata(meta_ctx_t *ctx, const char *name, zv_file_t *target_fd, zv_file_t *zevx_fd,
                        uint32_t mode, int encrypted, const uint8_t *ear, uint32_t ear_len,
                        int range, uint64_t range_start, uint64_t range_end, int inprogress);

/*
 * Names the target's place before meta_set_sink_mdata: the record, the
 * in-progress file and the target's name lie in the folder open on |dir_fd|
 * (by the last components of their paths), the target's data in the folder
 * open on |data_fd| as |data_leaf| (a target that is a link the receiver
 * followed; else the same folder and name). From then on every look at them,
 * the record's creation and its removal are made relative to those
 * descriptors (the receiver's rule, vrel_ds_sink_place.h), never through a
 * link in the last component. Both descriptors stay the caller's. Returns 0;
 * ENAMETOOLONG for a |data_leaf| of 256 bytes or more; EINVAL.
 */
int meta_set_sink_at(meta_ctx_t *ctx, int dir_fd, int data_fd, const char *data_leaf);

/*
 * Writes "|name||suffix|" into |buf| of |size| bytes: the in-progress name a definition's
 * partial-file suffix gives. Returns 0; -1 with "Internal error: in-progress filename NULL" for
 * a NULL |buf|, "while making in-progress file name, buffer too small, %d" when it does not fit,
 * and "in-progress file name of %s too long" (debug level 1) when its last component would pass
 * 255 bytes (the receiver then takes a hidden name, meta_make_hidden).
 */
ZV_EXPORT int vrel_make_inprogress_filename(char *buf, const char *name, size_t size,
                                            const char *suffix);

/*
 * Compares the source with the record beside the target, or with the
 * target itself, under the context's policy (see the top); fills the write
 * image and, unless the result is META_CMP_READ_FAILED, the block
 * arithmetic (|inline_csum|: the file carries one checksum block more).
 * |pvcl| is the storage instance used to find the at-rest trailer of an
 * encrypted target (NULL: the process-wide direct instance). A record that
 * claims more bytes than the target holds resumes nothing ("attributes don't
 * match", the whole file), with or without the file cache (|file_cache|, kept
 * for the callers: records claim only what the writer put on disk, the
 * cache's writes included). |*err| (may be NULL) gets the system error of a
 * failed read.
 * Returns a META_CMP_* result; META_CMP_WHOLE for NULL arguments.
 */
int meta_cmp_srcsink_mdata(pvcl_t *pvcl, meta_ctx_t *ctx, int inline_csum, int file_cache,
                           int *err);

/*
 * Opens (creating) the record read-write, locks it (see the top) and reads it: its fixed part,
 * for an encrypted item its encryption record, and its identity block; then looks for the file
 * the block names (meta_vouch). Returns 1 for a valid record that vouches for its file (open in
 * |vouched_fd|, its size and time in the disk figures), else 0: multi-session item, no record
 * name, open or read failure, empty, short, wrong-version or corrupt record, no identity block,
 * no such file (each logged as described at the top of vrel_meta.cpp), and a record another
 * item holds locked (META_F_BUSY set; nothing read). The record stays open and locked for
 * meta_update_zevx. A link, a file with another name, another user's file, anything but a
 * regular file, and a file whose bytes are no record (meta_looks_like_record) at the record's
 * name is left as it is: the item goes without a record ("Resume record %s is not this
 * receiver's: the file goes without one"). A record removed by the item
 * that held it while this one waited for its lock is let go and made anew.
 */
int meta_open_zevx(meta_ctx_t *ctx);

/*
 * Whether the file the record read names (|rd_ident|) is the one it was written for: opened
 * beside the target (the name; "" the target's data), never through a link, a regular file of
 * this process's user with one link and the record's device, inode and birth time. Returns 1
 * with it open in |vouched_fd| and its size and time in the disk figures; 0 otherwise ("Resume
 * record of %s vouches for no file (%s)" at debug level 1), leaving the file as it is.
 */
int meta_vouch(meta_ctx_t *ctx);

/*
 * Takes the descriptor of the vouched file out of the context (-1 when none): the caller owns
 * it from now on.
 */
int meta_take_vouched(meta_ctx_t *ctx);

/*
 * Records the identity of the item's data file open on |fd| (statx: device, inode, birth time)
 * and its name |leaf| beside the target ("" or NULL: the target's data itself): what every
 * record this context writes from now on names. 0 or the statx error.
 */
int meta_set_ident(meta_ctx_t *ctx, int fd, const char *leaf);

/*
 * The identity of the file open on |fd| into |out| (|leaf| left as it is). 0 or the error.
 */
int meta_ident_of_fd(int fd, meta_ident_t *out);

/*
 * Whether |leaf| in the folder open on |dir| (not followed) is the file of |id| (device and
 * inode): 1 yes, 0 no (another file, nothing, or it cannot be looked at).
 */
int meta_ident_at(int dir, const char *leaf, const meta_ident_t *id);

/* meta_open_own: what stood at the name. */
enum {
    META_OWN_KEPT = 0, /* this receiver's own file, opened as it is */
    META_OWN_MADE = 1  /* nothing stood there: made new and empty */
};

/*
 * Opens |leaf| in the folder open on |dir| (AT_FDCWD: |leaf| is a path) read-write as a file
 * of the receiver's own beside a target (a resume record), never through a link: an existing
 * regular file that this process's user owns and that has no other name (one link) is opened
 * as it is; nothing at the name gives a new empty file made with O_EXCL and |mode|. Whatever
 * else stands there (a symbolic link, a file with other names, another user's file, a special
 * file) is left as it is: -1 with EEXIST. |*what| (may be NULL) gets META_OWN_*. Returns the
 * descriptor (close-on-exec); -1 with errno: that of the open (EISDIR for a folder at the
 * name, EACCES, EMFILE, ENAMETOOLONG, ...) or EEXIST.
 */
int meta_open_own(int dir, const char *leaf, unsigned mode, int *what);

/*
 * Makes a new, empty in-progress file under a hidden name of its own in the folder open on
 * |dir| (META_HIDDEN_PREFIX and 16 hexadecimal digits drawn for it; a name taken already is
 * never opened: another is drawn), O_CREAT | O_EXCL | O_NOFOLLOW with |mode|, and writes its
 * name into |leaf| (at least META_HIDDEN_LEN + 1 bytes). Returns the descriptor; -1 with errno
 * (EEXIST after 8 names all taken).
 */
int meta_make_hidden(int dir, unsigned mode, char *leaf);

/* Draws a hidden name as meta_make_hidden does into |leaf| (META_HIDDEN_LEN + 1 bytes), without
 * making anything under it. NULL is ignored. */
void meta_draw_hidden(char *leaf);

/* Whether |name| (a last component) has the form of a hidden in-progress name. */
int meta_is_hidden_name(const char *name);

/*
 * Whether the |len| bytes at |raw| (the start of a file at a record's name) are a resume record
 * this receiver may take as its own: none (a record made but not yet written), or a fixed part
 * of a record of a known version (1 to 3) with its zero fields zero and an encryption record of
 * at most 8,192 bytes. Anything else is a user's file named like a record: never read as one,
 * rewritten or removed. 1 or 0.
 */
int meta_looks_like_record(const uint8_t *raw, size_t len);

/*
 * Reads a record's claim and the data file's name from its |len| bytes at |raw| (any version
 * 3 record with an identity block): 1 with |*held| and |leaf| (256 bytes), 0 when it has no
 * well-formed block. For the sender's look at a receiver's leftovers, and for tests.
 */
int meta_record_ident(const uint8_t *raw, size_t len, uint64_t *held, char *leaf);

/*
 * Encodes the identity block of |id| with the claim |held| into |out| (META_IDENT_MAX bytes):
 * returns its length.
 */
size_t meta_ident_encode(const meta_ident_t *id, uint64_t held, uint8_t *out);

/*
 * Rewrites the record of the file of |xfer| (its item's context) from what
 * the disk writer has written: with w = |xfer->disk_cont8block| whole bitmap
 * bytes, the contiguous bytes become (8w - 1) x B (never above the source
 * size); blocks received but not yet on disk never count. The record is
 * written in one positioned write (fixed part, encryption record, identity
 * block of |ident|) from a copy of the write image (which is not changed), so
 * the disk writer and the receiver may both call it. Returns 0 (also without
 * a context or an open record); -1 when the write fails ("Error updating zevx
 * information (error=%d)").
 */
int meta_update_zevx(struct vrel_xfer *xfer);

/*
 * Brings the open record back to claiming no byte (contiguous bytes 0 in the
 * write image and on disk): the next comparison then resumes from the file's
 * first byte. For a file whose bytes on disk cannot be trusted (they failed
 * the file's checksum, their close failed, the file is shorter than the
 * claim); the record still marks the file as this receiver's partial file.
 * Returns 0 (also without a context or an open record); -1 when the write
 * fails ("Error updating zevx information (error=%d)").
 */
int meta_clear_zevx(meta_ctx_t *ctx);

/* Closes the record ("error closing zevx file err= %d" at debug level 2). */
void meta_close_zevx(meta_ctx_t *ctx);

/*
 * Deletes the record, then closes it (its lock held until the name is gone): only while its
 * name still leads to the record this context holds open ("Remove zevx file %s" at debug level
 * 2; a failure under a non-zero policy logs "Error removing zevx file %s (%s)"). One this
 * context did not open (a record an earlier run left, the item now without a resume policy) is
 * opened as meta_open_own keeps a file, read and locked first: a record another item holds, and
 * anything that is not a record of this receiver's (meta_looks_like_record), stays. A fresh target
 * without a resume policy (META_F_FRESH) has no record to delete.
 */
void meta_rm_zevx(meta_ctx_t *ctx);

/*
 * Binds the data receiver's record |xfer| to |ctx|: blocks left to receive
 * and to write, bytes already in place, the first own block (held + 1), the
 * bytes written so far (the contiguous bytes) and bits 0 .. held of the
 * received-block bitmap with its count of whole bytes (also the disk
 * writer's count: the held blocks are on disk already). The split-part
 * figures stay in the context (the record has no place for them). Returns
 * 0; EINVAL for NULL arguments or a bitmap too small for the held blocks.
 */
int meta_init_xfer(struct vrel_xfer *xfer, meta_ctx_t *ctx);

/* The block arithmetic of the context (|inline_csum|: one checksum block more). */
void meta_calc_blocks(meta_ctx_t *ctx, int inline_csum);

/*
 * The resume checksum of the first |size| bytes of the open |file| under
 * |policy| into |out| (32 characters, no terminator). |out| starts as 32
 * '0' characters; policies 0 and 1 return 0 with it. Returns 0 (also when
 * the file ends before |size|: "Checksum calculation error: requested size
 * is larger than the file %llu>%llu", the digest of what was read); -1 with
 * |*err| when a seek or read fails ("Checksum error: can't seek to
 * beginning of file (error=%d)", "Checksum error: can't seek to %llu
 * (error=%d)", "Checksum error: can't read file (error=%d)") or memory or
 * the digest fails. |err| may be NULL.
 */
int meta_calc_csum(zv_file_t *file, uint64_t size, int policy, char *out, int *err);

/* As meta_calc_csum over |path| ("Checksum error: can't open file %s, err:%d", out all '0', -1). */
int meta_fcalc_csum(const char *path, uint64_t size, int policy, char *out, int *err);

/*
 * The sender's resume checksum by the session's resume policy: below 2 the
 * out text is 32 zero bytes (0); above 4 nothing is written (0); 2 to 4
 * compute through |file| when it is open, else through |path|. Logs
 * "resume policy %d" at debug level 2 and "checksum for file [%s]: %.32s"
 * at debug level 1. Returns as meta_calc_csum.
 */
int meta_calc_file_csum(const char *path, zv_file_t *file, uint64_t size,
                        struct vrel_session *session, char *out, int *err);

/* memcmp of two 32-byte checksums. */
int meta_csum_compare(const char *a, const char *b);

/* The 16-byte |digest| as 32 lower-case hexadecimal characters into |out| (no terminator). */
void meta_md5_to_text(const uint8_t *digest, char *out);

/*
 * Finds the at-rest trailer at the end of the file |path| of |size| bytes
 * through |pvcl| (NULL: the direct instance): reads the last min(size,
 * 8,192) bytes, walks back over records ending with b1 0b b1 0b to the
 * at-rest record, and moves the chain to the start of |out| (8,192 bytes)
 * with its length at |*len|. Returns 1 when found, else 0 (read failure or
 * fewer than 120 bytes: "cannot read content-protection parameters in file
 * %s, err=%d len=%zu"; a record length beyond the bytes or below its own
 * tail: "corrupt content-protection parameters on file %s"; none: "no
 * content-protection parameters found on file %s" at debug level 1).
 */
int meta_extract_crypto(pvcl_t *pvcl, const char *path, uint64_t size, uint8_t *out, uint32_t *len);

/*
 * The same from the file open on |fd| (read at offsets; the descriptor's position does not
 * move), for a file already opened and checked where it lies: what a link swapped in on its
 * path since leads to is never read. |path| names the file in the log lines only (may be
 * NULL). Returns 1 when found, else 0, with the log lines of meta_extract_crypto.
 */
int meta_extract_crypto_fd(int fd, const char *path, uint64_t size, uint8_t *out, uint32_t *len);

/*
 * The encryption record of the partial file the last comparison of |ctx| resumes, for a context
 * with META_F_KEY_HANDBACK: its bytes are continued under the record's key, so the sender must
 * encrypt the rest with it. 1 with |*ear| (the context's, valid until its next comparison or
 * binding) and |*len|; 0 when the comparison resumes no byte of such a file (the item's own key
 * then holds). NULL arguments give 0.
 */
int meta_resumed_ear(const meta_ctx_t *ctx, const uint8_t **ear, uint32_t *len);

/* The two comparison paths of meta_cmp_srcsink_mdata (with the record; with the target). */
int meta_cmp_attrs_csum(meta_ctx_t *ctx, int file_cache);
int meta_cmp_attrs(pvcl_t *pvcl, meta_ctx_t *ctx, int *err);

/* "Transfer whole file", "Transfer partial file", "Transfer not needed"; NULL otherwise. */
const char *meta_cmp_res2str(int result);

/* Encodes |z| into the 64 record bytes |out| / decodes them (little-endian fields). */
void meta_zevx_encode(const meta_zevx_t *z, uint8_t *out);
void meta_zevx_decode(const uint8_t *in, meta_zevx_t *z);

/* As dummy_link_libvrel (vrel_ctlsched.h), for the metadata module: does nothing. */
void dummy_link_libvrelmeta(void);

ZV_END_DECLS

#endif /* VREL_META_H */
