/*
 * vrelapi_params.h - the flat API's session parameters record.
 *
 * A caller describes one client session in a vrelapi_session_params_t:
 * it creates the record with the number of paths it will fill, fills the
 * fields (texts as heap copies from malloc/strdup, which the record then
 * owns) and hands it to vrelapi_session_init (vrelapi_session.h), which
 * turns it into the engine's session definition. That conversion copies
 * every text, so the session never points into the record.
 *
 * Required: |direction|, |host|, |user|, |destination| and at least one
 * path (a persistent session may start without one). vrelapi_session_init
 * refuses a record without a direction with 114 ("Invalid argument") and
 * one that lacks any of the others with 106 ("Usage error"; the log names
 * the missing field). Everything else may stay zero: what a zeroed field
 * means is said at the field.
 *
 * What the conversion refuses instead of passing on a session that would
 * go wrong later (engine codes, vrelapi_session_init): a value that does
 * not fit its field or means nothing to a peer (113), an unfilled path
 * slot or a record whose path array could not be allocated (114), and
 * encryption at rest without a pass phrase (83: a session that asked for
 * it must never store files in clear).
 *
 * Nothing here keeps state; a record belongs to one thread at a time. What
 * a session waits for and how long at most: vrelapi_session.h, Bounds.
 */
#ifndef VRELAPI_PARAMS_H
#define VRELAPI_PARAMS_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Directions of a session (|direction|). */
#define VRELAPI_DIRECTION_SEND 1 /* upload */
#define VRELAPI_DIRECTION_RECV 2 /* download */

/*
 * Create policy (|create_policy|): a set of bits the receiving side
 * applies; 0 (a zeroed record) sets none of them. The server's end learns
 * them from the session, whichever way the files go.
 */
/*
 * Files keep the source's modification time, in both directions: the
 * session asks for the modification time as its time policy, and the
 * receiving end sets it on each file once the file is complete (and puts
 * back the time of the folder that holds it). On an upload a server whose
 * configuration keeps no times keeps none.
 */
#define VRELAPI_CREATE_PRESERVE_TIMES 0x01
/*
 * The destination is a folder, made with any missing parents, and every
 * source lands inside it under its own name. Without this bit a single
 * source folder sent to a destination that does not exist yet becomes that
 * destination: its contents land directly under the destination's name.
 */
#define VRELAPI_CREATE_HIERARCHY 0x08
/*
 * Files keep the source's owner (user id) and group (group id), in both
 * directions, where the receiving end may set them: a receiver that does
 * not run as root (on an upload, the server's account as a rule) keeps its
 * own owner and whatever group it may not give, logs the refusal, and the
 * file still counts as transferred.
 */
#define VRELAPI_CREATE_PRESERVE_OWNER 0x20
#define VRELAPI_CREATE_PRESERVE_GROUP 0x40

/*
 * Option word (|flags|). The record's value replaces the engine's whole
 * option word; VRELAPI_FLAGS_DEFAULT is what the engine would use. A zeroed
 * record therefore sets no link handling at all: symbolic links in the
 * sources are then not sent, and the session reports no error for them.
 * Set one of the three link bits (FOLLOW in the default) to send them.
 */
#define VRELAPI_FLAG_SYMLINK_SKIP 0x4    /* links are passed over (logged) */
#define VRELAPI_FLAG_SYMLINK_COPY 0x8    /* links are sent as links */
#define VRELAPI_FLAG_SYMLINK_FOLLOW 0x10 /* links are followed: what they lead to is sent */
/* With FOLLOW: links may lead outside the docroot where the sending side's configuration allows. */
#define VRELAPI_FLAG_FOLLOW_WIDE 0x800000
/*
 * The receiver counts the data and leaves its destination as it was: every
 * file is received whole and counted as transferred, and nothing there is
 * made (no folder either), opened for writing, emptied, renamed, removed or
 * given times, whatever stands at the target and whatever the overwrite and
 * resume policies say (they do not apply). Asked beside REMOVE_SOURCES,
 * REMOVE_EMPTY_FOLDERS or the move into an archive, the session fails at its
 * open with 106 ("Removing or moving sources after transfer cannot go with a
 * receiver that discards what it receives"), in either direction: nothing
 * would keep the files.
 */
