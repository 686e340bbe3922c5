/*
 * vrel_svc.cpp - start and stop of the session-services layer, and the
 * tables through which the layers below reach this one.
 */
#include "vrel_svc.h"

#include <stdlib.h>
#include <string.h>

#include "eventq.h"
#include "post_process/vrel_ds_post_process.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_ds_srcarg.h"
#include "vrel_ds_svc.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_event_handler.h"
#include "vrel_manifest.h"
#include "vrel_mgmt.h"
#include "vrel_rateparams.h"
#include "vrel_sesslog.h"
#include "vrel_svc_authz.h"
#include "vrel_svc_hooks.h"
#include "vrel_token.h"
#include "vrel_transfer_log.h"
#include "vrel_validator.h"
#include "zv_act_env.h"
#include "zv_action.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

// The start lock: a leaf, held while the hooks below are installed or removed.
zv_mutex_t g_start_lock = ZV_MUTEX_INITIALIZER;
int g_starts = 0;

// The tables handed to layers that keep the caller's storage (built under the start lock).
vrel_ds_glue_ops_t g_glue;
vrel_ds_sink_hooks_t g_sink;

vrel_ds_session_t *ds_of(vrel_session_t *s) {
    return reinterpret_cast<vrel_ds_session_t *>(s);
}

/* ---- The data sessions' services (vrel_ds_svc.h) ---- */

// The authorisation answers in a buffer of VREL_SVC_REASON_SIZE; the caller's may differ.
int copy_reason(int rc, const char *why, char *reason, size_t size) {
    if (reason != nullptr && size > 0)
        zv_str_ncpy(reason, why, size);
    return rc;
}

int auth_server(vrel_ds_session_t *s, char *reason, size_t size) {
    char why[VREL_SVC_REASON_SIZE] = "";
    return copy_reason(vrel_ds_session_authentication_server(s, why), why, reason, size);
}

int auth_client(vrel_ds_session_t *s, char *reason, size_t size) {
    char why[VREL_SVC_REASON_SIZE] = "";
    return copy_reason(vrel_ds_session_authentication_client(s, why), why, reason, size);
}

int kv_log_init(vrel_ds_session_t *s) {
    return vrel_ds_kv_log_init(&s->sess);
}

int kv_log_thread_start(vrel_ds_session_t *s) {
    return vrel_ds_kv_log_thread_start(&s->sess);
}

int kv_log_queue_stop(vrel_ds_session_t *s) {
    return vrel_ds_kv_log_queue_stop(&s->sess);
}

void kv_log_queue_fini(vrel_ds_session_t *s) {
    (void)vrel_ds_kv_log_queue_fini(&s->sess);
}

int ds_db_open(vrel_ds_session_t *s, const char *access_key) {
    return vrel_ds_db_attach(&s->sess, access_key);
}

void ds_db_close(vrel_ds_session_t *s) {
    (void)vrel_ds_db_detach(&s->sess);
}

int act_env_get_to(int scope, vrel_ds_session_t *s, datasess_t *item, const char *name, char *buf,
                   size_t size, size_t *pos) {
    return zv_act_env_get_to(scope, &s->sess, item, name, buf, size, pos);
}

void act_env_dispose(vrel_ds_session_t *s) {
    zv_act_env_dispose(&s->act_env);
}

/* ---- The event handler's services (vrel_svc_hooks.h) ---- */

void sink_file_finish_slot(datasess_t *item) {
    (void)sink_file_finish(item);
}

void sink_file_discard_slot(datasess_t *item) {
    (void)sink_file_discard(item);
}

// Called with the data session's ds_mutex held: the event goes straight into the queue pair
// (whose own lock is below ds_mutex); the handler signals task_cond afterwards.
int post_rsp_event(vrel_session_t *s, uint32_t type, datasess_t *item) {
    eventq_t *q = s != nullptr ? s->rsp_q : nullptr;
    if (q == nullptr)
        return -1;
    eventq_event_t *ev = eventq_event_new(type, item);
    if (ev == nullptr)
        return -1;
    int id = eventq_rsp_post(q, ev);
    if (id < 0)
        eventq_event_free(ev);
    return id;
}

