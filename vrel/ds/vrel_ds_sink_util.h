/*
 * vrel_ds_sink_util.h - small accessors the receiver's modules share (not
 * exported): the session, definition, receiver state and target path of a
 * received item, whether the session writes to the local file system, and
 * the overwrite policy's decision on an existing target.
 */
#ifndef VREL_DS_SINK_UTIL_H
#define VREL_DS_SINK_UTIL_H

#include "vrel_ds_item.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_session.h"
#include "vrel_session_def.h"

#ifdef __cplusplus
namespace zv_sink {

inline vrel_ds_session_t *session_of(const datasess_t *ds) {
    return ds != nullptr ? ds->session : nullptr;
}

inline vrel_session_def_t *def_of(const datasess_t *ds) {
    vrel_ds_session_t *s = session_of(ds);
    return s != nullptr ? s->sess.def : nullptr;
}

/* 1 when the item's session writes to the local file system (no storage instance). */
inline bool local_fs(const datasess_t *ds) {
    vrel_ds_session_t *s = session_of(ds);
    return s == nullptr || s->storage_pvcl == nullptr;
}

/* The target path of a received item ("" when none). */
inline const char *target_of(const datasess_t *ds) {
    return ds->arg.dst != nullptr ? ds->arg.dst : "";
}

inline uint32_t flags_of(const datasess_t *ds) {
    return ds->rcv != nullptr ? ds->rcv->flags : 0u;
}

inline void flag_set(datasess_t *ds, uint32_t f) {
    if (ds->rcv != nullptr)
        ds->rcv->flags |= f;
}

inline void flag_clear(datasess_t *ds, uint32_t f) {
    if (ds->rcv != nullptr)
        ds->rcv->flags &= ~f;
}

/*
 * The overwrite policy's decision on an existing target, shared by the local
 * file system (vrel_ds_sink_open.h) and storage instances
 * (vrel_ds_sink_pvcl.h). The caller gathers the facts the decision asks for
 * and asks again:
 *
 *   overwrite_facts f;
 *   for (;;) switch (overwrite_decide(policy, &f)) {
 *   case OVERWRITE_CHECK_TIME: f.target_newer = ...; continue;
 *   case OVERWRITE_COMPARE:    f.differs = ...; continue;
 *   case OVERWRITE_SKIP: ...   case OVERWRITE_WRITE: ...
 *   }
 *
 * VREL_OVERWRITE_NEVER skips and VREL_OVERWRITE_ALWAYS writes without any
 * fact. Any other policy: with VREL_OVERWRITE_NEWER a target at least as new
 * as the source is skipped; then with VREL_OVERWRITE_DIFFER a target the
 * comparison finds equal is skipped; everything else is written over. The
 * node's refusal of overwrites is not part of the policy: the callers apply
 * it to a WRITE.
 */
enum overwrite_step {
    OVERWRITE_WRITE,      /* write over the target */
    OVERWRITE_SKIP,       /* leave it as it is */
    OVERWRITE_CHECK_TIME, /* set |target_newer|, then ask again */
    OVERWRITE_COMPARE     /* set |differs|, then ask again */
};

/* Facts about the existing target: -1 not known yet, 0 no, 1 yes. */
struct overwrite_facts {
    int target_newer = -1; /* its modification time is at least the source's */
    int differs = -1;      /* its content differs from the source's */
};

inline overwrite_step overwrite_decide(uint8_t policy, const overwrite_facts *f) {
    if (policy == VREL_OVERWRITE_NEVER)
        return OVERWRITE_SKIP;
    if (policy == VREL_OVERWRITE_ALWAYS)
        return OVERWRITE_WRITE;
    if (policy & VREL_OVERWRITE_NEWER) {
        if (f->target_newer < 0)
            return OVERWRITE_CHECK_TIME;
        if (f->target_newer > 0)
            return OVERWRITE_SKIP;
    }
    if (policy & VREL_OVERWRITE_DIFFER) {
        if (f->differs < 0)
            return OVERWRITE_COMPARE;
        if (f->differs == 0)
            return OVERWRITE_SKIP;
    }
    return OVERWRITE_WRITE;
}

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_UTIL_H */
