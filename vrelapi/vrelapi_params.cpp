/*
 * vrelapi_params.cpp - the session parameters record and its conversion
 * into the engine's session definition.
 */
#include "vrelapi_params_internal.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <type_traits>

#include <openssl/crypto.h>

#include "vrel_bwmeas.h"
#include "vrel_conf.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_meta.h"
#include "vrel_opt_sess.h"
#include "vrel_rate.h"
#include "vrel_srclist.h"
#include "zv_json.h"
#include "zv_log.h"

// The installed header names the engine's values for applications that never see the
// engine's headers; they must stay the values the engine reads.
static_assert(VRELAPI_DIRECTION_SEND == VREL_DIR_SEND && VRELAPI_DIRECTION_RECV == VREL_DIR_RECV);
// fill() casts the caller's numbers straight into the engine's fields without a translation table,
// so a value that drifted apart would silently select another behaviour; these checks turn that
// into a build error.
static_assert(VRELAPI_FLAG_SYMLINK_SKIP == VREL_XOPT_SYMLINK_SKIP &&
              VRELAPI_FLAG_SYMLINK_COPY == VREL_XOPT_SYMLINK_CREATE &&
              VRELAPI_FLAG_SYMLINK_FOLLOW == VREL_XOPT_SYMLINK_FOLLOW &&
              VRELAPI_FLAG_FOLLOW_WIDE == VREL_XOPT_FOLLOW_WIDE &&
              VRELAPI_FLAG_DISCARD == VREL_XOPT_DISCARD &&
              VRELAPI_FLAG_LINK_FORCE == VREL_XOPT_LINK_FORCE &&
              VRELAPI_FLAG_FILE_SUPPLANT == VREL_XOPT_FILE_SUPPLANT &&
              VRELAPI_FLAG_REMOVE_SOURCES == VREL_XOPT_SRC_REMOVE &&
              VRELAPI_FLAG_REMOVE_EMPTY_FOLDERS == VREL_XOPT_SRC_EMPTY_DIRS &&
              VRELAPI_FLAGS_DEFAULT == VREL_DEF_XOPT_FLAGS);
static_assert(VRELAPI_CREATE_PRESERVE_TIMES == VREL_CREATE_TIMES &&
              VRELAPI_CREATE_HIERARCHY == VREL_CREATE_HIERARCHY &&
              VRELAPI_CREATE_PRESERVE_OWNER == VREL_CREATE_OWNER &&
              VRELAPI_CREATE_PRESERVE_GROUP == VREL_CREATE_GROUP);
static_assert(VRELAPI_PRECALC_CONFIGURED == VREL_PRECALC_CONFIGURED &&
              VRELAPI_PRECALC_NO == VREL_PRECALC_NO && VRELAPI_PRECALC_YES == VREL_PRECALC_YES);
static_assert(VRELAPI_OVERWRITE_DIFFER == VREL_OVERWRITE_DIFFER &&
              VRELAPI_OVERWRITE_NEWER == VREL_OVERWRITE_NEWER &&
              VRELAPI_OVERWRITE_NEVER == VREL_OVERWRITE_NEVER &&
              VRELAPI_OVERWRITE_ALWAYS == VREL_OVERWRITE_ALWAYS);
static_assert(VRELAPI_RESUME_NONE == policy_none && VRELAPI_RESUME_ATTRS == policy_attrs &&
              VRELAPI_RESUME_SPARSE_OLD == policy_sparse_csum_old &&
              VRELAPI_RESUME_FULL == policy_full_csum &&
              VRELAPI_RESUME_SPARSE == policy_sparse_csum);
static_assert(VRELAPI_BWMEAS_PROBE == VREL_BWMEAS_ROLE_PROBE &&
              VRELAPI_BWMEAS_MEASURE == VREL_BWMEAS_ROLE_MEASURE);
static_assert(VRELAPI_RATE_CONTROL_DELAY == VREL_RM_ALG_DELAY &&
              VRELAPI_RATE_CONTROL_QUEUE == VREL_RM_ALG_QUEUE &&
              VRELAPI_RATE_CONTROL_ALPHA == VREL_RM_ALG_ALPHA &&
              VRELAPI_RATE_CONTROL_AIR == VREL_RM_ALG_AIR);
