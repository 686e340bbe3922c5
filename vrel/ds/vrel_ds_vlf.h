/*
 * vrel_ds_vlf.h - the per-file metadata component of data-session messages.
 *
 * A request, a response and an item notification end with one session TLV
 * of type 256 (always the long header: 0x81 0x00, be16 value length + 4)
 * whose value is a sequence of inner TLVs, every one with the long header
 * {0x80 | type >> 8, type & 0xff, be16 value length + 4}:
 *
 *   257  raw bytes (never written here; kept by the component)
 *   258  u64 (never written here)          259  u64 (never written here)
 *   260  u32 link-target length            261  link target with its NUL
 *   262  the at-rest record (see below)    263  u64 first byte of a range
 *   264  u64 last byte of a range          265  u32 option word
 *   266  u32 owner uid                     267  u32 owner gid
 *   268  u32 mode                          269  u64 access time
 *   270  u64 change time                   271  message text with its NUL
 *   272  serialised metadata collection (zvmeta TLV form; requests only)
 *
 * Written in the order 272 (request) or 271 (item notification), 260/261,
 * 262, 263/264, 265, 266/267, 268, 269, 270, each under its condition (see
 * enc_vrel_ds_vlf_comp). Integers are big-endian.
 *
 * TLV 262 differs from the others: its header is 0x81 0x06 followed by a
 * 16-bit field whose top bit is set and whose low 15 bits give the value
 * length without the header. A record built by a sender is 120 bytes:
 * u64 plaintext size, 16-byte nonce, a key slot of three 16-byte fields,
 * the 32-byte resume checksum, four u16 (checksum fields A and B, 1, 1),
 * then the trailer: a copy of the TLV's header (0x81 0x06 0x80 0x78) and
 * the bytes B1 0B B1 0B. A sender that knows the file key follows it with
 * the 72-byte binding sub-record, which ties the record to the file it was
 * made for: the 32-byte identity of the file (vrel_ds_ear_bind_id), a
 * 32-byte MAC under the file key over the nonce and that identity
 * (vrel_ds_ear_bind_mac), and the trailer 0x81 0x08 0x80 0x48 B1 0B B1 0B.
 * A stored record may be a chain of such sub-records; each sub-record whose
 * header bytes are 0x81 0x07 is a further key slot, one whose header bytes
 * are 0x81 0x08 and whose length is 72 the binding; readers step over
 * sub-records of other kinds.
 *
 * Peer input. The decoder checks every header and every value against the
 * bytes it was given before it reads, copies or allocates: an entry that
 * runs past the component ends the walk; integer entries must have exactly
 * their width; a link target is bounded to VREL_DS_LINK_MAX bytes, always
 * terminated, and must be exactly as long as TLV 260 announced (a NUL inside
 * it is refused); a length whose target is missing, refused or of another
 * length is refused at the end of the walk, and then neither is kept (the
 * length 0, the target empty); an at-rest record longer than VREL_DS_EAR_STORED_MAX (the
 * smallest buffer the record travels through: the resume record beside a
 * partial file), or one whose plain size is above 2^63 - 1, is refused and
 * nothing of it is kept; a message text is
 * copied with a terminator. A refused or unknown entry is logged with
 * "possible malicious attack", skipped, and makes the result -1 while the
 * walk goes on where that is safe.
 *
 * Threads: no state is kept between calls; a component belongs to the thread
 * that holds its message.
 */
#ifndef VREL_DS_VLF_H
#define VREL_DS_VLF_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zvmeta.h"

ZV_BEGIN_DECLS

/* Types of the component and its entries. */
enum {
    VREL_DS_VLF_COMP = 256,     /* the outer entry */
    VREL_DS_VLF_RAW = 257,      /* raw bytes */
    VREL_DS_VLF_U64A = 258,     /* first u64 */
    VREL_DS_VLF_U64B = 259,     /* second u64 */
    VREL_DS_VLF_LINK_LEN = 260, /* u32 link-target length */
    VREL_DS_VLF_LINK = 261,     /* link target with its NUL */
    VREL_DS_VLF_EAR = 262,      /* at-rest record */
    VREL_DS_VLF_RANGE_FIRST = 263,
    VREL_DS_VLF_RANGE_LAST = 264,
    VREL_DS_VLF_OPTION = 265, /* u32 option word */
    VREL_DS_VLF_UID = 266,
    VREL_DS_VLF_GID = 267,
    VREL_DS_VLF_MODE = 268,
    VREL_DS_VLF_ATIME = 269,
    VREL_DS_VLF_CTIME = 270,
    VREL_DS_VLF_MSG = 271, /* message text */
    VREL_DS_VLF_META = 272 /* serialised metadata collection */
};

