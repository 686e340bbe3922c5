/*
 * vrel_session_def.h - the session definition: what one session transfers
 * and how.
 *
 * A client fills a vrel_session_def_t from the application's parameters
 * before the session starts; a server creates an empty one with the
 * defaults and fills it from the peer's OpenSession request. The session
 * record points to its definition and frees it at the end
 * (vrel_session_fini). The layout below is a contract with the
 * data-session layer and the session services, which read and set these
 * fields directly; fields are in the order the system defines, the last
 * group holding what only the layers above use.
 *
 * Every text (char *) is owned by the definition and freed by
 * vrel_session_def_cleanup unless its comment says otherwise. Texts come
 * from the C allocator (strdup/malloc); the definition itself from the
 * engine's memory hooks (vrel_mem.h).
 *
 * Source paths travel in chunks. The client packs the next run of paths of
 * its source list into the packed TLV buffer (build_pathchunk) for the
 * OpenSession request and later AddPath PDUs; both ends keep the paths of
 * a chunk in one of two path-chunk slots.
 *
 * Threads: a definition belongs to the thread that drives its session; the
 * add-path thread of a chunked client session fills the packed TLV buffer
 * under the work loop's add-path mutex (state byte |addpath_state|).
 */
#ifndef VREL_SESSION_DEF_H
#define VREL_SESSION_DEF_H

#include <stdint.h>
#include <stdio.h>

#include "vrel_rateparams_types.h"
#include "zv_defs.h"
#include "zv_sockaddr.h"

ZV_BEGIN_DECLS

/* Directions. */
#define VREL_DIR_NONE 0
#define VREL_DIR_SEND 1
#define VREL_DIR_RECV 2
#define VREL_DIR_BWMEAS 3

/* Defaults. */
#define VREL_DEF_SSH_PORT 22
#define VREL_DEF_UDP_PORT 33001
#define VREL_DEF_MAX_REX 240
#define VREL_DEF_DGRAM_SIZE 1492
#define VREL_DEF_MAX_SOCK_BUF 10485760u
#define VREL_DEF_XOPT_FLAGS 0x10u
#define VREL_DEF_BW_OBS_LEN 50
#define VREL_DEF_BW_PROBE_RATE 100
#define VREL_DEF_PIPELINE_DEPTH 32

/* Sizes. */
#define VREL_TOKEN_PATHS_SIZE 65536   /* token path buffer (bytes) */
#define VREL_ADDPATH_BUF_SIZE 65536   /* packed TLV buffer (bytes) */
#define VREL_PATTERNS_MAX 32          /* in/exclude patterns */
#define VREL_PATHCHUNK_SLOTS 2        /* path-chunk slots */
#define VREL_PATHCHUNK_MAX_PATHS 1000 /* paths of one chunk without a token */
#define VREL_CMDLINE_MAX_BUFS 16385   /* most paths of one chunk */
#define VREL_SERVER_SOURCES_MAX 6549  /* most paths of one received list */
#define VREL_SUBCHUNK_TOKEN_SIZE 128  /* the current token piece's text (bytes) */

/* States of a path-chunk slot. */
#define VREL_PATHCHUNK_EMPTY 0
#define VREL_PATHCHUNK_FILLING 1
#define VREL_PATHCHUNK_READY 2

/*
 * States of the packed TLV buffer (|addpath_state|): free for the next
 * chunk to be packed, or packed into an AddPath PDU that waits to be sent.
 */
#define VREL_ADDPATH_BUF_FREE 0
#define VREL_ADDPATH_BUF_PACKED 2

/*
 * Job-size pre-calculation modes (|precalc|; the configuration's
 * file_system/pre_calculate_job_size "any", "no" and "yes" have the same
 * values).
 */
#define VREL_PRECALC_CONFIGURED 0 /* as the configuration says */
#define VREL_PRECALC_NO 1
#define VREL_PRECALC_YES 2

/* Bits of the create policy (|create_policy|, TLV 72) that a receiver applies. */
#define VREL_CREATE_TIMES 0x1u     /* times as the time policy says (and the parent's time) */
#define VREL_CREATE_HIERARCHY 0x8u /* the destination folder is made with its parents */
#define VREL_CREATE_OWNER 0x20u    /* the source's owner */
#define VREL_CREATE_GROUP 0x40u    /* the source's group */

/* Bits of the time policy (|time_policy|, TLV 156): which times travel and are kept. */
#define VREL_TIME_MTIME 0x1u
#define VREL_TIME_ATIME 0x2u
#define VREL_TIME_CTIME 0x4u