#define VRELAPI_FLAG_DISCARD 0x400
#define VRELAPI_FLAG_LINK_FORCE 0x40000    /* a received link may replace a regular file */
#define VRELAPI_FLAG_FILE_SUPPLANT 0x80000 /* a received file may replace a link to one */
/*
 * The sources after sending, done by the sending end: this one on an upload,
 * the server on a download. REMOVE_SOURCES removes each regular file whose
 * data was sent without error, once it stopped; a folder is never removed
 * for it. The file removed is the one that was sent: one changed or put in
 * its place since (another file, or a link on the way to it) is left, and so
 * is one that failed, was skipped, or that the receiver answered without
 * taking its data (it may hold another file under the name), and one that
 * the session sent only part of: a byte range, or its share of a file split
 * among the sessions of a multi-session transfer (no session can tell when
 * the file has arrived whole; the file stays, logged, whichever session ends
 * last). REMOVE_EMPTY_FOLDERS, at the end of a
 * session that ended without error, removes the folders below each source folder that are empty
 * then (never through a link; the source folder itself stays). A removal that fails leaves the
 * file, is logged and changes no result. On a download the server carries them out only where the
 * session's user may change its files (a docroot with write rights; a bearer token's user with edit
 * rights): otherwise the session fails at its open with 51
 * ("Write access denied for user"). Moving each sent source into an
 * archive folder (bit 0x1000000) needs a folder this record cannot name: a
 * session that asks for it fails its open with 106. (Where a session names
 * one, the move never replaces a file at the archive name - both stay,
 * logged - and the archive folder inside a sent tree is not sent.)
 */
#define VRELAPI_FLAG_REMOVE_SOURCES 0x10000
#define VRELAPI_FLAG_REMOVE_EMPTY_FOLDERS 0x20000
/* The engine's own option word. */
#define VRELAPI_FLAGS_DEFAULT VRELAPI_FLAG_SYMLINK_FOLLOW
/*
 * 0x40 and 0x80 are the at-rest bits: the conversion sets them itself from
 * |encrypt_at_rest| and |decrypt_at_rest| with a pass phrase.
 */

/* Job-size pre-calculation modes (|precalc|). */
#define VRELAPI_PRECALC_CONFIGURED 0 /* as the configuration says */
#define VRELAPI_PRECALC_NO 1
#define VRELAPI_PRECALC_YES 2 /* the job is sized first, so progress has a total */

/*
 * Overwrite policies (|overwrite_policy|), applied by the receiving end to a
 * target that exists: the server on an upload, this end on a download.
 * ALWAYS and NEVER are whole values; any other policy is a set of DIFFER
 * and NEWER, and 0 counts as DIFFER in both directions. NEWER comes first: a
 * target whose modification time (whole seconds) is not before the
 * source's is left as it is. DIFFER then compares the target with the
 * source as the resume policy does (|resume_policy|): a target it finds
 * complete is left as it is, any other is written again; under
 * VRELAPI_RESUME_NONE nothing is compared, so every existing target is
 * written again. A target left as it is counts as skipped. A partial target
 * with its resume record (an earlier transfer of it stopped) is completed
 * under any policy.
 */
#define VRELAPI_OVERWRITE_DIFFER 0x01 /* overwrite a target that differs from the source */
#define VRELAPI_OVERWRITE_NEWER 0x02  /* overwrite only a target older than the source */
#define VRELAPI_OVERWRITE_NEVER 63    /* never overwrite an existing target */
#define VRELAPI_OVERWRITE_ALWAYS 255  /* always overwrite, without comparing */

