/*
 * Exercises the management channels over real loopback sockets, with the engine's end and the
 * program's end in one process. A listener supplies the port, zv_mgmt_connect opens the engine's
 * end in the shared context, and a reader object takes the accepted end and reads nothing until it
 * is started. Tests that need unsent data shrink the send buffer, write until a backlog stands,
 * then start the readers, flush and compare whole streams. A derived fixture leaves the context
 * uninitialised to test the calls that build one from port files or a list of endpoints.
 */
#include "zvmgmt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/foreign_listener.h"
#include "support/mgmt_peer.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "zv_log.h"

namespace {

using zvtest::MgmtListener;
using zvtest::MgmtReader;

// Upper bound of polling loops (iterations of at most 10 ms each).
const int kPollRounds = 3000;
// Backlog that a program which does not read cannot take in by itself: far
// more than the small socket buffers of these tests hold.
const uint64_t kStuck = 4 * ZV_MGMT_BLOCK_SIZE;

// A management message of about |pad| bytes more than its head, numbered |n|.
std::string message(int n, size_t pad) {
    // The blank line at the end is what completes a message. The fill letter changes with the
    // number, 27 giving b for example, so a lost or swapped piece shows up when streams are
    // compared.
    return "VRELMGR 2\nType: STATS\nFile: /f" + std::to_string(n) +
           "\nDescription: " + std::string(pad, (char)('a' + n % 26)) + "\n\n";
}

// Makes the engine side's send buffer of channel |i| small, so that a peer
// that does not read holds up its channel after a few kilobytes.
void shrink_send_buffer(zv_mgmt_ctx_t *ctx, int i) {
    // The kernel may adjust the requested size, so tests write until the backlog reaches a wanted
    // size instead of assuming when the socket is full.
    int small = 4096;
    // A failing ASSERT leaves this helper and not the calling test; it also requires the helper to
    // return void.
    ASSERT_EQ(setsockopt(ctx->channels[i].socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
}

// Channels are numbered in the order of the connect calls, and the tests use those numbers to
// index the context's channels and backlog counts.
class MgmtChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_mgmt_init(&ctx), 0); }
    void TearDown() override {
        readers.clear();
        zv_mgmt_close(&ctx);
        // Runs after tests that never set up raw mode and after one that has already released it,
        // so the call has to tolerate both.
        zv_mgmt_vrelmgr_io_free(&ctx);
    }

    // Connects a channel to |lst| and returns the program's end.
    MgmtReader *connect(MgmtListener &lst, int optional, int filtered) {
        // The connect can finish before accept_one runs on this same thread, because the kernel
        // completes loopback connections from the listen queue.
        int s = zv_mgmt_connect(&ctx, nullptr, lst.port(), optional, filtered);
        EXPECT_GE(s, 0);
        readers.emplace_back(new MgmtReader(lst.accept_one()));
        EXPECT_GE(readers.back()->fd(), 0);
        // The vector holds owning pointers, so this address stays valid when later connects make
        // the vector grow.
        return readers.back().get();
    }

    // Writes numbered messages of changing sizes until channel |ch| holds at
    // least |min| unsent bytes; returns everything written.
    std::string fill(int ch, uint64_t min) {
        std::string all;
        // Writes go out unfiltered to the other open channels too, so the returned text is what
        // those receive as well. The round limit ends the loop if no backlog ever builds up.
        for (int i = 0; i < 100000 && ctx.backlog_bytes[ch] < min; ++i) {
            // The padding jumps about: numbers 0 to 3 give 0, 7919, 15838 and 3757 bytes. Messages
            // therefore end at varying places within the backlog blocks. The number runs on across
            // calls, which keeps messages distinct.
            std::string m = message(seq, (size_t)(seq * 7919) % 20000);
            ++seq;
            // Both 0 and 1 are fine here, 1 meaning that some data had to be queued.
            EXPECT_GE(zv_mgmt_write(&ctx, m.data(), (int)m.size()), 0);
            all += m;
        }
        EXPECT_GE(ctx.backlog_bytes[ch], min);
        return all;
    }

    // Calls zv_mgmt_read until it delivers something or fails.
    int read_some(char *out, int capacity) {
        for (int i = 0; i < kPollRounds; ++i) {
            int n = zv_mgmt_read(&ctx, out, capacity);
            // Positive is a length and negative a failure; both end the wait.
            if (n != 0)
                return n;
            zv_select_set_t set;
            zv_select_fd_zero(&set);
            // With no socket left to wait for, further rounds could not bring input.
            if (zv_mgmt_readable(&ctx, &set) <= 0)
                return 0;
            // Set anew in each round because select may change the timeout. 3000 rounds of 10 ms
            // bound the wait at about 30 seconds.
            struct timeval tv = {0, 10000};
            zv_select(&set, nullptr, nullptr, &tv, nullptr);
        }
        // Zero means that time ran out, which callers expecting a message or an error see as a
        // failed check.
        return 0;
    }

    zvtest::LogCapture logs;
    zv_mgmt_ctx_t ctx = {};
    std::vector<std::unique_ptr<MgmtReader>> readers;
    int seq = 0;
};

