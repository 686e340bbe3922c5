/*
 * vrelapi_progress.cpp - progress hooks, statistics and session state.
 */
#include "vrelapi_progress_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_source_ctx.h"
#include "vrel_error.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_xfer.h"
#include "vrelapi_result_internal.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

std::atomic<vrelapi_session_callback_t> g_callback{nullptr};

/* The hook table with the statistics it refreshes; the table is its first member. */
constexpr uint32_t k_table_magic = 0x7a767068; /* "zvph" */
struct progress_table {
    vrel_progress_hooks_t hooks;
    uint32_t magic;
    high_level_stats_t *stats;
};

/* A state record with the copy of the session's error record its texts point into. */
struct state_block {
    vrelapi_session_state_t state; /* first: the record handed out is the block */
    vrel_error_t error;
    char file_text[VREL_ERROR_MESSAGE_SIZE]; /* an untranslated file code's text */
};

high_level_stats_t *stats_of(const vrel_session_t *session) {
    return session != nullptr ? vrelapi_progress_hooks_stats(session->hooks) : nullptr;
}

uint32_t load32(const uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

/* The work loop's counts: passed, failed, skipped. */
void work_counts(const vrel_session_t *session, uint64_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    const bool sending = session->def != nullptr && session->def->direction == VREL_DIR_SEND;
    // Each work loop publishes its state once it is filled.
    if (sending) {
        if (const vrel_ds_source_ctx_t *c =
                __atomic_load_n(&session->source_ctx, __ATOMIC_ACQUIRE)) {
            out[0] = load32(&c->xfers_passed);
            out[1] = load32(&c->xfers_failed);
            out[2] = load32(&c->xfers_skipped);
        }
        return;
    }
    if (const vrel_ds_sink_ctx_t *c = __atomic_load_n(&session->sink_ctx, __ATOMIC_ACQUIRE)) {
        out[0] = load32(&c->xfers_passed);
        out[1] = load32(&c->xfers_failed);
        out[2] = load32(&c->xfers_skipped);
    }
}

void hook(int event, vrel_session_t *session, struct vrel_xfer *xfer, const char *name, int code,
          const char *text) {
    vrel_callback_main(event, session, xfer, name, code, text);
}

/*
 * The transfer bytes with the elapsed time at which they were counted, read together: the
 * receiving end counts them and takes both once a second (a sender learns each such reading
 * from the receiver's statistics). A rate taken from one end's byte count and the other's
 * clock, or from readings that fall between two counts, would show 0 or half the rate of a
 * steady transfer now and then, and double it after.
 */
void rate_reading(const vrel_session_stats_t &s, bool sending, uint64_t *bytes, uint64_t *usec) {
    *bytes = sending ? s.rcv_progress[0] : s.xfer_bytes;
    *usec = sending ? s.rcv_progress[2] : s.elapsed_usec;
}

/*
 * Takes the reading of |bytes| at |usec| into the rate: the rate moves with each new reading
 * and holds between two (a refresh that finds no new reading learns nothing about the rate).
 * A reading that went backwards (a new session's first) starts again from it. True when the
 * rate moved.
 */
bool take_rate(high_level_stats_t *st, uint64_t bytes, uint64_t usec) {
    if (usec < st->prev_usec_elapsed || bytes < st->prev_xfer_bytes) {
        st->prev_usec_elapsed = usec;
        st->prev_xfer_bytes = bytes;
    }
    if (usec == st->prev_usec_elapsed)
        return false;
    const double dt = static_cast<double>(usec - st->prev_usec_elapsed) / 1e6;
    st->inst_bps = static_cast<double>((bytes - st->prev_xfer_bytes) * 8) / dt;
    st->prev_usec_elapsed = usec;
    st->prev_xfer_bytes = bytes;
    return true;
}

/*
 * At the stop of a session whose run succeeded (its work loop ran, no error, no file failed)
 * the whole job is done, also the part that needed no data: files skipped and the bytes a
 * resume found in place, which the file bytes never count.
 */
void complete_on_success(high_level_stats_t *st, const vrel_session_t *session) {
    const bool ran = __atomic_load_n(&session->source_ctx, __ATOMIC_ACQUIRE) != nullptr ||
                     __atomic_load_n(&session->sink_ctx, __ATOMIC_ACQUIRE) != nullptr;
    uint64_t counts[3];
    work_counts(session, counts);
    if (!ran || counts[1] != 0 || vrel_error_code(&session->error) != 0)
        return;
    st->progress = 1.0;
    st->bytes_remaining = 0;
    st->bits_remaining = 0;
    st->avg_secs_remaining = 0.0;
}

/*
 * A persistent session's job grows while it runs, and only a sender that sizes it knows its
 * total: the receiver of a download is never told. At its stop, one whose job was never sized
 * shows what it moved as its whole job, as an upload's sized job reads then.
 */
void total_of_growing_job(high_level_stats_t *st, const vrel_session_t *session) {
    if (session->def == nullptr || !session->def->keepalive || st->bytes_total != 0 ||
        st->file_bytes == 0)
        return;
    st->bytes_total = st->file_bytes;
    st->bits_total = st->bytes_total * 8;
    st->progress = 1.0;
    st->bytes_remaining = 0;
    st->bits_remaining = 0;
    st->avg_secs_remaining = 0.0;
}

/*
 * The documented code for |code|; for a value outside the engine's table, |out| (|size| bytes)
 * becomes the text that names it, followed by ": " and the text |given| (may be NULL, may be
 * |out|) when that says more than the table's "Undefined".
 */
int untranslated(int code, const char *given, char *out, size_t size) {
    if (vrelapi_documented_code(code, nullptr, 0) == code)
        return code;
    char copy[VREL_ERROR_MESSAGE_SIZE];
    zv_str_ncpy(copy, given != nullptr ? given : "", sizeof(copy));
    return vrelapi_engine_text(code, copy, out, size);
}

} // namespace

