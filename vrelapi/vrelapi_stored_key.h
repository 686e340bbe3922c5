/*
 * vrelapi_stored_key.h - the installation's stored private key, which the
 * SDK writes out for an application to log in with.
 *
 * The key is never part of the library: each installation has its own,
 * kept in the key file VRELAPI_STORED_KEY_FILE in the product tree's etc
 * folder (the folder that holds zevora.conf, zv_path_etc_dir). The file
 * holds a 1024-bit DSA private key in the traditional unencrypted PEM form
 * ("-----BEGIN DSA PRIVATE KEY-----", 12 lines), readable and writable by
 * its owner only (mode 0600).
 *
 * The install step that makes the key is vrelapi_stored_key_install; the
 * library runs it itself the first time the key is needed and the file is
 * absent (vrelapi_stored_key_load), so an installation whose etc folder is
 * writable by the application's user needs nothing more. An installation
 * whose etc folder is not writable then runs the install step once as a
 * user who may write there, and makes the file readable by the
 * application's user.
 *
 * Every file written here is complete before it appears under its name
 * (written to a hidden scratch file in the same folder, flushed, then
 * renamed) and never exists with wider permissions than 0600. Key texts
 * handed out are wiped when freed (vrelapi_stored_key_free). Nothing is
 * kept in memory between calls; any thread may call at any time, and two
 * processes installing at once end up with one key.
 */
#ifndef VRELAPI_STORED_KEY_H
#define VRELAPI_STORED_KEY_H

#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Name of the key file in the product tree's etc folder. */
#define VRELAPI_STORED_KEY_FILE "zevora-sdk-key.pem"

/* Largest key file read (bytes); a key of the stored form takes under 1 KiB. */
#define VRELAPI_STORED_KEY_MAX_FILE 16384

/*
 * Writes the path of the installation's key file (the etc folder of the
 * product tree found from the running executable, then
 * VRELAPI_STORED_KEY_FILE) into |out| of |size| bytes.
 * Returns 0; EINVAL for a NULL |out| or a |size| of 0; ENOENT when the
 * executable's path cannot be determined; EBUFFER when the path does not
 * fit (|out| is then emptied).
 */
ZV_EXPORT int vrelapi_stored_key_path(char *out, size_t size);

/*
 * The install step: when nothing stands at |path|, generates a new DSA key
 * and stores it there (mode 0600, complete before it appears). When a file
 * is already there, or another process installs its key first, that file
 * is kept as it is. Returns 0; EINVAL for a NULL or empty |path|; the
 * system's error of creating, writing or renaming the file (ENOENT for a
 * missing folder, EACCES for one that may not be written), logged with the
 * path; EINTERNAL1 when the key cannot be generated.
 */
ZV_EXPORT int vrelapi_stored_key_install(const char *path);

/*
 * Reads the key stored at |path| into |*pem|: its PEM text without the
 * final line end (free it with vrelapi_stored_key_free). An absent file is
 * installed first (vrelapi_stored_key_install).
 * Returns 0; EINVAL for NULL arguments or a file that does not hold an
 * unencrypted DSA private key; EFBIG for a file above
 * VRELAPI_STORED_KEY_MAX_FILE bytes; EISDIR for something that is not a
 * regular file; the install step's errors; the system's error of opening
 * or reading the file; ENOMEM. Failures are logged with the path.
 */
ZV_EXPORT int vrelapi_stored_key_load(const char *path, char **pem);

/*
 * Writes |text| to |path|, replacing whatever stands there (a symbolic
 * link is replaced, not written through), with mode 0600 from the start:
 * the file appears under |path| only when complete and flushed. Returns 0;
 * EINVAL for NULL arguments or an empty |path|; the system's error (ENOENT
 * for a missing folder, EACCES, ENOSPC, ...); on failure |path| is as it
 * was and no scratch file remains.
 */
ZV_EXPORT int vrelapi_stored_key_write(const char *path, const char *text);

/* Wipes and frees a key text from vrelapi_stored_key_load. NULL is ignored. */
ZV_EXPORT void vrelapi_stored_key_free(char *pem);

ZV_END_DECLS

#endif /* VRELAPI_STORED_KEY_H */