static_assert(VRELAPI_RATE_POLICY_FIXED == VREL_POLICY_FIXED &&
              VRELAPI_RATE_POLICY_ADAPTIVE == VREL_POLICY_ADAPTIVE &&
              VRELAPI_RATE_POLICY_TRICKLE == VREL_POLICY_TRICKLE &&
              VRELAPI_RATE_POLICY_UNSET == VREL_POLICY_UNSET);

namespace {

// Lets each early return of the conversion drop a half-filled definition together with the strings
// and paths already copied into it.
struct DefFree {
    void operator()(vrel_session_def_t *d) const { vrel_session_def_cleanup(d); }
};
using def_ptr = std::unique_ptr<vrel_session_def_t, DefFree>;

// NULL and "" both count as not given.
bool has_text(const char *t) {
    return t != nullptr && *t != '\0';
}

/* Secrets are wiped before their memory goes back. */
void free_secret(char *t) {
    if (t != nullptr) {
        // A plain memset just before free may be dropped by the optimiser as a dead store;
        // OPENSSL_cleanse is not. The length is taken up to the terminator, so the text must still
        // be terminated here.
        OPENSSL_cleanse(t, strlen(t));
        free(t);
    }
}

/* Replaces |*slot| (C allocator) with a copy of |text|, or NULL. false when memory is short. */
bool copy_text(char **slot, const char *text) {
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return false;
    // The old text goes only once the copy exists, so a shortage leaves the slot unchanged. With a
    // NULL text the copy stays NULL and the slot is emptied.
    free(*slot);
    *slot = copy;
    return true;
}

/* A narrowed number must fit its field; anything else would silently wrap. */
bool fits(const char *name, long long value, long long lo, long long hi) {
    // Both bounds are allowed values. A UDP port of 65535 passes, while 65536 is refused; cast to
    // 16 bits it would have become 0.
    if (value >= lo && value <= hi)
        return true;
    zv_err("Session parameter %s out of range: %lld (allowed %lld..%lld)", name, value, lo, hi);
    return false;
}

// Works in two passes: first whether each number fits the field that fill() casts it to, then
// whether the engine knows the value. Datagram size, ports and create policy get the first pass
// only. Each refusal is logged with the parameter's name, and the first one ends the check.
bool numbers_fit(const vrelapi_session_params_t *p) {
    struct Field {
        const char *name;
        long long value;
        long long hi;
    } const fields[] = {
        {"bandwidth-measurement operation", p->bwmeas_op, UINT8_MAX},
        {"rate-control algorithm", p->rate_control_alg, UINT16_MAX},
        {"overwrite policy", p->overwrite_policy, UINT8_MAX},
        {"pre-calculation mode", p->precalc, UINT8_MAX},
        {"resume policy", p->resume_policy, UINT8_MAX},
        {"create policy", p->create_policy, UINT8_MAX},
        {"datagram size", p->dgram_size, INT32_MAX},
        {"UDP port", p->udp_port, UINT16_MAX},
        {"SSH port", p->ssh_port, UINT16_MAX},
        {"cipher", p->cipher, UINT8_MAX},
        {"rate policy", p->rate_policy, UINT8_MAX},
    };
    // The lower bound of 0 refuses negative numbers too, which the cast to an unsigned type in the
    // second pass relies on: -1 would turn into a huge value there.
    for (const Field &f : fields)
        if (!fits(f.name, f.value, 0, f.hi))
            return false;
    // Values that fit their field but mean nothing to a peer, which would refuse the session
    // with a protocol error: refused here, by name.
    struct Meaning {
        const char *name;
        long long value;
        uint16_t tlv;
    } const meanings[] = {
        {"bandwidth-measurement operation", p->bwmeas_op, VREL_SESS_BWMEAS_OP},
        {"rate-control algorithm", p->rate_control_alg, VREL_SESS_NET_RC_MODULE},
        {"overwrite policy", p->overwrite_policy, VREL_SESS_OVERWRITE},
        {"pre-calculation mode", p->precalc, VREL_SESS_PRECALC},
        {"resume policy", p->resume_policy, VREL_SESS_RESUME},
        {"cipher", p->cipher, VREL_SESS_CIPHER},
        {"rate policy", p->rate_policy, VREL_SESS_RATE_POLICY},
    };
    // Asks the engine's own rule for the matching TLV, so this list holds no copy of the permitted
    // values that could fall behind.
    for (const Meaning &m : meanings) {
        if (!vrel_sess_tlv_value_ok(m.tlv, static_cast<uint64_t>(m.value))) {
            zv_err("Session parameter %s has no such value: %lld", m.name, m.value);
            return false;
        }
    }
    return true;
}

/* Checks the path array; 0 or the engine code of the fault. */
int check_paths(const vrelapi_session_params_t *p) {
    if (p->path_count > UINT32_MAX) {
        zv_err("Too many paths in session parameters: %llu",
               static_cast<unsigned long long>(p->path_count));
        return VREL_E_TOO_MANY_SOURCES;
    }
    // This also catches a record whose path array could not be allocated:
    // vrelapi_session_parameters_create still returns it, with its count set and no array.
    if (p->path_count > 0 && p->paths == nullptr) {
        zv_err("Session parameters have no path array for %llu paths",
               static_cast<unsigned long long>(p->path_count));
        return VREL_E_INVALID_ARGUMENT;
    }
    // Slots start as NULL, so one that the caller forgot to fill is found here, before fill_paths
    // would try to copy it. The logged index counts from 0.
    for (uint64_t i = 0; i < p->path_count; i++) {
        if (p->paths[i] == nullptr) {
            zv_err("Session parameter path %llu of %llu is not set",
                   static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(p->path_count));
            return VREL_E_INVALID_ARGUMENT;
        }
    }
    // Paired paths are taken two by two: 4 paths make two pairs, 3 are refused, and an empty list
    // passes.
    if (p->paired && p->path_count % 2 != 0) {
        zv_err("Paired session parameters hold an odd number of paths: %llu",
               static_cast<unsigned long long>(p->path_count));
        return VREL_E_INVALID_ARGUMENT;
    }
    return 0;
}

/* The current source chunk receives a copy of every path, then counts as complete. */
bool fill_paths(vrel_session_def_t *def, const vrelapi_session_params_t *p) {
    // The index is reduced to a slot of the chunk ring. Whatever that slot held is cleared before
    // the new paths go in.
    vrel_pathchunk_t *chunk = &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    vrel_pathchunk_clear(chunk);
    chunk->state = VREL_PATHCHUNK_FILLING;
    for (uint64_t i = 0; i < p->path_count; i++) {
        // The copies come from the engine's allocator, not from strdup as the other strings do,
        // because the chunk's memory is managed with the vrel_mem functions.
        char *copy = vrel_mem_strdup(p->paths[i]);
        if (copy == nullptr || vrel_pathchunk_append(chunk, copy) != 0) {
            // A path that was not appended still belongs to this function; those appended earlier
            // stay with the chunk and go with the definition.
            vrel_mem_free(copy);
            return false;
        }
    }
    if (chunk->paths == nullptr) {
        /* Even an empty list ends in its NULL entry. */
        chunk->paths = static_cast<char **>(vrel_mem_calloc(1, sizeof(char *)));
        if (chunk->paths == nullptr)
            return false;
    }
    // Set last, so that a chunk left half filled by a shortage is not marked as complete.
    chunk->state = VREL_PATHCHUNK_READY;
    return true;
}

/* The name of a JSON value's type, for the tags error line. */
const char *json_type_name(yajl_val v) {
    // Objects have no case here, because the caller asks for a name only after it has ruled them
    // out.
    if (YAJL_IS_STRING(v))
        return "string";
    if (YAJL_IS_NUMBER(v))
        return "number";
    if (YAJL_IS_ARRAY(v))
        return "array";
    if (YAJL_IS_TRUE(v) || YAJL_IS_FALSE(v))
        return "boolean";
    if (YAJL_IS_NULL(v))
        return "null";
    return "unknown";
}

// yajl_val is itself a pointer type, so the alias below strips the pointer to give unique_ptr its
// element type. The strings found by queries live inside this tree and end with it.
struct JsonFree {
    void operator()(yajl_val v) const { zv_json_free(v); }
};
using json_ptr = std::unique_ptr<std::remove_pointer_t<yajl_val>, JsonFree>;

/* Fills |def| from |p| after the checks; 0 or the engine code of the failure. */
int fill(vrel_session_def_t *def, const vrelapi_session_params_t *p) {
    // The narrowing casts below depend on the checks made by session_def_from_session_params:
    // direction is 1 or 2, and the numbers passed through numbers_fit.
    def->direction = static_cast<uint8_t>(p->direction);
    def->bwmeas_op = static_cast<uint8_t>(p->bwmeas_op);
    def->net_rc_alg = static_cast<uint16_t>(p->rate_control_alg);
    def->overwrite = static_cast<uint8_t>(p->overwrite_policy);
    def->precalc = static_cast<uint8_t>(p->precalc);
    def->resume = static_cast<uint8_t>(p->resume_policy);
    def->create_policy = static_cast<uint8_t>(p->create_policy);
    // Kept times travel as the time policy (TLV 156): the server's end, whichever way the file
    // goes, and this end when it receives, keep the modification time under it.
    if ((def->create_policy & VREL_CREATE_TIMES) != 0)
        def->time_policy |= VREL_TIME_MTIME;
    def->dgram_size = static_cast<uint32_t>(p->dgram_size);
    // A port of 0 means not chosen and keeps the value that the new definition came with; the same
    // goes for the SSH port.
    if (p->udp_port != 0)
        def->udp_port = static_cast<uint16_t>(p->udp_port);
    if (p->ssh_port != 0)
        def->ssh_port = static_cast<uint16_t>(p->ssh_port);
    def->cipher = static_cast<uint8_t>(p->cipher);
    def->keepalive = p->persistent != 0 ? 1 : 0;
    def->files_encrypt = static_cast<uint32_t>(p->encrypt_at_rest);
    def->files_decrypt = static_cast<uint32_t>(p->decrypt_at_rest);
    def->xopt_flags = static_cast<uint32_t>(p->flags);
    def->rates.target_rate = p->target_rate;
    def->rates.min_rate = p->min_rate;
    def->rates.policy = static_cast<uint8_t>(p->rate_policy);

    // Evaluation stops at the first failed copy; what was copied before is released with the
    // definition. An empty token is stored as NULL, whereas the other texts keep an empty string
    // as it is.
    if (!copy_text(&def->remoteuser, p->user) || !copy_text(&def->remotehost, p->host) ||
        !copy_text(&def->remotepassword, p->password) || !copy_text(&def->cookie, p->cookie) ||
        !copy_text(&def->token, has_text(p->token) ? p->token : nullptr))
        return VREL_E_MEMORY;
    // This is the same string as remoteuser, not a second copy. It has to be set after the copy
    // above, and code that replaces remoteuser must set it again.
    def->client_user = def->remoteuser;

    if (p->destination != nullptr) {
        if (!copy_text(&def->dest, p->destination))
            return VREL_E_MEMORY;
        // A shortage of memory is told apart from a destination that cannot be read, since the
        // caller receives a different engine code for each.
        int rc = zv_url_stripped(def->dest, &def->stripped_dest);
        if (rc == ENOMEM)
            return VREL_E_MEMORY;
        if (rc != 0) {
            zv_err("Session destination cannot be read as a URL (error %d)", rc);
            return VREL_E_DST_PATH_INVALID;
        }
    }

    // Only a shortage of memory ends the conversion. Malformed tags give EINVAL, which has already
    // been logged, and the session goes on without them.
    if (process_metatags_for_session_def(def, p->tags) == ENOMEM)
        return VREL_E_MEMORY;

    if (p->encrypt_at_rest != 0 || p->decrypt_at_rest != 0) {
        if (vrel_sessdef_set_passphrase(def, p->ear_passphrase) != 0)
            return VREL_E_MEMORY;
        // Must come after the assignment of xopt_flags from the caller's flags, which would wipe
        // this bit. When both encryption and decryption are asked for, the encryption flag is the
        // one added.
        def->xopt_flags |= p->encrypt_at_rest != 0 ? VREL_XOPT_ENCRYPT : VREL_XOPT_DECRYPT;
    }

    // Holds the direction, 1 or 2, and not a plain yes; for an unpaired session the field stays as
    // it was created.
    if (p->paired != 0)
        def->pair_list = static_cast<uint8_t>(p->direction);
    if (!fill_paths(def, p))
        return VREL_E_MEMORY;
    return 0;
}

} // namespace