/* Longest link target (bytes, without the terminator). */
#define VREL_DS_LINK_MAX 2048
/* Size of an at-rest record built by a sender, without its binding (bytes). */
#define VREL_DS_EAR_RECORD_SIZE 120
/* Size of the binding sub-record (bytes), and of its identity and its MAC. */
#define VREL_DS_EAR_BIND_SIZE 72
#define VREL_DS_EAR_BIND_ID_SIZE 32
#define VREL_DS_EAR_BIND_MAC_SIZE 32
/* Largest record a sender builds: the record and its binding (bytes). */
#define VREL_DS_EAR_BUILT_MAX (VREL_DS_EAR_RECORD_SIZE + VREL_DS_EAR_BIND_SIZE)
/* Bytes of the fixed part of an at-rest record that a reader needs. */
#define VREL_DS_EAR_FIXED_SIZE 112
/* Longest at-rest record kept (bytes): the room of the resume record. */
#define VREL_DS_EAR_STORED_MAX 8192
/* Most key slots recorded of one at-rest record. */
#define VREL_DS_EAR_SLOTS_MAX 32
/* Value offset of the first key slot. */
#define VREL_DS_EAR_FIRST_SLOT 24
/* Largest serialised metadata collection carried (bytes). */
#define VREL_DS_VLF_META_MAX 65535u
/* Largest buffer tried when serialising metadata (bytes). */
#define VREL_DS_VLF_META_TRY_MAX 65536u

/* Attribute flag bits (u64 at request offset 24). */
#define VREL_DS_ATTR_MODE 0x08ull    /* mode repeated in TLV 268 */
#define VREL_DS_ATTR_OWNER 0x80ull   /* uid and gid in TLVs 266/267 */
#define VREL_DS_ATTR_OPTION 0x100ull /* option word in TLV 265 */
#define VREL_DS_ATTR_ATIME 0x200ull  /* access time in TLV 269 */
#define VREL_DS_ATTR_CTIME 0x400ull  /* change time in TLV 270 */
#define VREL_DS_ATTR_ITEM40 0x800ull /* mirrors item flag 0x40 */

/* Item flag bits (request byte 17). */
#define VREL_DS_ITEM_FILE 0x01
#define VREL_DS_ITEM_DIR 0x02
#define VREL_DS_ITEM_LINK 0x04
#define VREL_DS_ITEM_OTHER 0x08
#define VREL_DS_ITEM_MARK10 0x10
#define VREL_DS_ITEM_MARK20 0x20
#define VREL_DS_ITEM_ATTR800 0x40

/* The at-rest record of a file (decoded fields). */
typedef struct vrel_ds_ear_record {
    uint64_t plain_size;                         /* plaintext size of the file (bytes) */
    uint8_t nonce[16];                           /* the file's nonce */
    uint8_t slot[3][16];                         /* first key slot: three 16-byte fields */
    uint8_t csum[32];                            /* resume checksum (32 hex characters) */
    uint16_t words[4];                           /* checksum fields A and B, then 1 and 1 */
    uint32_t present;                            /* 1 when a record was built or received */
    uint32_t slot_count;                         /* key slots recorded in |slot_off| */
    uint32_t slot_off[VREL_DS_EAR_SLOTS_MAX];    /* value offsets of the key slots */
    uint32_t bound;                              /* 1 when the record carries a binding */
    uint8_t bind_id[VREL_DS_EAR_BIND_ID_SIZE];   /* the identity of the file it was made for */
    uint8_t bind_mac[VREL_DS_EAR_BIND_MAC_SIZE]; /* MAC over the nonce and that identity */
} vrel_ds_ear_record_t;

/*
 * The file attribute record that a request or response carries (the fixed
 * fields of the request and what the component adds).
 */
