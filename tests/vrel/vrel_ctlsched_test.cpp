/*
 * Checks which components a session's control datagrams carry and when, for the sending and the
 * receiving role. The tests take the schedule from a ThreadSession, set it up with one of the two
 * init calls at a fixed start time, and then pass the current time in as an argument, so the
 * periods elapse without waiting. Setters either arm a period in the periodic mask or load an
 * immediate count, and building a datagram spends those counts and moves the next send time.
 * Because a build changes the schedule, the order of the calls within a test is part of what it
 * checks.
 */
#include "vrel_ctlsched.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/vrel_thread_session.h"
#include "support/zv_log_fixture.h"
#include "vrel_sessctl.h"
#include "zv_endian.h"

namespace {

using zvtest::ThreadSession;

// The start time lies above 4294967295, the largest 32-bit value, so a timestamp cut to 32 bits on
// its way into the schedule would fail the comparisons with it.
constexpr uint64_t k_t0 = 5000000000ull;

TEST(CtlSched, DefaultsOfTheTwoRoles) {
    // The rows name fields through pointers to members, so one loop can compare the same field in
    // both copies of the schedule. The receiver's mask 0x80b has four bits set, as many as it has
    // non-zero component periods.
    struct Row {
        const char *name;
        uint32_t vrelctl_ctlpdu_freq_t::*field;
        uint32_t sender, receiver;
    } rows[] = {
        {"net-tick request period", &vrelctl_ctlpdu_freq_t::nettick_req_period, 0, 100000},
        {"net-tick response period", &vrelctl_ctlpdu_freq_t::nettick_rsp_period, 1000, 0},
        {"ack-vector period", &vrelctl_ctlpdu_freq_t::ackvec_period, 0, 10000},
        {"rate-adapt period", &vrelctl_ctlpdu_freq_t::rateadapt_period, 0, 1000000},
        {"progress period", &vrelctl_ctlpdu_freq_t::prog_period, 0, 1000000},
        {"base interval", &vrelctl_ctlpdu_freq_t::base_interval, 1000, 10000},
        {"periodic mask", &vrelctl_ctlpdu_freq_t::periodic_mask, 0, 0x80b},
        {"rate-parameters period", &vrelctl_ctlpdu_freq_t::rateparams_period, 0, 0},
        {"virtual-link period", &vrelctl_ctlpdu_freq_t::vlink_period, 0, 0},
        {"job-size period", &vrelctl_ctlpdu_freq_t::jobsize_period, 0, 0},
    };
    ThreadSession t(VREL_DIR_SEND);
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    f->keepalive_immed = 4; /* left over from an earlier run: cleared */
    // Both inits run on the same structure, one after the other, with a copy taken after each. A
    // field that the receiver's init forgot to write would still hold the sender's value: the
    // response period, for one, has to go from 1000 back to 0.
    vrelctl_transmitter_ctlpdu_freq_init(f, k_t0);
    vrelctl_ctlpdu_freq_t tx = *f;
    vrelctl_receiver_ctlpdu_freq_init(f, k_t0);
    vrelctl_ctlpdu_freq_t rx = *f;
    for (const Row &r : rows) {
        EXPECT_EQ(r.sender, tx.*r.field) << "sender " << r.name;
        EXPECT_EQ(r.receiver, rx.*r.field) << "receiver " << r.name;
    }
    EXPECT_EQ(1, tx.nettick_rsp_always);
    EXPECT_EQ(0, rx.nettick_rsp_always);
    // The last-sent times start at the init time, not at zero, so a first period counts from
    // there: the receiver's ack vector falls due 10000 after the start, not at once.
    for (const vrelctl_ctlpdu_freq_t *s : {&tx, &rx}) {
        EXPECT_EQ(0, s->due);
        EXPECT_EQ(0, s->keepalive_immed);
        EXPECT_EQ(k_t0, s->next_send);
        EXPECT_EQ(k_t0, s->ackvec_last);
        EXPECT_EQ(k_t0, s->prog_last);
    }
}

TEST(CtlSched, PeriodSettersFollowTheMaskAndImmediateOnesMakeItDue) {
    using PeriodSetter = void (*)(vrelctl_ctlpdu_freq_t *, uint32_t);
    // A bit of 0 marks a component with a period but no place in the periodic mask: setting the
    // net-tick response period has to leave the mask empty.
    struct Period {
        PeriodSetter set;
        uint32_t vrelctl_ctlpdu_freq_t::*field;
        uint32_t bit;
    } periods[] = {
        {vrelctl_net_tick_req_set_period, &vrelctl_ctlpdu_freq_t::nettick_req_period,
         VRELCTL_NETTICK},
        {vrelctl_net_tick_rsp_set_period, &vrelctl_ctlpdu_freq_t::nettick_rsp_period, 0},
        {vrelctl_dsid_ackvec_set_period, &vrelctl_ctlpdu_freq_t::ackvec_period, VRELCTL_ACKVEC},
        {vrelctl_rateparams_update_set_period, &vrelctl_ctlpdu_freq_t::rateparams_period,
         VRELCTL_RATEPARAMS},
        {vrelctl_rateadapt_update_set_period, &vrelctl_ctlpdu_freq_t::rateadapt_period,
         VRELCTL_RATEADAPT},
        {vrelctl_vlink_update_set_period, &vrelctl_ctlpdu_freq_t::vlink_period, VRELCTL_VLINK},
        {vrelctl_prog_ack_set_period, &vrelctl_ctlpdu_freq_t::prog_period, VRELCTL_PROG},
    };
    ThreadSession t(VREL_DIR_SEND);
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    for (const Period &p : periods) {
        // A fresh init for each row empties the mask, so the equality below proves that a setter
        // raises its own bit and no other.
        vrelctl_transmitter_ctlpdu_freq_init(f, k_t0);
        p.set(f, 2500);
        EXPECT_EQ(2500u, f->*p.field);
        EXPECT_EQ(p.bit, f->periodic_mask);
        EXPECT_EQ(0, f->due);
        // A period of zero is how a component is switched off: the mask bit has to go with it.
        p.set(f, 0);
        EXPECT_EQ(0u, f->periodic_mask);
    }

    using ImmedSetter = void (*)(vrelctl_ctlpdu_freq_t *, int);
    // The value given to these setters is a count of datagrams, not a flag; the schedule's due
    // field is the flag.
    struct Immed {
        ImmedSetter set;
        int vrelctl_ctlpdu_freq_t::*field;
    } immeds[] = {
        {vrelctl_net_tick_req_sched_immed, &vrelctl_ctlpdu_freq_t::nettick_req_immed},
        {vrelctl_net_tick_rsp_sched_immed, &vrelctl_ctlpdu_freq_t::nettick_rsp_immed},
        {vrelctl_dsid_ackvec_sched_immed, &vrelctl_ctlpdu_freq_t::ackvec_immed},
        {vrelctl_dsid_ackvec_ack_sched_immed, &vrelctl_ctlpdu_freq_t::ackvec_ack_immed},
        {vrelctl_rateparams_update_sched_immed, &vrelctl_ctlpdu_freq_t::rateparams_immed},
        {vrelctl_rateadapt_update_sched_immed, &vrelctl_ctlpdu_freq_t::rateadapt_immed},
        {vrelctl_vlink_update_sched_immed, &vrelctl_ctlpdu_freq_t::vlink_immed},
        {vrelctl_rateparams_ack_sched_immed, &vrelctl_ctlpdu_freq_t::rateparams_ack_immed},
        {vrelctl_keepalive_sched_immed, &vrelctl_ctlpdu_freq_t::keepalive_immed},
        {vrelctl_jobsize_ack_sched_immed, &vrelctl_ctlpdu_freq_t::jobsize_ack_immed},
        {vrelctl_prog_ack_sched_immed, &vrelctl_ctlpdu_freq_t::prog_immed},
    };
    for (const Immed &i : immeds) {
        vrelctl_transmitter_ctlpdu_freq_init(f, k_t0);
        // With a count of 3 the field holds 3 while due is just 1, and the periodic mask stays
        // empty because immediate sending is tracked apart from the periods.
        i.set(f, 3);
        EXPECT_EQ(3, f->*i.field);
        EXPECT_EQ(1, f->due);
        EXPECT_EQ(0u, f->periodic_mask);
    }

    vrelctl_transmitter_ctlpdu_freq_init(f, k_t0);
    // The sender's init leaves this flag at 1, so clearing it is a real change, and one that must
    // not make the schedule due.
    vrelctl_net_tick_rsp_sched_always(f, 0);
    EXPECT_EQ(0, f->nettick_rsp_always);
    EXPECT_EQ(0, f->due);
    // The job size takes a period and a count together; the count limits how many datagrams carry
    // it, as a later test shows by running it down to zero.
    vrelctl_jobsize_set_period(f, 7, 3);
    EXPECT_EQ(7u, f->jobsize_period);
    EXPECT_EQ(3, f->jobsize_count);
    EXPECT_EQ(VRELCTL_JOBSIZE, f->periodic_mask);
    vrelctl_jobsize_set_period(f, 0, 0);
    EXPECT_EQ(0u, f->periodic_mask);
    // A new estimate arms the job size by itself, with a count of one and a period of 1000000, so
    // it travels with a coming datagram and does not force one out.
    vrelctl_jobsize_estimate_bytes_updated(f);
    EXPECT_EQ(1, f->jobsize_estimate);
    EXPECT_EQ(1000000u, f->jobsize_period);
    EXPECT_EQ(1, f->jobsize_count);
    EXPECT_EQ(VRELCTL_JOBSIZE, f->periodic_mask);
    EXPECT_EQ(0, f->due) << "an updated estimate does not make the schedule due";

    /* NULL is ignored. */
    vrelctl_keepalive_sched_immed(nullptr, 1);
    vrelctl_prog_ack_set_period(nullptr, 1);
}

/* The mask of the next datagram built at |now|; 0 when none. */
uint32_t next_mask(vrel_session_t *s, uint64_t now) {
    uint8_t buf[VREL_SESSCTL_BUF];
    uint32_t len = 0;
    // This is not a peek: a successful build uses up immediate counts and restarts periods, so
    // calling it twice at the same time can give two different masks.
    if (build_sess_control(s, buf, sizeof(buf), &len, now) == 0)
        return 0;
    // The component mask is the big-endian word at bytes 8 to 11 of the datagram, the same place
    // the dump test at the end fills with 0, 0, 0, 1.
    return zv_get_be32(buf + 8);
}

TEST(CtlSched, ImmediateCountRidesThatManyDatagrams) {
    ThreadSession t(VREL_DIR_RECV);
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    vrelctl_receiver_ctlpdu_freq_init(f, k_t0);
    // With the period off, the ack vector can come from the immediate count alone.
    vrelctl_dsid_ackvec_set_period(f, 0);
    vrelctl_dsid_ackvec_sched_immed(f, 3);
    std::vector<uint32_t> masks;
    // All four builds use the same time, which shows that the builder itself does not hold repeats
    // back; spacing them is left to vrelctl_immed_due. The count goes 3, 2, 1, 0, so due has to
    // survive the first two builds and be gone after the third.
    for (int i = 0; i < 4; i++) {
        masks.push_back(next_mask(t.s, k_t0) & VRELCTL_ACKVEC);
        if (i < 2) {
            EXPECT_EQ(1, f->due) << "the count keeps the schedule due";
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 2, 0}), masks);
    EXPECT_EQ(0, f->due);
}

