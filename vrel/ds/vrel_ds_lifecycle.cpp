/*
 * vrel_ds_lifecycle.cpp - one data session from definition to close (see
 * vrel_ds_lifecycle.h).
 */
#include "vrel_ds_lifecycle.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>

#include <mutex>
#include <string>

#include "dbfmap.h"
#include "pvcl.h"
#include "pvclntl_conf.h"
#include "uac_cache.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_filecache.h"
#include "vrel_ds_glue.h"
#include "vrel_accept.h"
#include "vrel_close.h"
#include "vrel_open.h"
#include "vrel_ds_item.h"
#include "multaio.h"
#include "vrel_ds_loops.h"
#include "vrel_ds_addpath.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_intake.h"
#include "vrel_pace.h"
#include "vrel_drx.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_ring.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_svc.h"
#include "vrel_error.h"
#include "vrel_manifest.h"
#include "vrel_mem.h"
#include "vrel_negotiate.h"
#include "vrel_pdu.h"
#include "vrel_rate.h"
#include "vrel_rate_io.h"
#include "vrel_rateparams.h"
#include "zv_time.h"
#include "vrel_session.h"
#include "vrelcrypto.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

// The layer's internal names live in zv_ds (no global name begins with an underscore).
using zv_ds::_dst_prepend_docroot;
using zv_ds::_fscb_accept;
using zv_ds::_fscb_open;
using zv_ds::_pvcl_occupied;
using zv_ds::_start_ring;
using zv_ds::_vrel_path_check_target_preexists;

namespace {

/* Defaults of the storage rate module's figures (buffer units). */
constexpr double k_storage_rc_min = 4.0;
constexpr double k_storage_rc_target = 40.0;
/* Bit of xopt_flags a server clears when it reads the word (see init step 11). */
constexpr uint32_t k_xopt_server_clears = VREL_XOPT_ANY_BLOCKSIZE;
/* Peer features. */
constexpr uint32_t k_feature_download_encryption = 0x10;
constexpr uint32_t k_feature_low_contiguous_byte = 0x1000;
/* Create-policy bit: create the destination hierarchy. */
constexpr uint8_t k_create_hierarchy = 0x8;
/* Names of the block map's four cursors, in the session's order. */
const char *const k_cursor_names[4] = {"TRANSMITTER", "RECEIVER", "RCVR_RING", "RECV_REX"};

/* The current user option set for the life of a scope (NULL when none). */
class uos_ref {
public:
    uos_ref() : uos_(conf_uos_acquire()) {}
    ~uos_ref() { conf_uos_release(uos_); }
    uos_ref(const uos_ref &) = delete;
    uos_ref &operator=(const uos_ref &) = delete;
    zv_uac_user_option_set_t *get() const { return uos_; }

private:
    zv_uac_user_option_set_t *uos_;
};

vrel_ds_session_t *ds_of(vrel_session_t *s) {
    return reinterpret_cast<vrel_ds_session_t *>(s);
}

int direction_of(const vrel_ds_session_t *s) {
    return s->sess.def != nullptr ? s->sess.def->direction : VREL_DIR_NONE;
}

/* The definition's current path chunk. */
const vrel_pathchunk_t *current_chunk(const vrel_session_def_t *def) {
    return &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
}

bool text_set(const char *t) {
    return t != nullptr && t[0] != '\0';
}

/* ---- The tail's own parts ---- */

/*
 * Makes the tail's mutex, conditions and block map (with the session part's
 * pointers at them). Returns 0, or the failing step's error with nothing
 * left made.
 */
int tail_make(vrel_ds_session_t *s) {
    int rc = zv_mutex_init(&s->ds_mutex);
    if (rc != 0)
        return rc;
    rc = zv_cond_init(&s->caller_cond, &s->ds_mutex);
    if (rc != 0) {
        zv_mutex_destroy(&s->ds_mutex);
        return rc;
    }
    rc = zv_cond_init(&s->task_cond, &s->ds_mutex);
    if (rc != 0) {
        zv_cond_destroy(&s->caller_cond);
        zv_mutex_destroy(&s->ds_mutex);
        return rc;
    }
    rc = dbfmap_init(&s->dbfmap_rec);
    if (rc != 0) {
        zv_cond_destroy(&s->task_cond);
        zv_cond_destroy(&s->caller_cond);
        zv_mutex_destroy(&s->ds_mutex);
        return rc;
    }
    s->sess.dbfmap = &s->dbfmap_rec;
    for (int i = 0; i < 4; i++) {
        dbfmap_fastlookup_ctx_init(&s->fastlookup_rec[i], k_cursor_names[i]);
        s->sess.fastlookup[i] = &s->fastlookup_rec[i];
    }
    s->arg_chunk = -1;
    s->arg_chunk_end = -1;
    s->arg_chunk_next_end = -1;
    s->arg_chunk_switches = 0;
    s->task_wake = VREL_DTHREAD_WAKE_INIT;
    return 0;
}

/* Releases what tail_make made. Returns the result of destroying |ds_mutex|. */
int tail_release(vrel_ds_session_t *s) {
    dbfmap_fini(&s->dbfmap_rec);
    s->sess.dbfmap = nullptr;
    for (void *&p : s->sess.fastlookup)
        p = nullptr;
    int rc = zv_cond_destroy(&s->task_cond);
    if (rc != 0)
        zv_err("Could not destroy the data session's task condition (%d)", rc);
    rc = zv_cond_destroy(&s->caller_cond);
    if (rc != 0)
        zv_err("Could not destroy the data session's caller condition (%d)", rc);
    return zv_mutex_destroy(&s->ds_mutex);
}

/* ---- Process-wide hooks into the engine ---- */

int abort_hook(vrel_session_t *session, int direction, int reason) {
    vrel_ds_session_t *s = vrel_ds_session_of(session);
    if (s == nullptr)
        return 0;
    return direction == VREL_DIR_SEND ? source_work_abort(s, reason) : sink_work_abort(s, reason);
}

void *freshen_one(datasess_t *ds, void *ctx, void * /*user*/) {
    uint64_t target = *static_cast<const uint64_t *>(ctx);
    auto *fc = ds != nullptr ? static_cast<fc_t *>(ds->xfer_rec.file_cache) : nullptr;
    if (fc == nullptr)
        return nullptr;
    uint64_t old = __atomic_load_n(&fc->rate, __ATOMIC_RELAXED);
    if (old != target) {
        zv_dbg("Change fc tuning target_rate from %llu to %llu",
               static_cast<unsigned long long>(old), static_cast<unsigned long long>(target));
        __atomic_store_n(&fc->rate, target, __ATOMIC_RELAXED);
    }
    return nullptr;
}

/* Every file of the block map gets |target| (bit/s) as its cache's flow-control target. */
void freshen_fc_target_rate(vrel_session_t *session, uint64_t target) {
    if (session == nullptr || session->dbfmap == nullptr)
        return;
    dbfmap_foreach(session->dbfmap, freshen_one, &target, nullptr);
}

/* Hooks whose tables this layer alone fills; installed by the first session as well. */
void fcache_destroy(vrel_xfer_t *x) {
    fc_destroy(static_cast<fc_t *>(x->file_cache));
    x->file_cache = nullptr;
}

/* A sent AddPath chunk goes back to the add-path thread of the session's loop. */
void addpath_release(vrel_session_t *session) {
    vrel_ds_addpath_release(vrel_ds_session_of(session));
}

/*
 * The glue's operations of this layer and the engine below it; the
 * session services add theirs on top (vrel_ds_glue_ops_layer).
 */
vrel_ds_glue_ops_t g_glue_ops;
vrel_ds_sink_hooks_t g_sink_hooks;

// A sender's read-ahead reads a batch's worth of blocks at a time (multaio_new takes it).
void calc_rdbuf(vrel_session_t *s) {
    multaio_calc_rdbuf(&s->read_buf_len, s->batch_size, s->block_size);
}

void install_own_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        vrel_ds_glue_ops_t &g = g_glue_ops;
        g.calculate_ipd = calculate_ipd;
        g.data_reception_add_xfer = data_reception_add_xfer;
        g.data_rcvr_xfer_abort_extnl = data_rcvr_xfer_abort_extnl;
        g.data_rcvr_xfer_abort_allblkswritten = data_rcvr_xfer_abort_allblkswritten;
        g.check_xfer_recv_done = check_xfer_recv_done;
        g.data_rcvr_cancel_running_xfer = data_rcvr_cancel_running_xfer;
        g.fcache_destroy = fcache_destroy;
        vrel_ds_sink_glue_ops(&g);
        vrel_ds_loops_glue_fill(&g);
        vrel_ds_glue_set_ops(&g);
        vrel_ds_hooks_t engine = {};
        vrel_ds_loops_engine_fill(&engine);
        vrel_ds_hooks_set(&engine);
        g_sink_hooks.addpath_start = vrel_ds_addpath_spawn;
        g_sink_hooks.addpath_send = vrel_ds_addpath_send;
        g_sink_hooks.token_check = vrel_ds_sink_token_check;
        vrel_ds_sink_set_hooks(&g_sink_hooks);
        vrel_close_ops_t close_ops = {};
        close_ops.addpath_release = addpath_release;
        close_ops.show_ds_stats = show_vrel_ds_stats;
        vrel_close_set_ops(&close_ops);
        vrel_negotiate_ops_t negotiate = {};
        negotiate.calc_rdbuf = calc_rdbuf;
        vrel_negotiate_set_ops(&negotiate);
        vrel_session_set_abort_hook(abort_hook);
        ring_set_allblocks_written_hook(sink_data_allblocks_written);
        vrel_pdu_ops_t pdu = {};
        pdu.ds_stats_get = vrel_ds_stats_src_export_get;
        pdu.ds_stats_set = vrel_ds_stats_src_export_set;
        vrel_pdu_set_ops(&pdu);
        vrel_manifest_set_stats_hook(vrel_ds_stats_src_export_get);
        // The control datagrams fill the other slots of this table: only this layer's is set.
        vrel_rateparams_ops_t ro;
        vrel_rateparams_get_ops(&ro);
        ro.freshen_fc_target_rate = freshen_fc_target_rate;
        vrel_rateparams_set_ops(&ro);
    });
}

