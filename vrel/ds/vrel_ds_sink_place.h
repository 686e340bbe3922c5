/*
 * vrel_ds_sink_place.h - where a received item acts on the local file system:
 * the receiver's root held open, the folders open beneath it, and each item's
 * place (a folder held open and a name in it).
 *
 * The rule. The receiver holds a descriptor of its root (a server's docroot, a
 * client's destination folder, vrel_ds_receiver_root; "/" where no root
 * applies) and resolves each target's folder once, beneath it (zv_beneath.h),
 * when the item is decided. From then until the item is freed every operation
 * on the target - the open or creation of the file, the in-progress file and
 * the resume record beside it, the rename into place, the removal of a failed
 * file, its times, owner, mode and metadata, the folder's own times - is made
 * relative to that folder's descriptor with the last component alone, and
 * never through a link in that component unless the decision followed it (a
 * target that is a link inside the root: its place is then what the link led
 * to). A link swapped in on the way later, by the peer or by anyone else,
 * changes nothing the receiver acts on, and nothing outside the root is
 * named.
 *
 * The folder table. Items in one folder share its descriptor: a folder is
 * opened once while items act in it and kept idle afterwards (at most
 * VREL_DS_SINK_IDLE_DIRS, the least recently used closed first). A folder is
 * keyed by the name it was resolved by, below the root. The next item by the
 * same name takes it only while the name still leads to it: the name is
 * resolved again beneath the root (one lookup, no folder opened for good) and
 * the folder taken when it has the held folder's device and inode. An entry
 * whose folder someone moved, removed or replaced since is dropped from the
 * table (items still acting in it keep it until they are freed) and the item
 * is decided afresh: it goes where the name leads now (made anew with |mk|),
 * or fails with the lookup's code (ENOENT, ENOTDIR, EDOCROOT, ELOOP). The
 * root itself is taken as held. The session's own
 * changes to what a name leads to are links it makes: before a link item acts
 * (vrel_ds_sink_root_busy) it is refused while an item of the session still
 * acts in a folder at or below the link's name, and once it acted the idle
 * folders there are dropped (vrel_ds_sink_root_forget). An item already
 * decided keeps the folder it was decided in, whatever is renamed or relinked
 * after.
 *
 * Descriptors: one per folder in which an item is in flight (items are bounded
 * by the receiver's queues), plus at most VREL_DS_SINK_IDLE_DIRS idle ones,
 * plus the root's; a place that followed a link holds one of its own, and a
 * folder dropped while items act in it stays open until the last is freed.
 *
 * Targets being written. An item that writes a file claims its target's name
 * (vrel_ds_place_claim) from its decision to its end: another item of the
 * session that names the same target meanwhile is told it is busy, whether a
 * resume record would keep them apart or not.
 *
 * Threads: the task thread places items and frees them; the event thread and
 * the data threads read a live item's descriptors, and the event thread lets
 * go of a finished file's claim. The table and the claims have one lock (a
 * leaf, "sink folder table").
 */
#ifndef VREL_DS_SINK_PLACE_H
#define VREL_DS_SINK_PLACE_H

#include <stddef.h>
#include <stdint.h>

#include "zv_beneath.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Idle folders a root keeps open at most. */
#define VREL_DS_SINK_IDLE_DIRS 32

typedef struct vrel_ds_sink_root vrel_ds_sink_root_t;
typedef struct vrel_ds_sink_dir vrel_ds_sink_dir_t;

/* Where an item acts: a folder held open and a name in it. A zeroed place is no place. */
typedef struct vrel_ds_place {
    vrel_ds_sink_dir_t *dir;         /* the folder, or NULL */
    char leaf[ZV_BENEATH_NAME_SIZE]; /* the name in it ("." for the folder itself) */
    uint32_t writing;                /* 1 while it holds its name as a target being written */
} vrel_ds_place_t;

