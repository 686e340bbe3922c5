/*
 * ZVLogBackendFile.mm - log backend writing to a log file.
 *
 * NSFileHandle raises on failed writes (a full disk, a closed descriptor);
 * those exceptions are caught here, so that logging never ends the caller.
 */
#import "ZVLogBackendFile.h"

#include <fcntl.h>
#include <unistd.h>

@interface ZVLogBackendFile ()
- (void)closeLogFile;
@end

@implementation ZVLogBackendFile

@synthesize logPath = _logPath;
@synthesize logFile = _logFile;
@synthesize logFormatter = _logFormatter;
@synthesize logSizeBytesThreshold = _logSizeBytesThreshold;
@synthesize logToStdout = _logToStdout;

- (id)init {
    self = [super init];
    if (self != nil) {
        _logSizeBytesThreshold = ZVLOG_FILE_DEFAULT_THRESHOLD;
        _logToStdout = YES;
        _logFormatter = [[NSDateFormatter alloc] init];
        [_logFormatter setFormatterBehavior:NSDateFormatterBehavior10_4];
        [_logFormatter setDateFormat:@"[MMM dd, yyyy HH:mm:ss]"];
    }
    return self;
}

- (void)dealloc {
    [self finalization];
    [_logPath release];
    [super dealloc];
}

- (void)finalization {
    [_logFormatter release];
    _logFormatter = nil;
    [self closeLogFile];
}

- (void)closeLogFile {
    NSFileHandle *file = _logFile;
    _logFile = nil;
    if (file == nil)
        return;
    @try {
        [file closeFile];
    } @catch (id exception) {
        /* Nothing more can be done about a descriptor that will not close. */
    }
    [file release];
}

- (void)openLogAtPath:(NSString *)path {
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    @synchronized(_logFormatter) {
        self.logPath = path;
        /*
         * A file still open here would keep receiving the lines, also when it
         * is the one this call rotates away.
         */
        [self closeLogFile];
        if (path != nil) {
            [self createOrRotateFileAtPath:path];
            [self openFileForWritingAtPath:path];
        }
    }
    [pool release];
}

- (void)createOrRotateFileAtPath:(NSString *)path {
    if ([[NSFileManager defaultManager] fileExistsAtPath:path])
        [self rotateFileAtPath:path];
    else
        [self createFileAtPath:path];
}

- (void)rotateFileAtPath:(NSString *)path {
    if ([self sizeForFileAtPath:path] < _logSizeBytesThreshold)
        return;
    NSFileManager *fm = [NSFileManager defaultManager];
    NSString *rotated = [path stringByAppendingString:@".0"];
    [fm removeItemAtPath:rotated error:NULL]; /* usually there is none */
    NSError *error = nil;
    if (![fm moveItemAtPath:path toPath:rotated error:&error]) {
        /* Creating the file now would empty it: keep the log and append to it. */
        NSLog(@"ZVLogBackendFile: error rotating log file at \"%@\": %@", path,
              [error localizedDescription]);
        return;
    }
    [self createFileAtPath:path];
}

- (unsigned long long)sizeForFileAtPath:(NSString *)path {
    NSDictionary *attributes = [[NSFileManager defaultManager] attributesOfItemAtPath:path
                                                                                error:NULL];
    return attributes != nil ? [attributes fileSize] : 0;
}

- (void)createFileAtPath:(NSString *)path {
    if (![[NSFileManager defaultManager] createFileAtPath:path
                                                 contents:[self introMessageAsData]
                                               attributes:nil])
        NSLog(@"ZVLogBackendFile: error creating file at %@", path);
}

- (NSData *)introMessageAsData {
    NSString *intro =
        [NSString stringWithFormat:@"Log created %@\n------------------------------\n\n",
                                   [self currentTimeAsString]];
    return [intro dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
}

- (NSString *)currentTimeAsString {
    return [_logFormatter stringFromDate:[NSDate date]];
}

- (void)openFileForWritingAtPath:(NSString *)path {
    if (_logFile != nil)
        return;
    /* Opened here, close-on-exec: the handle's own open would leave the log to every program
       the application starts. */
    int fd = open([path fileSystemRepresentation], O_WRONLY | O_CLOEXEC);
    NSFileHandle *file = fd < 0 ? nil
                                : [[[NSFileHandle alloc] initWithFileDescriptor:fd
                                                                 closeOnDealloc:YES] autorelease];
    if (file == nil) {
        if (fd >= 0)
            close(fd);
        NSLog(@"ZVLogBackendFile: error opening log file at \"%@\" for writing", path);
        return;
    }
    _logFile = [file retain];
    @try {
        [file seekToEndOfFile];
    } @catch (id exception) {
        /* Not seekable (a pipe, a device): it is written where it stands. */
    }
    [self logToLogs:@"\n\n"];
}

- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message {
    (void)component;
    (void)level;
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    @synchronized(_logFormatter) {
        NSString *line =
            [NSString stringWithFormat:@"%@: %@\n", [self currentTimeAsString], message];
        [self logToStdout:message];
        [self logToLogs:line];
    }
    [pool release];
}

- (void)logToStdout:(NSString *)message {
    if (_logToStdout)
        NSLog(@"%@", message);
}

- (void)logToLogs:(NSString *)text {
    if (_logFile == nil || text == nil)
        return;
    NSData *data = [text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    @try {
        [_logFile writeData:data];
    } @catch (NSException *exception) {
        /* Reported once: a file that failed stays closed until the next open. */
        NSLog(@"ZVLogBackendFile: error writing log file at \"%@\": %@", _logPath,
              [exception reason]);
        [self closeLogFile];
    } @catch (id other) {
        NSLog(@"ZVLogBackendFile: error writing log file at \"%@\": %@", _logPath, other);
        [self closeLogFile];
    }
}

@end