/* ---- Authorisation without a service ---- */

/*
 * A server without an authorisation service admits a session only under
 * the plain policy "allow" for the direction of this end.
 */
int auth_server_fallback(vrel_ds_session_t *s, char *reason, size_t size) {
    const vrel_session_def_t *def = s->sess.def;
    int dir = def != nullptr ? def->direction : VREL_DIR_NONE;
    if (dir != VREL_DIR_SEND && dir != VREL_DIR_RECV && def != nullptr)
        dir = def->bwmeas_op == 1 ? VREL_DIR_SEND : def->bwmeas_op == 2 ? VREL_DIR_RECV : dir;
    uos_ref uos;
    const char *value = nullptr;
    if (uos.get() != nullptr) {
        if (dir == VREL_DIR_SEND)
            value = uos.get()->authorization_transfer_out_value;
        else if (dir == VREL_DIR_RECV)
            value = uos.get()->authorization_transfer_in_value;
    }
    if (value == nullptr || strcasecmp(value, "allow") != 0) {
        const char *name =
            uos.get() != nullptr && uos.get()->user_name[0] != '\0' ? uos.get()->user_name : "-";
        zv_str_printf_to(reason, size, nullptr,
                         "Authorization refused: user/group %s denied by server.  Auth value is %s",
                         name, text_set(value) ? value : "-");
        return 1;
    }
    vrel_auth_fini(&s->sess.auth);
    s->sess.auth.type = VREL_AUTH_SERVER_SSH;
    s->sess.auth.server = 1;
    s->sess.auth.direction = static_cast<uint8_t>(dir);
    s->sess.auth.sess_auth_passed = 1;
    return 0;
}

/* A client without an authorisation service admits its session only without a local token. */
int auth_client_fallback(vrel_ds_session_t *s, char *reason, size_t size) {
    const vrel_session_def_t *def = s->sess.def;
    if (def != nullptr && text_set(def->local_token)) {
        zv_str_printf_to(reason, size, nullptr,
                         "No authorisation service to check the transfer token");
        return 1;
    }
    vrel_auth_fini(&s->sess.auth);
    s->sess.auth.type = def != nullptr && def->client_nodeuser ? VREL_AUTH_CLIENT_NODE_USER
                                                               : VREL_AUTH_CLIENT_FULL_ACCESS;
    s->sess.auth.direction = def != nullptr ? def->direction : 0;
    s->sess.auth.sess_auth_passed = 1;
    return 0;
}

