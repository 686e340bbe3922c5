// Tests of the recursive counts against a real redis-server and a real
// local-file storage instance: the job queue, the calculate and invalidate
// runners, the path index, completion waits and the permission count.
#include "ovra_db_fp_counts.h"

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_fp_perm.h"
#include "support/ovra_db_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::TempDir;

// Copies the text and frees the C buffer, so p is dead afterwards. Null becomes "<null>", so a
// missing result fails a comparison legibly.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Fixture for the life of a counting job: queued, taken by a worker, run on a temporary folder,
// then looked up by path. Jobs belong to tenant "0", and ctx_ is the base fixture's file database.
class OvraDbFpCounts : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        ctx_ = fp();
    }
    // The id returned may belong to a job queued earlier, when that one already covers the path;
    // callers compare ids to tell the two apart.
    std::string enqueue(int type, const char *path) {
        char *job = nullptr;
        EXPECT_EQ(ovra_db_fp_enqueue_recursive_counts(ctx_, "0", type, path, &job), 0) << path;
        return take(job);
    }
    // Queues a calculate job on |base| and runs it as a worker would.
    std::string calculate(const char *base, const char *user = "alice") {
        // The queue must be empty on entry. An older job still waiting would be dequeued first,
        // and the comparison of the two ids would fail.
        const std::string job = enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, base);
        char *t = nullptr, *j = nullptr;
        EXPECT_EQ(ovra_db_fp_dequeue_recursive_counts(5, &t, &j), 0);
        EXPECT_EQ(take(t), "0");
        EXPECT_EQ(take(j), job);
        EXPECT_EQ(ovra_db_fp_calculate_recursive_counts(ctx_, storage(dir_.path()), user, "0",
                                                        job.c_str(), nullptr, nullptr, nullptr,
                                                        nullptr),
                  0);
        return job;
    }
    // Formats the counts as folders:links:files:bytes, all taken recursively, so one string
    // comparison checks the four together. A path without recorded counts gives "unknown", which
    // is distinct from an empty folder's "0:0:0:0".
    std::string counts(const char *path) {
        size_t d = 0, l = 0, f = 0;
        uint64_t b = 0;
        EXPECT_EQ(ovra_db_fp_get_recursive_counts(ctx_, "0", path, &d, &l, &f, &b, nullptr), 0);
        if (d == OVRA_DB_FP_COUNT_UNKNOWN)
            return "unknown";
        return std::to_string(d) + ":" + std::to_string(l) + ":" + std::to_string(f) + ":" +
               std::to_string(b);
    }
    // A tree below /a: 3 files (16 bytes), 1 link, 2 folders, and names the walk skips.
    void tree() {
        // The bytes are 10 in f1, 5 in f2 and 1 in f3, 16 together. The content of the link, the
        // partial file and the side file does not count, and "outside" lies beyond the base.
        dir_.write("a/f1", std::string(10, 'x'));
        dir_.write("a/.l.zev-lnk", "n\n9\n");
        dir_.write("a/s/f2", std::string(5, 'x'));
        dir_.write("a/s/t/f3", "x");
        dir_.write("a/x.zevx", "partial");
        dir_.write("a/s/y.zev-meta", "side");
        dir_.write("outside", "x");
    }
    zv_db_ctx_t *ctx_ = nullptr;
    TempDir dir_;
};

TEST_F(OvraDbFpCounts, QueueingReusesAJobThatCoversThePath) {
    const std::string a = enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/a");
    ASSERT_EQ(ovra_db_fp_mark_recursive_counts_active(ctx_, "0", a.c_str(), 100), 0);
    EXPECT_EQ(enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/a/b"), a); // active and covering
    // "/ab" starts with the text "/a" but is not below it, so the comparison has to respect whole
    // path components and a new job is made.
    const std::string ab = enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/ab");
    EXPECT_NE(ab, a);
    EXPECT_EQ(enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/ab/c"), ab); // queued and covering
    EXPECT_NE(enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/a/b"), a);  // another type
    const std::string root = enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/");
    const std::string below_root = enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/z");
    EXPECT_NE(below_root, root); // a root job covers only "/"
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + ab, "type"}), "calculate");
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + ab, "base_path"}), "/ab");
    EXPECT_EQ(link().str({"ZSCORE", "file:rcnid:{zset}:0", ab}), ab);
    // Entries have the form tenant:job. The first job queued is at the head, so new ones join at
    // the tail; marking a job active does not take it off the list.
    EXPECT_EQ(link().list({"LRANGE", "file:rcnid:list", "0", "0"}),
              std::vector<std::string>{"0:" + a});
    char *job = nullptr;
    // Type 0 is neither of the two job types and is refused before a job is made.
    EXPECT_EQ(ovra_db_fp_enqueue_recursive_counts(ctx_, "0", 0, "/a", &job), EINVAL);
    // An active job whose record is gone cannot be compared.
    link().str({"ZADD", "file:rcnid_act:{zset}:0", "1", "404"});
    EXPECT_EQ(ovra_db_fp_enqueue_recursive_counts(ctx_, "0", 1, "/q", &job), EINVAL);
}