extern "C" {

void vrelapi_session_set_callback(vrelapi_session_callback_t callback) {
    g_callback.store(callback);
}

high_level_stats_t *high_level_stats_create(void) {
    return static_cast<high_level_stats_t *>(calloc(1, sizeof(high_level_stats_t)));
}

void high_level_stats_destroy(high_level_stats_t *stats) {
    free(stats);
}

void high_level_stats_process(high_level_stats_t *st, const vrel_session_t *session) {
    if (st == nullptr || session == nullptr)
        return;
    vrel_session_stats_t s;
    vrel_session_get_stats(session, &s);

    st->usec_elapsed = s.elapsed_usec;
    st->file_bytes = s.file_bytes;
    st->xfer_bytes = s.xfer_bytes;
    st->bytes_total = s.pre_bytes;
    // What is left is measured in file bytes, as progress is: transfer bytes
    // also count data sent again, and would make the figure wrap.
    st->bytes_remaining = st->file_bytes < st->bytes_total ? st->bytes_total - st->file_bytes : 0;
    st->file_bits = st->file_bytes * 8;
    st->xfer_bits = st->xfer_bytes * 8;
    st->bits_remaining = st->bytes_remaining * 8;
    st->bits_total = st->bytes_total * 8;
    st->secs_elapsed = static_cast<double>(st->usec_elapsed) / 1e6;
    if (st->bytes_total != 0)
        st->progress = static_cast<double>(st->file_bytes) / static_cast<double>(st->bytes_total);

    const bool sending = session->def != nullptr && session->def->direction == VREL_DIR_SEND;
    uint64_t bytes = 0, usec = 0;
    rate_reading(s, sending, &bytes, &usec);
    if (take_rate(st, bytes, usec) && (st->inst_bps > 0 || st->sample_count != 0)) {
        st->rate_samples[st->next_sample] = static_cast<uint64_t>(st->inst_bps);
        st->next_sample = (st->next_sample + 1) % VRELAPI_RATE_SAMPLES;
        if (st->sample_count < VRELAPI_RATE_SAMPLES)
            st->sample_count++;
        double sum = 0;
        for (uint32_t i = 0; i < st->sample_count; i++)
            sum += static_cast<double>(st->rate_samples[i]);
        st->avg_bps = sum / st->sample_count;
    }
    st->avg_secs_remaining =
        st->avg_bps > 0 ? static_cast<double>(st->bits_remaining) / st->avg_bps : 0.0;
}

vrelapi_session_state_t *session_state_for_session(vrel_session_t *session,
                                                   const high_level_stats_t *stats,
                                                   struct vrel_xfer *xfer, const char *name,
                                                   int code, const char *text) {
    auto *block =
        session != nullptr ? static_cast<state_block *>(calloc(1, sizeof(state_block))) : nullptr;
    vrelapi_session_state_t *st = block != nullptr ? &block->state : nullptr;
    if (st == nullptr) {
        if (session != nullptr) {
            fputs("ERROR allocating vrelapi_session_state_t structure", stdout);
            fflush(stdout);
        }
        return nullptr;
    }
    uint64_t counts[3];
    work_counts(session, counts);
    st->files_completed = counts[0];
    st->files_failed = counts[1];
    st->files_skipped = counts[2];

    vrel_session_stats_t s;
    vrel_session_get_stats(session, &s);
    st->usec_elapsed = s.elapsed_usec;
    st->file_bytes = s.file_bytes;
    st->xfer_bytes = s.xfer_bytes;
    {
        zv::mutex_guard g(&session->rate_lock);
        st->target_rate = session->rates.target_rate;
        st->min_rate = session->rates.min_rate;
        st->rate_priority = static_cast<int>(session->rates.priority);
        st->rate_policy = session->rates.policy;
    }
    if (stats != nullptr)
        st->stats = *stats;
    st->session_id = session->head.uuid;
    // The session's threads may record its error meanwhile: the record reports a copy.
    vrel_error_snapshot(&session->error, &block->error);
    // A value outside the engine's table reaches the application as code 67 with the value named
    // in the text, for the session as for a file.
    st->error_code = untranslated(block->error.code, block->error.message, block->error.message,
                                  sizeof(block->error.message));
    st->error_text = block->error.message;
    st->file_name = name;
    if (name != nullptr) {
        st->file_error_code = code;
        st->file_error_text = text;
    } else if (xfer != nullptr) {
        // The data thread may be finishing the file meanwhile.
        const int32_t code = __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE);
        st->file_error_code = code != 0 ? code : __atomic_load_n(&xfer->errcode2, __ATOMIC_ACQUIRE);
        st->file_error_text = xfer->errtext;
    } else {
        st->file_error_text = "";
    }
    if (vrelapi_documented_code(st->file_error_code, nullptr, 0) != st->file_error_code) {
        st->file_error_code = untranslated(st->file_error_code, st->file_error_text,
                                           block->file_text, sizeof(block->file_text));
        st->file_error_text = block->file_text;
    }
    return st;
}