/*
 * The first datagram after an immediate setter goes at once; the ones that only repeat it wait
 * VRELCTL_REPEAT_GAP after the last one built, and a new setter makes the next one go at once.
 */
TEST(CtlSched, RepeatsOfImmediatesKeepTheirGap) {
    ThreadSession t(VREL_DIR_RECV);
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    vrelctl_receiver_ctlpdu_freq_init(f, k_t0);
    vrelctl_dsid_ackvec_set_period(f, 0);
    // A non-zero start value makes it visible that the call writes 0 when nothing immediate is
    // pending.
    uint64_t at = 1;
    EXPECT_EQ(0, vrelctl_immed_due(f, k_t0, &at));
    EXPECT_EQ(0u, at);
    vrelctl_dsid_ackvec_sched_immed(f, 3);
    EXPECT_EQ(1, vrelctl_immed_due(f, k_t0, &at));
    // Building is what starts the gap: the time passed here is the one the next answer is measured
    // from.
    EXPECT_EQ(VRELCTL_ACKVEC, next_mask(t.s, k_t0) & VRELCTL_ACKVEC);
    // The second copy: not before the gap.
    EXPECT_EQ(0, vrelctl_immed_due(f, k_t0 + VRELCTL_REPEAT_GAP - 1, &at));
    EXPECT_EQ(k_t0 + VRELCTL_REPEAT_GAP, at);
    EXPECT_EQ(1, vrelctl_immed_due(f, k_t0 + VRELCTL_REPEAT_GAP, &at));
    EXPECT_EQ(VRELCTL_ACKVEC, next_mask(t.s, k_t0 + VRELCTL_REPEAT_GAP) & VRELCTL_ACKVEC);
    // News meanwhile (another file acknowledged) goes at once, and its repeats keep the gap.
    const uint64_t later = k_t0 + VRELCTL_REPEAT_GAP + 10;
    EXPECT_EQ(0, vrelctl_immed_due(f, later, nullptr));
    vrelctl_dsid_ackvec_sched_immed(f, 3);
    EXPECT_EQ(1, vrelctl_immed_due(f, later, nullptr));
    EXPECT_EQ(VRELCTL_ACKVEC, next_mask(t.s, later) & VRELCTL_ACKVEC);
    EXPECT_EQ(0, vrelctl_immed_due(f, later + 1, &at));
    EXPECT_EQ(later + VRELCTL_REPEAT_GAP, at);
    // A null schedule counts as having nothing due, and the time is still written.
    EXPECT_EQ(0, vrelctl_immed_due(nullptr, later, &at));
    EXPECT_EQ(0u, at);
}

