/*
 * pvclntl_conf.h - the I/O configuration of a storage instance: the option
 * set that applies to it, the chunk and block sizes, and the two limits that
 * keep writing bounded (files open for writing, memory lent out).
 *
 * The application configures the sizes once per instance
 * (pvcl_io_configure); the provider may then change the chunk size once,
 * never the block size. Each value remembers who set it (its origin).
 *
 * Options of the user option set read by the storage layer (element "pvcl"
 * of a user, group or default section): pvcl_params (provider parameters,
 * pvcl_env.h), pvcl_chunk_size, pvcl_io_direct and pvcl_io_sync (answered
 * to the local-file provider as IO_DIRECT and IO_SYNC by the application's
 * getenv callback), pvcl_max_wfd, pvcl_max_mem, pvcl_max_thr_wbps (pacing
 * of the workers' writes), pvcl_blacklist and pvcl_whitelist (module
 * manager).
 *
 * The record lives inside the I/O layer and is guarded by the instance
 * mutex (pvclntl.h).
 */
#ifndef PVCLNTL_CONF_H
#define PVCLNTL_CONF_H

#include <stdint.h>

#include "pvcl_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Who set a value. */
#define PVCLNTL_ORIGIN_DEFAULT 0
#define PVCLNTL_ORIGIN_PROVIDER 1
#define PVCLNTL_ORIGIN_CONF 2
#define PVCLNTL_ORIGIN_APP 3

/* Chunk size used when nothing else is configured (bytes). */
#define PVCLNTL_DEFAULT_CHUNK 1048576u

/* The I/O configuration. */
typedef struct pvclntl_conf {
    struct zv_uac_user_option_set *uos; /* option set of the instance (owned) */
    uint32_t chunk_size;                /* bytes */
    int32_t chunk_origin;               /* PVCLNTL_ORIGIN_* */
    uint32_t block_size;                /* bytes */
    int32_t block_origin;               /* PVCLNTL_ORIGIN_* */
    uint32_t max_wfd;                   /* most files open for writing; 0 = no limit */
    int32_t max_wfd_origin;             /* PVCLNTL_ORIGIN_* */
    uint64_t max_mem;       /* most bytes claimed for writing and not yet written; 0 = no limit.
                               64 bits, so that a provider's "MAX_MB" of 4096 or more fits */
    int32_t max_mem_origin; /* PVCLNTL_ORIGIN_* */
} pvclntl_conf_t;

/*
 * Builds |conf| from the creation parameters |params| (at layer creation):
 * a duplicate of the parameters' user option set; else, with a
 * configuration file set, the set of the parameters' user resolved there
 * with the parameters' filter pairs and "pvcl_provider" = the docroot's
 * scheme (the default set when that yields nothing, "%s(): Error narrowing
 * config file set." logged); else the default set. Then the option
 * overrides of the parameters are applied and the initial values set: the
 * chunk size from pvcl_chunk_size (origin configuration) or 1048576
 * (origin default), block size 1 (default), the limits from pvcl_max_wfd
 * and pvcl_max_mem (origin configuration).
 * Returns 0; EINVAL for a NULL argument ("Bad parameter to %s()"); ENOMEM;
 * the error of finding the scheme or building the filters (logged); the
 * first failed override (logged "%s(): Error applying override %s=%s.,
 * errno:%d, err desc:%s"). On failure |conf| holds nothing to release.
 */
ZV_EXPORT int pvclntl_conf_init(pvclntl_conf_t *conf, const pvcl_init_params_t *params);

/* Releases the option set of |conf| and clears it. NULL is ignored. */
ZV_EXPORT void pvclntl_conf_fini(pvclntl_conf_t *conf);

/*
 * Sets the chunk size |chunk| and block size |block| (bytes; 0 keeps a
 * value) on behalf of |origin|:
 *   both 0, or a chunk below the block: EINVAL ("pvcl_io_configure():
 *   Invalid chunk/block combination %u/%u");
 *   nothing to change: 0, nothing logged;
 *   origin provider: may not change a chunk size set by configuration or
 *   application (ESTORAGEINACCESSIBLE), may not set the block size
 *   (EINTERNAL1, "Provider may not override block size."), and its chunk
 *   must be a multiple of the block size (ESTORAGEINACCESSIBLE);
 *   otherwise the values are set with |origin|, the chunk size rounded down
 *   to a multiple of the block size, and "PVCL %sChunk/block sizes set to
 *   %u/%u" logged ("provider override " for origin provider).
 * A refused change leaves the previous sizes in place.
 */
ZV_EXPORT int pvclntl_conf_io_configure(pvclntl_conf_t *conf, uint32_t chunk, uint32_t block,
                                        int origin);

/* Sets the open-write-file limit (0 = none) and its origin. Returns 0. */
ZV_EXPORT int pvclntl_conf_set_max_wfd(pvclntl_conf_t *conf, uint32_t limit, int origin);

/* Sets the memory limit in bytes (0 = none) and its origin. Returns 0. */
ZV_EXPORT int pvclntl_conf_set_max_mem(pvclntl_conf_t *conf, uint64_t limit, int origin);

/*
 * The application's one configuration of the sizes of |pvcl|, for
 * |direction| (PVCL_DIR_READ, PVCL_DIR_WRITE, or PVCL_DIR_NO_NEGOTIATION to
 * apply the sizes without offering the provider a change): applies them with
 * origin application, then, unless the direction is PVCL_DIR_NO_NEGOTIATION,
 * offers the provider's io_negotiate slot (when it has one) its one change
 * of the chunk size; the instance's chunk size field follows.
 * Returns 0; EINVAL for a NULL instance or layer, or when the sizes were
 * negotiated already ("Chunk and block size already negotiated"); the errors
 * of pvclntl_conf_io_configure; the error of io_negotiate (the instance then
 * stays open to negotiation).
 */
ZV_EXPORT int pvcl_io_configure(pvcl_t *pvcl, int direction, uint32_t chunk, uint32_t block);

/*
 * The chunk and block size of |pvcl| (bytes); either out may be NULL, not
 * both ("pvcl_get_vio_data_sizes(): all out parameters are NULL", EINVAL).
 * EINVAL for a NULL instance or layer.
 */
ZV_EXPORT int pvcl_get_io_configuration(pvcl_t *pvcl, uint32_t *chunk, uint32_t *block);

ZV_END_DECLS

#endif /* PVCLNTL_CONF_H */
