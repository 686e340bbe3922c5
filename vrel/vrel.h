/*
 * vrel.h - the engine's process-wide record and its start-up.
 *
 * The engine keeps one record, vrel_t, reachable through g_vrel: the
 * product directories found from the executable's location, the
 * configuration file and the engine's configuration record, the user's
 * docroot with its storage-module options and credentials, an error that
 * makes every later session fail, and a table of at most 30 session
 * records. vrel_init fills it once at start-up, vrel_fini releases it.
 *
 * Start-up needs a product tree around the running executable (found from
 * /proc/self/exe): a root holding "product-info.mf", the executable's
 * folder, "etc" (zevora.conf), "lib" and "var" (var/run/zevora for port
 * files).
 *
 * Threads and locks: the record is written only by vrel_init, vrel_fini,
 * vrel_read_docroot and the setters, before the sessions run and after
 * they end; every other part reads it without a lock. The session table is
 * changed by vrel_set_session and vrel_collect_threads, which take no lock
 * and must be called from one thread.
 */
#ifndef VREL_H
#define VREL_H

#include <stdint.h>

#include "vrel_conf.h"
#include "vrel_error.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Sessions the engine's table holds. */
#define VREL_MAX_SESSIONS 30

/* Role markers given to vrel_init. */
#define VREL_ROLE_CLIENT "client"
#define VREL_ROLE_SERVER "server"

/* Run-state bits of a session record: the two-bit state at bits 2-3; 2 (0x8) = finished. */
#define VREL_RUNSTATE_MASK 0xCu
#define VREL_RUNSTATE_FINISHED 0x8u

typedef struct vrel_session vrel_session_t;

/*
 * The engine bookkeeping at the start of every session record: a
 * vrel_session_t begins with these fields, in this order (the data-session
 * record in turn begins with a vrel_session_t), so the engine's table can
 * manage records whose full layout lives with the session.
 */
typedef struct vrel_session_head {
    int32_t ds_flag;       /* non-zero when the record is the session part of a data session */
    uint16_t slot;         /* index in the engine's table (vrel_set_session) */
    zv_thread_t thread;    /* thread of a server session run on its own; joined on collection */
    uint32_t run_state;    /* bits 2-3: run state; VREL_RUNSTATE_FINISHED once closed */
    int32_t thread_result; /* the session thread's return value */
    char *uuid;            /* the 36-character session UUID (owned by the session) */
} vrel_session_head_t;

/* The engine record. */
typedef struct vrel {
    char *bin_dir;       /* folder of the running executable (owned) */
    char *root_dir;      /* product root (owned) */
    char *etc_dir;       /* "etc" of the product (owned) */
    char *lib_dir;       /* "lib" of the product (owned) */
    char *var_dir;       /* "var" of the product (owned) */
    char *port_dir;      /* var_dir + "/run/zevora" (owned) */
    char *portfile_dir;  /* where management port files go (owned) */
    char *log_dir;       /* log folder; the bin folder unless given (owned) */
    char *conf_file;     /* path of zevora.conf, or NULL (owned) */
    zevora_conf_t *conf; /* the engine's configuration record */
    const char *role;    /* VREL_ROLE_CLIENT or VREL_ROLE_SERVER */
    char *docroot;       /* the user's docroot, URIs normalised (owned copy) */
    char *user;          /* the user given to vrel_init (owned copy), or NULL */
    vrel_error_t error;  /* 86 when the configuration or a server's docroot failed */
    vrel_session_t *sessions[VREL_MAX_SESSIONS]; /* the session table */
    uint32_t session_count;                      /* sessions in the table */
    uint32_t thread_count;                       /* running session threads */
    uint32_t flags;                              /* engine flags */
    uint32_t xopts;     /* extended-option word of the last accepted session */
    uint32_t quiet;     /* non-zero: no bandwidth-measurement output on standard error
                           and no key-value activity log; set only by an embedder */
    char *module_creds; /* storage-module credentials: a URI docroot's user info
                           (owned), or NULL */
    char *module_opts;  /* storage-module options: a URI docroot's query (owned), or
                           NULL */
} vrel_t;

/* The engine record; NULL before the first vrel_init. */
extern vrel_t *g_vrel;