TEST_F(MgmtChannel, WritesReachAProgramOnLoopback) {
    EXPECT_EQ(zv_mgmt_is_active(&ctx), 0);
    MgmtListener lst;
    MgmtReader *peer = connect(lst, 0, 0);
    EXPECT_EQ(zv_mgmt_is_active(&ctx), 1);
    // A null host is recorded as localhost, the name that the error texts then show.
    EXPECT_STREQ(ctx.channels[0].host, "localhost");
    EXPECT_EQ(ctx.channels[0].port, lst.port());
    peer->start();
    const std::string m = message(1, 10);
    EXPECT_EQ(zv_mgmt_write(&ctx, m.data(), (int)m.size()), 0);
    // Bytes arrive on the reader's side some time after the write returns, so the comparison has
    // to wait for the full size.
    ASSERT_TRUE(peer->wait_for_size(m.size()));
    EXPECT_EQ(peer->data(), m);
    EXPECT_EQ(ctx.backlog_bytes[0], 0u);
}

TEST_F(MgmtChannel, WriteLimitQueuesTheRestOfAMessage) {
    MgmtListener lst;
    // Applies to the next connect alone: the channel takes the limit over and the context's value
    // goes back to 0.
    ctx.next_write_limit = 7;
    MgmtReader *peer = connect(lst, 0, 0);
    EXPECT_EQ(ctx.channels[0].write_limit, 7);
    EXPECT_EQ(ctx.next_write_limit, 0);
    peer->start();
    const std::string m = message(2, 100);
    // The message is 147 bytes long, so 7 go out at once and 140 are queued; the result 1 reports
    // the queued rest.
    EXPECT_EQ(zv_mgmt_write(&ctx, m.data(), (int)m.size()), 1);
    EXPECT_EQ(ctx.backlog_bytes[0], m.size() - 7);
    EXPECT_EQ(zv_mgmt_flush(&ctx), 0);
    EXPECT_EQ(ctx.backlog_bytes[0], 0u);
    ASSERT_TRUE(peer->wait_for_size(m.size()));
    EXPECT_EQ(peer->data(), m);
}

// A filtered message goes to filtered channels only - and to a channel that
// still has unsent data, behind that data.
TEST_F(MgmtChannel, FilteredMessagesReachFilteredAndBackloggedChannels) {
    MgmtListener la, lb, lc(4096);
    // a is channel 0 and the one filtered channel, b is channel 1, and c is channel 2, which is
    // left unread to build the backlog.
    MgmtReader *a = connect(la, 0, 1);
    MgmtReader *b = connect(lb, 0, 0);
    MgmtReader *c = connect(lc, 0, 0);
    shrink_send_buffer(&ctx, 2);
    a->start();
    b->start();

    const std::string all = fill(2, kStuck);
    // b must have nothing pending here, or the filtered message would be queued for it as well and
    // the last check would fail.
    ASSERT_EQ(ctx.backlog_bytes[0], 0u);
    ASSERT_EQ(ctx.backlog_bytes[1], 0u);

    const std::string f = "VRELMGR 2\nType: SKIP\nFile: /filtered\n\n";
    // The final argument marks the message as filtered. The result is 1 because c gets it behind
    // its backlog.
    EXPECT_EQ(zv_mgmt_write_filter(&ctx, f.data(), (int)f.size(), 1), 1);

    c->start();
    EXPECT_EQ(zv_mgmt_flush(&ctx), 0);
    ASSERT_TRUE(a->wait_for_size(all.size() + f.size()));
    ASSERT_TRUE(b->wait_for_size(all.size()));
    ASSERT_TRUE(c->wait_for_size(all.size() + f.size()));
    EXPECT_EQ(a->data(), all + f);
    EXPECT_EQ(c->data(), all + f);
    // Nothing more is coming to b; its stream ends where the fill ended.
    const std::string last = "VRELMGR 2\nType: DONE\n\n";
    // This unfiltered message serves as an end marker: b holding the fill and then this text
    // proves that the filtered one was not sent to it.
    EXPECT_EQ(zv_mgmt_write(&ctx, last.data(), (int)last.size()), 0);
    ASSERT_TRUE(b->wait_for_size(all.size() + last.size()));
    EXPECT_EQ(b->data(), all + last);
}

