// Fuzz target for the HTTP header readers and the header parameter splitter:
// peer bytes arrive through a socket object whose read method hands them out
// in small pieces, as a real peer may. No call may read or write outside its
// buffer, loop without reading, or keep bytes past the header it returns.
// Build: see fuzz/README.md.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "http_headers.h"

namespace {

// The peer: the fuzz input after the control bytes, |step| bytes per read.
struct Peer {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t step;
};

int peer_read(object_socket_t *self, void *buf, size_t size, size_t *count) {
    auto *peer = static_cast<Peer *>(self->context);
    *count = 0;
    if (peer->pos >= peer->size)
        return ETIMEDOUT; // the peer closed, as the socket classes report it
    size_t n = std::min({size, peer->size - peer->pos, peer->step});
    memcpy(buf, peer->data + peer->pos, n);
    peer->pos += n;
    *count = n;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 1u << 16)
        return 0;
    size_t step = 1 + data[0] % 16; // bytes per read
    size_t room = 2 + data[1] * 8;  // header buffer: 2 .. 2042 bytes
    char separator = static_cast<char>(data[2]);
    data += 3;
    size -= 3;

    object_socket_vftbl_t table{};
    table.read = peer_read;
    object_socket_t sock{};
    sock.vftbl = reinterpret_cast<object_vftbl_t *>(&table);

    // The clean reader never consumes a byte past the blank line.
    Peer peer{data, size, 0, step};
    sock.context = &peer;
    std::vector<char> buf(room);
    if (read_http_header_clean(&sock, buf.data(), buf.size()) == 0) {
        // The last bytes taken from the peer are the blank line's.
        if (peer.pos < 4 || memcmp(data + peer.pos - 4, "\r\n\r\n", 4) != 0)
            __builtin_trap();
        (void)http_header_content_length(buf.data());
    }

    // The plain reader: offsets stay inside what was read.
    Peer again{data, size, 0, step};
    sock.context = &again;
    size_t header = 0, start = 0, body = 0;
    if (read_http_header(&sock, buf.data(), buf.size(), &header, &start, &body) == 1) {
        if (start + body >= buf.size() || header + 4 != start)
            __builtin_trap();
    }

    // The splitter over the input as one text.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    int stored =
        split_head_params(text.data(), separator, &a, &b, &c, &d, static_cast<char **>(nullptr));
    if (stored < 0 || stored > 4)
        __builtin_trap();
    return 0;
}
