/*
 * vrel_ds_srcmsg.cpp - the sender's requests and the messages it reads
 * (see vrel_ds_srcmsg.h).
 */
#include "vrel_ds_srcmsg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <openssl/crypto.h>

#include <string>

#include "datasess_pdu.h"
#include "dbfmap.h"
#include "eventq.h"
#include "f3_chunker.h"
#include "pvclntl.h"
#include "vrel.h"
#include "vrel_ds_destname.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_named.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcarg.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_srcqueue.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_vlf.h"
#include "vrel_error.h"
#include "vrel_io.h"
#include "vrel_meta.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrelcrypto.h"
#include "zv_encode.h"
#include "zv_endian.h"
#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_platform.h"
#include "zv_str.h"

// The sender's own names (vrel_ds_srcqueue.h and its neighbours) live in zv_source.
using namespace zv_source;

namespace {

/* Room of the buffer control PDUs are read in (AddPath, missives). */
constexpr uint32_t kCtlRoom = 65536;
/* The suffix of files kept encrypted at rest. */
const char kEarSuffix[] = ".zevora-env";
/* Blocks read at a time when a resumed file's head is summed. */
constexpr uint64_t kSumBlocks = 1000;
/* Bytes a cut by characters drops before the limit at most: the head of a UTF-8 character. */
constexpr uint64_t kUtf8CutMax = 3;

uint32_t usec_since_10(const struct timeval *from, const struct timeval *to) {
    int64_t us = zv_time_get_usec_diff(to, from);
    return us > 0 ? static_cast<uint32_t>(us / 10) : 0;
}

/* Fills the transfer record of an item that needs no data. */
void fill_noxfer(ctx_t *c, datasess_t *ds, int errcode, bool complete) {
    vrel_noxfer_item_t it;
    memset(&it, 0, sizeof(it));
    it.session = sess_of(c);
    it.ds = ds;
    it.ds_id = ds->ds_id;
    it.name = ds->arg.src;
    it.size = ds->stat.size;
    it.errtext = ds->err_text[0] != '\0' ? ds->err_text : nullptr;
    it.errcode = errcode;
    it.mode = static_cast<uint32_t>(ds->stat.mode);
    it.peer_complete = complete ? 1 : 0;
    (void)vrel_init_noxfer(ds->xfer, &it);
}

/* Moves |ds| to SOURCE_CLEAN_Q under the queue mutex. */
void to_clean(ctx_t *c, datasess_t *ds) {
    zv::mutex_guard g(&c->q_mutex);
    _source_unqueue(ds);
    _source_moveto_clean(c, ds);
}

/* ---- Attribute preparation ------------------------------------------------------ */

/* The file's resume checksum into its request. 0 or a prerun code. */
int sum_for_resume(ctx_t *c, datasess_t *ds) {
    int err = 0;
    if (meta_calc_file_csum(ds->arg.src, ds->file[0], ds->stat.size, sess_of(c),
                            ds->req.attr.resume_csum, &err) == 0)
        return 0;
    return source_set_prerun_err(c->session, nullptr, ds->arg.src, ds, VREL_ERR_SYS_NORESOURCE,
                                 err);
}

/* The resume checksum, or the at-rest header of a file kept encrypted. 0 or a prerun code. */
int prepare_contents(ctx_t *c, datasess_t *ds) {
    vrel_ds_session_t *d = c->session;
    vrel_session_t *s = sess_of(c);
    vrel_session_def_t *def = s->def;
    vrel_ds_file_attr_t *a = &ds->req.attr;
    const uint32_t x = def->xopt_flags;
    if (decrypted_on_arrival(s, ds->arg.src, ds->stat.size)) {
        uint32_t len = 0;
        // A local file is read where it was opened (and checked inside the docroot): its path
        // may lead elsewhere by now. A storage instance confines its own paths.
        const bool opened = ds->file[0] != nullptr && zv_file_valid(ds->file[0]);
        uint8_t *room = vrel_ds_ear_stored_room(a);
        if (room == nullptr)
            return source_set_prerun_err(d, nullptr, ds->arg.src, ds, VREL_ERR_NOMEM, ENOMEM);
        const int found =
            d->storage_pvcl == nullptr && opened
                ? meta_extract_crypto_fd(zv_file_desc(ds->file[0]), ds->arg.src, ds->stat.size,
                                         room, &len)
                : meta_extract_crypto(d->storage_pvcl, ds->arg.src, ds->stat.size, room, &len);
        if (found != 1)
            return source_set_prerun_err(d, nullptr, ds->arg.src, ds, VREL_ERR_FILE_OTHER, 0);
        a->ear_stored_len = len;
        a->size = ds->stat.size > len ? ds->stat.size - len : 0;
        a->ear.present = 1;
        // The stored file's own resume checksum (its bytes as stored, trailer included): a
        // receiver resumes the plain file it decrypts from it only while the stored file is
        // still the one the earlier part came from.
        const bool local = ds->chunker == nullptr && d->storage_pvcl == nullptr;
        return local ? sum_for_resume(c, ds) : 0;
    }
    if (ds->chunker != nullptr || d->storage_pvcl != nullptr) {
        memset(a->resume_csum, 0, sizeof(a->resume_csum));
    } else if (int rc = sum_for_resume(c, ds); rc != 0) {
        return rc;
    }
    if (s->ear_encrypt && ds->ear_on[0] && ds->ear_on[1]) {
        if (x & VREL_XOPT_ANY_BLOCKSIZE) {
            zv_err("Remote does not understand file encryption");
            return source_set_prerun_err(d, nullptr, ds->arg.src, ds, VREL_ERR_FILE_OTHER, 0);
        }
        auto *st = static_cast<vrelcrypto_enc_state_t *>(s->ear_state);
        vrel_ds_ear_record_t *e = &a->ear;
        e->plain_size = ds->stat.size;
        memcpy(e->nonce, ds->ear_nonce, sizeof(e->nonce));
        if (st != nullptr) {
            memcpy(e->slot[0], st->locked_key, 16);
            memcpy(e->slot[1], st->key_check, 16);
            memcpy(e->slot[2], st->salt, 16);
        } else {
            memcpy(e->slot[2], s->uuid_bytes, 16);
        }
        memcpy(e->csum, a->resume_csum, sizeof(e->csum));
        e->words[0] = a->csum_a;
        e->words[1] = a->csum_b;
        e->words[2] = 1;
        e->words[3] = 1;
        e->present = 1;
        a->ear_stored_len = 0;
    }
    return 0;
}

/* ---- Response steps --------------------------------------------------------------- */

/* Feeds own blocks 1 .. |first| - 1 of the file into its running checksum. 0 or an error. */
int sum_head(ctx_t *c, datasess_t *ds, uint64_t first) {
    vrel_session_t *s = sess_of(c);
    const uint32_t b = s->block_size;
    const int kind = s->csum_mode;
    if (ds->chunker != nullptr) {
        int rc = pvcl_vio_startread(c->session->storage_pvcl, &ds->vio, 0, (first - 1) * b);
        if (rc != 0) {
            zv_err("File checksum error: startread fails (e=%d)", rc);
            return rc;
        }
        for (uint64_t k = 0; k + 1 < first && s->error.code == 0; k++) {
            vrel_blockio_buf_t buf = {nullptr, 0};
            rc = f3_chunker_tx_read(ds->chunker, &buf, k, 1);
            while (rc == EBUSY) {
                zv_thread_sleep(1);
                rc = f3_chunker_tx_read(ds->chunker, &buf, k, 1);
            }
            if (rc != 0 && rc != EEND) {
                zv_err("File checksum error: startread fails (e=%d)", rc);
                return rc;
            }
            (void)vrel_update_file_csum(ds->xfer, buf.data, buf.len, kind);
        }
        return 0;
    }
    zv_file_t *f = ds->file[0];
    int rc = zv_file_seek(f, 0, SEEK_SET);
    if (rc != 0) {
        zv_err("File checksum error: seek to start of file fails (e=%d)", rc);
        return rc;
    }
    auto *buf = static_cast<uint8_t *>(malloc(kSumBlocks * b));
    if (buf == nullptr) {
        zv_err("Memory allocation failure");
        return ENOMEM;
    }
    uint64_t left = (first - 1) * b;
    while (left > 0) {
        size_t want = left < kSumBlocks * b ? static_cast<size_t>(left) : kSumBlocks * b;
        size_t got = 0;
        rc = zv_file_read(f, buf, want, &got);
        if (rc != 0) {
            zv_err("file read failure e=%d, file:%s", rc, ds->arg.src);
            free(buf);
            return rc;
        }
        if (got == 0)
            break;
        (void)vrel_update_file_csum(ds->xfer, buf, got, kind);
        left -= got;
        if (got < want)
            break;
    }
    free(buf);
    return 0;
}

/* Answered NO_XFER: nothing needs to travel. */
void rsp_no_xfer(ctx_t *c, datasess_t *ds) {
    if (zv_dbg_level() >= 1)
        zv_dbg("No data transfer needed, ds_id %d filename %s result %d",
               static_cast<int>(ds->ds_id), ds->arg.src, static_cast<int>(ds->rsp.result));
    if (is_dir(ds)) {
        count_stat(VREL_DS_SRC_DIR_CREATED);
    } else {
        count_stat(VREL_DS_SRC_XFERS_PASSED);
        count_stat(VREL_DS_SRC_XFERS_SKIPPED);
        __atomic_fetch_add(&c->xfers_passed, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&c->xfers_skipped, 1u, __ATOMIC_RELAXED);
        ds->noxfer_bytes = ds->stat.size;
        ds->err = 0;
        ds->err_text[0] = '\0';
        (void)datasess_cleanup(ds);
        fill_noxfer(c, ds, 0, true);
    }
    if (is_dir(ds))
        ds->xfer->flags |= VREL_XFER_F_NOXFER;
    to_clean(c, ds);
}

/*
 * Fails the item answered NEED_XFER whose rest cannot be encrypted under its part's key, with
 * |why| as its text (the code's name when NULL). The receiver, which made room for its data, is
 * told.
 */
void fail_ear_item(ctx_t *c, datasess_t *ds, int code, const char *why) {
    count_item_outcome(c, true);
    (void)datasess_cleanup(ds);
    ds->err = code;
    snprintf(ds->err_text, sizeof(ds->err_text), "Source: %s",
             why != nullptr ? why : vrel_errno2str(code));
    fill_noxfer(c, ds, code, false);
    notify_failed(c, ds);
    to_clean(c, ds);
}

/*
 * The checksum an at-rest record's identity carries (vrel_ds_item.h): the digest of all the
 * file's bytes (the full-checksum policy's resume checksum, else taken now), so that a file
 * changed in place with its size and times kept is another file. Without a resume policy
 * nothing resumes (rsp_ear_key takes no part back) and the resume checksum, all zeros, is
 * taken. False where no digest of the bytes can be had (a source read through a storage
 * instance, or one that cannot be read): its record is bound to no file.
 */
bool identity_checksum(ctx_t *c, datasess_t *ds, char *out) {
    const vrel_session_t *s = sess_of(c);
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    const int policy =
        s->def != nullptr ? static_cast<int>(s->def->resume) : static_cast<int>(policy_none);
    if (policy == policy_none || policy == policy_full_csum) {
        memcpy(out, a->resume_csum, META_CSUM_LEN);
        return policy == policy_none ||
               (ds->chunker == nullptr && c->session->storage_pvcl == nullptr);
    }
    if (ds->chunker != nullptr || c->session->storage_pvcl != nullptr || ds->file[0] == nullptr ||
        !zv_file_valid(ds->file[0]))
        return false;
    int err = 0;
    return meta_calc_csum(ds->file[0], ds->stat.size, policy_full_csum, out, &err) == 0;
}

/*
 * Binds the at-rest record this sender made for |ds| to the file (vrel_ds_item.h), once the
 * request's name is known: the file's identity, and the MAC under the session's file key over
 * the record's nonce and that identity. A session without the key's state binds nothing, nor
 * does a file whose bytes cannot be digested (identity_checksum).
 */
void bind_ear(ctx_t *c, datasess_t *ds) {
    const vrel_session_t *s = sess_of(c);
    vrel_ds_file_attr_t *a = &ds->req.attr;
    vrel_ds_ear_record_t *e = &a->ear;
    const auto *st = static_cast<const vrelcrypto_enc_state_t *>(s->ear_state);
    e->bound = 0;
    if (!s->ear_encrypt || !(ds->ear_on[0] && ds->ear_on[1]) || !e->present ||
        a->ear_stored_len != 0 || st == nullptr)
        return;
    char sum[META_CSUM_LEN];
    if (!identity_checksum(c, ds, sum)) {
        if (zv_dbg_level() >= 1)
            zv_dbg("At-rest record of %s bound to no file: its bytes cannot be digested",
                   ds->arg.src);
        return;
    }
    if (vrel_ds_ear_bind_id(ds->req.name, e->plain_size, a->mtime, a->csum_a, a->csum_b, sum,
                            e->bind_id) == 0 &&
        vrel_ds_ear_bind_mac(st->key, e->nonce, e->bind_id, e->bind_mac) == 0)
        e->bound = 1;
}

/*
 * Whether the at-rest record |r| handed back, whose key |key| the pass phrase opened, was made
 * for this file by a holder of that key: it carries a binding whose MAC under |key| holds over
 * its nonce and the identity of the file this request sends.
 */
bool bound_to_this_file(const vrel_ds_file_attr_t *q, const vrel_ds_file_attr_t *r,
                        const uint8_t key[16]) {
    if (!q->ear.bound || !r->ear.bound ||
        CRYPTO_memcmp(q->ear.bind_id, r->ear.bind_id, sizeof(q->ear.bind_id)) != 0)
        return false;
    uint8_t mac[VREL_DS_EAR_BIND_MAC_SIZE];
    const bool holds = vrel_ds_ear_bind_mac(key, r->ear.nonce, q->ear.bind_id, mac) == 0 &&
                       CRYPTO_memcmp(mac, r->ear.bind_mac, sizeof(mac)) == 0;
    OPENSSL_cleanse(mac, sizeof(mac));
    return holds;
}

/*
 * The receiver already holds the file encrypted: its key from the response. 0 or -1 (done). A
 * receiver that goes on from a part of the file without handing back the record of that part
 * (one that predates the hand-back) would have the rest under another key: the item fails. A
 * record handed back is taken only when it was made for this file by a holder of its key (its
 * binding holds): the key and nonce of another file's record would put two files under one
 * keystream, which whoever holds both could undo. Such a record fails the item and nothing is
 * encrypted under it; a receiver of this version hands back no record of another file, and
 * starts the file again under the sender's new key instead.
 */
int rsp_ear_key(ctx_t *c, datasess_t *ds) {
    vrel_session_t *s = sess_of(c);
    vrel_ds_file_attr_t *q = &ds->req.attr;
    vrel_ds_file_attr_t *r = &ds->rsp.attr;
    if (!(ds->ear_on[0] && ds->ear_on[1]) || !q->ear.present)
        return 0;
    if (!r->ear.present) {
        const bool part =
            q->range || r->range || (s->def != nullptr && s->def->cluster_num_nodes >= 2);
        if (ds->rsp.ds_first <= 1 || part)
            return 0;
        zv_err("Cannot protect %s in-line: the receiver goes on from block %llu without the key "
               "of the part it holds.",
               ds->arg.src, static_cast<unsigned long long>(ds->rsp.ds_first));
        fail_ear_item(c, ds, VREL_E_FILE_ENCRYPTION, nullptr);
        return -1;
    }
    uint8_t mine[VREL_DS_EAR_BUILT_MAX];
    size_t n = vrel_ds_vlf_ear_build_bound(q, mine);
    if (r->ear_stored_len == n && memcmp(r->ear_stored, mine, n) == 0)
        return 0;
    if (s->def == nullptr || s->def->resume == policy_none) {
        // Nothing resumes without a resume policy, and such a record's identity names no bytes.
        zv_err("Cannot protect %s in-line: the receiver hands back an at-rest record although "
               "no resume was asked - possible malicious attack",
               ds->arg.src);
        fail_ear_item(c, ds, VREL_E_FILE_ENCRYPTION,
                      "the receiver's partial file was not encrypted for this file");
        return -1;
    }
    const char *pass = s->def != nullptr ? s->def->passphrase : nullptr;
    uint8_t key[16];
    if (pass == nullptr ||
        file_extract_key(pass, r->ear.slot[2], r->ear.slot[0], r->ear.slot[1], key) != 0) {
        zv_err("Cannot protect %s in-line, passphrase doesn't match.", ds->arg.src);
        fail_ear_item(c, ds, VREL_E_BAD_PASSPHRASE, nullptr);
        return -1;
    }
    if (!bound_to_this_file(q, r, key)) {
        OPENSSL_cleanse(key, sizeof(key));
        if (r->ear.bound)
            zv_err("Cannot protect %s in-line: the at-rest record the receiver handed back for "
                   "block %llu on was made for another file - possible malicious attack",
                   ds->arg.src, static_cast<unsigned long long>(ds->rsp.ds_first));
        else
            zv_err("Cannot protect %s in-line: the at-rest record the receiver handed back for "
                   "block %llu on is bound to no file (a partial file an earlier version left "
                   "is sent again only once it is removed)",
                   ds->arg.src, static_cast<unsigned long long>(ds->rsp.ds_first));
        fail_ear_item(c, ds, VREL_E_FILE_ENCRYPTION,
                      "the receiver's partial file was not encrypted for this file");
        return -1;
    }
    memcpy(ds->xfer->key, key, sizeof(key));
    ds->xfer->key_set = 1;
    memcpy(ds->ear_nonce, r->ear.nonce, sizeof(ds->ear_nonce));
    OPENSSL_cleanse(key, sizeof(key));
    return 0;
}

/*
 * The byte range the answer covers: the receiver's own (a receiving client applies the range of
 * its definition and names it in its answer; the sender never learned it otherwise), else the
 * one the request carried. False when neither names one. |*end| is the range's end (exclusive),
 * the file's size for "to the end".
 */
bool answered_range(const datasess_t *ds, uint64_t *first, uint64_t *end) {
    const vrel_ds_file_attr_t *a = ds->rsp.attr.range ? &ds->rsp.attr : &ds->req.attr;
    if (!a->range)
        return false;
    *first = a->range_first;
    *end = a->range_last == UINT64_MAX ? ds->req.attr.size : a->range_last;
    return true;
}

/* Answered NEED_XFER: data travels. Returns 1 when the item went to READY, else 0. */
int rsp_need_xfer(ctx_t *c, datasess_t *ds) {
    vrel_session_t *s = sess_of(c);
    ds->ds_blocks[0] = ds->rsp.ds_first;
    ds->ds_blocks[1] = ds->rsp.ds_last;
    ds->sess_blocks[0] = ds->rsp.sess_first;
    ds->sess_blocks[1] = ds->rsp.sess_last;
    ds->blk_adjust = s->csum_mode != 0 ? 1 : 0;
    if (rsp_ear_key(c, ds) != 0)
        return 0;
    // A byte range travels without a digest of the file (the receiver keeps none for it): the
    // transmitter learns it here also when the receiver applied a range of its own, and neither
    // the head before the range nor the file past it is read to sum it.
    uint64_t range_first = 0;
    uint64_t range_end = 0;
    const bool ranged = answered_range(ds, &range_first, &range_end);
    if (ranged) {
        ds->arg.range = 1;
        ds->arg.range_first = range_first;
        ds->arg.range_last = range_end;
    }
    const uint64_t first = ds->ds_blocks[0];
    const uint64_t last = ds->ds_blocks[1];
    const uint8_t policy = s->def != nullptr ? s->def->resume : 0;
    int rc = 0;
    if (first > 1 && s->csum_mode != 0 && !ranged &&
        !(s->csum_mode == VREL_CSUM_MD5 && policy == policy_full_csum)) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Resuming: first re-read file up to contbytes, summing");
        rc = sum_head(c, ds, first);
    } else if (ds->chunker != nullptr && first >= 1 && last >= first) {
        const uint64_t b = s->block_size;
        rc = pvcl_vio_startread(c->session->storage_pvcl, &ds->vio, (first - 1) * b,
                                (last - first + 1) * b);
    }
    if (rc != 0) {
        _source_response_fail(ds, c, rc, "file read error");
        return 0;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("source_interpret_response: NEED_XFER datasess block range %llu-%llu vrel block "
               "range %llu-%llu",
               static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
               static_cast<unsigned long long>(ds->sess_blocks[0]),
               static_cast<unsigned long long>(ds->sess_blocks[1]));
    zv::mutex_guard g(&c->q_mutex);
    ds->t_ready = time(nullptr);
    _source_unqueue(ds);
    (void)_source_enqueue(c, ds, SOURCE_READY_Q);
    vrel_ds_src_instru_t *in = &c->instru;
    if (in->ready_empty) {
        in->ready_empty = 0;
        struct timeval now;
        gettimeofday(&now, nullptr);
        int64_t us = zv_time_get_usec_diff(&now, &in->ready_empty_since);
        in->ready_refill_usec =
            smooth(in->ready_refill_usec, us > 0 ? static_cast<uint64_t>(us) : 0);
    }
    c->pass_work++;
    uint32_t n = queue_len(source_q(c, SOURCE_READY_Q));
    if (n > in->ready_peak)
        in->ready_peak = n;
    return 1;
}

/*
 * A message the sender cannot match to what it asked: the control stream is out of step (a
 * message changed on the way, or a peer that lies). Going on would leave an item waiting for
 * an answer that never comes, or move data nobody expects: the session ends with a protocol
 * error, the peer told by the loop's abort.
 */
int out_of_step(ctx_t *c, const char *kind, const char *what, uint64_t value, uint32_t code) {
    zv_err("%s from the peer %s (%llu) - the control stream is out of step", kind, what,
           static_cast<unsigned long long>(value));
    vrel_error_noclobber(&sess_of(c)->error, VREL_E_BAD_PROTOCOL, "%s from the peer %s (%llu)",
                         kind, what, static_cast<unsigned long long>(value));
    c->abort_code = code;
    return -1;
}

int bad_response(ctx_t *c, const char *what, uint64_t value) {
    return out_of_step(c, "Response", what, value, SOURCE_ABORT_BAD_MESSAGE);
}

/* Blocks of |ds| as the receiver counts them: the file in blocks and the checksum block, one
 * at least. */
uint64_t item_blocks(ctx_t *c, const datasess_t *ds) {
    const vrel_session_t *s = sess_of(c);
    const uint64_t b = s->block_size != 0 ? s->block_size : 1;
    const uint64_t size = ds->req.attr.size;
    const uint64_t n = size / b + (size % b != 0 ? 1 : 0) + (s->csum_mode != 0 ? 1 : 0);
    return n != 0 ? n : 1;
}

/* The last block of an answer that covers the file's bytes up to |end| (the checksum block
 * after them). */
uint64_t blocks_up_to(ctx_t *c, const datasess_t *ds, uint64_t end) {
    if (end >= ds->req.attr.size)
        return item_blocks(c, ds);
    const vrel_session_t *s = sess_of(c);
    const uint64_t b = s->block_size != 0 ? s->block_size : 1;
    return end / b + (end % b != 0 ? 1 : 0) + (s->csum_mode != 0 ? 1 : 0);
}

/*
 * The block ranges of a NEED_XFER answer against what the request could be answered with: the
 * item's range lies in the file and ends where the byte range in force ends (the file's end
 * when none; a resume starts later, never ends sooner), unless a file kept encrypted at rest or
 * a split between cluster nodes make the receiver count otherwise; the session's range is as
 * long, follows the ranges given before and lies within the blocks of the items answered so
 * far. A range beyond them would have the transmitter send blocks the receiver never waits for,
 * and both ends wait.
 */
int check_ranges(ctx_t *c, const datasess_t *ds) {
    const datasess_rsp_pdu_t *r = &ds->rsp;
    const vrel_ds_file_attr_t *q = &ds->req.attr;
    const vrel_session_t *s = sess_of(c);
    if (datasess_rsp_range_check(r, q->size, s->block_size, s->csum_mode != 0) != 0)
        return bad_response(c, "gives a block range outside the file", r->ds_last);
    const vrel_session_def_t *def = s->def;
    const bool counted_otherwise =
        q->ear.present || q->ear_stored_len != 0 || (def != nullptr && def->cluster_num_nodes >= 2);
    if (!counted_otherwise) {
        uint64_t first = 0;
        uint64_t end = q->size;
        if (answered_range(ds, &first, &end) && (first > end || end > q->size))
            return bad_response(c, "names a byte range outside the file", end);
        if (r->ds_last != blocks_up_to(c, ds, end))
            return bad_response(c, "gives a block range of another size", r->ds_last);
    }
    if (r->sess_first <= c->rsp_sess_last || r->sess_last > c->rsp_block_room)
        return bad_response(c, "gives a session block range out of order", r->sess_first);
    c->rsp_sess_last = r->sess_last;
    return 0;
}

/* The receiver's answer to an item request (DATASESS_RSP_PDU). */
int on_response(ctx_t *c, const uint8_t *body, uint32_t len) {
    vrel_session_t *s = sess_of(c);
    // Read by the transmitter's statistics line.
    __atomic_fetch_add(&c->counters.rsp_in, 1u, __ATOMIC_RELAXED);
    gettimeofday(&c->latency.last_rsp_in, nullptr);
    if (len < 4)
        return bad_response(c, "is too short", len);
    const uint32_t id = zv_get_be32(body);
    datasess_t *ds = nullptr;
    {
        zv::mutex_guard g(&c->q_mutex);
        ds = static_cast<datasess_t *>(
            queue_rem_data(source_q(c, SOURCE_DSREQ_SENT_Q), compare_ds_id,
                           reinterpret_cast<void *>(uintptr_t{id}), nullptr));
    }
    if (ds == nullptr)
        return bad_response(c, "names no item waiting for one", id);
    gettimeofday(&ds->t_rsp_recv, nullptr);
    ds->req2rsp = usec_since_10(&ds->t_req_sent, &ds->t_rsp_recv);
    c->latency.req2rsp = ds->req2rsp;
    size_t used = 0;
    int rc = dec_datasess_rsp_pdu(s->server, s->ear_encrypt, body, len, &ds->rsp, &used);
    // The item's blocks count toward what any later range may reach, answered or not.
    c->rsp_block_room += item_blocks(c, ds);
    if (rc != 0 || ds->rsp.ds_id != ds->ds_id || ds->rsp.file_id != ds->file_num) {
        {
            // Kept where it was: the end of the loop counts it failed.
            zv::mutex_guard g(&c->q_mutex);
            (void)_source_enqueue(c, ds, SOURCE_DSREQ_SENT_Q);
        }
        if (rc != 0)
            return bad_response(c, "does not parse", static_cast<uint32_t>(-rc));
        if (ds->rsp.ds_id != ds->ds_id)
            return bad_response(c, "names another item", ds->rsp.ds_id);
        return bad_response(c, "names another file", ds->rsp.file_id);
    }
    if (ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER && check_ranges(c, ds) != 0) {
        zv::mutex_guard g(&c->q_mutex);
        (void)_source_enqueue(c, ds, SOURCE_DSREQ_SENT_Q);
        return -1;
    }
    if (ds->rsp.result > VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH) {
        zv::mutex_guard g(&c->q_mutex);
        (void)_source_enqueue(c, ds, SOURCE_DSREQ_SENT_Q);
        return bad_response(c, "gives a result no receiver gives", ds->rsp.result);
    }
    if ((ds->val_state & SOURCE_DS_STOPPED) && ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER) {
        // The application stopped it while this answer was on its way: the receiver, which
        // made room for its data, is told.
        source_fail_stopped(c, ds, 1);
        return 0;
    }
    if (zv_dbg_level() >= 2)
        show_pdu_dsrsp(&ds->rsp);
    if (zv_dbg_level() >= 1)
        zv_dbg("Queue: source_interpret_response: ds_id %d file_id %d result %s (%d) file_errno "
               "%d %s",
               static_cast<int>(ds->ds_id), static_cast<int>(ds->file_num),
               datasess_resp_result2str(ds->rsp.result) != nullptr
                   ? datasess_resp_result2str(ds->rsp.result)
                   : "?",
               static_cast<int>(ds->rsp.result), ds->rsp.file_errno, ds->rsp.text);
    c->latency.peer_rsp_delay = ds->rsp.rsp_delay;
    c->latency.peer_queue_usec = ds->rsp.comp.u64a;
    c->latency.peer_compare_usec = ds->rsp.comp.u64b;
    int result = 0;
    switch (ds->rsp.result) {
    case VREL_DATASESS_RESP_NO_XFER:
        // A file the receiver's validation service refused is answered "no
        // transfer" with the refusal's errno: a failure, never a skip.
        if (ds->rsp.file_errno == EFILENOTVALID && !is_dir(ds)) {
            ds->noxfer_bytes = 0;
            _source_response_fail(ds, c, ds->rsp.file_errno, ds->rsp.text);
            break;
        }
        rsp_no_xfer(c, ds);
        break;
    case VREL_DATASESS_RESP_NEED_XFER:
        result = rsp_need_xfer(c, ds);
        break;
    case VREL_DATASESS_RESP_UNKNOWN:
    case VREL_DATASESS_RESP_ERROR_OTHER:
    case VREL_DATASESS_RESP_ERROR_EACCES:
    case VREL_DATASESS_RESP_ERROR_EEXIST:
    case VREL_DATASESS_RESP_ERROR_ZEVX:
    case VREL_DATASESS_RESP_ERROR_FILEPASS:
        ds->noxfer_bytes = 0;
        _source_response_fail(ds, c, ds->rsp.file_errno, ds->rsp.text);
        break;
    default:
        zv_dbg("source_interpret_response: invalid result %d", static_cast<int>(ds->rsp.result));
        // Ended like a refusal: an item left without an outcome would hold
        // the head of SOURCE_CLEAN_Q, and the loop, for ever.
        ds->noxfer_bytes = 0;
        _source_response_fail(
            ds, c, ds->rsp.file_errno != 0 ? ds->rsp.file_errno : VREL_ERR_ILLEGAL_PATH_CHARS,
            ds->rsp.text[0] != '\0' ? ds->rsp.text : datasess_resp_result2str(ds->rsp.result));
        break;
    }
    uint32_t peer = ds->rsp.rsp_delay;
    ds->req2rsp_net = ds->req2rsp > peer ? ds->req2rsp - peer : 0;
    c->latency.req2rsp_net = ds->req2rsp_net;
    return result;
}

/*
 * An item the receiver gave up before it ran (asked, or answered and waiting to run) fails with
 * the receiver's code and text and is reported like any other file; its read-ahead, if any,
 * ends first.
 */
void peer_gave_up(ctx_t *c, datasess_t *ds, int32_t err, const char *text) {
    (void)datasess_cleanup(ds);
    ds->err = err;
    ds->val_state |= SOURCE_DS_PEER_ERROR;
    snprintf(ds->err_text, sizeof(ds->err_text), "Destination: %.*s", 114,
             text != nullptr && text[0] != '\0' ? text : vrel_errno2str(err));
    ds->noxfer_bytes = 0;
    // Every item that fails counts as failed, a directory too: its stop is reported.
    if (is_dir(ds))
        count_stat(VREL_DS_SRC_DIR_CREATES_FAILED);
    count_item_outcome(c, true);
    const int32_t code = vrel_ds_item_abort_errcode(err);
    fill_noxfer(c, ds, code, false);
    if (code != err)
        ds->xfer->errcode2 = err;
    zv::mutex_guard g(&c->q_mutex);
    _source_moveto_clean(c, ds);
}

/* The receiver gave one item up (DATASESS_DSERR_NOTFN_PDU). */
int on_dserr(ctx_t *c, const uint8_t *body, uint32_t len) {
    c->counters.dserr_in++;
    ds_dserr_notfn_pdu_t *n = &c->dserr_in;
    memset(n, 0, sizeof(*n));
    size_t used = 0;
    if (dec_ds_dserr_notfn_pdu(body, len, n, &used) != 0)
        return out_of_step(c, "Error notice", "does not parse", len, SOURCE_ABORT_BAD_MESSAGE);
    if (zv_dbg_level() >= 2)
        show_pdu_dserr(n);
    zv_log("ds error notfn: Received ds_err notfn for DS (%d) (file id %d) path %s (errpathlen %d) "
           "errcode %d (%s) errnum %d errstr %s (errstrlen %d)",
           static_cast<int>(n->ds_id), static_cast<int>(n->file_id),
           n->errpath[0] != '\0' ? n->errpath : "<none>", static_cast<int>(n->errpath_len),
           n->errcode, datasess_errcode2str(n->errcode), n->remote_errno,
           n->errstr[0] != '\0' ? n->errstr : "<none>", static_cast<int>(n->errstr_len));
    if (n->ds_id == 0) {
        zv_log("ds error notfn: DS (%u) correctly does not exist (file_id %u)", n->ds_id,
               n->file_id);
        return 0;
    }
    // One above the last id given names an item never sent; one below may name an item
    // already retired here.
    if (n->ds_id > c->ds_counter)
        return out_of_step(c, "Error notice", "names an item never sent", n->ds_id,
                           SOURCE_ABORT_BAD_MESSAGE);
    void *key = reinterpret_cast<void *>(uintptr_t{n->ds_id});
    // A notice gives the item up whatever its code: without one it fails as an external abort,
    // never as done.
    const int32_t err = n->errcode != 0 ? n->errcode : VREL_E_EXTERNAL_ABORT;
    datasess_t *victim = nullptr;
    {
        zv::mutex_guard g(&c->q_mutex);
        auto *ds = static_cast<datasess_t *>(
            queue_search_data(source_q(c, SOURCE_RUNNING_Q), compare_ds_id, key, nullptr));
        if (ds != nullptr) {
            zv_log("ds error notfn: DS (%d) is a valid running DS", static_cast<int>(n->ds_id));
            // The transmitter may be finishing the file right now (keep_outcome); one it
            // finished already takes the error when the loop settles it.
            __atomic_store_n(&ds->err, err, __ATOMIC_RELEASE);
            ds->val_state |= SOURCE_DS_PEER_ERROR;
            if (n->errcode == VREL_E_VALIDATION_START)
                ds->val_state |= SOURCE_DS_VAL_START;
            else if (n->errcode == VREL_E_VALIDATION_STOP)
                ds->val_state |= SOURCE_DS_VAL_STOP;
            else if (n->errcode == VREL_E_VALIDATION_THRESHOLD)
                ds->val_state |= SOURCE_DS_VAL_THRESH;
            // One abort per item reaches the transmitter: a notice repeated for a running file
            // restates what the first said, and must not queue work for each copy.
            if (ds->val_state & SOURCE_DS_ABORT_ASKED)
                return 0;
            ds->val_state |= SOURCE_DS_ABORT_ASKED;
            eventq_event_t *ev = eventq_event_new(EVQ_SOURCE_XMIT_ABORT, key);
            if (ev == nullptr || eventq_req_post(vrel_ds_eventq_of(sess_of(c)), ev) < 0) {
                eventq_event_free(ev);
                zv_err("Error allocating event for SOURCE_ITEM_XMIT_ABORT");
                c->abort_code = SOURCE_ABORT_ABORT_NOMEM;
            }
            return 0;
        }
        // Sent whole and waiting for the receiver's word on it: this notice is that word.
        ds = static_cast<datasess_t *>(
            queue_search_data(source_q(c, SOURCE_CLEAN_Q), compare_ds_id, key, nullptr));
        if (ds != nullptr) {
            if (ds->val_state & SOURCE_DS_UNSETTLED) {
                zv_log("ds error notfn: DS (%d) was sent and waits for its outcome",
                       static_cast<int>(n->ds_id));
                __atomic_store_n(&ds->err, err, __ATOMIC_RELEASE);
                ds->val_state |= SOURCE_DS_PEER_ERROR;
                __atomic_fetch_or(&ds->xfer->flags, VREL_XFER_F_NOTIFIED, __ATOMIC_ACQ_REL);
            }
            return 0;
        }
        zv_log("ds error notfn: DS (%d) is a non-running DS", static_cast<int>(n->ds_id));
        static const int kQueues[] = {SOURCE_DSREQ_SENT_Q, SOURCE_READY_Q};
        for (int id : kQueues) {
            // Taken out under the queue mutex: the transmitter's read-ahead
            // walks SOURCE_READY_Q and can no longer reach it afterwards.
            victim = static_cast<datasess_t *>(
                queue_rem_data(source_q(c, id), compare_ds_id, key, nullptr));
            if (victim != nullptr) {
                zv_log("ds error notfn: Found DS (ds_id %d) in Q (qid %d)",
                       static_cast<int>(n->ds_id), id);
                break;
            }
        }
        if (victim == nullptr)
            zv_log("ds error notfn: Could not find DS with ds_id %d in any Q",
                   static_cast<int>(n->ds_id));
    }
    if (victim != nullptr)
        peer_gave_up(c, victim, err, n->errstr);
    return 0;
}

/* The receiver ends the whole session with an error (DATASESS_SESSERR_NOTFN_PDU). */
int on_sesserr(ctx_t *c, const uint8_t *msg, uint32_t hdr_len, uint32_t len) {
    vrel_session_t *s = sess_of(c);
    c->counters.sesserr_in++;
    ds_sesserr_notfn_pdu_t *n = &c->sesserr;
    memset(n, 0, sizeof(*n));
    n->hdr.type = DATASESS_SESSERR_NOTFN_PDU;
    n->hdr.len = static_cast<uint16_t>(len);
    size_t used = 0;
    int rc = dec_ds_sesserr_notfn_pdu(msg + hdr_len, len, n, &used);
    int result = 0;
    const char *role = vrel_session_peer_role_str(s);
    if (rc != 0) {
        c->peer_reason = VREL_ABORT_UNKNOWN;
        zv_err("PEER ABORT: Error decoding abortsess notification received from peer");
        zv_err("PEER ABORTED: Shutting down source/transmitter, reason %s",
               datasess_sesserr_reas2str(c->peer_reason));
        vrel_error_noclobber(&s->error, VREL_E_PEER_ABORTED, "%s (%s)", n->text,
                             role != nullptr ? role : "");
        result = -1;
    } else if (n->reason != 0) {
        c->peer_reason = n->reason;
        zv_log("PEER ABORT: Received sesserr notification from peer, reason %s",
               datasess_sesserr_reas2str(n->reason));
        c->local_reason = VREL_ABORT_PEER;
        zv_log("PEER ABORTED: Shutting down source/transmitter, reason %s",
               datasess_sesserr_reas2str(n->reason));
        int code = n->reason == VREL_ABORT_APP ? VREL_E_USER_ABORTED_SESSION : VREL_E_PEER_ABORTED;
        // A peer that names its cause by the engine's own message (a full disk: "No space left on
        // disk") ended the session for it: the session, and the files its end cuts off, fail for
        // that cause now; the peer's close, which carries its code, has the last word.
        const int32_t named = vrel_error_code_of_message(n->text);
        const bool by_name = code == VREL_E_PEER_ABORTED && named != 0;
        if (by_name)
            code = named;
        if (vrel_error_noclobber(&s->error, code, "%s (%s)", n->text,
                                 role != nullptr ? role : "") == 0 &&
            by_name)
            s->error_named_by_peer = 1;
    } else {
        c->peer_reason = 0;
        c->local_reason = 0;
        if (zv_dbg_level() >= 1) {
            zv_dbg("PEER CLOSE: Received sesserr notification from peer, reason %s",
                   datasess_sesserr_reas2str(0));
            zv_dbg("PEER CLOSED: Shutting down source/transmitter, close reason %s",
                   datasess_sesserr_reas2str(0));
        }
    }
    set_work_ended(c);
    return result;
}

/*
 * A path the peer adds (DATASESS_ADD_PDU). It is the peer's choice: confined first, to the
 * docroot or the storage root, and on a client to the sources its application named.
 */
int on_add(ctx_t *c, const uint8_t *body, uint32_t len) {
    vrel_ds_session_t *d = c->session;
    vrel_ds_arg_t *arg = nullptr;
    size_t used = 0;
    if (dec_ds_add_pdu(body, len, &arg, &used) != 0) {
        zv_err("Could not decode add path request");
        free(arg);
        return 0;
    }
    // Only a persistent session takes sources after it was admitted; any other server sends
    // what its request named (and its token granted), nothing the receiver adds later.
    if (d->sess.server && d->sess.def != nullptr && !d->sess.def->keepalive) {
        zv_err("Could not add path %s: the session is not persistent", arg->src);
        free(arg);
        return 0;
    }
    const char *docroot = engine_docroot();
    char buf[VREL_DS_SRC_PATH_SIZE];
    int rc = 0;
    if (d->storage_pvcl == nullptr && docroot[0] != '\0') {
        rc = strstr(docroot, "://") != nullptr
                 ? EDOCROOT
                 : zv_canonicalized_path(docroot, arg->src, buf, sizeof(buf));
    } else {
        // The storage root or the account's own view: the path in canonical
        // form, and no step above its root.
        rc = zv_path_canonical_path(arg->src, buf, sizeof(buf)) != 0 ? EINVAL : 0;
        if (rc == 0 && (zv_path_contains_dotdot(buf) || buf[0] == '\0'))
            rc = EDOCROOT;
    }
    if (rc == 0 && strlen(buf) >= VREL_DS_ARG_PATH_ROOM)
        rc = ENAMETOOLONG;
    if (rc != 0) {
        zv_err("Could not add path %s, %d", arg->src, rc);
        free(arg);
        return -1;
    }
    // A client sends what its application named, never what the other end picks besides: the
    // peer's path must be a named source or lie inside a named folder.
    if (!d->sess.server && vrel_ds_named_covers(&c->named, buf) != 0) {
        zv_err("Refusing path %s the peer added: not among the sources this end sends - "
               "possible malicious attack",
               buf);
        vrel_error_noclobber(&d->sess.error, VREL_E_SRC_PATH_CHECK,
                             "The peer asked for %s, which is not among the sources this end "
                             "sends",
                             buf);
        c->abort_code = SOURCE_ABORT_BAD_MESSAGE;
        free(arg);
        return -1;
    }
    memcpy(arg->src, buf, strlen(buf) + 1);
    arg->src_len = strlen(arg->src);
    const int added = source_add_peer_arg(d, arg);
    if (added == ENOBUFS) {
        // More than a receiver ever has waiting: the session ends rather than hold it all.
        vrel_error_noclobber(&d->sess.error, VREL_E_BAD_PROTOCOL,
                             "More paths the peer added wait to be sent than this end holds "
                             "(%u paths, %llu MiB)",
                             SOURCE_PEER_ARGS_MAX, SOURCE_PEER_ARG_BYTES_MAX >> 20);
        c->abort_code = SOURCE_ABORT_BAD_MESSAGE;
        free(arg);
        return -1;
    }
    if (added != 0)
        free(arg);
    return 0;
}

/*
 * A file notice the sender cannot place: the stream is out of step with what
 * this end sent (changed on the way, or a peer that lies). Each file waits for
 * its notice, so ignoring one would leave the session waiting for good: it
 * ends with a protocol error instead.
 */
int bad_notice(ctx_t *c, const char *what, uint64_t value) {
    return out_of_step(c, "File notice", what, value, SOURCE_ABORT_BAD_NOTICE);
}

/* The last component of |path|, backslashes read as '/', without a trailing '/'. */
std::string leaf_of(const char *path) {
    std::string p = path != nullptr ? path : "";
    for (char &ch : p)
        if (ch == '\\')
            ch = '/';
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    // The receiver may keep the file encrypted at rest, or decrypt one that was.
    const std::string suffix = kEarSuffix;
    if (leaf.size() > suffix.size() &&
        leaf.compare(leaf.size() - suffix.size(), suffix.size(), suffix) == 0)
        leaf.resize(leaf.size() - suffix.size());
    return leaf;
}

/*
 * Whether the target the receiver names in the notice of |ds| (|name|, |len| bytes) can be
 * the file this end asked for: its last component is the name's, or the destination's when
 * the destination names the file itself. A name the notice had to cut is not judged: the
 * receiver cuts its path at DATASESS_TEXT_MAX bytes, and one that cuts by characters drops a
 * UTF-8 character the limit splits as well (up to 3 bytes more).
 */
bool notice_names_item(ctx_t *c, const datasess_t *ds, const char *name, uint64_t len) {
    if (len == 0 || len + kUtf8CutMax >= DATASESS_TEXT_MAX || ds->req.name[0] == '\0')
        return true;
    const std::string got = leaf_of(name);
    if (got == leaf_of(ds->req.name))
        return true;
    const vrel_session_def_t *def = sess_of(c)->def;
    return def != nullptr && def->dest != nullptr && got == leaf_of(def->dest);
}

/* An item notification from the receiver (DATASESS_DS_NOTFN_PDU). */
int on_notfn(ctx_t *c, const uint8_t *body, uint32_t len) {
    vrel_session_t *s = sess_of(c);
    if (!(s->peer_features & 0x100u)) {
        zv_log("Un-supported DS_NOTFN message -- protocol mismatch.");
        return 0;
    }
    ds_notfn_pdu_t n;
    memset(&n, 0, sizeof(n));
    size_t used = 0;
    if (dec_ds_notfn_pdu(body, len, &n, &used) != 0) {
        vrel_ds_vlf_comp_clear(&n.comp);
        return bad_notice(c, "does not parse", len);
    }
    if (n.type != 1) {
        vrel_ds_vlf_comp_clear(&n.comp);
        return bad_notice(c, "is of an unknown kind", n.type);
    }
    void *key = reinterpret_cast<void *>(uintptr_t{n.ds_id});
    zv::mutex_guard g(&c->q_mutex);
    // Ids are handed out in order: one above the last given was never sent. One below may name
    // an item already retired (a file that failed here before its notice came): that is no fault.
    if (n.ds_id == 0 || n.ds_id > c->ds_counter) {
        vrel_ds_vlf_comp_clear(&n.comp);
        return bad_notice(c, "names an item never sent", n.ds_id);
    }
    datasess_t *ds = nullptr;
    if (vrel_xfer_t *x = dbfmap_search_xfer(s->dbfmap, n.ds_id))
        ds = static_cast<datasess_t *>(x->ds);
    static const int kQueues[] = {SOURCE_RUNNING_Q, SOURCE_DONE_Q, SOURCE_CLEAN_Q};
    for (int i = 0; ds == nullptr && i < 3; i++)
        ds = static_cast<datasess_t *>(
            queue_search_data(source_q(c, kQueues[i]), compare_ds_id, key, nullptr));
    if (ds == nullptr) {
        zv_log("No item with ds_id %u for the notification", n.ds_id);
        dbfmap_show_map(s->dbfmap, nullptr);
        vrel_ds_vlf_comp_clear(&n.comp);
        return 0;
    }
    if (!notice_names_item(c, ds, n.name, n.name_len)) {
        vrel_ds_vlf_comp_clear(&n.comp);
        return bad_notice(c, "names another file for the item", n.ds_id);
    }
    if (ds->notice != nullptr && ds->notice != ds->err_text)
        free(ds->notice);
    ds->notice = n.comp.msg;
    n.comp.msg = nullptr;
    vrel_xfer_t *x = ds->xfer;
    // The transmitter reads the item's error when it finishes the file. The receiver's word
    // fails a file; it never clears a failure known here (a read error, an earlier notice).
    if (n.errcode != 0) {
        __atomic_store_n(&ds->err, static_cast<int32_t>(n.errcode), __ATOMIC_RELEASE);
        ds->val_state |= SOURCE_DS_PEER_ERROR;
        __atomic_store_n(&x->errcode, static_cast<int32_t>(n.errcode), __ATOMIC_RELEASE);
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
    }
    __atomic_fetch_or(&x->flags, VREL_XFER_F_NOTIFIED, __ATOMIC_ACQ_REL);
    vrel_ds_vlf_comp_clear(&n.comp);
    return 0;
}

/* The messages a sender reads a file at a time: they may be taken ahead together. */
int routine_in(uint8_t type) {
    return type == DATASESS_RSP_PDU || type == DATASESS_DS_NOTFN_PDU;
}

/* Reads into |buf| what is there, up to |want| bytes; |boundary|: no message is begun. */
int read_some(ctx_t *c, uint8_t *buf, uint32_t want, int tmout, bool boundary, size_t *got) {
    vrel_session_t *s = sess_of(c);
    *got = 0;
    c->counters.reads++;
    // Bytes taken ahead come first, whoever reads; a waiting read takes nothing ahead.
    const int served = vrel_ds_ctlin_serve(&c->ctlin, s, c->feed, buf, want,
                                           boundary && tmout <= 0 ? 1 : 0, routine_in);
    if (served < 0)
        return -served;
    if (served > 0) {
        *got = static_cast<size_t>(served);
        return 0;
    }
    if (tmout > 0)
        return vrel_feed_read_msg(s, c->feed, buf, want, got, tmout, &c->msg_clock);
    // A non-blocking transport says EAGAIN itself, and may hold bytes its descriptor does
    // not show (an SSH channel): ask it first.
    if (c->feed_nb)
        return vrel_feed_read(s, c->feed, buf, want, got);
    // Without waiting: the feed may be a blocking descriptor.
    fd_set rset;
    FD_ZERO(&rset);
    int fd = c->feed->rfd;
    if (fd < 0 || fd >= FD_SETSIZE)
        return EBADF;
    FD_SET(fd, &rset);
    struct timeval tv = {0, 0};
    int n = zv_feed_select(c->feed, fd + 1, &rset, nullptr, nullptr, &tv);
    if (n == 0)
        return EAGAIN;
    if (n < 0)
        return -n;
    return vrel_feed_read(s, c->feed, buf, want, got);
}

/*
 * True when the message being read did not arrive whole within its time:
 * the peer stalls, or announced more than it sends, and the stream is out
 * of step for good. The message is dropped and the loop stops with the
 * session's error (the peer broke the protocol).
 */
bool stalled(ctx_t *c) {
    if (!c->msg_partial || vrel_msg_clock_left(&c->msg_clock) > 0)
        return false;
    vrel_ds_src_rdstate_t *rd = &c->rd;
    const uint32_t want = rd->hdr_decoded ? rd->hdr_len + rd->body_len : DATASESS_HDR_SIZE;
    const int secs = c->msg_clock.limit_ms / 1000;
    zv_err("Message from the peer incomplete after %d s (%u of %u bytes) - possible malicious "
           "attack",
           secs, rd->got, want);
    vrel_error_noclobber(&sess_of(c)->error, VREL_E_BAD_PROTOCOL,
                         "Control message from the peer incomplete after %d s (%u of %u bytes)",
                         secs, rd->got, want);
    c->abort_code = SOURCE_ABORT_STALLED_MSG;
    c->msg_partial = 0;
    vrel_msg_clock_reset(&c->msg_clock);
    memset(rd, 0, sizeof(*rd));
    datasess_scratchpdu_reset(&c->msg_in);
    return true;
}

} // namespace

