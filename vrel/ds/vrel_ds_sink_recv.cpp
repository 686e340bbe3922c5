/*
 * vrel_ds_sink_recv.cpp - the receiver's intake (see the header).
 */
#include "vrel_ds_sink_recv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include "datasess_pdu.h"
#include "dbfmap.h"
#include "eventq.h"
#include "parse_config_options_user.h"
#include "vrel_conf.h"
#include "vrel_delete.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_ds_sink_util.h"
#include "vrel_ds_stats.h"
#include "vrel_error.h"
#include "vrel_io.h"
#include "vrel_pdu_types.h"
#include "vrel_session.h"
#include "vrelcrypto.h"
#include "zv_feed.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace zv_sink;

namespace {

// Debug level for the entry, exit and "need more" traces of the read loop; message details print
// from level 2 and session closes from level 1.
constexpr int VERBOSE = 3;

// The value is copied out before the option set is released. Without an option set the result is
// 0, which new_item records on the item as VREL_DS_VAL_NO_THRESHOLD.
uint32_t threshold_kb() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint32_t v = uos != nullptr ? uos->transfer_validation_threshold_kb : 0;
    conf_uos_release(uos);
    return v;
}

// Returns a copy, because the suffix text belongs to the option set released below. An unset or
// empty option falls back to the default: an empty suffix would match every name in ends_with, and
// new_item would then refuse each item as a resume record.
std::string resume_suffix() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    std::string s = uos != nullptr && uos->resume_suffix != nullptr && uos->resume_suffix[0] != '\0'
                        ? uos->resume_suffix
                        : META_DEFAULT_SUFFIX;
    conf_uos_release(uos);
    return s;
}

