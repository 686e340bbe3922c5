/*
 * ZVEarUtils.mm - decryption of files that sessions stored encrypted at rest.
 *
 * Walks give every entry its own autorelease pool, so that a tree of many
 * files does not pile up temporaries; an error made inside such a pool is
 * retained across its release and handed out autoreleased.
 */
#import "ZVEarUtils.h"

#include <sys/stat.h>

#import "ZVLog.h"
#include "vrelapi_unprotect.h"

NSString *const ZVEarUtilsErrorDomain = @"com.zevora.sdk.ZVEarUtils";

namespace {

NSString *const kProtectedExtension = @"zevora-env";
NSString *const kStringsTable = @"ZevoraLocalizable";

/* The text for |key| in the strings table; the key itself when the table lacks it. */
NSString *localized(NSString *key) {
    NSBundle *bundle = [NSBundle mainBundle];
    NSString *text =
        bundle != nil ? [bundle localizedStringForKey:key value:@"" table:kStringsTable] : nil;
    return [text length] > 0 ? text : key;
}

/*
 * Whether anything, a dangling symbolic link included, stands at |path|: a
 * walk must never replace what is there.
 */
bool something_at(NSString *path) {
    const char *p = [path UTF8String];
    struct stat st;
    return p != NULL && *p != '\0' && lstat(p, &st) == 0;
}

bool is_protected_name(NSString *path) {
    return [[path pathExtension] isEqualToString:kProtectedExtension];
}

/* Hands an error made inside |pool| to the caller, past the pool's release. */
BOOL fail_out_of_pool(NSAutoreleasePool *pool, NSError *local, NSError **error) {
    [local retain];
    [pool release];
    if (error != NULL)
        *error = [local autorelease];
    else
        [local release];
    return NO;
}

} // namespace

/* Writes a message of level |lvl| under ZL_EARU. */
// clang-format off
#define EARU_LOG(lvl, ...) [[ZVLog defaultLog] component:&ZL_EARU level:(lvl) log:__VA_ARGS__]
// clang-format on

@implementation ZVEarUtils

+ (BOOL)decryptPath:(NSString *)path
         passphrase:(NSString *)passphrase
              error:(NSError **)error
    didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block {
    BOOL isDirectory = NO;
    if ([[NSFileManager defaultManager] fileExistsAtPath:path isDirectory:&isDirectory] &&
        isDirectory)
        return [self decryptDirectory:path passphrase:passphrase error:error didDecryptBlock:block];
    return [self decryptFile:path passphrase:passphrase error:error didDecryptBlock:block];
}

+ (BOOL)decryptFile:(NSString *)path
         passphrase:(NSString *)passphrase
              error:(NSError **)error
    didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block {
    if (!is_protected_name(path)) {
        NSError *local = nil;
        [self populateInvalidZevoraEnvError:&local forSrc:path];
        EARU_LOG(ZVLogLevelError, @"Decrypt failed: %@", local);
        if (error != NULL)
            *error = local;
        return NO;
    }
    return [self decryptFile:path
                 destination:[path stringByDeletingPathExtension]
                  passphrase:passphrase
                       error:error
             didDecryptBlock:block];
}

+ (BOOL)decryptFile:(NSString *)source
        destination:(NSString *)destination
         passphrase:(NSString *)passphrase
              error:(NSError **)error
    didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block {
    EARU_LOG(ZVLogLevelInfo, @"Decrypting '%@' to '%@'....", source, destination);
    int code =
        vrelapi_unprotect([source UTF8String], [destination UTF8String], [passphrase UTF8String]);
    if (code != VRELAPI_UNPROTECT_OK) {
        NSError *local = nil;
        [self populateError:&local forCode:code];
        EARU_LOG(ZVLogLevelError, @"Decrypt failed: %@", local);
        if (error != NULL)
            *error = local;
        return NO;
    }
    EARU_LOG(ZVLogLevelInfo, @"Success");
    NSError *removal = nil;
    if (![[NSFileManager defaultManager] removeItemAtPath:source error:&removal])
        EARU_LOG(ZVLogLevelWarning, @"Error deleting encrypted file '%@' after decryption: %@",
                 source, [removal localizedFailureReason]);
    if (block != nil)
        block(source);
    return YES;
}

+ (BOOL)decryptDirectory:(NSString *)directory
              passphrase:(NSString *)passphrase
                   error:(NSError **)error {
    return [self decryptDirectory:directory passphrase:passphrase error:error didDecryptBlock:nil];
}