// Two programs that stop reading share one backlog spanning several blocks;
// each gets every byte in order once it reads again, also while new
// messages keep coming.
TEST_F(MgmtChannel, BacklogKeepsOrderForProgramsThatDoNotRead) {
    MgmtListener l1(4096), l2(8192);
    MgmtReader *p1 = connect(l1, 0, 0);
    MgmtReader *p2 = connect(l2, 1, 0);
    shrink_send_buffer(&ctx, 0);
    shrink_send_buffer(&ctx, 1);

    // Both fills reach both programs, so their texts joined together are the expected stream of
    // either one. The second fill is needed because channel 1 may stall later than channel 0.
    std::string all = fill(0, 3 * ZV_MGMT_BLOCK_SIZE);
    all += fill(1, 3 * ZV_MGMT_BLOCK_SIZE);
    EXPECT_GT(ctx.backlog_bytes[0], 0u);
    EXPECT_GT(ctx.backlog_bytes[1], 0u);
    ASSERT_NE(ctx.backlog_tail, nullptr);

    zv_select_set_t set;
    zv_select_fd_zero(&set);
    // The result is the highest descriptor put into the set, as select needs it.
    int highest = zv_mgmt_writable(&ctx, &set);
    EXPECT_EQ(highest, std::max(ctx.channels[0].socket, ctx.channels[1].socket));
    EXPECT_TRUE(zv_select_fd_isset(ctx.channels[0].socket, &set));
    EXPECT_TRUE(zv_select_fd_isset(ctx.channels[1].socket, &set));

    char status[256];
    ASSERT_EQ(zv_mgmt_backlog_status(&ctx, status, sizeof(status)), 0);
    // Each entry gives the channel number, its socket and its unsent bytes, with a blank between
    // entries.
    const std::string want = "mgmt backlog i/s/n = 0/" + std::to_string(ctx.channels[0].socket) +
                             "/" + std::to_string(ctx.backlog_bytes[0]) + " 1/" +
                             std::to_string(ctx.channels[1].socket) + "/" +
                             std::to_string(ctx.backlog_bytes[1]);
    EXPECT_EQ(std::string(status), want);
    // The fixed head takes 21 of the 30 bytes, so two entries cannot fit; the call reports that
    // instead of returning shortened text.
    EXPECT_EQ(zv_mgmt_backlog_status(&ctx, status, 30), EBUFFER);

    // The first program reads again while more messages are written.
    p1->start();
    for (int i = 0; i < 20; ++i) {
        std::string m = message(seq, (size_t)(seq * 7919) % 20000);
        ++seq;
        EXPECT_GE(zv_mgmt_write(&ctx, m.data(), (int)m.size()), 0);
        all += m;
    }
    // The second program has still not read, so its unsent data must survive while the first one
    // catches up on the same blocks.
    EXPECT_GT(ctx.backlog_bytes[1], 0u);
    p2->start();
    EXPECT_EQ(zv_mgmt_flush(&ctx), 0);
    ASSERT_TRUE(p1->wait_for_size(all.size()));
    ASSERT_TRUE(p2->wait_for_size(all.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the short note and not two very long
    // streams.
    EXPECT_TRUE(p1->data() == all) << "first program's stream differs";
    EXPECT_TRUE(p2->data() == all) << "second program's stream differs";
    EXPECT_EQ(ctx.backlog_bytes[0], 0u);
    EXPECT_EQ(ctx.backlog_bytes[1], 0u);
    // The null tail shows that the blocks are released once both programs have taken everything.
    EXPECT_EQ(ctx.backlog_tail, nullptr);
}

TEST_F(MgmtChannel, FlushThatGivesUpReportsItAndKeepsTheBacklog) {
    MgmtListener lst(4096);
    MgmtReader *peer = connect(lst, 0, 0);
    shrink_send_buffer(&ctx, 0);
    const std::string all = fill(0, kStuck);

    // Six waits of 20 ms without progress end the flush after about 120 ms, which keeps the test
    // short.
    ctx.flush_step_ms = 20;
    EXPECT_EQ(zv_mgmt_flush(&ctx), ZV_MGMT_FLUSH_GAVE_UP);
    // Waits with some progress in between start the count again.
    EXPECT_GE(logs.count("WARNING: could not write to management sockets for"), 6u);
    EXPECT_TRUE(logs.contains("Giving up on management backlog after 6 attempts"));
    EXPECT_TRUE(logs.contains("Flushed management stream: num_sockets=1, rc=-2"));
    // Giving up is not an error of the context: the channel stays open and keeps its data for a
    // later flush.
    EXPECT_EQ(ctx.error, 0);
    EXPECT_GT(ctx.backlog_bytes[0], 0u);

    // The flush that ends a session is bounded by its own limit, not by the
    // waits of a full flush (10 s each, 60 s in all).
    ctx.flush_step_ms = ZV_MGMT_FLUSH_STEP_MS;
    EXPECT_EQ(zv_mgmt_flush_within(&ctx, 50), ZV_MGMT_FLUSH_GAVE_UP);
    // A limit of 0 must return promptly with the same result, not wait without end.
    EXPECT_EQ(zv_mgmt_flush_within(&ctx, 0), ZV_MGMT_FLUSH_GAVE_UP);
    EXPECT_GT(ctx.backlog_bytes[0], 0u);

    peer->start();
    // Nothing was lost in the attempts that gave up: once the program reads, the stream is
    // complete and in order.
    EXPECT_EQ(zv_mgmt_flush_within(&ctx, zvtest::kPeerWaitMs), 0);
    ASSERT_TRUE(peer->wait_for_size(all.size()));
    EXPECT_TRUE(peer->data() == all);
}

TEST_F(MgmtChannel, FlushWithNothingPending) {
    // Without a single channel the flush counts as done, just as it does with a channel that has
    // nothing queued.
    EXPECT_EQ(zv_mgmt_flush(&ctx), 0);
    MgmtListener lst;
    connect(lst, 0, 0);
    EXPECT_EQ(zv_mgmt_flush(&ctx), 0);
    EXPECT_TRUE(logs.contains("zv_mgmt_flush: No sockets to flush"));
}

TEST_F(MgmtChannel, ReadDeliversCompleteMessagesThatFit) {
    MgmtListener lst;
    MgmtReader *peer = connect(lst, 0, 0);
    const std::string m1 = "VRELMGR 2\nType: RATE\nRate: 10\n\n";
    // Lines ending in CR LF are accepted, and the message is handed over with its bytes unchanged.
    const std::string m2 = "VRELMGR 2\r\nType: CANCEL\r\n\r\n";
    const std::string m3 = "VRELMGR 2\nType: DONE\n\n";
    // The first 10 bytes of m3 are its version line, so an unfinished message is waiting behind
    // two complete ones.
    ASSERT_TRUE(peer->send_text(m1 + m2 + m3.substr(0, 10)));

    char out[ZV_MGMT_MSG_MAX];
    // m1 is 31 bytes long and the buffer takes 34, so the 3 spare bytes must not be filled with
    // the start of m2.
    int n = read_some(out, (int)m1.size() + 3);
    ASSERT_EQ(n, (int)m1.size());
    EXPECT_EQ(std::string(out, (size_t)n), m1);
    // The second message is already held: it comes without new input.
    n = read_some(out, sizeof(out));
    ASSERT_EQ(n, (int)m2.size());
    EXPECT_EQ(std::string(out, (size_t)n), m2);

    ASSERT_TRUE(peer->send_text(m3.substr(10) + m1));
    n = read_some(out, sizeof(out));
    ASSERT_GT(n, 0);
    std::string got(out, (size_t)n);
    // The rest of m3 and the new m1 may arrive together or apart, so one read or two are both
    // correct; the joined text is what counts.
    if (got.size() < m3.size() + m1.size()) {
        int more = read_some(out, sizeof(out));
        ASSERT_GT(more, 0);
        got.append(out, (size_t)more);
    }
    EXPECT_EQ(got, m3 + m1);
    EXPECT_EQ(ctx.error, 0);
}

// Spans name the channel of each delivery, so a reader can tell which
// program sent which message.
TEST_F(MgmtChannel, ReadSpansNameTheSendingChannel) {
    MgmtListener la, lb, lc;
    MgmtReader *a = connect(la, 0, 0);
    connect(lb, 1, 0);
    MgmtReader *c = connect(lc, 1, 0);
    const std::string ma = "VRELMGR 2\nType: RATE\nRate: 1\n\n";
    const std::string mc1 = "VRELMGR 2\nType: RATE\nRate: 3\n\n";
    const std::string mc2 = "VRELMGR 2\nType: CANCEL\n\n";
    // The last channel sends first and sends two messages, so the spans have to be told apart by
    // channel number and not by order of arrival.
    ASSERT_TRUE(c->send_text(mc1 + mc2));
    ASSERT_TRUE(a->send_text(ma));

    std::string got[ZV_MGMT_MAX_CHANNELS];
    char out[ZV_MGMT_MSG_MAX];
    // Stops as soon as both senders' bytes are in; channel 1 sends nothing and is checked after
    // the loop.
    auto done = [&] {
        return got[0].size() == ma.size() && got[2].size() == mc1.size() + mc2.size();
    };
    for (int round = 0; round < kPollRounds && !done(); ++round) {
        zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS];
        int count = -1;
        int n = zv_mgmt_read_spans(&ctx, out, sizeof(out), spans, &count);
        ASSERT_GE(n, 0);
        // Spans must follow one another without gaps or overlaps: each offset equals the sum of
        // the lengths before it, and the final sum equals the returned size.
        int covered = 0;
        for (int i = 0; i < count; ++i) {
            ASSERT_GE(spans[i].channel, 0);
            ASSERT_LT(spans[i].channel, ctx.channel_count);
            EXPECT_EQ(spans[i].offset, covered);
            got[spans[i].channel].append(out + spans[i].offset, (size_t)spans[i].length);
            covered += spans[i].length;
        }
        EXPECT_EQ(covered, n);
        if (!done())
            poll(nullptr, 0, 10);
    }
    EXPECT_EQ(got[0], ma);
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], mc1 + mc2);
}

