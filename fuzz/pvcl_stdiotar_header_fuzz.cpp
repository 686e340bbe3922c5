// Fuzz target: the streamed-tar header reader. The input is a stream: headers
// are read one after the other, the data bytes each announces are skipped,
// until the input ends or a header is refused. A header that is handed out
// must be one the writer could have produced: a terminated, non-empty name
// without line ends, a size and offset that fit 63 bits together.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pvcl_stdiotar.h"

namespace {

struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int getc_mem(void *ctx, char *c) {
    Source *s = static_cast<Source *>(ctx);
    if (s->pos >= s->size)
        return 0;
    *c = static_cast<char>(s->data[s->pos++]);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Source src{data, size, 0};
    for (int files = 0; files < 1000; files++) {
        pvcl_stdiotar_header_t h;
        int end = 0;
        size_t before = src.pos;
        if (pvcl_stdiotar_read_header(getc_mem, &src, &h, &end) != 0 || end)
            break;
        if (src.pos <= before || src.pos > size)
            abort(); // a header consumes something and never runs past the input
        size_t n = strnlen(h.name, sizeof h.name);
        if (n == 0 || n >= sizeof h.name || strpbrk(h.name, "\r\n"))
            abort();
        if (h.size < 0 || h.offset < 0 || h.offset > INT64_MAX - h.size)
            abort();
        uint64_t left = size - src.pos;
        src.pos += static_cast<uint64_t>(h.size) < left ? static_cast<size_t>(h.size) : left;
    }
    return 0;
}
