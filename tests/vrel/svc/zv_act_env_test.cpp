// Tests of the transfer action environment: the variables a session and a
// file give, values cut to their buffers, the credentials kept out unless
// the configuration asks for them, and queries from other threads while the
// event thread rewrites the environment.
#include "zv_act_env.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "support/act_session_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_transfer_log.h"
#include "zv_action.h"
#include "zv_errors.h"

namespace {

// The value of |name| (or "<rc N>" when there is none).
std::string query(vrel_session_t *s, datasess_t *item, int type, const char *name) {
    char buf[8192];
    size_t pos = 0;
    buf[0] = '\0';
    int rc = zv_act_env_get_to(type, s, item, name, buf, sizeof(buf), &pos);
    // A failure becomes text, so a caller can compare values and missing values with the same
    // string equality: code 34 reads "<rc 34>".
    if (rc != 0)
        return "<rc " + std::to_string(rc) + ">";
    // Takes the length from pos rather than from the terminator, so the length the query reports
    // is tested along with the bytes.
    return std::string(buf, pos);
}

// The environment string of variable |index| as stored.
std::string stored(zv_act_env_t *env, unsigned index) {
    // The first count entries are the copied process environment and the variables follow it: with
    // 20 copied entries, variable 3 is entry 23. The entry must not be null, since a std::string
    // cannot be built from a null pointer.
    return env->environ[env->count + index];
}

// A configuration whose default section holds |body|, made current.
class ConfScope {
public:
    explicit ConfScope(const std::string &body) {
        zv_uac_initialize();
        text_ = "<CONF version=\"2\"><default>" + body + "</default></CONF>";
        conf_init(text_.c_str(), nullptr);
    }
    ~ConfScope() {
        // Undoes the constructor's steps in reverse order. Members are destroyed after this body,
        // so the text handed to conf_init is still valid while conf_fini runs.
        conf_fini();
        zv_uac_deinitialize();
    }

private:
    std::string text_;
};

TEST(ActEnv, CreateCopiesTheProcessEnvironmentAndNamesEveryVariable) {
    // Has to come before the create call, which copies the process environment as it stands at
    // that moment.
    setenv("ZV_ACT_ENV_PROBE", "present", 1);
    zv_act_env_t *env = nullptr;
    ASSERT_EQ(zv_act_env_create(&env), 0);
    bool found = false;
    for (int i = 0; i < env->count; i++)
        found |= strcmp(env->environ[i], "ZV_ACT_ENV_PROBE=present") == 0;
    EXPECT_TRUE(found);
    // The null pointer after the last variable ends the array, the form that execve and other
    // readers of an environment block expect.
    EXPECT_EQ(env->environ[env->count + ZV_ACT_VAR_COUNT], nullptr);
    for (unsigned v = 0; v < ZV_ACT_VAR_COUNT; v++) {
        const int *index =
            static_cast<const int *>(zv_hash_table_find(env->names, act_env_variables[v].name));
        ASSERT_NE(index, nullptr) << act_env_variables[v].name;
        EXPECT_EQ(*index, static_cast<int>(v));
    }
    // The loop above only shows that the name table agrees with the order of act_env_variables.
    // These checks tie the enum constants to that order, so a constant added in one place only
    // shows up here.
    EXPECT_STREQ(act_env_variables[ZV_ACT_COOKIE].name, "COOKIE");
    EXPECT_STREQ(act_env_variables[ZV_ACT_MANIFESTFILE].name, "MANIFESTFILE");
    EXPECT_STREQ(act_env_variables[ZV_ACT_IO_SYNC].name, "IO_SYNC");
    zv_act_env_dispose(&env);
    EXPECT_EQ(env, nullptr);
    zv_act_env_dispose(&env); // NULL accepted
    EXPECT_EQ(zv_act_env_create(nullptr), EINVAL);
    EXPECT_EQ(zv_act_env_reset(nullptr), EINVAL);
}

TEST(ActEnv, SetCutsToTheBufferButTheScriptTableGetsTheWholeValue) {
    zvtest::LogCapture logs;
    zv_act_env_t *env = nullptr;
    ASSERT_EQ(zv_act_env_create(&env), 0);
    lua_State *L = luaL_newstate();
    // The set call is given just the Lua state, so the table has to be on top of the stack. The
    // lookup at -1 further down also needs the call to leave it there.
    lua_newtable(L);
    const std::string long_value(3000, 'u');
    zv_act_env_set(env, L, ZV_ACT_USERSTR, long_value.c_str());
    // 2048 less the seven letters of the name, '=' and the terminator.
    EXPECT_EQ(stored(env, ZV_ACT_USERSTR), "USERSTR=" + std::string(2039, 'u'));
    EXPECT_EQ(logs.count("action: truncating env var USERSTR value"), 1u);
    lua_getfield(L, -1, "USERSTR");
    size_t len = 0;
    lua_tolstring(L, -1, &len);
    EXPECT_EQ(len, 3000u);
    lua_close(L);

    // A value that fits is stored whole and logs nothing.
    logs.clear();
    // With a null Lua state the value goes to the environment alone.
    zv_act_env_set(env, nullptr, ZV_ACT_TYPE, "File");
    EXPECT_EQ(stored(env, ZV_ACT_TYPE), "TYPE=File");
    EXPECT_FALSE(logs.contains("truncating"));

    // An index outside the table stores nothing.
    zv_act_env_set(env, nullptr, ZV_ACT_VAR_COUNT, "x");
    EXPECT_EQ(logs.count("ERROR: assertion failure"), 1u);

    // Reset leaves empty strings, not null pointers, in the variable entries. A null there would
    // end the array early for anyone walking it.
    ASSERT_EQ(zv_act_env_reset(env), 0);
    EXPECT_EQ(stored(env, ZV_ACT_USERSTR), "");
    EXPECT_EQ(stored(env, ZV_ACT_TYPE), "");
    zv_act_env_dispose(&env);
}

// Which variables have a value for a session and for a file, at start and at stop.
TEST(ActEnv, VariablesOfASessionAndOfAFile) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    vrel_session_def_t *def = ts.def();
    def->user_str = strdup("job-7");
    def->dest = strdup("/in/box");
    def->remoteuser = strdup("xfer");
    def->cipher = 1;
    def->ax_id = strdup("xid-1");
    def->ax_retry = 2;
    def->metatags = strdup("{\"a\":1}");
    ts.set_sources({"/src/a", "/src/b"});
    // Rates are set in bits per second and reported in thousands: 200000000 reads as 200000, and
    // the minimum of 1000000 as 1000.
    ts.s->rates.target_rate = 200000000;
    ts.s->rates.min_rate = 1000000;
    ts.s->rates.policy = VREL_POLICY_FIXED;
    ts.s->user_uid = 1001;
    ts.s->csum_mode = VREL_CSUM_MD5;
    ts.s->stats.ctl_bytes_in = 11;
    ts.s->stats.other_bytes_out = 66;
    // The fraction is dropped, not rounded: DELAY reads 7.
    ts.s->stats.delay_ms = 7.9f;
    ts.s->manifest_buf = strdup("/var/manifest.txt");
    // The path holds a parent step on purpose; FILE must answer with it folded, as /src/a/f.bin.
    datasess_t *f = ts.item("/src/a/../a/f.bin", 10000);
    // With blocks of 1024 bytes, 10000 bytes make 10 blocks (nine full ones and one of 784), so
    // one lost block is a LOSS of 10.00 percent.
    f->xfer->lost = 1;
    f->xfer->requests = 3;
    f->xfer->duplicates = 4;
    f->xfer->start_bytes = 512;
    // The first byte holds the checksum type and the digest starts after it. Sixteen bytes of 0xab
    // give the 32 hex digits expected of FILE_CSUM.
    f->xfer->csum.value[0] = VREL_CSUM_MD5;
    memset(f->xfer->csum.value + 1, 0xab, 16);