/* Authorises the session (server or client); records 73 with the reason on refusal. */
int authorise(vrel_ds_session_t *s, bool server) {
    char reason[VREL_DS_AUTH_REASON_SIZE];
    reason[0] = '\0';
    const vrel_ds_svc_ops_t *svc = vrel_ds_svc_ops();
    int rc;
    if (server)
        rc = svc->auth_server != nullptr ? svc->auth_server(s, reason, sizeof(reason))
                                         : auth_server_fallback(s, reason, sizeof(reason));
    else
        rc = svc->auth_client != nullptr ? svc->auth_client(s, reason, sizeof(reason))
                                         : auth_client_fallback(s, reason, sizeof(reason));
    if (rc != 0) {
        if (reason[0] == '\0')
            zv_str_printf_to(reason, sizeof(reason), nullptr, "Session authorization failed (%d)",
                             rc);
        zv_err("%s", reason);
        vrel_error(&s->sess.error, VREL_E_MGMT_AUTH_REFUSED, "%s", reason);
    }
    return rc;
}

/* Opens the activity-reporting handles through the services table (failures are the service's). */
void open_ds_db(vrel_ds_session_t *s) {
    const vrel_ds_svc_ops_t *svc = vrel_ds_svc_ops();
    if (svc->ds_db_open == nullptr || s->sess.def == nullptr)
        return;
    const vrel_session_def_t *def = s->sess.def;
    const char *key = s->sess.server ? def->nodeuser : def->local_access_key;
    (void)svc->ds_db_open(s, key);
}

/* ---- Open and accept steps ---- */

/* The skip-top-directory rule of a sender. */
void decide_skip_topdir(vrel_ds_session_t *s) {
    const vrel_session_def_t *def = s->sess.def;
    uint32_t count = current_chunk(def)->count;
    s->target_skip_topdir = count == 1 && s->sess.target_must_be_dir == 1 &&
                                    (def->create_policy & k_create_hierarchy) == 0 &&
                                    s->sess.target_path_preexists == 0
                                ? 1
                                : 0;
    zv_dbg("Act on target_path_preexists (%d) source_num (%d) target_must_be_dir (%d) "
           "create_policy (%d), => target_skip_topdir %d",
           s->sess.target_path_preexists, static_cast<int>(count), s->sess.target_must_be_dir,
           def->create_policy, s->target_skip_topdir);
}

/* A sender asked to move each sent source needs the folder to move it into (else 106). */
bool archive_named(vrel_ds_session_t *s) {
    const vrel_session_def_t *def = s->sess.def;
    if ((def->xopt_flags & VREL_XOPT_SRC_ARCHIVE) == 0 || text_set(def->archive_dir))
        return true;
    zv_err("Move after transfer asked without an archive folder");
    vrel_error_noclobber(&s->sess.error, VREL_E_USAGE,
                         "Move after transfer requires an archive folder");
    return false;
}

/*
 * A receiver that discards what it receives keeps nothing of the files, so a session that asks
 * for both that and any step on the sources after sending (removal, move into the archive,
 * removal of the folders left empty) would lose them: it is refused (106), by either end.
 */
bool post_steps_allowed(vrel_ds_session_t *s) {
    const vrel_session_def_t *def = s->sess.def;
    if (def == nullptr || (def->xopt_flags & VREL_XOPT_DISCARD) == 0 ||
        (def->xopt_flags & VREL_XOPT_SRC_ANY) == 0)
        return true;
    zv_err("Removing or moving the sources after transfer asked with a receiver that discards "
           "what it receives (option bits 0x%x)",
           def->xopt_flags);
    vrel_error_noclobber(&s->sess.error, VREL_E_USAGE,
                         "Removing or moving sources after transfer cannot go with a receiver "
                         "that discards what it receives");
    return false;
}

/* A receiver's destination checks; |what| is logged when they fail. */
void receiver_checks(vrel_ds_session_t *s, const char *what) {
    // A destination already refused is neither looked at nor made: the refusal is the answer.
    if (_dst_prepend_docroot(g_vrel, s) != 0 || s->sess.error.code != 0)
        return;
    _vrel_path_check_target_preexists(s);
    if (vrel_ds_session_check_targetdir(s) != 0) {
        zv_err("%s", what);
        vrel_error_noclobber(&s->sess.error, VREL_E_DST_PATH_CHECK, "%s", what);
    }
}

/* The storage instance's I/O sizes. 0, or the configuration's code with 96 recorded. */
int configure_storage_io(vrel_ds_session_t *s) {
    if (s->storage_pvcl == nullptr)
        return 0;
    int dir = direction_of(s) == VREL_DIR_RECV ? PVCL_DIR_WRITE : PVCL_DIR_READ;
    int rc = pvcl_io_configure(s->storage_pvcl, dir, 0, s->sess.block_size);
    if (rc != 0) {
        zv_err("Storage I/O configuration failed (%d)", rc);
        vrel_error(&s->sess.error, VREL_E_STORAGE_INACCESSIBLE, "I/O could not be negotiated.");
    }
    return rc;
}

/* The disk I/O rate module over the storage instance's write path. */
void pvcl_rate_module_init(vrel_ds_session_t *s) {
    double mn = k_storage_rc_min;
    double tg = k_storage_rc_target;
    uint16_t on = 1;
    {
        uos_ref uos;
        if (uos.get() != nullptr) {
            if (uos.get()->storage_rc_buf_min > 0)
                mn = uos.get()->storage_rc_buf_min;
            if (uos.get()->storage_rc_buf_target > 0)
                tg = uos.get()->storage_rc_buf_target;
            on = uos.get()->storage_rc_adaptive ? 1 : 0;
        }
    }
    uint32_t chunk = 0;
    uint32_t block = 0;
    if (pvcl_get_io_configuration(s->storage_pvcl, &chunk, &block) != 0)
        return;
    zv_dbg("IO init rate controller chunk_size=%u block_size=%u min=%f target=%f", chunk, block, mn,
           tg);
    if (s->sess.rate_modules == nullptr)
        return;
    vrel_rate_module_params_t params = vrel_session_rate_module_params(&s->sess);
    vrel_rm_io_setup_t setup;
    memset(&setup, 0, sizeof(setup));
    setup.unit_size = chunk;
    setup.occupied = _pvcl_occupied;
    setup.handle = s;
    setup.buf_min = static_cast<float>(mn);
    setup.buf_target = static_cast<float>(tg);
    setup.on = on;
    setup.params = &params;
    setup.start = &s->sess.start_time;
    setup.base_rtt_ms = s->sess.brtt;
    int rc =
        vrel_rate_module_io_init(s->sess.rate_modules, &setup, &s->sess.error, &s->sess.io_module);
    if (rc != 0)
        zv_err("Storage I/O rate module not set up (%d)", rc);
}

} // namespace

