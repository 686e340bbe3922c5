/*
 * vrelapi_unprotect.h - decryption of files that a session stored encrypted
 * at rest (the ".zevora-env" files) back into plain files.
 *
 * The plain text never appears at the destination piece by piece: it is
 * written to a hidden scratch file beside the destination, flushed to the
 * device, given the source's permission bits and only then renamed over
 * the destination. So a failure (wrong pass phrase, corrupt or cut source,
 * full disk) leaves the destination as it was, an existing plain file
 * included, and the source is never changed.
 *
 * Decryptions share no state: several may run at the same time, each on
 * its own files.
 */
#ifndef VRELAPI_UNPROTECT_H
#define VRELAPI_UNPROTECT_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Suffix of the names of files stored encrypted at rest. */
#define VRELAPI_PROTECTED_SUFFIX ".zevora-env"

/* Results of vrelapi_unprotect. */
typedef enum vrelapi_unprotect_result {
    VRELAPI_UNPROTECT_OK = 0,       /* the destination holds the plain text */
    VRELAPI_UNPROTECT_INTERNAL = 1, /* the at-rest layer answered unexpectedly */
    VRELAPI_UNPROTECT_DST_FAIL = 2, /* the destination cannot be written */
    VRELAPI_UNPROTECT_SRC_FAIL = 3, /* the source cannot be opened or read; memory ran out */
    VRELAPI_UNPROTECT_CORRUPT = 4,  /* the source is not in the at-rest format */
    VRELAPI_UNPROTECT_BAD_PASS = 5  /* the pass phrase does not unlock the source */
} vrelapi_unprotect_result_t;

/*
 * Decrypts the file |src|, stored encrypted at rest (its key-blob chain in
 * its trailer or in its side file |src| + ".zev-meta"), with |pass_phrase|
 * into the plain file |dst|, which is created or replaced. |dst| receives
 * the permission bits of |src| (set-id and sticky bits dropped) and is owned
 * by the caller; a symbolic link at |dst| is replaced, never written
 * through. |src| is left as it is: removing it is the caller's choice.
 *
 * Returns a vrelapi_unprotect_result_t, each failure logged once:
 *  - VRELAPI_UNPROTECT_BAD_PASS "vrelapi: Passphrase doesn't match" (also
 *    for a NULL |pass_phrase|);
 *  - VRELAPI_UNPROTECT_CORRUPT "vrelapi: File is corrupt <src>";
 *  - VRELAPI_UNPROTECT_SRC_FAIL "vrelapi: File <src> open failure: <system
 *    message>" (also for a NULL or empty |src|), "vrelapi: Read failed"
 *    when the source's data ends early or a read fails, "vrelapi: Memory
 *    allocation failure";
 *  - VRELAPI_UNPROTECT_DST_FAIL "vrelapi: Cannot open file <dst> for
 *    writing" when the scratch file cannot be made beside |dst| (missing or
 *    read-only folder, NULL or empty |dst|, |dst| naming a folder) or cannot
 *    replace |dst|; "vrelapi: Cannot open file <dst> for writing: it is the
 *    source" when |dst| names |src| itself (or another name of its file);
 *    "vrelapi: Write failed" when writing, flushing or closing the plain
 *    text fails (a full disk, a file size limit);
 *  - VRELAPI_UNPROTECT_INTERNAL "vrelapi: Internal error: <src>".
 * On every failure |dst| is untouched and no scratch file is left behind.
 */
ZV_EXPORT int vrelapi_unprotect(const char *src, const char *dst, const char *pass_phrase);

ZV_END_DECLS

#endif /* VRELAPI_UNPROTECT_H */
