/*
 * Writes small port files into a temporary directory, has zv_mgmt_read_port_files read them and
 * checks the resulting endpoints, the return code and the logged text. The endpoint array and its
 * count belong to the fixture and carry over from one read to the next within a test, so a second
 * read starts from what the first one left. The bad-text cases run through the same fixture from a
 * table, and address resolution is tested without files.
 */
#include "mgmtport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

class MgmtPortFiles : public ::testing::Test {
protected:
    // The count tells how many entries to release, so a test that resets it must free the entries
    // first.
    void TearDown() override { zv_mgmt_free_ports(ports, count); }

    int read_dir() { return zv_mgmt_read_port_files(dir.path().c_str(), ports, &count); }

    zvtest::LogCapture logs;
    zvtest::StderrCapture err;
    zvtest::TempDir dir;
    zv_mgmt_port_t ports[ZV_MGMT_MAX_PORTS] = {};
    int count = 0;
};

TEST_F(MgmtPortFiles, RequiredAndOptionalEndpoints) {
    dir.write("a.port", "S7000\n");
    dir.write("b.optport", "localhost:7001");
    dir.write("c.port", "127.0.0.2:s7002 trailing words");
    dir.write(".port", "7003");      // nothing before the suffix
    dir.write("d.port.bak", "7004"); // another suffix
    dir.write("e.optport~", "7005");
    ASSERT_EQ(read_dir(), 0);
    // Six files give three endpoints, because the last three names match neither suffix form.
    ASSERT_EQ(count, 3);

    EXPECT_EQ(ports[0].host, nullptr);
    EXPECT_EQ(ports[0].port, 7000);
    EXPECT_EQ(ports[0].optional, 0);
    EXPECT_EQ(ports[0].filtered, 1);

    // c.port comes ahead of b.optport although it sorts later: required files are taken in a pass
    // before the optional ones. A lower-case s filters too, and text after the blank is dropped.
    EXPECT_STREQ(ports[1].host, "127.0.0.2");
    EXPECT_EQ(ports[1].port, 7002);
    EXPECT_EQ(ports[1].optional, 0);
    EXPECT_EQ(ports[1].filtered, 1);

    EXPECT_STREQ(ports[2].host, "localhost");
    EXPECT_EQ(ports[2].port, 7001);
    EXPECT_EQ(ports[2].optional, 1);
    EXPECT_EQ(ports[2].filtered, 0);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(ports[i].allow_remote, 0);
}

struct BadPortFileText {
    const char *name;
    // A std::string rather than a C string, so that the nul_byte case keeps the bytes behind its
    // NUL.
    std::string content;
    const char *log;
};

void PrintTo(const BadPortFileText &b, std::ostream *os) {
    *os << b.name;
}

class MgmtBadPortFile : public MgmtPortFiles,
                        public ::testing::WithParamInterface<BadPortFileText> {};

TEST_P(MgmtBadPortFile, FailsTheRequiredPassAndIsSkippedInTheOptionalOne) {
    const BadPortFileText &b = GetParam();
    dir.write("x.port", b.content);
    EXPECT_EQ(read_dir(), -2);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(logs.contains(b.log)) << b.log;
    EXPECT_NE(err.stop().find("x.port"), std::string::npos);

    // Without clearing the log and removing the required file, the second half could pass on the
    // old message or fail with -2 again.
    logs.clear();
    std::remove(dir.join("x.port").c_str());
    dir.write("x.optport", b.content);
    dir.write("y.optport", "7100");
    EXPECT_EQ(read_dir(), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ports[0].port, 7100);
    EXPECT_TRUE(logs.contains(b.log)) << b.log;
}

// 65536 is one above the highest port, and the eleven-digit number exceeds 32 bits, so a wrapped
// value must not slip through. The NUL case splits its literal because \0 followed directly by 00
// would be one octal escape; the length 5 covers 7, 0, NUL, 0, 0.
INSTANTIATE_TEST_SUITE_P(
    PortFileTexts, MgmtBadPortFile,
    ::testing::Values(
        BadPortFileText{"zero", "0\n", "specifies invalid port number"},
        BadPortFileText{"above_range", "65536", "specifies invalid port number"},
        BadPortFileText{"far_above_range", "99999999999", "specifies invalid port number"},
        BadPortFileText{"letters", "7x00", "specifies invalid port number"},
        BadPortFileText{"empty", "", "specifies invalid port number"},
        BadPortFileText{"filter_only", "S\n", "specifies invalid port number"},
        BadPortFileText{"host_only", "localhost:", "specifies invalid port number"},
        BadPortFileText{"sign", "+7000", "specifies invalid port number"},
        BadPortFileText{"leading_blank", " 7000", "specifies invalid port number"},
        BadPortFileText{"nul_byte",
                        std::string("70\0"
                                    "00",
                                    5),
                        "specifies invalid port number"},
        BadPortFileText{"remote_host", "192.0.2.7:7000", "which is not a local address"},
        BadPortFileText{"too_long", std::string(255, '7'), "too long"}),
    zvtest::CaseName());