extern "C" {

int source_xattr_mode(vrel_ds_source_ctx_t *ctx) {
    if (ctx == nullptr)
        return 0;
    vrel_session_t *s = &ctx->session->sess;
    vrel_session_def_t *def = s->def;
    if (ctx->session->storage_pvcl != nullptr)
        return 0;
    if (def != nullptr && !(def->xopt_flags & (VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET)))
        return 0;
    if (!ctx->xattr_decided) {
        ctx->xattr_from_file = def != nullptr ? source_xattr_from_file(def, s->server) : 1;
        ctx->xattr_decided = 1;
    }
    return ctx->xattr_from_file ? 2 : 1;
}

int source_xattr_from_file(const vrel_session_def_t *def, int server) {
    if (def == nullptr)
        return 0;
    const uint32_t x = def->xopt_flags;
    const bool b25 = x & VREL_XOPT_XATTR_SET, b28 = x & VREL_XOPT_ACL_SET;
    const bool b26 = x & VREL_XOPT_XATTR_LOCAL_META, b27 = x & VREL_XOPT_XATTR_REMOTE_META;
    const bool b29 = x & VREL_XOPT_ACL_LOCAL_META, b30 = x & VREL_XOPT_ACL_REMOTE_META;
    bool meta;
    if (b25 && b28)
        meta = server ? (b27 || b30) : (b26 || b29);
    else if (b25)
        meta = server ? b27 : b26;
    else
        meta = !b28 || (server ? b30 : b29);
    return meta ? 1 : 0;
}

} // extern "C"

