// The main of a fuzz target in a build without libFuzzer: feeds every file
// named on the command line, and every file of every folder named there, to
// LLVMFuzzerTestOneInput once, in name order, so that a seed corpus (or a
// crash input) replays as a plain test. Arguments that begin with '-' are
// libFuzzer's flags and are ignored. Each input lies in a heap block of
// exactly its size, so that a sanitizer sees a read past its end.
// Exits 1 when an input cannot be read or none was found (an empty corpus
// would pass without testing anything).
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular files directly inside |dir|, sorted; false when it cannot be read.
bool list_dir(const std::string &dir, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(path);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
    return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-')
            continue;
        if (is_dir(argv[i])) {
            if (!list_dir(argv[i], inputs)) {
                fprintf(stderr, "replay: cannot read the folder %s\n", argv[i]);
                return 1;
            }
        } else {
            inputs.push_back(argv[i]);
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "replay: no input (usage: %s FILE-OR-FOLDER...)\n", argv[0]);
        return 1;
    }
    for (const std::string &path : inputs) {
        std::vector<uint8_t> bytes;
        if (!read_file(path, bytes)) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        fflush(stderr);
        // An exact-size copy: the vector's capacity may run past its size.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
        if (!bytes.empty())
            memcpy(copy.get(), bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    }
    fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
    return 0;
}
