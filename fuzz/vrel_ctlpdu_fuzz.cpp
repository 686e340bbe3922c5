// Fuzz target for the control datagrams of the data threads: the option
// components alone, statistics datagrams and session-control datagrams
// (whole, or scattered over the receiver's vector as it reads them). The
// first byte chooses the parser (bits 0-1), a transit cipher with its signed
// trailer (bit 2), the direction (bit 3, sender or receiver) and whether a
// block-to-file map of three files is installed (bit 4); the rest is the
// datagram, copied to an exact-size buffer so that the sanitizer sees any
// read past it.
// Property checked besides memory safety: a session-control datagram that
// fails its header, signature or window checks records no sequence number,
// packet id or component mask; whatever was taken leaves the session with a
// rate policy a cap knows and a job-size state of 0 to 2.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include <vector>

#include "../tests/support/vrel_thread_session.h"
#include "vrel_ctlopt.h"
#include "vrel_dshooks.h"
#include "vrel_sessctl.h"
#include "zv_log.h"

namespace {

std::vector<vrel_xfer_t> g_files;

void foreach_files(vrel_session_t *, vrel_ds_xfer_visit_f fn, void *ctx) {
    for (vrel_xfer_t &x : g_files)
        if (fn(&x, ctx) != 0)
            return;
}

vrel_xfer_t *file_by_id(vrel_session_t *, uint32_t id) {
    for (vrel_xfer_t &x : g_files)
        if (x.ds_id == id)
            return &x;
    return nullptr;
}

struct Recorded {
    uint32_t seq19, seq17, pktid, pktprev, comps;
    explicit Recorded(const vrel_session_t *s)
        : seq19(s->stats.ctl_last_seq19), seq17(s->stats.ctl_last_seq17), pktid(s->ctl->pktid_last),
          pktprev(s->ctl->pktid_prev), comps(s->ctl->comps_rcvd) {}
    bool same_control(const Recorded &o) const {
        return seq19 == o.seq19 && pktid == o.pktid && pktprev == o.pktprev && comps == o.comps;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        zv_log_init(ZV_LOGTYPE_NONE, nullptr);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    std::vector<uint8_t> d(data + 1, data + size);
    const int parser = sel & 0x3;
    const int cipher = (sel & 0x4) != 0 ? 1 : 0;
    const int direction = (sel & 0x8) != 0 ? 1 : 2;

    vrel_ds_hooks_t h{};
    g_files.clear();
    if (sel & 0x10) {
        h.xfer_foreach = foreach_files;
        h.xfer_by_id = file_by_id;
        g_files.resize(3);
        for (uint32_t i = 0; i < 3; i++)
            g_files[i].ds_id = i + 1;
    }
    vrel_ds_hooks_set(&h);

    zvtest::ThreadSession t(direction, cipher);
    vrel_session_t *s = t.s;
    s->stats.ctl_last_seq19 = 1000;
    s->stats.ctl_last_seq17 = 1000;
    Recorded before(s);
    const uint64_t sig0 = s->stats.ctl_dropped_sig, win0 = s->stats.ctl_dropped_window;
    vrel_sessctl_rcvd_t taken{};

    // Each buffer holds exactly its bytes; empty input still gets a valid pointer.
    uint8_t *buf = static_cast<uint8_t *>(malloc(d.size() > 0 ? d.size() : 1));
    if (!d.empty())
        memcpy(buf, d.data(), d.size());
    int rc = 0;
    switch (parser) {
    case 0:
        rc = process_vrel_opt(s, buf, d.size());
        break;
    case 1:
        rc = parse_sess_statistics(s, buf, d.size());
        break;
    case 2:
        rc = parse_sess_control(s, buf, d.size(), &taken);
        break;
    default: {
        // Split where the receiver's vector would: header, block, check value, the rest.
        size_t cuts[3] = {cipher ? 16u : 12u, s->block_size, cipher ? 16u : 0u};
        std::vector<uint8_t *> pieces;
        struct iovec v[4];
        int n = 0;
        size_t at = 0;
        for (size_t c : cuts) {
            if (c == 0 || at >= d.size())
                continue;
            size_t len = c < d.size() - at ? c : d.size() - at;
            auto *p = static_cast<uint8_t *>(malloc(len));
            memcpy(p, d.data() + at, len);
            pieces.push_back(p);
            v[n++] = {p, len};
            at += len;
        }
        if (at < d.size()) {
            size_t len = d.size() - at;
            auto *p = static_cast<uint8_t *>(malloc(len));
            memcpy(p, d.data() + at, len);
            pieces.push_back(p);
            v[n++] = {p, len};
        }
        rc = parse_sess_control_dbuf(s, v, n, d.size(), &taken);
        for (uint8_t *p : pieces)
            free(p);
        break;
    }
    }
    // Refused before its components were read: nothing of it may be recorded.
    if (parser >= 2 && rc != 0 &&
        (s->stats.ctl_dropped_sig != sig0 || s->stats.ctl_dropped_window != win0) &&
        !before.same_control(Recorded(s)))
        __builtin_trap();
    const uint8_t policy = s->rates.policy;
    if ((policy > VREL_POLICY_TRICKLE && policy != VREL_POLICY_UNSET) ||
        s->stats.pre_state > VREL_PRE_STATE_REPORTED)
        __builtin_trap();
    free(buf);
    vrel_ds_hooks_set(nullptr);
    return 0;
}