/* xopt_flags bits. */
#define VREL_XOPT_SYMLINK_SKIP 0x4u
#define VREL_XOPT_SYMLINK_CREATE 0x8u
#define VREL_XOPT_SYMLINK_FOLLOW 0x10u
#define VREL_XOPT_ENCRYPT 0x40u
#define VREL_XOPT_DECRYPT 0x80u
#define VREL_XOPT_ANY_BLOCKSIZE 0x100u
#define VREL_XOPT_DISCARD 0x400u /* a receiver counts blocks written and leaves files untouched */
#define VREL_XOPT_CHUNKED 0x800u
#define VREL_XOPT_SRC_REMOVE 0x10000u     /* the sender removes each source once it was sent */
#define VREL_XOPT_SRC_EMPTY_DIRS 0x20000u /* ... and at the end the folders they left empty */
#define VREL_XOPT_LINK_FORCE 0x40000u     /* a link may replace a regular file */
#define VREL_XOPT_FILE_SUPPLANT 0x80000u  /* a regular file replaces a link to one */
#define VREL_XOPT_ALL_POLICIES 0x100000u
#define VREL_XOPT_FOLLOW_WIDE 0x800000u
#define VREL_XOPT_SRC_ARCHIVE 0x1000000u /* the sender moves each sent source to archive_dir */
#define VREL_XOPT_SRC_ANY (VREL_XOPT_SRC_REMOVE | VREL_XOPT_SRC_EMPTY_DIRS | VREL_XOPT_SRC_ARCHIVE)
#define VREL_XOPT_XATTR_SET 0x2000000u
#define VREL_XOPT_XATTR_LOCAL_META 0x4000000u
#define VREL_XOPT_XATTR_REMOTE_META 0x8000000u
#define VREL_XOPT_ACL_SET 0x10000000u
#define VREL_XOPT_ACL_LOCAL_META 0x20000000u
#define VREL_XOPT_ACL_REMOTE_META 0x40000000u
#define VREL_XOPT_NO_EAR_SETUP 0x80000000u

/*
 * Overwrite policies (|overwrite|). ALWAYS and NEVER are whole values; any
 * other policy is a set of the two bits, and 0 counts as DIFFER: a server
 * stores it so on accept, a client at the start of its open.
 */
#define VREL_OVERWRITE_DIFFER 0x01u /* overwrite when the files differ (resume comparison) */
#define VREL_OVERWRITE_NEWER 0x02u  /* overwrite only a target older than the source */
#define VREL_OVERWRITE_NEVER 63u    /* never overwrite an existing target */
#define VREL_OVERWRITE_ALWAYS 255u  /* always overwrite, without comparing */

/* Peer log flags (TLV 14). */
#define VREL_PEER_LOG_VERBOSE 0x1
#define VREL_PEER_LOG_DEBUG 0x2

struct vrel_session;

/* One path-chunk slot. */
typedef struct vrel_pathchunk {
    uint8_t state;     /* VREL_PATHCHUNK_* */
    uint32_t count;    /* paths in |paths| */
    char **paths;      /* NULL-terminated array of owned path texts (engine allocation), or NULL */
    uint32_t capacity; /* entries |paths| holds (terminator included); 0 while NULL */
} vrel_pathchunk_t;

/* Called by open when the peer's UDP port differs from the configured one. */
typedef void (*vrel_proxy_cb_t)(struct vrel_session *session);