/* Rate policies (|rate_policy|). */
#define VRELAPI_RATE_POLICY_FIXED 0    /* at the target rate */
#define VRELAPI_RATE_POLICY_ADAPTIVE 1 /* up to the target rate, yielding to congestion */
#define VRELAPI_RATE_POLICY_TRICKLE 2  /* low priority: yields most to other traffic */
#define VRELAPI_RATE_POLICY_UNSET 255  /* the configured policy applies */

/*
 * Resume policies (|resume_policy|): how the receiver decides that a target
 * it already holds (or a partial one with its resume record) need not
 * travel again, whole or in part.
 */
#define VRELAPI_RESUME_NONE 0 /* no resume: a target that exists is sent whole again */
/*
 * By size and modification time alone: a target of the source's size whose
 * modification time is not before the source's is complete (it kept the
 * source's time, or was written after the source last changed); a source
 * rewritten since, same size or not, travels again. A partial target with
 * its resume record goes on where it stopped when the source's size and
 * time are still those the record holds.
 */
#define VRELAPI_RESUME_ATTRS 1
/*
 * By checksum: a target of the source's size is complete when its checksum
 * is the source's; a partial target with its resume record goes on when the
 * source's size, time and checksum are still those the record holds.
 * SPARSE_OLD compares samples of 64 KiB spread evenly over the whole file;
 * FULL the checksum of the whole file; SPARSE the whole file up to 5 MiB,
 * beyond that 80 samples of 64 KiB.
 */
#define VRELAPI_RESUME_SPARSE_OLD 2
#define VRELAPI_RESUME_FULL 3
#define VRELAPI_RESUME_SPARSE 4
/*
 * With |encrypt_at_rest| (an upload), ATTRS, SPARSE_OLD and SPARSE read each
 * local file once more, whole, before its request goes: the at-rest record
 * it is stored under is bound to a digest of all its bytes, so that a
 * resumed file goes on under the key of the part already stored only when
 * it is the very file that part was encrypted from. Each such file's data
 * starts that read's time later (at the disk's speed for a file the page
 * cache does not hold). FULL binds with the checksum it reads the file for
 * anyway; NONE resumes nothing and reads nothing for it.
 */

/*
 * What the receiving end writes beside a target (the server on an upload,
 * this end on a download), on the local file system:
 *  - the file's data, until it is whole, in an in-progress file of its own
 *    in the target's folder, made new for it (or taken back, below) and
 *    readable by this end's user alone until it takes the target's name
 *    (and the mode the file is made with): the definition's partial-file
 *    name (target + partial-file suffix) when one is configured, it fits 255
 *    bytes, no other file of the session, nor a transfer under way, has that
 *    name for its target and nothing but what an earlier transfer of the
 *    target left stands there; else a hidden name ".zevpart.<16 hexadecimal
 *    digits>" (one of four the target's name gives, a random one when all
 *    four are taken). The file carries the extended attribute
 *    "user.zevora.part" (its own identity and name, and its target's) until
 *    it goes in place, and its writer holds an open-file lock on it. It
 *    takes the target's name only when whole (a target that did not exist
 *    is never replaced by it; a file made at the name meanwhile is judged
 *    again by the overwrite policy, and kept under NEVER or a NEWER file:
 *    the transfer then fails with 71); byte ranges and the shares of a split
 *    file are written in place;
 *  - with a resume policy, the resume record "<target>.zevx" (the resume
 *    suffix of the configuration; mode 0600), naming that in-progress file
 *    by name and identity; a target whose record name would pass 255 bytes
 *    gets none (it cannot be resumed).
 * While a transfer writes a target (one of the same session or of another
 * process, with or without a resume policy on either: by the target's record
 * or by its in-progress file at one of the names above), another transfer of
 * that target waits for it - and the files named after it with it, at most
 * one session time-out in all - or fails with 71 and the text "Destination:
 * the target is being written by another transfer" on both ends; so does a
 * file whose name is another transfer's in-progress file until that file is
 * in place. A name that holds the in-progress file of another file of the
 * same session (a user's "x.part" named after "x" was written under it) is
 * waited for until that file is in place, whatever the time-out: it never
 * fails as existing. A local user who only reads a record holds nothing busy
 * (the item then goes without the record).
 * What a transfer cut off (the process killed, the session ended) left
 * beside its target - the in-progress file, marked, that nobody writes any
 * more - is taken back by the next transfer that writes that target beside
 * it: gone on with where its record allows, else emptied and written anew;
 * the others it finds at the target's names are removed. It stays until
 * then, and for good where the file system keeps no user attributes (no
 * mark) or all four hidden names were taken. The sending end never sends a
 * receiver's in-progress file (marked, or named by a record), nor a record
 * beside the file it names.
 * The receiver never writes through, takes over or removes a file it did not
 * make: a user's file of any name (".zevpart.0123456789abcdef",
 * "notes.zevora-meta", "alone.part" and "x.part" beside "x" with ".part" for
 * suffix, "x.zevpart") is an ordinary file that is received, kept and sent
 * as any other.
 * Reserved names: only the resume suffix. A name that ends in it (".zevx"
 * unless configured otherwise) is a receiver's record: a source so named
 * that is no record beside its file (a user's file named like one) is not
 * sent and fails with 72 "File is a .zevx file" on both ends. In a session
 * that carries metadata in side files, "<name>.zevora-meta" beside a file
 * "<name>" is that file's metadata and travels as such, not as a file. A
 * name the receiving file system cannot hold fails with 78 "Filename too
 * long" on both ends.
 */