/*
 * Starts the engine: fills the record from the product tree, verifies and
 * loads the configuration, starts the time, ticker and socket layers, makes
 * the engine's configuration for |user|, stirs the random generator,
 * switches the cryptographic library to FIPS mode when the user option
 * transfer_encryption_fips_mode asks for it, reads the docroot and sets the
 * port-file directory and the symbolic-link actions.
 *   |program|   argument zero, used when /proc/self/exe cannot be read
 *   |server|    non-zero for the server role
 *   |conf_path| configuration file replacing the one found in etc (may be NULL)
 *   |log_dir|   log folder (NULL: the bin folder)
 *   |user|      the engine's user (NULL: the default user; no docroot is read)
 * Returns 0, or an engine code:
 *   29 (VREL_E_SESSION_INTERNAL) when a mandatory path or a runtime layer
 *      cannot be set up;
 *   85 (VREL_E_CONF_NOT_FOUND) for a server without a configuration path,
 *      or a client whose user set lacks its trunk settings;
 *   86 (VREL_E_CONF_INVALID) for a client whose docroot cannot be read.
 * A configuration file that fails verification stops neither role: the
 * engine error becomes 86 and every later session fails with it. A server
 * whose docroot cannot be read records 86 likewise and returns 0. A FIPS
 * mode that cannot be had is logged and start-up goes on without it.
 */
ZV_EXPORT int vrel_init(const char *program, int server, const char *conf_path, const char *log_dir,
                        const char *user);

/*
 * Stops the socket layer, releases the configuration (conf_fini) and frees
 * every owned text of the record, clearing the pointers. Returns 0.
 */
ZV_EXPORT int vrel_fini(void);

/*
 * Reads the docroot of |engine|'s current user set into |engine|->docroot
 * (an owned copy; the option set's own text is never written). A plain path
 * is copied as configured. A URI (a text with "://") is parsed; its query
 * and its user info are taken out, it is made to denote a folder and
 * normalised, and it must then fit 2047 characters; the query becomes the
 * module options and the user info the module credentials (old texts
 * freed). Without a user set or a docroot nothing changes.
 * Returns 0; the URI layer's error, EBUFFER or 12 (ENOMEM) with "Failed to
 * parse uri docroot err=%d." logged (module texts unchanged); EDOCROOT for a
 * docroot whose path could not be expanded (it would confine nothing).
 * EINVAL for a NULL |engine|.
 */
ZV_EXPORT int vrel_read_docroot(vrel_t *engine);

/*
 * The engine's docroot when it is a local folder, else NULL: none, empty, or
 * a storage URI (a text with "://"), which has no local folder to act in.
 */
const char *vrel_local_docroot(void);

/* Replace the storage-module options or credentials with a copy of |text| (NULL clears). */
ZV_EXPORT void vrel_set_module_opts(vrel_t *engine, const char *text);
ZV_EXPORT void vrel_set_module_creds(vrel_t *engine, const char *text);

/*
 * Puts |session| (a record beginning with vrel_session_head_t) into the
 * first free slot of the table and stores the slot in the record. Returns
 * 0; -1 when the table is full ("Too many sessions. Hard-coded maximum is
 * %d") or no slot is free ("Failed to insert session thread info into the
 * vrel global."), or for a NULL argument or an engine never started.
 */
ZV_EXPORT int vrel_set_session(vrel_session_t *session);

/*
 * Walks the table in slot order: every occupied slot is counted; a record
 * whose run state is finished has its thread joined (when it has one), the
 * counts lowered, its slot cleared, its head zeroed and the record freed
 * through the engine's free hook. The session must have released what it
 * owns (and wiped its keys) before close marked it finished: only the head
 * is known here. Returns the number of occupied slots seen.
 */
ZV_EXPORT int vrel_collect_threads(void);

/*
 * 1 when the cryptographic library runs in FIPS mode (the default library
 * context has the FIPS property on and a FIPS provider available), else 0.
 */
ZV_EXPORT int vrel_fips_mode(void);

/*
 * Switches FIPS mode on (|on| non-zero) or off. Returns 0; ENOTSUP when
 * FIPS mode is asked for but no FIPS provider is installed (nothing
 * changes); EIO when the library refuses the change.
 */
ZV_EXPORT int vrel_fips_mode_set(int on);

ZV_END_DECLS

#endif /* VREL_H */