    struct row {
        const char *name;
        // 1 asks as at a start and 2 as at a stop, as the STARTSTOP rows show.
        int type;
        bool file;
        const char *want; // "<rc 34>" for no value
    };
    // A name appears more than once where the answer depends on how it is asked: SOURCE has a
    // value only without a file, FILE only with one, and MANIFESTFILE and SESS_NET_VREL_CTL_IN
    // only at stop.
    const row rows[] = {
        {"TYPE", 1, false, "Session"},
        {"TYPE", 1, true, "File"},
        {"STARTSTOP", 1, false, "Start"},
        {"STARTSTOP", 2, true, "Stop"},
        {"SESSIONID", 1, true, zvtest::kActUuid},
        {"USERSTR", 1, false, "job-7"},
        {"STATE", 1, false, "started"},
        {"STATE", 1, true, "started"},
        {"ERRCODE", 1, false, "0"},
        {"SOURCE", 1, false, "/src/a /src/b"},
        {"SOURCE", 1, true, "<rc 34>"},
        {"TARGET", 1, false, "/in/box"},
        {"TARGET", 1, true, "<rc 34>"},
        {"PEER", 1, true, "192.0.2.7"},
        {"HOST", 1, false, "192.0.2.7"},
        {"USERID", 1, false, "1001"},
        {"USER", 1, false, "xfer"},
        {"DIRECTION", 1, false, "send"},
        {"TARGETRATE", 1, false, "200000"},
        {"MINRATE", 1, false, "1000"},
        {"MINRATE", 1, true, "<rc 34>"},
        {"RATEMODE", 1, false, "fixed"},
        {"SECURE", 1, true, "yes"},
        {"FILECOUNT", 1, false, "0"},
        {"FILECOUNT", 1, true, "<rc 34>"},
        {"MANIFESTFILE", 1, false, "<rc 34>"}, // at start even when a manifest exists
        {"MANIFESTFILE", 2, false, "/var/manifest.txt"},
        {"FILE", 1, false, "<rc 34>"},
        {"FILE", 1, true, "/src/a/f.bin"},
        {"SIZE", 1, true, "10000"},
        {"STARTBYTE", 1, true, "512"},
        {"ENDBYTE", 1, true, "<rc 34>"},
        {"RATE", 1, true, "200000"},
        {"DELAY", 1, true, "7"},
        {"LOSS", 1, true, "10.00"},
        {"REXREQS", 1, true, "3"},
        {"OVERHEAD", 1, true, "4"},
        {"XFERID", 1, false, "xid-1"},
        {"XFERRETRY", 1, false, "2"},
        {"TAGS", 1, true, "{\"a\":1}"},
        {"FILE_NAME_ENCODING", 1, false, "UTF8"},
        {"FILE_NAME_ENCODING", 1, true, "<rc 34>"},
        {"FILE_CSUM", 1, true, "abababababababababababababababab"},
        {"FILE_CSUM", 1, false, "<rc 34>"},
        {"FILE_CSUM_TYPE", 1, false, "md5"},
        {"SESS_NET_VREL_CTL_IN", 1, false, "<rc 34>"},
        {"SESS_NET_VREL_CTL_IN", 2, false, "11"},
        {"SESS_NET_OTHER_OUT", 2, true, "66"},
        {"CLIENT_MAC_ADDRESS", 1, false, "<rc 34>"},
        {"IO_DIRECT", 1, false, "0"},
        {"TOKEN", 1, false, "<rc 34>"},
        {"COOKIE", 1, false, "<rc 34>"},
    };
    // All rows fail on the same source line, so the message names the variable, the type and the
    // kind of query.
    for (const row &r : rows)
        EXPECT_EQ(query(ts.s, r.file ? f : nullptr, r.type, r.name), r.want)
            << r.name << " type " << r.type << (r.file ? " file" : " session");
    // Freed by hand and cleared before ts is destroyed, so that its teardown cannot meet a
    // dangling pointer.
    free(ts.s->manifest_buf);
    ts.s->manifest_buf = nullptr;
}

