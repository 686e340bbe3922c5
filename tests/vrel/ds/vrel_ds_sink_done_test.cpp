// What a finished file takes of the sender's attributes.
#include "vrel_ds_sink_done.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "support/vrel_ds_sink_fixture.h"
#include "support/zv_log_fixture.h"

namespace {

constexpr uint64_t MTIME = 1000000000;
constexpr uint64_t ATIME = 1100000000;
constexpr uid_t PEER_UID = 4242;
constexpr gid_t PEER_GID = 4343;

// The sender's owner, group and times (components 265-270) reach the file only under the
// create and time policies the session admitted (TLVs 72 and 156); without them the file keeps
// what this end gave it. Owners change only for root: another user sees the attempt refused.
TEST(SinkDone, PeerOwnerAndTimesOnlyUnderTheAdmittedPolicies) {
    struct Case {
        const char *what;
        uint8_t create_policy;
        uint8_t time_policy;
        bool times, atimes, owner, group;
    } const cases[] = {
        {"no policy", 0, 0, false, false, false, false},
        {"time bits without the create policy's", 0, 0x03, false, false, false, false},
        {"the create policy's times without a time bit", 0x01, 0, false, false, false, false},
        {"times", 0x01, 0x01, true, false, false, false},
        {"access times", 0x01, 0x02, false, true, false, false},
        {"owner", 0x20, 0, false, false, true, false},
        {"group", 0x40, 0, false, false, false, true},
        {"all", 0x61, 0x03, true, true, true, true},
    };
    const bool root = geteuid() == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir dir;
        dir.write("f", "x");
        struct stat before;
        ASSERT_EQ(0, stat(dir.join("f").c_str(), &before));
        zvtest::SinkSession ss(dir.path());
        ss.s->sess.def->create_policy = c.create_policy;
        ss.s->sess.def->time_policy = c.time_policy;
        datasess_t *ds = ss.item("f", 1, MTIME);
        ASSERT_EQ(0, ss.place(ds));
        ds->req.attr.uid = PEER_UID;
        ds->req.attr.gid = PEER_GID;
        ds->req.attr.atime = ATIME;
        zvtest::LogCapture logs;
        sink_preserve_timestamp(ds);
        datasess_free(ds);
        struct stat st;
        ASSERT_EQ(0, stat(dir.join("f").c_str(), &st));
        EXPECT_EQ(c.times, static_cast<uint64_t>(st.st_mtime) == MTIME);
        EXPECT_EQ(c.atimes, static_cast<uint64_t>(st.st_atime) == ATIME);
        if (root) {
            EXPECT_EQ(c.owner ? PEER_UID : before.st_uid, st.st_uid);
            EXPECT_EQ(c.group ? PEER_GID : before.st_gid, st.st_gid);
        } else {
            EXPECT_EQ(c.owner, logs.contains("Failed to set file ownership uid=4242"));
            EXPECT_EQ(c.group, logs.contains("Failed to set file group ownership gid=4343"));
        }
    }
}

} // namespace