TEST_F(OvraDbFpCounts, CalculateRecordsEveryFolderAndSupersedesOlderResults) {
    tree();
    const std::string older = calculate("/a/s");
    // Below "/a/s" are the folder t and the files f2 and f3: one folder, no link, two files and 5
    // + 1 = 6 bytes.
    EXPECT_EQ(counts("/a/s"), "1:0:2:6");
    const std::string job = calculate("/a");
    EXPECT_EQ(counts("/a"), "2:1:3:16");
    EXPECT_EQ(counts("/a/s"), "1:0:2:6");
    EXPECT_EQ(counts("/a/s/t"), "0:0:1:1");
    // The walk records its base and the folders below it. The parent of the base is not touched,
    // and a plain file has no entry of its own.
    EXPECT_EQ(counts("/"), "unknown");
    EXPECT_EQ(counts("/a/f1"), "unknown");
    // The index maps a path to the job that holds its counts. "/a/s" pointed to the older job and
    // has to be moved to the new one before the old record can go.
    for (const char *p : {"/a", "/a/s", "/a/s/t"})
        EXPECT_EQ(link().str({"HGET", "fpc:0", p}), job) << p;
    // The older job on a path below is gone, with its completion marker.
    EXPECT_EQ(link().integer({"EXISTS", "ffc:0:" + older}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "fcs:0:" + older}), 0);
    EXPECT_EQ(link().list({"ZRANGE", "file:rcnid_comp:{zset}:0", "0", "-1"}),
              std::vector<std::string>{job});
    EXPECT_EQ(link().integer({"ZCARD", "file:rcnid_act:{zset}:0"}), 0);
    uint64_t start = 0, stop = 0, index_stop = 0;
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_stats(ctx_, "0", job.c_str(), &start, &stop), 0);
    EXPECT_GT(start, 0u);
    EXPECT_GE(stop, start);
    // Results the caller does not want may be passed as null. The stop time reached through the
    // path must equal the one read from the job, since both come from the same run.
    ASSERT_EQ(ovra_db_fp_get_recursive_counts(ctx_, "0", "/a", nullptr, nullptr, nullptr, nullptr,
                                              &index_stop),
              0);
    EXPECT_EQ(index_stop, stop);
    // A completed job is reported done at once, to every waiter.
    int done = 0;
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_status("0", job.c_str(), 1, &done), 0);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_status("0", job.c_str(), 1, &done), 0);
    EXPECT_EQ(done, 1);
}

TEST_F(OvraDbFpCounts, TheUsersResumeSuffixDecidesWhatIsSkipped) {
    // Bob's own suffix replaces the default, so one.part is skipped while two.zevx is an ordinary
    // file of 2 bytes, which gives "0:0:1:2".
    load_conf("", "<user><name>bob</name><file_system><resume_suffix>.part</resume_suffix>"
                  "</file_system></user>");
    dir_.write("a/one.part", "12345");
    dir_.write("a/two.zevx", "12");
    calculate("/a", "bob");
    EXPECT_EQ(counts("/a"), "0:0:1:2");
}