// The length is tested first, so the comparison cannot start before |s|. A name equal to the
// suffix matches too.
bool ends_with(const char *s, const std::string &suffix) {
    size_t n = strlen(s);
    return n >= suffix.size() && memcmp(s + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// Makes the scratch message ready for the next header: with hdr_decoded at 0 the read loop wants
// the fixed header size again. The partial flag and the message clock are not touched here; the
// callers clear them.
void reset_msg(vrel_ds_sink_ctx_t *c) {
    datasess_scratchpdu_reset(&c->req_pdu);
    c->hdr_decoded = 0;
    c->len_hdr = 0;
    c->len_payload = 0;
}

/* The peer's session notification: shut the receiver down with its reason. */
int handle_sesserr(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    c->sess_in++;
    size_t used = 0;
    int rc = dec_ds_sesserr_notfn_pdu(c->req_pdu.buf + DATASESS_HDR_SIZE, c->len_payload,
                                      &c->sesserr, &used);
    auto record_peer_abort = [&](uint32_t reason) {
        zv_log("PEER ABORTED: Shutting down sink/receiver,  reason %s",
               datasess_sesserr_reas2str(reason));
        const char *role = vrel_session_peer_role_str(&s->sess);
        if (reason == VREL_ABORT_APP)
            vrel_error_noclobber(&s->sess.error, VREL_E_USER_ABORTED_SESSION, "%s (%s)",
                                 c->sesserr.text, role != nullptr ? role : "");
        else
            vrel_error_noclobber(&s->sess.error, VREL_E_PEER_ABORTED, "%s (%s)", c->sesserr.text,
                                 role != nullptr ? role : "");
    };
    // A notification that does not decode still ends the session, with an unknown reason. The text
    // is emptied first because record_peer_abort formats it into the session's error.
    if (rc != 0) {
        c->peer_reason = VREL_ABORT_UNKNOWN;
        c->sesserr.text[0] = '\0';
        zv_err("PEER ABORT: Error decoding sesserr notification received from peer");
        record_peer_abort(VREL_ABORT_UNKNOWN);
    } else if (c->sesserr.reason != 0) {
        c->peer_reason = c->sesserr.reason;
        zv_log("PEER ABORT: Received sesserr notification from peer, reason %s",
               datasess_sesserr_reas2str(c->sesserr.reason));
        c->local_reason = VREL_ABORT_PEER;
        record_peer_abort(c->sesserr.reason);
    } else {
        // Reason 0 is an ordinary close: it is traced and no session error is recorded.
        c->peer_reason = 0;
        if (zv_dbg_level() >= 1) {
            zv_dbg("PEER CLOSE: Received sesserr notification from peer, reason %s",
                   datasess_sesserr_reas2str(0));
            zv_dbg("PEER CLOSED: Shutting down sink/receiver, close reason %s",
                   datasess_sesserr_reas2str(0));
        }
        c->local_reason = 0;
    }
    // Reached from all three branches, so the receiver stops whatever the notification said; only
    // the decoder's result tells the caller that it was malformed.
    c->shutdown = 1;
    return rc;
}

/* Unlocks the file key of a decrypting session from the at-rest record's key slots. */
bool unlock_key(vrel_ds_session_t *s, datasess_t *ds) {
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    const char *pass = s->sess.def->passphrase;
    // The check value at offset 40 and the salt at offset 56 are read below without another length
    // test, so the fixed size has to cover both.
    if (pass == nullptr || a->ear_stored_len < VREL_DS_EAR_FIXED_SIZE)
        return false;
    const uint8_t *v = a->ear_stored;
    const uint8_t *check = v + 40;
    const uint8_t *salt = v + 56;
    // The slots are tried in order and the first one the passphrase opens wins. The loop is
    // bounded by the array size as well as by the count that came with the record.
    for (uint32_t i = 0; i < a->ear.slot_count && i < VREL_DS_EAR_SLOTS_MAX; i++) {
        uint32_t off = a->ear.slot_off[i];
        if (off + 16 > a->ear_stored_len)
            continue;
        uint8_t key[16];
        if (file_extract_key(pass, salt, v + off, check, key) == 0) {
            vrel_ds_rcv_t *r = ds->rcv;
            memcpy(r->key, key, sizeof(r->key));
            memcpy(r->nonce, a->ear.nonce, sizeof(r->nonce));
            EVP_CIPHER_CTX *aes = nullptr;
            if (vrelcrypto_aes_new(key, &aes) != 0)
                return false;
            // The decrypt flag is set last: when no cipher context can be made, the function
            // returns false without setting it, and at_rest carries on as for a key that did not
            // match.
            r->aes = aes;
            r->decrypt = 1;
            return true;
        }
    }
    return false;
}

// Settles under which name and size a file with an at-rest record is stored. An encrypting session
// appends the suffix, a decrypting one tries to unlock the content, and otherwise the file is kept
// as it comes. A passphrase that does not match is no failure: the item goes on encrypted, with
// its name and size unchanged.
void at_rest(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_ds_rcv_t *r = ds->rcv;
    vrel_ds_file_attr_t *a = &ds->req.attr;
    if (!a->ear.present && a->ear_stored_len == 0)
        return;
    char *name = ds->arg.dst;
    if (s->sess.ear_encrypt) {
        r->ear_state = VREL_DS_SINK_EAR_STORED;
        (void)zv_str_ncat(name, VREL_DS_EAR_SUFFIX, VREL_DS_PATH_SIZE);
    } else if (s->sess.ear_decrypt) {
        if (unlock_key(s, ds)) {
            size_t n = strlen(name);
            size_t k = strlen(VREL_DS_EAR_SUFFIX);
            if (n >= k && strcmp(name + n - k, VREL_DS_EAR_SUFFIX) == 0)
                name[n - k] = '\0';
            else
                zv_log("Encrypted file without suffix %s", name);
            // From here the attributes describe the plain content. new_item copies the size into
            // the item's stat and checks ranges against it after this call, so the replacement has
            // to happen here.
            a->size = a->ear.plain_size;
            // Just the low byte of each word is kept: a word of 0x1234 gives 0x34.
            a->csum_a = static_cast<uint8_t>(a->ear.words[0]);
            a->csum_b = static_cast<uint8_t>(a->ear.words[1]);
            r->ear_state = VREL_DS_SINK_EAR_DECRYPTED;
        } else {
            zv_err("Cannot unprotect %s in-line, passphrase doesn't match.", name);
            zv_err("Encryption key mismatch.  Transferring file without decrypting.");
            r->ear_state = VREL_DS_SINK_EAR_MISMATCH;
        }
    } else if (zv_dbg_level() >= 1) {
        zv_dbg("transferring file without decrypting.");
    }
}

// Reduces the item flags to a single bit. The order of the tests is the precedence: an entry
// flagged both link and directory yields 4, not 2, and one with none of the three flags yields 8.
uint32_t kind_bits(const datasess_t *ds) {
    uint8_t f = ds->req.attr.item_flags;
    if (f & VREL_DS_ITEM_LINK)
        return 4;
    if (f & VREL_DS_ITEM_DIR)
        return 2;
    if (f & VREL_DS_ITEM_FILE)
        return 1;
    return 8;
}

/*
 * A message the receiver cannot match to what it holds: the control stream is out of step (a
 * message changed on the way, or a peer that lies). The session ends with a protocol error;
 * the loop's abort tells the peer.
 */
int out_of_step(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c, const char *kind, const char *what,
                uint64_t value) {
    zv_err("%s from the peer %s (%llu) - the control stream is out of step", kind, what,
           static_cast<unsigned long long>(value));
    vrel_error_noclobber(&s->sess.error, VREL_E_BAD_PROTOCOL, "%s from the peer %s (%llu)", kind,
                         what, static_cast<unsigned long long>(value));
    // The abort code is what the loop reports to the peer; the -1 lets callers return this
    // function's result directly.
    c->abort_code = SINK_ABORT_BAD_MESSAGE;
    return -1;
}

/* An item of |ds_id| is still between its request and its end here. Under the queue mutex. */
bool item_live(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c, uint32_t ds_id) {
    // A sender's ids count up: one above every id taken so far names no item, and only a repeated
    // one is looked for in the queues (which hold up to hundreds of items each).
    if (ds_id > c->max_req_id)
        return false;
    // The queue search takes a pointer as its key, so the id itself travels in the pointer value.
    // new_item links an item into this queue by its second link, so an item is found here even
    // while its first link moves between stage queues.
    void *key = reinterpret_cast<void *>(uintptr_t{ds_id});
    if (queue_search_data(c->que[SINK_DSREQ_RECD_Q].q, compare_ds_id, key, nullptr) != nullptr)
        return true;
    static const int kAnswered[] = {SINK_READY_Q, SINK_RUNNING_Q};
    for (int id : kAnswered)
        if (queue_search_data(c->que[id].q, compare_ds_id, key, nullptr) != nullptr)
            return true;
    // An item found in none of the queues may still have blocks in the transfer map; its id counts
    // as taken until it is gone from there too.
    return s->sess.dbfmap != nullptr && dbfmap_search_xfer(s->sess.dbfmap, ds_id) != nullptr;
}

/* Makes an item from the request in the scratch message. */
int new_item(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    uint32_t unanswered;
    {
        // The mutex is held for the count alone and released before the item is created and
        // decoded.
        zv::mutex_guard g(&c->q_mutex);
        unanswered = qlen(c, SINK_DSREQ_RECD_Q);
    }
    // Refused before anything is held for it: a peer that asks on and on without waiting for
    // answers would otherwise have the receiver hold an item for each request.
    if (unanswered >= SINK_UNANSWERED_MAX) {
        zv_err("Request from the peer while %u of its requests wait for their answer - possible "
               "malicious attack",
               unanswered);
        vrel_error_noclobber(&s->sess.error, VREL_E_BAD_PROTOCOL,
                             "The peer asked for more files than wait for their answer at most "
                             "(%u)",
                             SINK_UNANSWERED_MAX);
        c->abort_code = SINK_ABORT_BAD_MESSAGE;
        return -1;
    }
    // The item starts with empty names because its real ones come from the request, which is not
    // decoded yet.
    vrel_ds_arg_t blank = {};
    blank.src = const_cast<char *>("");
    blank.dst = const_cast<char *>("");
    datasess_t *ds = nullptr;
    if (vrel_ds_item_create(&ds, s, &blank, DATASESS_ROLE_RECEIVER) != 0)
        return VREL_ERR_NOMEM;
    free(ds->arg.dst);
    // The destination gets a zeroed buffer of the full path size, since it is edited in place
    // later: make_destpath fills it and at_rest may append a suffix, bounded by that size.
    ds->arg.dst = static_cast<char *>(calloc(1, VREL_DS_PATH_SIZE));
    vrel_ds_rcv_t *r = vrel_ds_rcv_attach(ds);
    // Both allocations are tested together, so one datasess_free covers either failure.
    if (ds->arg.dst == nullptr || r == nullptr) {
        datasess_free(ds);
        return VREL_ERR_NOMEM;
    }
    if (threshold_kb() == 0)
        ds->val_state |= VREL_DS_VAL_NO_THRESHOLD;
    if (zv_mutex_init(&ds->rcv_mutex) == 0)
        ds->rcv_mutex_ready = 1;
    ds->req.hdr.type = c->req_type;
    ds->req.hdr.len = static_cast<uint16_t>(c->len_payload);
    // Counted before decoding, so reqs_in also includes requests that turn out not to parse or to
    // name a taken id.
    __atomic_add_fetch(&c->reqs_in, 1u, __ATOMIC_RELAXED);
    c->t_last_req = time(nullptr);

    size_t used = 0;
    int rc =
        dec_datasess_req_pdu(s->sess.server, s->sess.ear_encrypt,
                             c->req_pdu.buf + DATASESS_HDR_SIZE, c->len_payload, &ds->req, &used);
    if (rc != 0) {
        // The decoder may have filled part of the compression data before it failed, so that is
        // cleared before the item is freed. The error is reported with its sign turned: -5 shows
        // as 5.
        vrel_ds_vlf_comp_clear(&ds->req.comp);
        datasess_free(ds);
        zv_err("_sink_recv_request: dec_datasess_req_pdu err %d", rc);
        return out_of_step(s, c, "Request", "does not parse", static_cast<uint32_t>(-rc));
    }
    // Id 0 is no item's (an error notice uses it for a source that never became one), and two
    // items under one id would share their blocks and their answers.
    bool taken = ds->req.ds_id == 0;
    if (!taken) {
        zv::mutex_guard g(&c->q_mutex);
        taken = item_live(s, c, ds->req.ds_id);
    }
    if (taken) {
        // The id is copied because the item holding it is freed before the error is reported.
        const uint32_t id = ds->req.ds_id;
        vrel_ds_vlf_comp_clear(&ds->req.comp);
        datasess_free(ds);
        return out_of_step(s, c, "Request", "names an item that cannot be asked for", id);
    }
    // Raised once the id is accepted. item_live relies on it: with 7 as the highest id so far, a
    // request for 8 is passed without a queue search, while one for 5 is looked up.
    if (ds->req.ds_id > c->max_req_id)
        c->max_req_id = ds->req.ds_id;
    time_t now = time(nullptr);
    ds->t_recv[SINK_T_CREATED] = now;
    ds->t_recv[SINK_T_ADMITTED] = now;
    ds->t_recv[SINK_T_ATTRPREP] = now;
    ds->qlink.prev = ds->qlink.next = nullptr;
    ds->kind = kind_bits(ds);
    r->t_req_usec = now_usec();
    // Counted after the last return that drops the item, so the refusals above have no count to
    // undo.
    __atomic_add_fetch(&c->active, 1u, __ATOMIC_RELAXED);

    vrel_session_def_t *def = s->sess.def;
    vrel_ds_file_attr_t *a = &ds->req.attr;
    // A range set for the session takes precedence over the one the item carries. Neither is
    // checked yet, because at_rest may still change the file size.
    if (def->range_set) {
        r->flags |= VREL_DS_SINK_F_RANGED;
        r->range = 1;
        r->range_first = def->range_first;
        r->range_last = def->range_last;
    } else if (a->range) {
        r->flags |= VREL_DS_SINK_F_RANGED;
        r->range = 1;
        r->range_first = a->range_first;
        r->range_last = a->range_last;
    }

    // The name is the peer's text: checked before any path is made of it.
    char checked[VREL_DS_PATH_SIZE];
    int nrc = vrel_ds_destname_check(ds->req.name, ds->req.name_len, checked, sizeof(checked));
    // From here on a bad item does not end the session. Its error is recorded and it is queued
    // like the others, with the peer's own name as its destination where no path could be made, so
    // the failure can be answered for this item alone.
    if (nrc != 0) {
        (void)zv_str_ncpy(ds->arg.dst, ds->req.name, VREL_DS_PATH_SIZE);
        vrel_ds_sink_seterr(ds, 0, VREL_ERR_ILLEGAL_PATH_CHARS,
                            VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH);
        r->flags |= VREL_DS_SINK_F_PEER_ERROR;
    } else if (make_destpath(ds->arg.dst, checked, c->dest, def->pair_list ? 1 : 0) != 0) {
        (void)zv_str_ncpy(ds->arg.dst, ds->req.name, VREL_DS_PATH_SIZE);
        vrel_ds_sink_seterr(ds, ENAMETOOLONG, VREL_ERR_FILENAME_TOO_BIG,
                            VREL_DATASESS_RESP_ERROR_OTHER);
        r->flags |= VREL_DS_SINK_F_PEER_ERROR;
    } else if (ends_with(ds->arg.dst, resume_suffix())) {
        // The test is on the finished destination path rather than the name in the request, so it
        // applies to the name the file would really be stored under.
        zv_err("Refusing %s: the name of a resume record", ds->arg.dst);
        vrel_ds_sink_seterr(ds, 0, VREL_E_RESUME_FILE, VREL_DATASESS_RESP_ERROR_ZEVX);
        r->flags |= VREL_DS_SINK_F_PEER_ERROR;
    }
    ds->arg.dst_len = strlen(ds->arg.dst);

    ds->stat.size = a->size;
    ds->stat.mtime = a->mtime;
    ds->stat.atime = a->atime;
    ds->stat.ctime = a->ctime;
    ds->stat.mode = a->mode;
    ds->stat.uid = a->uid;
    ds->stat.gid = a->gid;

    if (def->chunked)
        sink_advance_arg_chunk(s, ds->req.file_id);

    at_rest(s, ds);
    // Set a second time because at_rest replaces the size with the plain size when it unlocks the
    // file.
    ds->stat.size = a->size;

    if (r->flags & VREL_DS_SINK_F_RANGED) {
        uint64_t size = a->size;
        // UINT64_MAX as the last position means "to the end" and is left out of the comparisons.
        // With a size of 1000, 200:1000 and 1000:1000 pass, while 500:400, 200:1001 and an open
        // range from 1001 are refused.
        bool bad = (r->range_last != UINT64_MAX && r->range_last < r->range_first) ||
                   size < r->range_first || (r->range_last != UINT64_MAX && r->range_last > size);
        if (bad) {
            zv_err("Invalid file range %llu:%llu, file size %llu",
                   static_cast<unsigned long long>(r->range_first),
                   static_cast<unsigned long long>(r->range_last),
                   static_cast<unsigned long long>(size));
            vrel_ds_sink_seterr(ds, ENOENT, ENOENT, VREL_DATASESS_RESP_ERROR_OTHER);
            r->flags |= VREL_DS_SINK_F_PEER_ERROR;
        }
        // An open range gets its real end here, so the item's argument carries a definite one: 200
        // to the end of a 1000 byte file becomes 200:1000.
        if (r->range_last == UINT64_MAX)
            r->range_last = size;
        ds->arg.range = 1;
        ds->arg.range_first = r->range_first;
        ds->arg.range_last = r->range_last;
    }
    // The ids are set before the item enters the queues, where other threads can find it by id.
    ds->ds_id = ds->req.ds_id;
    ds->file_num = ds->req.file_id;
    ds->xfer_rec.ds_id = ds->ds_id;
    if (zv_dbg_level() >= 2)
        show_pdu_dsreq(&ds->req);
    vrel_ds_stats_add(&g_vrel_ds_stats.xfers_started, 1);
    {
        // The data receiver's statistics line and the peer's error notification read the
        // queues under the queue mutex while this thread fills them.
        zv::mutex_guard g(&c->q_mutex);
        (void)queue_add_data(c->que[SINK_NEW_Q].q, ds, &ds->qlink);
        (void)queue_add_data(c->que[SINK_DSREQ_RECD_Q].q, ds, &ds->qlink2);
    }
    return 0;
}

} // namespace

extern "C" {

// Moves to the next argument chunk once |file_id| passes the last index of the current one, by one
// chunk at most per call. With an end of 9 and a next end of 19, file 9 changes nothing; file 10
// makes 19 the current end and raises the chunk number by one.
void sink_advance_arg_chunk(vrel_ds_session_t *s, uint32_t file_id) {
    if (s == nullptr || s->sess.def == nullptr || !s->sess.def->chunked)
        return;
    if (s->arg_chunk_end < 0 || static_cast<int64_t>(file_id) <= s->arg_chunk_end)
        return;
    s->arg_chunk_end = s->arg_chunk_next_end;
    // The next end is used up by the move. If it was not known (-1), the current end and the chunk
    // number become -1 too, and further calls return at the test above until an end is set again.
    s->arg_chunk_next_end = -1;
    if (s->arg_chunk_end < 0)
        s->arg_chunk = -1;
    else
        s->arg_chunk++;
    s->arg_chunk_switches++;
    if (zv_dbg_level() >= 2)
        zv_dbg("Now processing argument chunk %d, ending index = %d", s->arg_chunk,
               s->arg_chunk_end);
}

namespace {

/* The messages a receiver reads a file at a time: they may be taken ahead together. */
int routine_in(uint8_t type) {
    return type == DATASESS_REQ_PDU;
}

/*
 * True when the message being read did not arrive whole within its time:
 * the peer stalls, or announced more than it sends, and the stream is out
 * of step for good. The message is dropped and the loop stops with the
 * session's error (the peer broke the protocol).
 */
bool stalled(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    // Between messages nothing can stall: without a message begun, the clock is not looked at.
    if (!c->partial || vrel_msg_clock_left(&c->msg_clock) > 0)
        return false;
    // Worked out before reset_msg below clears the lengths. Until the header is decoded, the
    // header size is all that is known to be expected. The seconds round down: a limit of 2500 ms
    // is reported as 2.
    const uint32_t want = c->hdr_decoded ? c->len_hdr + c->len_payload : DATASESS_HDR_SIZE;
    const int secs = c->msg_clock.limit_ms / 1000;
    zv_err("Message from the peer incomplete after %d s (%u of %u bytes) - possible malicious "
           "attack",
           secs, c->req_pdu.len, want);
    vrel_error_noclobber(&s->sess.error, VREL_E_BAD_PROTOCOL,
                         "Control message from the peer incomplete after %d s (%u of %u bytes)",
                         secs, c->req_pdu.len, want);
    // The abort code tells the loop why it stops. The message state is cleared after the error
    // texts have used the received length.
    c->abort_code = SINK_ABORT_STALLED_MSG;
    c->partial = 0;
    vrel_msg_clock_reset(&c->msg_clock);
    reset_msg(c);
    return true;
}

} // namespace

} // extern "C"

namespace zv_sink {

// Reads one control message and handles it. The bytes and decoded lengths live in the sink
// context, so a message that arrives in pieces is continued by later calls. A return of 0 does not
// mean that a message was handled: it also covers progress on an incomplete one, the peer's end of
// stream (peer_closed) and a close (shutdown).
int _sink_recv_request(vrel_ds_session_t *s, int timeout_ms) {
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    if (c == nullptr)
        return SINK_RECV_READ_ERR;
    if (zv_dbg_level() >= VERBOSE)
        zv_dbg("_sink_recv_request [IN]: ");
    datasess_scratch_pdu_t *m = &c->req_pdu;
    bool progressed = false; // bytes taken in this call (a later EAGAIN is then no idle read)
    for (;;) {
        // The wanted length counts from the start of the buffer, header included, and is cut to
        // the buffer's capacity. When 104 bytes are wanted and 30 are held, the read below asks
        // for 74.
        uint32_t want = c->hdr_decoded ? c->len_hdr + c->len_payload : DATASESS_HDR_SIZE;
        if (want > m->capacity)
            want = m->capacity;
        size_t got = 0;
        int rc = 0;
        if (m->len < want) {
            // Bytes taken ahead come first, whoever reads; a waiting read takes nothing ahead.
            const int served =
                vrel_ds_ctlin_serve(&c->ctlin, &s->sess, c->feed, m->buf + m->len, want - m->len,
                                    timeout_ms == 0 && m->len == 0 && !c->hdr_decoded, routine_in);
            // A negative result is an error code with its sign turned, a positive one the number
            // of bytes delivered. On 0 the feed itself is read: without waiting when the timeout
            // is 0, otherwise under the timeout and the message clock.
            if (served < 0)
                rc = -served;
            else if (served > 0)
                got = static_cast<size_t>(served);
            else if (timeout_ms == 0)
                rc = vrel_feed_read(&s->sess, c->feed, m->buf + m->len, want - m->len, &got);
            else
                rc = vrel_feed_read_msg(&s->sess, c->feed, m->buf + m->len, want - m->len, &got,
                                        timeout_ms, &c->msg_clock);
            // Tested before the two returns below, so that a half-received message whose time is
            // up ends the session instead of passing for an idle connection.
            if ((rc == EAGAIN || rc == ETIMEDOUT) && stalled(s, c))
                return -1;
            if (rc == EAGAIN)
                return progressed ? 0 : SINK_RECV_AGAIN;
            // A message already begun keeps its bytes and its clock; the next call continues it.
            if (rc == ETIMEDOUT) {
                if (zv_dbg_level() >= 1)
                    zv_dbg("_sink_recv_request [OUT]: transient error");
                return SINK_RECV_TIMEDOUT;
            }
            if (rc != 0) {
                c->read_error = -1;
                zv_err("_sink_recv_request [OUT]: other error rc:%d", rc);
                vrel_ds_control_lost(s, c->feed, rc);
                return SINK_RECV_READ_ERR;
            }
            // A read without error and without bytes is the end of the stream. It is reported
            // through peer_closed and the session's error, not through the return value.
            if (got == 0) {
                c->peer_closed = 1;
                c->partial = 0;
                vrel_msg_clock_reset(&c->msg_clock);
                vrel_error_noclobber(&s->sess.error, VREL_E_CONNECTION_LOST, nullptr);
                if (zv_dbg_level() >= 1)
                    zv_dbg("_sink_recv_request [OUT]: eof");
                return 0;
            }
            // From the first bytes on, the message counts as begun, which is what lets stalled
            // judge it.
            c->partial = 1;
            vrel_msg_clock_start(&c->msg_clock);
            progressed = true;
            m->len += static_cast<uint32_t>(got);
        }
        if (m->len < DATASESS_HDR_SIZE) {
            if (zv_dbg_level() >= VERBOSE)
                zv_dbg("_sink_recv_request [OUT]: need more to read hdr");
            // Bytes that are already pending are taken by another turn of the loop. With none
            // pending the call ends with 0, unless the message has run out of time.
            const size_t pending = vrel_ds_ctlin_more(&c->ctlin, c->feed, c->feed_nb);
            if (pending == 0)
                return stalled(s, c) ? -1 : 0;
            if (zv_dbg_level() >= 2)
                zv_dbg("sink_recv_request: retry for %zu pending header bytes", pending);
            continue;
        }
        // Done once per message; later turns for the payload skip it and use the stored lengths.
        if (!c->hdr_decoded) {
            uint32_t body = 0, hdr = 0;
            rc = dec_generic_pdu_hdr(m->buf, m->capacity, &c->req_type, &c->req_subtype, &body,
                                     &hdr, &s->sess.error);
            if (rc != 0) {
                zv_err("_sink_recv_request [OUT]: dec_generic_pdu_hdr type %d err %d", m->buf[0],
                       rc);
                c->abort_code = SINK_ABORT_BAD_HEADER;
                return rc;
            }
            c->hdr_decoded = 1;
            c->len_hdr = hdr;
            c->len_payload = body;
            if (zv_dbg_level() >= 2) {
                zv_dbg("sess->sink_ctx: type %d", c->req_type);
                zv_dbg("hdr_decoded, pdu_type %d", c->req_type);
            }
            // A close takes effect on its header alone, without waiting for a payload. It returns
            // before the purge test below, so it is obeyed in purge mode as well. The recorded
            // length is header plus body.
            if (c->req_type == DATASESS_CTL_CLOSE) {
                s->sess.close_rcvd = 1;
                s->sess.close_hdr_len = static_cast<uint16_t>(body + hdr);
                if (zv_dbg_level() >= 1)
                    zv_dbg("PEER CLOSED: Shutting down sink/receiver, close reason %s",
                           datasess_sesserr_reas2str(0));
                c->shutdown = 1;
                c->partial = 0;
                vrel_msg_clock_reset(&c->msg_clock);
                return 0;
            }
        }
        if (m->len < c->len_hdr + c->len_payload) {
            if (zv_dbg_level() >= VERBOSE)
                zv_dbg("_sink_recv_request [OUT]: need more");
            const size_t pending = vrel_ds_ctlin_more(&c->ctlin, c->feed, c->feed_nb);
            if (pending == 0)
                return stalled(s, c) ? -1 : 0;
            if (zv_dbg_level() >= 2)
                zv_dbg("sink_recv_request: retry for %zu pending payload bytes", pending);
            continue;
        }
        break;
    }
    // The message is whole: its clock stops before it is handled, so the time spent handling it is
    // not charged to the peer.
    c->partial = 0;
    vrel_msg_clock_reset(&c->msg_clock);
    if (zv_dbg_level() >= 2) {
        zv_dbg("sess->sink_ctx: type %d", c->req_type);
        zv_dbg("sess->sink_ctx: req_pdu.buf %p", static_cast<void *>(m->buf));
        zv_dbg("sess->sink_ctx: req_pdu.len_hdr %d", static_cast<int>(c->len_hdr));
        zv_dbg("sess->sink_ctx: req_pdu.len_payload %d", static_cast<int>(c->len_payload));
    }
    c->msgs_in++;
    // In purge mode messages are still read to their end, which keeps the stream in step, and then
    // dropped undecoded. They are included in msgs_in.
    if (c->purge) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Sink skipped decode of incoming message in purge mode");
        reset_msg(c);
        return 0;
    }
    int result = 0;
    switch (c->req_type) {
    case DATASESS_REQ_PDU:
        result = new_item(s, c);
        break;
    case DATASESS_RSP_PDU:
        // A receiver answers; it is never answered.
        result = out_of_step(s, c, "Message", "is a response", c->req_type);
        break;
    case DATASESS_DSERR_NOTFN_PDU:
        c->errs_in++;
        result = sink_handle_dserr_notfn(s);
        break;
    case DATASESS_SESSERR_NOTFN_PDU:
        result = handle_sesserr(s, c);
        break;
    // Other types belong to the session layer. It gets the buffer from the header on, so the
    // length passed covers header and payload.
    default: {
        vrel_pdu_hdr_t h;
        h.type = c->req_type;
        h.subtype = c->req_subtype;
        h.len = static_cast<uint16_t>(c->len_hdr + c->len_payload);
        result = vrel_session_dispatch(&s->sess, &h, m->buf);
        break;
    }
    }
    // The scratch message is released after the handlers, which decode straight from its buffer,
    // and also when they failed.
    reset_msg(c);
    if (zv_dbg_level() >= VERBOSE)
        zv_dbg("_sink_recv_request [OUT]: err %d", result);
    return result;
}

} // namespace zv_sink