// The sent file is the transfer record's item: its own source path, beside its argument.
int post_processing_slot(int event_type, vrel_session_t *s, vrel_xfer_t *file, uint32_t kind,
                         uint32_t action) {
    const vrel_ds_post_req_t req = {kind, action};
    datasess_t *item = file != nullptr ? static_cast<datasess_t *>(file->ds) : nullptr;
    return internal_post_processing(event_type, ds_of(s), item, &req);
}

int post_processing_finalize_slot(int event_type, vrel_session_t *s, int /*reserved*/) {
    return internal_post_processing_finalize(event_type, ds_of(s), nullptr);
}

// The management channel's paths of a persistent session, on either side.
// The add slots own |arg| whatever comes of it; the loop owns it once it took it.
int add_arg_owned(int (*add)(vrel_ds_session_t *, vrel_ds_arg_t *), vrel_session_t *s,
                  vrel_ds_arg_t *arg) {
    int rc = add(ds_of(s), arg);
    if (rc != 0)
        free(arg);
    return rc;
}

int source_add_arg_slot(vrel_session_t *s, vrel_ds_arg_t *arg) {
    return add_arg_owned(source_add_arg, s, arg);
}

int source_stop_arg_slot(vrel_session_t *s, const char *path) {
    return source_stop_arg(ds_of(s), path);
}

int source_end_arg_slot(vrel_session_t *s) {
    return source_end_arg(ds_of(s));
}

int sink_add_arg_slot(vrel_session_t *s, vrel_ds_arg_t *arg) {
    return add_arg_owned(sink_add_arg, s, arg);
}

int sink_stop_arg_slot(vrel_session_t *s, const char *path) {
    return sink_stop_arg(ds_of(s), path);
}

int sink_end_arg_slot(vrel_session_t *s) {
    return sink_end_arg(ds_of(s));
}

int path_to(vrel_session_t *s, char *out, const char *path, size_t size, int flags, int apply_root,
            size_t *out_len) {
    return vrel_ds_session_path_to(ds_of(s), out, path, size, flags, apply_root, out_len);
}

int source_to(vrel_session_t *s, char *out, size_t size, uint32_t index, int flags,
              size_t *out_len) {
    return vrel_ds_session_source_to(ds_of(s), out, size, index, flags, out_len);
}

int dest_to(vrel_session_t *s, char *out, size_t size, int flags, size_t *out_len) {
    return vrel_ds_session_dest_to(ds_of(s), out, size, flags, out_len);
}

int token_validate_path(void *validator, const char *path) {
    return vrel_token_validate_path(static_cast<vrel_token_validator_t *>(validator), path);
}

/* ---- The receiver's validation (vrel_ds_sink.h, vrel_validator.h) ---- */

// A start or stop that cannot be asked fails the file: the receiver takes a non-zero result
// for "nothing to wait for".
int sink_validate(datasess_t *ds, int kind) {
    switch (kind) {
    case VREL_DS_VALIDATE_START:
        return vrel_validator_ask_required(ds, VREL_VALIDATOR_FILE_START, 0);
    case VREL_DS_VALIDATE_STOP:
        return vrel_validator_ask_required(ds, VREL_VALIDATOR_FILE_STOP, 0);
    case VREL_DS_VALIDATE_THRESHOLD:
        return vrel_validator_do_validate(ds, VREL_VALIDATOR_THRESHOLD);
    default:
        return EINVAL;
    }
}

int sink_validator_ready(vrel_ds_session_t *) {
    return vrel_validator_ready();
}

// The receiver's end: no verdict on one of its items may come after it.
void sink_validator_fini(vrel_ds_session_t *s) {
    vrel_validator_session_end(&s->sess);
}

// The receiver answers a refused new item without data; the code it reports
// for the item is the validation's (108), which the validator recorded, and
// |kind| is the open-error kind of a refusal.
void cancel_new(datasess_t *ds, int sys_errno, int kind) {
    ds->open_err_kind = static_cast<uint32_t>(kind);
    sink_cancel_new_ds(ds, sys_errno, ds->err != 0 ? ds->err : VREL_E_VALIDATION_START);
}

void cancel_running(datasess_t *ds, int errcode) {
    (void)sink_cancel_running_ds(ds, errcode);
}

