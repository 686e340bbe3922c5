/*
 * zv_beneath.h - names resolved beneath a folder held open.
 *
 * A root is opened once, and every name below it is looked up from the root's
 * descriptor, so that no symbolic link met on the way - one in place when a
 * name was checked, or one swapped in since - takes an operation outside it.
 * A caller acts through what it is handed: a descriptor of the folder a name
 * lies in and the name's last component, relative to that descriptor
 * (openat, mkdirat, unlinkat, renameat, utimensat, fchownat ...). The
 * descriptor keeps naming the folder it was opened on, whatever is renamed or
 * relinked later, so no name is resolved twice.
 *
 * Resolution. A name is relative to the root ("" and "." are the root itself).
 * The kernel resolves it where it can: openat2 with RESOLVE_BENEATH |
 * RESOLVE_NO_MAGICLINKS (probed once per process). Where
 * it cannot - a kernel without openat2, or a name through an absolute link,
 * which RESOLVE_BENEATH refuses whatever it names - the name is walked one
 * component at a time from the root's descriptor (openat with O_PATH |
 * O_NOFOLLOW), and a link met on the way is followed only while its text
 * stays beneath the root: a relative text from the link's own folder (a ".."
 * never climbs above the root), an absolute one only when it begins with the
 * root's resolved path. ".." is taken physically, from the folder a link
 * led to, as the kernel takes it, and only back to the folder the walk came
 * from. The walk holds one descriptor whatever the depth (the folders it
 * passed are remembered by device and inode), makes a missing folder only in
 * one it has just found still beneath the root (climbing ".." by descriptor
 * to the root, as many levels as it came down), takes back one made in a
 * folder that left the root meanwhile, and hands back only a folder found
 * beneath the root when it returns, as openat2 checks at the end of its own
 * resolution.
 *
 * What remains: a folder another local user moves out of the root after that
 * last check (or between a check and the mkdirat it guards, when the folder
 * made there is taken back) is where its descriptor then leads. Nothing is
 * resolved through that descriptor but one last component, never through a
 * link, so no name a peer sent leads anywhere: only the mover chose that
 * place, one that user can write to both sides of. A peer can make links and
 * folders beneath the root but moves no folder. Keeping a folder for longer
 * is the caller's to check again.
 *
 * Errors: EDOCROOT for a name that leads out of the root (a link's text, a
 * ".." above it, an absolute name, a /proc magic link, a folder on the way
 * moved out of it); ELOOP for a chain of more than 40 links; ENOENT or
 * ENOTDIR for a missing or non-folder component; EAGAIN for a folder on the
 * way moved elsewhere beneath the root meanwhile; ENAMETOOLONG; otherwise the
 * system's error (EMFILE and ENFILE among them: a resolution needs two or
 * three descriptors at most). Nothing is opened, made or changed outside the
 * root in any case.
 *
 * Threads: a root may be used from several threads at once (it is only
 * read); the probe is process-wide and atomic.
 */
#ifndef ZV_BENEATH_H
#define ZV_BENEATH_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Size of a last-component buffer (bytes, terminator included). */
#define ZV_BENEATH_NAME_SIZE 256

/* Most symbolic links followed while resolving one name. */
#define ZV_BENEATH_MAX_LINKS 40

/* A folder held open as the root of the names below it. */
typedef struct zv_beneath_root {
    int fd;                      /* O_PATH | O_DIRECTORY descriptor of the root; -1 when closed */
    char real[ZV_FILE_PATH_MAX]; /* the root's absolute, link-free path when it was opened */
} zv_beneath_root_t;

/* Folders a resolution makes where they are missing (NULL: none is made). */
typedef struct zv_beneath_mk {
    mode_t mode; /* mode of a folder made (before the umask) */
    /* Called for each folder made, by the descriptor of the folder it was made in and its
     * name; a non-zero result stops the resolution with that code. May be NULL. */
    int (*made)(int dir_fd, const char *name, void *arg);
    void *arg; /* handed to |made| */
    int count; /* folders made (added to; the caller zeroes it) */
} zv_beneath_mk_t;

/*
 * Opens the folder |path| as a root into |root|, following links on its way
 * (the root is the caller's own choice, the names below it are not), and
 * notes its resolved path. Returns 0; the system's error of the open
 * (ENOTDIR when it is no folder); EINVAL for NULL arguments.
 */
int zv_beneath_root_open(zv_beneath_root_t *root, const char *path);