/* Bandwidth-measurement operations (|bwmeas_op|). */
#define VRELAPI_BWMEAS_NONE 0    /* no measurement */
#define VRELAPI_BWMEAS_PROBE 1   /* this end sends the probes */
#define VRELAPI_BWMEAS_MEASURE 2 /* this end receives and measures them */

/* Network rate-control modules (|rate_control_alg|). */
#define VRELAPI_RATE_CONTROL_CONFIGURED 0 /* the one the configuration names for the direction */
#define VRELAPI_RATE_CONTROL_DELAY 1      /* delay-based */
#define VRELAPI_RATE_CONTROL_QUEUE 2      /* queue scaling */
#define VRELAPI_RATE_CONTROL_ALPHA 3      /* advanced generic */
#define VRELAPI_RATE_CONTROL_AIR 4        /* none: the target rate alone */

/* In-transit ciphers (|cipher|); a server's configuration may impose its own. */
#define VRELAPI_CIPHER_NONE 0
#define VRELAPI_CIPHER_AES128 1
#define VRELAPI_CIPHER_AES192 2
#define VRELAPI_CIPHER_AES256 3

/*
 * One session's parameters. Texts are owned heap copies (malloc/strdup),
 * NULL when not set; numbers are 0 when not set.
 */
typedef struct vrelapi_session_params {
    int direction;        /* VRELAPI_DIRECTION_SEND or VRELAPI_DIRECTION_RECV (required) */
    int bwmeas_op;        /* VRELAPI_BWMEAS_*; 0 none */
    int rate_control_alg; /* VRELAPI_RATE_CONTROL_*; 0 the configured one */
    int overwrite_policy; /* VRELAPI_OVERWRITE_*; 0 counts as DIFFER (both directions) */
    int precalc;          /* VRELAPI_PRECALC_*; 0 as the configuration says */
    int resume_policy;    /* VRELAPI_RESUME_*; 0 none: an existing target is sent whole */
    int create_policy;    /* VRELAPI_CREATE_* bits; 0 none */
    int dgram_size;       /* datagram size, bytes (>= 0); 0: the probed path MTU */
    char *user;           /* login user on the remote host (required): the account the
                             server serves (the SSH login's); a server refuses a name of
                             another account at the open (73, "Authorization refused: login
                             user <name> is not the account this server serves"), and its
                             token checks and records name the account it serves */
    char *host;           /* remote host name or address (required) */
    char *password;       /* login password (secret); NULL: none (a key file logs in) */
    char *destination;    /* destination path or URL on the receiving side (required); a
                             download takes a path: a URL there fails the session with 29 */
    char *cookie;         /* application cookie passed to the peer; NULL: none */
    char *token;          /* transfer token (secret); NULL or empty: none. A server admits
                             with it only the transfer it was made for: the account it
                             serves (an access-key token: the key in it), the direction, the
                             paths and the time; else the open fails with 73
                             "Authorization refused: <reason>" */
    int udp_port;         /* the peer's data port (1..65535); 0 keeps 33001 */
    int ssh_port;         /* TCP port of the SSH service (1..65535); 0 keeps 22 */
    int cipher;           /* VRELAPI_CIPHER_*; 0 none */
    int persistent;       /* non-zero: paths are added while the session runs; 0: the paths
                             given are the whole job */
    int encrypt_at_rest;  /* non-zero: files are stored encrypted at the peer (upload); a
                             resumed file goes on under the key of the part already stored,
                             which |ear_passphrase| must open (else the file fails with code
                             87), or is sent again from its first byte; under the attributes
                             and the sparse resume policies each file is read once more before
                             it is sent (above); 0 no */
    int decrypt_at_rest;  /* non-zero (download): a file stored encrypted at rest arrives
                             decrypted, under its name without ".zevora-env"; one whose keys
                             |ear_passphrase| does not unlock arrives as stored, trailer
                             included, under its own name (logged), and the right pass
                             phrase opens it later (vrelapi_unprotect.h); an interrupted
                             one resumes under the checksum policies as under ATTRS; 0 no */
    int flags;            /* the option word, VRELAPI_FLAG_* bits; replaces the engine's
                             VRELAPI_FLAGS_DEFAULT, so 0 sends no symbolic link */
    char *ear_passphrase; /* pass phrase for encryption at rest (secret); NULL: none */
    char *tags;           /* JSON object of transfer tags; NULL or empty: none. The string
                             at "zevora" -> "xfer_id" is the transfer id (at most 37
                             characters) under which a node's activity history groups the
                             sessions of one transfer; a session joins a transfer of that id
                             only when its user (login user, access key, token user id) is
                             that transfer's user, otherwise its history starts a transfer
                             of its own */
    char *key_file;       /* private key file for the SSH login; NULL or empty: none (the
                             password logs in) */
    char *key_passphrase; /* pass phrase of that key (secret); NULL: the key has none */
    uint64_t target_rate; /* bits per second; 0: 10,000,000 (10 Mbit/s) */
    uint64_t min_rate;    /* bits per second; 0: no minimum */
    int rate_policy;      /* VRELAPI_RATE_POLICY_*; 0 fixed */
    int paired;           /* non-zero: |paths| holds source and destination alternating; 0:
                             sources only, all into |destination| */
    char **paths;         /* |path_count| owned path texts (slots start NULL) */
    uint64_t path_count;  /* entries of |paths|, fixed at creation */
} vrelapi_session_params_t;

/*
 * A new record for |path_count| paths: every field zero or NULL except
 * |path_count|, and a path array of |path_count| NULL slots (none for a
 * count of 0). Free it with vrelapi_session_parameters_destroy.
 * Returns NULL after "Error allocating session parameters structure" on
 * standard output when memory is short. When only the path array cannot
 * be had, "Error allocating session parameters source array" goes to
 * standard output and the record comes back without it; the conversion
 * refuses such a record.
 */
ZV_EXPORT vrelapi_session_params_t *vrelapi_session_parameters_create(uint64_t path_count);

/*
 * Frees every text of |params| (user, host, password, destination, cookie,
 * token, at-rest pass phrase, tags, key file, key pass phrase; the secrets
 * are wiped first), every non-NULL path, the path array and the record.
 * A record filled only in part is freed safely. NULL is ignored.
 */
ZV_EXPORT void vrelapi_session_parameters_destroy(vrelapi_session_params_t *params);

ZV_END_DECLS

#endif /* VRELAPI_PARAMS_H */
