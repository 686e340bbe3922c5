/*
 * ZVPlinxPrivateKey.mm - writes the installation's stored private key.
 */
#import "ZVPlinxPrivateKey.h"

#include <string.h>

#import "ZVLog.h"
#include "vrelapi_stored_key.h"
#include "zv_dispatch.h"
#include "zv_errors.h"
#include "zv_path.h"

namespace {

ZVPlinxPrivateKey *g_shared_key = nil;
zv_dispatch_once_t g_shared_key_once = 0;

void make_shared_key(void *) {
    g_shared_key = [[ZVPlinxPrivateKey alloc] init];
}

/* The installation's key file, or nil when it cannot be located. */
NSString *installation_key_file() {
    char path[ZV_PATH_MAX];
    int rc = vrelapi_stored_key_path(path, sizeof(path));
    if (rc != 0) {
        [[ZVLog defaultLog] component:&ZL_GNRL
                                level:ZVLogLevelError
                                  log:@"Cannot locate the installation's key file (error %d)", rc];
        return nil;
    }
    return [NSString stringWithUTF8String:path];
}

/* An autoreleased error for the system code |code| concerning |path|. */
NSError *posix_error(int code, NSString *what, NSString *path) {
    char buf[128];
    NSString *reason =
        [NSString stringWithUTF8String:zv_platform_errstr_inline(code, buf, sizeof(buf))];
    NSString *text = [NSString stringWithFormat:@"%@ '%@': %@", what, path, reason];
    NSDictionary *info =
        [NSDictionary dictionaryWithObjectsAndKeys:text, NSLocalizedDescriptionKey, reason,
                                                   NSLocalizedFailureReasonErrorKey, path,
                                                   NSFilePathErrorKey, nil];
    return [NSError errorWithDomain:NSPOSIXErrorDomain code:code userInfo:info];
}

} // namespace

@implementation ZVPlinxPrivateKey

@synthesize path = _path;
@synthesize passphrase = _passphrase;
@synthesize keyFile = _keyFile;

+ (ZVPlinxPrivateKey *)sharedKey {
    zv_dispatch_once_f(&g_shared_key_once, nullptr, make_shared_key);
    return g_shared_key;
}

- (id)init {
    return [self initWithKeyFile:installation_key_file()];
}

- (id)initWithKeyFile:(NSString *)keyFile {
    self = [super init];
    if (self != nil) {
        _path = nil;
        _passphrase = @"";
        _keyFile = [keyFile copy];
    }
    return self;
}

- (void)dealloc {
    [_path release];
    [_passphrase release];
    [_keyFile release];
    [super dealloc];
}

- (BOOL)writeToDisk:(NSString *)path error:(NSError **)error {
    [self setPath:path];
    NSString *keyFile = [self keyFile];
    const char *target = [path UTF8String];
    if (target == NULL || *target == '\0') {
        if (error != NULL)
            *error = posix_error(EINVAL, @"Cannot write the key to", path != nil ? path : @"");
        return NO;
    }
    if (keyFile == nil) {
        if (error != NULL)
            *error = posix_error(ENOENT, @"Cannot read the installation's key for", path);
        return NO;
    }
    char *pem = NULL;
    int rc = vrelapi_stored_key_load([keyFile UTF8String], &pem);
    if (rc != 0) {
        [[ZVLog defaultLog]
            component:&ZL_GNRL
                level:ZVLogLevelError
                  log:@"Cannot read the stored key from '%@' (error %d)", keyFile, rc];
        if (error != NULL)
            *error = posix_error(rc, @"Cannot read the stored key from", keyFile);
        return NO;
    }
    rc = vrelapi_stored_key_write(target, pem);
    vrelapi_stored_key_free(pem);
    if (rc != 0) {
        [[ZVLog defaultLog] component:&ZL_GNRL
                                level:ZVLogLevelError
                                  log:@"Cannot write the stored key to '%@' (error %d)", path, rc];
        if (error != NULL)
            *error = posix_error(rc, @"Cannot write the key to", path);
        return NO;
    }
    return YES;
}

@end
