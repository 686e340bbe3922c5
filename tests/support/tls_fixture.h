// Loopback TLS and proxy helpers for the socket-class tests.
//
//   zvtest::TestCA ca("Test Root");                    // made at run time
//   auto leaf = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
//   leaf.write(dir, "server");                          // server.pem, server.key
//   zvtest::LoopbackServer srv([&](int fd) { ... });    // 127.0.0.1, any port
//   zvtest::ConnectProxy proxy({"HTTP/1.1 200 OK\r\n\r\n"});
//
// Everything listens on 127.0.0.1 only and every wait is bounded, so a
// broken peer makes a test fail instead of hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zvtest {

inline std::string tls_bio_text(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data ? data : "", n > 0 ? (size_t)n : 0);
}

// A key and certificate pair in PEM form.
struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    // Writes |name|.pem and |name|.key into |dir|; returns the certificate path.
    std::string write(const TempDir &dir, const std::string &name) const {
        dir.write(name + ".pem", cert_pem);
        dir.write(name + ".key", key_pem);
        return dir.join(name + ".pem");
    }
};

// A certificate authority made at run time: an EC P-256 key and a
// self-signed root, which issues leaf certificates.
class TestCA {
public:
    explicit TestCA(const std::string &name) {
        key_ = EVP_EC_gen("P-256");
        cert_ = make_cert(name, key_, nullptr, nullptr, "critical,CA:TRUE", nullptr);
    }
    ~TestCA() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCA(const TestCA &) = delete;
    TestCA &operator=(const TestCA &) = delete;

    X509 *cert() const { return cert_; }
    std::string cert_pem() const { return pem_of(cert_); }

    // A leaf for |cn| with the subject-alternative names |sans| (OpenSSL
    // form, "DNS:a,IP:1.2.3.4"; empty for none).
    TestCert issue(const std::string &cn, const std::string &sans) const {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert =
            make_cert(cn, key, cert_, key_, "CA:FALSE", sans.empty() ? nullptr : sans.c_str());
        TestCert out;
        out.cert_pem = pem_of(cert);
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        out.key_pem = tls_bio_text(bio);
        BIO_free(bio);
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }

    static std::string pem_of(X509 *cert) {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        std::string text = tls_bio_text(bio);
        BIO_free(bio);
        return text;
    }

private:
    static void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    static X509 *make_cert(const std::string &cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key,
                           const char *basic, const char *sans) {
        static std::atomic<long> serial{1};
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
        add_ext(cert, issuer, NID_basic_constraints, basic);
        if (!issuer)
            add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (sans)
            add_ext(cert, issuer, NID_subject_alt_name, sans);
        X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
        return cert;
    }

    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
};

// A TCP listener on 127.0.0.1 whose thread accepts connections and hands
// each to |handler| (which owns and closes the descriptor), one after the
// other, until the server is destroyed.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(listen_fd_, 16);
        socklen_t len = sizeof(addr);
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted_;
            handler_(fd);
        }
    }
    std::function<void(int)> handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Waits up to |ms| for |fd| to become readable.
inline bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Reads from |fd| up to and including the first "\r\n\r\n" (one byte at a
// time, so nothing after it is taken); empty on close or after 10 s.
inline std::string read_header_bytes(int fd) {
    std::string text;
    char c;
    while (text.size() < 65536 && wait_readable(fd, 10000) && recv(fd, &c, 1, 0) == 1) {
        text.push_back(c);
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    return text;
}

inline void send_text(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

// Copies bytes both ways between |a| and |b| until one side closes or
// nothing moves for 10 s.
inline void relay(int a, int b) {
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, 10000) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            send_text(i == 0 ? b : a, std::string(buf, (size_t)n));
        }
    }
}

// An HTTP CONNECT proxy on 127.0.0.1. For every request (several may come
// over one connection) it sends the next reply of its script; after a reply
// whose status is 200 it connects to |target_port| on 127.0.0.1 and relays.
// The script ends the connection when it runs out, and "close" as a reply
// closes the connection without answering.
class ConnectProxy {
public:
    ConnectProxy(std::vector<std::string> replies, uint16_t target_port)
        : replies_(std::move(replies)), target_port_(target_port),
          server_([this](int fd) { serve(fd); }) {}

    uint16_t port() const { return server_.port(); }
    int connections() const { return server_.accepted(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    void serve(int fd) {
        for (;;) {
            std::string request = read_header_bytes(fd);
            if (request.empty())
                break;
            std::string reply;
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(request);
                if (next_ >= replies_.size())
                    break;
                reply = replies_[next_++];
            }
            if (reply == "close")
                break;
            send_text(fd, reply);
            if (reply.compare(0, 13, "HTTP/1.1 200 ") == 0) {
                int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(target_port_);
                if (connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
                    relay(fd, up);
                close(up);
                break;
            }
        }
        close(fd);
    }
    std::mutex lock_;
    std::vector<std::string> replies_;
    std::vector<std::string> requests_;
    size_t next_ = 0;
    uint16_t target_port_;
    LoopbackServer server_;
};

} // namespace zvtest
