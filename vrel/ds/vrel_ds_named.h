/*
 * vrel_ds_named.h - the sources a sending client's application named.
 *
 * A receiver may add paths to a sender's running list (DATASESS_ADD_PDU).
 * On a client that sends, such a path is the other end's choice about this
 * end's files: it is taken only when the application named it, or a folder
 * it lies in, as a source (at the start, in a later chunk of a list that
 * travels in chunks, or added to a persistent session while it runs). This
 * record keeps what was named for the life of the source loop, and answers
 * whether a path lies inside it.
 *
 * What is kept. Not the paths themselves: a list that travels in chunks is
 * never held whole, and neither is its record here. Each named path is kept
 * as a 64-bit digest of its canonical form under a key drawn for the record
 * (8 to 16 bytes a source, whatever its length). A peer that does not know
 * the key cannot aim a path at another's digest; a chance match among n
 * named paths has odds of n in 2^64.
 *
 * Paths are compared in one frame. Local paths (no storage instance): a
 * relative path is taken from the working folder, and every path is brought
 * to canonical form, so "a/./b" and "/cwd/a/b" name the same source. A
 * storage instance's paths are taken from its root ("a/b" and "/a/b" are the
 * same). A path that has no canonical form (too long, a line feed) is never
 * named and never inside.
 *
 * Inside means: the path is a named path, or lies below one component by
 * component ("/d/x" below "/d", never "/dx"). Local paths are then checked
 * with their symbolic links resolved (vrel_ds_read_path_confined, the final
 * component included): a path below a named folder that leads out of it
 * through a link is not inside. A named path itself is inside whatever it
 * points to: the application named it.
 *
 * Threads: an application thread or the management channel adds (under the
 * loop's argument mutex), the task thread asks; the record's own mutex is a
 * leaf, and the link checks run without it.
 */
#ifndef VREL_DS_NAMED_H
#define VREL_DS_NAMED_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Size of the digest key (bytes). */
#define VREL_DS_NAMED_KEY_SIZE 16

/* The record. Its fields belong to the functions below (|local| may be read). */
typedef struct vrel_ds_named {
    zv_mutex_t mutex;                    /* guards |slots|, |capacity|, |count| (a leaf) */
    uint64_t *slots;                     /* open-addressing table of digests; 0 a free slot */
    uint64_t capacity;                   /* slots of |slots| (a power of two; 0: none yet) */
    uint64_t count;                      /* digests held */
    uint8_t key[VREL_DS_NAMED_KEY_SIZE]; /* the record's digest key */
    uint8_t local;                       /* 1: local paths; 0: a storage instance's */
    uint8_t ready;                       /* 1 between init and fini */
} vrel_ds_named_t;

/*
 * Makes |set| empty, for local paths when |local| is non-zero, else for a
 * storage instance's, with a fresh key. Returns 0; EINVAL for NULL; EIO when
 * no key could be drawn; the mutex's error.
 */
int vrel_ds_named_init(vrel_ds_named_t *set, int local);

/* Frees what |set| holds; nothing for NULL or a record never made. */
void vrel_ds_named_fini(vrel_ds_named_t *set);

/*
 * Records |path| as named. Returns 0 (also for a path with no canonical
 * form, which is not recorded); ENOMEM; EIO when its digest cannot be made;
 * EINVAL for NULL or a record not made.
 */
int vrel_ds_named_add(vrel_ds_named_t *set, const char *path);

/*
 * 0 when |path| is inside what was named (see the top); EDOCROOT when it is
 * not, for a path with no canonical form, and for NULL or a record not made.
 */
int vrel_ds_named_covers(vrel_ds_named_t *set, const char *path);

ZV_END_DECLS

#endif /* VREL_DS_NAMED_H */
