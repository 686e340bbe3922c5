// Fuzz target for the management message readers: walks arbitrary bytes
// with the buffer reader and the host-side splitter and parser, then writes
// every message read and checks that it reads back to the same fields.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "mgmtmess.h"

namespace {

int count_message(void *user, zv_mgmt_msg_t *) {
    ++*static_cast<size_t *>(user);
    return 0;
}

// A written message must read back whole: same command, same fields.
void check_round_trip(const zv_mgmt_msg_t *msg, zv_mgmt_msg_t *back, char *text) {
    int size = ZV_MGMT_MSG_MAX;
    if (zv_mgmt_write_msg_buf(text, &size, msg) != 0)
        return; // too long for one message: refused, nothing written
    int pos = 0;
    if (zv_mgmt_read_msg_buf_to(back, text, size, &pos) != 0 || pos != size ||
        back->command != msg->command)
        abort();
    for (int i = 1; i < ZV_MGMT_NUM_ARGS; ++i)
        if (strcmp(back->values[i], msg->values[i]) != 0)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16)
        return 0;
    std::vector<char> buf(reinterpret_cast<const char *>(data),
                          reinterpret_cast<const char *>(data) + size);
    static auto msg = std::make_unique<zv_mgmt_msg_t>();
    static auto back = std::make_unique<zv_mgmt_msg_t>();
    static std::vector<char> text(ZV_MGMT_MSG_MAX);

    // Library reader: walk the buffer message by message.
    int pos = 0;
    for (size_t steps = 0; steps <= size && pos < (int)size; ++steps) {
        int before = pos;
        int rc = zv_mgmt_read_msg_buf_to(msg.get(), buf.data(), (int)size, &pos);
        if (pos < before || pos > (int)size)
            abort();
        if (rc == 0)
            check_round_trip(msg.get(), back.get(), text.data());
        else if (pos == before)
            break;
    }

    // Host-side splitter and parser.
    size_t calls = 0;
    zv_mgmt_init_args(msg.get());
    zv_mgmt_process_host_msgs(buf.data(), size, msg.get(), count_message, &calls);
    if (size > 0)
        zv_mgmt_parse_host_msg(buf.data(), buf.data() + size - 1, msg.get());
    return 0;
}
