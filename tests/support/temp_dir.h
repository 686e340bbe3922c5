// A scratch directory under $TMPDIR (or /tmp), removed with everything in it
// when the fixture goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace zvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() joined with |rel|.
    std::string join(const std::string &rel) const { return path_ + "/" + rel; }
    // Writes |content| to path()/|rel|, creating missing parent folders.
    void write(const std::string &rel, const std::string &content) const;
    // Reads path()/|rel| whole; empty when it cannot be read.
    std::string read(const std::string &rel) const;

private:
    std::string path_;
};

// Reads the file at |path| whole; empty when it cannot be read.
std::string read_whole(const std::string &path);

// Sets the access and modification times of |path| an hour back, so that a change made to it
// afterwards moves them whatever the grain of the system's clock; false when they cannot be set.
bool set_times_back(const std::string &path);

// The names in the folder |dir| (no "." nor ".."), sorted; none when it cannot be listed.
std::vector<std::string> names_in(const std::string &dir);

} // namespace zvtest
