// Fuzz target: the readers of the remote-delete protocol (vrel_delete.h) over a feed whose
// read hook hands out the input and whose write hook swallows the answers. The first byte picks
// the reader: the protocol header and missives, the setup request, the setup response, the
// termination response, the sink end or the source end. The sink runs for real (no dry run) on
// a small tree whose root holds a link to a folder outside it: whatever the input, the file in
// that folder and the file next to the root must survive.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_temp_dir.h"
#include "vrel_delete.h"
#include "zv_feed.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

Input g_in;

int mem_readv(zv_feed_t *, const struct iovec *iov, int count, size_t *bytes) {
    size_t moved = 0;
    for (int i = 0; i < count && g_in.pos < g_in.size; ++i) {
        size_t n = iov[i].iov_len < g_in.size - g_in.pos ? iov[i].iov_len : g_in.size - g_in.pos;
        memcpy(iov[i].iov_base, g_in.data + g_in.pos, n);
        g_in.pos += n;
        moved += n;
    }
    if (bytes != nullptr)
        *bytes = moved;
    return 0; // nothing more: end of data
}

int mem_writev(zv_feed_t *, const struct iovec *iov, int count, size_t *bytes) {
    size_t moved = 0;
    for (int i = 0; i < count; ++i)
        moved += iov[i].iov_len;
    if (bytes != nullptr)
        *bytes = moved;
    return 0;
}

std::string g_base;

void touch(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr)
        fclose(f);
}

// <base>/root/dst/{a/b, f, out -> <base>/outside}, <base>/root/secret, <base>/outside/victim,
// <base>/src/{a/, g}. Made again before each sink run, since the sink may delete in its root.
void make_tree() {
    static const zvfuzz::TempDir base("zvdelfuzz");
    g_base = base.path();
    for (const char *d :
         {"/root", "/root/dst", "/root/dst/a", "/root/dst/a/b", "/outside", "/src", "/src/a"})
        mkdir((g_base + d).c_str(), 0700);
    touch(g_base + "/root/dst/f");
    touch(g_base + "/root/secret");
    touch(g_base + "/outside/victim");
    touch(g_base + "/src/g");
    (void)symlink((g_base + "/outside").c_str(), (g_base + "/root/dst/out").c_str());
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    g_in = {data + 1, size - 1, 0};
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, -1, -1);
    feed.readv = mem_readv;
    feed.writev = mem_writev;
    vrel_delete_ctx_t ctx;
    if (vrel_delete_ctx_init(&ctx) != 0)
        return 0;
    ctx.feed = &feed;
    ctx.io_timeout_limit = 1;

    make_tree();
    switch (data[0] % 6) {
    case 0: {
        vrel_pdu_hdr_t hdr;
        uint8_t body[VREL_DELETE_BODY_MAX];
        if (vrel_delete_recv_proto(&ctx) == 0)
            while (vrel_delete_recv_missive(&ctx, &hdr, body) == 0) {
            }
        break;
    }
    case 1:
        vrel_delete_recv_setup_req(&ctx);
        break;
    case 2:
        vrel_delete_recv_setup_rsp(&ctx);
        break;
    case 3:
        vrel_delete_recv_term_rsp(&ctx);
        break;
    case 4:
        vrel_delete_set_docroot(&ctx, (g_base + "/root").c_str());
        vrel_delete_set_dstdir(&ctx, "dst");
        vrel_delete_sink(&ctx);
        if (!exists(g_base + "/outside/victim") || !exists(g_base + "/root/secret"))
            abort();
        break;
    default:
        vrel_delete_set_docroot(&ctx, g_base.c_str());
        vrel_delete_set_srcdir(&ctx, "src");
        vrel_delete_source(&ctx);
        break;
    }
    vrel_delete_ctx_fini(&ctx);
    return 0;
}
