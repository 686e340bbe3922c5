/*
 * Checks the transfer manifest from its creation to its final name: init makes a private
 * in-progress file and writes the header, one call per file appends a line, and fini adds the
 * footer and renames the file. Some tests drive this through a whole session record built by
 * Session, others call the _ex functions directly with plain arguments, which makes odd inputs
 * easier to give. The order init, file lines, fini matters, because later calls work on the handle
 * and the name that init filled in. All manifests here share one fixed UUID and so one base name,
 * which is why cases use a fresh directory or delete the file in between. The hooks, g_vrel and
 * the umask are process-wide state, so tests that change them put them back.
 */
#include "vrel_manifest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mgmtmess.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_error.h"
#include "vrel_session_def.h"
#include "zv_feed.h"
#include "zv_sockaddr.h"

namespace fs = std::filesystem;

namespace {

// Fixed so that the manifest's file name can be predicted. It is 36 characters of hexadecimal
// digits and hyphens, the form that init accepts.
const char k_uuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The digest is a pattern that is easy to read in hex: byte i holds i * 17, so bytes 0 to 15 give
// 00, 11, 22 up to ff. From byte 16 on the cast drops the high bits: 16 * 17 = 272 becomes 0x10,
// and 17 * 17 = 289 becomes 0x21. A digest cut at the wrong length therefore shows up in the text.
vrel_file_csum_t csum(uint8_t type) {
    vrel_file_csum_t c;
    memset(&c, 0, sizeof(c));
    c.type = type;
    for (size_t i = 0; i < sizeof(c.digest); ++i)
        c.digest[i] = static_cast<uint8_t>(i * 17);
    return c;
}

// A file that can't be opened reads as an empty string, just like an empty file. Tests that must
// tell the two apart ask fs::exists, or compare with text that isn't empty.
std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    // A short read still appends the n bytes it got; the loop ends on 0, which fread returns both
    // at the end of the file and on an error.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Directory iteration has no defined order, so the names are sorted to let callers compare them
// with a fixed list.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A session record as the data-session layer leaves it at negotiation: a zeroed record with
// the fields the manifest reads, its definition, and a control connection over loopback TCP.
class Session {
public:
    Session() {
        // calloc matters here: the tests set only the fields they care about, and the others must
        // read as zero or null, such as no sources, client side and no error.
        s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
        s->def = vrel_session_def_create();
        // Marks the handle as not open, so that the destructor can ask whether it is valid even
        // when init was refused or never called.
        zv_file_init(&s->manifest_file);
        s->head.uuid = strdup(k_uuid);
        s->feed = nullptr;
    }
    ~Session() {
        // The file is still open here only if the test ended before file_manifest_fini closed it,
        // for example after a failed ASSERT.
        if (zv_file_valid(&s->manifest_file) == 1)
            zv_file_close(&s->manifest_file);
        free(s->manifest_buf);
        free(s->head.uuid);
        for (uint32_t i = 0; i < s->src_count; ++i)
            free(s->src_paths[i]);
        free(s->src_paths);
        vrel_session_def_cleanup(s->def);
        free(s);
        // feed_ is set up only by connect_control, so the flag keeps fini away from an object that
        // was never initialised. The feed goes before the loop below closes the descriptor it was
        // given.
        if (feed_ready_)
            zv_feed_fini(&feed_);
        for (int fd : fds_)
            close(fd);
    }
    // A copy would free the same record twice, and its s->feed would still point at the feed_
    // inside the first object.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Call it once per session: a second call would overwrite the array without freeing the first.
    // The extra zeroed slot ends the array with a null pointer and keeps the allocation from being
    // empty when there are no paths.
    void sources(const std::vector<std::string> &paths) {
        s->src_count = static_cast<uint32_t>(paths.size());
        s->src_paths = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < paths.size(); ++i)
            s->src_paths[i] = strdup(paths[i].c_str());
    }
    // A control connection over loopback TCP; the session's end is the connecting one.
    void connect_control() {
        // The ASSERT macros return from this function only, not from the test. After a failure
        // here the test goes on with s->feed still null.
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        // The zeroed port asks the kernel for a free one, so tests running side by side don't
        // clash. getsockname then writes the chosen port back into a, which connect uses.
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        ASSERT_EQ(0, listen(lfd, 1));
        ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len));
        int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can play both ends because the listen backlog completes the connection before
        // accept is called.
        ASSERT_EQ(0, connect(cfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        int afd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(afd, 0);
        // From here on the destructor closes the listening, the connecting and the accepted
        // socket. The last two stay open for the session's life so that the connection keeps its
        // peer address.
        fds_ = {lfd, cfd, afd};
        zv_feed_init_from_sockets(&feed_, cfd, cfd);
        feed_ready_ = true;
        s->feed = &feed_;
    }

    // Public so that tests can fill in the record directly. Session owns it and frees it along
    // with its sources, UUID and definition.
    vrel_session_t *s;

private:
    // s->feed points at this member, so the feed lives exactly as long as the Session object.
    zv_feed_t feed_;
    bool feed_ready_ = false;
    std::vector<int> fds_;
};