extern "C" {

// Hands the item to the attribute preparation stage and wakes the session's task, which goes on
// with it from there.
void sink_moveto_attrprep(datasess_t *ds) {
    if (ds == nullptr || ds->session == nullptr || ds->session->sess.sink_ctx == nullptr)
        return;
    vrel_ds_session_t *s = ds->session;
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    {
        zv::mutex_guard g(&c->q_mutex);
        (void)vrel_ds_queue_move(&ds->qlink, c->que[SINK_ATTRPREP_Q].q);
        // An item without a parent was in no queue, so there was nothing to move and it is added
        // afresh.
        if (ds->qlink.parent == nullptr)
            (void)queue_add_data(c->que[SINK_ATTRPREP_Q].q, ds, &ds->qlink);
    }
    // Taken after the queue mutex has been released by the block above. The open's completion
    // takes ds_mutex first and the queue mutex second; holding them here in the opposite order
    // could deadlock.
    zv::mutex_guard g(&s->ds_mutex);
    vrel_ds_task_wake(s);
}

// Cancels an item before its transfer runs: it is answered with VREL_DATASESS_RESP_NO_XFER and
// takes the usual way through attribute preparation, rather than being freed here.
void sink_cancel_new_ds(datasess_t *ds, int err, int code) {
    if (ds == nullptr)
        return;
    vrel_ds_sink_seterr(ds, err, code, VREL_DATASESS_RESP_NO_XFER);
    sink_moveto_attrprep(ds);
}

// Cancels an item whose transfer has started. The work is left to the event handler, so a return
// of 0 does not mean that the item has ended. |ds->xfer| must be set, as the code is stored there
// for the other threads.
int sink_cancel_running_ds(datasess_t *ds, int code) {
    if (ds == nullptr || ds->session == nullptr)
        return -1;
    // An item without receiver data counts as not complete and takes the event path.
    uint32_t complete =
        ds->rcv != nullptr ? __atomic_load_n(&ds->rcv->download_complete, __ATOMIC_ACQUIRE) : 0;
    zv_log("Canceling running ds id:%d, errcode:%d, local_filename:%s, download complete:%d",
           static_cast<int>(ds->ds_id), code, target_of(ds), static_cast<int>(complete));
    if (complete) {
        // Nothing runs any more: the code is recorded for whoever finishes the
        // file, and no event that could outlive the item is posted.
        ds->err = code;
        __atomic_store_n(&ds->xfer->errcode, code, __ATOMIC_RELEASE);
        return 0;
    }
    // The event carries the item's id and not its address, so it holds no pointer to an item that
    // may end before the event is handled.
    eventq_event_t *ev = eventq_event_new(EVQ_SINK_RECV_CANCEL2, eventq_ds_id_data(ds->ds_id));
    if (ev == nullptr)
        return 0;
    ds->err = code;
    // Stored before the event is posted, so that the code is in place when the handler runs.
    __atomic_store_n(&ds->xfer->errcode, code, __ATOMIC_RELEASE);
    int rc = eventq_req_post(vrel_ds_eventq_of(&ds->session->sess), ev);
    // An event that could not be posted still belongs to this function and is freed here. The
    // negative result goes to the caller, while the code stays recorded in the item.
    if (rc < 0)
        eventq_event_free(ev);
    return rc < 0 ? rc : 0;
}

} // extern "C"
