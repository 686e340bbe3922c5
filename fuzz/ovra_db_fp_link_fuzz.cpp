// Fuzz target: link files, whose contents anyone who can store a file
// named ".<name>.zev-lnk" controls. The first byte chooses the reader: the
// contents reader (the rest of the input is the file, read through a
// local-file storage instance) or the name conversions (the rest is a path).
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_temp_dir.h"
#include "ovra_db_fp_link.h"
#include "pvcl_direct.h"

namespace {

struct Storage {
    zvfuzz::TempDir dir{"ovra_link_fuzz"};
    std::string root = dir.path();
    pvcl_t *pvcl = nullptr;
    Storage() {
        pvcl_init_params_t p = {};
        p.docroot = root.c_str();
        if (pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr) != 0)
            abort();
    }
    ~Storage() { pvcl_dispose(&pvcl); }
};

void check_contents(const uint8_t *data, size_t size) {
    static Storage s;
    const std::string file = s.root + "/.f.zev-lnk";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
    char *node = nullptr, *fnid = nullptr;
    if (ovra_db_fp_read_link(s.pvcl, "/.f.zev-lnk", &node, &fnid) == 0) {
        // Each value is one line: no line feed, and a node id is never empty.
        if (!fnid || strchr(fnid, '\n') || (node && (!*node || strchr(node, '\n'))))
            abort();
    } else if (node || fnid) {
        abort(); // nothing is handed out on failure
    }
    free(node);
    free(fnid);
}

void check_names(const uint8_t *data, size_t size) {
    const std::string path(reinterpret_cast<const char *>(data), size);
    const std::string text = path.c_str(); // up to the first NUL
    char out[OVRA_DB_FP_LINK_PATH_SIZE];
    if (ovra_db_fp_get_link_path_from_file_path(text.c_str(), out) == 0 &&
        strnlen(out, sizeof(out)) == sizeof(out))
        abort();
    if (ovra_db_fp_get_file_path_from_link_path(text.c_str(), out) == 0 && !ovra_db_fp_is_link(out))
        abort(); // the conversion always yields a link file's name
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1)
        check_contents(data + 1, size - 1);
    else
        check_names(data + 1, size - 1);
    return 0;
}
