// Fuzz target for the key-value client's reply conversions: arbitrary bytes
// are decoded by the client library's protocol reader, every reply is run
// through each conversion, whose outputs are then touched and freed, and
// what is left waiting for more input is judged against the reply bound.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <hiredis/hiredis.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"

namespace {

void touch(char **texts, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (texts[i]) {
            volatile size_t len = strlen(texts[i]);
            (void)len;
        }
}

// Runs conversion |which| on |r|; a successful conversion takes texts over,
// so each conversion gets a reply of its own.
void convert(int which, redisReply *r) {
    char **a = nullptr, **b = nullptr;
    uint64_t *sizes = nullptr;
    double *scores = nullptr;
    size_t n = 0;
    uint64_t cursor = 0;
    switch (which) {
    case 0:
        if (zvdb::to_value_list(r, &a, &sizes, &n) == 0) {
            touch(a, n);
            zv_db_free_values(&a, n);
            zv_db_free_sizes(&sizes);
        }
        break;
    case 1:
        if (zvdb::to_field_values(r, &a, &b, &sizes, &n) == 0) {
            touch(a, n);
            touch(b, n);
            zv_db_free_values(&a, n);
            zv_db_free_values(&b, n);
            zv_db_free_sizes(&sizes);
        }
        break;
    case 2:
        if (zvdb::to_member_scores(r, &a, &scores, &n) == 0) {
            touch(a, n);
            zv_db_free_values(&a, n);
            zv_db_free_scores(&scores);
        }
        break;
    case 3:
        if (zvdb::scan_cursor(r, &cursor) == 0 &&
            zvdb::to_value_list(r->element[1], &a, nullptr, &n) == 0)
            zv_db_free_values(&a, n);
        break;
    default:
        free(zvdb::take_text(r, nullptr));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16)
        return 0;
    for (int which = 0; which < 5; ++which) {
        redisReader *reader = redisReaderCreate();
        if (!reader)
            return 0;
        zvdb::bound_reader(reader);
        redisReaderFeed(reader, reinterpret_cast<const char *>(data), size);
        for (int i = 0; i < 16; ++i) {
            void *reply = nullptr;
            if (redisReaderGetReply(reader, &reply) != REDIS_OK)
                break;
            if (!reply) {
                // What waits for more input is judged, as before each read of a link.
                (void)zvdb::pending_within_bound(reader);
                break;
            }
            convert(which, static_cast<redisReply *>(reply));
            freeReplyObject(reply);
        }
        redisReaderFree(reader);
    }
    return 0;
}