// Each counter gets its own value, index plus one, so a footer line that reads the wrong counter
// shows a wrong number. The byte count of 99 must not turn up in the manifest: the transferred
// total there comes from the session's own stats.
void fake_stats(vrel_ds_src_stats_t *dst) {
    for (uint32_t i = 0; i < 15; ++i)
        dst->counts[i] = i + 1;
    dst->bytes = 99;
}

// Maps a single engine error to a distinct management error, so a test can tell a mapped code from
// the fallback.
int fake_mgmt(int engine_code) {
    return engine_code == VREL_E_NO_SUCH_FILE ? ZV_MGMT_ERR_NOENT : ZV_MGMT_ERR_UNDEFINED;
}

// Installs the hooks of the layers above for one test.
class Hooks {
public:
    // Installing in the constructor and clearing in the destructor removes the hooks even when an
    // ASSERT leaves the test early. Tests that expect counters of 0 or the text "Undefined" rely
    // on no hook being left behind.
    Hooks() {
        vrel_manifest_set_stats_hook(fake_stats);
        vrel_manifest_set_error_map(fake_mgmt);
    }
    ~Hooks() {
        vrel_manifest_set_stats_hook(nullptr);
        vrel_manifest_set_error_map(nullptr);
    }
};

// The start time is the only line that depends on the clock: checked for its form
// ("YYYY-MM-DD hh:mm:ss"), then replaced.
std::string without_start(const std::string &text) {
    const std::string key = "## Start: ";
    // A 'd' stands for any digit and every other character for itself. The closing newline is part
    // of the form, so extra text after the seconds fails the check too.
    const std::string form = "dddd-dd-dd dd:dd:dd\n";
    size_t at = text.find(key);
    EXPECT_NE(std::string::npos, at) << text;
    // Returning the text unchanged keeps the indexing below in bounds and lets the caller's
    // comparison fail with the whole manifest on show.
    if (at == std::string::npos || at + key.size() + form.size() > text.size())
        return text;
    size_t v = at + key.size();
    for (size_t i = 0; i < form.size(); ++i) {
        char c = text[v + i];
        // The cast is needed because isdigit is undefined for negative char values other than EOF.
        bool ok = form[i] == 'd' ? isdigit(static_cast<unsigned char>(c)) != 0 : c == form[i];
        EXPECT_TRUE(ok) << text.substr(at, key.size() + form.size());
    }
    return text.substr(0, v) + "<time>\n" + text.substr(v + form.size());
}

} // namespace

TEST(VrelManifest, ChecksumExpressions) {
    vrel_file_csum_t md5 = csum(ZV_CSUM_MD5), sha1 = csum(ZV_CSUM_SHA1), none = csum(ZV_CSUM_NONE),
                     sha256 = csum(ZV_CSUM_SHA2_256);
    const std::string md5_hex = "00112233445566778899aabbccddeeff";
    // SHA-1 has 20 bytes, four more than MD5. Bytes 16 to 19 of the pattern wrap to 10, 21, 32 and
    // 43, while the first 16 are the same as for MD5.
    const std::string sha1_hex = md5_hex + "10213243";
    struct Case {
        const vrel_file_csum_t *c;
        const char *name;
        std::string digest;
    };
    // No checksum, type none and SHA-256 must all give an empty name and an empty digest, so an
    // unsupported type leaves no half-written expression.
    const Case cases[] = {{nullptr, "", ""},
                          {&none, "", ""},
                          {&md5, "md5", md5_hex},
                          {&sha1, "sha1", sha1_hex},
                          {&sha256, "", ""}};
    for (const Case &c : cases) {
        char name[VREL_CSUM_NAME_SIZE];
        char out[VREL_CSUM_TEXT_SIZE];
        // Filling the buffer with 'x' proves that the function ends the string itself: for the
        // empty cases it must still write a terminator.
        memset(out, 'x', sizeof(out));
        file_csum_express(out, name, c.c);
        EXPECT_STREQ(c.name, name);
        EXPECT_EQ(c.digest, out);
        // One buffer for both: the name, a colon and the digest.
        char both[VREL_CSUM_TEXT_SIZE];
        file_csum_express(both, both, c.c);
        // The inner parentheses make ":" + c.digest a std::string first; c.name is a plain pointer
        // and could not be added to ":" directly. For MD5 the result is "md5:" followed by 32 hex
        // digits, and for the empty cases not even the colon is left.
        EXPECT_EQ(c.digest.empty() ? std::string("") : c.name + (":" + c.digest), both);
        // Name only.
        char only[VREL_CSUM_NAME_SIZE];
        file_csum_express(nullptr, only, c.c);
        EXPECT_STREQ(c.name, only);
    }
}

