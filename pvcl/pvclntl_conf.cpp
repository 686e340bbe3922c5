/*
 * pvclntl_conf.cpp - I/O configuration of a storage instance: the option
 * set, chunk and block sizes with their origins, and the limits.
 */
#include "pvclntl_conf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "parse_config_options_user.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "uac_user_lookup.h"
#include "zv_log.h"
#include "zvcontainers.h"

namespace {

const char *errtext(int rc, char *buf, size_t size) {
    return zv_platform_errstr_inline(rc, buf, size);
}

// Shorthand for the function table of an option set; duplicating a set and overriding its options
// go through it.
zv_uac_option_set_vftbl_t *table_of(zv_uac_user_option_set_t *uos) {
    return uos->base.vftbl;
}

/*
 * The set of the parameters' user in their configuration file set, its
 * sections narrowed by the filter pairs and the docroot's scheme. NULL with
 * 0 when resolution yields nothing; NULL with an error when the scheme or
 * the filters cannot be had.
 */
zv_uac_user_option_set_t *resolve_uos(const pvcl_init_params_t *params, int *err) {
    char text[256];
    *err = 0;
    // Starts as NULL because pvcl_docroot2name hands the scheme back through this pointer. A
    // missing docroot is passed as an empty string.
    char *scheme = nullptr;
    int rc = pvcl_docroot2name(&scheme, params->docroot ? params->docroot : "");
    if (rc != 0) {
        zv_err("%s(): Error determining pvcl name., errno:%d, err desc:%s",
               "_pvclntl_conf_resolve_uos", rc, errtext(rc, text, sizeof text));
        *err = rc;
        return nullptr;
    }
    zv_binary_tree_t *filters = nullptr;
    rc = zv_binary_tree_create_string_key_char_ptr_payload(&filters);
    if (rc == 0 && params->filters) {
        // The filters are name/value pairs ended by a NULL name. A pair with a NULL value is
        // skipped, and the first failing insert ends the loop with its error in rc.
        for (const char *const *p = params->filters; rc == 0 && p[0]; p += 2)
            if (p[1])
                rc = zv_binary_tree_set_node_string_external(filters, p[0], p[1]);
    }
    // The docroot's scheme joins the caller's pairs here, so even without caller filters the
    // sections are narrowed by provider.
    if (rc == 0)
        rc = zv_binary_tree_set_node_string(filters, "pvcl_provider", scheme);
    free(scheme);
    if (rc != 0) {
        zv_err("%s(): Error creating filter strings, errno:%d, err desc:%s",
               "_pvclntl_conf_resolve_uos", rc, errtext(rc, text, sizeof text));
        // The tree is still NULL when its creation was the step that failed.
        if (filters)
            zv_binary_tree_destroy(filters, nullptr);
        *err = rc;
        return nullptr;
    }
    zv_uac_user_option_set_t *uos = create_object_zv_uac_user_option_set_by_name_ex(
        nullptr, params->conf, params->user, nullptr, 0, filters);
    zv_binary_tree_destroy(filters, nullptr);
    // Only logged: *err stays 0, so pvclntl_conf_init falls back to the default set instead of
    // failing.
    if (!uos)
        zv_err("%s(): Error narrowing config file set.", "_pvclntl_conf_resolve_uos");
    return uos;
}

} // namespace