namespace zv_source {

int _source_prepare_attr(vrel_ds_source_ctx_t *ctx, datasess_t *ds) {
    vrel_ds_session_t *d = ctx->session;
    vrel_session_t *s = &d->sess;
    vrel_session_def_t *def = s->def;
    ds->t_attrprep = time(nullptr);
    if (vrel_ds_validate_local_file(d, ds->arg.src, 0) != 0)
        return source_set_prerun_err(d, nullptr, ds->arg.src, ds, VREL_ERR_FILE_EACCES, EACCES);

    vrel_ds_file_attr_t *a = &ds->req.attr;
    const uint64_t size = ds->stat.size;
    if (ds->arg.range) {
        const uint64_t first = ds->arg.range_first;
        const uint64_t last = ds->arg.range_last;
        const bool to_end = last == UINT64_MAX;
        if ((!to_end && last < first) || size < first || (!to_end && size < last)) {
            zv_log("Invalid file range %llu:%llu, file size %llu",
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                   static_cast<unsigned long long>(size));
            return source_set_prerun_err(d, nullptr, ds->arg.src, ds, VREL_ERR_FILE_OTHER, ERANGE);
        }
        a->range = 1;
        a->range_first = first;
        a->range_last = to_end ? size : last;
    }
    a->size = size;
    a->mtime = ds->stat.mtime;
    const uint8_t tp = def != nullptr ? def->time_policy : 0;
    if (tp & (0x02 | 0x10)) {
        a->atime = ds->stat.atime;
        a->attr_flags |= VREL_DS_ATTR_ATIME;
    }
    a->ctime = UINT64_MAX;
    if (tp & 0x04) {
        a->ctime = ds->stat.ctime;
        a->attr_flags |= VREL_DS_ATTR_CTIME;
    }
    a->mode = static_cast<uint32_t>(ds->stat.mode) & 0xfdffu;
    if (zv_dbg_level() >= 1)
        zv_dbg("FILE_IFMT_MODE_MASK %04o", 0xfdffu);
    if (def != nullptr && (def->create_policy & (0x20 | 0x40))) {
        a->uid = static_cast<uint32_t>(ds->stat.uid);
        a->gid = static_cast<uint32_t>(ds->stat.gid);
        a->attr_flags |= VREL_DS_ATTR_OWNER;
    }

    if (is_dir(ds) && ds->ds_id == 1 && d->target_skip_topdir) {
        count_stat(VREL_DS_SRC_DIR_CREATED);
        ds->xfer->flags |= VREL_XFER_F_NOXFER;
        zv::mutex_guard g(&ctx->q_mutex);
        (void)_source_enqueue(ctx, ds, SOURCE_DONE_Q);
        return 0;
    }
    const bool open =
        ds->chunker != nullptr || (ds->file[0] != nullptr && zv_file_valid(ds->file[0]));
    if (open) {
        int rc = prepare_contents(ctx, ds);
        if (rc != 0)
            return rc;
    }
    if (is_file(ds) && size == 0)
        memset(a->resume_csum, 0, sizeof(a->resume_csum));
    if (ds->kind & VREL_DS_ITEM_LINK) {
        int rc = zv_file_readlink(ds->arg.src, a->link_target, sizeof(a->link_target));
        if (rc != 0)
            return source_set_prerun_err(d, nullptr, ds->arg.src, ds, VREL_ERR_READLINK_FAILED, rc);
        a->link_len = static_cast<uint32_t>(strlen(a->link_target));
        zv_log("source_prepare_attr: symbolic link %d %s", static_cast<int>(a->link_len),
               a->link_target);
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("SOURCE (fstat) file id %d size %lld mtime %lld atime %lld ctime %lld mode %04o "
               "file name %s",
               static_cast<int>(ds->file_num), static_cast<long long>(size),
               static_cast<long long>(ds->stat.mtime), static_cast<long long>(ds->stat.atime),
               static_cast<long long>(ds->stat.ctime), static_cast<unsigned>(ds->stat.mode),
               ds->arg.src);
    zv::mutex_guard g(&ctx->q_mutex);
    (void)_source_enqueue(ctx, ds, SOURCE_ATTRPREP_Q);
    return 0;
}

int _source_send_datasess_req(vrel_ds_source_ctx_t *ctx, datasess_t *ds) {
    vrel_ds_session_t *d = ctx->session;
    vrel_session_t *s = &d->sess;
    vrel_session_def_t *def = s->def;
    if (is_dir(ds))
        count_stat(VREL_DS_SRC_DIR_CREATES);
    else if (is_file(ds))
        count_stat(VREL_DS_SRC_XFERS);
    datasess_req_pdu_t *r = &ds->req;
    r->ds_id = ds->ds_id;
    r->file_id = ds->file_num;
    if (def != nullptr && def->file_id) {
        r->req_flags |= DATASESS_REQ_F_EXT;
        r->seq = ds->arg.seq;
        memcpy(r->vrel_file_id, ds->arg.file_id, sizeof(r->vrel_file_id));
    }
    if (ds->arg.dst != nullptr && ds->arg.dst[0] != '\0') {
        (void)make_destname(r->name, ds->arg.dst, 0);
    } else if (ctx->srcbase != nullptr) {
        size_t n = strlen(ds->arg.src);
        (void)make_destname(r->name, ds->arg.src, n > ctx->srcbase_len ? ctx->srcbase_len : n);
    } else {
        (void)make_destname(r->name, ds->arg.src, ds->destname_off + ctx->skip_topdir_off);
    }
    r->name_len = static_cast<uint16_t>(strlen(r->name));
    bind_ear(ctx, ds);
    r->attr.item_flags = static_cast<uint8_t>(ds->kind & 0x7f);
    if (source_xattr_mode(ctx) != 0 && is_file(ds)) {
        if (source_xattr_mode(ctx) == 2)
            (void)vrel_ds_vlf_metafile_load(&r->comp, ds->arg.src);
        else
            (void)vrel_ds_vlf_meta_load(&r->comp, ds->arg.src);
    }
    size_t len = 0;
    int rc = enc_datasess_pdu(DATASESS_REQ_PDU, ctx->req_out.buf, ctx->req_out.capacity, r, &len,
                              &s->error);
    vrel_ds_vlf_meta_clear(&r->comp);
    if (rc != 0) {
        zv_err("Cannot encode the request of ds_id %d (%d)", static_cast<int>(ds->ds_id), rc);
        ctx->abort_code = SOURCE_ABORT_REQ_ENC;
        set_work_ended(ctx);
        zv::mutex_guard g(&ctx->q_mutex);
        (void)_source_enqueue(ctx, ds, SOURCE_DSREQ_SENT_Q);
        return -1;
    }
    ctx->req_out.len = static_cast<uint32_t>(len);
    gettimeofday(&ds->t_req_sent, nullptr);
    const int total = static_cast<int>(len);
    rc = _source_send_pdu(ctx, DATASESS_REQ_PDU, &ctx->req_out);
    if (rc == 0) {
        __atomic_fetch_add(&ctx->counters.req_out, 1u, __ATOMIC_RELAXED);
        ctx->latency.last_req_out = ds->t_req_sent;
        if (zv_dbg_level() >= 1)
            zv_dbg("source_send_datasess_req: sent request (total len %d) ds_id %d file_name %s",
                   total, static_cast<int>(ds->ds_id), r->name);
        if (zv_dbg_level() >= 2)
            show_pdu_dsreq(r);
    }
    vrel_ds_stats_add(&g_vrel_ds_stats.xfers_started, 1);
    {
        zv::mutex_guard g(&ctx->q_mutex);
        (void)_source_enqueue(ctx, ds, SOURCE_DSREQ_SENT_Q);
    }
    if (is_file(ds) && !(ds->val_state & SOURCE_DS_QUEUED_BYTES)) {
        __atomic_fetch_add(&s->stats.queued_bytes, ds->stat.size, __ATOMIC_RELAXED);
        ds->val_state |= SOURCE_DS_QUEUED_BYTES;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("Sent ds_id %d [%s] total %llu bytes queued.", static_cast<int>(ds->ds_id),
               ds->arg.src,
               static_cast<unsigned long long>(
                   __atomic_load_n(&s->stats.queued_bytes, __ATOMIC_RELAXED)));
    return rc;
}

void _source_response_fail(datasess_t *ds, vrel_ds_source_ctx_t *ctx, int code, const char *text) {
    ds->err = code;
    snprintf(ds->err_text, sizeof(ds->err_text), "Destination: %.*s", 114,
             text != nullptr ? text : "");
    (void)datasess_cleanup(ds);
    int engine = code == EFILENOTVALID ? VREL_E_VALIDATION_START
                                       : datasess_resp_result2vrelerrno(ds->rsp.result);
    // A target path longer than the receiver holds is named as such, as the receiver names it
    // on its own side, not as a refusal of another kind.
    if (code == ENAMETOOLONG && ds->rsp.result == VREL_DATASESS_RESP_ERROR_OTHER)
        engine = VREL_E_NAME_TOO_LONG;
    if (engine == 0)
        engine = VREL_E_OTHER_TRANSFER;
    // Every item that fails counts as failed, a directory too: its stop is reported.
    if (is_dir(ds))
        count_stat(VREL_DS_SRC_DIR_CREATES_FAILED);
    count_item_outcome(ctx, true);
    zv::mutex_guard g(&ctx->q_mutex);
    fill_noxfer(ctx, ds, engine, false);
    _source_unqueue(ds);
    _source_moveto_clean(ctx, ds);
}

int _source_recv_response(vrel_ds_source_ctx_t *ctx, int tmout_ms) {
    vrel_session_t *s = &ctx->session->sess;
    vrel_ds_src_rdstate_t *rd = &ctx->rd;
    if (zv_dbg_level() >= 2)
        zv_dbg("source_recv_response [IN]");
    if (ctx->ctl_in == nullptr)
        return -1;
    bool progressed = false; // bytes taken in this call (a later EAGAIN is then no idle read)
    for (;;) {
        // The body of an AddPath or a missive may be larger than a scratch message.
        uint8_t *buf = rd->hdr_decoded && (rd->type == DATASESS_CTL_ADDPATH ||
                                           rd->type == DATASESS_CTL_MISSIVE)
                           ? ctx->ctl_in
                           : ctx->msg_in.buf;
        uint32_t want =
            rd->hdr_decoded ? rd->hdr_len + rd->body_len - rd->got : DATASESS_HDR_SIZE - rd->got;
        size_t got = 0;
        const bool boundary = !rd->hdr_decoded && rd->got == 0;
        int rc = want == 0 ? 0 : read_some(ctx, buf + rd->got, want, tmout_ms, boundary, &got);
        if (want != 0) {
            if ((rc == EAGAIN || rc == ETIMEDOUT) && stalled(ctx))
                return -1;
            if (rc == EAGAIN && progressed)
                return rd->hdr_decoded ? SOURCE_RECV_DONE : SOURCE_RECV_AGAIN;
            if (rc == EAGAIN)
                return SOURCE_RECV_NOTHING;
            if (rc == ETIMEDOUT) {
                if (zv_dbg_level() >= 1)
                    zv_dbg("source_recv_response [OUT]: transient err");
                return SOURCE_RECV_AGAIN;
            }
            if (rc != 0) {
                if (zv_dbg_level() >= 1)
                    zv_dbg("source_recv_response [OUT]: other err");
                ctx->read_error = -1;
                vrel_ds_control_lost(ctx->session, ctx->feed, rc);
                return SOURCE_RECV_DONE;
            }
            if (got == 0) {
                ctx->peer_closed = 1;
                ctx->msg_partial = 0;
                vrel_msg_clock_reset(&ctx->msg_clock);
                vrel_error_noclobber(&s->error, VREL_E_CONNECTION_LOST, nullptr);
                return SOURCE_RECV_DONE;
            }
            ctx->msg_partial = 1;
            vrel_msg_clock_start(&ctx->msg_clock);
            progressed = true;
            rd->got += static_cast<uint32_t>(got);
        }
        if (!rd->hdr_decoded) {
            if (rd->got < DATASESS_HDR_SIZE) {
                if (vrel_ds_ctlin_more(&ctx->ctlin, ctx->feed, ctx->feed_nb) != 0) {
                    if (zv_dbg_level() >= 2)
                        zv_dbg("source_recv_response: retry for %zu pending header bytes",
                               static_cast<size_t>(DATASESS_HDR_SIZE - rd->got));
                    continue;
                }
                if (zv_dbg_level() >= 1)
                    zv_dbg("source_recv_response [OUT]: need more to read hdr");
                return stalled(ctx) ? -1 : SOURCE_RECV_AGAIN;
            }
            const uint8_t t = ctx->msg_in.buf[0];
            const bool ctl = t == DATASESS_CTL_ADDPATH || t == DATASESS_CTL_MISSIVE;
            uint32_t body = 0;
            uint32_t hlen = 0;
            int hrc = dec_generic_pdu_hdr(ctx->msg_in.buf, ctl ? kCtlRoom : ctx->msg_in.capacity,
                                          &rd->type, &rd->subtype, &body, &hlen, &s->error);
            if (hrc != 0) {
                zv_err("source_recv_request [OUT]: dec_generic_pdu_hdr type %d err %d", t, hrc);
                ctx->abort_code = SOURCE_ABORT_HDR;
                return -1;
            }
            rd->hdr_decoded = 1;
            rd->body_len = body;
            rd->hdr_len = hlen;
            if (ctl)
                memcpy(ctx->ctl_in, ctx->msg_in.buf, DATASESS_HDR_SIZE);
            if (rd->type == DATASESS_CTL_CLOSE) {
                s->close_rcvd = 1;
                s->close_hdr_len = static_cast<uint16_t>(body + hlen);
                if (zv_dbg_level() >= 1)
                    zv_dbg("PEER CLOSED: Shutting down source/transmitter, close reason %s",
                           datasess_sesserr_reas2str(0));
                set_work_ended(ctx);
                ctx->msg_partial = 0;
                vrel_msg_clock_reset(&ctx->msg_clock);
                memset(rd, 0, sizeof(*rd));
                return SOURCE_RECV_READY;
            }
        }
        if (rd->got < rd->hdr_len + rd->body_len) {
            if (vrel_ds_ctlin_more(&ctx->ctlin, ctx->feed, ctx->feed_nb) != 0) {
                if (zv_dbg_level() >= 2)
                    zv_dbg("source_recv_response: retry for %zu pending payload bytes",
                           static_cast<size_t>(rd->hdr_len + rd->body_len - rd->got));
                continue;
            }
            if (zv_dbg_level() >= 1)
                zv_dbg("source_recv_response [OUT]: need more");
            return stalled(ctx) ? -1 : SOURCE_RECV_DONE;
        }
        // Complete.
        ctx->msg_partial = 0;
        vrel_msg_clock_reset(&ctx->msg_clock);
        ctx->counters.msgs_in++;
        const vrel_ds_src_rdstate_t m = *rd;
        memset(rd, 0, sizeof(*rd));
        if (ctx->purge) {
            zv_log("Source skipped decode of incoming message in purge mode");
            return SOURCE_RECV_DONE;
        }
        const uint8_t *msg = (m.type == DATASESS_CTL_ADDPATH || m.type == DATASESS_CTL_MISSIVE)
                                 ? ctx->ctl_in
                                 : ctx->msg_in.buf;
        const uint8_t *body = msg + m.hdr_len;
        int result = 0;
        switch (m.type) {
        case DATASESS_CTL_ADDPATH: {
            int prc = parse_addpath_session_msg(s, msg, m.hdr_len + m.body_len);
            if (prc < 0) {
                // Refused (the queue already full, a list out of bound): the chunk is lost, and
                // the session would send less than the client's list or wait for an end it
                // never sees. It ends here instead, the peer told by the loop's abort.
                zv_err("Failed to parse Add Path Session PDU, rc %d", prc);
                vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL,
                                     "AddPath from the peer refused");
                ctx->abort_code = SOURCE_ABORT_BAD_MESSAGE;
                result = -1;
            } else if (prc == 0 && s->def != nullptr && s->def->direction == VREL_DIR_SEND) {
                int trc = srcs_set_targetdir(g_vrel, ctx->session);
                if (trc != 0)
                    zv_err("Failed to set targetdir in Add Path Session PDU, rc %d", trc);
            }
            if (zv_dbg_level() >= 1)
                zv_dbg("Parse Add Path Session PDU, rc %d", prc);
            break;
        }
        case DATASESS_REQ_PDU:
            // A sender asks; it is never asked.
            result = out_of_step(ctx, "Message", "is a request", m.type, SOURCE_ABORT_BAD_MESSAGE);
            break;
        case DATASESS_RSP_PDU:
            result = on_response(ctx, body, m.body_len);
            break;
        case DATASESS_DSERR_NOTFN_PDU:
            result = on_dserr(ctx, body, m.body_len);
            break;
        case DATASESS_SESSERR_NOTFN_PDU:
            result = on_sesserr(ctx, msg, m.hdr_len, m.body_len);
            break;
        case DATASESS_ADD_PDU:
            result = on_add(ctx, body, m.body_len);
            break;
        case DATASESS_FIN_PDU:
            (void)source_end_arg(ctx->session);
            break;
        case DATASESS_DS_NOTFN_PDU:
            result = on_notfn(ctx, body, m.body_len);
            break;
        default: {
            vrel_pdu_hdr_t h = {m.type, m.subtype, static_cast<uint16_t>(m.hdr_len + m.body_len)};
            result = vrel_session_dispatch(s, &h, const_cast<uint8_t *>(msg));
            break;
        }
        }
        datasess_scratchpdu_reset(&ctx->msg_in);
        return result;
    }
}

} // namespace zv_source
