/*
 * ZVEarUtils.h - decryption of files that sessions stored encrypted at rest.
 *
 * Such files carry the suffix ".zevora-env". ZVEarUtils decrypts single
 * files and whole directory trees: each encrypted file becomes the plain
 * file of the same name without the suffix, beside it, and the encrypted
 * file is removed once the plain file is complete and in place. A failed
 * decryption leaves both the encrypted file and whatever stood at the plain
 * name unchanged (vrelapi_unprotect.h). Files whose plain counterpart
 * already exists are left alone by the directory walk.
 *
 * Failures come back as NSError values in ZVEarUtilsErrorDomain with the
 * codes of vrelapi_unprotect (ZVEarUtilsError below); their localised
 * description is the key of the table below looked up in the main bundle's
 * strings table "ZevoraLocalizable", the key itself when the table lacks it.
 *
 *   code  description key
 *   1     "internal error" (any code outside 2-5, too)
 *   2     "could not open destination file for writing"
 *   3     "could not open source file"
 *   4     "file corrupt"
 *   5     "bad passphrase"
 *   1     "File '%@' does not end in '.zevora-env'" (filled with the path)
 *
 * Everything logs under the component ZL_EARU. The operations keep no
 * state; several threads may decrypt at once, each its own files.
 * Memory: manual reference counting; errors come back autoreleased.
 */
#ifndef ZVEARUTILS_H
#define ZVEARUTILS_H

#import <Foundation/Foundation.h>

#include "zv_defs.h"

/* Error domain of the errors made here. */
ZV_EXPORT extern NSString *const ZVEarUtilsErrorDomain;

/* Error codes in ZVEarUtilsErrorDomain (the results of vrelapi_unprotect). */
enum {
    ZVEarUtilsErrorInternal = 1,     /* unexpected at-rest result; also the wrong suffix */
    ZVEarUtilsErrorDestination = 2,  /* the plain file cannot be written */
    ZVEarUtilsErrorSource = 3,       /* the encrypted file cannot be opened or read */
    ZVEarUtilsErrorCorrupt = 4,      /* the encrypted file is not in the at-rest format */
    ZVEarUtilsErrorBadPassphrase = 5 /* the pass phrase does not unlock it */
};

/* Called with the path of each encrypted file after it was decrypted and removed. */
typedef void (^ZVEarUtilsDidDecryptBlock)(NSString *encryptedPath);

ZV_EXPORT @interface ZVEarUtils : NSObject

/*
 * Decrypts |path|: a directory with decryptDirectory:passphrase:error:
 * didDecryptBlock:, anything else with decryptFile:passphrase:error:
 * didDecryptBlock:. YES on success; NO with |*error| set (when |error| is
 * not NULL) on failure.
 */
+ (BOOL)decryptPath:(NSString *)path
         passphrase:(NSString *)passphrase
              error:(NSError **)error
    didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block;

/*
 * Decrypts the encrypted file |path| to |path| without its ".zevora-env"
 * extension (decryptFile:destination:passphrase:error:didDecryptBlock:).
 * A path without that extension is left alone: NO with the wrong-suffix
 * error (code 1).
 */
+ (BOOL)decryptFile:(NSString *)path
         passphrase:(NSString *)passphrase
              error:(NSError **)error
    didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block;

/*
 * Decrypts |source| into |destination| (created or replaced) with
 * |passphrase|. On success removes |source| (a failed removal is logged at
 * level 1 and does not fail the call), then calls |block| (when given) with
 * |source| and returns YES. On failure returns NO with the error for
 * vrelapi_unprotect's code; |source| and |destination| are unchanged.
 */
+ (BOOL)decryptFile:(NSString *)source
        destination:(NSString *)destination
         passphrase:(NSString *)passphrase
              error:(NSError **)error
    didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block;

/* decryptDirectory:passphrase:error:didDecryptBlock: without a block. */
+ (BOOL)decryptDirectory:(NSString *)directory
              passphrase:(NSString *)passphrase
                   error:(NSError **)error;

/*
 * Walks every entry below |directory| in the order the directory
 * enumerator delivers them and decrypts each one that shouldSkipFile: does
 * not skip (decryptPath:passphrase:error:didDecryptBlock:). The first
 * failure ends the walk: NO with its error; files decrypted before stay
 * decrypted. YES after the last entry.
 */
+ (BOOL)decryptDirectory:(NSString *)directory
              passphrase:(NSString *)passphrase
                   error:(NSError **)error
         didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block;

/*
 * NO only for an encrypted file (extension "zevora-env", not a directory)
 * whose plain counterpart does not exist; YES (logged at level 3) for a
 * directory, an encrypted file with its counterpart present, and any other
 * file.
 */
+ (BOOL)shouldSkipFile:(NSString *)path;

/* fileIsEncryptedWithNoDecryptedCounterpart:. */
+ (BOOL)fileIsEncryptedContent:(NSString *)path;

/*
 * YES when |path| exists and is not a directory, its extension is
 * "zevora-env", and nothing exists at |path| without that extension.
 */
+ (BOOL)fileIsEncryptedWithNoDecryptedCounterpart:(NSString *)path;

/*
 * YES at the first entry below |directory| for which
 * fileIsEncryptedWithNoDecryptedCounterpart: holds; NO when there is none.
 */
+ (BOOL)directoryHasEncryptedContent:(NSString *)directory;

/*
 * Stores a new error for |code| into |*error| and returns YES; NO (nothing
 * stored) for a NULL |error| or a |code| of 0.
 */
+ (BOOL)populateError:(NSError **)error forCode:(int)code;

/*
 * Stores the wrong-suffix error (code 1, "File '<src>' does not end in
 * '.zevora-env'") into |*error| and returns YES; NO for a NULL |error|.
 */
+ (BOOL)populateInvalidZevoraEnvError:(NSError **)error forSrc:(NSString *)src;

@end

#endif /* ZVEARUTILS_H */