TEST_F(OvraDbFpCounts, RunnersRefuseTheWrongJob) {
    const std::string inv = enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/a");
    EXPECT_EQ(ovra_db_fp_calculate_recursive_counts(ctx_, storage(dir_.path()), "alice", "0",
                                                    inv.c_str(), nullptr, nullptr, nullptr,
                                                    nullptr),
              EINVAL);
    // No job has completed in the tenant yet.
    EXPECT_EQ(ovra_db_fp_invalidate_recursive_counts(ctx_, "0", inv.c_str()), EINVAL);
    // "/b" is not on disk, so the same job serves twice: as the wrong type for the invalidate
    // runner and as a missing base for the calculate runner.
    const std::string calc = enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/b");
    EXPECT_EQ(ovra_db_fp_invalidate_recursive_counts(ctx_, "0", calc.c_str()), EINVAL);
    // A base path the storage does not have.
    EXPECT_EQ(ovra_db_fp_calculate_recursive_counts(ctx_, storage(dir_.path()), "alice", "0",
                                                    calc.c_str(), nullptr, nullptr, nullptr,
                                                    nullptr),
              ENOENT);
    EXPECT_NE(link().str({"ZSCORE", "file:rcnid_act:{zset}:0", calc}), "(nil)"); // left active
}

TEST_F(OvraDbFpCounts, InvalidateDropsIndexEntriesAtAndBelowItsBase) {
    tree();
    // Read as a glob, "/a[1]" would match "/a1" and not itself, so both folders exist to show
    // which entries the invalidation hits.
    dir_.write("a[1]/s/f", "x");
    dir_.write("a1/s/f", "x");
    const std::string first = calculate("/a");
    calculate("/a[1]");
    calculate("/a1");
    const std::string inv = enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/a/s");
    ASSERT_EQ(ovra_db_fp_invalidate_recursive_counts(ctx_, "0", inv.c_str()), 0);
    EXPECT_EQ(counts("/a/s"), "unknown");
    EXPECT_EQ(counts("/a/s/t"), "unknown");
    // Invalidation works downwards. The counts of the parent "/a" stay readable although the
    // folder below it has lost its own.
    EXPECT_EQ(counts("/a"), "2:1:3:16");
    int done = 0;
    // An invalidate job leaves a completion marker like a calculate job does, so a waiter can use
    // the same status call for both.
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_status("0", inv.c_str(), 1, &done), 0);
    EXPECT_EQ(done, 1);

    // Glob characters in the base path are taken literally.
    const std::string brackets = enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/a[1]");
    ASSERT_EQ(ovra_db_fp_invalidate_recursive_counts(ctx_, "0", brackets.c_str()), 0);
    EXPECT_EQ(counts("/a[1]"), "unknown");
    EXPECT_EQ(counts("/a[1]/s"), "unknown");
    EXPECT_EQ(counts("/a1/s"), "0:0:1:1");

    // Counts recorded by a job newer than the newest completed one stay.
    link().str({"HSET", "fpc:0", "/a/new", "999"});
    const std::string again = enqueue(OVRA_DB_FP_RC_TYPE_INVALIDATE, "/a");
    ASSERT_EQ(ovra_db_fp_invalidate_recursive_counts(ctx_, "0", again.c_str()), 0);
    EXPECT_EQ(link().str({"HGET", "fpc:0", "/a/new"}), "999");
    EXPECT_EQ(counts("/a"), "unknown");
    (void)first;
}

TEST_F(OvraDbFpCounts, AddingCountsReachesEveryFolderUpToTheBase) {
    const std::string job = enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/a");
    // The amounts go to the folder itself and to its parents up to the job's base, here "/a/b/c",
    // "/a/b" and "/a".
    ASSERT_EQ(ovra_db_fp_add_recursive_counts(ctx_, "0", job.c_str(), "/a/b/c", 1, 2, 3, 40), 0);
    ASSERT_EQ(ovra_db_fp_add_recursive_counts(ctx_, "0", job.c_str(), "/a/b", 0, 0, 1, 2), 0);
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + job, "/a/b/c"}), "1:2:3:40");
    // "/a/b" had 1:2:3:40 from the first call and gains one file and 2 bytes, which makes
    // 1:2:4:42. "/a" receives the same sums, while "/a/b/c" keeps its first values.
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + job, "/a/b"}), "1:2:4:42");
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + job, "/a"}), "1:2:4:42");
    EXPECT_EQ(link().integer({"HEXISTS", "ffc:0:" + job, "/"}), 0);
    // A path that merely shares leading text with the base is refused, as is a job without a
    // record, whose base cannot be read.
    EXPECT_EQ(ovra_db_fp_add_recursive_counts(ctx_, "0", job.c_str(), "/ab", 1, 0, 0, 0), EINVAL);
    EXPECT_EQ(ovra_db_fp_add_recursive_counts(ctx_, "0", "404", "/a", 1, 0, 0, 0), EINVAL);
    // The base given here takes the place of the job's own "/a", so "/q" is accepted and the root
    // receives counts as well.
    ASSERT_EQ(
        ovra_db_fp_add_recursive_counts_with_base(ctx_, "0", job.c_str(), "/", "/q", 1, 0, 0, 0),
        0);
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + job, "/"}), "1:0:0:0");
}