/* The session definition. */
typedef struct vrel_session_def {
    /* Direction and path chunks */
    uint8_t direction;        /* VREL_DIR_* */
    char *token_paths;        /* 65,536-byte buffer, created when a head token arrives:
                                 received paths appended for the token check (owned) */
    uint32_t token_paths_len; /* bytes used in |token_paths| */
    uint8_t addpath_buf[VREL_ADDPATH_BUF_SIZE]; /* packed TLV buffer: the next chunk of source
                                                   TLVs */
    uint16_t addpath_len;                       /* bytes in |addpath_buf| */
    uint16_t addpath_paths;                     /* paths packed in it */
    uint8_t addpath_state; /* VREL_ADDPATH_BUF_FREE or VREL_ADDPATH_BUF_PACKED */
    vrel_pathchunk_t chunks[VREL_PATHCHUNK_SLOTS]; /* path-chunk slots */
    uint8_t chunk_index;                           /* the current slot */
    uint8_t list_end;                              /* 1 once the source list was read to its end */
    int32_t sources_sent;                          /* paths announced to the peer so far */
    uint32_t path_total;      /* paths of the whole list received or packed so far */
    char *dest;               /* destination as given */
    char *stripped_dest;      /* |dest| without a URL's password and fragment (logs) */
    char *source_prefix;      /* put before every source path read from a list */
    char *archive_dir;        /* archive folder for sent sources (TLV 173) */
    char *remotehost;         /* the peer host (TLV 163) */
    char *remoteuser;         /* login user (TLV 7); a server's: the account it serves */
    char *remotepassword;     /* its password */
    zv_sock_addr_t peer_addr; /* peer address override: when its family is set, open takes
                                 the peer's UDP address from it */
    char *nodeuser;           /* node user (access key) the transfer runs under */
    char *node_id_user;       /* identity user id */
    char **texts;             /* list of owned texts (group ids), |text_count| entries */
    uint32_t text_count;      /* entries of |texts| */
    char *node_file_id;       /* root file id */

    /* Transfer options */
    uint16_t ssh_port;           /* default 22 (TLV 172) */
    uint16_t udp_port;           /* default 33001 (TLV 52) */
    uint8_t peer_log_flags;      /* VREL_PEER_LOG_* asked of the peer (TLV 14) */
    uint8_t cipher;              /* 0 none, 1 AES-128, 2 AES-192, 3 AES-256 (TLV 10) */
    uint8_t resume;              /* resume policy 0..4 (TLV 71) */
    uint8_t create_policy;       /* flags: 0x1 times, 0x8 create the destination hierarchy,
                                    0x20 owner, 0x40 group (TLV 72) */
    uint8_t manifest;            /* 1: a text manifest is written */
    uint8_t precalc;             /* job-size pre-calculation: VREL_PRECALC_* (TLV 152) */
    uint8_t overwrite;           /* VREL_OVERWRITE_* (TLV 78); both ends make 0 into 1 */
    uint8_t rtt_autocorrect;     /* base-RTT autocorrection (TLV 31) */
    uint8_t time_policy;         /* time metadata: 1 modification, 2 access, 4 change (TLV 156) */
    uint8_t file_id;             /* 1: file ids are exchanged */
    uint8_t peer_progress;       /* 1: the peer reports progress */
    uint16_t retry_timeout;      /* seconds (TLV 53) */
    char *manifest_path;         /* manifest folder or file */
    char *manifest_suffix;       /* in-progress suffix of the manifest */
    char *partial_suffix;        /* partial-file suffix */
    uint32_t partial_suffix_len; /* its length */
    uint8_t replace_char;        /* replaces characters a file system refuses; 0 none */
    char *lua_script;            /* Lua action script (decoded, NUL-terminated) */

    /* Rates (copied to and from the session's rate parameters) */
    vrel_rate_params_t rates; /* policy 255, target and minimum VREL_RATE_UNSET by default */

    /* Identity and secrets */
    char *token;                  /* transfer token (TLV 8) */
    char *local_token;            /* token of this end */
    char *local_access_key;       /* access key of this end */
    char *local_file_id;          /* file id of this end */
    char *cookie;                 /* cookie (TLV 9) */
    char *user_str;               /* user string (TLV 13) */
    char *passphrase;             /* encryption-at-rest pass phrase */
    uint8_t pp_len;               /* its length in bytes (at most 255) */
    uint8_t pp_special;           /* characters that are neither letters nor digits */
    uint8_t pp_upper;             /* upper-case letters */
    uint8_t pp_lower;             /* lower-case letters */
    uint8_t pp_digits;            /* digits */
    uint8_t pp_summary_rcvd;      /* 1: the peer's summary arrived (TLV 15) */
    char *fallback_protocol;      /* fallback protocol (TLV 79) */
    uint32_t files_encrypt;       /* non-zero: contents encrypted at rest */
    uint32_t files_decrypt;       /* non-zero: contents decrypted at rest */
    uint8_t csum_override;        /* top bit set: the low seven bits become the checksum mode */
    uint64_t tuning48[2];         /* two tuning words, 48 each by default; unused here */
    uint32_t max_rex;             /* retransmission-request limit, default 240 (TLV 74) */
    uint32_t dgram_size;          /* datagram size, default 1492 (TLV 11) */
    uint32_t max_sock_buf;        /* maximum socket buffer, default 10,485,760 bytes */
    int32_t min_sock_buf;         /* minimum socket buffer, default 0 bytes */
    char *prepost_cmd;            /* pre/post command */
    uint32_t xopt_flags;          /* extended option word, default 0x10 (TLV 151) */
    uint8_t remove_empty_src_dir; /* TLV 181: the top source folder goes too when left empty;
                                     the client's request (a downloading client: the server's
                                     echo, its grant; an uploading client keeps its own) */

    /* Bandwidth measurement and virtual links */
    uint8_t bwmeas_op;                /* 0 none, 1 this end probes, 2 this end receives (TLV 56) */
    uint8_t peer_bwmeas_op;           /* the peer's operation (TLV 55) */
    uint32_t bw_obs_len;              /* measurement parameter, default 50 (TLV 58) */
    uint32_t bw_probe_size;           /* probe size, default 0 (TLV 59) */
    uint32_t bw_probe_rate;           /* probe rate, default 100 (TLV 60) */
    uint64_t bw_preset;               /* preset bottleneck bandwidth, bps; 0 none (TLV 61) */
    uint8_t vl_version;               /* virtual-link protocol version, default 1 (TLV 155) */
    uint8_t vl_peer_version;          /* the peer's */
    uint8_t vl_enabled;               /* this end's link enabled (TLV 144) */
    int16_t vl_trunk_id;              /* this end's trunk id (TLV 145) */
    uint64_t vl_capacity;             /* this end's link capacity, bps (TLV 146) */
    uint32_t vl_target_queue;         /* target queue, ms (TLV 147) */
    uint32_t vl_min_queue;            /* minimum queue, ms (TLV 148) */
    uint32_t vl_tightness_in;         /* inner gain x 1000 (TLV 149) */
    uint32_t vl_tightness_out;        /* outer gain x 1000 (TLV 150) */
    uint8_t vl_remote_enabled;        /* the peer's link enabled */
    int16_t vl_remote_id;             /* the peer's trunk id */
    uint64_t vl_remote_capacity;      /* the peer's capacity, bps */
    uint32_t vl_remote_target_queue;  /* the peer's target queue, ms */
    uint32_t vl_remote_min_queue;     /* the peer's minimum queue, ms */
    uint32_t vl_remote_tightness_in;  /* the peer's inner gain x 1000 */
    uint32_t vl_remote_tightness_out; /* the peer's outer gain x 1000 */
    int32_t pipeline_depth;           /* 32 before every open */
    int32_t peer_pipeline_depth;      /* the peer's (TLV 73) */

    /* Source list and patterns */
    char *local_ip_str;                /* local bind address */
    char *srcbase;                     /* source base folder (TLV 91) */
    char *srclist_file;                /* source-list file name */
    FILE *srclist_stream;              /* its open stream, or NULL (closed by the reader) */
    char *pending_src;                 /* path that did not fit the previous chunk */
    char *pending_src2;                /* its second path (pair lists) */
    uint8_t pair_list;                 /* 0 plain list, 1 pairs sending only the second path,
                                          2 pairs sending both (TLV 117) */
    int32_t chunked;                   /* 1: the source list travels in chunks */
    uint32_t strip_host;               /* 1: strip "host:" from source paths */
    uint8_t filelist_type;             /* 1 text lines (default; the only type) */
    uint8_t pending_prefix[256];       /* byte 0 a length, then that many bytes put before the next
                                          line read */
    uint32_t read_block_size_set;      /* 1: |read_block_size| is set */
    uint32_t read_block_size;          /* bytes (TLV 179) */
    uint32_t write_block_size_set;     /* 1: |write_block_size| is set */
    uint32_t write_block_size;         /* bytes (TLV 180) */
    char *patterns[VREL_PATTERNS_MAX]; /* in/exclude patterns, "+" include or "-" exclude */
    uint32_t pattern_count;            /* patterns in use */
    int64_t skip_older;                /* skip files older than (TLV 169): >0 absolute seconds,
                                          <0 seconds before now, 0 none */
    int64_t skip_newer;                /* skip files newer than (TLV 170), same convention */
    uint32_t cluster_num_nodes;    /* sessions of a multi-session transfer, default 1 (TLV 76) */
    uint32_t cluster_node_id;      /* this session's index among them (TLV 77) */
    int64_t ms_threshold;          /* multi-session split threshold, bytes; -1 unset (TLV 178) */
    int64_t ms_threshold_rcvd;     /* received threshold; -2 none received */
    uint8_t keepalive;             /* persistent session (TLV 90) */
    uint8_t test_login;            /* 1: only test the login */
    uint32_t use_proxy;            /* 1: a proxy is in use */
    zv_sock_addr_t proxy_addr;     /* the proxy's address */
    vrel_proxy_cb_t proxy_cb;      /* called on a changed peer UDP port, or NULL */
    char *ax_id;                   /* transfer id (TLV 157) */
    uint32_t ax_retry;             /* transfer retry count (TLV 158) */
    char *metatags;                /* tags text (TLV 159) */
    uint8_t save_before_overwrite; /* TLV 171 */
    uint16_t net_rc_alg;           /* network rate-control algorithm; 0 from the user option */
    const char *client_user;       /* the user the session was started with (not owned) */
    int32_t validation;            /* 1: a server with transfer_validation_uri */
    char *pvcl_src_user;           /* storage user of the source end */
    char *pvcl_src_pass;           /* its password */
    char *pvcl_src_opts;           /* its module options */
    char *pvcl_dst_user;           /* storage user of the destination end */
    char *pvcl_dst_pass;           /* its password */
    char *pvcl_dst_opts;           /* its module options */
    uint8_t stdiotar_dest;         /* TLV 175 */
    uint8_t delete_before;         /* delete before transfer (TLV 176) */
    uint8_t delete_after;          /* delete after transfer (TLV 177) */

    /* Fields of the layers above */
    char *alt_source;            /* alternative source text (in place of a source list) */
    uint32_t args_finished;      /* arguments finished */
    uint32_t sources_added;      /* sources added to a persistent session (atomic, changed
                                    under the sender's argument mutex) */
    uint64_t arg_counter;        /* argument counter of the receiver's stops */
    uint8_t range_set;           /* 1: a byte range is given */
    uint64_t range_first;        /* first byte of the range */
    uint64_t range_last;         /* last byte of the range */
    uint8_t precalc_progress;    /* 1: pre-calculation totals are repeated */
    uint32_t file_cache;         /* file-cache setting */
    uint32_t local_open_flags;   /* open flags for local files */
    int32_t client_nodeuser;     /* 1: the client runs as a node user */
    uint8_t admin;               /* 1: administrative identity */
    uint8_t http_fallback;       /* 1: HTTP fallback allowed */
    uint16_t http_fallback_port; /* its port */
    uint8_t estimate_bytes;      /* 1: an estimate of the transfer size is exchanged (cleared for
                                    a peer that cannot take it) */
} vrel_session_def_t;