/*
 * Makes the folder open on |fd| a root into |root| (the root takes the
 * descriptor, also on failure), noting its resolved path: a folder resolved
 * beneath another root becomes the root of the names below it. Returns 0;
 * ENOTDIR; the system's error; EINVAL.
 */
int zv_beneath_root_adopt(zv_beneath_root_t *root, int fd);

/* Closes the root (fd -1). A closed or NULL root is ignored. */
void zv_beneath_root_close(zv_beneath_root_t *root);

/*
 * Opens the folder |rel| beneath |root| into |*fd|: read-only as a directory
 * (O_RDONLY | O_DIRECTORY | O_CLOEXEC), or as a path descriptor (O_PATH) where
 * it may be searched but not read; the caller closes it. With |mk| the
 * missing folders on the way are made (mkdirat, then |mk->made|). Returns 0
 * or a code of the top.
 */
int zv_beneath_open_dir(const zv_beneath_root_t *root, const char *rel, zv_beneath_mk_t *mk,
                        int *fd);

/*
 * The place of |rel| beneath |root|: the folder it lies in, opened as
 * zv_beneath_open_dir opens one (|mk| as there), into |*dir_fd|, and its last
 * component into |leaf| (|size| bytes). Nothing of the last component is
 * looked at. |rel| naming the root itself gives the root and ".". Returns 0
 * (the caller closes |*dir_fd|); ENAMETOOLONG for a last component that does
 * not fit |leaf|; a code of the top.
 */
int zv_beneath_place(const zv_beneath_root_t *root, const char *rel, zv_beneath_mk_t *mk,
                     int *dir_fd, char *leaf, size_t size);

/*
 * The place of what the symbolic link |rel| leads to beneath |root|, its
 * chain followed while it stays beneath (into |*dir_fd| and |leaf| as
 * zv_beneath_place gives them): the place of the first thing on the chain
 * that is no link. |rel| that is no link gives its own place. Returns 0;
 * ENOENT (with no descriptor) when the chain ends in nothing; EDOCROOT when it
 * leads out; ELOOP; a code of the top.
 */
int zv_beneath_follow(const zv_beneath_root_t *root, const char *rel, int *dir_fd, char *leaf,
                      size_t size);

/*
 * The name of |path| below the folder |base| into |rel| (|size| bytes), both
 * taken absolute and canonical (zv_path.h), a relative one below |cwd| (NULL:
 * the current folder); "" when |path| names |base| itself. Nothing is looked
 * at on the file system. Returns 0; EDOCROOT when |path| does not lie below
 * |base| component by component; ENAMETOOLONG; EINVAL.
 */
int zv_beneath_rel(const char *base, const char *path, const char *cwd, char *rel, size_t size);

/*
 * The place of the absolute |path| beneath the folder |base|, opened for the
 * call: as zv_beneath_follow with |follow| (a final link followed while it
 * stays beneath), else as zv_beneath_place without folders to make. The
 * folder's descriptor goes into |*dir_fd| (the caller closes it), the last
 * component into |leaf|. 0 or an errno (EDOCROOT: not below |base|).
 */
int zv_beneath_path_place(const char *base, const char *path, int follow, int *dir_fd, char *leaf,
                          size_t size);

/*
 * Sets the access and modification times |ts| (as utimensat takes them) of the
 * folder or file open on |fd|, also one opened as a path descriptor (O_PATH):
 * through its /proc/self/fd entry, which names that very object. 0 or the
 * system's error.
 */
int zv_beneath_futimens(int fd, const struct timespec ts[2]);

/*
 * Gives the object named |from| in the folder |from_dir| the name |to| in the
 * folder |to_dir|, never over a name standing there: renameat2 with
 * RENAME_NOREPLACE; where the file system has no such rename, a second name
 * made with linkat (which replaces nothing either) and the first one then
 * removed. Neither name is followed through a link. Returns 0; EEXIST when
 * something stands at |to| (both names left as they are); the system's error
 * otherwise (a folder on a file system without RENAME_NOREPLACE cannot be
 * linked: EPERM), with |from| left where it was.
 */
int zv_beneath_rename_new(int from_dir, const char *from, int to_dir, const char *to);

/*
 * Tests only: with |on| non-zero every name is walked as on a kernel without
 * openat2; 0 goes back to the probe's answer. Process-wide.
 */
void zv_beneath_force_walk(int on);

ZV_END_DECLS

#endif /* ZV_BENEATH_H */