TEST_F(MgmtPortFiles, DuplicatesAreAddedOnceAndRequiredWins) {
    ports[0] = {nullptr, 7000, 1, 0, 0}; // an optional endpoint the caller had already
    count = 1;
    dir.write("a.port", "7000");
    dir.write("b.port", "7000\r\n");
    // The filter mark of a duplicate is not merged: the entry stays unfiltered, while a.port does
    // turn it from optional to required.
    dir.write("c.optport", "S7000");
    dir.write("d.optport", "localhost:7000"); // a host makes it another endpoint
    ASSERT_EQ(read_dir(), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ports[0].optional, 0);
    EXPECT_EQ(ports[0].filtered, 0);
    EXPECT_STREQ(ports[1].host, "localhost");
    // A null host is logged as localhost, yet it does not count as equal to a written localhost.
    EXPECT_TRUE(logs.contains("ignore duplicate management port localhost:7000"));
}

TEST_F(MgmtPortFiles, AtMostThirtyTwoEndpoints) {
    for (int i = 0; i < 33; ++i)
        dir.write("p" + std::to_string(100 + i) + ".optport", std::to_string(8000 + i));
    // One optional file too many still gives success with 32 endpoints kept; one required file too
    // many fails with -2.
    EXPECT_EQ(read_dir(), 0);
    EXPECT_EQ(count, 32);
    EXPECT_TRUE(logs.contains("Too many management channels requested (max 32)."));

    zv_mgmt_free_ports(ports, count);
    count = 0;
    for (int i = 0; i < 33; ++i)
        dir.write("q" + std::to_string(100 + i) + ".port", std::to_string(9000 + i));
    EXPECT_EQ(read_dir(), -2);
    EXPECT_EQ(count, 32);
    EXPECT_NE(err.stop().find("Too many management channels requested (max 32).\n"),
              std::string::npos);
}

TEST_F(MgmtPortFiles, OnlyRegularFilesAreRead) {
    ASSERT_EQ(mkdir(dir.join("sub.optport").c_str(), 0700), 0);
    // A FIFO would block a plain open; it must be passed over at once.
    ASSERT_EQ(mkfifo(dir.join("pipe.optport").c_str(), 0600), 0);
    dir.write("z.optport", "7200");
    EXPECT_EQ(read_dir(), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ports[0].port, 7200);
    EXPECT_EQ(logs.count("not a regular file"), 2u);

    ASSERT_EQ(mkdir(dir.join("sub.port").c_str(), 0700), 0);
    EXPECT_EQ(read_dir(), -2);
}

TEST_F(MgmtPortFiles, DirectoryThatCannotBeRead) {
    count = 0;
    EXPECT_EQ(zv_mgmt_read_port_files(dir.join("missing").c_str(), ports, &count), -1);
    EXPECT_TRUE(logs.contains("No port files directory"));
    dir.write("file", "x");
    EXPECT_EQ(zv_mgmt_read_port_files(dir.join("file").c_str(), ports, &count), -1);
    EXPECT_TRUE(logs.contains("Cannot open management port files directory"));
    // 33 exceeds the limit of 32 and is refused although the directory is readable. A separate
    // variable keeps the fixture's count at 0 for teardown.
    int bad = 33;
    EXPECT_EQ(zv_mgmt_read_port_files(dir.path().c_str(), ports, &bad), -2);
}

TEST(MgmtResolve, LocalOnlyRefusesOtherHosts) {
    struct sockaddr_in a;
    // The third argument confines the result to this host, and a null host means loopback.
    // Failures come back as errno values.
    ASSERT_EQ(zv_mgmt_resolve(nullptr, 7000, 1, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(a.sin_port, htons(7000));
    EXPECT_EQ(zv_mgmt_resolve("localhost", 1, 1, &a), 0);
    EXPECT_EQ(zv_mgmt_resolve("127.3.4.5", 1, 1, &a), 0);
    EXPECT_EQ(zv_mgmt_resolve("192.0.2.7", 1, 1, &a), EADDRNOTAVAIL);
    ASSERT_EQ(zv_mgmt_resolve("192.0.2.7", 1, 0, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("192.0.2.7"));
}

} // namespace