void session_state_destroy(vrelapi_session_state_t *state) {
    free(state); // the first member of its block (state_block)
}

void vrel_callback_main(int event, vrel_session_t *session, struct vrel_xfer *xfer,
                        const char *name, int code, const char *text) {
    zv_dbg("vrelapi_session vrel_callback_main invoked with event_type %d", event);
    high_level_stats_t *stats = stats_of(session);
    if (event >= VRELAPI_EVENT_SESSION_START && event <= VRELAPI_EVENT_PROGRESS) {
        if (stats != nullptr) {
            high_level_stats_process(stats, session);
            if (event == VRELAPI_EVENT_SESSION_STOP) {
                complete_on_success(stats, session);
                total_of_growing_job(stats, session);
            }
        } else
            zv_dbg("stats structure is NULL on vrel callback invocation");
    }
    vrelapi_session_state_t *state =
        session_state_for_session(session, stats, xfer, name, code, text);
    if (vrelapi_session_callback_t cb = g_callback.load())
        cb(event, state);
    session_state_destroy(state);
}

void vrel_callback_file_start(vrel_session_t *session, struct vrel_xfer *xfer) {
    hook(VRELAPI_EVENT_FILE_START, session, xfer, nullptr, 0, nullptr);
}

void vrel_callback_file_stop(vrel_session_t *session, struct vrel_xfer *xfer, const char *name,
                             int code, const char *text) {
    // A stop always names its file, so the state record carries the stop's code and text.
    hook(VRELAPI_EVENT_FILE_STOP, session, xfer, name != nullptr ? name : "", code, text);
}

