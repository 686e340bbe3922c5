// Fuzz target for the engine's parser of management commands
// (vrel/svc/vrel_mgmt.h): arbitrary bytes are cut into messages the way
// the event handler cuts what a channel delivers, and each is parsed and
// acted on for a persistent client session (sending or receiving, by the
// first byte) whose engine has a docroot. Whatever a command asks, a path
// handed to the work loop must lie inside the docroot, a rate handed on
// must fit 64 bits once turned into bits per second, and the messages the
// session then writes must stay well-formed.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "vrel.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_mgmt.h"
#include "vrel_mgmt_prep.h"
#include "vrel_session_def.h"
#include "vrel_svc_hooks.h"
#include "zv_path.h"

namespace {

const char *kDocroot = "/srv/fuzz";

int check_arg(vrel_session_t *s, vrel_ds_arg_t *arg) {
    if (zv_docroot_check(kDocroot, arg->src) != 0)
        abort();
    if (s->def->direction == 2 && arg->dst[0] != '\0' && zv_docroot_check(kDocroot, arg->dst) != 0)
        abort();
    free(arg);
    return 0;
}

int check_rates(vrel_session_t *, int64_t target_kbps, int64_t min_kbps, const char *, int32_t) {
    const int64_t most = static_cast<int64_t>(UINT64_MAX / 1000);
    if (target_kbps < -1 || target_kbps > most || min_kbps < -1 || min_kbps > most)
        abort();
    return 0;
}

int count_message(void *user, zv_mgmt_msg_t *) {
    ++*static_cast<int *>(user);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1u << 16)
        return 0;
    static vrel_t engine = {};
    engine.docroot = const_cast<char *>(kDocroot);
    g_vrel = &engine;
    static bool hooked = false;
    if (!hooked) {
        vrel_svc_hooks_t h = {};
        h.source_add_arg = check_arg;
        h.sink_add_arg = check_arg;
        h.process_rates = check_rates;
        vrel_svc_set_hooks(&h);
        hooked = true;
    }
    auto *ds = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    vrel_session_t *s = &ds->sess;
    s->head.ds_flag = 1;
    s->head.uuid = strdup("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    s->def = vrel_session_def_create();
    s->def->direction = (data[0] & 1) ? 2 : 1;
    s->def->keepalive = 1;
    s->block_size = 1024;

    std::vector<char> buf(reinterpret_cast<const char *>(data) + 1,
                          reinterpret_cast<const char *>(data) + size);
    const char *b = buf.data();
    int len = (int)buf.size();
    int begin = 0;
    for (int i = 1; i < len; ++i) {
        if (b[i] != '\n')
            continue;
        if (!(b[i - 1] == '\n' || (i >= 2 && b[i - 1] == '\r' && b[i - 2] == '\n')))
            continue;
        mgmt_parse_msg_from(s, b + begin, b + i, 0);
        begin = i + 1;
    }
    if (begin < len)
        mgmt_parse_msg(s, b + begin, b + len - 1);

    // What the session reports afterwards is still one message per text.
    static auto msg = std::make_unique<zv_mgmt_msg_t>();
    static std::vector<char> text(ZV_MGMT_MSG_MAX);
    int n = prep_done_cmd(6, msg.get(), s, text.data(), (int)text.size());
    if (n > 0) {
        int count = 0;
        if (zv_mgmt_process_host_msgs(text.data(), (size_t)n, msg.get(), count_message, &count) !=
                0 ||
            count != 1)
            abort();
    }

    vrel_session_def_cleanup(s->def);
    free(s->head.uuid);
    free(ds);
    return 0;
}