// A message for one channel reaches that program only (while no other
// channel has unsent data).
TEST_F(MgmtChannel, WriteToOneChannel) {
    MgmtListener la, lb;
    MgmtReader *a = connect(la, 0, 0);
    MgmtReader *b = connect(lb, 1, 0);
    a->start();
    b->start();
    const std::string q = "VRELMGR 2\nType: QUERY\nQuery: AUTHORIZATION\n\n";
    EXPECT_EQ(zv_mgmt_write_channel(&ctx, 1, q.data(), (int)q.size()), 0);
    const std::string all = "VRELMGR 2\nType: DONE\n\n";
    // Goes to both programs after the query, so a stream of a that holds this text alone shows
    // that the query passed it by.
    EXPECT_EQ(zv_mgmt_write(&ctx, all.data(), (int)all.size()), 0);
    ASSERT_TRUE(b->wait_for_size(q.size() + all.size()));
    ASSERT_TRUE(a->wait_for_size(all.size()));
    EXPECT_EQ(b->data(), q + all);
    EXPECT_EQ(a->data(), all);

    // Channels that do not exist, and a closed one, take nothing.
    EXPECT_EQ(zv_mgmt_write_channel(&ctx, 2, q.data(), (int)q.size()), -1);
    EXPECT_EQ(zv_mgmt_write_channel(&ctx, -1, q.data(), (int)q.size()), -1);
    b->close_now();
    int rc = 0;
    // Writes can still succeed for a while after the peer has closed, until the kernel learns of
    // it, so the test repeats them until one fails.
    for (int i = 0; i < kPollRounds && rc == 0; ++i) {
        rc = zv_mgmt_write_channel(&ctx, 1, q.data(), (int)q.size());
        if (rc == 0)
            poll(nullptr, 0, 10);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ctx.channels[1].closed, 1);
    EXPECT_EQ(ctx.error, 0); // an optional channel is only dropped
    // A dropped channel keeps its number and goes on refusing writes.
    EXPECT_EQ(zv_mgmt_write_channel(&ctx, 1, q.data(), (int)q.size()), -1);
}

