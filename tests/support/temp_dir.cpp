/*
 * Backs a test's scratch directory, from its unique creation to its recursive removal, with
 * helpers for file contents, times and listings.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zvtest {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest.XXXXXX";
    // mkdtemp replaces the X's in place, so |tmpl| holds the real name only after this call.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &rel, const std::string &content) const {
    std::filesystem::path p(join(rel));
    // ofstream creates no folders: "a/b.txt" needs "a" made first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::read(const std::string &rel) const {
    return read_whole(join(rel));
}

bool set_times_back(const std::string &path) {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    // 3600 s back: 10000 becomes 6400, for both times.
    tv[0].tv_sec -= 3600;
    tv[1] = tv[0];
    return utimes(path.c_str(), tv) == 0;
}

std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace zvtest