TEST(CtlSched, JobSizeRidesTwentyDatagramsThenStops) {
    ThreadSession t(VREL_DIR_SEND);
    t.s->def->precalc = VREL_PRECALC_YES;
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    vrelctl_transmitter_ctlpdu_freq_init(f, k_t0);
    vrelctl_jobsize_set_period(f, 1, 20);
    int carried = 0;
    // The clock moves by one per build, which is exactly the period, so the job size is due on
    // each turn. Thirty turns against a count of 20 leave ten builds without it.
    for (uint64_t i = 1; i <= 30; i++)
        if (next_mask(t.s, k_t0 + i) & VRELCTL_JOBSIZE)
            carried++;
    EXPECT_EQ(20, carried);
    EXPECT_EQ(0, f->jobsize_count);
}

TEST(CtlSched, PeriodicComponentsComeBackEachPeriod) {
    ThreadSession t(VREL_DIR_RECV);
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    vrelctl_receiver_ctlpdu_freq_init(f, k_t0);
    // One unit short of the ack vector's period of 10000 nothing is due, and no datagram is built.
    EXPECT_EQ(0u, next_mask(t.s, k_t0 + 9999));
    EXPECT_EQ(VRELCTL_ACKVEC, next_mask(t.s, k_t0 + 10000));
    EXPECT_EQ(k_t0 + 20000, f->next_send) << "the interval follows the first component's period";
    // At 100000 both the ack vector (10000) and the net-tick request (100000) have run out, while
    // the two components with a period of 1000000 have not.
    EXPECT_EQ(VRELCTL_ACKVEC | VRELCTL_NETTICK, next_mask(t.s, k_t0 + 100000));
    EXPECT_EQ(k_t0 + 100000 + 10000, f->next_send) << "later components take the smaller period";
}