// A client sending two files: the whole manifest, header, file lines and footer, as written.
TEST(VrelManifest, SmallSessionWritesTheExpectedText) {
    Hooks hooks;
    zvtest::TempDir tmp;
    tmp.write("d/a.txt", "hello world");
    tmp.write("d/b.txt", "x");
    Session ss;
    vrel_session_t *s = ss.s;
    // manifest_path stays null, so init has to derive the directory from the first source. The
    // Name line shows that source's file name and the number of further ones: two sources give
    // "a.txt(+1)".
    ss.sources({tmp.join("d/a.txt"), tmp.join("d/b.txt")});
    ss.connect_control();
    zv_sock_store_ipaddr("192.0.2.7", &s->forwarded_for, nullptr);
    s->local_port = 33001;
    s->peer_port = 33002;
    s->csum_mode = ZV_CSUM_MD5;
    strcpy(s->local_version, "3.6.1.130479");
    vrel_session_def_t *d = s->def;
    d->direction = VREL_DIR_SEND;
    d->manifest = VREL_MANIFEST_TEXT;
    // Together with the MD5 checksum mode above, this value leads to the line "FULL-MD5".
    d->resume = 3;
    d->remoteuser = strdup("alice");
    d->remotehost = strdup("files.example");
    d->cookie = strdup("cookie-1");
    d->token = strdup("tok-abc");
    d->ax_retry = 2;

    ASSERT_EQ(0, file_manifest_init(s));
    ASSERT_STREQ(tmp.join("d").c_str(), d->manifest_path); // derived and kept
    const std::string in_progress =
        tmp.join("d/zevora-transfer-") + k_uuid + ".manifest.zevora-inprogress";
    // manifest_buf holds the in-progress name while the manifest is open; fini later swaps that
    // ending for ".txt", as no suffix is configured.
    EXPECT_EQ(in_progress, s->manifest_buf);

    vrel_file_csum_t md5 = csum(ZV_CSUM_MD5);
    // The paths for the first two files carry "/./" and "//" on purpose: the manifest must show
    // them in canonical form. Only the first line has a checksum, and without one the line ends
    // right after "completed".
    EXPECT_EQ(0, file_manifest_act_file_ex(&s->manifest_file, d->manifest, 1, 0,
                                           tmp.join("d/./a.txt").c_str(), 11, 11, &md5));
    EXPECT_EQ(0, file_manifest_act_file_ex(&s->manifest_file, d->manifest, 1, 0,
                                           tmp.join("d//b.txt").c_str(), 1, 1, nullptr));
    // State 2 is a failure, which adds the mapped error text in parentheses. The negative byte
    // count must come out as "0B", not as -5.
    EXPECT_EQ(0, file_manifest_act_file_ex(&s->manifest_file, d->manifest, 2, VREL_E_NO_SUCH_FILE,
                                           tmp.join("d/c.txt").c_str(), 4096, -5, nullptr));
    vrel_session_state_set(s, VREL_SESSION_SUCCESS);
    // 2500000 microseconds must read as "2.5s" in the footer. The stats are set after init and
    // before fini because the footer is written only at the end.
    s->stats.elapsed_usec = 2500000;
    s->stats.xfer_bytes = 12345;
    ASSERT_EQ(0, file_manifest_fini(s));

    const std::string done = tmp.join("d/zevora-transfer-") + k_uuid + ".manifest.txt";
    EXPECT_FALSE(fs::exists(in_progress));
    struct stat st;
    ASSERT_EQ(0, stat(done.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u); // it holds the token and the cookie

    const std::string d_dir = tmp.join("d");
    // The fake counters run from 1 to 15, and nearly all appear in order. The values 7 and 8 have
    // no line of their own; "scan completed" shows 15, which is their sum. The seven-character
    // token is short enough to appear whole.
    const std::string expected = "## Transfer manifest (VREL ver 3.6.1.130479)\n"
                                 "## Name: a.txt(+1)\n"
                                 "## UUID: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"
                                 "## Client: 127.0.0.1:33001\n"
                                 "## ForwardedFor: 192.0.2.7\n"
                                 "## Server: 127.0.0.1:33002\n"
                                 "## ServerUser: alice\n"
                                 "## ServerHostname: files.example\n"
                                 "## Recipient: 127.0.0.1\n"
                                 "## Checksum: FULL-MD5\n"
                                 "## FileChecksumType: md5\n"
                                 "## Cookie: cookie-1\n"
                                 "## Token: tok-abc\n"
                                 "## XferId: NONE\n"
                                 "## XferRetry: 2\n"
                                 "## Tags: NONE\n"
                                 "## Start: <time>\n"
                                 "\n"
                                 "\"" +
                                 d_dir +
                                 "/a.txt\" 11B 11B completed, "
                                 "md5:00112233445566778899aabbccddeeff\n"
                                 "\"" +
                                 d_dir +
                                 "/b.txt\" 1B 1B completed\n"
                                 "\"" +
                                 d_dir + "/c.txt\" 4096B 0B failed(" +
                                 zv_mgmt_err2str(ZV_MGMT_ERR_NOENT) +
                                 ")\n"
                                 "\n"
                                 "\n"
                                 "===========================================\n"
                                 "Total number of sources:                1\n"
                                 "--Total sources scanned:                2\n"
                                 "Total paths scan attempted:             3\n"
                                 "--Total paths scan failed:              4\n"
                                 "--Total paths scan skipped:             5\n"
                                 "--Total paths scan excluded:            6\n"
                                 "--Total paths scan completed:          15\n"
                                 "Total dir transfer attempted:           9\n"
                                 "--Total dir transfer failed:           10\n"
                                 "--Total dir transfer passed:           11\n"
                                 "Total file transfer attempted:         12\n"
                                 "--Total file transfer failed:          13\n"
                                 "--Total file transfer passed:          14\n"
                                 "--Total file transfer skipped:         15\n"
                                 "===========================================\n"
                                 "Transfer success\n"
                                 "Total elapsed: 2.5s\n"
                                 "Total transferred bytes: 12345\n";
    EXPECT_EQ(expected, without_start(read_file(done)));
}

// The server side swaps the Client and Server lines; a forwarded-for address is the client's
// claim, written beside the connection's peer and never in its place; the receiving side is the
// recipient.
TEST(VrelManifest, ServerSideAddressesAndRecipient) {
    zvtest::TempDir tmp;
    Session ss;
    vrel_session_t *s = ss.s;
    ss.connect_control();
    // As the server, the session's own end is the Server line, so local port 40000 belongs there
    // and peer port 40001 goes to Client. A client session has them the other way round.
    s->server = 1;
    s->local_port = 40000;
    s->peer_port = 40001;
    zv_sock_store_ipaddr("127.0.0.9", &s->forwarded_for, nullptr);
    s->def->direction = VREL_DIR_RECV;
    s->def->manifest = VREL_MANIFEST_TEXT;
    s->def->dest = strdup(tmp.path().c_str());
    // An empty suffix differs from a null one: null ends the finished name in ".txt", empty leaves
    // it at ".manifest".
    s->def->manifest_suffix = strdup("");
    ASSERT_EQ(0, file_manifest_init(s));
    ASSERT_EQ(0, file_manifest_fini(s));
    // An empty suffix leaves the name as it is.
    const std::string path = tmp.join("zevora-transfer-") + k_uuid + ".manifest";
    std::string text = read_file(path);
    EXPECT_NE(std::string::npos, text.find("## Name: none\n"));
    EXPECT_NE(std::string::npos, text.find("## Client: 127.0.0.1:40001\n"));
    EXPECT_NE(std::string::npos, text.find("## ForwardedFor: 127.0.0.9\n"));
    EXPECT_NE(std::string::npos, text.find("## Server: 127.0.0.1:40000\n"));
    EXPECT_NE(std::string::npos, text.find("## Recipient: 127.0.0.1\n"));
    EXPECT_NE(std::string::npos, text.find("## FileChecksumType: NONE\n"));
    EXPECT_NE(std::string::npos, text.find("## Token: NONE\n"));
    // Without the data-session layer's hook the counters read 0.
    EXPECT_NE(std::string::npos, text.find("Total number of sources:                0\n"));
}

TEST(VrelManifest, OutcomeFollowsTheEndStateAndTheErrorRecord) {
    struct Case {
        uint16_t state;
        int32_t error;
        const char *line;
    };
    // Success needs both the success state and an error code of 0. The last row pairs the success
    // state with a disk write error and must still read as failed, and a session that stopped in
    // the ready state counts as failed too.
    const Case cases[] = {{VREL_SESSION_SUCCESS, 0, "Transfer success\n"},
                          {VREL_SESSION_TIMEOUT, 0, "Transfer timeout\n"},
                          {VREL_SESSION_READY, 0, "Transfer failed\n"},
                          {VREL_SESSION_SUCCESS, VREL_E_DISK_WRITE, "Transfer failed\n"}};
    for (const Case &c : cases) {
        // A new directory per case, because each case creates a manifest of the same name and init
        // refuses a name that is already there.
        zvtest::TempDir tmp;
        Session ss;
        vrel_session_t *s = ss.s;
        s->def->manifest = VREL_MANIFEST_TEXT;
        s->def->manifest_path = strdup(tmp.path().c_str());
        ASSERT_EQ(0, file_manifest_init(s));
        // Set after init, as in a real session: the outcome is read when the footer is written,
        // not when the header is.
        vrel_session_state_set(s, c.state);
        s->error.code = c.error;
        ASSERT_EQ(0, file_manifest_fini(s));
        std::string text = read_file(tmp.join("zevora-transfer-") + k_uuid + ".manifest.txt");
        EXPECT_NE(std::string::npos, text.find(c.line)) << c.state << " " << c.error;
    }
}

// Where the manifest goes when no directory is configured.
TEST(VrelManifest, DirectoryIsDerivedFromTheTransfer) {
    zvtest::TempDir tmp;
    tmp.write("src/a.txt", "a");
    tmp.write("src/sub/x", "x");
    tmp.write("dst/existing.bin", "e");
    struct Case {
        const char *name;
        int direction;
        std::string source, dest, configured, want;
    };
    // When sending, the manifest goes beside the source, even when the source is a directory:
    // src/sub gives src, not src/sub. When receiving, an existing directory is used as it is,
    // while a file path, existing or not, gives its parent. The last row has a source in src but
    // expects dst, so a configured directory wins over the derived one.
    const Case cases[] = {
        {"sending a file", 1, tmp.join("src/a.txt"), "", "", tmp.join("src")},
        {"sending a directory", 1, tmp.join("src/sub"), "", "", tmp.join("src")},
        {"receiving into a directory", 2, "", tmp.join("dst"), "", tmp.join("dst")},
        {"receiving a new file", 2, "", tmp.join("dst/new.bin"), "", tmp.join("dst")},
        {"receiving over a file", 2, "", tmp.join("dst/existing.bin"), "", tmp.join("dst")},
        {"configured, in canonical form", 1, tmp.join("src/a.txt"), "", tmp.path() + "//dst/./",
         tmp.join("dst")},
    };
    for (const Case &c : cases) {
        zv_file_t f;
        char *name = nullptr;
        // dir is passed in and out: given null, init_ex stores an allocated path there, and the
        // caller frees it either way, along with name.
        char *dir = c.configured.empty() ? nullptr : strdup(c.configured.c_str());
        char *src = strdup(c.source.c_str());
        char *const sources[] = {src};
        ASSERT_EQ(0, file_manifest_init_ex(&f, &name, nullptr, VREL_MANIFEST_TEXT, k_uuid, &dir,
                                           c.direction, sources, c.source.empty() ? 0 : 1,
                                           c.dest.c_str(), 0, 1, 2, "10.0.0.1", "10.0.0.2", nullptr,
                                           0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                           nullptr, nullptr))
            << c.name;
        EXPECT_EQ(c.want + "/zevora-transfer-" + k_uuid + ".manifest.zevora-inprogress", name)
            << c.name;
        ASSERT_NE(nullptr, dir);
        zv_file_close(&f);
        // Several cases end up in the same directory under the same name, so a leftover file would
        // make the next init fail.
        unlink(name);
        free(name);
        free(dir);
        free(src);
    }
}

// A server that derives the manifest directory from the client's destination maps it through
// the user's docroot as every peer path is, and refuses one that leads out of it: nothing is
// created outside.
TEST(VrelManifest, ServerDirectoryStaysInsideTheDocroot) {
    zvtest::TempDir root;
    zvtest::TempDir outside;
    ASSERT_EQ(0, mkdir(root.join("up").c_str(), 0755));
    // This link leads out of the docroot. For "/link/x" the missing x makes its parent the
    // manifest directory, which is the link itself, so following it would create the file in
    // outside.
    ASSERT_EQ(0, symlink(outside.path().c_str(), root.join("link").c_str()));
    struct Case {
        const char *name;
        std::string docroot, dest;
        std::string want; /* the manifest's directory; empty: refused */
        std::string where_not;
    };
    // In the first row "/up" must become the up folder below the docroot and not the host's own
    // /up, which where_not checks. The row with the path already mapped must not get the docroot
    // put in front a second time. The s3 docroot is no local directory, so nothing can be derived
    // from it and init refuses.
    const Case cases[] = {
        {"a peer path taken below the docroot", root.path(), "/up", root.join("up"), "/up"},
        {"a peer path that climbs out", root.path(), "/../../" + outside.path(), "",
         outside.path()},
        {"a link out of the docroot", root.path(), "/link/x", "", outside.path()},
        {"a path already mapped stays", root.path(), root.join("up"), root.join("up"), ""},
        {"a storage docroot needs a configured path", "s3://bucket/home", "/up", "", "/up"},
    };
    vrel_t engine;
    memset(&engine, 0, sizeof(engine));
    vrel_t *saved = g_vrel;
    // The docroot is read through this global, so the test points it at a zeroed engine that holds
    // nothing but a docroot.
    g_vrel = &engine;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine.docroot = strdup(c.docroot.c_str());
        Session ss;
        vrel_session_t *s = ss.s;
        s->server = 1;
        s->def->direction = VREL_DIR_RECV;
        s->def->manifest = VREL_MANIFEST_TEXT;
        s->def->dest = strdup(c.dest.c_str());
        // Created anew for each case, so that a message logged by an earlier refusal can't satisfy
        // this one.
        zvtest::LogCapture logs;
        int rc = file_manifest_init(s);
        if (c.want.empty()) {
            EXPECT_EQ(-1, rc);
            EXPECT_TRUE(logs.contains("Failed to derive manifest path"));
        } else {
            ASSERT_EQ(0, rc);
            ASSERT_NE(nullptr, s->manifest_buf);
            EXPECT_EQ(c.want + "/zevora-transfer-" + k_uuid + ".manifest.zevora-inprogress",
                      std::string(s->manifest_buf));
            EXPECT_EQ(0, file_manifest_fini(s));
        }
        if (!c.where_not.empty()) {
            EXPECT_FALSE(fs::exists(c.where_not + "/zevora-transfer-" + k_uuid +
                                    ".manifest.zevora-inprogress"));
        }
        free(engine.docroot);
        engine.docroot = nullptr;
    }
    g_vrel = saved;
    // Covers all cases at once and under any file name, where the check in the loop looks only for
    // the in-progress name.
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A server's manifest lies in a folder the peer named: a link on its way the peer repoints out
// of the docroot before the session ends does not carry the final rename outside, where files of
// the manifest's names (the peer knows the session's UUID) would be renamed over one another.
TEST(VrelManifest, ServerManifestIsRenamedBeneathTheDocroot) {
    zvtest::TempDir root;
    zvtest::TempDir outside;
    ASSERT_EQ(0, mkdir(root.join("inner").c_str(), 0755));
    // The link starts out pointing inside the docroot, so init accepts it and the manifest lands
    // in inner. It is repointed only after that.
    ASSERT_EQ(0, symlink("inner", root.join("link").c_str()));
    const std::string base = std::string("/zevora-transfer-") + k_uuid + ".manifest";
    vrel_t engine;
    memset(&engine, 0, sizeof(engine));
    engine.docroot = strdup(root.path().c_str());
    vrel_t *saved = g_vrel;
    g_vrel = &engine;
    {
        // The inner scope destroys the session while g_vrel and the docroot are still in place.
        Session ss;
        vrel_session_t *s = ss.s;
        s->server = 1;
        s->def->direction = VREL_DIR_RECV;
        s->def->manifest = VREL_MANIFEST_TEXT;
        s->def->dest = strdup("/link");
        ASSERT_EQ(0, file_manifest_init(s));
        ASSERT_TRUE(fs::exists(root.join("inner") + base + ".zevora-inprogress"));
        // Files with exactly the two names of the rename are put outside. If fini followed the
        // repointed link by path, "planted" would replace "victim". substr(1) drops the leading
        // slash, as write takes a name relative to the directory.
        outside.write(base.substr(1) + ".zevora-inprogress", "planted");
        outside.write(base.substr(1) + ".txt", "victim");
        ASSERT_EQ(0, unlink(root.join("link").c_str()));
        ASSERT_EQ(0, symlink(outside.path().c_str(), root.join("link").c_str()));
        (void)file_manifest_fini(s);
    }
    g_vrel = saved;
    free(engine.docroot);
    // The result of fini is ignored, because the test fixes only that both outside files keep
    // their content, not whether the rename succeeds.
    EXPECT_EQ("victim", read_file(outside.path() + base + ".txt"));
    EXPECT_EQ("planted", read_file(outside.path() + base + ".zevora-inprogress"));
}

// The session UUID becomes part of a file name: anything but hexadecimal digits and hyphens
// is refused before a file is made.
TEST(VrelManifest, RefusesAUuidThatIsNoUuid) {
    zvtest::LogCapture logs;
    zvtest::TempDir tmp;
    // The manifest directory is a subfolder, so a file created one level up would show in the
    // listing of tmp as well.
    fs::create_directories(tmp.join("m"));
    // Length counts as well as the characters: the fourth entry is all hex digits and hyphens but
    // has 37 characters, one too many. The entry ending in "fz" has the right 36 and fails only
    // because of the z.
    const char *bad[] = {"../../victim",
                         "a/b",
                         "",
                         "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0a",
                         "0f1e2d3c 4b5a",
                         "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz",
                         nullptr};
    for (const char *uuid : bad) {
        zv_file_t f;
        // Initialised first so that the validity check after the refusal has a defined handle to
        // look at.
        zv_file_init(&f);
        char *name = nullptr;
        char *dir = strdup(tmp.join("m").c_str());
        EXPECT_EQ(-1, file_manifest_init_ex(&f, &name, nullptr, VREL_MANIFEST_TEXT, uuid, &dir, 1,
                                            nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr,
                                            0, 0, nullptr, nullptr, "cookie", "token", nullptr, 0,
                                            nullptr, nullptr))
            << (uuid ? uuid : "NULL");
        EXPECT_EQ(nullptr, name);
        EXPECT_EQ(0, zv_file_valid(&f));
        free(dir);
    }
    EXPECT_TRUE(names_in(tmp.join("m")).empty());
    EXPECT_EQ((std::vector<std::string>{"m"}), names_in(tmp.path()));
    EXPECT_TRUE(logs.contains("Invalid session UUID for manifest name"));
}

// The manifest holds secrets: it is made for its owner alone whatever the umask, never over an
// existing file, never through a link.
TEST(VrelManifest, IsCreatedPrivateAndNeverOverSomethingThere) {
    zvtest::TempDir tmp;
    const std::string name = tmp.join("zevora-transfer-") + k_uuid + ".manifest.zevora-inprogress";
    struct Case {
        const char *what;
        bool link, file;
        int want;
    };
    const Case cases[] = {{"nothing there", false, false, 0},
                          {"a link to another file", true, false, -1},
                          {"an existing file", false, true, -1}};
    for (const Case &c : cases) {
        // Clears what the previous case left under this name. For a link this removes the link and
        // not its target.
        unlink(name.c_str());
        tmp.write("target", "untouched");
        if (c.link)
            fs::create_symlink(tmp.join("target"), name);
        if (c.file)
            tmp.write(fs::path(name).filename().string(), "old");
        // With a umask of 0 nothing is masked away, so the 0600 seen below must come from the mode
        // given at creation. The umask belongs to the whole process, hence it is restored right
        // after the call.
        mode_t old_mask = umask(0);
        zv_file_t f;
        char *mname = nullptr;
        char *dir = strdup(tmp.path().c_str());
        int rc =
            file_manifest_init_ex(&f, &mname, nullptr, VREL_MANIFEST_TEXT, k_uuid, &dir, 1, nullptr,
                                  0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                  nullptr, "cookie", "token", nullptr, 0, nullptr, nullptr);
        umask(old_mask);
        EXPECT_EQ(c.want, rc) << c.what;
        if (rc == 0) {
            struct stat st;
            // lstat looks at the name itself, so a link there would not pass for the file behind
            // it.
            ASSERT_EQ(0, lstat(name.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777u);
            zv_file_close(&f);
        }
        // The target must keep its content in every case; in the link case this shows that nothing
        // was written through the link before the refusal.
        EXPECT_EQ("untouched", tmp.read("target")) << c.what;
        free(mname);
        free(dir);
    }
}

TEST(VrelManifest, FileLinesAndTheirEdges) {
    zvtest::TempDir tmp;
    zv_file_t f;
    char *name = nullptr;
    char *dir = strdup(tmp.path().c_str());
    ASSERT_EQ(0,
              file_manifest_init_ex(&f, &name, "", VREL_MANIFEST_TEXT, k_uuid, &dir, 1, nullptr, 0,
                                    nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, "9.9"));
    const std::string header = read_file(name);
    struct Case {
        uint8_t type;
        int state;
        const char *path;
        int64_t bytes;
        const char *line; // nullptr: nothing written
    };
    // A state other than the known ones reads "unknown" instead of failing. With no error map
    // installed, a failure shows "Undefined". A path with a line break is replaced as a whole by
    // "(Invalid)", while a quote is only escaped. Type none returns 0 like the others but writes
    // nothing.
    const Case cases[] = {
        {VREL_MANIFEST_TEXT, 7, "/x/y", 3, "\"/x/y\" 10B 3B unknown\n"},
        {VREL_MANIFEST_TEXT, 2, "rel/../z", 0, "\"z\" 10B 0B failed(Undefined)\n"},
        {VREL_MANIFEST_TEXT, 1, "bad\nname", 10, "\"(Invalid)\" 10B 10B completed\n"},
        // A quote in a peer's name must not end the path's field and forge the rest of a line.
        {VREL_MANIFEST_TEXT, 1, "/x/q\" 9B 9B completed", 10,
         "\"/x/q\\\" 9B 9B completed\" 10B 10B completed\n"},
        {VREL_MANIFEST_NONE, 1, "/x/y", 10, nullptr},
    };
    for (const Case &c : cases) {
        // Reading the file while the handle is still open works because each line is in the file
        // by the time the call returns. What follows the old length is exactly the line just
        // added.
        std::string before = read_file(name);
        EXPECT_EQ(0, file_manifest_act_file_ex(&f, c.type, c.state, VREL_E_DISK_WRITE, c.path, 10,
                                               c.bytes, nullptr));
        std::string added = read_file(name).substr(before.size());
        EXPECT_EQ(c.line ? c.line : "", added);
    }
    EXPECT_NE(std::string::npos, header.find("## Transfer manifest (VREL ver 9.9)\n"));

    // A write that fails closes the manifest: later lines and the footer are refused.
    int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    // dup2 puts a read-only descriptor under the manifest's own number, so the handle still looks
    // open but the next write fails with EBADF. That first failure returns the errno value, and
    // the calls after it return -1 because the handle is closed by then.
    ASSERT_GE(dup2(ro, f.fd), 0);
    close(ro);
    EXPECT_EQ(EBADF, file_manifest_act_file_ex(&f, VREL_MANIFEST_TEXT, 1, 0, "/x", 1, 1, nullptr));
    EXPECT_EQ(0, zv_file_valid(&f));
    EXPECT_EQ(-1, file_manifest_act_file_ex(&f, VREL_MANIFEST_TEXT, 1, 0, "/x", 1, 1, nullptr));
    EXPECT_EQ(-1, file_manifest_fini_ex(&f, name, "", nullptr, VREL_MANIFEST_TEXT,
                                        VREL_SESSION_SUCCESS, 0, 0));
    free(name);
    free(dir);
}

// The peer's texts in the header (the login user and host, cookie, token, transfer id and tags)
// stay on their line: a line break in one is written "\n", never a line of its own.
TEST(VrelManifest, PeerTextsStayOnTheirHeaderLines) {
    zvtest::TempDir tmp;
    zv_file_t f;
    char *name = nullptr;
    char *dir = strdup(tmp.path().c_str());
    // If the line break were written as it is, the second half would form a header line of its own
    // that looks like a real Token entry.
    const char *forged = "x\n## Token: forged";
    ASSERT_EQ(0, file_manifest_init_ex(&f, &name, "", VREL_MANIFEST_TEXT, k_uuid, &dir, 1, nullptr,
                                       0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, forged,
                                       forged, forged, forged, forged, 0, forged, "9.9"));
    const std::string text = read_file(name);
    EXPECT_EQ(0, file_manifest_fini_ex(&f, name, "", nullptr, VREL_MANIFEST_TEXT,
                                       VREL_SESSION_SUCCESS, 0, 0));
    for (const char *key : {"ServerUser", "ServerHostname", "Cookie", "XferId", "Tags"})
        EXPECT_NE(std::string::npos,
                  text.find(std::string("\n## ") + key + ": x\\n## Token: forged\n"))
            << key << "\n"
            << text;
    // The token is kept shortened, as the logs show it.
    EXPECT_NE(std::string::npos, text.find("\n## Token: x\\n## Tok...\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("\n## Token: forged")) << text;
    free(name);
    free(dir);
}

// The manifest lies beside the data: it keeps the session's token only shortened, as the logs
// show it, never the whole bearer credential (a transfer token, a basic or a bearer one).
TEST(VrelManifest, TokenIsKeptShortened) {
    // 189 characters in all, far beyond what is kept: the line shows the first eight, "ATV3_kkk",
    // and none of the tail.
    const std::string transfer = "ATV3_" + std::string(180, 'k') + "_end";
    struct Case {
        std::string token;
        const char *line;
    };
    // For the Basic and Bearer forms only the scheme word and its space remain, so no character of
    // the credential itself is written, even though eight characters would reach into it.
    const Case cases[] = {
        {transfer, "## Token: ATV3_kkk...\n"},
        {"Basic dXNlcjpzZWNyZXQ=", "## Token: Basic ...\n"},
        {"Bearer eyJhbGciOiJIUzI1NiJ9.secret.sig", "## Token: Bearer ...\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        zvtest::TempDir tmp;
        zv_file_t f;
        char *name = nullptr;
        char *dir = strdup(tmp.path().c_str());
        ASSERT_EQ(0,
                  file_manifest_init_ex(&f, &name, "", VREL_MANIFEST_TEXT, k_uuid, &dir, 1, nullptr,
                                        0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, "u",
                                        "h", "ck", c.token.c_str(), nullptr, 0, nullptr, "9.9"));
        const std::string text = read_file(name);
        EXPECT_EQ(0, file_manifest_fini_ex(&f, name, "", nullptr, VREL_MANIFEST_TEXT,
                                           VREL_SESSION_SUCCESS, 0, 0));
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_EQ(std::string::npos, text.find(c.token)) << text;
        free(name);
        free(dir);
    }
}

// A manifest whose name does not carry the suffix it is finished with keeps its name.
TEST(VrelManifest, SuffixMismatchKeepsTheName) {
    zvtest::LogCapture logs;
    zvtest::TempDir tmp;
    zv_file_t f;
    char *name = nullptr;
    char *dir = strdup(tmp.path().c_str());
    // The suffix given here ends the in-progress name, which becomes "...manifest.part".
    ASSERT_EQ(0, file_manifest_init_ex(&f, &name, ".part", VREL_MANIFEST_TEXT, k_uuid, &dir, 1,
                                       nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0,
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                       nullptr));
    // A mismatch is logged but is no error: fini still returns 0 and the file stays under its old
    // name.
    EXPECT_EQ(0, file_manifest_fini_ex(&f, name, ".other", nullptr, VREL_MANIFEST_TEXT,
                                       VREL_SESSION_SUCCESS, 0, 0));
    EXPECT_TRUE(fs::exists(name));
    // The log shows as many characters from the end of the name as the expected suffix has:
    // ".other" has six, and the last six of "manifest.part" are "t.part".
    EXPECT_TRUE(logs.contains("manifest file extension t.part, configured extension .other)"));
    free(name);
    free(dir);
}

// Type "none" writes nothing at all.
TEST(VrelManifest, TypeNoneDoesNothing) {
    zvtest::TempDir tmp;
    zv_file_t f;
    zv_file_init(&f);
    char *name = nullptr;
    char *dir = strdup(tmp.path().c_str());
    EXPECT_EQ(0, file_manifest_init_ex(&f, &name, nullptr, VREL_MANIFEST_NONE, k_uuid, &dir, 1,
                                       nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0,
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                       nullptr));
    // Init reports success yet leaves the name null, so a return value of 0 alone doesn't mean
    // that a manifest exists.
    EXPECT_EQ(nullptr, name);
    EXPECT_TRUE(names_in(tmp.path()).empty());
    free(dir);
}
