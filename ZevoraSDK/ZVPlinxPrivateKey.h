/*
 * ZVPlinxPrivateKey.h - writes the installation's stored private key to a
 * file, for a session to log in with (ZVVrelSessionParameters'
 * privateKeyFilename and privateKeyPassphrase take the values of |path|
 * and |passphrase|).
 *
 * The key is not part of the library: it is read from the installation's
 * key file (vrelapi_stored_key.h), which the library makes with a new DSA
 * key the first time it is needed and absent. The file written by
 * writeToDisk:error: is readable by its owner only (mode 0600) from the
 * moment it appears. The key text is read when it is written and not kept.
 *
 * Failures come back as NSError values in NSPOSIXErrorDomain with the
 * system's error code, the path in NSFilePathErrorKey and a description
 * naming the path and the reason.
 *
 * Threads: sharedKey may be called from any thread; one instance's path
 * is set without a lock, so give each thread that writes its own instance
 * or serialise the writes. Memory: manual reference counting.
 */
#ifndef ZVPLINXPRIVATEKEY_H
#define ZVPLINXPRIVATEKEY_H

#import <Foundation/Foundation.h>

#include "zv_defs.h"

ZV_EXPORT @interface ZVPlinxPrivateKey : NSObject {
    NSString *_path;
    NSString *_passphrase;
    NSString *_keyFile;
}

/* Where the key was last written (or asked to be), nil before. */
@property(copy) NSString *path;
/* Pass phrase of the written key: the empty string (the stored key has none). */
@property(readonly) NSString *passphrase;
/* The installation's key file read by writeToDisk:error:, nil when it cannot be located. */
@property(readonly) NSString *keyFile;

/* The one instance, made at the first call (concurrent first calls get the same one). */
+ (ZVPlinxPrivateKey *)sharedKey;

/* |path| nil, |passphrase| "", |keyFile| the installation's (vrelapi_stored_key_path). */
- (id)init;

/* As init, reading the key from |keyFile| instead of the installation's key file. */
- (id)initWithKeyFile:(NSString *)keyFile;

/*
 * Sets |path| to |path|, then writes the stored key text (PEM, UTF-8, no
 * final line end) to it, replacing what stands there, with mode 0600 from
 * the start. The key file is installed first when absent. Returns YES;
 * NO with |*error| set (when |error| is not NULL) when the key cannot be
 * read or installed (e.g. ENOENT: no key file could be located; EINVAL:
 * the key file holds no usable key) or the file cannot be written (e.g.
 * ENOENT for a folder that does not exist); the file at |path| is then as
 * it was.
 */
- (BOOL)writeToDisk:(NSString *)path error:(NSError **)error;

@end

#endif /* ZVPLINXPRIVATEKEY_H */
