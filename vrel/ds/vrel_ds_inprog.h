/*
 * vrel_ds_inprog.h - the receiver's in-progress files: the names it gives them, the mark that
 * tells them from a user's files, the writer's lock, and what a killed receiver left.
 *
 * A file with data is written beside its target under a name of its own until it is whole
 * (vrel_ds_sink_open.h): the definition's partial-file name (target + suffix), or a hidden name
 * (META_HIDDEN_PREFIX and 16 hexadecimal digits, vrel_meta.h). The hidden names of a target are
 * its slots: VREL_DS_INPROG_SLOTS names drawn from a hash of the target's name and the slot's
 * number, so that the next transfer of the target finds what an earlier one left; a target whose
 * slots are all taken by other files writes under a name drawn at random.
 *
 * The mark. Every in-progress file carries, from its making until it goes in place, an extended
 * attribute VREL_DS_INPROG_ATTR (40 bytes, big-endian):
 *    0  4  "ZVP1"              4  8  the file's inode
 *   12  8  its birth time (s; 0 where the file system keeps none)
 *   20  4  the birth time's nanoseconds
 *   24  8  the hash of the file's own name (vrel_ds_inprog_hash)
 *   32  8  the hash of its target's name
 * A file is an in-progress file only where the mark names the very file (its inode and birth
 * time) under the very name it stands at: a copy, a second name or a renamed file is a user's.
 * Where the file system keeps no user attributes the file goes unmarked (logged once): it is then
 * never taken for one, and what a killed receiver leaves there stays.
 *
 * The writer's lock. The item that writes an in-progress file holds an open-file write lock
 * (F_OFD_SETLK) on it from its making to its close; a marked file nobody locks is a leftover of a
 * receiver that was killed or ended before it placed the file. A file is locked, then marked:
 * a marked file is never unlocked while its writer lives.
 *
 * One writer per target. A transfer writes its target only through its in-progress file, so a
 * marked file of the target that a writer holds, at one of the target's names, is the claim of
 * a transfer - of any process, with or without a resume policy - that writes the target now.
 * The make and the take below fail with EBUSY where they find one at the name they try; a
 * writer that made or took its file then sweeps the target's other names (below) and fails
 * with EBUSY where it finds one there, and gives its own file up. Of two writers that made their
 * files at once, each sweeps after its own file was locked and marked, so at least the later
 * sees the earlier (both may see each other and both make way: each tries again). The caller
 * waits for that transfer or fails as for a busy target. A name drawn at random (the target's
 * four names all taken by other files) is not looked at.
 *
 * A leftover is reclaimed by the next transfer that writes its target beside it: the first of the
 * target's names it finds free or holding such a leftover becomes the item's in-progress file
 * (cut to 0 bytes when it held one), and the leftovers at the target's other names are removed.
 * Only a regular file of this process's user with one link, marked for itself and for that
 * target, that no writer locks, is ever taken or removed; each while the caller holds its lock
 * and, for a removal, while its name still leads to it.
 *
 * Threads: no state but a flag logged once; the receiver's task thread and the sender's scan.
 */
#ifndef VREL_DS_INPROG_H
#define VREL_DS_INPROG_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The extended attribute of the mark. */
#define VREL_DS_INPROG_ATTR "user.zevora.part"
/* The mark's size and the hidden names of one target. */
#define VREL_DS_INPROG_MARK_SIZE 40
#define VREL_DS_INPROG_SLOTS 4

/* What stands at a name, as vrel_ds_inprog_look sees it. */
enum {
    VREL_DS_INPROG_NONE = 0, /* no in-progress file: nothing, or a user's file */
    VREL_DS_INPROG_LIVE = 1, /* an in-progress file a writer holds locked */
    VREL_DS_INPROG_LEFT = 2  /* an in-progress file nobody writes: a leftover */
};

/* A 64-bit hash of the name |name| (FNV-1a, then mixed): what the mark records of a name. */
uint64_t vrel_ds_inprog_hash(const char *name);

/*
 * The hidden name of slot |slot| of the target named |target_leaf| (a last component) into |out|
 * (at least META_HIDDEN_LEN + 1 bytes).
 */
