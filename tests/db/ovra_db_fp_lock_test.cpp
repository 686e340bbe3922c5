// Tests of the file locks against a real redis-server: exclusion, release
// by token only, renewal while the holder works past the time-to-live, and
// expiry after a holder that died.
#include "ovra_db_fp_lock.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_lock.h"

namespace {

using zvtest::LogCapture;

// fp() gives the contexts that act as holders, while link() looks at redis directly, so the tests
// compare what the lock functions report with what is really stored.
class OvraDbFpLock : public zvtest::OvraDbTest {
protected:
    // Polls |done| for up to 30 s (a bound for loaded machines, not a timing check).
    bool eventually(const std::function<bool()> &done) {
        // The steady clock keeps a change of the system time from shortening or stretching the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The condition may have come true during the last sleep, so it gets one more look after
        // the deadline.
        return done();
    }
};

TEST_F(OvraDbFpLock, OneHolderAtATime) {
    zv_db_ctx_t *a = fp();
    zv_db_ctx_t *b = fp();
    char *token = nullptr;
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(a, "0", "7", &token), 0);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(strlen(token), 36u);
    // The lock is a plain key whose value is the holder's token; this is what lets a release tell
    // its own lock from somebody else's.
    EXPECT_EQ(link().str({"GET", "ffl:0:7"}), token);
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:fp:{set}", "ffl:0:7"}), 1);

    // A second holder waits its full time and is refused.
    char *other = nullptr;
    // Being refused is reported as 1, apart from errno values such as EINVAL, and leaves the token
    // output null.
    EXPECT_EQ(ovra_db_fp_acquire_file_lock(b, "0", "7", &other), 1);
    EXPECT_EQ(other, nullptr);
    // Another entry is free.
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(b, "0", "8", &other), 0);

    // Release takes the address of the token and sets it to null, so the caller is not left with a
    // token for a lock it gave up.
    EXPECT_EQ(ovra_db_fp_release_file_lock(a, "0", "7", &token), 0);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(link().integer({"EXISTS", "ffl:0:7"}), 0);
    EXPECT_EQ(ovra_db_fp_release_file_lock(b, "0", "8", &other), 0);
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(b, "0", "7", &other), 0);
    EXPECT_EQ(ovra_db_fp_release_file_lock(b, "0", "7", &other), 0);
    EXPECT_EQ(ovra_db_fp_acquire_file_lock(nullptr, "0", "7", &other), EINVAL);
    EXPECT_EQ(ovra_db_fp_release_file_lock(a, "0", "7", nullptr), EINVAL);
}

TEST_F(OvraDbFpLock, AHolderWorkingPastTheTimeToLiveKeepsTheLock) {
    zv_db_ctx_t *a = fp();
    zv_db_ctx_t *b = fp();
    char *token = nullptr;
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(a, "0", "9", &token), 0);
    // Work for well over the lock's time-to-live; meanwhile nobody else gets it.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(3 * OVRA_DB_FP_LOCK_TTL);
    char probe[] = "another-holder";
    // The loop lasts three times-to-live, so without renewal the key would have expired and one of
    // the probes would have got the lock.
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(zv_db_mutex_acquire(b, "ffl:0:9", probe, 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The value is still the first token, so the lock was held throughout and not lost and taken
    // again.
    EXPECT_EQ(link().str({"GET", "ffl:0:9"}), token);
    // PTTL is -1 for a key without expiry and -2 for a missing key. A positive value shows that
    // renewal extends the time limit and does not remove it.
    EXPECT_GT(link().integer({"PTTL", "ffl:0:9"}), 0);
    EXPECT_EQ(ovra_db_fp_release_file_lock(a, "0", "9", &token), 0);
    EXPECT_EQ(link().integer({"EXISTS", "ffl:0:9"}), 0);
}

TEST_F(OvraDbFpLock, ALockTakenOverIsNotReleasedByItsOldHolder) {
    zv_db_ctx_t *a = fp();
    char *token = nullptr;
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(a, "0", "5", &token), 0);
    // Capturing starts before the key is overwritten, so the renewal's message cannot be missed.
    // The 60 s expiry on the new value outlasts the 30 s of polling, so the key is still there for
    // the last check.
    LogCapture logs;
    link().str({"SET", "ffl:0:5", "someone-else", "EX", "60"});
    // The renewal notices that the lock is no longer its holder's.
    EXPECT_TRUE(eventually([&] { return logs.contains("is no longer held by its holder"); }));
    // The result 1 says the lock was no longer the caller's. The token is cleared all the same,
    // and the other holder's value stays in place.
    EXPECT_EQ(ovra_db_fp_release_file_lock(a, "0", "5", &token), 1);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(link().str({"GET", "ffl:0:5"}), "someone-else");
}

TEST_F(OvraDbFpLock, AReleaseWithoutContextStillEndsTheRenewal) {
    zv_db_ctx_t *a = fp();
    char *token = nullptr;
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(a, "0", "4", &token), 0);
    EXPECT_EQ(ovra_db_fp_release_file_lock(nullptr, "0", "4", &token), EINVAL);
    EXPECT_EQ(token, nullptr);
    // The key can lapse only once nothing extends it any more, so its disappearance shows that the
    // failed call did stop the renewal.
    EXPECT_TRUE(eventually([&] { return link().integer({"EXISTS", "ffl:0:4"}) == 0; }));
}

TEST_F(OvraDbFpLock, AHolderThatDiesLosesTheLock) {
    const pid_t child = fork();
    if (child == 0) {
        zv_db_ctx_t *ctx = nullptr;
        char *token = nullptr;
        // The child opens its own context, because a redis connection shared by two processes
        // would mix up their requests and replies.
        int rc = ovra_db_fp_open(&ctx);
        if (rc == 0)
            rc = ovra_db_fp_acquire_file_lock(ctx, "0", "3", &token);
        // _exit skips the destructors and exit handlers inherited from the test process. A failed
        // assertion in the child would not reach the parent, so the exit code carries the result.
        _exit(rc == 0 ? 0 : 1); // dies holding the lock
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Without this check a child that never got the lock would also leave no key, and the wait
    // below would prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(eventually([&] { return link().integer({"EXISTS", "ffl:0:3"}) == 0; }));
    zv_db_ctx_t *ctx = fp();
    char *token = nullptr;
    ASSERT_EQ(ovra_db_fp_acquire_file_lock(ctx, "0", "3", &token), 0);
    EXPECT_EQ(ovra_db_fp_release_file_lock(ctx, "0", "3", &token), 0);
}

} // namespace