namespace zv_ds {

int _start_ring(vrel_ds_session_t *s) {
    if (direction_of(s) != VREL_DIR_RECV)
        return EINVAL;
    ring_buf_t *ring = ring_create(&s->sess);
    if (ring == nullptr) {
        zv_err("Internal error: failure creating disk ring");
        // The ring's own reason (out of memory within its bounds) stays.
        vrel_error_noclobber(&s->sess.error, VREL_E_RING,
                             "Internal error: failure creating disk ring");
        return EINTERNAL1;
    }
    s->sess.ring = ring;
    int rc = zv_thread_spawn(&s->sess.disk_thread, disk_thread, &s->sess);
    if (rc != 0) {
        s->sess.disk_thread = 0;
        zv_err("Could not create I/O thread (%d)", rc);
        vrel_error(&s->sess.error, VREL_E_DISK_THREAD,
                   "Internal error: Disk thread creation failed");
        return EINTERNAL1;
    }
    uos_ref uos;
    if (uos.get() != nullptr && uos.get()->use_file_cache)
        fc_config(uos.get()->max_file_cache_buffer, s->sess.def->file_cache);
    return 0;
}

} // namespace zv_ds

namespace {

/* The receiver's storage path (rate module or disk ring). 0 or _start_ring's code. */
int start_storage_path(vrel_ds_session_t *s) {
    if (direction_of(s) != VREL_DIR_RECV)
        return 0;
    // A receiver that discards what it receives opens nothing in its storage: the disk ring
    // takes its blocks and counts them written.
    const bool discard = (s->sess.def->xopt_flags & VREL_XOPT_DISCARD) != 0;
    if (s->storage_pvcl != nullptr && !discard) {
        pvcl_rate_module_init(s);
        return 0;
    }
    return _start_ring(s);
}

/* Stops the data thread (it may fill the ring) and destroys the ring with its writer. */
void destroy_ring(vrel_ds_session_t *s) {
    if (s->sess.ring == nullptr)
        return;
    (void)vrel_session_stop(&s->sess);
    ring_destroy(s->sess.ring, &s->sess.disk_thread);
    s->sess.ring = nullptr;
    s->sess.disk_thread = 0;
}

/* ---- Init's steps ---- */

/* What a definition lacks of the mandatory arguments, or NULL. */
const char *missing_argument(const vrel_session_def_t *def) {
    if (def == nullptr)
        return "session definition";
    const vrel_pathchunk_t *c = current_chunk(def);
    bool sources = (c->count > 0 && c->paths != nullptr && c->paths[0] != nullptr) ||
                   text_set(def->alt_source) || text_set(def->srclist_file) ||
                   def->srclist_stream != nullptr || def->keepalive;
    if (!sources)
        return "sources";
    if (!text_set(def->dest))
        return "destination";
    if (!text_set(def->remotehost))
        return "remote host";
    if (!text_set(def->remoteuser))
        return "remote user";
    return nullptr;
}

void feed_entropy(const vrel_session_def_t *def) {
    const vrel_pathchunk_t *c = current_chunk(def);
    for (uint32_t i = 0; c->paths != nullptr && i < c->count && c->paths[i] != nullptr; i++)
        RAND_add(c->paths[i], static_cast<int>(strlen(c->paths[i])), 1.0);
    if (text_set(def->alt_source))
        RAND_add(def->alt_source, static_cast<int>(strlen(def->alt_source)), 1.0);
    RAND_add(def->dest, static_cast<int>(strlen(def->dest)), 1.0);
}

/* Makes the at-rest encryption state from |pass|. 0, or 83 recorded with |what|. */
int ear_state_make(vrel_ds_session_t *s, const char *pass) {
    auto *state = static_cast<vrelcrypto_enc_state_t *>(calloc(1, sizeof(vrelcrypto_enc_state_t)));
    uint8_t salt[VRELCRYPTO_KEY_SIZE];
    int rc = state == nullptr ? ENOMEM : 0;
    if (rc == 0 && RAND_bytes(salt, sizeof(salt)) != 1)
        rc = EIO;
    if (rc == 0)
        rc = file_encryption_init(pass, salt, state, nullptr);
    if (rc != 0) {
        if (state != nullptr) {
            file_encryption_cleanup(state);
            free(state);
        }
        zv_err("File encryption could not be set up (%d)", rc);
        vrel_error(&s->sess.error, VREL_E_FILE_ENCRYPTION, "File encryption could not be set up");
        return rc;
    }
    s->sess.ear_state = state;
    s->sess.ear_encrypt = 1;
    return 0;
}

void ear_state_release(vrel_ds_session_t *s) {
    auto *state = static_cast<vrelcrypto_enc_state_t *>(s->sess.ear_state);
    if (state != nullptr) {
        file_encryption_cleanup(state);
        free(state);
    }
    s->sess.ear_state = nullptr;
    s->sess.ear_encrypt = 0;
}

/* Init step 12: encryption at rest of a client. */
void client_ear(vrel_ds_session_t *s) {
    const vrel_session_def_t *def = s->sess.def;
    bool sr = def->direction == VREL_DIR_SEND || def->direction == VREL_DIR_RECV;
    if (def->files_encrypt != 0 && sr) {
        if (!text_set(def->passphrase)) {
            vrel_error(&s->sess.error, VREL_E_FILE_ENCRYPTION,
                       "File encryption needs a passphrase in environment variable "
                       "ZEVORA_SCP_FILEPASS");
            return;
        }
        if (ear_state_make(s, def->passphrase) != 0)
            return;
    }
    if (def->files_decrypt != 0 && def->direction == VREL_DIR_RECV) {
        if (!text_set(def->passphrase)) {
            vrel_error(&s->sess.error, VREL_E_FILE_ENCRYPTION,
                       "File decryption needs a passphrase in environment variable "
                       "ZEVORA_SCP_FILEPASS");
            return;
        }
        s->sess.ear_decrypt = 1;
        // The blocks of a file whose key the pass phrase unlocks are decrypted as they arrive.
        s->sess.inline_decrypt = 1;
    }
}

/* The transfer log of init step 6. False when it was to start and could not. */
bool start_transfer_log(vrel_ds_session_t *s) {
    zv_uac_server_option_set_t *sos = nullptr;
    if (zv_get_server_option_set(&sos) != 0 || sos == nullptr)
        return true;
    if ((g_vrel != nullptr && g_vrel->quiet != 0) || !sos->activity_logging)
        return true;
    const vrel_ds_svc_ops_t *svc = vrel_ds_svc_ops();
    if (svc->kv_log_init == nullptr || svc->kv_log_thread_start == nullptr)
        return true;
    s->sess.kv_log = 1;
    if (svc->kv_log_init(s) != 0 || svc->kv_log_thread_start(s) != 0) {
        zv_err("Internal error: failed to initialize kv log queue");
        return false;
    }
    return true;
}

void stop_transfer_log(vrel_ds_session_t *s) {
    if (s->sess.kv_log != 1)
        return;
    const vrel_ds_svc_ops_t *svc = vrel_ds_svc_ops();
    if (svc->kv_log_queue_stop != nullptr)
        (void)svc->kv_log_queue_stop(s);
    if (svc->kv_log_queue_fini != nullptr)
        svc->kv_log_queue_fini(s);
    s->sess.kv_log = 0;
}

/*
 * Steps 1-7 shared by init and accept: the direct instance, the record and
 * its locks, the handler, the options, the session defaults, the transfer
 * log, the data-session mark and the block-I/O table. NULL on failure
 * (nothing left behind).
 */
vrel_ds_session_t *make_record(int ipv6, vrel_ds_proto_handler_init_fn handler, void *ctx,
                               bool server) {
    install_own_hooks();
    int rc = vrel_ds_init_direct_pvcl(server ? 1 : 0);
    if (rc != 0)
        zv_err("Direct storage instance not available (%d)", rc);
    auto *s = static_cast<vrel_ds_session_t *>(vrel_mem_calloc(1, sizeof(vrel_ds_session_t)));
    if (s == nullptr) {
        zv_err("DS Session Initialization: no memory for the data-session record");
        return nullptr;
    }
    rc = tail_make(s);
    if (rc != 0) {
        zv_err("DS Session Initialization: locks could not be made (%d)", rc);
        vrel_mem_free(s);
        return nullptr;
    }
    if (handler != nullptr && ctx != nullptr) {
        s->proto_handler_init = handler;
        s->proto_handler_ctx = ctx;
    }
    {
        uos_ref uos;
        s->log_stats_interval = 20;
        if (uos.get() != nullptr) {
            s->log_files_activity = uos.get()->transfer_log_files_activity ? 1 : 0;
            s->log_stats_interval = uos.get()->transfer_log_stats_interval;
        }
    }
    if (vrel_session_default_init(&s->sess, ipv6) == nullptr) {
        tail_release(s);
        vrel_mem_free(s);
        return nullptr;
    }
    if (!start_transfer_log(s)) {
        stop_transfer_log(s);
        vrel_session_release(&s->sess);
        tail_release(s);
        vrel_mem_free(s);
        return nullptr;
    }
    s->sess.head.ds_flag = 1;
    (void)vrel_ds_blockio_install(s);
    return s;
}

/* ---- Run ---- */

void *task_thread_main(void *arg) {
    auto *s = static_cast<vrel_ds_session_t *>(arg);
    zv_thread_setname("zv-ds-task");
    zv_feed_t *feed = s->sess.feed;
    if (direction_of(s) == VREL_DIR_RECV) {
        (void)sink_work(s, feed, &s->dest);
    } else {
        // Both lists are NULL-terminated.
        char **paths = s->sess.src_paths;
        if (paths == nullptr)
            paths = current_chunk(s->sess.def)->paths;
        (void)source_work(s, feed, paths);
    }
    zv::mutex_guard guard(&s->ds_mutex);
    s->work_ended = 1;
    zv_cond_signal(&s->caller_cond);
    return nullptr;
}

/* One watch: up to 499 selects of 10 ms without |ds_mutex|, until readable or failed. */
void watch_feed(vrel_ds_session_t *s, zv::mutex_guard &guard) {
    zv_feed_t *feed = s->sess.feed;
    for (int i = 0; i < VREL_DS_WATCH_SELECTS && s->work_ended == 0; i++) {
        guard.unlock();
        int ready = -EINVAL;
        if (feed != nullptr && feed->rfd >= 0 && feed->rfd < FD_SETSIZE) {
            fd_set rset;
            FD_ZERO(&rset);
            FD_SET(feed->rfd, &rset);
            struct timeval tv = {0, VREL_DS_WATCH_SELECT_MS * 1000};
            ready = zv_feed_select(feed, feed->rfd + 1, &rset, nullptr, nullptr, &tv);
        }
        guard.lock();
        if (ready != 0)
            break;
    }
}

} // namespace

