// The sender's argument list and job size: arguments from the session's list,
// file pairs, chunked lists, paths added to a persistent session by the
// application and by the peer (confined to a server's docroot), the end of
// the list and a finalised list; one path's contribution to the job size
// and the job-size thread's totals.
#include "vrel_ds_srcarg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/ds_source_rig.h"
#include "support/stdio_child.h"
#include "support/temp_dir.h"
#include "pvcl.h"
#include "pvcl_stdiotar.h"
#include "vrel_ds_source.h"
#include "vrel_ds_srcqueue.h"
#include "vrel.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_srclist.h"

namespace {

using zvtest::SourceRig;

std::string base(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

/* Answers requests NO_XFER and collects their names until |stop| holds or the loop ends. */
template <typename Stop> std::vector<std::string> answer(SourceRig &rig, Stop stop) {
    std::vector<std::string> names;
    zvtest::PeerMsg m;
    while (!stop(names)) {
        if (!rig.peer_read(&m, 100)) {
            if (rig.ended.load())
                break;
            continue;
        }
        if (m.type != DATASESS_REQ_PDU)
            continue;
        datasess_req_pdu_t req{};
        size_t used = 0;
        EXPECT_EQ(0, dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used));
        names.push_back(req.name);
        rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    }
    return names;
}
std::vector<std::string> answer_all(SourceRig &rig) {
    return answer(rig, [](const std::vector<std::string> &) { return false; });
}

/* Waits (generously) until the loop is set up. */
bool wait_live(SourceRig &rig) {
    for (int i = 0; i < 6000; i++) {
        if (rig.started.load())
            return true;
        usleep(10000);
    }
    return false;
}

TEST(SourceArgs, SessionListAndFilePairs) {
    zvtest::TempDir tmp;
    tmp.write("a", "1");
    tmp.write("b", "22");
    {
        SourceRig rig;
        rig.start({tmp.join("a"), tmp.join("b")});
        std::vector<std::string> names = answer_all(rig);
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
        EXPECT_EQ(2, rig.sess()->def->sources_sent);
    }
    {
        SourceRig rig;
        rig.sess()->def->pair_list = 1;
        rig.start({tmp.join("a"), "there/x", tmp.join("b"), "there/y"});
        std::vector<std::string> names = answer_all(rig);
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ((std::vector<std::string>{"there/x", "there/y"}), names);
        EXPECT_EQ(2, rig.sess()->def->sources_sent); /* a pair counts once */
    }
    {
        // A source without its destination breaks the list: nothing is sent.
        SourceRig rig;
        rig.sess()->def->pair_list = 1;
        rig.start({tmp.join("a"), "there/x", tmp.join("b")});
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(-1, rig.start_rc);
        EXPECT_EQ(VREL_E_DST_PATH_INVALID, rig.sess()->error.code);
        zvtest::PeerMsg m;
        EXPECT_FALSE(rig.peer_read(&m, 100));
    }
}

TEST(SourceArgs, ChunkedListMovesToTheNextChunk) {
    zvtest::TempDir tmp;
    tmp.write("c1", "1");
    tmp.write("c2", "2");
    tmp.write("c3", "3");
    SourceRig rig;
    vrel_session_def_t *def = rig.sess()->def;
    def->chunked = 1;
    def->chunk_index = 0;
    ASSERT_EQ(0, vrel_pathchunk_append(&def->chunks[0], vrel_mem_strdup(tmp.join("c1").c_str())));
    def->chunks[0].state = VREL_PATHCHUNK_READY;
    ASSERT_EQ(0, vrel_pathchunk_append(&def->chunks[1], vrel_mem_strdup(tmp.join("c2").c_str())));
    ASSERT_EQ(0, vrel_pathchunk_append(&def->chunks[1], vrel_mem_strdup(tmp.join("c3").c_str())));
    def->chunks[1].state = VREL_PATHCHUNK_READY;
    def->list_end = 1;
    std::vector<std::string> first;
    for (uint32_t i = 0; i < def->chunks[0].count; i++)
        first.push_back(def->chunks[0].paths[i]);
    rig.start(first);
    std::vector<std::string> names = answer_all(rig);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ((std::vector<std::string>{"c1", "c2", "c3"}), names);
    // The first chunk was consumed and freed; the second became current.
    EXPECT_EQ(1, def->chunk_index);
    EXPECT_EQ(0u, def->chunks[0].count);
    EXPECT_EQ(3, def->sources_sent);
}

TEST(SourceArgs, PersistentSessionTakesAddedPathsUntilEnded) {
    zvtest::TempDir tmp;
    tmp.write("p1", "1");
    tmp.write("p2", "2");
    tmp.write("late", "3");
    SourceRig rig;
    rig.sess()->def->keepalive = 1;
    rig.start({});
    ASSERT_TRUE(wait_live(rig));
    ASSERT_EQ(0, rig.start_rc);

    vrel_ds_arg_t *a1 = vrel_ds_arg_create(tmp.join("p1").c_str(), "in/one", 0);
    ASSERT_EQ(0, source_add_arg(rig.d, a1));
    std::vector<std::string> names =
        answer(rig, [](const std::vector<std::string> &n) { return n.size() == 1; });
    EXPECT_EQ((std::vector<std::string>{"in/one"}), names);

    vrel_ds_arg_t *a2 = vrel_ds_arg_create(tmp.join("p2").c_str(), nullptr, 0);
    ASSERT_EQ(0, source_add_arg(rig.d, a2));
    ASSERT_EQ(0, source_end_arg(rig.d));
    ASSERT_EQ(0, source_end_arg(rig.d)); /* one end mark only: the loop still ends */
    vrel_ds_arg_t *late = vrel_ds_arg_create(tmp.join("late").c_str(), nullptr, 0);
    EXPECT_EQ(22, source_add_arg(rig.d, late));
    free(late); /* refused: still the caller's */

    names = answer_all(rig);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ((std::vector<std::string>{"p2"}), names);
    EXPECT_EQ(2u, rig.sess()->def->sources_added);
    // After the loop has ended nothing is accepted either.
    late = vrel_ds_arg_create(tmp.join("late").c_str(), nullptr, 0);
    EXPECT_EQ(22, source_add_arg(rig.d, late));
    free(late);
    EXPECT_EQ(-1, source_end_arg(rig.d));
}

/*
 * ADD and FIN from the peer: on a client, a path its application named (vrel_ds_srcmsg_test.cpp
 * has the paths a client refuses); on a server, confined to the docroot.
 */
TEST(SourceArgs, PathsAddedByThePeer) {
    zvtest::TempDir tmp;
    tmp.write("root/t/f1", "1");
    tmp.write("root/t/f2", "2");
    tmp.write("secret", "s");
    const std::string root = tmp.join("root");

    auto add = [](SourceRig &rig, const std::string &src) {
        vrel_ds_arg_t *a = vrel_ds_arg_create(src.c_str(), nullptr, 0);
        std::vector<uint8_t> buf(DATASESS_SCRATCH_SIZE);
        size_t n = 0;
        ASSERT_EQ(0, enc_datasess_pdu(DATASESS_ADD_PDU, buf.data(), buf.size(), a, &n, nullptr));
        rig.peer_write(buf.data(), n);
        free(a);
    };
    auto fin = [](SourceRig &rig) {
        std::vector<uint8_t> buf(64);
        size_t n = 0;
        ASSERT_EQ(0,
                  enc_datasess_pdu(DATASESS_FIN_PDU, buf.data(), buf.size(), nullptr, &n, nullptr));
        rig.peer_write(buf.data(), n);
    };
    {
        SourceRig rig;
        rig.sess()->def->keepalive = 1;
        rig.start({root + "/t/f1"});
        ASSERT_TRUE(wait_live(rig));
        add(rig, root + "/t/f1");
        std::vector<std::string> names =
            answer(rig, [](const std::vector<std::string> &n) { return n.size() == 2; });
        fin(rig);
        answer_all(rig);
        ASSERT_TRUE(rig.wait_end());
        ASSERT_EQ(2u, names.size());
        EXPECT_EQ("f1", base(names[0]));
        EXPECT_EQ("f1", base(names[1]));
    }
    {
        // Server: the path is taken below the docroot.
        vrel_t engine;
        memset(&engine, 0, sizeof(engine));
        engine.docroot = strdup(root.c_str());
        vrel_t *saved = g_vrel;
        g_vrel = &engine;
        {
            SourceRig rig(/*server*/ 1);
            rig.sess()->def->keepalive = 1;
            rig.start({});
            ASSERT_TRUE(wait_live(rig));
            add(rig, "/t/f2");
            std::vector<std::string> names =
                answer(rig, [](const std::vector<std::string> &n) { return n.size() == 1; });
            ASSERT_EQ(1u, names.size());
            EXPECT_EQ("f2", base(names[0]));
            // One that climbs out of the docroot is refused, and the loop ends.
            add(rig, "/t/../../secret");
            names = answer_all(rig);
            ASSERT_TRUE(rig.wait_end());
            EXPECT_TRUE(names.empty());
            EXPECT_TRUE(rig.logs->contains("Could not add path"));
        }
        g_vrel = saved;
        free(engine.docroot);
    }
}

/*
 * In stdio mode the sources come from the tar stream on standard input: each
 * entry's header becomes an argument (a byte range when it has an offset);
 * the end of the input ends the list. Run in a child that owns its stdin.
 */
void scan_stream(zvtest::Report &rep) {
    pvcl_init_params_t p = {};
    p.docroot = "stdio-tar:///in";
    pvcl_t *pvcl = nullptr;
    rep.put("create", pvcl_create(&pvcl, pvcl_stdiotar_init, &p, nullptr));
    if (pvcl == nullptr)
        return;
    pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 4, 1);
    {
        SourceRig rig;
        rig.d->stdio_mode = 1;
        rig.d->storage_pvcl = pvcl;
        rep.put("start", source_work_start(rig.d, &rig.feed, nullptr));
        queue_t *q = source_q(rig.ctx(), SOURCE_ARG_Q);
        rep.put("args", queue_len(q));
        if (auto *a = static_cast<vrel_ds_arg_t *>(queue_pos_data_ref(q, 1))) {
            rep.put("src", a->src);
            rep.put("range", std::to_string(a->range) + ":" + std::to_string(a->range_first) + ":" +
                                 std::to_string(a->range_last));
        }
        rep.put("final", (rig.sess()->src_state & SOURCE_ARGS_FINAL) != 0);
        source_work_finish(rig.d);
    }
    pvcl_dispose(&pvcl);
}

