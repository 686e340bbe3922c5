// The remote program of the SSH channel tests, run by sshd as the test
// account. Its first argument picks what it does:
//   echo                copies standard input to standard output
//   sink                reads standard input to its end, then writes
//                       "<bytes> <FNV-1a 64 hex>\n"
//   source <n>          writes <n> bytes of the test pattern (byte i is
//                       (i * 31 + 7) mod 251) and exits
//   fail <text> <code>  writes <text> and a newline to standard error and
//                       exits with <code>
//   warn <text>         writes <text> and a newline to standard error, then
//                       echoes
//   kill                ends itself with SIGKILL
//   linger              reads standard input to its end and keeps its output
//                       open until the reader closes it (at most 60 s)
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t read_some(int fd, char *buf, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

int echo() {
    static char buf[65536];
    for (;;) {
        ssize_t n = read_some(0, buf, sizeof(buf));
        if (n <= 0)
            return n == 0 ? 0 : 1;
        if (!write_all(1, buf, static_cast<size_t>(n)))
            return 1;
    }
}

int sink() {
    static char buf[65536];
    uint64_t hash = 1469598103934665603ULL, total = 0;
    for (;;) {
        ssize_t n = read_some(0, buf, sizeof(buf));
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 1099511628211ULL;
        }
        total += static_cast<uint64_t>(n);
    }
    char line[64];
    int len = snprintf(line, sizeof(line), "%llu %016llx\n", static_cast<unsigned long long>(total),
                       static_cast<unsigned long long>(hash));
    return write_all(1, line, static_cast<size_t>(len)) ? 0 : 1;
}

int source(uint64_t count) {
    static char buf[65536];
    uint64_t i = 0;
    while (i < count) {
        size_t n = 0;
        for (; n < sizeof(buf) && i < count; ++n, ++i)
            buf[n] = static_cast<char>((i * 31 + 7) % 251);
        if (!write_all(1, buf, n))
            return 1;
    }
    return 0;
}

int linger() {
    static char buf[4096];
    while (read_some(0, buf, sizeof(buf)) > 0) {
    }
    // Output stays open; a closed reader shows as an error on it.
    struct pollfd p = {1, 0, 0};
    poll(&p, 1, 60000);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo")
        return echo();
    if (mode == "sink")
        return sink();
    if (mode == "source" && argc > 2)
        return source(strtoull(argv[2], nullptr, 10));
    if (mode == "fail" && argc > 3) {
        std::string text = std::string(argv[2]) + "\n";
        write_all(2, text.data(), text.size());
        return atoi(argv[3]);
    }
    if (mode == "warn" && argc > 2) {
        std::string text = std::string(argv[2]) + "\n";
        write_all(2, text.data(), text.size());
        return echo();
    }
    if (mode == "kill") {
        raise(SIGKILL);
        return 1;
    }
    if (mode == "linger")
        return linger();
    fprintf(stderr, "usage: %s echo|sink|source N|fail TEXT CODE|warn TEXT|kill|linger\n", argv[0]);
    return 2;
}