TEST(ActEnv, StateAndErrorsOfAFailedFileAndSession) {
    zvtest::ActSession ts(VREL_DIR_RECV);
    // The management codes come from the installed map.
    vrel_ds_log_set_errmap([](int code) { return code == 50 ? 4 : code == 0 ? 0 : 57; });
    datasess_t *f = ts.item("/dst/x");
    f->xfer->state = VREL_XFER_FAILED;
    // The map installed above turns 50 into 4, and both ERRCODE and the error text follow the
    // mapped code.
    f->xfer->errcode = 50;
    EXPECT_EQ(query(ts.s, f, 2, "STATE"), "failed errcode=4 errstr=\"No such file or directory\"");
    EXPECT_EQ(query(ts.s, f, 2, "ERRCODE"), "4");
    EXPECT_EQ(query(ts.s, f, 2, "ERRSTR"), "No such file or directory");
    // A text stored with the file takes precedence over the one derived from the code.
    f->xfer->errtext = strdup("disk said no");
    EXPECT_EQ(query(ts.s, f, 2, "ERRSTR"), "disk said no");
    free(f->xfer->errtext);
    f->xfer->errtext = nullptr;
    // errcode is still 50 here: the file's state alone decides between success and failure.
    f->xfer->state = VREL_XFER_DONE;
    EXPECT_EQ(query(ts.s, f, 2, "STATE"), "success");

    vrel_error(&ts.s->error, 50, "gone");
    EXPECT_EQ(query(ts.s, nullptr, 2, "STATE"), "failed");
    // The error has to be cleared first, or STATE would keep answering "failed" whatever session
    // state is set below.
    vrel_error(&ts.s->error, 0, nullptr);
    vrel_session_state_set(ts.s, VREL_SESSION_TIMEOUT);
    EXPECT_EQ(query(ts.s, nullptr, 2, "STATE"), "timeout");
    vrel_session_state_set(ts.s, VREL_SESSION_SUCCESS);
    EXPECT_EQ(query(ts.s, nullptr, 2, "STATE"), "success");
    // The map is not tied to a session, so it would stay in force for later tests in this process.
    vrel_ds_log_set_errmap(nullptr);
}