/*
 * A definition with the defaults, from the engine's allocator: SSH port 22,
 * UDP port 33001, cipher 0, policy 255, target and minimum rate unset,
 * resume 0, the two tuning words 48, retransmission limit 240, datagram
 * size 1492, maximum socket buffer 10,485,760, minimum 0, measurement
 * operations 0, measurement parameters 50, 0 and 100, option word 0x10,
 * virtual-link version 1, no source-list file or stream, file-list type 1,
 * no pending paths, cluster_num_nodes 1, threshold -1, received threshold
 * -2, pipeline depth 32. Free it with vrel_session_def_cleanup. NULL after
 * "Internal error: cannot create vrel definition." when memory is short.
 */
ZV_EXPORT vrel_session_def_t *vrel_session_def_create(void);

/* The same defaults on caller storage (zeroed first). NULL is ignored. */
ZV_EXPORT void vrel_session_def_init(vrel_session_def_t *def);

/*
 * Frees every text, both path-chunk slots with their arrays, the token
 * path buffer, the text list, the patterns, closes an open source-list
 * stream, and frees |def| itself through the engine's allocator (a
 * definition on caller storage must be released with
 * vrel_session_def_release instead). The pass phrase and passwords are
 * wiped before they are freed. Returns 0 (also for NULL).
 */