TEST(SourceArgs, TarStreamEntriesBecomeArguments) {
    zvtest::ChildRun r =
        zvtest::run_child("File: dir/a.bin\nSize: 3\nOffset: 5\n\nabc", scan_stream);
    EXPECT_EQ(0, r.exit_status) << r.raw;
    EXPECT_EQ("0", r.report["create"]);
    EXPECT_EQ("0", r.report["start"]);
    EXPECT_EQ("1", r.report["args"]);
    EXPECT_EQ("dir/a.bin", r.report["src"]);
    EXPECT_EQ("1:5:8", r.report["range"]);
    EXPECT_EQ("0", r.report["final"]);

    r = zvtest::run_child("", scan_stream);
    EXPECT_EQ(0, r.exit_status) << r.raw;
    EXPECT_EQ("0", r.report["start"]);
    EXPECT_EQ("1", r.report["args"]); /* the end mark */
    EXPECT_EQ("1", r.report["final"]);
}

/* One path's contribution to the job size, by kind. */
TEST(JobSize, ContributionOfOnePath) {
    zvtest::TempDir tmp;
    tmp.write("big", std::string(1048576, 'b'));
    tmp.write("tree/a", "12345");
    tmp.write("tree/sub/b", "1234567");
    tmp.write("tree/skip.tmp", "xxxxxxxxxx");
    mkdir(tmp.join("tree/empty").c_str(), 0755);
    ASSERT_EQ(0, mkfifo(tmp.join("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink(tmp.join("big").c_str(), tmp.join("ln").c_str()));

    struct Case {
        const char *path;
        uint32_t xopt;
        sourceitem_info_t want; /* files, dirs, skipped, special, failed, bytes, zero */
    } const cases[] = {
        {"big", 0x10, {1, 0, 0, 0, 0, 1048576, 0}},
        {"tree", 0x10, {2, 3, 1, 0, 0, 12, 0}},
        {"fifo", 0x10, {0, 0, 0, 1, 0, 0, 0}},
        {"missing", 0x10, {0, 0, 0, 0, 1, 0, 0}},
        {"ln", VREL_XOPT_SYMLINK_FOLLOW, {1, 0, 0, 0, 0, 1048576, 0}},
        {"ln", VREL_XOPT_SYMLINK_CREATE, {1, 0, 0, 0, 0, 0, 0}},
        {"ln", VREL_XOPT_SYMLINK_SKIP, {0, 0, 1, 0, 0, 0, 0}},
    };
    SourceRig rig;
    vrel_session_def_t *def = rig.sess()->def;
    def->patterns[0] = strdup("-*.tmp");
    def->pattern_count = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.xopt));
        def->xopt_flags = c.xopt;
        sourceitem_info_t got;
        memset(&got, 0, sizeof(got));
        sourceitem_info(&got, rig.d, def, nullptr, nullptr, tmp.join(c.path).c_str(), nullptr, 1);
        EXPECT_EQ(c.want.files, got.files);
        EXPECT_EQ(c.want.dirs, got.dirs);
        EXPECT_EQ(c.want.skipped, got.skipped);
        EXPECT_EQ(c.want.special, got.special);
        EXPECT_EQ(c.want.failed, got.failed);
        EXPECT_EQ(c.want.bytes, got.bytes);
        EXPECT_EQ(0u, got.zero);
    }
    // Directory + name form, and the name's leading slashes dropped.
    sourceitem_info_t got;
    memset(&got, 0, sizeof(got));
    sourceitem_info(&got, rig.d, def, nullptr, nullptr, tmp.join("tree").c_str(), "//a", 1);
    EXPECT_EQ(1u, got.files);
    EXPECT_EQ(5u, got.bytes);
}