TEST(ActEnv, RangesEncodingsAndUnknownNames) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_RECV);
    datasess_t *f = ts.item("/dst/part.bin");
    // With range set, the two variables take the bounds of the range. A whole file has no ENDBYTE
    // at all.
    f->arg.range = 1;
    f->arg.range_first = 4096;
    f->arg.range_last = 8191;
    EXPECT_EQ(query(ts.s, f, 1, "STARTBYTE"), "4096");
    EXPECT_EQ(query(ts.s, f, 1, "ENDBYTE"), "8191");

    // A receiver reports the encoding of a Windows peer.
    EXPECT_EQ(query(ts.s, nullptr, 1, "FILE_NAME_ENCODING"), "UTF8"); // peer unknown
    ts.s->peer_os = strdup("Windows Server 2019");
    EXPECT_EQ(query(ts.s, nullptr, 1, "FILE_NAME_ENCODING"), "UTF16");
    ts.s->server = 1;
    // The address is 17 characters long, so peer_mac needs room for 18 with the terminator.
    strcpy(ts.s->peer_mac, "00:11:22:33:44:55");
    EXPECT_EQ(query(ts.s, nullptr, 1, "CLIENT_MAC_ADDRESS"), "00:11:22:33:44:55");

    // An unknown name returns the same code as a known variable without a value; only the log line
    // tells them apart.
    EXPECT_EQ(query(ts.s, nullptr, 1, "NO_SUCH_VARIABLE"), "<rc 34>");
    EXPECT_EQ(logs.count("zv_action: Lookup of invalid key NO_SUCH_VARIABLE"), 1u);

    // A value cut by the caller's buffer is reported.
    char small[8];
    size_t pos = 0;
    // "/dst/part.bin" has 13 characters and cannot fit in 8 bytes.
    EXPECT_EQ(zv_act_env_get_to(1, ts.s, f, "FILE", small, sizeof(small), &pos), EBUFFER);
    EXPECT_EQ(zv_act_env_get_to(1, nullptr, f, "FILE", small, sizeof(small), &pos), EINVAL);
    // A session without a data-session record has no environment.
    vrel_session_t plain = {};
    pos = 0;
    EXPECT_EQ(zv_act_env_get_to(1, &plain, nullptr, "TYPE", small, sizeof(small), &pos), ENOMEM);
}

