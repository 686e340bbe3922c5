#import "support/objc_test_support.h"

#include <pthread.h>

#include <vector>

// GNUstep and the Objective-C runtime keep class tables, thread records and
// caches for the life of the process, and their frames stop the fast stack
// unwinder; leak checking in sanitizer builds leaves whatever they allocated
// alone. (So it cannot see a leaked object of ours either: suites check the
// releases that matter through dealloc probes.)
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libobjc.so\nleak:libgnustep-base.so\n";
}

namespace {

struct entry {
    ZVLogComponent *component;
    int level;
    std::string message;
};

struct backend_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<entry> entries;
};

} // namespace

@implementation ZVTestLogBackend

- (id)init {
    self = [super init];
    if (self != nil)
        _state = new backend_state();
    return self;
}

- (void)dealloc {
    delete static_cast<backend_state *>(_state);
    if (_deallocFlag != nullptr)
        _deallocFlag->store(true);
    [super dealloc];
}

- (void)setDeallocFlag:(std::atomic<bool> *)flag {
    _deallocFlag = flag;
}

- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message {
    auto *s = static_cast<backend_state *>(_state);
    std::string text = zvtest::str(message);
    pthread_mutex_lock(&s->lock);
    s->entries.push_back(entry{component, level, text});
    pthread_mutex_unlock(&s->lock);
}

- (NSUInteger)count {
    auto *s = static_cast<backend_state *>(_state);
    pthread_mutex_lock(&s->lock);
    NSUInteger n = s->entries.size();
    pthread_mutex_unlock(&s->lock);
    return n;
}

- (std::string)messageAt:(NSUInteger)index {
    auto *s = static_cast<backend_state *>(_state);
    pthread_mutex_lock(&s->lock);
    std::string m = index < s->entries.size() ? s->entries[index].message : std::string();
    pthread_mutex_unlock(&s->lock);
    return m;
}

- (int)levelAt:(NSUInteger)index {
    auto *s = static_cast<backend_state *>(_state);
    pthread_mutex_lock(&s->lock);
    int l = index < s->entries.size() ? s->entries[index].level : -100;
    pthread_mutex_unlock(&s->lock);
    return l;
}

- (ZVLogComponent *)componentAt:(NSUInteger)index {
    auto *s = static_cast<backend_state *>(_state);
    pthread_mutex_lock(&s->lock);
    ZVLogComponent *c = index < s->entries.size() ? s->entries[index].component : NULL;
    pthread_mutex_unlock(&s->lock);
    return c;
}

- (NSUInteger)countContaining:(const std::string &)needle {
    auto *s = static_cast<backend_state *>(_state);
    pthread_mutex_lock(&s->lock);
    NSUInteger n = 0;
    for (const entry &e : s->entries)
        n += e.message.find(needle) != std::string::npos;
    pthread_mutex_unlock(&s->lock);
    return n;
}

@end

@implementation ZVDeallocProbe

- (id)initWithFlag:(std::atomic<bool> *)flag {
    self = [super init];
    if (self != nil)
        _flag = flag;
    return self;
}

- (void)dealloc {
    if (_flag != nullptr)
        _flag->store(true);
    [super dealloc];
}

@end
