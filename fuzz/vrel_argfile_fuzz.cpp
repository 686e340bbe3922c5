// Fuzz target for argument files: arbitrary bytes written to a file whose
// name ends in ".txt", ".utf8" or ".unicode" (chosen by the first byte) and
// read back as arguments. Every argument handed out must be a non-empty text
// without a line end and without white space at either end, whatever the
// encoding; any read or write outside a buffer, or a leak, is a finding.
// The reader reports refused files on standard error: run the fuzzer with
// -close_fd_mask=2, which silences the target but keeps the fuzzer's
// figures and crash reports.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_temp_dir.h"
#include "vrel_cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static const char *const k_suffix[] = {".txt", ".utf8", ".unicode"};
    static const zvfuzz::TempDir dir("zvargfuzz");
    std::string path = dir.path() + "/args" + k_suffix[data[0] % 3];
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    char **argv = nullptr;
    int cap = 0;
    int count = 0;
    char **storage = nullptr;
    zv_add_argv_from_file(path.c_str(), &argv, &cap, &count, &storage);
    for (int i = 0; i < count; i++) {
        const char *a = argv[i];
        size_t n = strlen(a);
        if (n == 0 || strchr(a, '\n') != nullptr || a[0] == ' ' || a[n - 1] == ' ')
            abort();
    }
    if (count > 0 && argv[count] != nullptr)
        abort();
    free(argv);
    zv_free_argv_from_storage(&storage);
    unlink(path.c_str());
    return 0;
}
