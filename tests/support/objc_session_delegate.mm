#import "support/objc_session_delegate.h"

#include <Block.h>

#include <algorithm>
#include <mutex>

namespace {

struct Call {
    std::string name;
    bool on_caller;
};

struct RecorderState {
    std::mutex mutex;
    std::vector<Call> calls;
    pthread_t caller = pthread_self();
    ZVRecordingHook hook = nil;
};

} // namespace

@implementation ZVRecordingDelegate

- (id)init {
    self = [super init];
    if (self != nil)
        _state = new RecorderState();
    return self;
}

- (void)dealloc {
    RecorderState *s = static_cast<RecorderState *>(_state);
    if (s->hook != nil)
        Block_release(s->hook);
    delete s;
    [super dealloc];
}

- (void)record:(const std::string &)name {
    RecorderState *s = static_cast<RecorderState *>(_state);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->calls.push_back({name, pthread_equal(pthread_self(), s->caller) != 0});
}

- (void)setCallerThread:(pthread_t)thread {
    RecorderState *s = static_cast<RecorderState *>(_state);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->caller = thread;
}

- (void)setDataStartHook:(ZVRecordingHook)hook {
    RecorderState *s = static_cast<RecorderState *>(_state);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->hook != nil)
        Block_release(s->hook);
    s->hook = hook != nil ? Block_copy(hook) : (ZVRecordingHook)NULL;
}

- (void)sessionWillStart:(ZVAbstractVrelSession *)session {
    (void)session;
    [self record:"willStart"];
}

- (void)sessionWillStartData:(ZVAbstractVrelSession *)session {
    [self record:"willStartData"];
    RecorderState *s = static_cast<RecorderState *>(_state);
    ZVRecordingHook hook = nil;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        hook = s->hook;
    }
    if (hook != nil)
        hook(session);
}

- (void)sessionWillStartFile:(ZVAbstractVrelSession *)session {
    (void)session;
    [self record:"willStartFile"];
}

- (void)sessionProgressDidChange:(ZVAbstractVrelSession *)session {
    (void)session;
    [self record:"progress"];
}

- (void)sessionWillStopFile:(ZVAbstractVrelSession *)session {
    (void)session;
    [self record:"willStopFile"];
}

- (void)sessionDidEndData:(ZVAbstractVrelSession *)session {
    (void)session;
    [self record:"didEndData"];
}

- (void)sessionWillStop:(ZVAbstractVrelSession *)session {
    (void)session;
    [self record:"willStop"];
}

- (void)sessionDidEnd:(ZVAbstractVrelSession *)session state:(NSInteger)state {
    (void)session;
    [self record:"didEnd:" + std::to_string(state)];
}

- (std::vector<std::string>)calls {
    RecorderState *s = static_cast<RecorderState *>(_state);
    std::lock_guard<std::mutex> lock(s->mutex);
    std::vector<std::string> out;
    for (const Call &c : s->calls)
        out.push_back(c.name);
    return out;
}

- (std::vector<std::string>)names {
    std::vector<std::string> all = [self calls];
    all.erase(std::remove(all.begin(), all.end(), std::string("progress")), all.end());
    return all;
}

- (size_t)countOf:(const std::string &)name {
    std::vector<std::string> all = [self calls];
    return static_cast<size_t>(std::count(all.begin(), all.end(), name));
}

- (bool)onCaller:(const std::string &)name {
    RecorderState *s = static_cast<RecorderState *>(_state);
    std::lock_guard<std::mutex> lock(s->mutex);
    for (const Call &c : s->calls)
        if (c.name == name && !c.on_caller)
            return false;
    return true;
}

- (bool)offCaller:(const std::string &)name {
    RecorderState *s = static_cast<RecorderState *>(_state);
    std::lock_guard<std::mutex> lock(s->mutex);
    for (const Call &c : s->calls)
        if (c.name == name && !c.on_caller)
            return true;
    return false;
}

@end

@implementation ZVEndOnlyDelegate

- (void)sessionDidEnd:(ZVAbstractVrelSession *)session state:(NSInteger)state {
    (void)session;
    (void)state;
    __atomic_add_fetch(&_ends, 1, __ATOMIC_ACQ_REL);
}

- (int)ends {
    return __atomic_load_n(&_ends, __ATOMIC_ACQUIRE);
}

@end