void vrel_ds_inprog_slot_name(const char *target_leaf, unsigned slot, char *out);

/*
 * Marks the file open on |fd|, made under the name |leaf|, as the in-progress file of the target
 * |target_leaf| (its identity read from |fd|). 0, or the error (ENOTSUP where the file system
 * keeps no user attributes: "In-progress files cannot be marked here ..." logged once).
 */
int vrel_ds_inprog_mark(int fd, const char *leaf, const char *target_leaf);

/* Takes the mark off the file open on |fd|: it is about to go in place as the target. */
void vrel_ds_inprog_unmark(int fd);

/*
 * Takes the writer's lock on the file open read-write on |fd|: 0; EAGAIN when another holds a
 * lock on it. A file system without open-file locks lets it go unlocked (0).
 */
int vrel_ds_inprog_lock(int fd);

/*
 * What stands at |leaf| in the folder open on |dir| (never followed). |*target| (may be NULL)
 * gets the hash of the target its mark names. With |fd| not NULL and a leftover found, the file
 * is kept open read-write with its lock taken in |*fd| (the caller's to close; -1 otherwise).
 */
int vrel_ds_inprog_look(int dir, const char *leaf, uint64_t *target, int *fd);

/*
 * Whether the regular file at |path| is a receiver's in-progress file (marked for itself under
 * that name), live or left: 1 or 0. The sender's look; it never writes.
 */
int vrel_ds_inprog_at_path(const char *path);

/*
 * Makes or takes the in-progress file of the target |target_leaf| under one of its hidden names
 * in the folder open on |dir|: the first slot where nothing stands (made with O_EXCL and |mode|)
 * or where a leftover of that target stands (taken, cut to 0 bytes), else a hidden name drawn
 * at random. The file is locked and marked. |leaf| gets its name (META_HIDDEN_LEN + 1
 * bytes), |*taken| 1 when it was a leftover. Returns the descriptor; -1 with errno: EBUSY when a
 * slot tried holds a file of that target a writer holds (another transfer writes the target).
 */
int vrel_ds_inprog_make(int dir, const char *target_leaf, unsigned mode, char *leaf, int *taken);

/*
 * The same under the one name |leaf| (the definition's partial-file name of |target_leaf|): made
 * when nothing stands there, taken when a leftover of that target does. -1 with EBUSY when a
 * writer holds an in-progress file of that target there, with EEXIST when anything else stands
 * there (a user's file, a link, another target's file a writer holds), or the open's error.
 */
int vrel_ds_inprog_take(int dir, const char *leaf, const char *target_leaf, unsigned mode,
                        int *taken);

/*
 * Removes the leftovers of the target |target_leaf| in the folder open on |dir|: at its hidden
 * names and at |partial| (its partial-file name, or NULL), but not at |keep| (the item's own
 * in-progress file, or NULL). Returns how many went ("Removed %s, left by an earlier transfer of
 * %s" for each); -1 with EBUSY, at once, where a writer holds a file of that target at one of
 * those names: another transfer writes the target, and the caller makes way.
 */
int vrel_ds_inprog_sweep(int dir, const char *target_leaf, const char *partial, const char *keep);

/*
 * Removes |leaf| in |dir| while it still leads to the file open on |fd| (an item's own
 * in-progress file it gives up), and closes |fd|: 1 when the name went, else 0.
 */
int vrel_ds_inprog_drop(int dir, const char *leaf, int fd);

/*
 * Whether a transfer writes the target |target_leaf| in the folder open on |dir| now: a file a
 * writer holds, marked for that target, at one of its hidden names or at its name with |suffix|
 * (the partial-file suffix, or NULL). 1 or 0. (One under a name drawn at random is not seen.)
 */
int vrel_ds_inprog_written(int dir, const char *target_leaf, const char *suffix);

/*
 * Removes the leftover at |leaf| in |dir| whatever target it belongs to (a name an item claims
 * for its target): returns what stood there (VREL_DS_INPROG_*; a leftover is gone after it, a
 * file a writer holds stays).
 */
int vrel_ds_inprog_remove_left(int dir, const char *leaf);

ZV_END_DECLS

#endif /* VREL_DS_INPROG_H */
