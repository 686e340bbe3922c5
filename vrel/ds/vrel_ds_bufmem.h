/*
 * vrel_ds_bufmem.h - memory for the buffers that the receiving path fills at
 * the link's rate (the disk ring's units).
 *
 * Such a buffer is written for the first time while datagrams arrive: were
 * its pages faulted in one by one then, the thread that touches them first
 * (the data receiver, which copies each block into the ring) would stall for
 * each, its socket would overflow, and what it drops would be sent again;
 * on a virtual machine a page fault costs many microseconds. So the buffer
 * is mapped and populated whole when it is made, before the data flows, in
 * huge pages where the system offers them (2 MiB at once instead of 4 KiB).
 *
 * Thread: any; the functions keep no state.
 */
#ifndef VREL_DS_BUFMEM_H
#define VREL_DS_BUFMEM_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * |size| bytes of zeroed memory, populated (every page present and
 * writable); a buffer of 2 MiB or more starts on a 2 MiB boundary and asks
 * for huge pages. NULL for a size of 0 or when the mapping fails (errno set).
 * Free it with vrel_ds_bufmem_free and the same size, never with free().
 */
ZV_EXPORT uint8_t *vrel_ds_bufmem_alloc(size_t size);

/* Returns |mem| (from vrel_ds_bufmem_alloc with |size|) to the system; NULL is ignored. */
ZV_EXPORT void vrel_ds_bufmem_free(uint8_t *mem, size_t size);

ZV_END_DECLS

#endif /* VREL_DS_BUFMEM_H */