// A program that does not read gets the rest of a message for it from the
// backlog, in order behind what it had pending.
TEST_F(MgmtChannel, WriteToOneChannelQueuesBehindItsBacklog) {
    MgmtListener lst(4096);
    MgmtReader *peer = connect(lst, 0, 0);
    shrink_send_buffer(&ctx, 0);
    const std::string all = fill(0, kStuck);
    const std::string q = "VRELMGR 2\nType: QUERY\nQuery: AUTHORIZATION\n\n";
    // The kernel may take some of the backlog meanwhile (a window probe
    // opens the stalled socket a little), so only "something is still ahead
    // of the query" is certain here; the order the program reads is the test.
    EXPECT_EQ(zv_mgmt_write_channel(&ctx, 0, q.data(), (int)q.size()), 1);
    EXPECT_GT(ctx.backlog_bytes[0], q.size());
    peer->start();
    EXPECT_EQ(zv_mgmt_flush(&ctx), 0);
    ASSERT_TRUE(peer->wait_for_size(all.size() + q.size()));
    EXPECT_EQ(peer->data(), all + q);
}

TEST_F(MgmtChannel, RequiredProgramThatClosesLosesTheContext) {
    MgmtListener lst;
    MgmtReader *peer = connect(lst, 0, 0);
    peer->close_now();
    char out[64];
    EXPECT_EQ(read_some(out, sizeof(out)), -1);
    // An orderly close by a required program is reported as ECONNRESET, and the read returns -1
    // and not 0.
    EXPECT_EQ(ctx.error, ECONNRESET);
    const std::string want = "Mandatory management socket localhost:" + std::to_string(lst.port());
    // rfind with position 0 is a prefix test; the text may go on after the port.
    EXPECT_EQ(std::string(ctx.error_text).rfind(want, 0), 0u) << ctx.error_text;
    EXPECT_EQ(zv_mgmt_is_active(&ctx), 0);
}