void vrel_callback_erase(vrel_session_t *) {}

void vrel_callback_update(vrel_session_t *session, struct vrel_xfer *xfer) {
    hook(VRELAPI_EVENT_PROGRESS, session, xfer, nullptr, 0, nullptr);
}

void vrel_callback_open(vrel_session_t *session) {
    hook(VRELAPI_EVENT_SESSION_START, session, nullptr, nullptr, 0, nullptr);
}

void vrel_callback_close(vrel_session_t *session) {
    hook(VRELAPI_EVENT_SESSION_STOP, session, nullptr, nullptr, 0, nullptr);
}

vrel_progress_hooks_t *vrelapi_progress_hooks_create(high_level_stats_t *stats) {
    auto *t = static_cast<progress_table *>(calloc(1, sizeof(progress_table)));
    if (t == nullptr)
        return nullptr;
    t->hooks.file_start = vrel_callback_file_start;
    t->hooks.file_stop = vrel_callback_file_stop;
    t->hooks.erase = vrel_callback_erase;
    t->hooks.update = vrel_callback_update;
    t->hooks.open = vrel_callback_open;
    t->hooks.close = vrel_callback_close;
    t->magic = k_table_magic;
    t->stats = stats;
    return &t->hooks;
}

void vrelapi_progress_hooks_destroy(vrel_progress_hooks_t *hooks) {
    if (hooks == nullptr)
        return;
    auto *t = reinterpret_cast<progress_table *>(hooks);
    t->magic = 0;
    free(t);
}

high_level_stats_t *vrelapi_progress_hooks_stats(const vrel_progress_hooks_t *hooks) {
    // Only a table made here is a progress_table; its hook slots say so.
    if (hooks == nullptr || hooks->open != vrel_callback_open)
        return nullptr;
    auto *t = reinterpret_cast<const progress_table *>(hooks);
    return t->magic == k_table_magic ? t->stats : nullptr;
}

float vrelapi_effective_rate_of(const vrel_session_t *session, int direction) {
    if (session == nullptr)
        return -1.0f;
    vrel_session_stats_t s;
    vrel_session_get_stats(session, &s);
    const uint64_t usec = s.duration_usec;
    if (s.blocks_total == 0 || usec == 0)
        return 0.0f;
    const bool sending = direction == VREL_DIR_SEND;
    uint64_t good;
    if (sending)
        good = s.blocks_first > s.blocks_stall ? s.blocks_first - s.blocks_stall : 0;
    else
        good = s.blocks_total > s.blocks_dup ? s.blocks_total - s.blocks_dup : 0;
    const uint64_t kbits = good * (static_cast<uint64_t>(session->block_size) + 40) * 8 / 1000;

    // The first unit in which the amount is not smaller than the time.
    double kbps = 0;
    if (kbits >= usec)
        kbps = static_cast<double>(kbits) * 1e6 / static_cast<double>(usec);
    else if (usec >= 1000 && kbits >= usec / 1000)
        kbps = static_cast<double>(kbits) * 1000 / static_cast<double>(usec / 1000);
    else if (usec >= 1000000 && kbits >= usec / 1000000)
        kbps = static_cast<double>(kbits) / static_cast<double>(usec / 1000000);
    const float rate = static_cast<float>(kbps) * 1000.0f;
    zv_dbg("vrelapi vrelapi_compute_effective_rate | %f", static_cast<double>(rate));
    return rate;
}

} // extern "C"
