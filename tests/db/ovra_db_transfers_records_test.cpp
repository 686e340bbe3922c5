// Tests of transfer records against a real redis-server: ids and their
// counters, index sets, the records written and read back through their
// field tables with the rules of each action, and the marks.
#include "ovra_db_transfers_records.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_transfers.h"
#include "support/ovra_db_fixture.h"
#include "zv_db_reply.h"

namespace {

// Copies and frees a string returned by the library. Null becomes "<null>", which cannot be
// mistaken for an id. After the call the pointer is stale, so a later null check on it means
// something just when another call has written to it.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Heap copies are needed wherever a record is later passed to one of the ovra_db_transfers_free_
// functions, which release the members; a literal there would be an invalid free.
char *dup(const char *s) {
    return strdup(s);
}

// Fixture for the record tests. They write through the library and check the raw hashes, sets and
// counters through link(), so a mistake made equally in writer and reader still shows.
class OvraDbTransfersRecords : public zvtest::OvraDbTest {
protected:
    // The context is opened after the base set-up, and a failed ASSERT keeps gtest from running
    // the test with a null ctx_.
    void SetUp() override {
        OvraDbTest::SetUp();
        ASSERT_EQ(ovra_db_transfers_open(&ctx_), 0);
        keep(ctx_);
    }
    // Two kinds of absence must be kept apart in these checks: a field or member that does not
    // exist reads as "(nil)", while a null value that was written reads as the stored text
    // "(NULL)".
    std::string hget(const std::string &k, const char *f) { return link().str({"HGET", k, f}); }
    // The score comes back as text, so fractions can be compared exactly, as in "1500000000.25".
    std::string score(const std::string &k, const std::string &m) {
        return link().str({"ZSCORE", k, m});
    }
    // A start spec with every member set.
    void fill(ovra_db_transfers_start_spec_t *r) {
        *r = ovra_db_transfers_start_spec_t{};
        // The record is reset before this point without freeing anything, so fill is meant for a
        // spec that owns nothing yet. Every string from here on is a heap copy and belongs to the
        // record until ovra_db_transfers_free_start_spec.
        r->id = dup("xfer-1");
        r->client_token_user_id = dup("cu");
        r->server_token_user_id = dup("su");
        r->client_access_key = dup("cak");
        r->server_access_key = dup("sak");
        r->client_cluster_id = dup("cc");
        r->server_cluster_id = dup("sc");
        // Stored by name, not by number: 2 becomes "bearer_token" in the hash and 2 again when
        // read.
        r->auth_type = 2;
        r->direction = OVRA_DB_TRANSFERS_DIRECTION_SEND;
        r->endpoint = OVRA_DB_TRANSFERS_ENDPOINT_CLIENT;
        r->num_source_paths = 2;
        // The array and its elements are allocated separately, because freeing the record releases
        // both. num_source_paths must match the number of slots, as it tells how far the array may
        // be walked.
        r->source_paths = static_cast<char **>(calloc(2, sizeof(char *)));
        r->source_paths[0] = dup("/a");
        r->source_paths[1] = dup("/b c");
        r->destination_path = dup("/dst");
        r->tags = nullptr; // stored "(NULL)"
        r->cookie = dup("cookie");
        r->remote_host = dup("h.example.net");
        r->remote_user = dup("ru");
        r->vrel_port = 33001;
        r->ssh_port = 22;
        r->dgram_size = 1492;
        r->rate_policy = OVRA_DB_TRANSFERS_RATE_POLICY_ADAPTIVE;
        r->target_rate_kbps = 100000;
        r->min_rate_kbps = 0;
        r->vlink_id = 7;
        r->cipher = OVRA_DB_TRANSFERS_CIPHER_AES_128;
        // One flag is set and the next one cleared, so both stored words, "true" and "false", get
        // checked.
        r->keepalive = 1;
        r->http_fallback = 0;
        r->http_fallback_port = 8080;
        // An empty string is a value of its own and comes back as "", unlike the null tags above,
        // which come back as the text "(NULL)".
        r->proxy = dup("");
        r->create_dir = 1;
        // A code without a name is not an error when written: "(NULL)" is stored, and reading
        // gives OVRA_DB_TRANSFERS_OVERWRITE_INVALID, so the 9 itself is lost.
        r->overwrite_policy = 9; // outside the table
        r->resume_policy = OVRA_DB_TRANSFERS_RESUME_SPARSE_CSUM;
        r->lock_target_rate = 1;
        r->lock_min_rate = 0;
        r->lock_rate_policy = 1;
        r->target_rate_percentage = 50;
        r->num_cludes = 1;
        r->cludes = static_cast<char **>(calloc(1, sizeof(char *)));
        r->cludes[0] = dup("-*.tmp");
        r->precalc_enabled = 1;
        // The odd microseconds show that the full value is stored and not cut to seconds, as it is
        // in the time index.
        r->submission_time_usec = 1500000000123456ULL;
        r->multi_session = 2;
        r->source_root_id = dup("10");
        r->destination_root_id = dup("20");
        r->job_id = dup("job-9");
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// A node id is looked up by tenant, transfer id and endpoint, and is created at first sight. The
// steps run in order on one database, so each expected number depends on the calls before it.
TEST_F(OvraDbTransfersRecords, TransferIds) {
    char *x = nullptr;
    ASSERT_EQ(ovra_db_transfers_get_xnid(ctx_, "0", "abc", 0, 1500000000999999ULL, &x), 0);
    EXPECT_EQ(take(x), "1");
    ASSERT_EQ(ovra_db_transfers_get_xnid(ctx_, "0", "abc", 1, 1600000000000000ULL, &x), 0);
    EXPECT_EQ(take(x), "2"); // the server side of the same transfer is another GUID
    // Same id and endpoint as the first call but a later time. The existing node id 1 must come
    // back, and the later time must not replace the first one in the time index.
    ASSERT_EQ(ovra_db_transfers_get_xnid(ctx_, "0", "abc", 0, 1700000000000000ULL, &x), 0);
    EXPECT_EQ(take(x), "1");
    EXPECT_EQ(link().str({"GET", "xgx:0:abc:c"}), "1");
    EXPECT_EQ(score("xfer:xnid:{zset}:0", "2"), "2");
    // The index holds whole seconds, cut and not rounded: 1500000000999999 microseconds become
    // 1500000000.
    EXPECT_EQ(score("xfer:time:{zset}:0", "1"), "1500000000"); // first submission kept
    EXPECT_EQ(score("xfer:time:{zset}:0", "2"), "1600000000");

    int exists = -1;
    ASSERT_EQ(ovra_db_transfers_xnid_exists(ctx_, "0", "2", &exists), 0);
    EXPECT_EQ(exists, 1);
    ASSERT_EQ(ovra_db_transfers_xnid_exists(ctx_, "0", "3", &exists), 0);
    EXPECT_EQ(exists, 0);
    char *c = nullptr, *s = nullptr;
    // One lookup returns both sides of a transfer, the client's node id first and the server's
    // second.
    ASSERT_EQ(ovra_db_transfers_get_xnid_from_xfer_id(ctx_, "0", "abc", &c, &s), 0);
    EXPECT_EQ(take(c), "1");
    EXPECT_EQ(take(s), "2");
    // An unknown id is a success with two null results. Both pointers were freed just above, so
    // the null checks also prove that the call overwrites them.
    ASSERT_EQ(ovra_db_transfers_get_xnid_from_xfer_id(ctx_, "0", "zzz", &c, &s), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(ovra_db_transfers_client_xfer_id_exists(ctx_, "0", "abc", &exists), 0);
    EXPECT_EQ(exists, 1);
    ASSERT_EQ(ovra_db_transfers_client_xfer_id_exists(ctx_, "0", "zzz", &exists), 0);
    EXPECT_EQ(exists, 0);
}

// A transfer id as long as the GUID holds gets its own transfer; a longer one is refused with
// nothing written, so that two ids that differ only after the limit never share one record.
TEST_F(OvraDbTransfersRecords, OverLongTransferIdsAreRefused) {
    // Exactly the longest permitted id, to pin the limit as inclusive.
    const std::string fits(OVRA_DB_TRANSFERS_XFER_ID_MAX, 'f');
    char *x = nullptr;
    ASSERT_EQ(ovra_db_transfers_get_xnid(ctx_, "0", fits.c_str(), 0, 1500000000000000ULL, &x), 0);
    EXPECT_EQ(take(x), "1");
    EXPECT_EQ(link().str({"GET", "xgx:0:" + fits + ":c"}), "1");

    // Both ids share their first OVRA_DB_TRANSFERS_XFER_ID_MAX characters and differ in the
    // suffix. If the id were cut to the limit, both would lead to the same key and so to the same
    // transfer.
    const std::string stem(OVRA_DB_TRANSFERS_XFER_ID_MAX, 'z');
    for (const std::string &id : {stem + "-first", stem + "-second"}) {
        SCOPED_TRACE(id);
        // x still holds the pointer freed by take, or the value from the previous round, so it is
        // cleared to make the null check below meaningful.
        x = nullptr;
        EXPECT_EQ(ovra_db_transfers_get_xnid(ctx_, "0", id.c_str(), 0, 1600000000000000ULL, &x),
                  ENAMETOOLONG);
        EXPECT_EQ(x, nullptr);
        char *c = nullptr, *s = nullptr;
        // The lookups refuse such an id as well, instead of reporting it as unknown, so a caller
        // can tell an unusable id from one that was not logged.
        EXPECT_EQ(ovra_db_transfers_get_xnid_from_xfer_id(ctx_, "0", id.c_str(), &c, &s),
                  ENAMETOOLONG);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(s, nullptr);
        int exists = -1;
        EXPECT_EQ(ovra_db_transfers_client_xfer_id_exists(ctx_, "0", id.c_str(), &exists),
                  ENAMETOOLONG);
    }
    // Nothing of the refused ids reached the database: one transfer, one GUID.
    EXPECT_EQ(link().list({"KEYS", "xgx:*"}), std::vector<std::string>{"xgx:0:" + fits + ":c"});
    // The counter still stands at 1, so the length is checked before a number is drawn and a
    // refused id leaves no gap in the numbering.
    EXPECT_EQ(link().str({"GET", "xfer:xnid:incr:0"}), "1");
    EXPECT_EQ(link().list({"ZRANGE", "xfer:xnid:{zset}:0", "0", "-1"}),
              std::vector<std::string>{"1"});
}

// Covers the four numbered things inside a transfer. Sessions and files are found again by name,
// while samples and retries draw a new number on every call.
TEST_F(OvraDbTransfersRecords, SessionFileSampleAndRetryIds) {
    char *id = nullptr;
    ASSERT_EQ(ovra_db_transfers_get_snid(ctx_, "0", "1", "sess-a", &id), 0);
    EXPECT_EQ(take(id), "1");
    ASSERT_EQ(ovra_db_transfers_get_snid(ctx_, "0", "1", "sess-b", &id), 0);
    EXPECT_EQ(take(id), "2");
    // Asking again for "sess-a" after "sess-b" was created gives the first number back, so the id
    // belongs to the name and not to the call.
    ASSERT_EQ(ovra_db_transfers_get_snid(ctx_, "0", "1", "sess-a", &id), 0);
    EXPECT_EQ(take(id), "1");
    EXPECT_EQ(link().str({"GET", "xis:0:1:sess-b"}), "2");
    EXPECT_EQ(score("xfer:snid:{zset}:0:1", "2"), "2");

    // The path becomes part of the key in full, here 2001 characters. Cutting it would let two
    // long paths with the same beginning share one file record.
    const std::string long_path = "/" + std::string(2000, 'p');
    ASSERT_EQ(ovra_db_transfers_get_fnid(ctx_, "0", "1", long_path.c_str(), &id), 0);
    EXPECT_EQ(take(id), "1");
    EXPECT_EQ(link().str({"GET", "xff:0:1:" + long_path}), "1"); // never cut
    ASSERT_EQ(ovra_db_transfers_get_fnid(ctx_, "0", "1", "/b", &id), 0);
    EXPECT_EQ(take(id), "2");

    // Two samples at the very same time still get separate ids, 1 and 2, because a sample has no
    // name by which it could be found again.
    ASSERT_EQ(ovra_db_transfers_get_next_cnid(ctx_, "0", "1", 1500000000250000ULL, &id), 0);
    EXPECT_EQ(take(id), "1");
    ASSERT_EQ(ovra_db_transfers_get_next_cnid(ctx_, "0", "1", 1500000000250000ULL, &id), 0);
    EXPECT_EQ(take(id), "2");
    // Unlike the submission index, the sample index keeps fractions of a second: 1500000000250000
    // microseconds are stored as 1500000000.25. Trimming by time depends on these scores.
    EXPECT_EQ(score("xfer:cnid:{zset}:0:1", "2"), "1500000000.25");

    // The count is returned as it stood before the increment, so the first attempt reads 0, then
    // 1, then 2. The second session starts at 0 again because every session has its own counter.
    for (const char *want : {"0", "1", "2"}) {
        ASSERT_EQ(ovra_db_transfers_get_retry_count(ctx_, "0", "1", "1", &id), 0);
        EXPECT_EQ(take(id), want);
    }
    ASSERT_EQ(ovra_db_transfers_get_retry_count(ctx_, "0", "1", "2", &id), 0);
    EXPECT_EQ(take(id), "0");
}

// Checks which numeric codes select which set and that a code outside the range is refused. Apart
// from the inactive transfers, the member's own id serves as its score, which keeps the sets in id
// order.
TEST_F(OvraDbTransfersRecords, IndexSets) {
    // Endpoint 0 selects the client set and 1 the server set; 2 is the first value out of range.
    EXPECT_EQ(ovra_db_transfers_add_to_endpoint_set(ctx_, "0", "4", 0), 0);
    EXPECT_EQ(ovra_db_transfers_add_to_endpoint_set(ctx_, "0", "5", 1), 0);
    EXPECT_EQ(ovra_db_transfers_add_to_endpoint_set(ctx_, "0", "6", 2), EINVAL);
    EXPECT_EQ(score("xfer:xnid_client:{zset}:0", "4"), "4");
    EXPECT_EQ(score("xfer:xnid_server:{zset}:0", "5"), "5");
    // Directions start at 1, unlike endpoints: 1 is outgoing and 2 incoming. Both neighbours, 0
    // and 3, are therefore tested as refused.
    EXPECT_EQ(ovra_db_transfers_add_to_direction_set(ctx_, "0", "4", 1), 0);
    EXPECT_EQ(ovra_db_transfers_add_to_direction_set(ctx_, "0", "5", 2), 0);
    EXPECT_EQ(ovra_db_transfers_add_to_direction_set(ctx_, "0", "6", 0), EINVAL);
    EXPECT_EQ(ovra_db_transfers_add_to_direction_set(ctx_, "0", "6", 3), EINVAL);
    EXPECT_EQ(score("xfer:xnid_out:{zset}:0", "4"), "4");
    EXPECT_EQ(score("xfer:xnid_in:{zset}:0", "5"), "5");

    // State 1 enters the active set. State 2 leaves it and enters the inactive set, so a transfer
    // is not listed in both after the move.
    EXPECT_EQ(ovra_db_transfers_change_transfer_state(ctx_, "0", "4", 1), 0);
    EXPECT_EQ(score("xfer:xnid_act:{zset}:0", "4"), "4");
    EXPECT_EQ(ovra_db_transfers_change_transfer_state(ctx_, "0", "4", 2), 0);
    EXPECT_EQ(score("xfer:xnid_act:{zset}:0", "4"), "(nil)");
    // The score here is the time of the change, not the id, and purging by age relies on it.
    // Should the member be absent, std::stoll throws on "(nil)" and the test fails at this line.
    EXPECT_TRUE(zvtest::stamped_now(std::stoll(score("xfer:xnid_inact:{zset}:0", "4"))));
    EXPECT_EQ(ovra_db_transfers_change_transfer_state(ctx_, "0", "4", 3), EINVAL);

    // Sessions move between two sets as transfers do, but the inactive set keeps the session id as
    // score, so it does not tell when a session ended.
    EXPECT_EQ(ovra_db_transfers_change_session_state(ctx_, "0", "4", "2", 1), 0);
    EXPECT_EQ(score("xfer:snid_act:{zset}:0:4", "2"), "2");
    EXPECT_EQ(ovra_db_transfers_change_session_state(ctx_, "0", "4", "2", 2), 0);
    EXPECT_EQ(score("xfer:snid_act:{zset}:0:4", "2"), "(nil)");
    EXPECT_EQ(score("xfer:snid_inact:{zset}:0:4", "2"), "2");
    EXPECT_EQ(ovra_db_transfers_change_session_state(ctx_, "0", "4", "2", 0), EINVAL);

    // Active files are kept per session, hence both the transfer and the session in the key. State
    // 2 takes the file out of that set.
    EXPECT_EQ(ovra_db_transfers_change_file_state(ctx_, "0", "4", "2", "9", 1), 0);
    EXPECT_EQ(score("xfer:fnid_act:{zset}:0:4:2", "9"), "9");
    EXPECT_EQ(ovra_db_transfers_change_file_state(ctx_, "0", "4", "2", "9", 2), 0);
    EXPECT_EQ(score("xfer:fnid_act:{zset}:0:4:2", "9"), "(nil)");
    EXPECT_EQ(ovra_db_transfers_change_file_state(ctx_, "0", "4", "2", "9", 3), EINVAL);

    // The arguments run transfer, part, session: session 3 becomes a member of the set for part 2
    // of transfer 4. Swapping the last two would still succeed and file the session under the
    // wrong part.
    EXPECT_EQ(ovra_db_transfers_add_to_multi_session_part_number_set(ctx_, "0", "4", "2", "3"), 0);
    EXPECT_EQ(score("xfer:snid_pnum:{zset}:0:4:2", "3"), "3");
}

// Writes a full spec and checks the stored text, reads it back, then repeats the write with the
// other actions to see which fields they leave alone.
TEST_F(OvraDbTransfersRecords, StartSpecRoundTrip) {
    ovra_db_transfers_start_spec_t spec;
    fill(&spec);
    ASSERT_EQ(ovra_db_transfers_set_start_spec_info(ctx_, "0", "1", "1", &spec, 0, 1), 0);
    const std::string h = "xss:0:1:1";
    // The sum is 44: 38 single fields, two source paths, one clude, the submission time and the
    // two root ids. The job id is not part of the hash, as it has a key of its own.
    EXPECT_EQ(link().integer({"HLEN", h}), 38 + 2 + 1 + 1 + 2);
    EXPECT_EQ(hget(h, "auth_type"), "bearer_token");
    EXPECT_EQ(hget(h, "direction"), "send");
    EXPECT_EQ(hget(h, "tags"), "(NULL)");
    EXPECT_EQ(hget(h, "overwrite_policy"), "(NULL)");
    EXPECT_EQ(hget(h, "keepalive"), "true");
    EXPECT_EQ(hget(h, "http_fallback"), "false");
    // Array elements are stored as separate fields with their index after a colon, so a path may
    // contain blanks or separators without any quoting. There is no field with the bare name
    // "source_paths".
    EXPECT_EQ(hget(h, "source_paths:1"), "/b c");
    EXPECT_EQ(hget(h, "cludes:0"), "-*.tmp");
    EXPECT_EQ(hget(h, "submission_time_usec"), "1500000000123456");
    EXPECT_EQ(link().integer({"HEXISTS", h, "source_paths"}), 0);
    // The job id is filed under the transfer's own id, which lets it be found without knowing the
    // node id.
    EXPECT_EQ(link().str({"GET", "xxj:0:xfer-1"}), "job-9");
    // Writing the start record also enters the transfer in the sets for its direction and
    // endpoint, so the caller does not have to add it separately.
    EXPECT_EQ(score("xfer:xnid_out:{zset}:0", "1"), "1");
    EXPECT_EQ(score("xfer:xnid_client:{zset}:0", "1"), "1");

    ovra_db_transfers_start_spec_t got{};
    ASSERT_EQ(ovra_db_transfers_get_start_spec_info(ctx_, "0", "1", "1", &got), 0);
    EXPECT_STREQ(got.id, "xfer-1");
    EXPECT_STREQ(got.server_cluster_id, "sc");
    EXPECT_EQ(got.auth_type, 2);
    EXPECT_EQ(got.direction, OVRA_DB_TRANSFERS_DIRECTION_SEND);
    EXPECT_EQ(got.endpoint, OVRA_DB_TRANSFERS_ENDPOINT_CLIENT);
    ASSERT_EQ(got.num_source_paths, 2u);
    EXPECT_STREQ(got.source_paths[0], "/a");
    EXPECT_STREQ(got.source_paths[1], "/b c");
    ASSERT_EQ(got.num_cludes, 1u);
    EXPECT_STREQ(got.cludes[0], "-*.tmp");
    // The round trip is not exact for null strings: tags was null when written and comes back as
    // the text "(NULL)", so a reader has to compare with that text and not just test for null.
    EXPECT_STREQ(got.tags, "(NULL)");
    EXPECT_STREQ(got.proxy, "");
    EXPECT_EQ(got.vrel_port, 33001u);
    EXPECT_EQ(got.rate_policy, OVRA_DB_TRANSFERS_RATE_POLICY_ADAPTIVE);
    EXPECT_EQ(got.cipher, OVRA_DB_TRANSFERS_CIPHER_AES_128);
    EXPECT_EQ(got.keepalive, 1);
    EXPECT_EQ(got.http_fallback, 0);
    EXPECT_EQ(got.overwrite_policy, OVRA_DB_TRANSFERS_OVERWRITE_INVALID);
    EXPECT_EQ(got.resume_policy, OVRA_DB_TRANSFERS_RESUME_SPARSE_CSUM);
    EXPECT_EQ(got.target_rate_percentage, 50u);
    EXPECT_EQ(got.submission_time_usec, 1500000000123456ULL);
    EXPECT_EQ(got.multi_session, 2u);
    EXPECT_STREQ(got.source_root_id, "10");
    EXPECT_EQ(got.job_id, nullptr); // not read back
    ovra_db_transfers_free_start_spec(&got);

    // Stop: the fields again, but neither the index sets nor the submission time; the
    // root ids keep their first values. Progress: nothing at all.
    link().str({"DEL", "xfer:xnid_out:{zset}:0"});
    // The spec owns its strings, so the old one is freed before it is replaced. The index set was
    // deleted just before, so any attempt of the next write to add the transfer again would bring
    // the key back and be seen.
    free(spec.destination_path);
    spec.destination_path = dup("/elsewhere");
    spec.submission_time_usec = 1;
    free(spec.source_root_id);
    spec.source_root_id = dup("99");
    ASSERT_EQ(ovra_db_transfers_set_start_spec_info(ctx_, "0", "1", "1", &spec, 2, 0), 0);
    EXPECT_EQ(hget(h, "destination_path"), "/elsewhere");
    // The spec still holds two paths, but this call stores a count of 0. A reader trusting the
    // count then finds no source paths after it.
    EXPECT_EQ(hget(h, "num_source_paths"), "0");
    EXPECT_EQ(hget(h, "submission_time_usec"), "1500000000123456");
    // The spec now says "99", yet the first root id stays. Access to a transfer is judged by its
    // root, so a later write does not move it elsewhere.
    EXPECT_EQ(hget(h, "source_root_id"), "10");
    EXPECT_EQ(link().integer({"EXISTS", "xfer:xnid_out:{zset}:0"}), 0);
    free(spec.destination_path);
    spec.destination_path = dup("/third");
    // Action 3 returns 0 although it stores nothing; the new destination "/third" does not reach
    // the hash.
    ASSERT_EQ(ovra_db_transfers_set_start_spec_info(ctx_, "0", "1", "1", &spec, 3, 1), 0);
    EXPECT_EQ(hget(h, "destination_path"), "/elsewhere");

    // Start with a direction or endpoint that names no set is refused.
    spec.direction = OVRA_DB_TRANSFERS_DIRECTION_NONE;
    // Transfer 2 is new, so the refusal comes from the spec itself. Direction and endpoint are
    // spoiled one at a time, which shows that both are checked.
    EXPECT_EQ(ovra_db_transfers_set_start_spec_info(ctx_, "0", "2", "1", &spec, 1, 1), EINVAL);
    spec.direction = OVRA_DB_TRANSFERS_DIRECTION_SEND;
    spec.endpoint = OVRA_DB_TRANSFERS_ENDPOINT_INVALID;
    EXPECT_EQ(ovra_db_transfers_set_start_spec_info(ctx_, "0", "2", "1", &spec, 1, 1), EINVAL);
    // Freeing also clears the pointers, as the next check shows for source_paths.
    ovra_db_transfers_free_start_spec(&spec);
    EXPECT_EQ(spec.source_paths, nullptr);

    // A count larger than the hash could hold is refused, not followed.
    link().str({"HSET", "xss:0:3:1", "id", "y", "num_source_paths", "1000000"});
    // The planted hash has three fields but claims a million source paths. The array must still be
    // null after the refusal, since the record is passed to the free function even though reading
    // it failed.
    ovra_db_transfers_start_spec_t bad{};
    EXPECT_EQ(ovra_db_transfers_get_start_spec_info(ctx_, "0", "3", "1", &bad), EINVAL);
    EXPECT_EQ(bad.source_paths, nullptr);
    ovra_db_transfers_free_start_spec(&bad);
}

// Follows one session record through start, progress, reading and the setters of single fields,
// always under transfer 1, with session 3 as the full record.
TEST_F(OvraDbTransfersRecords, SessionRecords) {
    ovra_db_transfers_session_t s{};
    s.id = dup("sess-a");
    s.client_node_id = dup("cn");
    s.client_ip_address = dup("10.0.0.1");
    // The part number is not just a field: writing the session with action 1 also files session 3
    // under part 2, which is checked by the score in the key ending in ":1:2".
    s.multi_session_part = 2;
    s.retry_timeout = 30;
    s.start_time_usec = 100;
    s.end_time_usec = 200;
    s.bytes_transferred = 1000;
    s.status = OVRA_DB_TRANSFERS_STATUS_RUNNING;
    // A negative code shows that this field is stored and read as a signed number, unlike the
    // counters around it.
    s.error_code = -5;
    s.error_desc = dup("");
    ASSERT_EQ(ovra_db_transfers_set_session_info(ctx_, "0", "1", "3", &s, 1), 0);
    const std::string h = "xsm:0:1:3";
    // The start action writes all 23 fields, also those not set above. Null strings are stored as
    // "(NULL)", so the hash has the same shape however little the caller filled in.
    EXPECT_EQ(link().integer({"HLEN", h}), 23);
    EXPECT_EQ(hget(h, "error_code"), "-5");
    EXPECT_EQ(hget(h, "server_node_id"), "(NULL)");
    EXPECT_EQ(score("xfer:snid_pnum:{zset}:0:1:2", "3"), "3");

    // Progress: the figures change, status, ids and addresses stay.
    ovra_db_transfers_session_t p{};
    // Just the figures are filled in here, as a progress report would do; the id and addresses
    // stay null. If action 3 wrote them, the stored values would be replaced by "(NULL)".
    p.end_time_usec = 300;
    p.bytes_transferred = 5000;
    p.status = OVRA_DB_TRANSFERS_STATUS_FAILED;
    p.error_code = 0;
    ASSERT_EQ(ovra_db_transfers_set_session_info(ctx_, "0", "1", "3", &p, 3), 0);
    EXPECT_EQ(hget(h, "bytes_transferred"), "5000");
    // The record passed in says failed, but progress does not touch the status.
    EXPECT_EQ(hget(h, "status"), "running");
    EXPECT_EQ(hget(h, "id"), "sess-a");
    EXPECT_EQ(hget(h, "client_ip_address"), "10.0.0.1");
    // The error description does belong to the progress fields. The null in this record replaces
    // the empty string from the start, so a caller has to pass the description again to keep it.
    EXPECT_EQ(hget(h, "error_desc"), "(NULL)");

    ovra_db_transfers_session_t got{};
    ASSERT_EQ(ovra_db_transfers_get_session_info(ctx_, "0", "1", "3", &got), 0);
    EXPECT_STREQ(got.id, "sess-a");
    EXPECT_EQ(got.end_time_usec, 300u);
    // The 30 seconds from the start action survive, although the progress record carried 0.
    EXPECT_EQ(got.retry_timeout, 30u);
    EXPECT_EQ(got.status, OVRA_DB_TRANSFERS_STATUS_RUNNING);
    EXPECT_EQ(got.error_code, 0);
    ovra_db_transfers_free_session(&got);

    // A session without a hash leaves the record untouched.
    ovra_db_transfers_session_t untouched{};
    // The 77 is a marker: it would change if the call cleared or filled the record. The return
    // value is 0 all the same, so a caller recognises an absent session by its null id and not by
    // an error.
    untouched.bytes_lost = 77;
    ASSERT_EQ(ovra_db_transfers_get_session_info(ctx_, "0", "1", "4", &untouched), 0);
    EXPECT_EQ(untouched.bytes_lost, 77u);
    EXPECT_EQ(untouched.id, nullptr);

    // Absent numbers read as all bits set, absent signed numbers as the lowest value.
    link().str({"HSET", "xsm:0:1:5", "id", "only"});
    // The planted hash has an id and nothing else, which makes every other field absent. The
    // extreme values let a reader tell "not stored" from a stored 0.
    ovra_db_transfers_session_t sparse{};
    ASSERT_EQ(ovra_db_transfers_get_session_info(ctx_, "0", "1", "5", &sparse), 0);
    EXPECT_EQ(sparse.bytes_written, UINT64_MAX);
    EXPECT_EQ(sparse.error_code, INT64_MIN);
    EXPECT_EQ(sparse.status, OVRA_DB_TRANSFERS_STATUS_NULL);
    ovra_db_transfers_free_session(&sparse);

    // Single fields.
    ASSERT_EQ(ovra_db_transfers_set_session_status(ctx_, "0", "1", "3", 3), 0);
    EXPECT_EQ(hget(h, "status"), "completed");
    // An unknown status code is accepted and stored as "(NULL)", so a wrong number erases the
    // previous status without any error.
    ASSERT_EQ(ovra_db_transfers_set_session_status(ctx_, "0", "1", "3", 42), 0);
    EXPECT_EQ(hget(h, "status"), "(NULL)");
    char *id = nullptr;
    ASSERT_EQ(ovra_db_transfers_get_sess_id(ctx_, "0", "1", "3", &id), 0);
    EXPECT_EQ(take(id), "sess-a");
    uint64_t usec = 0;
    // The timeout is stored in seconds and returned in microseconds: 30 becomes 30000000.
    ASSERT_EQ(ovra_db_transfers_get_retry_timeout_usec(ctx_, "0", "1", "3", &usec), 0);
    EXPECT_EQ(usec, 30000000u);
    // Session 5 has no timeout field. The marker for an absent number comes through unchanged, not
    // multiplied by 1000000, which would wrap around to an ordinary looking value.
    ASSERT_EQ(ovra_db_transfers_get_retry_timeout_usec(ctx_, "0", "1", "5", &usec), 0);
    EXPECT_EQ(usec, UINT64_MAX);
    ovra_db_transfers_free_session(&s);
}

// The three writes to file 1 differ in how much they store: everything at the start, a few figures
// on progress, and everything but the start time at the end.
TEST_F(OvraDbTransfersRecords, FileRecords) {
    ovra_db_transfers_file_t f{};
    f.id = dup("1");
    f.path = dup("/a");
    f.start_time_usec = 1111;
    f.status = OVRA_DB_TRANSFERS_FILE_STATUS_TRANSFERRING;
    f.type = OVRA_DB_TRANSFERS_FILE_TYPE_FILE;
    f.checksum_type = OVRA_DB_TRANSFERS_CHECKSUM_MD5;
    f.size = 10;
    ASSERT_EQ(ovra_db_transfers_set_file_info(ctx_, "0", "1", "1", &f, 1), 0);
    const std::string h = "xfm:0:1:1";
    // All 14 fields are written at the start; the checksum, which was left null, appears as
    // "(NULL)".
    EXPECT_EQ(link().integer({"HLEN", h}), 14);
    EXPECT_EQ(hget(h, "type"), "file");
    EXPECT_EQ(hget(h, "checksum"), "(NULL)");

    // Progress writes four fields.
    f.bytes_written = 5;
    // A different size is planted in the caller's record to show that progress ignores it: the
    // hash keeps 10 while bytes_written moves to 5.
    f.size = 999;
    ASSERT_EQ(ovra_db_transfers_set_file_info(ctx_, "0", "1", "1", &f, 3), 0);
    EXPECT_EQ(hget(h, "bytes_written"), "5");
    EXPECT_EQ(hget(h, "size"), "10");

    // Stop keeps the stored start time, also in the caller's record.
    f.start_time_usec = 2222;
    f.status = OVRA_DB_TRANSFERS_FILE_STATUS_COMPLETED;
    ASSERT_EQ(ovra_db_transfers_set_file_info(ctx_, "0", "1", "1", &f, 2), 0);
    // The writer changes its argument: the 2222 set above is replaced by the stored 1111. Callers
    // cannot treat the record as read-only input for action 2.
    EXPECT_EQ(f.start_time_usec, 1111u);
    EXPECT_EQ(hget(h, "start_time_usec"), "1111");
    EXPECT_EQ(hget(h, "status"), "completed");

    // Stop of a file never started: now.
    ovra_db_transfers_file_t g{};
    // Nothing is stored for file 2, so there is no start time to keep. The current time is filled
    // in, and it reaches the caller's record as well.
    ASSERT_EQ(ovra_db_transfers_set_file_info(ctx_, "0", "1", "2", &g, 2), 0);
    EXPECT_TRUE(zvtest::stamped_now(static_cast<long long>(g.start_time_usec / 1000000ULL)));
    // The time filled in has a resolution of one second, so its microsecond part is zero.
    EXPECT_EQ(g.start_time_usec % 1000000ULL, 0u);

    ovra_db_transfers_file_t got{};
    ASSERT_EQ(ovra_db_transfers_get_file_info(ctx_, "0", "1", "1", &got), 0);
    EXPECT_STREQ(got.path, "/a");
    EXPECT_EQ(got.checksum_type, OVRA_DB_TRANSFERS_CHECKSUM_MD5);
    EXPECT_EQ(got.status, OVRA_DB_TRANSFERS_FILE_STATUS_COMPLETED);
    ovra_db_transfers_free_file(&got);
    ovra_db_transfers_free_file(&f);
}

TEST_F(OvraDbTransfersRecords, PrecalcAndCounterRecords) {
    // The members are given by position and the last six values all differ, so two figures swapped
    // between writer and reader could be noticed. files_failed is the last, with 6.
    ovra_db_transfers_precalc_t p{OVRA_DB_TRANSFERS_PRECALC_READY, 100, 2, 3, 4, 5, 6};
    ASSERT_EQ(ovra_db_transfers_set_precalc_info(ctx_, "0", "1", "1", &p, 3), 0);
    EXPECT_EQ(hget("xsp:0:1:1", "status"), "ready");
    ovra_db_transfers_precalc_t got{};
    ASSERT_EQ(ovra_db_transfers_get_precalc_info(ctx_, "0", "1", "1", &got), 0);
    EXPECT_EQ(got.files_failed, 6u);
    EXPECT_EQ(got.status, OVRA_DB_TRANSFERS_PRECALC_READY);

    ovra_db_transfers_counter_t c{1500000000000000ULL, 4096};
    // Start and stop are accepted for a sample but store nothing; the hash appears with action 3.
    // A caller therefore cannot take a return value of 0 as proof that the sample was written.
    for (int action : {1, 2})
        ASSERT_EQ(ovra_db_transfers_set_counter_info(ctx_, "0", "1", "1", &c, action), 0);
    EXPECT_EQ(link().integer({"EXISTS", "xcm:0:1:1"}), 0);
    ASSERT_EQ(ovra_db_transfers_set_counter_info(ctx_, "0", "1", "1", &c, 3), 0);
    ovra_db_transfers_counter_t back{};
    ASSERT_EQ(ovra_db_transfers_get_counter_info(ctx_, "0", "1", "1", &back), 0);
    EXPECT_EQ(back.current_time, c.current_time);
    EXPECT_EQ(back.transferred_bytes, 4096u);
}

// The sets are planted directly, without session or file records, so every hash found afterwards
// was created by the marking calls themselves.
TEST_F(OvraDbTransfersRecords, Marks) {
    link().str({"ZADD", "xfer:snid_act:{zset}:0:1", "1", "1"});
    link().str({"ZADD", "xfer:fnid_act:{zset}:0:1:1", "4", "4", "5", "5", "6", "6"});
    // One call settles the whole session: it stores the status, marks all three files still active
    // as failed, empties their set and moves the session from the active to the inactive set. The
    // set's key disappears because Redis does not keep empty sorted sets.
    ASSERT_EQ(ovra_db_transfers_mark_session_partially_completed(ctx_, "0", "1", "1"), 0);
    EXPECT_EQ(hget("xsm:0:1:1", "status"), "partially_completed");
    EXPECT_EQ(link().integer({"EXISTS", "xfer:fnid_act:{zset}:0:1:1"}), 0);
    for (const char *f : {"xfm:0:1:4", "xfm:0:1:5", "xfm:0:1:6"})
        EXPECT_EQ(hget(f, "status"), "failed") << f;
    EXPECT_EQ(score("xfer:snid_inact:{zset}:0:1", "1"), "1");
    EXPECT_EQ(score("xfer:snid_act:{zset}:0:1", "1"), "(nil)");

    link().str({"ZADD", "xfer:fnid_act:{zset}:0:1:2", "7", "7"});
    // A single file is marked in the same way: its status becomes failed and it leaves the active
    // set of session 2.
    ASSERT_EQ(ovra_db_transfers_mark_file_failed(ctx_, "0", "1", "2", "7"), 0);
    EXPECT_EQ(hget("xfm:0:1:7", "status"), "failed");
    EXPECT_EQ(score("xfer:fnid_act:{zset}:0:1:2", "7"), "(nil)");
}

// The state of a transfer is worked out from the stored statuses of all its parts, not from the
// action alone. The records are planted by hand so that the statuses can be changed between the
// calls.
TEST_F(OvraDbTransfersRecords, TransferStateFollowsItsStatus) {
    // Two parts: the first completes while the second still runs.
    link().str({"HSET", "xss:0:1:1", "multi_session", "2", "id", "x", "direction", "send",
                "endpoint", "client"});
    link().str({"ZADD", "xfer:snid_pnum:{zset}:0:1:1", "1", "1"});
    link().str({"ZADD", "xfer:snid_pnum:{zset}:0:1:2", "2", "2"});
    link().str({"HSET", "xsm:0:1:1", "status", "completed"});
    link().str({"HSET", "xsm:0:1:2", "status", "running"});
    // Action 1 for the first session is enough to make the whole transfer active.
    ASSERT_EQ(ovra_db_transfers_update_state_by_action(ctx_, "0", "1", "1", 1), 0);
    EXPECT_EQ(score("xfer:xnid_act:{zset}:0", "1"), "1");
    // Session 1 is finished and goes to its inactive set, but the transfer has two parts and the
    // session filed under part 2 is still running, so the transfer itself must stay active.
    ASSERT_EQ(ovra_db_transfers_update_state_by_action(ctx_, "0", "1", "1", 2), 0);
    EXPECT_EQ(score("xfer:xnid_act:{zset}:0", "1"), "1"); // part 2 still runs
    EXPECT_EQ(score("xfer:snid_inact:{zset}:0:1", "1"), "1");
    link().str({"HSET", "xsm:0:1:2", "status", "completed"});
    // Now both parts read completed, so the same action, this time for session 2, moves the
    // transfer over to the inactive set.
    ASSERT_EQ(ovra_db_transfers_update_state_by_action(ctx_, "0", "1", "2", 2), 0);
    EXPECT_EQ(score("xfer:xnid_act:{zset}:0", "1"), "(nil)");
    EXPECT_NE(score("xfer:xnid_inact:{zset}:0", "1"), "(nil)");
    // Progress does not change a state, so action 3 is refused here, although the record writers
    // accept it.
    EXPECT_EQ(ovra_db_transfers_update_state_by_action(ctx_, "0", "1", "2", 3), EINVAL);

    int direction = -1, endpoint = -1;
    // The stored words "send" and "client" are turned back into their numeric codes. Both outputs
    // start at -1, so a result that was not written would be noticed.
    ASSERT_EQ(ovra_db_transfers_get_direction(ctx_, "0", "1", "1", &direction), 0);
    ASSERT_EQ(ovra_db_transfers_get_endpoint(ctx_, "0", "1", "1", &endpoint), 0);
    EXPECT_EQ(direction, OVRA_DB_TRANSFERS_DIRECTION_SEND);
    EXPECT_EQ(endpoint, OVRA_DB_TRANSFERS_ENDPOINT_CLIENT);
    char *xfer_id = nullptr;
    // This getter takes the transfer alone and no session; the id it returns is the one planted in
    // the start record of session 1.
    ASSERT_EQ(ovra_db_transfers_get_xfer_id(ctx_, "0", "1", &xfer_id), 0);
    EXPECT_EQ(take(xfer_id), "x");
}

} // namespace