vrelapi_session_params_t *vrelapi_session_parameters_create(uint64_t path_count) {
    // Zeroed memory makes the texts NULL and the numbers 0. Direction 0 is not a valid one, so the
    // caller must set it before the conversion accepts the record.
    auto *p = static_cast<vrelapi_session_params_t *>(calloc(1, sizeof(vrelapi_session_params_t)));
    if (p == nullptr) {
        printf("Error allocating session parameters structure\n");
        fflush(stdout);
        return nullptr;
    }
    p->path_count = path_count;
    // With no paths the array stays NULL, which check_paths accepts. The division below guards the
    // cast to size_t where that type is narrower than 64 bits: a count too large for it counts as
    // a failed allocation.
    if (path_count > 0) {
        /* Zeroed: a record destroyed before every slot is filled frees only what it holds. */
        p->paths =
            path_count <= SIZE_MAX / sizeof(char *)
                ? static_cast<char **>(calloc(static_cast<size_t>(path_count), sizeof(char *)))
                : nullptr;
        // The record is returned all the same, so the caller has to look at the path array before
        // filling it.
        if (p->paths == nullptr) {
            printf("Error allocating session parameters source array\n");
            fflush(stdout);
        }
    }
    return p;
}

// The texts and the paths are given back with free, so the caller must have put strings from the C
// allocator into the record. The record owns them from then on.
void vrelapi_session_parameters_destroy(vrelapi_session_params_t *p) {
    if (p == nullptr)
        return;
    free(p->user);
    free(p->host);
    free_secret(p->password);
    free(p->destination);
    free(p->cookie);
    free_secret(p->token);
    free_secret(p->ear_passphrase);
    free(p->tags);
    free(p->key_file);
    free_secret(p->key_passphrase);
    if (p->paths != nullptr) {
        // Relies on path_count still being the number the array was allocated for; a caller that
        // raises it makes this loop read past the end.
        for (uint64_t i = 0; i < p->path_count; i++)
            free(p->paths[i]);
        free(p->paths);
    }
    // Wipes the numbers and the now stale pointers as well. It has to follow the frees above,
    // which still read those pointers.
    OPENSSL_cleanse(p, sizeof(*p));
    free(p);
}