TEST_F(OvraDbFpCounts, QueueWorkersAndJobRecords) {
    char *t = nullptr, *j = nullptr;
    // A time-out is not an error: the call returns 0 and the null pointers tell the worker that
    // there is nothing to do.
    ASSERT_EQ(ovra_db_fp_dequeue_recursive_counts(1, &t, &j), 0); // empty queue: time-out
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(j, nullptr);
    // Starting from 1 shows that the call itself wrote the 0 for a job without a completion
    // marker.
    int done = 1;
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_status("0", "77", 1, &done), 0);
    EXPECT_EQ(done, 0);

    // A null base path is stored as the text "(NULL)" and comes back as that text, not as a null
    // pointer.
    ASSERT_EQ(
        ovra_db_fp_set_recursive_counts_info(ctx_, "0", "5", OVRA_DB_FP_RC_TYPE_CALCULATE, nullptr),
        0);
    int type = 0;
    char *base = nullptr;
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_info(ctx_, "0", "5", &type, &base), 0);
    EXPECT_EQ(type, OVRA_DB_FP_RC_TYPE_CALCULATE);
    EXPECT_EQ(take(base), "(NULL)");
    // The values of 9 must be overwritten: a job that was neither started nor completed reports 0
    // for both times.
    uint64_t start = 9, stop = 9;
    ASSERT_EQ(ovra_db_fp_get_recursive_counts_stats(ctx_, "0", "5", &start, &stop), 0);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(stop, 0u);

    const std::string job = enqueue(OVRA_DB_FP_RC_TYPE_CALCULATE, "/x");
    ASSERT_EQ(ovra_db_fp_mark_recursive_counts_complete(ctx_, "0", job.c_str()), 0);
    // No worker has taken this job, so its entry was put in the queue and not dequeued. After the
    // deletion the record, the marker, the queue entry and both index entries have to be gone.
    ASSERT_EQ(ovra_db_fp_delete_recursive_counts(ctx_, "0", job.c_str()), 0);
    for (const std::string &k : {"ffc:0:" + job, "fcs:0:" + job})
        EXPECT_EQ(link().integer({"EXISTS", k}), 0) << k;
    EXPECT_TRUE(link().list({"LRANGE", "file:rcnid:list", "0", "-1"}).empty());
    EXPECT_EQ(link().integer({"ZCARD", "file:rcnid_comp:{zset}:0"}), 0);
    EXPECT_EQ(link().integer({"ZCARD", "file:rcnid:{zset}:0"}), 0);
}

TEST_F(OvraDbFpCounts, PermissionCount) {
    // The 9 proves that a file without permissions gets an explicit 0. The two grants below then
    // have to be counted separately, one for each user.
    uint64_t count = 9;
    ASSERT_EQ(ovra_db_fp_calculate_perm_count(ctx_, "0", "12", &count), 0);
    EXPECT_EQ(count, 0u);
    for (const char *who : {"alice", "bob"})
        ASSERT_EQ(ovra_db_fp_create_permission(ctx_, "0", "12", who, OVRA_DB_FP_ACCESS_TYPE_USER,
                                               OVRA_DB_FP_ACCESS_LEVEL_VIEW, nullptr, "admin",
                                               nullptr, nullptr),
                  0);
    ASSERT_EQ(ovra_db_fp_calculate_perm_count(ctx_, "0", "12", &count), 0);
    EXPECT_EQ(count, 2u);
}

} // namespace