typedef struct vrel_ds_file_attr {
    uint8_t version;                        /* request version byte (sent as 0) */
    uint8_t item_flags;                     /* VREL_DS_ITEM_* */
    uint64_t attr_flags;                    /* VREL_DS_ATTR_* */
    uint64_t size;                          /* file size (bytes) */
    uint64_t reserved;                      /* sent as 0 */
    uint64_t mtime;                         /* modification time (s) */
    uint32_t mode;                          /* type and permission bits */
    uint8_t csum_a;                         /* checksum field A (resume record) */
    uint8_t csum_b;                         /* checksum field B */
    char resume_csum[32];                   /* 32 hex characters or zero bytes (no terminator) */
    uint32_t link_len;                      /* link-target length (TLV 260) */
    char link_target[VREL_DS_LINK_MAX + 1]; /* link target, always terminated */
    vrel_ds_ear_record_t ear;               /* the at-rest record */
    uint32_t ear_stored_len;                /* bytes in |ear_stored|; 0 none */
    /* The record's value as received, in a room of VREL_DS_EAR_STORED_MAX bytes taken on first
     * use (vrel_ds_ear_stored_room); NULL before. */
    uint8_t *ear_stored;
    uint32_t range;       /* 1 when a byte range is given */
    uint64_t range_first; /* first byte */
    uint64_t range_last;  /* last byte; all ones: to the end */
    uint32_t uid;         /* owner */
    uint32_t gid;         /* group */
    uint32_t option;      /* option word (TLV 265) */
    uint64_t atime;       /* access time (s) */
    uint64_t ctime;       /* change time (s); all ones when absent */
} vrel_ds_file_attr_t;

/* The in-memory component. */
typedef struct vrel_ds_vlf_comp {
    uint16_t type;       /* 256 after encoding or decoding */
    uint16_t len;        /* value length */
    uint8_t *raw;        /* TLV 257 value (heap, owned), or NULL */
    uint32_t raw_len;    /* its bytes */
    char *msg;           /* TLV 271 text (heap, owned, terminated), or NULL */
    zvmeta_coll_t *meta; /* metadata collection (owned), or NULL */
    uint64_t u64a;       /* TLV 258 */
    uint64_t u64b;       /* TLV 259 */
} vrel_ds_vlf_comp_t;

/*
 * Writes the component of message type |msg_type| (16 request, 17 response,
 * 23 item notification) into |out| of |size| bytes (at most 65535 are used)
 * from |comp| and, when given, the attribute record |attr|:
 *  - request with a non-empty collection: TLV 272, serialised in buffers of
 *    4096 bytes doubled up to 65536 (left out with a log line when it does
 *    not serialise, reaches 65535 bytes, or does not fit the space left);
 *  - item notification with a text: TLV 271 (cut to the space left);
 *  - with |attr|: 260/261 for a symbolic link with a target; 262 when the
 *    at-rest record is present (the stored copy when one is kept, else the
 *    120-byte record); 263/264 with a range; 265 with attribute flag 0x100
 *    and a non-zero word; 266/267 with 0x80; 268 with 0x08; 269 with 0x200;
 *    270 with 0x400.
 * An inner entry that does not fit is left out (logged). |*out_len| gets the
 * value length + 4; |comp->type| and |comp->len| are set.
 * Returns 0; -1 only for NULL |out|, |comp| or |out_len|, or |size| below 4
 * (then nothing is written and |*out_len| is 0 when given).
 */
int enc_vrel_ds_vlf_comp(int msg_type, uint8_t *out, size_t size, vrel_ds_vlf_comp_t *comp,
                         const vrel_ds_file_attr_t *attr, size_t *out_len);

/*
 * Reads the component at |buf| (|len| bytes) of message type |msg_type| into
 * |comp| and, when given, |attr|. |server| and |ear| are the decoding side's
 * server flag and at-rest encryption flag: the fixed fields of an at-rest
 * record are parsed only by a client or by a side that encrypts at rest;
 * the record's value is kept in every case (when it fits). TLV 272 is read
 * only in a request (into a new collection that replaces |comp->meta|);
 * without |attr| TLVs 260 to 270 are skipped. Values already in |comp| (raw
 * bytes, text) are replaced, the old ones freed.
 * |*out_len| gets the component's declared length (value + 4), or 0 when
 * even the outer header could not be read.
 * Returns 0; -1 when the outer entry is not type 256 ("Unknown vrel ds tag
 * %u"), runs past |len|, or an inner entry is unknown, malformed or refused
 * (what was decoded stays, except that a refused link leaves both
 * |attr->link_len| and |attr->link_target| empty); -1 for NULL |buf|,
 * |comp| or |out_len|.
 */
int dec_vrel_ds_vlf_comp(int server, int ear, int msg_type, const uint8_t *buf, size_t len,
                         vrel_ds_vlf_comp_t *comp, vrel_ds_file_attr_t *attr, size_t *out_len);

/* Frees what |comp| owns (raw bytes, text, collection) and clears it. NULL is ignored. */
ZV_EXPORT void vrel_ds_vlf_comp_clear(vrel_ds_vlf_comp_t *comp);

/*
 * Builds the 120-byte at-rest record of |attr->ear| (and |attr|'s checksum
 * fields) into |out|, which holds at least VREL_DS_EAR_RECORD_SIZE bytes.
 * Returns the bytes written (120); 0 for NULL arguments.
 */