+ (BOOL)decryptDirectory:(NSString *)directory
              passphrase:(NSString *)passphrase
                   error:(NSError **)error
         didDecryptBlock:(ZVEarUtilsDidDecryptBlock)block {
    EARU_LOG(ZVLogLevelDebug, @"Enumerating directory: %@", directory);
    NSFileManager *fm = [NSFileManager defaultManager];
    BOOL isDirectory = NO;
    NSDirectoryEnumerator *entries = nil;
    if ([fm fileExistsAtPath:directory isDirectory:&isDirectory] && isDirectory)
        entries = [fm enumeratorAtPath:directory];
    if (entries == nil) {
        /* A tree that cannot be read is not one whose files were all decrypted. */
        NSError *local = nil;
        [self populateError:&local forCode:VRELAPI_UNPROTECT_SRC_FAIL];
        EARU_LOG(ZVLogLevelError, @"Cannot enumerate directory '%@': %@", directory, local);
        if (error != NULL)
            *error = local;
        return NO;
    }
    for (;;) {
        NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
        NSString *relative = [entries nextObject];
        if (relative == nil) {
            [pool release];
            break;
        }
        NSString *path = [directory stringByAppendingPathComponent:relative];
        if (![self shouldSkipFile:path]) {
            NSError *local = nil;
            if (![self decryptPath:path passphrase:passphrase error:&local didDecryptBlock:block])
                return fail_out_of_pool(pool, local, error);
        }
        [pool release];
    }
    return YES;
}

+ (BOOL)shouldSkipFile:(NSString *)path {
    BOOL isDirectory = NO;
    if ([[NSFileManager defaultManager] fileExistsAtPath:path isDirectory:&isDirectory] &&
        isDirectory) {
        EARU_LOG(ZVLogLevelDebug, @"Skipping '%@', path is a directory", path);
        return YES;
    }
    if (!is_protected_name(path)) {
        EARU_LOG(ZVLogLevelDebug, @"Skipping '%@', path is not encrypted", path);
        return YES;
    }
    if (something_at([path stringByDeletingPathExtension])) {
        EARU_LOG(ZVLogLevelDebug, @"Skipping '%@', decrypted counterpart is present", path);
        return YES;
    }
    return NO;
}

+ (BOOL)fileIsEncryptedContent:(NSString *)path {
    return [self fileIsEncryptedWithNoDecryptedCounterpart:path];
}

+ (BOOL)fileIsEncryptedWithNoDecryptedCounterpart:(NSString *)path {
    BOOL isDirectory = NO;
    if (![[NSFileManager defaultManager] fileExistsAtPath:path isDirectory:&isDirectory] ||
        isDirectory)
        return NO;
    return is_protected_name(path) && !something_at([path stringByDeletingPathExtension]);
}

+ (BOOL)directoryHasEncryptedContent:(NSString *)directory {
    EARU_LOG(ZVLogLevelDebug, @"Checking path for encrypted content: %@", directory);
    NSDirectoryEnumerator *entries = [[NSFileManager defaultManager] enumeratorAtPath:directory];
    BOOL found = NO;
    while (!found) {
        NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
        NSString *relative = [entries nextObject];
        if (relative == nil) {
            [pool release];
            break;
        }
        found = [self
            fileIsEncryptedWithNoDecryptedCounterpart:[directory
                                                          stringByAppendingPathComponent:relative]];
        [pool release];
    }
    return found;
}

+ (BOOL)populateError:(NSError **)error forCode:(int)code {
    if (error == NULL || code == VRELAPI_UNPROTECT_OK)
        return NO;
    NSString *key;
    switch (code) {
    case VRELAPI_UNPROTECT_DST_FAIL:
        key = @"could not open destination file for writing";
        break;
    case VRELAPI_UNPROTECT_SRC_FAIL:
        key = @"could not open source file";
        break;
    case VRELAPI_UNPROTECT_CORRUPT:
        key = @"file corrupt";
        break;
    case VRELAPI_UNPROTECT_BAD_PASS:
        key = @"bad passphrase";
        break;
    default:
        key = @"internal error";
        break;
    }
    NSDictionary *info = [NSDictionary dictionaryWithObject:localized(key)
                                                     forKey:NSLocalizedDescriptionKey];
    *error = [NSError errorWithDomain:ZVEarUtilsErrorDomain code:code userInfo:info];
    return YES;
}

+ (BOOL)populateInvalidZevoraEnvError:(NSError **)error forSrc:(NSString *)src {
    if (error == NULL)
        return NO;
    NSString *format = localized(@"File '%@' does not end in '.zevora-env'");
    NSDictionary *info = [NSDictionary dictionaryWithObject:[NSString stringWithFormat:format, src]
                                                     forKey:NSLocalizedDescriptionKey];
    *error = [NSError errorWithDomain:ZVEarUtilsErrorDomain
                                 code:ZVEarUtilsErrorInternal
                             userInfo:info];
    return YES;
}

@end
