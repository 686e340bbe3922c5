/*
 * ZVLog.h - the log of the SDK's classes.
 *
 * A ZVLog keeps up to 256 registered components, each a static record with
 * a four-letter label and a level. A message of level L for a component is
 * written when the component's level is at least L; it then reaches the
 * log's backend as "(<label>/<level name>) <text>". Levels: 0 "E" error,
 * 1 "W" warning, 2 "I" information, 3 "D" debug, 4 "DD", 5 "DDD"; any other
 * level is named "UNKNOWN".
 *
 * The transfer engine (ZVTransferEngine.h) points the engine's process
 * logger at this log, so its lines appear under the component VREL.
 *
 * Threads: any thread may log. Registration is serialised by the log's
 * object lock; level reads and writes are single atomic loads and stores.
 * Memory: manual reference counting.
 */
#ifndef ZVLOG_H
#define ZVLOG_H

#import <Foundation/Foundation.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Message levels. */
enum {
    ZVLogLevelError = 0,
    ZVLogLevelWarning = 1,
    ZVLogLevelInfo = 2,
    ZVLogLevelDebug = 3,
    ZVLogLevelDebug2 = 4,
    ZVLogLevelDebug3 = 5
};

/* Most components one log registers. */
#define ZVLOG_MAX_COMPONENTS 256

/*
 * One logging component: a static record that stays registered with the
 * first log that registers it, for the life of that log.
 */
typedef struct ZVLogComponent {
    int index;      /* its slot in the log that registered it; -1 until registered */
    char label[10]; /* label (four letters by convention), NUL-terminated */
    int level;      /* highest message level written; -1: the log's default level */
} ZVLogComponent;

/* The library's components (initial level in brackets). */
ZV_EXPORT extern ZVLogComponent ZL_GNRL; /* "GNRL" [2]: general SDK messages, log-layer errors */
ZV_EXPORT extern ZVLogComponent ZL_VREL; /* "VREL" [2]: lines of the engine's process logger */
ZV_EXPORT extern ZVLogComponent ZL_XFER; /* "XFER" [1]: the transfer engine class */
ZV_EXPORT extern ZVLogComponent ZL_SPEC; /* "SPEC" [1]: for applications; unused by the library */
ZV_EXPORT extern ZVLogComponent ZL_EARU; /* "EARU" [1]: decryption of protected files */

/*
 * Sets |component|'s level to |level|. For ZL_VREL it also sets the engine's
 * debug level: |level| - 2 above 1, else 0 (so "D" gives engine debug level
 * 1, "DD" 2, "DDD" 3), with the engine's logging on and its debug lines on
 * when that level is above 0. Nothing for a NULL |component|.
 */
ZV_EXPORT void ZVLogSetLevel(ZVLogComponent *component, int level);

ZV_END_DECLS

/* Where a log's finished messages go. */
@protocol ZVLogBackend <NSObject>
/* Writes |message| of |level| for |component| (already filtered and prefixed). */
- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message;
@end

ZV_EXPORT @interface ZVLog : NSObject {
    ZVLogComponent *_components[ZVLOG_MAX_COMPONENTS];
    int _numberOfComponents;
    int _defaultLevel;
    id<ZVLogBackend> _logBackend;
}

/* The backend (held strongly); it may be replaced while other threads log. */
@property(retain) id<ZVLogBackend> logBackend;
/* Components registered so far. */
@property(readonly) int numberOfComponents;
/* Level given at registration to components whose level is -1. */
@property(assign) int defaultLevel;

/*
 * The process-wide log, made at the first call with a ZVLogBackendNSLog
 * backend. Concurrent first calls get the same log.
 */
+ (ZVLog *)defaultLog;

/* A log writing to |backend| (retained; nil drops every message), default level -1. */
- (id)initWithLogBackend:(id<ZVLogBackend>)backend;

/*
 * Registers |component|: YES when it is now (or already was) registered.
 * When 256 components are registered it is refused with NO, and the backend
 * gets "(ZVLog) cannot register component '<label>', the maximum of 256
 * components has already been reached" for ZL_GNRL at level 0. NO for NULL.
 */
- (BOOL)registerComponent:(ZVLogComponent *)component;

/*
 * YES when |component|'s index is one of this log's slots; otherwise writes
 * "(ZVLog) invalid component with index <index> label: <label>" through
 * NSLog and returns NO.
 */
- (BOOL)validateComponent:(ZVLogComponent *)component;

/* The component in slot |index|, or NULL outside 0 .. numberOfComponents - 1. */
- (ZVLogComponent *)componentAtIndex:(int)index;

/* 256. */
- (int)maxComponents;

/* Sets the default level and the level of every registered component. */
- (void)setAllComponentsAtLevel:(int)level;

/*
 * Writes a message of |level| for |component| from |format| and its
 * arguments: registers the component when it is not registered (dropping
 * the message when that fails), drops the message when the component's
 * level is below |level|, else hands "(<label>/<level name>) <text>" to the
 * backend. The label is taken as text, never as part of a format.
 */
- (void)component:(ZVLogComponent *)component
            level:(int)level
              log:(NSString *)format, ... NS_FORMAT_FUNCTION(3, 4);

@end

#endif /* ZVLOG_H */