/* ---- Lifecycle ---- */

vrel_session_def_t *vrel_ds_session_def_create(void) {
    return vrel_session_def_create();
}

vrel_ds_session_t *vrel_ds_session_init(vrel_session_def_t *def, const char *uuid, int ipv6,
                                        vrel_ds_proto_handler_init_fn handler,
                                        void *handler_ctx) try {
    vrel_ds_session_t *s = make_record(ipv6, handler, handler_ctx, false);
    if (s == nullptr)
        return nullptr;
    // Without a definition there is nothing to prepare the session part for.
    if (def != nullptr)
        vrel_session_init(&s->sess, def, uuid);
    const char *missing = missing_argument(def);
    if (missing != nullptr) {
        zv_err("Missing mandatory arguments");
        vrel_error(&s->sess.error, VREL_DS_E_MISSING_ARGS, "Missing mandatory arguments (%s)",
                   missing);
        return s;
    }
    feed_entropy(def);
    def->xopt_flags |= k_xopt_server_clears;
    if (g_vrel != nullptr)
        g_vrel->xopts = def->xopt_flags;
    client_ear(s);
    return s;
} catch (...) {
    zv::exception_code(__func__);
    return nullptr;
}

namespace {

/*
 * The work loops read the control feed only when they expect bytes, and take
 * EAGAIN for "nothing yet": on a blocking descriptor (a plain socket, the
 * standard input of a server) a read would hold the loop until the peer
 * writes, while the peer waits for this end. Reads and writes with a
 * time-out wait for the descriptor themselves.
 */
void feed_nonblocking(zv_feed_t *feed) {
    for (int fd : {feed->rfd, feed->wfd}) {
        if (fd < 0)
            continue;
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
            zv_err("Control descriptor %d not made non-blocking (%d)", fd, errno);
    }
}

} // namespace