/*
 * Opens the receiver's root |path| (links on its way followed: the user's or
 * the node's own choice) into |*out|, with the current folder noted for
 * relative targets. Returns 0; the open's error; ENOMEM; EINVAL.
 */
int vrel_ds_sink_root_open(const char *path, vrel_ds_sink_root_t **out);

/*
 * Closes the root: its idle folders at once, the folders still held when
 * their last place is released. NULL is ignored.
 */
void vrel_ds_sink_root_close(vrel_ds_sink_root_t *root);

/*
 * The place of the target |path| (a local path as the session names it):
 * its folder, resolved beneath the root by the part of |path| below the root
 * (or below the root's resolved path), taken from the table while the name
 * still leads to it, else opened, with |mk| making the missing folders
 * (NULL: none), and its last component.
 * Returns 0 with |*out| (release it); EDOCROOT when |path| does not lie below
 * the root or a link on its way leads out; the codes of zv_beneath_place.
 */
int vrel_ds_sink_place(vrel_ds_sink_root_t *root, const char *path, zv_beneath_mk_t *mk,
                       vrel_ds_place_t *out);

/*
 * The place of what the link |path| leads to, its chain followed beneath the
 * root (zv_beneath_follow); the folder is held by this place alone. Returns
 * as zv_beneath_follow (ENOENT when the chain ends in nothing).
 */
int vrel_ds_sink_place_follow(vrel_ds_sink_root_t *root, const char *path, vrel_ds_place_t *out);

/* Lets go of the place's folder and of its claim (zeroes the place). A zeroed or NULL place is
 * ignored. */
void vrel_ds_place_release(vrel_ds_place_t *place);

/*
 * Claims the place's name as the target an item of the session writes now: one writer per
 * target within the session, with or without a resume record. The name is held by the
 * folder's identity (device and inode, whatever name it was resolved by) and the last
 * component, until vrel_ds_place_unclaim or the place's release. Returns 0 (also for a claim
 * the place holds already); EBUSY while another place of the root holds that name; EINVAL for
 * no place.
 */
int vrel_ds_place_claim(vrel_ds_place_t *place);

/* Lets go of the place's claim; nothing when it holds none. */
void vrel_ds_place_unclaim(vrel_ds_place_t *place);

/* The descriptor of the place's folder; -1 for no place. */
int vrel_ds_place_fd(const vrel_ds_place_t *place);

/*
 * 1 when an item of the session holds a place in a folder at or below the
 * target |path| (by the names the folders were resolved by), else 0.
 */
int vrel_ds_sink_root_busy(vrel_ds_sink_root_t *root, const char *path);

/* Closes the idle folders at or below the target |path|: what that name leads to changed. */
void vrel_ds_sink_root_forget(vrel_ds_sink_root_t *root, const char *path);

/* Folders refused a session's root keeps at most (the oldest forgotten first). */
#define VREL_DS_SINK_REFUSED_DIRS 64

/*
 * Notes that the folder |path| (a target as the session names it) could not
 * be made because the system refused it (|err|: EACCES or EPERM): what the
 * peer sends below it finds its folder missing, and that refusal is the
 * cause (vrel_ds_sink_root_refused_above). Other errors are not noted.
 */
void vrel_ds_sink_root_refuse(vrel_ds_sink_root_t *root, const char *path, int err);

/*
 * The folder noted refused that lies above the target |path| (its name as
 * noted into |folder|, |size| bytes, cut to fit): returns the error it was
 * refused with; 0 when none is noted (|folder| then "").
 */
int vrel_ds_sink_root_refused_above(vrel_ds_sink_root_t *root, const char *path, char *folder,
                                    size_t size);

/* Closes all the idle folders (descriptors ran out). NULL is ignored. */
void vrel_ds_sink_root_drop_idle(vrel_ds_sink_root_t *root);

/* Folders the root holds open (held and idle; the root's own not counted). */
size_t vrel_ds_sink_root_dirs(vrel_ds_sink_root_t *root);

ZV_END_DECLS

#endif /* VREL_DS_SINK_PLACE_H */
