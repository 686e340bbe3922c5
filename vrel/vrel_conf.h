/*
 * vrel_conf.h - the glue between the engine and the configuration.
 *
 * The engine reads its settings as one user option set made from the
 * configuration file for the engine's user. The configuration record keeps
 * that set as the current set, applies command-line style overrides to
 * every set it makes, re-makes it for each session with the session's
 * filter values ("cookie", "peer_ip"; so that sections that depend on them
 * apply), and offers small readers for the file pipeline: file and folder
 * modes, the write-behind and deduplication caches, the symbolic-link
 * actions, the pre/post-processing script and the stripping of passwords
 * from URLs for logging.
 *
 * Lifetime of option sets. A reload replaces the current set while other
 * threads may still read the old one. Every set the record makes is
 * reference counted: the record holds one reference on its current set and
 * one on each set parked in its ring of the four sets replaced last; a
 * reader that keeps a set beyond a quick look takes its own reference with
 * conf_uos_acquire and gives it back with conf_uos_release. A set is
 * destroyed when its last reference goes, never earlier, however many
 * reloads happen meanwhile. A reader that only peeks at the current set
 * (conf_uos_peek) is safe for four further reloads, as the ring keeps the
 * set that long.
 *
 * Locks: the record's mutex guards the current pointer, the ring, the
 * reference counts and the override list. It is a leaf lock: it is never
 * held while an option set is made or destroyed or while the configuration
 * framework is called, so it can be taken under any other lock.
 *
 * conf_init and conf_fini run once each, from engine start and stop, while
 * no session exists.
 */
#ifndef VREL_CONF_H
#define VREL_CONF_H

#include <stdint.h>

#include "parse_config_options_user.h"
#include "uac.h"
#include "zv_defs.h"
#include "zv_sockaddr.h"
#include "zvcontainers.h"

ZV_BEGIN_DECLS

/* Sets a reload keeps alive after replacing them. */
#define ZEVORA_CONF_RING 4
/* Size of the override list (bytes). */
#define ZEVORA_CONF_OVERRIDES_SIZE 16382
/* The version a configuration record has once a set was made from a configuration. */
#define ZEVORA_CONF_VERSION 2

/* Symbolic-link action bits (the session definition's option word). */
#define ZV_CONF_SYMLINK_SKIP 0x4u
#define ZV_CONF_SYMLINK_CREATE 0x8u
#define ZV_CONF_SYMLINK_FOLLOW 0x10u
#define ZV_CONF_SYMLINK_FOLLOW_WIDE 0x800000u

/* The pre/post-processing script looked for in the engine's var directory. */
#define ZV_CONF_PREPOST_NAME "zevora-prepost"

/* Longest docroot or URL text the glue handles (characters). */
#define ZV_CONF_URI_MAX 2047

/* The engine's configuration record (one per process). */
typedef struct zevora_conf {
    int32_t version;                 /* 2 once a user set was made from a configuration, else 0;
                                        reloads happen only at version 2 */
    zv_uac_conf_file_set_t *fileset; /* the loaded file set (owned), or NULL */
    zv_uac_user_option_set_t *uos;   /* current user set; every reader of a user option reads
                                        through it (conf_uos_peek / conf_uos_acquire) */
    int32_t ring_index;              /* next ring slot, 0..3 */
    zv_uac_user_option_set_t *ring[ZEVORA_CONF_RING]; /* sets replaced by the last four reloads */
    uint32_t symlinks; /* ZV_CONF_SYMLINK_* actions the configuration allows */
} zevora_conf_t;

/* The process's configuration record. */
zevora_conf_t *zevora_conf_get(void);

/*
 * Makes the current user set (the record is emptied first, releasing what
 * it held): with |path|, the single configuration file (or XML text) is
 * loaded and selected as the master file set; the set of |user| (NULL: the
 * default user) is made from it and the overrides applied; the version
 * becomes 2 and "Configuration: using v2 configuration file ..." (or
 * "... default v2 settings (configuration file not found)") is logged.
 * When no set can be made, the default set is used with the version left
 * 0. Only when a configured file or folder mode or grant mask grants group
 * or other write does the process file-creation mask become 0, so that the
 * modes of zv_get_filemode and zv_get_dirmode apply unchanged; unset modes
 * and masks leave the mask as the process had it. The token key is never
 * logged. Returns 0.
 */
int conf_init(const char *path, const char *user);

/*
 * Replaces the current set by the set of |user| (its first |name_len|
 * characters when not 0) made from |fileset| with the filter values
 * |filters| (may be NULL; kept by the caller), then applies the overrides.
 * The replaced set is parked in the ring; the set parked there four
 * reloads ago loses the ring's reference (destroyed unless a reader holds
 * it). Below version 2 nothing happens. Returns 0; -1 when the new set
 * cannot be made (nothing changes).
 */
int conf_reload_with_par(zv_uac_conf_file_set_t *fileset, const char *user, size_t name_len,
                         zv_binary_tree_t *filters);

/*
 * Drops the record's references on the current set and the ring (clearing
 * the pointers; sets still held by readers live until released, but must
 * not be used to search the configuration any more), unselects the master
 * file set and releases the file set. Returns 0.
 */
int conf_fini(void);

/* The current user set without taking a reference (NULL before conf_init). */
zv_uac_user_option_set_t *conf_uos_peek(void);

/*
 * The current user set with a reference taken for the caller, who gives it
 * back with conf_uos_release; NULL when there is none.
 */
zv_uac_user_option_set_t *conf_uos_acquire(void);