TEST_F(MgmtChannel, OptionalProgramThatClosesIsDropped) {
    MgmtListener la, lb;
    MgmtReader *a = connect(la, 1, 0);
    MgmtReader *b = connect(lb, 0, 0);
    b->start();
    a->close_now();
    char out[64];
    for (int i = 0; i < kPollRounds && !ctx.channels[0].closed; ++i) {
        // Losing an optional program does not show in the result, so the loop has to watch the
        // channel's closed flag.
        ASSERT_EQ(zv_mgmt_read(&ctx, out, sizeof(out)), 0);
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(ctx.channels[0].closed, 1);
    EXPECT_EQ(ctx.channels[0].socket, -1);
    EXPECT_EQ(ctx.error, 0);
    // Writes go on to the channel that is left.
    const std::string m = message(3, 1);
    EXPECT_EQ(zv_mgmt_write(&ctx, m.data(), (int)m.size()), 0);
    ASSERT_TRUE(b->wait_for_size(m.size()));
    EXPECT_EQ(zv_mgmt_is_active(&ctx), 1);
}

TEST_F(MgmtChannel, InputWithoutMessageEndIsCorrupt) {
    MgmtListener la, lb;
    MgmtReader *a = connect(la, 1, 0);
    MgmtReader *b = connect(lb, 0, 0);
    // As many bytes as the message limit, without the blank line that would end a message, so no
    // later input could complete it.
    const std::string junk(ZV_MGMT_MSG_MAX, 'j');
    ASSERT_TRUE(a->send_text(junk));
    char out[ZV_MGMT_MSG_MAX];
    for (int i = 0; i < kPollRounds && !ctx.channels[0].closed; ++i) {
        ASSERT_EQ(zv_mgmt_read(&ctx, out, sizeof(out)), 0);
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(ctx.channels[0].closed, 1);
    EXPECT_TRUE(logs.contains("Corrupt input from optional management socket"));
    EXPECT_EQ(ctx.error, 0);

    // The same junk from a required program fails the read and sets the context's error, where the
    // optional one was just dropped.
    ASSERT_TRUE(b->send_text(junk));
    int rc = 0;
    for (int i = 0; i < kPollRounds && rc == 0; ++i) {
        rc = zv_mgmt_read(&ctx, out, sizeof(out));
        if (rc == 0)
            poll(nullptr, 0, 10);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ctx.error, EINVAL);
    EXPECT_EQ(std::string(ctx.error_text).rfind("Corrupt input from management socket", 0), 0u);
}

TEST_F(MgmtChannel, RawDataFollowsAMessage) {
    // Sets the largest raw block to 16 bytes: the 10 bytes read below fit, and the later request
    // for 17 does not.
    ASSERT_EQ(zv_mgmt_vrelmgr_io_init(&ctx, 16), 0);
    MgmtListener lst;
    MgmtReader *peer = connect(lst, 0, 0);
    const std::string m = "VRELMGR 2\nType: WRITE\nSize: 10\n\n";
    const std::string next = "VRELMGR 2\nType: CLOSE\n\n";
    // Sent in one piece, so raw bytes and the next message may already be buffered when the first
    // message is delivered; neither may be lost or taken for message text.
    ASSERT_TRUE(peer->send_text(m + "0123456789" + next));

    char out[ZV_MGMT_MSG_MAX];
    int n = read_some(out, sizeof(out));
    ASSERT_EQ(n, (int)m.size()); // raw mode delivers one message
    // Remembers which channel sent the message, since the raw data has to come from that same one.
    EXPECT_EQ(ctx.raw_channel, 0);

    void *raw = nullptr;
    int rc = 0;
    for (int i = 0; i < kPollRounds && rc == 0; ++i) {
        // Returns 0 while bytes are still missing and 1 once the whole block is there, so calls
        // are repeated with the same size.
        rc = zv_mgmt_read_raw(&ctx, 10, &raw);
        if (rc == 0)
            poll(nullptr, 0, 10);
    }
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(std::string(static_cast<char *>(raw), 10), "0123456789");
    // Back at 0, so that the next raw block starts counting afresh.
    EXPECT_EQ(ctx.raw_collected, 0);

    n = read_some(out, sizeof(out));
    // Clamping to 0 keeps a failed read from turning -1 into a huge string length.
    EXPECT_EQ(std::string(out, (size_t)std::max(n, 0)), next);

    EXPECT_EQ(zv_mgmt_read_raw(&ctx, 17, &raw), -1);
    EXPECT_STREQ(ctx.error_text, "Write exceeds configured size");
    EXPECT_EQ(zv_mgmt_read_raw(&ctx, 0, &raw), -1);
    EXPECT_STREQ(ctx.error_text, "Internal error reading from management");
    zv_mgmt_vrelmgr_io_free(&ctx);
    EXPECT_EQ(zv_mgmt_read_raw(&ctx, 1, &raw), -1);
    EXPECT_EQ(zv_mgmt_vrelmgr_io_init(&ctx, 0), -1);
    // The refused requests leave an error text but do not put the context into the error state.
    EXPECT_EQ(ctx.error, 0);
}

// Writing to a program that went away fails without SIGPIPE: an optional
// channel is dropped, a required one loses the context.
TEST_F(MgmtChannel, WritesToAProgramThatWentAway) {
    MgmtListener la, lb;
    MgmtReader *a = connect(la, 1, 0);
    MgmtReader *b = connect(lb, 0, 0);
    b->start();
    const std::string m = message(4, 100);

    a->close_now();
    for (int i = 0; i < kPollRounds && !ctx.channels[0].closed; ++i) {
        // The result stays 0 both before and after the optional channel is dropped, because the
        // required one still takes the message.
        ASSERT_EQ(zv_mgmt_write(&ctx, m.data(), (int)m.size()), 0);
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(ctx.channels[0].closed, 1);
    EXPECT_TRUE(logs.contains("Could not write to optional management socket (err="));
    EXPECT_EQ(ctx.error, 0);

    b->close_now();
    int rc = 0;
    for (int i = 0; i < kPollRounds && rc == 0; ++i) {
        rc = zv_mgmt_write(&ctx, m.data(), (int)m.size());
        if (rc == 0)
            poll(nullptr, 0, 10);
    }
    EXPECT_EQ(rc, -1);
    // Which of the two codes appears depends on whether the peer's reset is reported by this write
    // or came earlier.
    EXPECT_TRUE(ctx.error == EPIPE || ctx.error == ECONNRESET) << ctx.error;
    const std::string want =
        "Cannot write to management socket localhost:" + std::to_string(lb.port());
    EXPECT_EQ(std::string(ctx.error_text).rfind(want, 0), 0u) << ctx.error_text;
    EXPECT_EQ(zv_mgmt_is_active(&ctx), 0);
}

TEST_F(MgmtChannel, ConnectFailures) {
    const uint16_t dead = MgmtListener::dead_port();
    // The same dead port is tried twice: an optional failure returns -1 and leaves the error
    // clear, a required one also sets it.
    EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, dead, 1, 0), -1);
    EXPECT_EQ(ctx.error, 0);
    EXPECT_EQ(zv_mgmt_connect(&ctx, "localhost", dead, 0, 0), -1);
    EXPECT_EQ(ctx.error, ECONNREFUSED);
    const std::string want = "Cannot connect to management port localhost:" + std::to_string(dead);
    EXPECT_EQ(std::string(ctx.error_text).rfind(want, 0), 0u) << ctx.error_text;
    for (int port : {0, -1, 65536}) {
        // Cleared in each round, so that the EINVAL checked below comes from this port and not
        // from the one before.
        ctx.error = 0;
        EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, port, 0, 0), -1);
        EXPECT_EQ(ctx.error, EINVAL);
    }
    EXPECT_EQ(ctx.channel_count, 0);

    // A zeroed context without zv_mgmt_init is refused with EINVAL before the dead port could give
    // ECONNREFUSED.
    zv_mgmt_ctx_t fresh = {};
    EXPECT_EQ(zv_mgmt_connect(&fresh, nullptr, dead, 0, 0), -1);
    EXPECT_EQ(fresh.error, EINVAL);
}