TEST(ActEnv, CredentialsOnlyWhenTheConfigurationExportsThem) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    // Both credentials are present throughout, so the differing answers below come from the
    // configuration alone.
    ts.def()->token = strdup("ATV4_secret_token");
    ts.def()->cookie = strdup("cookie-value");
    {
        // Each configuration lives in its own block, because the current one must be torn down
        // before the next is installed.
        ConfScope conf("<file_system><lua_script></lua_script></file_system>");
        EXPECT_EQ(query(ts.s, nullptr, 1, "TOKEN"), "<rc 34>");
        EXPECT_EQ(query(ts.s, nullptr, 1, "COOKIE"), "<rc 34>");
    }
    {
        ConfScope conf("<file_system><action_export_credentials>true</"
                       "action_export_credentials></file_system>"
                       "<pvcl><io_direct>true</io_direct></pvcl>");
        EXPECT_EQ(query(ts.s, nullptr, 1, "TOKEN"), "ATV4_secret_token");
        EXPECT_EQ(query(ts.s, nullptr, 1, "COOKIE"), "cookie-value");
        EXPECT_EQ(query(ts.s, nullptr, 1, "IO_DIRECT"), "1");
        EXPECT_EQ(query(ts.s, nullptr, 1, "IO_SYNC"), "0");
    }
}

// Storage threads ask for variables while the event thread's actions rewrite
// the environment and the path texts; every answer is one whole path.
TEST(ActEnv, QueriesFromOtherThreadsSeeWholeValues) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    ts.s->prepost_path = nullptr;
    // A storage instance is what makes the actions fill the environment.
    ts.ds->storage_pvcl = reinterpret_cast<pvcl_t *>(&ts); // never used as one here
    // The paths differ in length (306 and 906 characters) and in letter, so an answer mixed from
    // both, or cut short, equals neither.
    const std::string a = "/data/" + std::string(300, 'a');
    const std::string b = "/data/" + std::string(900, 'b');
    datasess_t *fa = ts.item(a.c_str());
    datasess_t *fb = ts.item(b.c_str());
    // Runs before the readers start, so their first queries already have a started session.
    zv_act_session(ZV_ACT_START, nullptr, ts.s);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string v = query(ts.s, nullptr, 1, "FILELAST");
                // Empty is allowed because no file has started when the first queries arrive. A
                // failed query counts as bad, since its "<rc N>" text matches neither path.
                if (v != a && v != b && !v.empty())
                    bad++;
                // The answer is not checked; the call adds file queries that compete with the
                // rewriting.
                query(ts.s, fa, 1, "STATE");
            }
        });
    for (int i = 0; i < 300; i++) {
        // Even turns start the short path and odd turns the long one, so FILELAST changes on every
        // turn.
        zv_act_transfer(ZV_ACT_START, i % 2 ? fb : fa, (i % 2 ? fb : fa)->xfer, 0, 0, 0);
        zv_act_session(ZV_ACT_PROGRESS, nullptr, ts.s);
    }
    // Must precede the joins: the readers loop until they see it.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Shows that the actions really filled the environment; otherwise the readers could have seen
    // nothing but empty answers and still passed.
    EXPECT_EQ(ts.ds->act_env_ready, 1);
    // The pointer does not refer to a real instance, so it is removed before ts is torn down.
    ts.ds->storage_pvcl = nullptr;
}

} // namespace
