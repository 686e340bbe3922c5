// A scratch folder of a fuzz target, made once below /tmp and removed with
// everything in it when the process ends, so that replaying a corpus in
// every build leaves nothing behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zvfuzz {

class TempDir {
public:
    // |prefix|: the folder's name before its random part, e.g. "zvargfuzz".
    explicit TempDir(const char *prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace zvfuzz
