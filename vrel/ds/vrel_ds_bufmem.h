/*
 * vrel_ds_bufmem.h - memory for the buffers that the receiving path fills at
 * the link's rate (the disk ring's units, a file's write-behind cache).
 *
 * Such a buffer is written for the first time while datagrams arrive: were
 * its pages faulted in one by one then, the thread that touches them first
 * (the data receiver, which copies each block into the ring; the disk
 * writer, which copies it on into the cache) would stall for each, the
 * receiver's socket would overflow or the ring fill, and what is dropped
 * would be sent again; on a virtual machine a page fault costs many
 * microseconds. So the buffer is mapped in huge pages where the system
 * offers them (one fault per 2 MiB instead of per 4 KiB), and populated
 * whole when it is made where that happens before the data flows (the
 * ring, made with the session). A buffer made on the receiver's own thread
 * while data arrives (a file's cache, at its first block) is not populated:
 * that would stall the receiver instead.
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
 * |size| bytes of zeroed memory; a buffer of 2 MiB or more starts on a 2 MiB
 * boundary and asks for huge pages. With |populate| every page is present
 * and writable on return. NULL for a size of 0 or when the mapping fails
 * (errno set). Free it with vrel_ds_bufmem_free and the same size, never
 * with free().
 */
ZV_EXPORT uint8_t *vrel_ds_bufmem_alloc(size_t size, int populate);

/* Returns |mem| (from vrel_ds_bufmem_alloc with |size|) to the system; NULL is ignored. */
ZV_EXPORT void vrel_ds_bufmem_free(uint8_t *mem, size_t size);

ZV_END_DECLS

#endif /* VREL_DS_BUFMEM_H */
