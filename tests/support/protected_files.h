// Files stored encrypted at rest, made through the encrypting session, and
// small file helpers for the suites that decrypt them (C++ and
// Objective-C++ alike: nothing here throws).
//
//   zvtest::TempDir dir;
//   zvtest::bytes plain = zvtest::pattern(1000);
//   ASSERT_TRUE(zvtest::write_protected(dir.join("a.txt.zevora-env"), plain, "pw", 0640));
//   ... decrypt ...
//   EXPECT_EQ(zvtest::file_mode(dir.join("a.txt")), 0640);
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vrelcrypto_blob.h"
#include "vrelcrypto_enc.h"

namespace zvtest {

using file_bytes = std::vector<uint8_t>;

// Writes |data| to |path| (created or truncated) and gives it |mode|.
inline bool write_file(const std::string &path, const file_bytes &data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok;
}

// Reads |path| whole into |*data|; false when it cannot be read.
inline bool read_file(const std::string &path, file_bytes *data) {
    data->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        data->insert(data->end(), buf, buf + n);
    close(fd);
    return n == 0;
}

// Whether anything (a dangling link included) stands at |path|.
inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The permission bits of |path| (set-id and sticky included); -1 when missing.
inline int file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The names in folder |dir| (without "." and ".."), sorted.
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The at-rest stream (data area, then the main blob) of |plain| under
// |pass|, made by the encrypting session from a scratch copy at
// |scratch|, which is removed again. Empty when the session fails.
inline file_bytes protect_bytes(const file_bytes &plain, const char *pass,
                                const std::string &scratch) {
    file_bytes stream;
    if (!write_file(scratch, plain, 0600))
        return stream;
    vrelcrypto_enc_session_t *s = nullptr;
    if (vrelcrypto_enc_open_session(scratch.c_str(), pass, &s, nullptr, 0) == 0) {
        std::vector<uint8_t> piece(10000);
        for (;;) {
            size_t got = 0;
            int rc = vrelcrypto_enc_read_data(s, piece.data(), piece.size(), &got);
            stream.insert(stream.end(), piece.begin(), piece.begin() + got);
            if (rc == EAGAIN)
                break;
            if (rc != 0) {
                stream.clear();
                break;
            }
        }
        vrelcrypto_enc_close_session(&s);
    }
    unlink(scratch.c_str());
    return stream;
}

// Where a protected file keeps its key-blob chain.
enum class chain_at {
    trailer,  // behind the data area, in the file itself
    side_file // in |path| + ".zev-meta"; the file holds the data area only
};

// Writes |plain| encrypted under |pass| as the file |path| with |mode|.
inline bool write_protected(const std::string &path, const file_bytes &plain, const char *pass,
                            mode_t mode = 0644, chain_at where = chain_at::trailer) {
    file_bytes stream = protect_bytes(plain, pass, path + ".plain-scratch");
    if (stream.size() != plain.size() + VRELCRYPTO_BLOB_SIZE)
        return false;
    if (where == chain_at::trailer)
        return write_file(path, stream, mode);
    auto cut = stream.begin() + static_cast<std::ptrdiff_t>(plain.size());
    return write_file(path, file_bytes(stream.begin(), cut), mode) &&
           write_file(path + VRELCRYPTO_META_SUFFIX, file_bytes(cut, stream.end()), 0644);
}

// Limits the size of files this process writes to |bytes| while it lives:
// writes beyond it fail with EFBIG, as on a full disk (SIGXFSZ ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        ok_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
        if (ok_) {
            struct rlimit lim = old_;
            lim.rlim_cur = bytes;
            ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
        }
    }
    ~FileSizeLimit() {
        if (ok_)
            setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit old_ {};
    sighandler_t old_handler_ = SIG_DFL;
    bool ok_ = false;
};

} // namespace zvtest
