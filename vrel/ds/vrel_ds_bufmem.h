/*
 * vrel_ds_bufmem.h - memory for the buffers that the receiving path fills at
 * the link's rate (the disk ring's units, a large file's write-behind cache), and
 * the budget that bounds how much of it the process's disk rings hold.
 *
 * Such a buffer is written for the first time while datagrams arrive: were
 * its pages faulted in one by one then, the thread that touches them first
 * (the data receiver, which copies each block into the ring; the disk
 * writer, which copies it on into the cache) would stall for each, the
 * receiver's socket would overflow or the ring fill, and what is dropped
 * would be sent again; on a virtual machine a page fault costs many
 * microseconds. So a buffer made before the data flows (the ring, made
 * with the session) is populated whole when it is made, and a buffer made on
 * the receiver's own thread while data arrives (a large file's cache, at its
 * first block), which populating would stall instead, is mapped in huge
 * pages where the system offers them (one fault per 2 MiB instead of per
 * 4 KiB). A populated buffer does not ask for huge pages: its pages are
 * present before the first block either way, and on a machine whose memory
 * is fragmented the request makes the kernel compact memory to find them
 * (measured: about 90 ms of a session's start for a 36 MB ring, against
 * 15 ms to populate it in pages of 4 KiB).
 *
 * Populating is asked of the kernel and never done by touching the pages
 * here: a kernel that cannot populate (memory is short, or it lacks the
 * means) fails the request, and the buffer stays as it is, its pages faulted
 * as they are first written. Touching every page of a large buffer on a
 * system short of memory would wake the kernel's out-of-memory killer
 * instead of failing, and take the whole process down.
 *
 * A budget counts bytes that buffers take together against a limit the
 * caller gives with each request, so that many sessions cannot take more
 * than the process is allowed to hold (vrel_ds_ring.h: the process's disk
 * rings share one, vrel_ds_bufmem_ring_budget). A request that would pass
 * the limit is refused whole; what is taken is given back when the buffer
 * goes.
 *
 * Thread: any. The allocation functions keep no state; a budget is updated
 * atomically and may be shared by any number of threads.
 */
#ifndef VREL_DS_BUFMEM_H
#define VREL_DS_BUFMEM_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Bytes taken from a budget (read and written atomically through the functions below). */
typedef struct vrel_ds_bufmem_budget {
    uint64_t used;
} vrel_ds_bufmem_budget_t;

/* What vrel_ds_bufmem_alloc does with a buffer's pages (|populate|). */
#define VREL_DS_BUFMEM_LAZY 0         /* they come as first written; huge pages asked for */
#define VREL_DS_BUFMEM_POPULATE 1     /* made present now (vrel_ds_bufmem_populate) */
#define VREL_DS_BUFMEM_POPULATED_BY 2 /* the caller populates it (vrel_ds_bufmem_populate) */

/*
 * |size| bytes of zeroed memory; a buffer of 2 MiB or more starts on a 2 MiB
 * boundary. With |populate| VREL_DS_BUFMEM_LAZY such a buffer asks for huge
 * pages; with VREL_DS_BUFMEM_POPULATE the kernel is asked to make every page
 * present and writable (vrel_ds_bufmem_populate; when it cannot, the buffer
 * is returned all the same, unpopulated); VREL_DS_BUFMEM_POPULATED_BY is for
 * a caller that populates the buffer itself. A populated buffer keeps small
 * pages (see the top). NULL for a size of 0 or when the mapping fails (errno
 * set: ENOMEM when the system refuses the address space). Free it with
 * vrel_ds_bufmem_free and the same size, never with free().
 */
ZV_EXPORT uint8_t *vrel_ds_bufmem_alloc(size_t size, int populate);

/*
 * Asks the kernel to make every page of |mem| (from vrel_ds_bufmem_alloc
 * with |size|) present and writable. Returns 0, or the kernel's error
 * (ENOMEM when memory is short, EINVAL when the kernel cannot populate on
 * request; pages made present before a failure stay). Never touches a page
 * itself. EINVAL for a NULL |mem| or a size of 0.
 */
ZV_EXPORT int vrel_ds_bufmem_populate(uint8_t *mem, size_t size);

/* Returns |mem| (from vrel_ds_bufmem_alloc with |size|) to the system; NULL is ignored. */
ZV_EXPORT void vrel_ds_bufmem_free(uint8_t *mem, size_t size);

/*
 * The bytes vrel_ds_bufmem_alloc maps for a buffer of |size|: whole huge
 * pages (2 MiB) from 2 MiB on, whole pages below; 0 for 0 and for a size
 * the allocation refuses. What a budget is charged for the buffer.
 */
ZV_EXPORT size_t vrel_ds_bufmem_mapped_size(size_t size);

/*
 * Takes |n| bytes from |budget| when the bytes taken stay within |limit|
 * afterwards. Returns 0 (also for an |n| of 0), or ENOMEM with nothing
 * taken when they would not (no overflow for any values); EINVAL for a NULL
 * budget.
 */
ZV_EXPORT int vrel_ds_bufmem_budget_take(vrel_ds_bufmem_budget_t *budget, uint64_t n,
                                         uint64_t limit);

/* Gives back |n| bytes taken from |budget| (never below 0; logged when it would be). */
ZV_EXPORT void vrel_ds_bufmem_budget_give(vrel_ds_bufmem_budget_t *budget, uint64_t n);

/* The bytes taken from |budget| now (0 for NULL). */
ZV_EXPORT uint64_t vrel_ds_bufmem_budget_used(const vrel_ds_bufmem_budget_t *budget);

/* The bytes |budget| can still give under |limit| (0 when it holds as much or more). */
ZV_EXPORT uint64_t vrel_ds_bufmem_budget_left(const vrel_ds_bufmem_budget_t *budget,
                                              uint64_t limit);

/* The process's budget of disk-ring memory (vrel_ds_ring.h). */
ZV_EXPORT vrel_ds_bufmem_budget_t *vrel_ds_bufmem_ring_budget(void);

/*
 * The memory this process may use: the system's physical memory, or the
 * memory limit of its control group (and of the groups above it, in either
 * hierarchy) when one is set and lower. 0 when neither can be read.
 */
ZV_EXPORT uint64_t vrel_ds_bufmem_system_memory(void);

ZV_END_DECLS

#endif /* VREL_DS_BUFMEM_H */
