/*
 * vrelapi_params.h - the flat API's session parameters record and its
 * conversion into the engine's session definition.
 *
 * A caller describes one client session in a vrelapi_session_params_t:
 * it creates the record with the number of paths it will fill, fills the
 * fields (texts as heap copies from malloc/strdup, which the record then
 * owns) and hands it to the session API, which converts it into a
 * vrel_session_def_t (session_def_from_session_params) when the session is
 * made. The conversion copies every text, so the definition never points
 * into the record: either may be freed first.
 *
 * What the conversion refuses instead of passing on a session that would
 * go wrong later: a value that does not fit the definition's field, an
 * unfilled path slot, a record whose path array could not be allocated,
 * and encryption at rest without a pass phrase (a session that asked for
 * it must never store files in clear).
 *
 * Nothing here keeps state; a record and a definition belong to one
 * thread at a time.
 */
#ifndef VRELAPI_PARAMS_H
#define VRELAPI_PARAMS_H

#include <stdint.h>

#include "vrel_session_def.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Directions of a session. */
#define VRELAPI_DIRECTION_SEND 1 /* upload */
#define VRELAPI_DIRECTION_RECV 2 /* download */

/*
 * One session's parameters. Texts are owned heap copies (malloc/strdup),
 * NULL when not set; numbers are 0 when not set.
 */
typedef struct vrelapi_session_params {
    int direction;        /* VRELAPI_DIRECTION_SEND or VRELAPI_DIRECTION_RECV */
    int bwmeas_op;        /* bandwidth-measurement operation (0..255); 0 none */
    int rate_control_alg; /* network rate-control module (0..65535) */
    int overwrite_policy; /* overwrite policy (0..255), the engine's values */
    int precalc;          /* job-size pre-calculation mode (0..255): VREL_PRECALC_* */
    int resume_policy;    /* resume policy (0..255), the engine's values */
    int create_policy;    /* create policy (0..255), the engine's flags */
    int dgram_size;       /* datagram size, bytes (>= 0); 0: the probed path MTU */
    char *user;           /* login user on the remote host */
    char *host;           /* remote host name or address */
    char *password;       /* login password (secret) */
    char *destination;    /* destination path or URL on the receiving side */
    char *cookie;         /* application cookie passed to the peer */
    char *token;          /* transfer token (secret); empty counts as none */
    int udp_port;         /* the peer's data port (1..65535); 0 keeps 33001 */
    int ssh_port;         /* TCP port of the SSH service (1..65535); 0 keeps 22 */
    int cipher;           /* in-transit cipher (0..255): 0 none, 1 AES-128, 2 AES-192,
                             3 AES-256 */
    int persistent;       /* non-zero: paths are added while the session runs */
    int encrypt_at_rest;  /* non-zero: files are stored encrypted at the peer (upload) */
    int decrypt_at_rest;  /* non-zero: received files are decrypted (download) */
    int flags;            /* replaces the definition's option word (xopt_flags) */
    char *ear_passphrase; /* pass phrase for encryption at rest (secret) */
    char *tags;           /* JSON object of transfer tags; NULL or empty: none */
    char *key_file;       /* private key file for the SSH login */
    char *key_passphrase; /* pass phrase of that key (secret) */
    uint64_t target_rate; /* bits per second */
    uint64_t min_rate;    /* bits per second */
    int rate_policy;      /* rate policy (0..255): 0 fixed, 1 adaptive, 2 trickle,
                             255 unset */
    int paired;           /* non-zero: |paths| holds source and destination alternating */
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

/*
 * The definition a client session of this API starts from: the engine's
 * defaults (vrel_session_def_create) with the data-session layer's own on
 * top (vrelapi_params_apply_ds_defaults) and a multi-session count of 1.
 * NULL when memory is short. Free it with vrel_session_def_cleanup.
 * Internal (not exported): the session API's definition constructor wraps it.
 */
vrel_session_def_t *vrelapi_params_session_def_create(void);

/*
 * The defaults that the data-session layer adds to the engine's for a
 * client definition. Today the two agree and nothing changes; this is the
 * one place to call the data-session layer's definition constructor from
 * once it has settings of its own. NULL is ignored. Internal (not exported).
 */
void vrelapi_params_apply_ds_defaults(vrel_session_def_t *def);

/*
 * Converts |params| into a new definition (vrelapi_params_session_def_create
 * filled from the record); the caller owns it (free it with
 * vrel_session_def_cleanup). The record is only read.
 *
 * Narrowed numbers are checked against the field they go to (see the
 * record); user, host, password, destination (with its display form
 * without a URL password), cookie, token (when not empty), tags, key texts
 * and paths are copied. The login user also becomes the client user. Ports
 * of 0 keep the definition's defaults. Rates are copied whole (64 bits).
 *
 * Encryption at rest (either flag set) needs a non-empty pass phrase: the
 * option word then gets 0x40 (encrypt) or, for decryption alone, 0x80, and
 * the definition the pass phrase with its length and character-class
 * counts (vrel_sessdef_set_passphrase). Paired records set the
 * definition's pair mode to the direction. The paths become the current
 * source chunk, complete and NULL-terminated.
 *
 * Returns the definition, or NULL with |*code| (may be NULL) set to the
 * engine error code (0 on success), the reason logged at ERR level:
 *  - 114 (invalid argument): a NULL record; a direction other than 1 or 2;
 *    a path array missing for a non-zero count; an unfilled path slot; a
 *    paired record with an odd path count;
 *  - 113 (value out of range): a number that does not fit its field;
 *  - 61 (too many sources): more than 4,294,967,295 paths;
 *  - 83 (file encryption): encryption or decryption at rest without a
 *    pass phrase ("Error: session set to use encryption/decryption but
 *    ear_passphrase is not set");
 *  - 84 (destination path invalid): a destination URL that cannot be read;
 *  - 26 (memory): memory ran out.
 * Tags that are no JSON object are logged and left out; the session goes on.
 * Internal (not exported from the library).
 */
vrel_session_def_t *session_def_from_session_params(const vrelapi_session_params_t *params,
                                                    int *code);

/*
 * Reads the tags text |tags| into |def|: when it is a JSON object, the
 * definition's tags text becomes a copy of it, its transfer id the string
 * at "zevora" -> "xfer_id" (when that is a string) and its transfer retry
 * count the integer at "zevora" -> "xfer_retry" (when that is an integer
 * within 0..2,147,483,647). Earlier values of these fields are replaced
 * only when the new text supplies them.
 * Returns 0; EINVAL for a NULL |def|, or after logging "Error parsing
 * metatags, tags will not be set: bad argument(tags must be in json
 * format)" for a text that is not JSON, or "Error parsing metatags, tags
 * will not be set: bad argument(tags must be a json object, not a json
 * %s)" (string, number, array, boolean, null or unknown) for other JSON;
 * the definition is then unchanged. A NULL or empty |tags| sets nothing
 * and returns 0. ENOMEM when memory is short. Internal (not exported).
 */
int process_metatags_for_session_def(vrel_session_def_t *def, const char *tags);

ZV_END_DECLS

#endif /* VRELAPI_PARAMS_H */