ZV_EXPORT size_t vrel_ds_vlf_ear_build(const vrel_ds_file_attr_t *attr, uint8_t *out);

/*
 * Builds the record a sender sends: the 120-byte record, followed by its
 * binding sub-record when |attr->ear.bound|, into |out|, which holds at least
 * VREL_DS_EAR_BUILT_MAX bytes. Returns the bytes written (120 or 192); 0 for
 * NULL arguments.
 */
ZV_EXPORT size_t vrel_ds_vlf_ear_build_bound(const vrel_ds_file_attr_t *attr, uint8_t *out);

/*
 * Finds the binding sub-record in the |len| bytes of an at-rest record (or
 * chain) at |rec|, walking its sub-records back from the end as far as their
 * trailers carry the magic. 1 with its identity copied to |id| and its MAC to
 * |mac| (either may be NULL); 0 when the record carries none (made by a
 * sender that binds none) or for NULL |rec|.
 */
ZV_EXPORT int vrel_ds_vlf_ear_binding(const uint8_t *rec, size_t len, uint8_t *id, uint8_t *mac);

/* ---- Metadata of a file ----------------------------------------------- */

/*
 * Frees any collection of |comp| and captures the metadata of the file at
 * |path| (zvmeta_read). Returns 1 when a non-empty collection was loaded and
 * kept ("Meta data of '%s' loaded"), else 0 ("No meta data loaded of '%s'";
 * failures other than EUNIMPL: "Failed[%d] to load meta data of '%s'").
 * NULL or empty |path|: nothing done, 0.
 */
ZV_EXPORT int vrel_ds_vlf_meta_load(vrel_ds_vlf_comp_t *comp, const char *path);

/*
 * The same from the file's metadata side file (zvmeta_read_metafile):
 * "Meta data of '%s' loaded from file"; "Nothing loaded from metafile of
 * '%s'"; failures other than ENOENT: "Failed[%d] to load matafile of '%s'".
 */
ZV_EXPORT int vrel_ds_vlf_metafile_load(vrel_ds_vlf_comp_t *comp, const char *path);

/*
 * Applies the collection of |comp| to the file at |path| (zvmeta_write).
 * Returns 1 on success ("Meta data of '%s' saved"), else 0 ("Failed[%d] to
 * save meta data of '%s'"). Nothing to apply or NULL/empty |path|: 0.
 */
ZV_EXPORT int vrel_ds_vlf_meta_save(vrel_ds_vlf_comp_t *comp, const char *path);

/*
 * Writes the collection of |comp| to the side file of |path|
 * (zvmeta_write_metafile): 1 ("Meta data of '%s' saved to file"), else 0
 * ("Failed[%d] to save metafile of '%s'").
 */
ZV_EXPORT int vrel_ds_vlf_metafile_save(vrel_ds_vlf_comp_t *comp, const char *path);

/*
 * As vrel_ds_vlf_meta_save, on the file or folder open on |fd| (also a path
 * descriptor; zvmeta_write_fd); |shown| names it in the log lines.
 */
int vrel_ds_vlf_meta_save_fd(vrel_ds_vlf_comp_t *comp, int fd, const char *shown);

/*
 * As vrel_ds_vlf_metafile_save, with the side file of |name| made in the
 * folder open on |dir_fd| (zvmeta_write_metafile_at); |shown| names the file
 * in the log lines.
 */
int vrel_ds_vlf_metafile_save_at(vrel_ds_vlf_comp_t *comp, int dir_fd, const char *name,
                                 const char *shown);

/* 1 when the file at |path| has metadata (loaded into a scratch component and freed). */
ZV_EXPORT int vrel_ds_vlf_meta_exists(const char *path);

/* 1 when the side file of |path| holds metadata. */
ZV_EXPORT int vrel_ds_vlf_metafile_exists(const char *path);

/* Frees the collection of |comp| (the pointer cleared). NULL is ignored. */
ZV_EXPORT void vrel_ds_vlf_meta_clear(vrel_ds_vlf_comp_t *comp);

/*
 * The room of |attr|'s stored at-rest record (VREL_DS_EAR_STORED_MAX bytes), taken when first
 * asked for; NULL when memory is short. Only files encrypted at rest need one: held in every
 * request and response, two such rooms were more than half an item record.
 */
uint8_t *vrel_ds_ear_stored_room(vrel_ds_file_attr_t *attr);

/* Gives back |attr|'s room (none stored after it). Whoever holds a decoded record calls it. */
void vrel_ds_ear_stored_release(vrel_ds_file_attr_t *attr);

ZV_END_DECLS

#endif /* VREL_DS_VLF_H */