/* ---- Transfer actions (zv_action.h) ---- */

void session_log(vrel_session_t *s, const char *label, const char *source, const char *dest) {
    vrel_session_log(s, label, source, dest);
}

void session_stat(vrel_session_t *s) {
    vrel_session_stat(s);
}

void install_tables() {
    vrel_ds_install_hooks();

    vrel_ds_svc_ops_t svc = {};
    svc.auth_server = auth_server;
    svc.auth_client = auth_client;
    svc.kv_log_init = kv_log_init;
    svc.kv_log_thread_start = kv_log_thread_start;
    svc.kv_log_queue_stop = kv_log_queue_stop;
    svc.kv_log_queue_fini = kv_log_queue_fini;
    svc.ds_db_open = ds_db_open;
    svc.ds_db_close = ds_db_close;
    svc.act_env_get_to = act_env_get_to;
    svc.act_env_dispose = act_env_dispose;
    vrel_ds_svc_install(&svc);

    vrel_svc_hooks_t h;
    vrel_svc_get_hooks(&h);
    h.act_session = zv_act_session;
    h.act_transfer = zv_act_transfer;
    h.sink_file_finish = sink_file_finish_slot;
    h.sink_file_discard = sink_file_discard_slot;
    h.post_processing = post_processing_slot;
    h.post_processing_finalize = post_processing_finalize_slot;
    h.post_rsp_event = post_rsp_event;
    h.source_add_arg = source_add_arg_slot;
    h.source_stop_arg = source_stop_arg_slot;
    h.source_end_arg = source_end_arg_slot;
    h.sink_add_arg = sink_add_arg_slot;
    h.sink_stop_arg = sink_stop_arg_slot;
    h.sink_end_arg = sink_end_arg_slot;
    h.path_to = path_to;
    h.source_to = source_to;
    h.dest_to = dest_to;
    h.process_rates = vrel_session_process_rates;
    h.token_validate_path = token_validate_path;
    vrel_svc_set_hooks(&h);

    zv_act_hooks_t act;
    zv_act_get_hooks(&act);
    act.vrelerr2mgmterr = mgmt_vrelerr2mgmterr;
    act.session_log = session_log;
    act.session_stat = session_stat;
    act.validate = vrel_validator_do_validate;
    zv_act_set_hooks(&act);

    const vrel_validator_ops_t val = {sink_moveto_attrprep, cancel_new, cancel_running};
    vrel_validator_set_ops(&val);

    g_glue = *vrel_ds_glue_ops_layer();
    g_glue.set_ds_validation_state = set_ds_validation_state;
    vrel_ds_glue_set_ops(&g_glue);
    g_sink = *vrel_ds_sink_hooks_layer();
    g_sink.validate = sink_validate;
    g_sink.validator_fini = sink_validator_fini;
    g_sink.validator_ready = sink_validator_ready;
    vrel_ds_sink_set_hooks(&g_sink);
}

void remove_tables() {
    vrel_ds_svc_install(nullptr);
    vrel_validator_set_ops(nullptr);
    vrel_ds_glue_set_ops(vrel_ds_glue_ops_layer());
    vrel_ds_sink_set_hooks(vrel_ds_sink_hooks_layer());
}

} // namespace

int vrel_svc_init(void) {
    zv::mutex_guard g(&g_start_lock);
    if (g_starts++ > 0)
        return 0;
    install_tables();
    vrel_event_set_default_handler(vrel_event_handler);
    // The manifest's statistics are the data sessions' hook (installed with their own tables,
    // and theirs for good); its error map is this layer's, in while it runs.
    vrel_manifest_set_error_map(mgmt_vrelerr2mgmterr);
    return 0;
}

int vrel_svc_fini(void) {
    zv::mutex_guard g(&g_start_lock);
    if (g_starts == 0 || --g_starts > 0)
        return 0;
    vrel_event_set_default_handler(nullptr);
    vrel_manifest_set_error_map(nullptr);
    remove_tables();
    return 0;
}

int vrel_svc_started(void) {
    zv::mutex_guard g(&g_start_lock);
    return g_starts > 0 ? 1 : 0;
}
