/*
 * zv_act_env.h - the transfer action environment: the facts of a session or
 * of one file, as environment strings for the pre/post command and as a
 * table of the same names and values for the Lua action script.
 *
 * One environment per data session, held by the data-session record
 * (|act_env| of vrel_ds_session_t) and disposed of with it. It has two
 * parts:
 *  - the environment proper (|names|, |environ|): copies of the process
 *    environment taken when it is built, then one buffer per variable of
 *    act_env_variables (name, '=', value, NUL), then a terminating NULL.
 *    It is built on first use by an action that needs it (a session with a
 *    pre/post command, a storage instance or a Lua script) or by the first
 *    query; |act_env_ready| of the data-session record marks it built;
 *  - the session's action state, which exists from the first action on
 *    even when nothing needs the environment: the totals and path texts
 *    behind FILECOUNT .. FILELAST, the action state, and the pre/post
 *    children not yet reaped (zv_action.h).
 *
 * Values are computed afresh for every query (zv_act_env_get_to), from the
 * session record, its definition, the file's item and the totals. The
 * transfer token and cookie (TOKEN, COOKIE) have a value only when the user
 * option action_export_credentials is on: by default neither reaches a
 * command or a script.
 *
 * Threads and locks. The actions run on the session's event thread; the
 * storage layer may ask for a variable from its own threads
 * (vrel_ds_pvcl_getenv_to). |lock| (a read-write lock) guards the variable
 * buffers, the totals and path texts: the actions hold it for writing while
 * they change them, queries hold it for reading. The first use is made
 * under one process-wide leaf mutex, so two threads never both create a
 * session's environment. Lock order: the creation mutex, then |lock|; both
 * are leaves apart from logging.
 */
#ifndef ZV_ACT_ENV_H
#define ZV_ACT_ENV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vrel_ds_item.h"
#include "vrel_session_types.h"
#include "vrel_sesslog.h"
#include "vrel_xfer.h"
#include "zv_defs.h"
#include "zv_hash.h"
#include "zv_sync.h"

ZV_BEGIN_DECLS

struct lua_State;

/* Size of a copied process environment entry (bytes). */
#define ZV_ACT_ENV_ENTRY_SIZE 4096
/* Size of the path texts FILE1, FILE2 and FILELAST (bytes). */
#define ZV_ACT_PATH_SIZE 2048
/* Size of the session's source text (at most 999 characters). */
#define ZV_ACT_SOURCE_TEXT_SIZE 1000
/* Pre/post children recorded before they are reaped. */
#define ZV_ACT_CHILDREN_MAX 8

/* The variables, by index (their position in act_env_variables). */
typedef enum zv_act_var {
    ZV_ACT_TYPE = 0,
    ZV_ACT_STARTSTOP,
    ZV_ACT_SESSIONID,
    ZV_ACT_USERSTR,
    ZV_ACT_STATE,
    ZV_ACT_ERRCODE,
    ZV_ACT_ERRSTR,
    ZV_ACT_SOURCE,
    ZV_ACT_TARGET,
    ZV_ACT_PEER,
    ZV_ACT_HOST,
    ZV_ACT_USERID,
    ZV_ACT_USER,
    ZV_ACT_DIRECTION,
    ZV_ACT_TARGETRATE,
    ZV_ACT_MINRATE,
    ZV_ACT_RATEMODE,
    ZV_ACT_SECURE,
    ZV_ACT_FILECOUNT,
    ZV_ACT_TOTALBYTES,
    ZV_ACT_TOTALSIZE,
    ZV_ACT_FILE1,
    ZV_ACT_FILE2,
    ZV_ACT_FILELAST,
    ZV_ACT_TOKEN,
    ZV_ACT_COOKIE,
    ZV_ACT_MANIFESTFILE,
    ZV_ACT_FILE,
    ZV_ACT_SIZE,
    ZV_ACT_STARTBYTE,
    ZV_ACT_ENDBYTE,
    ZV_ACT_RATE,
    ZV_ACT_DELAY,
    ZV_ACT_LOSS,
    ZV_ACT_REXREQS,
    ZV_ACT_OVERHEAD,
    ZV_ACT_XFERID,
    ZV_ACT_XFERRETRY,
    ZV_ACT_TAGS,
    ZV_ACT_FILE_NAME_ENCODING,
    ZV_ACT_FILE_CSUM,
    ZV_ACT_FILE_CSUM_TYPE,
    ZV_ACT_SESS_NET_VREL_CTL_IN,
    ZV_ACT_SESS_NET_VREL_CTL_OUT,
    ZV_ACT_SESS_NET_VREL_DATA_IN,
    ZV_ACT_SESS_NET_VREL_DATA_OUT,
    ZV_ACT_SESS_NET_OTHER_IN,
    ZV_ACT_SESS_NET_OTHER_OUT,
    ZV_ACT_CLIENT_MAC_ADDRESS,
    ZV_ACT_IO_DIRECT,
    ZV_ACT_IO_SYNC,
    ZV_ACT_VAR_COUNT /* 51 */
} zv_act_var_t;

/* One variable: its name and the size of its buffer (name, '=', value, NUL). */
typedef struct zv_act_env_variable {
    const char *name;
    uint32_t size; /* bytes */
} zv_act_env_variable_t;

/* The variables in index order. */
extern const zv_act_env_variable_t act_env_variables[ZV_ACT_VAR_COUNT];

