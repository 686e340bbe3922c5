/*
 * vrel_rtt.cpp - the round-trip estimator.
 */
#include "vrel_rtt.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "zv_log.h"

// Turns round-trip samples into a time-out. An rtt_t goes through rtt_init first, since rtt_update
// builds each result on the srtt and rttvar left by the call before; rtt_update_brtt may seed srtt
// ahead of the first sample, and rtt_get hands out the result. Only rto is accessed atomically
// after initialisation, so the other fields belong to the updating thread.
void rtt_init(rtt_t *rtt, int mode) {
    if (rtt == nullptr)
        return;
    memset(rtt, 0, sizeof(*rtt));
    rtt->start = static_cast<uint32_t>(time(nullptr));
    rtt->rttvar = 2.0f;
    rtt->rto = rtt->srtt + 4.0f * rtt->rttvar;
    rtt->mode = mode;
}

void rtt_update(rtt_t *rtt, uint32_t ms) {
    if (rtt == nullptr)
        return;
    float x = static_cast<float>(ms);
    rtt->last = x;
    if (rtt->brtt == 0.0f || x < rtt->brtt)
        rtt->brtt = x;
    if (x > rtt->max)
        rtt->max = x;

    // The error is measured against the old srtt, before the next line moves it. Fresh from
    // rtt_init, a sample of 100 gives e = 100, srtt 12.5, rttvar 2 + 0.25 x 98 = 26.5 and an RTO
    // of 118.5.
    float e = x - rtt->srtt;
    rtt->srtt = rtt->srtt + 0.125f * e;
    rtt->rttvar = static_cast<float>(
        rtt->rttvar + 0.25 * (fabs(static_cast<double>(e)) - static_cast<double>(rtt->rttvar)));
    float rto =
        static_cast<float>(static_cast<double>(rtt->srtt) + 4.0 * static_cast<double>(rtt->rttvar));
    float cap = rtt->mode == RTT_MODE_RATE ? RTT_RTO_CAP_RATE : RTT_RTO_CAP;
    if (rto < RTT_RTO_MIN)
        rto = RTT_RTO_MIN;
    if (rto > cap)
        rto = cap;
    // Another thread (the disk writer) reads the time-out while this one updates it.
    std::atomic_ref<float>(rtt->rto).store(rto, std::memory_order_relaxed);
    if (zv_dbg_level() >= 2)
        zv_dbg("RATERTT rtt=%1f, rto=%1f, srtt=%1f, rttvar=%1f", static_cast<double>(x),
               static_cast<double>(rto), static_cast<double>(rtt->srtt),
               static_cast<double>(rtt->rttvar));
}

void rtt_update_brtt(rtt_t *rtt, uint32_t ms) {
    if (rtt == nullptr)
        return;
    float x = static_cast<float>(ms);
    if (rtt->brtt == 0.0f) {
        rtt->brtt = x;
        if (rtt->srtt == 0.0f)
            rtt->srtt = x;
    } else if (ms != 0 && x < rtt->brtt) {
        rtt->brtt = x;
    }
}

int32_t rtt_get(const rtt_t *rtt) {
    if (rtt == nullptr)
        return 0;
    const float rto =
        std::atomic_ref<float>(const_cast<float &>(rtt->rto)).load(std::memory_order_relaxed);
    // The cast drops the fraction, so 118.5 is returned as 118.
    return static_cast<int32_t>(rto);
}

int rtt_timeout(rtt_t *) {
    return 0;
}