// A management program's port held by a listener of another account (one that took it while
// the program was down) is refused like a failed connect: the listener gets nothing, least of
// all the session message with the session's token and cookie.
TEST_F(MgmtChannel, ListenerOfAnotherAccountGetsNoMessage) {
    zvtest::ForeignListener nobody;
    ASSERT_NE(0, nobody.port());
    const std::string port = std::to_string(nobody.port());
    EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, nobody.port(), 1, 0), -1);
    EXPECT_EQ(ctx.error, 0);
    EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, nobody.port(), 0, 0), -1);
    EXPECT_EQ(ctx.error, EACCES);
    EXPECT_EQ(std::string(ctx.error_text),
              "Management program on port localhost:" + port + " is not this node's own");
    EXPECT_EQ(ctx.channel_count, 0);
    // Logged once per attempt, for the optional connect as well as for the required one.
    EXPECT_EQ(logs.count("management program on port " + port + " belongs to uid 65534"), 2u);

    // The error of the required attempt is reset so that the send runs in a context that is merely
    // short of a channel.
    ctx.error = 0;
    ctx.message->command = ZV_MGMT_CMD_SESSION;
    snprintf(ctx.message->values[ZV_MGMT_ARG_Token], ZV_MGMT_VALUE_SIZE, "token-of-the-session");
    snprintf(ctx.message->values[ZV_MGMT_ARG_Cookie], ZV_MGMT_VALUE_SIZE, "cookie-of-the-session");
    zv_mgmt_send_message(&ctx);
    EXPECT_EQ(nobody.received(), "");
}

TEST_F(MgmtChannel, AtMostThirtyTwoChannels) {
    MgmtListener lst;
    // The connections are left unaccepted, because the number of channels on the engine's side is
    // all that matters here.
    for (int i = 0; i < ZV_MGMT_MAX_CHANNELS; ++i)
        ASSERT_GE(zv_mgmt_connect(&ctx, nullptr, lst.port(), 1, 0), 0);
    EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, lst.port(), 1, 0), -1);
    EXPECT_EQ(ctx.error, 0);
    // The limit follows the usual rule: the optional request above left no error, while this
    // required one sets EMFILE.
    EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, lst.port(), 0, 0), -1);
    EXPECT_EQ(ctx.error, EMFILE);
    EXPECT_EQ(std::string(ctx.error_text).rfind("Cannot open more than 32 management sockets", 0),
              0u);
}

TEST_F(MgmtChannel, InitAgainAndClose) {
    MgmtListener lst;
    connect(lst, 0, 0);
    ASSERT_EQ(zv_mgmt_init(&ctx), 0); // closes the open channel first
    EXPECT_EQ(ctx.channel_count, 0);
    EXPECT_EQ(ctx.message->version, 2);
    EXPECT_EQ(ctx.block_size, ZV_MGMT_BLOCK_SIZE);
    EXPECT_EQ(zv_mgmt_close(&ctx), 0);
    EXPECT_EQ(ctx.send_buffer_size, 0);
    // A null channel array marks a context that is not set up, so the connect that follows is
    // refused until zv_mgmt_init runs again.
    EXPECT_EQ(ctx.channels, nullptr);
    EXPECT_EQ(zv_mgmt_connect(&ctx, nullptr, lst.port(), 0, 0), -1);
    // Closing twice in a row is allowed and returns 0 again.
    EXPECT_EQ(zv_mgmt_close(&ctx), 0);
    ASSERT_EQ(zv_mgmt_init(&ctx), 0);
}

class MgmtConnectContext : public MgmtChannel {
protected:
    // Replaces the base version on purpose: the context stays zeroed, so that
    // zv_mgmt_connect_context has to set it up itself.
    void SetUp() override {}
    void TearDown() override {
        zv_mgmt_free_ports(ports, count);
        MgmtChannel::TearDown();
    }
    int connect_dir() {
        // The first 0 after the count is the raw block size, and 0 leaves raw mode off.
        return zv_mgmt_connect_context(&ctx, dir.path().c_str(), ports, &count, 0, 0);
    }
    zvtest::TempDir dir;
    zv_mgmt_port_t ports[ZV_MGMT_MAX_CHANNELS] = {};
    int count = 0;
};