ZV_EXPORT int vrel_session_def_cleanup(vrel_session_def_t *def);

/* As vrel_session_def_cleanup without freeing |def| (caller storage); |def| is zeroed. */
ZV_EXPORT void vrel_session_def_release(vrel_session_def_t *def);

/*
 * Replace one storage-provider text with a copy of |text| (NULL clears);
 * the old text is freed (passwords wiped first). Return 0; 12 (ENOMEM) when
 * the copy cannot be made (the old text is kept); EINVAL for a NULL |def|.
 */
ZV_EXPORT int vrel_sessdef_set_src_user(vrel_session_def_t *def, const char *text);
ZV_EXPORT int vrel_sessdef_set_src_pass(vrel_session_def_t *def, const char *text);
ZV_EXPORT int vrel_sessdef_set_dst_user(vrel_session_def_t *def, const char *text);
ZV_EXPORT int vrel_sessdef_set_dst_pass(vrel_session_def_t *def, const char *text);
ZV_EXPORT int vrel_sessdef_set_src_opts(vrel_session_def_t *def, const char *text);
ZV_EXPORT int vrel_sessdef_set_dst_opts(vrel_session_def_t *def, const char *text);

/*
 * Set user and password from "user:password": NULL clears both; the text
 * is split at the first ':', the part before it replaces the user and the
 * part after it the password; without ':' only the user changes. Return 0;
 * 12 when a copy cannot be made; EINVAL for a NULL |def|.
 */