int vrel_ds_session_open(vrel_ds_session_t *s, zv_feed_t *feed) {
    if (s == nullptr || feed == nullptr)
        return EINVAL;
    feed_nonblocking(feed);
    if (s->sess.error.code == 0 && s->sess.def != nullptr)
        (void)post_steps_allowed(s);
    if (s->sess.error.code != 0 || s->sess.def == nullptr) {
        int code = s->sess.error.code != 0 ? s->sess.error.code : VREL_DS_E_MISSING_ARGS;
        zv_err("Data session not opened: %s (%d)", s->sess.error.message, code);
        return code;
    }
    int rc = vrel_session_open(&s->sess, feed, _fscb_open);
    if (direction_of(s) == VREL_DIR_SEND) {
        zv_dbg("This is initiator.  Initiator is sender. Act on 'target preexists' "
               "condition.");
        decide_skip_topdir(s);
    }
    if (rc != 0)
        return rc;
    rc = configure_storage_io(s);
    if (rc != 0)
        return rc;
    return start_storage_path(s);
}

vrel_ds_session_t *vrel_ds_session_accept(zv_feed_t *feed, vrel_ds_proto_handler_init_fn handler,
                                          void *handler_ctx, int ipv6, uint32_t accept_opts) try {
    vrel_ds_session_t *s = make_record(ipv6, handler, handler_ctx, true);
    if (s == nullptr)
        return nullptr;
    vrel_session_def_t *def = vrel_session_def_create();
    if (def == nullptr) {
        zv_err("Internal error: cannot create vrel definition.");
        vrel_ds_session_close(s, 1, 0, nullptr);
        vrel_mem_free(s);
        return nullptr;
    }
    {
        uos_ref uos;
        if (uos.get() != nullptr && uos.get()->transfer_multi_session_threshold_default >= 0)
            def->ms_threshold = uos.get()->transfer_multi_session_threshold_default;
    }
    s->sess.def = def;
    s->sess.accept_opts = accept_opts;
    if (feed != nullptr)
        feed_nonblocking(feed);
    const char *conn = getenv("SSH_CONNECTION");
    if (conn != nullptr) {
        const char *last = strrchr(conn, ' ');
        long port = last != nullptr ? strtol(last + 1, nullptr, 10) : 0;
        if (port > 0 && port <= 65535)
            s->sess.ssh_port = static_cast<uint16_t>(port);
    }
    const int accepted = vrel_session_accept(&s->sess, feed, _fscb_accept);
    // A session that fails to open leaves nothing behind.
    if (accepted < 0 || s->sess.error.code != 0)
        (void)vrel_ds_session_undo_targetdir(s);
    if (accepted < 0) {
        // No answer went to the peer: there is no session to close with it.
        s->sess.feed = nullptr;
        vrel_ds_session_close(s, 1, 0, nullptr);
        vrel_mem_free(s);
        return nullptr;
    }
    uint32_t xopt = s->sess.def->xopt_flags;
    if ((xopt & VREL_XOPT_NO_EAR_SETUP) == 0 && (xopt & VREL_XOPT_ENCRYPT) != 0 &&
        s->sess.error.code == 0) {
        if (direction_of(s) == VREL_DIR_RECV) {
            s->sess.ear_encrypt = 1;
        } else if (direction_of(s) == VREL_DIR_SEND &&
                   (s->sess.peer_features & k_feature_download_encryption) != 0) {
            if (!text_set(s->sess.def->passphrase)) {
                vrel_error(&s->sess.error, VREL_E_FILE_ENCRYPTION,
                           "No passphrase found for encrypting.");
                return s;
            }
            if (ear_state_make(s, s->sess.def->passphrase) != 0)
                return s;
        }
    }
    if (s->sess.error.code == 0 && configure_storage_io(s) == 0)
        (void)start_storage_path(s);
    return s;
} catch (...) {
    zv::exception_code(__func__);
    return nullptr;
}

int vrel_ds_session_run(vrel_ds_session_t *s) {
    if (s == nullptr)
        return -1;
    if (s->sess.error.code != 0 || s->sess.def == nullptr)
        return -1;
    int dir = direction_of(s);
    if (dir == VREL_DIR_SEND || dir == VREL_DIR_RECV) {
        // The loop watches the control feed itself, with this descriptor for the other
        // threads' wake-ups: a message then wakes one thread, not the caller's and then the
        // loop. Without it the caller's thread watches for the loop.
        // Run's own, whatever the record held: it is closed below.
        s->task_wake = VREL_DTHREAD_WAKE_INIT;
        s->loop_watches = vrel_dthread_wake_open(&s->task_wake) == 0 ? 1 : 0;
        int rc = zv_thread_spawn(&s->task_thread, task_thread_main, s);
        if (rc != 0) {
            s->task_thread = 0;
            zv_err("Data-session task thread could not start (%d)", rc);
            vrel_error(&s->sess.error, VREL_E_SESSION_INTERNAL, "Thread spawn.");
        } else {
            (void)vrel_ds_session_watch(s);
            zv_thread_join(&s->task_thread);
            s->task_thread = 0;
        }
        s->loop_watches = 0;
        vrel_dthread_wake_close(&s->task_wake);
    }
    if (s->sess.error.code != 0)
        return -1;
    vrel_session_state_set(&s->sess, VREL_SESSION_SUCCESS);
    return 0;
}

int vrel_ds_session_close(vrel_ds_session_t *s, int quiet, int code, const char *text) {
    if (s == nullptr)
        return EINVAL;
    const vrel_ds_svc_ops_t *svc = vrel_ds_svc_ops();
    // The auxiliary instance and the disk ring are independent: a handler's second
    // instance must not keep the ring and its writer thread alive.
    if (s->aux_pvcl != nullptr)
        pvcl_dispose(&s->aux_pvcl);
    destroy_ring(s);
    vrel_session_close(&s->sess, quiet, code, text, 0);
    stop_transfer_log(s);
    if (s->ds_db != nullptr && svc->ds_db_close != nullptr)
        svc->ds_db_close(s);
    if (s->storage_pvcl != nullptr)
        pvcl_dispose(&s->storage_pvcl);
    ear_state_release(s);
    vrel_ds_session_forget_targetdir(s);
    // The client's definition belongs to its caller; everything else the session
    // part owns is released here, also for a client that never opened.
    if (!s->sess.server)
        s->sess.def = nullptr;
    vrel_session_fini(&s->sess);
    free(s->docroot_uri);
    s->docroot_uri = nullptr;
    if (s->path_cache != nullptr) {
        vrel_ds_spc_free(s->path_cache);
        s->path_cache = nullptr;
    }
    if (s->act_env != nullptr && svc->act_env_dispose != nullptr)
        svc->act_env_dispose(s);
    if (s->sess.req_q != nullptr)
        vrel_ds_eventq_detach(s);
    return tail_release(s);
}