TEST_F(MgmtConnectContext, ConnectsTheEndpointsOfPortFiles) {
    MgmtListener lst;
    dir.write("prog.port", "S" + std::to_string(lst.port()) + "\n");
    dir.write("gone.optport", "localhost:" + std::to_string(MgmtListener::dead_port()));
    ASSERT_EQ(connect_dir(), 0);
    // The count covers the endpoints found and not those connected: the unreachable optional one
    // stays in the list without getting a channel.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(ctx.channel_count, 1);
    EXPECT_EQ(ctx.channels[0].optional, 0);
    EXPECT_EQ(ctx.channels[0].filtered, 1);
    EXPECT_EQ(ctx.error, 0);
    EXPECT_TRUE(logs.contains("optional management connection to localhost:"));
    MgmtReader peer(lst.accept_one());
    EXPECT_GE(peer.fd(), 0);
}

TEST_F(MgmtConnectContext, RequiredEndpointThatCannotBeReached) {
    const uint16_t dead = MgmtListener::dead_port();
    dir.write("prog.port", std::to_string(dead));
    // The errno value of the failed connect is returned directly, and the error text names the
    // endpoint and ends in a newline.
    EXPECT_EQ(connect_dir(), ECONNREFUSED);
    EXPECT_EQ(std::string(ctx.error_text), "required management connection to port localhost:" +
                                               std::to_string(dead) + " failed.\n");
    EXPECT_EQ(zv_mgmt_is_active(&ctx), 0);
}

TEST_F(MgmtConnectContext, UnusablePortFilesAndNoEndpoints) {
    EXPECT_EQ(connect_dir(), 0);
    EXPECT_EQ(ctx.channels, nullptr); // nothing to connect: left alone

    dir.write("prog.port", "0");
    // The unusable file makes the call stop before the context is set up, which is why the channel
    // array is still null below.
    EXPECT_EQ(connect_dir(), EINVAL);
    EXPECT_STREQ(ctx.error_text, "unable to read port files.");
    EXPECT_EQ(ctx.channels, nullptr);
}

// Endpoints that do not allow a remote host are held to local addresses,
// whoever made them.
TEST_F(MgmtConnectContext, EndpointsStayLocalUnlessAllowedOtherwise) {
    // The host is allocated with strdup because teardown releases the list through
    // zv_mgmt_free_ports.
    ports[0] = {strdup("192.0.2.7"), 7000, 1, 0, 0};
    count = 1;
    // A null directory skips the port files and uses the given list alone. The 64 turns on raw
    // mode with blocks of up to 64 bytes.
    EXPECT_EQ(zv_mgmt_connect_context(&ctx, nullptr, ports, &count, 64, 0), 0);
    EXPECT_EQ(ctx.channel_count, 0);
    EXPECT_EQ(ctx.raw_mode, 1);
    EXPECT_EQ(ctx.raw_capacity, 64u);
    EXPECT_TRUE(logs.contains("Management host 192.0.2.7 is not a local address"));

    ports[0].optional = 0;
    // The two codes differ: the call returns ECONNREFUSED, while the context keeps the more exact
    // EADDRNOTAVAIL.
    EXPECT_EQ(zv_mgmt_connect_context(&ctx, nullptr, ports, &count, 0, 0), ECONNREFUSED);
    EXPECT_EQ(ctx.error, EADDRNOTAVAIL);
}

TEST_F(MgmtConnectContext, CreateContextConnectsOptionalEndpoints) {
    MgmtListener lst;
    // No count is passed, so the entry with port 0 ends the list. The first two entries are marked
    // as required, yet they are treated as optional, so the dead port does not fail the call.
    zv_mgmt_port_t list[3] = {{nullptr, lst.port(), 0, 1, 0},
                              {nullptr, MgmtListener::dead_port(), 0, 0, 0},
                              {nullptr, 0, 0, 0, 0}};
    zv_mgmt_ctx_t *c = zv_mgmt_create_context(list);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->channel_count, 1);
    EXPECT_EQ(c->channels[0].optional, 1);
    EXPECT_EQ(c->channels[0].filtered, 1);
    EXPECT_EQ(c->error, 0);
    zv_mgmt_close(c);
    // zv_mgmt_close empties the context but does not release the structure itself; that is left to
    // the caller.
    free(c);

    // Starts at the end entry, so the list is empty and no context is made.
    EXPECT_EQ(zv_mgmt_create_context(list + 2), nullptr);
    EXPECT_EQ(zv_mgmt_create_context(nullptr), nullptr);
}

TEST(MgmtGlobalContext, StartsSilent) {
    // The global context has to be usable in this check without an earlier zv_mgmt_init.
    EXPECT_EQ(zv_mgmt_is_active(&mgmt_context), 0);
    EXPECT_EQ(mgmt_context.channel_count, 0);
    EXPECT_EQ(zv_mgmt_is_active(nullptr), 0);
}

} // namespace
