// Helpers shared by the queue, pool, memory-pool and synchroniser tests:
// a capture of the process logger's lines and a one-shot latch.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zv_log.h"

namespace zvtest {

// Routes every log line of the process (DBG included) into memory. Each test
// runs in its own process, so starting it once per test is enough.
class LogCapture {
public:
    static void start() {
        zv_log_init_function(&LogCapture::sink);
        zv_log_set(1);
        zv_dbg_set(1);
        clear();
    }

    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(state().mu);
        return state().lines;
    }

    // Number of captured lines that contain |text|.
    static size_t count(const std::string &text) {
        std::lock_guard<std::mutex> g(state().mu);
        return static_cast<size_t>(
            std::count_if(state().lines.begin(), state().lines.end(),
                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }

    static void clear() {
        std::lock_guard<std::mutex> g(state().mu);
        state().lines.clear();
    }

private:
    struct State {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    static State &state() {
        static State s;
        return s;
    }
    static void sink(const char *line) {
        std::lock_guard<std::mutex> g(state().mu);
        state().lines.emplace_back(line);
    }
};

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