int vrel_ds_session_preflight(vrel_ds_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    int rc = build_open_session_req_msg(&s->sess, s->sess.ctl_buf, &s->sess.ctl_len, 0);
    if (rc >= 0)
        return rc;
    int code = s->sess.error.code != 0 ? s->sess.error.code : VREL_E_OTHER_SESSION;
    zv_err("Failed to build Open Session Request (vrelerr=%d)", code);
    vrel_error(&s->sess.error, code, "Session initiation failed");
    return code;
}

uint8_t vrel_ds_session_skip_topdir(vrel_ds_session_t *s) {
    return s != nullptr ? s->target_skip_topdir : 0;
}

/* ---- Watch protocol ---- */

int vrel_ds_watch_request(vrel_ds_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    zv::mutex_guard guard(&s->ds_mutex);
    if (guard.lock() != 0)
        return guard.lock();
    s->watch_request = 1;
    zv_cond_signal(&s->caller_cond);
    while (s->watch_request != 0 && s->work_ended == 0) {
        int rc = zv_cond_wait(&s->task_cond);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int vrel_ds_work_end(vrel_ds_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    zv::mutex_guard guard(&s->ds_mutex);
    if (guard.lock() != 0)
        return guard.lock();
    s->work_ended = 1;
    zv_cond_signal(&s->caller_cond);
    while (s->watch_request != 0) {
        int rc = zv_cond_wait(&s->task_cond);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int vrel_ds_task_signal(vrel_ds_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    zv::mutex_guard guard(&s->ds_mutex);
    if (guard.lock() != 0)
        return guard.lock();
    vrel_ds_task_wake(s);
    return 0;
}

int vrel_ds_watch_self(vrel_ds_session_t *s, int (*waits)(void *), void *arg) {
    if (s == nullptr || waits == nullptr || !s->loop_watches)
        return -EINVAL;
    zv_feed_t *feed = s->sess.feed;
    const uint64_t bound_us =
        static_cast<uint64_t>(VREL_DS_WATCH_SELECTS) * VREL_DS_WATCH_SELECT_MS * 1000u;
    const uint64_t start = zv_time_clock_usec(CLOCK_MONOTONIC);
    int result = 0;
    while (s->work_ended == 0 && waits(arg)) {
        const uint64_t spent = zv_time_clock_usec(CLOCK_MONOTONIC) - start;
        if (spent >= bound_us)
            break;
        const int ms = static_cast<int>((bound_us - spent + 999) / 1000);
        vrel_dthread_wake_arm(&s->task_wake);
        zv_mutex_release(&s->ds_mutex);
        const int rc = zv_feed_wait_readable(feed, s->task_wake.fd, ms);
        zv_mutex_acquire(&s->ds_mutex);
        vrel_dthread_wake_take(&s->task_wake);
        if (rc == 1 || rc < 0) {
            // A message (or a feed that failed or ended: the loop's read says which).
            result = rc < 0 ? rc : 1;
            break;
        }
    }
    return result;
}

int vrel_ds_session_watch(vrel_ds_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    zv::mutex_guard guard(&s->ds_mutex);
    if (guard.lock() != 0)
        return guard.lock();
    for (;;) {
        while (s->watch_request == 0 && s->work_ended == 0) {
            int rc = zv_cond_wait(&s->caller_cond);
            if (rc != 0)
                return rc;
        }
        if (s->watch_request != 0)
            watch_feed(s, guard);
        s->watch_request = 0;
        vrel_ds_task_wake(s);
        if (s->work_ended != 0)
            return 0;
    }
}

void vrel_ds_control_lost(vrel_ds_session_t *s, const zv_feed_t *feed, int rc) {
    if (s == nullptr)
        return;
    const char *why = feed != nullptr && feed->errstr[0] != '\0' ? feed->errstr : strerror(rc);
    zv_err("Control connection lost: %s (%d)", why, rc);
    vrel_error_noclobber(&s->sess.error, VREL_E_CONNECTION_LOST, "%s: %s",
                         vrel_errno2str(VREL_E_CONNECTION_LOST), why);
}

/* ---- Storage layer callbacks ---- */

int vrel_ds_pvcl_getenv_to(pvcl_t *pvcl, void *file_token, const char *key, char *buf, size_t size,
                           size_t *len) {
    auto *s = pvcl != nullptr ? static_cast<vrel_ds_session_t *>(pvcl_token(pvcl)) : nullptr;
    if (s == nullptr || key == nullptr || buf == nullptr || size == 0 || len == nullptr) {
        zv_err("PVCL queried environment with bad argument.");
        return EINVAL;
    }
    auto *ds = static_cast<datasess_t *>(file_token);
    int scope = 1;
    if (ds != nullptr) {
        if (ds->xfer_rec.state != VREL_XFER_RUNNING)
            scope = 2;
    } else {
        uint16_t st = vrel_session_state_get(&s->sess);
        if (s->sess.error.code != 0 || st == VREL_SESSION_SUCCESS || st == VREL_SESSION_TIMEOUT ||
            st == VREL_SESSION_FAILED)
            scope = 2;
    }
    const vrel_ds_svc_ops_t *svc = vrel_ds_svc_ops();
    if (svc->act_env_get_to == nullptr)
        return ERANGE;
    size_t pos = 0;
    buf[0] = '\0';
    int rc = svc->act_env_get_to(scope, s, ds, key, buf, size, &pos);
    *len = pos;
    return rc;
}

int vrel_ds_setopt(pvcl_t *pvcl, const char *name, uint32_t *value) {
    auto *s = pvcl != nullptr ? static_cast<vrel_ds_session_t *>(pvcl_token(pvcl)) : nullptr;
    if (s == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    if (strcmp(name, "RATE_TARGET") != 0) {
        zv_err("vrel_ds_setopt(): Unrecognized option name '%s'", name);
        return EINVAL;
    }
    uint64_t kbps = *value;
    vrel_session_t *ss = &s->sess;
    if (!ss->server && ss->rates.target_rate_lock) {
        zv_log("Target rate locked, reject change request %lluKbps",
               static_cast<unsigned long long>(kbps));
        return ERANGE;
    }
    uint16_t state = vrel_session_state_get(ss);
    vrel_session_rate_lock(ss);
    ss->last_target_kbps = kbps;
    if (state <= 79) {
        vrel_rates_target_set(&ss->rates, kbps * 1000);
        vrel_session_rate_unlock(ss);
        zv_log("Setting new target_rate %llu", static_cast<unsigned long long>(kbps * 1000));
        return 0;
    }
    vrel_session_rate_unlock(ss);
    if (state == VREL_SESSION_READY) {
        vrel_rate_params_t req;
        memset(&req, 0, sizeof(req));
        req.target_rate = kbps * 1000;
        return vrel_session_set_rate_params(ss, &req, VREL_RATE_SET_TARGET) != 0 ? ERANGE : 0;
    }
    zv_err("Rate target cannot be changed in current session state.");
    return EINVAL;
}

/* ---- Process-wide ---- */

const vrel_ds_glue_ops_t *vrel_ds_glue_ops_layer(void) {
    install_own_hooks();
    return &g_glue_ops;
}

const vrel_ds_sink_hooks_t *vrel_ds_sink_hooks_layer(void) {
    install_own_hooks();
    return &g_sink_hooks;
}

void vrel_ds_install_hooks(void) {
    install_own_hooks();
}

/* ---- Open and accept callbacks ---- */

namespace {

/*
 * A receiving session that validates its files is admitted only while its validator can be
 * asked: the user's node is meant to decide on every file it takes, and a file no service
 * was asked about must not be kept. False (error 108 recorded) when it cannot.
 */
bool validator_ready(vrel_ds_session_t *s) {
    if (s->sess.def == nullptr || !s->sess.def->validation)
        return true;
    const vrel_ds_sink_hooks_t *h = vrel_ds_sink_get_hooks();
    const int rc =
        h->validate != nullptr && h->validator_ready != nullptr ? h->validator_ready(s) : EBUSY;
    if (rc == 0)
        return true;
    zv_err("Session refused: its files are to be validated and no validation service can be "
           "asked (%d)",
           rc);
    vrel_error_noclobber(&s->sess.error, VREL_E_VALIDATION_START,
                         "Start validation failed: file validation is off on this server, its "
                         "validation service cannot be asked");
    return false;
}

} // namespace

namespace zv_ds {

int _fscb_open(vrel_session_t *session) {
    vrel_ds_session_t *s = ds_of(session);
    if (authorise(s, false) != 0)
        return -1;
    // Asked also without a handler: a storage root that is a URL then refuses the session,
    // where its text would otherwise be taken for a relative path below the working folder.
    if (_set_pvcl(s) != 0) {
        vrel_error_noclobber(&s->sess.error, VREL_E_SESSION_INTERNAL, "fail to set pvcl");
        return -1;
    }
    (void)_vrel_ds_session_has_docroot_access(s);
    int dir = direction_of(s);
    if (dir == VREL_DIR_SEND && !archive_named(s))
        return -1;
    if (dir == VREL_DIR_RECV) {
        receiver_checks(s, "Local Receiver target check failed.");
    } else if (dir == VREL_DIR_SEND) {
        int rc = srcbase_docroot_adjust(g_vrel, s);
        if (rc != 0) {
            zv_err("Docroot/srcbase internal error (rc=%d)", rc);
            vrel_error_noclobber(&s->sess.error, VREL_E_SRC_PATH_CHECK,
                                 "Docroot/srcbase internal error");
        } else if ((rc = srcs_set_targetdir(g_vrel, s)) != 0) {
            const vrel_pathchunk_t *c = current_chunk(s->sess.def);
            const char *first = c->paths != nullptr && c->count > 0 ? c->paths[0] : nullptr;
            zv_err("Cannot stat source path %s (rc=%d)", first != nullptr ? first : "NULL", rc);
            vrel_error_noclobber(&s->sess.error, VREL_E_SOURCE_STAT, "Cannot stat source path");
        }
    }
    open_ds_db(s);
    return 0;
}

int _fscb_accept(vrel_session_t *session) {
    vrel_ds_session_t *s = ds_of(session);
    if (g_vrel != nullptr)
        (void)vrel_read_docroot(g_vrel);
    if (authorise(s, true) != 0)
        return -1;
    int dir = direction_of(s);
    if (dir == VREL_DIR_RECV && !validator_ready(s))
        return -1;
    if (_set_pvcl(s) != 0)
        return -1;
    if (s->storage_pvcl != nullptr) {
        if (dir == VREL_DIR_SEND && (s->sess.peer_features & k_feature_low_contiguous_byte) == 0) {
            vrel_error(&s->sess.error, VREL_E_MODULE_VERSIONS,
                       "Download requires client version >= 2.7.8");
            return -1;
        }
    } else {
        uos_ref uos;
        if (uos.get() != nullptr &&
            text_set(uos.get()->transfer_encryption_content_protection_secret)) {
            vrel_error(&s->sess.error, VREL_E_FILE_ENCRYPTION,
                       "Server side encryption requires use of storage URI");
            return -1;
        }
    }
    if (_vrel_ds_session_has_docroot_access(s) != 0 ||
        (dir == VREL_DIR_SEND && !archive_named(s)) || !post_steps_allowed(s))
        return -1;
    if (dir == VREL_DIR_RECV) {
        zv_dbg("This is remote. Remote is receiver. Got open-session req. Check if target "
               "preexists. Check targetdir.");
        receiver_checks(s, "Remote Receiver target check failed.");
    } else if (dir == VREL_DIR_SEND) {
        zv_dbg("This is remote. Remote is sender. Got open-session req. Set targetdir. Act on "
               "'target preexists' condition.");
        if (srcbase_docroot_adjust(g_vrel, s) != 0) {
            zv_err("docroot/srcbase internal error");
            vrel_error_noclobber(&s->sess.error, VREL_E_SRC_PATH_CHECK,
                                 "docroot/srcbase internal error");
        } else if (srcs_set_targetdir(g_vrel, s) != 0) {
            zv_err("Source path does not exist.");
            vrel_error_noclobber(&s->sess.error, VREL_E_SRC_PATH_CHECK,
                                 "Source path does not exist.");
        }
        decide_skip_topdir(s);
    }
    open_ds_db(s);
    return 0;
}

} // namespace zv_ds
