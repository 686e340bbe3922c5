/*
 * vrel_ds_sink_util.h - small accessors the receiver's modules share (not
 * exported): the session, definition, receiver state and target path of a
 * received item, and whether the session writes to the local file system.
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

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_UTIL_H */
