#include "post_process/vrel_ds_post_process.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "zv_errors.h"

namespace {

// Where a sent file goes when the peer's archive folder (TLV 173) names where to move it: below
// the archive, and on a server with a docroot below the docroot, whatever the folder says.
TEST(PostArchivePath, TargetStaysBelowTheArchiveAndTheDocroot) {
    struct Case {
        const char *what;
        const char *archive;
        const char *srcbase;
        const char *file;
        const char *arg;
        const char *docroot;
        int rc;
        const char *target;
    } const cases[] = {
        {"the file's name", "/arc", nullptr, "/data/f", "/data/f", nullptr, 0, "/arc/f"},
        {"a folder argument keeps its last component", "/arc", nullptr, "/data/d/sub/f", "/data/d",
         nullptr, 0, "/arc/d/sub/f"},
        {"the part after the source base", "/arc", "/data", "/data/d/f", "/data/d", nullptr, 0,
         "/arc/d/f"},
        {"a relative archive", "arc", nullptr, "/data/f", "/data/f", nullptr, 0, "/arc/f"},
        {"an archive inside the docroot", "/dr/arc", nullptr, "/dr/f", "/dr/f", "/dr", 0,
         "/dr/arc/f"},
        {"an archive outside the docroot goes below it", "/etc", nullptr, "/dr/f", "/dr/f", "/dr",
         0, "/dr/etc/f"},
        {"an archive climbing out of the docroot goes below it", "/dr/../../etc", nullptr, "/dr/f",
         "/dr/f", "/dr", 0, "/dr/etc/f"},
        {"a docroot that only shares a prefix", "/drx/arc", nullptr, "/dr/f", "/dr/f", "/dr", 0,
         "/dr/drx/arc/f"},
        {"no archive", "", nullptr, "/data/f", "/data/f", nullptr, EINVAL, nullptr},
        {"a target that is the archive itself", "/arc", nullptr, "/", "/", nullptr, EINVAL,
         nullptr},
        {"a file whose kept part climbs out of the archive", "/arc", nullptr,
         "/data/d/../../../etc/f", "/data/d", nullptr, EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        char out[2048] = "";
        EXPECT_EQ(c.rc, vrel_ds_post_archive_path(c.archive, c.srcbase, c.file, c.arg, c.docroot,
                                                  out, sizeof(out)))
            << c.what;
        if (c.target != nullptr) {
            EXPECT_EQ(std::string(c.target), out) << c.what;
        }
    }
    char small[4];
    EXPECT_EQ(EBUFFER, vrel_ds_post_archive_path("/arc", nullptr, "/data/f", "/data/f", nullptr,
                                                 small, sizeof(small)));
}

} // namespace
