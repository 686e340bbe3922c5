/*
 * ZVLogBackendFile.h - log backend writing to a log file.
 *
 * Each message becomes the line "<time>: <message>\n" in the log file, the
 * time formatted "[MMM dd, yyyy HH:mm:ss]"; with logToStdout (the default)
 * the bare message also goes through NSLog. The file is rotated only when
 * it is opened: a file of at least logSizeBytesThreshold bytes is renamed
 * to "<path>.0" (replacing an older one) and a new file begins with the
 * header "Log created <time>\n------------------------------\n\n". So one
 * rotated file at most remains beside the log, and an open log may grow
 * beyond the threshold.
 *
 * Failures never reach the caller: a file that cannot be created, opened or
 * written is reported through NSLog, and messages then still go through
 * NSLog when logToStdout is set.
 *
 * Threads: writing and opening are serialised on the date formatter's
 * object lock; any thread may log.
 */
#ifndef ZVLOGBACKENDFILE_H
#define ZVLOGBACKENDFILE_H

#import <Foundation/Foundation.h>

#import "ZVLog.h"

/* Size from which an existing log file is rotated when opened (bytes). */
#define ZVLOG_FILE_DEFAULT_THRESHOLD 1048576ULL

ZV_EXPORT @interface ZVLogBackendFile : NSObject<ZVLogBackend> {
    NSString *_logPath;
    NSFileHandle *_logFile;
    NSDateFormatter *_logFormatter;
    unsigned long long _logSizeBytesThreshold;
    BOOL _logToStdout;
}

/* Path of the log given to openLogAtPath:, or nil. */
@property(copy) NSString *logPath;
/* The open log file, or nil. */
@property(retain) NSFileHandle *logFile;
/* Formats the time of each line: "[MMM dd, yyyy HH:mm:ss]". */
@property(retain) NSDateFormatter *logFormatter;
/* Rotation threshold (bytes); ZVLOG_FILE_DEFAULT_THRESHOLD by default. */
@property(assign) unsigned long long logSizeBytesThreshold;
/* Whether messages also go through NSLog; YES by default. */
@property(assign) BOOL logToStdout;

/* Defaults as above; no file open. */
- (id)init;

/*
 * Makes |path| the log: closes a file this backend has open, rotates or
 * creates the file (createOrRotateFileAtPath:) and opens it for appending
 * (openFileForWritingAtPath:).
 */
- (void)openLogAtPath:(NSString *)path;

/* rotateFileAtPath: when a file exists at |path|, else createFileAtPath:. */
- (void)createOrRotateFileAtPath:(NSString *)path;

/*
 * When the file at |path| has at least logSizeBytesThreshold bytes: removes
 * "<path>.0", renames the file to it and creates a new file. When the
 * rename fails the file is kept (and appended to), and NSLog says why.
 */
- (void)rotateFileAtPath:(NSString *)path;

/* Size of the file at |path| (bytes); 0 when its attributes cannot be read. */
- (unsigned long long)sizeForFileAtPath:(NSString *)path;

/*
 * Creates (or empties) the file at |path| with introMessageAsData as its
 * contents; on failure NSLog says "ZVLogBackendFile: error creating file at
 * <path>".
 */
- (void)createFileAtPath:(NSString *)path;

/* "Log created <time>\n------------------------------\n\n" as UTF-8. */
- (NSData *)introMessageAsData;

/* The current time through logFormatter. */
- (NSString *)currentTimeAsString;

/*
 * When no file is open: opens |path| for writing, moves to its end and
 * writes "\n\n". On failure NSLog says "ZVLogBackendFile: error opening log
 * file at \"<path>\" for writing".
 */
- (void)openFileForWritingAtPath:(NSString *)path;

/* Writes "<time>: <message>\n" to the file and |message| through NSLog (logToStdout). */
- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message;

/* Writes |message| through NSLog when logToStdout is set. */
- (void)logToStdout:(NSString *)message;

/*
 * Writes |text| as UTF-8 to the open file, if any. A failed write is
 * reported through NSLog and closes the file.
 */
- (void)logToLogs:(NSString *)text;

/* Drops the formatter and closes the file; dealloc calls it. */
- (void)finalization;

@end

#endif /* ZVLOGBACKENDFILE_H */