/*
 * On a server that sends and follows links, the job size judges links as the transfer does: a
 * link that stays inside the docroot counts its target, a final link that leads out is skipped
 * (nothing of its target is counted), and a path through a link that leads out is refused.
 */
TEST(JobSize, ServerCountsNothingBeyondTheDocroot) {
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root");
    tmp.write("root/inside", std::string(10, 'i'));
    tmp.write("outside", std::string(20, 'o'));
    tmp.write("outdir/secret", std::string(30, 's'));
    ASSERT_EQ(0, symlink((root + "/inside").c_str(), (root + "/in").c_str()));
    ASSERT_EQ(0, symlink(tmp.join("outside").c_str(), (root + "/out").c_str()));
    ASSERT_EQ(0, symlink(tmp.join("outdir").c_str(), (root + "/dirlink").c_str()));
    struct Case {
        const char *path;
        sourceitem_info_t want; /* files, dirs, skipped, special, failed, bytes, zero */
    } const cases[] = {
        {"in", {1, 0, 0, 0, 0, 10, 0}},
        {"out", {0, 0, 1, 0, 0, 0, 0}},
        {"dirlink/secret", {0, 0, 0, 0, 1, 0, 0}},
    };
    zvtest::EngineDocroot engine(root);
    SourceRig rig(/*server*/ 1);
    vrel_session_def_t *def = rig.sess()->def;
    def->xopt_flags = VREL_XOPT_SYMLINK_FOLLOW;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        sourceitem_info_t got;
        memset(&got, 0, sizeof(got));
        sourceitem_info(&got, rig.d, def, nullptr, nullptr, (root + "/" + c.path).c_str(), nullptr,
                        1);
        EXPECT_EQ(c.want.files, got.files);
        EXPECT_EQ(c.want.skipped, got.skipped);
        EXPECT_EQ(c.want.failed, got.failed);
        EXPECT_EQ(c.want.bytes, got.bytes);
    }
}

