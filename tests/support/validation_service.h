// A file-validation service on loopback for the validator's tests: it answers each POST with
// the reply set last, or with a refusal for the requests a rule picks, and keeps what it was
// sent.
//
//   zvtest::ValidationService svc;                        // http://127.0.0.1:<svc.port()>/
//   svc.reply(200, "");                                   // every request passes
//   svc.refuse("stop", "/b.txt", 403, R"({"error":{"code":7,"message":"no"}})");
//   svc.mute();                                           // requests get no answer at all
//   std::vector<zvtest::ValidationService::Seen> s = svc.seen();
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yajl/yajl_tree.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/tls_fixture.h"

namespace zvtest {

class ValidationService {
public:
    struct Seen {
        std::string method, path, content_type, body;
        std::string startstop, file; // the body's fields of these names ("" when missing)
    };

    ValidationService() : server_([this](int fd) { serve(fd); }) {}

    // Every request not refused by the rule below gets |status| with |body|.
    void reply(int status, const std::string &body) {
        std::lock_guard<std::mutex> g(lock_);
        status_ = status;
        body_ = body;
    }
    // Requests whose "startstop" is |startstop| and whose "file" ends with |file_suffix| get
    // |status| with |body|.
    void refuse(const std::string &startstop, const std::string &file_suffix, int status,
                const std::string &body) {
        std::lock_guard<std::mutex> g(lock_);
        refuse_kind_ = startstop;
        refuse_file_ = file_suffix;
        refuse_status_ = status;
        refuse_body_ = body;
    }
    // From now on every request is read and kept open without an answer, until the service
    // goes: a service that never answers.
    void mute() {
        std::lock_guard<std::mutex> g(lock_);
        mute_ = true;
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }

private:
    static std::string field(const std::string &json, const char *key) {
        yajl_val root = yajl_tree_parse(json.c_str(), nullptr, 0);
        const char *path[] = {key, nullptr};
        yajl_val v = root != nullptr ? yajl_tree_get(root, path, yajl_t_string) : nullptr;
        std::string out = v != nullptr ? YAJL_GET_STRING(v) : "";
        yajl_tree_free(root);
        return out;
    }

    static bool ends_with(const std::string &s, const std::string &suffix) {
        return s.size() >= suffix.size() &&
               s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    void serve(int fd) {
        std::string head = read_header_bytes(fd);
        Seen s;
        size_t sp = head.find(' ');
        size_t sp2 = head.find(' ', sp + 1);
        if (sp != std::string::npos && sp2 != std::string::npos) {
            s.method = head.substr(0, sp);
            s.path = head.substr(sp + 1, sp2 - sp - 1);
        }
        size_t length = 0;
        std::string lower = head;
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos)
            length = strtoul(head.c_str() + cl + 17, nullptr, 10);
        size_t ct = lower.find("\r\ncontent-type:");
        if (ct != std::string::npos) {
            size_t end = head.find("\r\n", ct + 2);
            s.content_type = head.substr(ct + 15, end - ct - 15);
            while (!s.content_type.empty() && s.content_type[0] == ' ')
                s.content_type.erase(0, 1);
        }
        char buf[4096];
        while (s.body.size() < length && wait_readable(fd, 10000)) {
            ssize_t n = recv(fd, buf, std::min(sizeof(buf), length - s.body.size()), 0);
            if (n <= 0)
                break;
            s.body.append(buf, (size_t)n);
        }
        s.startstop = field(s.body, "startstop");
        s.file = field(s.body, "file");
        std::string out;
        {
            std::lock_guard<std::mutex> g(lock_);
            seen_.push_back(s);
            if (mute_) {
                held_.fds.push_back(fd);
                return;
            }
            const bool refused = !refuse_kind_.empty() && s.startstop == refuse_kind_ &&
                                 ends_with(s.file, refuse_file_);
            const int status = refused ? refuse_status_ : status_;
            const std::string &body = refused ? refuse_body_ : body_;
            out = "HTTP/1.1 " + std::to_string(status) +
                  " Answer\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        }
        send_text(fd, out);
        close(fd);
    }

    std::mutex lock_;
    int status_ = 200;
    std::string body_;
    std::string refuse_kind_, refuse_file_;
    int refuse_status_ = 403;
    std::string refuse_body_;
    std::vector<Seen> seen_;
    bool mute_ = false;
    // The connections of unanswered requests, closed once the server's thread has ended.
    struct Held {
        std::vector<int> fds;
        ~Held() {
            for (int fd : fds)
                close(fd);
        }
    } held_;
    LoopbackServer server_; // last: its thread uses the members above
};

} // namespace zvtest