void vrelapi_params_apply_ds_defaults(vrel_session_def_t *def) {
    (void)def;
}

// Returns NULL when the engine cannot create a definition. Otherwise the caller owns the result
// and releases it with vrel_session_def_cleanup.
vrel_session_def_t *vrelapi_params_session_def_create(void) {
    vrel_session_def_t *def = vrel_session_def_create();
    if (def == nullptr)
        return nullptr;
    vrelapi_params_apply_ds_defaults(def);
    /* A client of this API runs exactly one session per transfer. */
    def->cluster_num_nodes = 1;
    return def;
}

// Refuses bad input before anything is allocated, in the order direction, numbers, paths,
// passphrase, and then lets fill() copy the rest. The result shares no strings with the record, so
// the record may be destroyed afterwards. On failure the result is NULL and the code says why; on
// success the code is 0.
vrel_session_def_t *session_def_from_session_params(const vrelapi_session_params_t *p, int *code) {
    int dummy = 0;
    // The reference lets the code below store a result without testing whether the caller asked
    // for one.
    int &rc = code != nullptr ? *code : dummy;
    // Preset for the two refusals that follow, which return without setting a code of their own.
    rc = VREL_E_INVALID_ARGUMENT;
    if (p == nullptr) {
        zv_err("No session parameters given");
        return nullptr;
    }
    if (p->direction != VRELAPI_DIRECTION_SEND && p->direction != VRELAPI_DIRECTION_RECV) {
        zv_err("Session parameter direction must be 1 (send) or 2 (receive), not %d", p->direction);
        return nullptr;
    }
    if (!numbers_fit(p)) {
        rc = VREL_E_RANGE;
        return nullptr;
    }
    // Also resets the preset code to 0 when the paths are in order.
    if ((rc = check_paths(p)) != 0)
        return nullptr;
    if ((p->encrypt_at_rest != 0 || p->decrypt_at_rest != 0) && !has_text(p->ear_passphrase)) {
        /* Going on would store the files in clear although the caller asked otherwise. */
        zv_err("Error: session set to use encryption/decryption but ear_passphrase is not set");
        rc = VREL_E_FILE_ENCRYPTION;
        return nullptr;
    }
    def_ptr def(vrelapi_params_session_def_create());
    if (def == nullptr) {
        zv_err("Could not create vrel_session_def_t struct");
        rc = VREL_E_MEMORY;
        return nullptr;
    }
    if ((rc = fill(def.get(), p)) != 0) {
        // The other failures of fill() have logged their own line by now; a shortage of memory has
        // not.
        if (rc == VREL_E_MEMORY)
            zv_err("Out of memory converting session parameters");
        return nullptr;
    }
    // Hands ownership to the caller; without the release the smart pointer would clean up the
    // definition on return.
    return def.release();
}