ZV_EXPORT int vrel_sessdef_set_src_creds_from(vrel_session_def_t *def, const char *creds);
ZV_EXPORT int vrel_sessdef_set_dst_creds_from(vrel_session_def_t *def, const char *creds);

/*
 * Append "user:password" at |*pos| of |buf| (|size| bytes): an absent user
 * as empty, ":" and the password only when a password is set. Return 0, or
 * EBUFFER when cut; EINVAL for NULL arguments.
 */
ZV_EXPORT int vrel_sessdef_src_creds_to(const vrel_session_def_t *def, char *buf, size_t size,
                                        size_t *pos);
ZV_EXPORT int vrel_sessdef_dst_creds_to(const vrel_session_def_t *def, char *buf, size_t size,
                                        size_t *pos);

/*
 * Replaces the encryption-at-rest pass phrase with a copy of |text| (NULL
 * clears; the old one is wiped) and sets its summary: its length in bytes
 * and the counts of characters that are neither letters nor digits,
 * upper-case letters, lower-case letters and digits (POSIX classes; each
 * figure stops at 255, the most its byte on the wire holds). Returns 0; 12
 * when the copy fails (nothing changes); EINVAL for a NULL |def|.
 */
ZV_EXPORT int vrel_sessdef_set_passphrase(vrel_session_def_t *def, const char *text);

/*
 * A deep copy for a worker that must not share the session's lists: every
 * text of the definition is duplicated, both path-chunk slots are emptied,
 * the pending paths cleared, the 32 patterns duplicated; the text list, the
 * token path buffer and the source-list stream are not carried over.
 * NULL for a NULL |def|; NULL after "Unable to allocate memory for sess_def"
 * when memory is short. Free it with free_clone_session_def.
 */
vrel_session_def_t *clone_session_def(const vrel_session_def_t *def);

/* Frees what clone_session_def duplicated, then the copy. NULL is ignored. */
void free_clone_session_def(vrel_session_def_t *copy);

/*
 * Joins |first| and |second| into |out| (|size| bytes) with exactly one
 * '/': a non-empty first part without its trailing '/' and one '/'; then a
 * non-empty second part (without its leading '/' when the output holds
 * something), and all trailing '/' of the result removed. Returns 0;
 * EINVAL for a NULL |out| or a |size| of 0; EBUFFER when the result does
 * not fit (|out| holds what fits); EDOCROOT with "Failed to compose full
 * path - dotdot not allowed: %s" when the result has a ".." component.
 */
int path_append(const char *first, const char *second, char *out, size_t size);

/*
 * Packs the next run of source paths of |session|'s source list into
 * path-chunk TLVs (66 per path, closed by 115) at |out| when it is not
 * NULL (at most 32,763 bytes; the definition's packed TLV buffer is the
 * usual |out|; the definition's |addpath_paths| then counts the paths
 * packed), and into the current path-chunk slot on a sender or when |out|
 * is NULL. With a chunked token
 * each chunk takes the next token piece's path count and makes the piece
 * the session's subchunk token.
 * Returns the bytes written; 0 when the list is used up ("No more files in
 * list.  pathchunk TLV not built" at debug level); -1 for a failure to read
 * the list or take a token piece, a chunk above 16,385 paths ("Too many
 * file paths, increase CMDLINE_MAX_BUFS"), or a list longer than the token
 * ("Failed to complete transfer -- token only contains a subset of the
 * source arguments"); -2 when token and list do not match; -3 for a URI in
 * a list that may not hold one.
 */
int build_pathchunk(uint8_t *out, struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_SESSION_DEF_H */
