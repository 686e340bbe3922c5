/*
 * vrel_ds_stats.h - the process-wide data-session counters.
 *
 * One record, g_vrel_ds_stats, serves the one session a process runs at a
 * time: the work loops count into it, the session's close prints it and
 * carries the sender's block of it to the peer (vrel_ds_src_stats_t of the
 * session record), and it is cleared as a whole at the end of each work loop
 * and by the flat session API's cleanup.
 *
 * Threads: the counters are updated by the task thread and the threads it
 * starts and read at close; every update and read of a counter is an atomic
 * operation (relaxed), so a reader never sees a torn value. The record as a
 * whole is not a snapshot: read it after the threads that count are done.
 */
#ifndef VREL_DS_STATS_H
#define VREL_DS_STATS_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The sender counters, in their printed order (indices into src.counts). */
typedef enum vrel_ds_src_counter {
    VREL_DS_SRC_ARG_SCANS = 0,        /* Source argument scans attempted */
    VREL_DS_SRC_ARG_SCANS_DONE,       /* Source argument scans completed */
    VREL_DS_SRC_PATH_SCANS,           /* Source path scans attempted */
    VREL_DS_SRC_PATH_SCANS_FAILED,    /* Source path scans failed */
    VREL_DS_SRC_PATH_SCANS_IRREGULAR, /* Source path scans skipped since irregular */
    VREL_DS_SRC_PATH_SCANS_EXCLUDED,  /* Source path scans excluded */
    VREL_DS_SRC_DIR_SCANS_DONE,       /* Source directory scans completed */
    VREL_DS_SRC_FILE_SCANS_DONE,      /* Source file scans completed */
    VREL_DS_SRC_DIR_CREATES,          /* Source directory creates attempted */
    VREL_DS_SRC_DIR_CREATES_FAILED,   /* Source directory creates failed */
    VREL_DS_SRC_DIR_CREATED,          /* Source directory created or existed */
    VREL_DS_SRC_XFERS,                /* Source file transfers attempted */
    VREL_DS_SRC_XFERS_FAILED,         /* Source file transfers failed */
    VREL_DS_SRC_XFERS_PASSED,         /* Source file transfers passed */
    VREL_DS_SRC_XFERS_SKIPPED,        /* Source file transfers skipped */
    VREL_DS_SRC_COUNTERS              /* 15 */
} vrel_ds_src_counter_t;

/* The record. */
typedef struct vrel_ds_stats {
    vrel_ds_src_stats_t src;  /* the sender counters and the bytes transferred */
    uint32_t xfers_started;   /* transfers started total */
    uint32_t xfers_done;      /* transfers done total */
    uint32_t unprinted[4];    /* counted, not printed */
    uint32_t dir_scans_left;  /* directory scans left */
    uint32_t dir_xfers_done;  /* directory transfers completed */
    uint32_t file_xfers_done; /* file transfers completed */
} vrel_ds_stats_t;

/* The process-wide record. */
extern vrel_ds_stats_t g_vrel_ds_stats;

/* The record. */
ZV_EXPORT vrel_ds_stats_t *vrel_ds_stats_global(void);

/* Clears the whole record. */
ZV_EXPORT void vrel_ds_stats_clear(void);

/* Adds |n| to the sender counter |which| (ignored when out of range). */
ZV_EXPORT void vrel_ds_stats_src_add(vrel_ds_src_counter_t which, uint32_t n);

/* Adds |n| to the sender's bytes transferred. */
ZV_EXPORT void vrel_ds_stats_src_add_bytes(uint64_t n);

/* Adds |n| to a 32-bit counter of the record (e.g. &g_vrel_ds_stats.xfers_done). */
ZV_EXPORT void vrel_ds_stats_add(uint32_t *counter, uint32_t n);

/* Copies the sender block out into |out| / in from |in| (the rest untouched). NULL ignored. */
ZV_EXPORT void vrel_ds_stats_src_export_get(vrel_ds_src_stats_t *out);
ZV_EXPORT void vrel_ds_stats_src_export_set(const vrel_ds_src_stats_t *in);

/*
 * Logs the counters: "======= File Transfer statistics =======", "-------
 * Source statistics -------", one line per sender counter ("%-44s: %10u",
 * the bytes "%10llu"; sub-counters start "- "; the failed counters append
 * " !" when non-zero); at debug level 2 the local block ("------- Local %s
 * statistics -------", "Source" when |sender|, else "Sink"); then "=======
 * end File Transfer statistics =======".
 */
void show_vrel_ds_stats(int sender);

ZV_END_DECLS

#endif /* VREL_DS_STATS_H */