/* The environment of one data session. */
typedef struct zv_act_env {
    int count;              /* process environment entries copied */
    zv_hash_table_t *names; /* variable name -> its index (an int); NULL until built */
    char **environ;         /* |count| + ZV_ACT_VAR_COUNT + 1 pointers; NULL until built */
    /* The session's action state (zv_action.h) */
    zv_rwlock_t *lock;                        /* guards the buffers and everything below */
    int32_t act_state;                        /* 0 before the start action, 1 after it, 2 after
                                                 the stop action */
    pid_t children[ZV_ACT_CHILDREN_MAX];      /* pre/post children not yet reaped */
    uint32_t child_count;                     /* entries of |children| in use */
    uint64_t file_num;                        /* files finished */
    uint64_t total_bytes;                     /* bytes transferred */
    uint64_t total_size;                      /* sum of the finished files' sizes */
    char file1[ZV_ACT_PATH_SIZE];             /* the first file started */
    char file2[ZV_ACT_PATH_SIZE];             /* the second file started */
    char filelast[ZV_ACT_PATH_SIZE];          /* the last file started */
    char log_source[ZV_ACT_SOURCE_TEXT_SIZE]; /* the sources as the start action found them */
    char log_source_shown[VREL_SESSLOG_SOURCE_MAX + 1]; /* the same as the session line shows
                                                           them (vrel_session_log_sources) */
    char log_dest[ZV_ACT_PATH_SIZE];                    /* the destination */
    char log_dest_shown[ZV_ACT_PATH_SIZE]; /* the destination as shown (no credentials) */
} zv_act_env_t;

/*
 * Builds a new environment (both parts) from the current process
 * environment into |*out|. Entries longer than ZV_ACT_ENV_ENTRY_SIZE - 1
 * bytes are cut at a UTF-8 character boundary. Returns 0; 12 when memory
 * runs out (everything built so far is freed) or when the name table
 * cannot be filled ("Error constructing action environment."); 22 for a
 * NULL |out|.
 */
ZV_EXPORT int zv_act_env_create(zv_act_env_t **out);

/*
 * Frees the copied entries, the variable buffers, the array, the name
 * table and the lock, waits for the recorded pre/post children (which end
 * at once), frees the record and clears |*env|. NULL is accepted.
 */
ZV_EXPORT void zv_act_env_dispose(zv_act_env_t **env);

/*
 * Empties every variable buffer (first character NUL). The caller holds
 * |lock| for writing. Returns 0; 22 for a NULL environment or array.
 */
ZV_EXPORT int zv_act_env_reset(zv_act_env_t *env);

/*
 * Stores the environment string of variable |index| with |value| in its
 * buffer and, when |lua| is given (its stack top being the script's
 * variable table), sets table[NAME] = |value| (the whole value). A value
 * longer than the buffer allows (its size less the name's length less 2)
 * is cut, logging "action: truncating env var %s value". An index outside
 * the table, or a buffer too small for the name, '=' and NUL, logs "ERROR:
 * assertion failure" and stores nothing. Nothing for a NULL environment,
 * array or value. The caller holds |lock| for writing.
 */
ZV_EXPORT void zv_act_env_set(zv_act_env_t *env, struct lua_State *lua, unsigned index,
                              const char *value);

/*
 * Appends the value of the variable |name|, computed afresh, at |*pos| of
 * |buf| (|size| bytes) and advances |*pos|. |type| 1 (start) or 2 (stop);
 * |item| the data-session item of a file (with its transfer record), or
 * NULL for the session. Builds the session's environment on first use.
 * Takes |lock| for reading. Results: 0; 34 (ERANGE) when the variable has
 * no value here or the name is unknown ("zv_action: Lookup of invalid key
 * %s"); 12 when the environment cannot be built ("Error loading action
 * environment."); 28691 for a corrupt name table; EBUFFER when the value
 * was cut; 22 for NULL |session|, |name|, |buf| or |pos|.
 */
ZV_EXPORT int zv_act_env_get_to(int type, vrel_session_t *session, datasess_t *item,
                                const char *name, char *buf, size_t size, size_t *pos);

/* As zv_act_env_get_to for the variable of |index| (34 for an index outside the table). */
ZV_EXPORT int zv_act_env_val_to(int type, vrel_session_t *session, datasess_t *item, unsigned index,
                                char *buf, size_t size, size_t *pos);

/*
 * The environment of |session|'s data-session record: the record is made on
 * first use (the action state only), and with |build| the environment
 * proper is built as well (marking |act_env_ready|). NULL when |session|
 * is not a data session or memory runs out (|*err| then 22 or 12; |err|
 * may be NULL).
 */
ZV_EXPORT zv_act_env_t *zv_act_env_of(vrel_session_t *session, int build, int *err);

/*
 * As zv_act_env_val_to for a caller that already holds |env|'s lock (the
 * actions): reads the totals of |env| without locking.
 */
ZV_EXPORT int zv_act_env_value_locked(const zv_act_env_t *env, int type, vrel_session_t *session,
                                      datasess_t *item, unsigned index, char *buf, size_t size,
                                      size_t *pos);

/*
 * The bytes of |xfer|'s file moved in this session: the block size times
 * (the highest block done less the file's first block) plus the size of its
 * last block (the file size modulo the block size when that is not 0 and
 * the size is below blocks times block size, else a whole block); 0 when
 * no block was done.
 */
ZV_EXPORT uint64_t zv_act_file_bytes(const vrel_session_t *session, const vrel_xfer_t *xfer);

/* Microseconds since |xfer| started, at least 1. */
ZV_EXPORT uint64_t zv_act_file_usec(const vrel_xfer_t *xfer);

/*
 * The file-name encoding of |session|: "UTF8" for a sending session or an
 * unknown peer system; "UTF16" when the peer's system text contains
 * "Windows"; else "UTF8".
 */
ZV_EXPORT const char *zv_act_name_encoding(const vrel_session_t *session);

ZV_END_DECLS

#endif /* ZV_ACT_ENV_H */
