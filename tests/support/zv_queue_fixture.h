// Helpers shared by the queue, pool, memory-pool and synchroniser tests: a
// one-shot latch (and, through zv_log_fixture.h, the log capture).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"

namespace zvtest {

// A gate that threads wait on until it is opened once.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace zvtest
