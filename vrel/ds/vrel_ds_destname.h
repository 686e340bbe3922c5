/*
 * vrel_ds_destname.h - destination names: where the name of an item starts
 * in a source path (sender), the receiver's check of a name that arrives
 * from the peer, and the local target path built from it.
 *
 * A request names each item by the part of its source path that is
 * recreated under the destination. The sender finds where that part starts
 * (locate_destname_offset) and copies it (make_destname); the receiver
 * checks the name (vrel_ds_destname_check) and turns it into its target
 * path (make_destpath) according to what its destination is. Paths are at
 * most 4,096 bytes with their terminator (the system's PATH_MAX).
 *
 * Names from the peer. A name is text the peer chose, so the receiver
 * takes it only through vrel_ds_destname_check: a name holding a NUL, CR or
 * LF, a name that fills the whole path buffer, a name holding a ".."
 * component anywhere (also one that would fold away, as in "a/../b"), and an
 * absolute name (a drive prefix such as "C:", a network prefix "//" or
 * "\\", a URI) are refused with VREL_ERR_ILLEGAL_PATH_CHARS, which the
 * receiver answers with VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH ("illegal
 * characters in path"). What passes is given back canonical and relative
 * to the destination: a single leading '/' (the sender's form for a
 * top-level source such as "/data") is dropped, backslashes become '/'. The
 * resulting target path is then checked against the docroot by the
 * receiver's docroot checks.
 *
 * Threads: nothing is kept between calls.
 */
#ifndef VREL_DS_DESTNAME_H
#define VREL_DS_DESTNAME_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of a destination name or target path buffer (bytes, terminator included). */
#define VREL_DS_PATH_SIZE 4096

/* Types of an existing destination (|dpath_ftype|). */
#define VREL_DS_FT_FILE 1
#define VREL_DS_FT_DIR 2
#define VREL_DS_FT_OTHER 3

/*
 * The receiver's target-directory check record (built by the session's path
 * checks; the data-session record holds it from |dpath| to |create_dir|).
 */
typedef struct vrel_ds_destinfo {
    char *dpath;             /* destination path under check (not owned) */
    int32_t several_sources; /* 1: a directory is required because of several sources */
    int32_t must_ftype;      /* required type: 0 none, 2 directory, 3 a link kept as a link */
    int32_t dpath_exists;    /* 1 when the destination exists */
    int32_t dpath_ftype;     /* type of the existing destination: 1 file, 2 directory, 3 other */
    int32_t mk_hierarchy;    /* 1: missing destination directories are created */
    int32_t create_dir;      /* 1: the single destination directory is created */
    int32_t created_levels;  /* directories this session created: |dpath| and its parents */
    /* How the local ones were made (the folder each was made in, its name and identity), so
     * that a session that fails to open takes back those very folders; NULL: none noted.
     * Owned: vrel_ds_session_forget_targetdir releases it. */
    struct vrel_ds_made_dirs *made;
} vrel_ds_destinfo_t;

/*
 * The byte offset at which the destination name starts in the source path
 * |path|: 0 for a path of length 1 (or NULL); trailing '/' ignored; the
 * position after the last '/' before the last component (the first
 * character is not examined, so "/data" gives 0); with a local docroot in
 * the engine record (not a URI) that is longer than that offset, the
 * docroot's length; a path "X:/..." gives 2 and "X:..." 1 when nothing else
 * applied. Logs "leaf offset of srcpath %s = %lld" at debug level 1.
 */
uint64_t locate_destname_offset(const char *path);

/* As locate_destname_offset with the docroot given (NULL or "" for none). */
ZV_EXPORT uint64_t vrel_ds_destname_offset(const char *path, const char *docroot);

/*
 * Copies |path| from |offset| into |out| (4,096 bytes), cut to 4,096 -
 * |offset| bytes with its terminator. An offset beyond the path gives "".
 * Returns 0; EBUFFER when the name was cut; EINVAL for NULL arguments.
 */
int make_destname(char *out, const char *path, uint64_t offset);

/*
 * Checks the name |name| of |wire_len| bytes as it arrived from the peer
 * and writes its canonical relative form into |out| (|size| bytes, at most
 * 4,096 used). Returns 0; VREL_ERR_ILLEGAL_PATH_CHARS for a refused name
 * (see the top; logged with the reason); EINVAL for NULL arguments.
 */
ZV_EXPORT int vrel_ds_destname_check(const char *name, size_t wire_len, char *out, size_t size);

/* Where make_destpath places a received name (the form of its first step). */
typedef enum vrel_ds_dest_form {
    VREL_DS_DEST_NAME,     /* the received name as it came */
    VREL_DS_DEST_INTO_DIR, /* below the destination, a directory */
    VREL_DS_DEST_ITSELF    /* the destination itself (the one file) */
} vrel_ds_dest_form_t;

/* The form make_destpath gives a name under the destination |info| (not a file-pair list). */
vrel_ds_dest_form_t vrel_ds_dest_form(const vrel_ds_destinfo_t *info);

/*
 * The local target path of the received |name| (already checked; NULL gives
 * "") under the destination |info|, into |out| (4,096 bytes):
 *  - form: with |info->must_ftype| 2, into a directory when the destination
 *    is a directory or |mk_hierarchy| or |create_dir| is set, else the name;
 *    otherwise, for an existing destination, into a directory (type 2), the
 *    destination itself (type 1; other types log "destinfo->exists_ftype %d
 *    [== %d? or %d?]" and use the name); for a missing one the destination
 *    itself when its path is not empty, else the name;
 *  - |pairs| set: the destination and the name joined (zv_path_append; the
 *    destination "/" roots the name);
 *  - into a directory: the destination, "/" unless it ends with one, the
 *    name without one leading '/';
 *  - a path holding "://" is copied through the URI filter without user
 *    information and query.
 * Logs "destpath is %s" at debug level 1. Returns 0; EBUFFER when the path
 * does not fit (|out| then holds ""); EINVAL for NULL |out| or |info|.
 */
int make_destpath(char *out, const char *name, const vrel_ds_destinfo_t *info, int pairs);

ZV_END_DECLS

#endif /* VREL_DS_DESTNAME_H */