/*
 * Gives back a reference taken with conf_uos_acquire; the set is destroyed
 * when it was the last. NULL is ignored; a set the record never made is
 * left alone.
 */
void conf_uos_release(zv_uac_user_option_set_t *uos);

/*
 * The number of user sets made by the record that are still alive (held by
 * the record or by readers); for leak checks and diagnostics.
 */
int conf_uos_live(void);

/*
 * Registers the global configuration tag "role" with |role| (for
 * configurations that select sections by role). Returns the framework's
 * result.
 */
ZV_EXPORT int zv_conf_set_role(const char *role);

/*
 * Appends the pair |name| = |value| (NULL: "") to the override list, which
 * applies to every set made or reloaded afterwards and is never emptied.
 * Returns 0; EINVAL for a NULL or empty |name|; EBUFFER when the pair does
 * not fit (it is dropped whole and the list ends after the last whole
 * pair).
 */
ZV_EXPORT int zv_conf_register_override(const char *name, const char *value);

/*
 * Applies every pair of the override list in order to the option set
 * |set| (any option-set class) through its override operation. An unknown
 * name prints "Option override name %s not recognized." on standard error,
 * logs it at ERR and counts as EUNAME; each warning of a refused value is
 * printed as "Error applying override ..." and the pair counts as its code
 * (22 when only warnings came back). The remaining pairs are still
 * applied. Returns 0, or the last non-zero code; EINVAL for a NULL |set|.
 */
ZV_EXPORT int zv_conf_apply_overrides(void *set);

/*
 * Looks for "zevora-prepost" in the engine's var directory. When it can be
 * opened for reading, |*out| becomes a heap copy of its path (free it) and
 * the result is 0; otherwise |*out| is NULL and the result is -1 (debug
 * "No VREL pre-post processing file (%d)"). -1 also for a NULL |out|.
 */
ZV_EXPORT int zv_getprepost(char **out);

/*
 * The mode for a new file: file_create_mode when it is set, else |mode|
 * without its group-write and other-write bits, ORed with
 * file_create_grant_mask (an unset grant mask adds nothing); as a 16-bit
 * mode. A peer's mode therefore never makes a file writable for group or
 * others unless the configuration grants it. |mode| without those bits
 * when there is no current set.
 */
ZV_EXPORT uint16_t zv_get_filemode(uint16_t mode);

/* The same for a new folder with directory_create_mode and directory_create_grant_mask. */
ZV_EXPORT uint16_t zv_get_dirmode(uint16_t mode);

/* The option use_file_cache (0 without a current set). */
ZV_EXPORT int zv_get_usefilecache(void);

/* 160 when skip_dir_traversal_dupes is set, else 0. */
ZV_EXPORT int zv_get_dedupecachesize(void);

/*
 * Sets |conf|->symlinks from the option symbolic_links: "create" or
 * "copy" 0x8, "follow" 0x10, "follow_wide" 0x800010, "none" or "skip" 0x4;
 * logs "Configured symlink actions: create=%d, follow=%d, follow_wide=%d,
 * skip=%d"; then always adds 0x4. NULL is ignored.
 */
ZV_EXPORT void zv_conf_symlinks_prepare(zevora_conf_t *conf);

/*
 * 1 when the option symbolic_links of |conf|'s current set lists |name|
 * (pieces separated by commas and blanks, compared without regard to
 * case), else 0 (also for a NULL record, set, option or name).
 */
ZV_EXPORT int zv_conf_symlinks_include(zevora_conf_t *conf, const char *name);

/*
 * A copy of |path| fit for logging, in |*out| (free it): a plain path as it
 * is; a URI without the password of its user info and without its fragment
 * (the user is kept). Returns 0; 12 when memory is short; the URI layer's
 * error, with "Error initializing stripped uri from path", "Error setting
 * user from path" or "Error creating stripped uri from path" logged. EINVAL
 * for a NULL argument.
 */
ZV_EXPORT int zv_url_stripped(const char *path, char **out);

/*
 * Builds in |*tree| the filter values of a session: "cookie" = |cookie|
 * when set (debug "Filter string cookie(%s) inserted") and "peer_ip" = the
 * numeric text of |peer| when it is an IPv4 or IPv6 address (debug "Filter
 * string peer_ip(%s) inserted"). Both are stored as outside input: a value
 * is inserted literally and can never expand into further references. The
 * caller destroys the tree with zv_binary_tree_destroy.
 * Returns 0, or the tree's error with "Failed to initiate filter strings"
 * (|*tree| is then NULL).
 */
ZV_EXPORT int vrel_conf_session_filters(zv_binary_tree_t **tree, const char *cookie,
                                        const zv_sock_addr_t *peer);

/*
 * Re-makes the current set for one session: its filter tree from |cookie|
 * and |peer|, then conf_reload_with_par with the engine's file set and user
 * ("Failed to reload conf with filters" on failure). For a receiving
 * session (|receiving| non-zero) whose new set has transfer_validation_uri,
 * transfer_validation_threshold_kb and use_file_cache all set,
 * use_file_cache is overridden with "0" ("Turning off file caching
 * (use_file_cache=%d)"). The session record's own reload wraps this and
 * then re-reads a client's trunk settings. Returns 0, the filter tree's
 * error, or -1.
 */
ZV_EXPORT int vrel_conf_session_reload(const char *cookie, const zv_sock_addr_t *peer,
                                       int receiving);

ZV_END_DECLS

#endif /* VREL_CONF_H */
