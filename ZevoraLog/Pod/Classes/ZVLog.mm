/*
 * ZVLog.mm - the log of the SDK's classes.
 *
 * Component records are shared with every thread that logs: their index and
 * level are read and written with atomic loads and stores, and a
 * registration publishes the level before the index, and the slot before
 * the count, so a reader that sees one sees the other.
 */
#import "ZVLog.h"

#include <string.h>

#import "ZVLogBackendNSLog.h"
#include "zv_dispatch.h"
#include "zv_log.h"
#include "zvlog_internal.h"

ZVLogComponent ZL_GNRL = {-1, "GNRL", 2};
ZVLogComponent ZL_VREL = {-1, "VREL", 2};
ZVLogComponent ZL_XFER = {-1, "XFER", 1};
ZVLogComponent ZL_SPEC = {-1, "SPEC", 1};
ZVLogComponent ZL_EARU = {-1, "EARU", 1};

namespace {

ZVLog *g_default_log = nil;
zv_dispatch_once_t g_default_log_once = 0;

int load_int(const int *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void store_int(int *p, int value) {
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
}

const char *level_name(int level) {
    static const char *const names[] = {"E", "W", "I", "D", "DD", "DDD"};
    return level >= 0 && level < (int)(sizeof(names) / sizeof(names[0])) ? names[level] : "UNKNOWN";
}

/* Length of a label that may fill its whole field without a terminator. */
int label_length(const ZVLogComponent *component) {
    return (int)strnlen(component->label, sizeof(component->label));
}

void make_default_log(void *) {
    ZVLogBackendNSLog *backend = [[ZVLogBackendNSLog alloc] init];
    g_default_log = [[ZVLog alloc] initWithLogBackend:backend];
    [backend release];
}

/* The engine's debug level, as the flat API's log-level setter applies it. */
void set_engine_log_level(int level) {
    zv_log_set(1);
    zv_dbg_set(level > 0);
    zv_dbg_set_all(level);
}

} // namespace

@implementation ZVLog

@synthesize logBackend = _logBackend;
@synthesize defaultLevel = _defaultLevel;

+ (ZVLog *)defaultLog {
    zv_dispatch_once_f(&g_default_log_once, nullptr, make_default_log);
    return g_default_log;
}

- (id)init {
    return [self initWithLogBackend:nil];
}

- (id)initWithLogBackend:(id<ZVLogBackend>)backend {
    self = [super init];
    if (self != nil) {
        _logBackend = [backend retain];
        _numberOfComponents = 0;
        _defaultLevel = -1;
    }
    return self;
}

- (void)dealloc {
    [_logBackend release];
    [super dealloc];
}

- (int)numberOfComponents {
    return load_int(&_numberOfComponents);
}

- (int)maxComponents {
    return ZVLOG_MAX_COMPONENTS;
}

- (BOOL)registerComponent:(ZVLogComponent *)component {
    if (component == NULL)
        return NO;
    if (load_int(&component->index) != -1)
        return YES;
    @synchronized(self) {
        /* Checked again under the lock: two first messages may race here. */
        if (load_int(&component->index) != -1)
            return YES;
        if (_numberOfComponents < ZVLOG_MAX_COMPONENTS) {
            int slot = _numberOfComponents;
            _components[slot] = component;
            if (load_int(&component->level) == -1)
                store_int(&component->level, _defaultLevel);
            store_int(&component->index, slot);
            store_int(&_numberOfComponents, slot + 1);
            return YES;
        }
    }
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    NSString *message =
        [NSString stringWithFormat:@"(ZVLog) cannot register component '%.*s', the maximum of %d "
                                   @"components has already been reached",
                                   label_length(component), component->label, ZVLOG_MAX_COMPONENTS];
    [self.logBackend component:&ZL_GNRL level:ZVLogLevelError log:message];
    [pool release];
    return NO;
}

- (BOOL)validateComponent:(ZVLogComponent *)component {
    if (component == NULL)
        return NO;
    int index = load_int(&component->index);
    if (index >= 0 && index < self.numberOfComponents)
        return YES;
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    NSLog(@"(ZVLog) invalid component with index %i label: %.*s", index, label_length(component),
          component->label);
    [pool release];
    return NO;
}

- (ZVLogComponent *)componentAtIndex:(int)index {
    if (index < 0 || index >= self.numberOfComponents)
        return NULL;
    return _components[index];
}

- (void)setAllComponentsAtLevel:(int)level {
    @synchronized(self) {
        _defaultLevel = level;
        for (int i = 0; i < _numberOfComponents; i++)
            store_int(&_components[i]->level, level);
    }
}

- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)format, ... {
    if (component == NULL || format == nil)
        return;
    if (load_int(&component->index) == -1 && ![self registerComponent:component])
        return;
    if (load_int(&component->level) < level)
        return;
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    va_list ap;
    va_start(ap, format);
    NSString *text = [[NSString alloc] initWithFormat:format arguments:ap];
    va_end(ap);
    /* The caller's text is expanded on its own: a label never acts as a format. */
    NSString *message = [NSString stringWithFormat:@"(%.*s/%s) %@", label_length(component),
                                                   component->label, level_name(level), text];
    [text release];
    [self.logBackend component:component level:level log:message];
    [pool release];
}

@end

void ZVLogSetLevel(ZVLogComponent *component, int level) {
    if (component == NULL)
        return;
    store_int(&component->level, level);
    if (component == &ZL_VREL)
        set_engine_log_level(level > 1 ? level - 2 : 0);
}

void log_callback(const char *line) {
    if (line == NULL)
        return;
    int level = line[0] == 'D'   ? ZVLogLevelDebug
                : line[0] == 'E' ? ZVLogLevelError
                                 : ZVLogLevelInfo;
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    @try {
        [[ZVLog defaultLog] component:&ZL_VREL level:level log:@"%s", line];
    } @catch (id exception) {
        /* The engine's C++ caller must never see it; the line is lost. */
        NSLog(@"(ZVLog) an engine log line was dropped: %@", exception);
    }
    [pool release];
}