TEST(CtlSched, NetTickResponse) {
    ThreadSession t(VREL_DIR_SEND);
    vrel_session_t *s = t.s;
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    vrelctl_transmitter_ctlpdu_freq_init(f, k_t0);
    // The sender's init turns on answering without regard to the period, but without a valid
    // request there is no tick to answer with.
    EXPECT_EQ(0, vrelctl_net_tick_rsp_set_val(s, k_t0)) << "no request received yet";

    /* The request's tick plus the time held; across the 16-bit wrap the queue term goes. */
    s->ctl->peer_tick_valid = 1;
    // Ticks are 1000 time units long: 65530 plus 10 ticks held is 65540, which wraps at 65536 to
    // 4.
    s->ctl->peer_tick = 65530;
    s->ctl->peer_tick_usec = k_t0;
    EXPECT_EQ(4, vrelctl_net_tick_rsp_set_val(s, k_t0 + 10000));
    EXPECT_EQ(4, s->ctl->nettick_rsp_sent);
    s->ctl->peer_tick = 100;
    // 100 plus the 25 ticks held since the request arrived. This answer also sets the time from
    // which the period below is counted.
    EXPECT_EQ(125, vrelctl_net_tick_rsp_set_val(s, k_t0 + 25000)) << "held longer, grows";

    /* Without the always flag: an immediate count, else the period. */
    vrelctl_net_tick_rsp_sched_always(f, 0);
    // The last answer went out at 25000 and the sender's period is 1000, so 25500 is too early and
    // 26000 is just in time, with 100 plus 26 ticks.
    EXPECT_EQ(0, vrelctl_net_tick_rsp_set_val(s, k_t0 + 25500)) << "within the period";
    EXPECT_EQ(126, vrelctl_net_tick_rsp_set_val(s, k_t0 + 26000)) << "one period later";
    // A count of one lets a single answer through, only 100 after the last one. The held time of
    // 26.1 ticks is cut to 26, and the next call finds the count used up.
    vrelctl_net_tick_rsp_sched_immed(f, 1);
    EXPECT_EQ(126, vrelctl_net_tick_rsp_set_val(s, k_t0 + 26100));
    EXPECT_EQ(0, vrelctl_net_tick_rsp_set_val(s, k_t0 + 26200));
    vrelctl_net_tick_rsp_set_period(f, 0);
    EXPECT_EQ(0, vrelctl_net_tick_rsp_set_val(s, k_t0 + 90000)) << "no period, no response";
}