// Stores the tag text and picks a transfer id and a retry count out of it. Returns 0, EINVAL for a
// NULL definition or tags that are not a JSON object, or ENOMEM; in both failure cases the
// definition is unchanged.
int process_metatags_for_session_def(vrel_session_def_t *def, const char *tags) {
    if (def == nullptr)
        return EINVAL;
    if (!has_text(tags))
        return 0;
    json_ptr root(zv_json_parse(tags, nullptr, 0));
    if (root == nullptr) {
        zv_err("Error parsing metatags, tags will not be set: bad argument(tags must be in json "
               "format)");
        return EINVAL;
    }
    if (!YAJL_IS_OBJECT(root.get())) {
        zv_err("Error parsing metatags, tags will not be set: bad argument(tags must be a json "
               "object, not a json %s)",
               json_type_name(root.get()));
        return EINVAL;
    }

    const char *id_path[] = {"zevora", "xfer_id", nullptr};
    zv_json_query_t id = {id_path, nullptr, yajl_t_string};
    // The id is optional: a missing one, or one that is not a string, gives NULL and is no error.
    // The text belongs to the parsed tree, hence the copy further down.
    const char *id_text =
        zv_json_get_str(root.get(), &id, nullptr) == 0 ? YAJL_GET_STRING(id.node) : nullptr;
    const char *retry_path[] = {"zevora", "xfer_retry", nullptr};
    zv_json_query_t retry = {retry_path, nullptr, yajl_t_number};
    bool has_retry = zv_json_get_int(root.get(), &retry, nullptr) == 0;
    long long retry_value = has_retry ? YAJL_GET_INTEGER(retry.node) : 0;
    // A bad count drops the count alone: with 2147483648, one above INT32_MAX, the tags and the id
    // are still stored.
    if (has_retry && (retry_value < 0 || retry_value > INT32_MAX)) {
        zv_err("Error parsing metatags, xfer_retry out of range: %lld", retry_value);
        has_retry = false;
    }

    /* Copies first, so that a shortage leaves the definition as it was. */
    char *tags_copy = strdup(tags);
    char *id_copy = id_text != nullptr ? strdup(id_text) : nullptr;
    if (tags_copy == nullptr || (id_text != nullptr && id_copy == nullptr)) {
        free(tags_copy);
        free(id_copy);
        return ENOMEM;
    }
    // Nothing from here on can fail, so the definition takes over the tags, the id and the count
    // together.
    free(def->metatags);
    def->metatags = tags_copy;
    // Tags without an id keep the id that the definition already had; the retry count is treated
    // the same way.
    if (id_copy != nullptr) {
        free(def->ax_id);
        def->ax_id = id_copy;
    }
    if (has_retry)
        def->ax_retry = static_cast<uint32_t>(retry_value);
    return 0;
}