extern "C" {

// The option set is prepared in the local uos and stored in conf only once every override has been
// applied. Until then each error path releases what it holds itself, so a caller need not call
// pvclntl_conf_fini after a failure.
int pvclntl_conf_init(pvclntl_conf_t *conf, const pvcl_init_params_t *params) {
    if (!conf || !params) {
        zv_err("Bad parameter to %s()", "pvclntl_conf_init");
        return EINVAL;
    }
    memset(conf, 0, sizeof *conf);
    zv_uac_user_option_set_t *uos = nullptr;
    if (params->user_options) {
        zv_uac_user_option_set_t *given = params->user_options;
        // Work on a duplicate: the overrides below modify the set, and pvclntl_conf_fini destroys
        // it, while the original belongs to the caller.
        uos = static_cast<zv_uac_user_option_set_t *>(table_of(given)->duplicate(given));
        if (!uos)
            return ENOMEM;
    } else if (params->conf) {
        int err = 0;
        uos = resolve_uos(params, &err);
        if (err != 0)
            return err;
    }
    // Reached with NULL in two cases: neither options nor a configuration were given, or
    // resolve_uos found nothing without reporting an error.
    if (!uos)
        uos = create_object_zv_uac_user_option_set_by_name(nullptr, nullptr, nullptr, nullptr);
    if (!uos)
        return ENOMEM;

    if (params->overrides) {
        for (const char *const *p = params->overrides; p[0]; p += 2) {
            // Unlike in the filters, a NULL value is not skipped here but passed on; the error
            // message shows it as UNSET.
            int rc = table_of(uos)->override_member(uos, p[0], p[1], nullptr);
            if (rc != 0) {
                char text[256];
                zv_err("%s(): Error applying override %s=%s., errno:%d, err desc:%s",
                       "pvclntl_conf_init", p[0], p[1] ? p[1] : "UNSET", rc,
                       errtext(rc, text, sizeof text));
                object_destroy(uos);
                return rc;
            }
        }
    }

    conf->uos = uos;
    // An option value of 0 counts as not configured. The origin matters later: a provider may
    // replace a default chunk size but not a configured one.
    if (uos->pvcl_chunk_size != 0) {
        conf->chunk_size = uos->pvcl_chunk_size;
        conf->chunk_origin = PVCLNTL_ORIGIN_CONF;
    } else {
        conf->chunk_size = PVCLNTL_DEFAULT_CHUNK;
        conf->chunk_origin = PVCLNTL_ORIGIN_DEFAULT;
    }
    // With block size 1 every chunk size is a whole number of blocks, so nothing is rounded until
    // the application sets a larger block.
    conf->block_size = 1;
    conf->block_origin = PVCLNTL_ORIGIN_DEFAULT;
    conf->max_wfd = uos->pvcl_max_wfd;
    conf->max_wfd_origin = PVCLNTL_ORIGIN_CONF;
    conf->max_mem = uos->pvcl_max_mem;
    conf->max_mem_origin = PVCLNTL_ORIGIN_CONF;
    return 0;
}

void pvclntl_conf_fini(pvclntl_conf_t *conf) {
    if (!conf)
        return;
    if (conf->uos)
        object_destroy(conf->uos);
    // Clearing the pointer too makes a second call find no set to destroy.
    memset(conf, 0, sizeof *conf);
}

// All refusals come before the first write to conf, which is what keeps the previous sizes intact
// on error. Provider and application then share the code that stores the chunk size.
int pvclntl_conf_io_configure(pvclntl_conf_t *conf, uint32_t chunk, uint32_t block, int origin) {
    if (!conf)
        return EINVAL;
    // A block larger than the chunk that would result leaves no whole block in a chunk.
    uint32_t resulting = chunk != 0 ? chunk : conf->chunk_size;
    if ((chunk == 0 && block == 0) || (block != 0 && resulting < block)) {
        zv_err("pvcl_io_configure(): Invalid chunk/block combination %u/%u", chunk, block);
        return EINVAL;
    }
    // This comes before the origin checks, so a provider repeating the current chunk size is
    // accepted even if the application set it. Origins stay as they are too: an application asking
    // for 1048576 while that is the default leaves the origin at default.
    if ((block == 0 && chunk == conf->chunk_size) ||
        (block == conf->block_size && (chunk == 0 || chunk == conf->chunk_size)))
        return 0;

    if (origin == PVCLNTL_ORIGIN_PROVIDER) {
        if (conf->chunk_origin != PVCLNTL_ORIGIN_DEFAULT && chunk != conf->chunk_size) {
            zv_err("pvcl_io_configure(): Provider may not override non-default chunk size "
                   "conf:%u -> pvdr:%u",
                   conf->chunk_size, chunk);
            return ESTORAGEINACCESSIBLE;
        }
        if (block != 0) {
            zv_err("Provider may not override block size.");
            return EINTERNAL1;
        }
        // A provider's chunk is refused rather than rounded: with blocks of 4096, 10000 fails
        // while 8192 passes. Block is 0 here, so the first check has already ensured that chunk is
        // not 0.
        if (conf->block_size != 0 && chunk % conf->block_size != 0) {
            zv_err("Provider chunk override invalid.%u is not multiple of %u", chunk,
                   conf->block_size);
            return ESTORAGEINACCESSIBLE;
        }
        zv_dbg("pvcl_io_configure(): Block argument == 0 ignored. Current block size %u",
               conf->block_size);
    } else if (block != 0) {
        conf->block_size = block;
        conf->block_origin = origin;
    } else {
        zv_dbg("pvcl_io_configure(): Block argument == 0 ignored. Current block size %u",
               conf->block_size);
    }

    if (chunk != 0) {
        conf->chunk_size = chunk;
        conf->chunk_origin = origin;
    } else {
        zv_dbg("pvcl_io_configure(): Chunk argument == 0 ignored. Current chunk size %u",
               conf->chunk_size);
    }
    // Runs after both values are stored, so a new block size also trims a chunk size that was
    // kept. Chunk 1000 with block 300 becomes 900.
    if (conf->block_size > 1)
        conf->chunk_size -= conf->chunk_size % conf->block_size;
    zv_log("PVCL %sChunk/block sizes set to %u/%u",
           origin == PVCLNTL_ORIGIN_PROVIDER ? "provider override " : "", conf->chunk_size,
           conf->block_size);
    return 0;
}

int pvclntl_conf_set_max_wfd(pvclntl_conf_t *conf, uint32_t limit, int origin) {
    if (!conf)
        return EINVAL;
    // No origin takes precedence for the limits; the latest call wins. The same holds for max_mem.
    conf->max_wfd = limit;
    conf->max_wfd_origin = origin;
    return 0;
}

int pvclntl_conf_set_max_mem(pvclntl_conf_t *conf, uint64_t limit, int origin) {
    if (!conf)
        return EINVAL;
    conf->max_mem = limit;
    conf->max_mem_origin = origin;
    return 0;
}

int pvcl_io_configure(pvcl_t *pvcl, int direction, uint32_t chunk, uint32_t block) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    pvclntl_t *ntl = pvcl->ntl;
    // Held until the chunk size is published, so pvcl_get_io_configuration cannot see sizes
    // halfway through negotiation. The provider's io_negotiate therefore runs with this mutex
    // held.
    zv_mutex_acquire(&ntl->mutex);
    int rc = 0;
    if (ntl->negotiated) {
        zv_err("Chunk and block size already negotiated");
        rc = EINVAL;
    } else {
        rc = pvclntl_conf_io_configure(&ntl->conf, chunk, block, PVCLNTL_ORIGIN_APP);
    }
    if (rc == 0 && direction != PVCL_DIR_NO_NEGOTIATION && pvcl->ops.io_negotiate) {
        zv_dbg("pvcl_set_vio_data_sizes(): Calling PVCL I/O negotiation function.");
        // The proposal starts at the current size; a provider that leaves it alone ends in the
        // nothing-to-change return.
        uint32_t proposed = ntl->conf.chunk_size;
        rc = pvcl->ops.io_negotiate(pvcl, direction,
                                    ntl->conf.chunk_origin != PVCLNTL_ORIGIN_DEFAULT ? 1 : 0,
                                    &proposed, ntl->conf.block_size);
        if (rc == 0) {
            rc = pvclntl_conf_io_configure(&ntl->conf, proposed, 0, PVCLNTL_ORIGIN_PROVIDER);
            // Set even when the proposed size was refused. Without a negotiation, or when
            // io_negotiate fails, it stays unset and the sizes can be configured again.
            ntl->negotiated = 1;
        }
    }
    // Done on failure as well, because the application's sizes may already be in force when the
    // negotiation fails.
    __atomic_store_n(&pvcl->chunk_size, ntl->conf.chunk_size, __ATOMIC_RELEASE);
    zv_mutex_release(&ntl->mutex);
    return rc;
}

int pvcl_get_io_configuration(pvcl_t *pvcl, uint32_t *chunk, uint32_t *block) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    if (!chunk && !block) {
        zv_err("pvcl_get_vio_data_sizes(): all out parameters are NULL");
        return EINVAL;
    }
    // Both sizes are read under one lock so that they belong to the same configuration.
    zv_mutex_acquire(&pvcl->ntl->mutex);
    if (chunk)
        *chunk = pvcl->ntl->conf.chunk_size;
    if (block)
        *block = pvcl->ntl->conf.block_size;
    zv_mutex_release(&pvcl->ntl->mutex);
    return 0;
}

} // extern "C"