TEST(JobSize, DeepTreeStopsAtDepthTwenty) {
    zvtest::TempDir tmp;
    std::string p = tmp.join("d1");
    for (int i = 2; i <= 25; i++)
        p += "/d" + std::to_string(i);
    tmp.write(p.substr(tmp.path().size() + 1) + "/leaf", "x");
    SourceRig rig;
    sourceitem_info_t got;
    memset(&got, 0, sizeof(got));
    sourceitem_info(&got, rig.d, rig.sess()->def, nullptr, nullptr, tmp.join("d1").c_str(), nullptr,
                    1);
    EXPECT_EQ(20u, got.dirs);
    EXPECT_EQ(0u, got.files);
    EXPECT_EQ(1u, rig.logs->count("Skipping job size calculation.  Too many levels"));
}

/* The job-size thread of a session with a fixed list: the totals land in the session. */
TEST(JobSize, ThreadTotalsOfAFixedList) {
    zvtest::TempDir tmp;
    tmp.write("one", std::string(1048576, 'z'));
    tmp.write("d/x", "abc");
    tmp.write("d/y", "de");
    SourceRig rig;
    std::vector<std::string> paths = {tmp.join("one"), tmp.join("d"), tmp.join("nope")};
    std::vector<char *> argv;
    for (auto &s : paths)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    rig.sess()->src_paths = argv.data();
    rig.sess()->src_count = static_cast<uint32_t>(paths.size());
    rig.sess()->def->precalc = VREL_PRECALC_YES;
    EXPECT_EQ(1, source_precalc_wanted(rig.sess()->def));
    EXPECT_EQ(0, precalc_thread(rig.d));
    rig.sess()->src_paths = nullptr;
    rig.sess()->src_count = 0;
    const auto &st = rig.sess()->stats;
    EXPECT_EQ(3u, st.pre_files);
    EXPECT_EQ(1u, st.pre_dirs);
    EXPECT_EQ(1048576u + 5u, st.pre_bytes);
    EXPECT_EQ(1u, st.pre_failed);
    EXPECT_EQ(1u, st.pre_state);
    EXPECT_EQ(1u, st.pre_final);
}

} // namespace