TEST(CtlSched, CreateAgainStartsAfresh) {
    ThreadSession t(VREL_DIR_SEND);
    vrelctl_ctlpdu_freq_t *f = t.s->ctl_freq;
    t.s->ctl->keepalive_seq = 9;
    vrelctl_keepalive_sched_immed(f, 2);
    // Creating the control state on a session that already has it resets the contents but keeps
    // the same schedule object, so a pointer taken earlier, like this test's, stays usable.
    ASSERT_EQ(0, vrel_session_ctl_create(t.s));
    EXPECT_EQ(f, t.s->ctl_freq);
    EXPECT_EQ(0, f->keepalive_immed);
    EXPECT_EQ(0u, t.s->ctl->keepalive_seq);
    vrelctl_keepalive_sched_immed(f, 1); /* the lock still works */
    EXPECT_EQ(EINVAL, vrel_session_ctl_create(nullptr));
}

TEST(CtlSched, DumpShowsTheHeader) {
    zvtest::LogCapture logs;
    // Fifteen bytes are one too few: the same dump accepts the 16 bytes used below.
    uint8_t runt[15] = {};
    vrel_ctlpdu_dump(runt, sizeof(runt));
    EXPECT_EQ(1u, logs.count("LOG CTLMSG_DUMP: runt pdu"));
    // Bytes 4 to 7 hold the packet id, 8 to 11 the component mask, and the component's value ends
    // the 16 bytes: 0x1234 is the 4660 expected in the log.
    uint8_t d[32] = {0x42, 19, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0x60, 4, 0x12, 0x34};
    vrel_ctlpdu_dump(d, 16);
    EXPECT_EQ(1u, logs.count("LOG CTLMSG_DUMP: pkt_id    : 7"));
    EXPECT_EQ(1u, logs.count("LOG CTLMSG_DUMP: comps     : 0x1"));
    EXPECT_EQ(1u, logs.count("LOG CTLMSG_DUMP: nettick : 4660"));
}

} // namespace
