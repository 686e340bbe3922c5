// Helpers for tests that look at what the process logger writes.
//
//   zvtest::LogCapture logs;          // callback logger collecting lines
//   ... code under test ...
//   EXPECT_EQ(logs.count("ERR open failed"), 1u);
//
//   zvtest::StderrCapture err;        // fd 2 redirected to a file
//   ... code under test ...
//   std::string text = err.stop();
//
//   zvtest::record_keys(line)         // the keys of a record's "key=value" fields
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_log.h"

namespace zvtest {

// Starts the logger in callback mode for its lifetime and keeps every line
// ("LVL text"). DBG lines are on unless |debug_lines| is false. Stops the
// logger on destruction. Only one may exist at a time.
class LogCapture {
public:
    explicit LogCapture(bool debug_lines = true) {
        current() = this;
        saved_dbg_ = zv_dbg_get();
        zv_dbg_set(debug_lines ? 1 : 0);
        init_rc_ = zv_log_init_function(&LogCapture::sink);
    }
    ~LogCapture() {
        zv_log_cleanup();
        zv_dbg_set(saved_dbg_);
        pthread_mutex_lock(&lock());
        current() = nullptr;
        pthread_mutex_unlock(&lock());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() {
        pthread_mutex_lock(&lock());
        std::vector<std::string> copy = lines_;
        pthread_mutex_unlock(&lock());
        return copy;
    }
    // True when some line contains |needle|.
    bool contains(const std::string &needle) { return count(needle) > 0; }
    // Number of lines containing |needle|.
    size_t count(const std::string &needle) {
        size_t n = 0;
        for (const auto &l : lines())
            n += l.find(needle) != std::string::npos;
        return n;
    }
    void clear() {
        pthread_mutex_lock(&lock());
        lines_.clear();
        pthread_mutex_unlock(&lock());
    }
    // What starting the callback logger returned (0 when it is this capture's).
    int init_rc() const { return init_rc_; }

private:
    static LogCapture *&current() {
        static LogCapture *c = nullptr;
        return c;
    }
    static pthread_mutex_t &lock() {
        static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        return m;
    }
    static void sink(const char *line) {
        pthread_mutex_lock(&lock());
        if (current())
            current()->lines_.push_back(line);
        pthread_mutex_unlock(&lock());
    }
    std::vector<std::string> lines_;
    int saved_dbg_ = 0;
    int init_rc_ = 0;
};

// The keys of the "key=value" fields of the log record |line|, in their order, as a reader
// splits the record: at blanks, where a double-quoted part runs to its closing quote and a
// backslash takes the next character with it (inside quotes or not). A word whose text before
// its first "=" is not a name (letters, digits, '_', '/', '.', '-') is no field.
inline std::vector<std::string> record_keys(const std::string &line) {
    std::vector<std::string> keys;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            i++;
        const size_t start = i;
        bool quoted = false;
        for (; i < line.size() && (quoted || line[i] != ' '); i++) {
            if (line[i] == '\\')
                i++;
            else if (line[i] == '"')
                quoted = !quoted;
        }
        const std::string word = line.substr(start, i - start);
        const size_t eq = word.find('=');
        if (eq == 0 || eq == std::string::npos)
            continue;
        const std::string key = word.substr(0, eq);
        if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789_/.-") == std::string::npos)
            keys.push_back(key);
    }
    return keys;
}

// Redirects standard error (descriptor 2) into a temporary file until stop()
// or destruction.
class StderrCapture {
public:
    StderrCapture() {
        const char *base = getenv("TMPDIR");
        path_ = std::string(base && *base ? base : "/tmp") + "/zvstderr.XXXXXX";
        int fd = mkstemp(path_.data());
        if (fd < 0)
            return;
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        stop();
        unlink(path_.c_str());
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Restores standard error and returns what was written meanwhile.
    std::string stop() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            text_ = read_all();
        }
        return text_;
    }
    // What was written so far, without stopping.
    std::string peek() const { return saved_ >= 0 ? read_all() : text_; }

private:
    std::string read_all() const {
        std::string out;
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0)
            return out;
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        close(fd);
        return out;
    }
    std::string path_;
    std::string text_;
    int saved_ = -1;
};

} // namespace zvtest
