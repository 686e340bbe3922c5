#include "vrelapi_params_internal.h"

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_rateparams.h"
#include "vrel_mem.h"

namespace {

struct ParamsFree {
    void operator()(vrelapi_session_params_t *p) const { vrelapi_session_parameters_destroy(p); }
};
using params_ptr = std::unique_ptr<vrelapi_session_params_t, ParamsFree>;

struct DefFree {
    void operator()(vrel_session_def_t *d) const { vrel_session_def_cleanup(d); }
};
using def_ptr = std::unique_ptr<vrel_session_def_t, DefFree>;

// An upload of two files with every text set, as the class layer fills it.
params_ptr upload(uint64_t paths = 2) {
    params_ptr p(vrelapi_session_parameters_create(paths));
    p->direction = VRELAPI_DIRECTION_SEND;
    p->user = strdup("xfer");
    p->host = strdup("peer.example");
    p->password = strdup("s3cret");
    p->destination = strdup("/incoming");
    p->cookie = strdup("cookie-1");
    p->token = strdup("");
    p->ear_passphrase = strdup("");
    p->tags = strdup("{}");
    p->key_file = strdup("");
    p->key_passphrase = strdup("");
    p->udp_port = 33001;
    p->ssh_port = 22;
    p->cipher = 1;
    p->rate_policy = 1;
    for (uint64_t i = 0; i < paths; i++)
        p->paths[i] = strdup(("/data/file" + std::to_string(i)).c_str());
    return p;
}

void set_text(char **slot, const char *text) {
    free(*slot);
    *slot = text != nullptr ? strdup(text) : nullptr;
}

def_ptr convert(const vrelapi_session_params_t *p, int *code) {
    return def_ptr(session_def_from_session_params(p, code));
}

// Whether an ERR line contains |needle|.
bool has_err_line(zvtest::LogCapture &logs, const std::string &needle) {
    for (const std::string &l : logs.lines())
        if (l.rfind("ERR ", 0) == 0 && l.find(needle) != std::string::npos)
            return true;
    return false;
}

const vrel_pathchunk_t &current_chunk(const vrel_session_def_t *d) {
    return d->chunks[d->chunk_index % VREL_PATHCHUNK_SLOTS];
}

} // namespace

TEST(VrelapiParams, CreateZeroesTheRecordAndEveryPathSlot) {
    for (uint64_t count : {0u, 1u, 7u, 1000u}) {
        params_ptr p(vrelapi_session_parameters_create(count));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(count, p->path_count);
        EXPECT_EQ(0, p->direction);
        EXPECT_EQ(nullptr, p->user);
        EXPECT_EQ(nullptr, p->ear_passphrase);
        EXPECT_EQ(0u, p->target_rate);
        if (count == 0) {
            EXPECT_EQ(nullptr, p->paths);
            continue;
        }
        ASSERT_NE(nullptr, p->paths);
        for (uint64_t i = 0; i < count; i++)
            EXPECT_EQ(nullptr, p->paths[i]) << count << " " << i;
    }
}

// Under the sanitizers a slot that was never written would be freed as garbage.
TEST(VrelapiParams, PartlyFilledRecordsAreDestroyedSafely) {
    struct Case {
        uint64_t count;
        uint64_t filled;
        bool texts;
    } cases[] = {{0, 0, false}, {1, 0, true}, {5, 2, false}, {5, 2, true}, {64, 63, true}};
    for (const Case &c : cases) {
        vrelapi_session_params_t *p = vrelapi_session_parameters_create(c.count);
        ASSERT_NE(nullptr, p);
        for (uint64_t i = 0; i < c.filled; i++)
            p->paths[i] = strdup("/some/path");
        if (c.texts) {
            p->user = strdup("u");
            p->password = strdup("pw");
            p->key_passphrase = strdup("kp");
        }
        vrelapi_session_parameters_destroy(p);
    }
    vrelapi_session_parameters_destroy(nullptr);
}

TEST(VrelapiParams, ConversionCopiesEveryFieldToItsDefinitionField) {
    using Set = std::function<void(vrelapi_session_params_t *)>;
    using Get = std::function<unsigned long long(const vrel_session_def_t *)>;
    const unsigned long long k10G = 10000000000ull;
    struct Row {
        const char *name;
        Set set;
        Get get;
        unsigned long long want;
    } rows[] = {
        {"direction", [](auto *p) { p->direction = 2; }, [](auto *d) { return d->direction; }, 2},
        {"bandwidth measurement", [](auto *p) { p->bwmeas_op = 1; },
         [](auto *d) { return d->bwmeas_op; }, 1},
        {"rate control", [](auto *p) { p->rate_control_alg = 4; },
         [](auto *d) { return d->net_rc_alg; }, 4},
        {"overwrite never", [](auto *p) { p->overwrite_policy = VREL_OVERWRITE_NEVER; },
         [](auto *d) { return d->overwrite; }, VREL_OVERWRITE_NEVER},
        {"overwrite newer or differing",
         [](auto *p) { p->overwrite_policy = VREL_OVERWRITE_NEWER | VREL_OVERWRITE_DIFFER; },
         [](auto *d) { return d->overwrite; }, VREL_OVERWRITE_NEWER | VREL_OVERWRITE_DIFFER},
        {"rate policy unset", [](auto *p) { p->rate_policy = VREL_POLICY_UNSET; },
         [](auto *d) { return d->rates.policy; }, VREL_POLICY_UNSET},
        {"overwrite", [](auto *p) { p->overwrite_policy = VREL_OVERWRITE_ALWAYS; },
         [](auto *d) { return d->overwrite; }, VREL_OVERWRITE_ALWAYS},
        {"precalc", [](auto *p) { p->precalc = VREL_PRECALC_YES; },
         [](auto *d) { return d->precalc; }, VREL_PRECALC_YES},
        {"resume", [](auto *p) { p->resume_policy = 3; }, [](auto *d) { return d->resume; }, 3},
        {"create", [](auto *p) { p->create_policy = 8; }, [](auto *d) { return d->create_policy; },
         8},
        {"datagram size", [](auto *p) { p->dgram_size = 9000; },
         [](auto *d) { return d->dgram_size; }, 9000},
        {"datagram size 0 asks for the path MTU", [](auto *p) { p->dgram_size = 0; },
         [](auto *d) { return d->dgram_size; }, 0},
        {"udp port", [](auto *p) { p->udp_port = 40000; }, [](auto *d) { return d->udp_port; },
         40000},
        {"udp port 0 keeps the default", [](auto *p) { p->udp_port = 0; },
         [](auto *d) { return d->udp_port; }, VREL_DEF_UDP_PORT},
        {"ssh port", [](auto *p) { p->ssh_port = 2222; }, [](auto *d) { return d->ssh_port; },
         2222},
        {"ssh port 0 keeps the default", [](auto *p) { p->ssh_port = 0; },
         [](auto *d) { return d->ssh_port; }, VREL_DEF_SSH_PORT},
        {"cipher", [](auto *p) { p->cipher = 3; }, [](auto *d) { return d->cipher; }, 3},
        {"persistent", [](auto *p) { p->persistent = 7; }, [](auto *d) { return d->keepalive; }, 1},
        {"flags replace the option word", [](auto *p) { p->flags = 0x12; },
         [](auto *d) { return d->xopt_flags; }, 0x12},
        {"target rate 10 Gbit/s", [&](auto *p) { p->target_rate = k10G; },
         [](auto *d) { return d->rates.target_rate; }, k10G},
        {"minimum rate 3 Gbit/s", [](auto *p) { p->min_rate = 3000000000ull; },
         [](auto *d) { return d->rates.min_rate; }, 3000000000ull},
        {"largest target rate", [](auto *p) { p->target_rate = UINT64_MAX - 1; },
         [](auto *d) { return d->rates.target_rate; }, UINT64_MAX - 1},
        {"rate policy", [](auto *p) { p->rate_policy = 2; },
         [](auto *d) { return d->rates.policy; }, 2},
        {"encrypt at rest",
         [](auto *p) {
             p->encrypt_at_rest = 1;
             set_text(&p->ear_passphrase, "Pass-1234");
         },
         [](auto *d) { return d->files_encrypt; }, 1},
        {"encrypt at rest sets 0x40",
         [](auto *p) {
             p->encrypt_at_rest = 1;
             set_text(&p->ear_passphrase, "Pass-1234");
         },
         [](auto *d) { return d->xopt_flags & (VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT); },
         VREL_XOPT_ENCRYPT},
        {"decrypt alone sets 0x80",
         [](auto *p) {
             p->decrypt_at_rest = 1;
             set_text(&p->ear_passphrase, "Pass-1234");
         },
         [](auto *d) { return d->xopt_flags & (VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT); },
         VREL_XOPT_DECRYPT},
        {"both set only 0x40",
         [](auto *p) {
             p->encrypt_at_rest = 1;
             p->decrypt_at_rest = 1;
             set_text(&p->ear_passphrase, "Pass-1234");
         },
         [](auto *d) { return d->xopt_flags & (VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT); },
         VREL_XOPT_ENCRYPT},
        {"decrypt flag copied",
         [](auto *p) {
             p->decrypt_at_rest = 5;
             set_text(&p->ear_passphrase, "Pass-1234");
         },
         [](auto *d) { return d->files_decrypt; }, 5},
        {"no pass phrase without encryption", [](auto *p) { set_text(&p->ear_passphrase, "x"); },
         [](auto *d) { return d->passphrase != nullptr; }, 0},
        {"paired upload", [](auto *p) { p->paired = 1; }, [](auto *d) { return d->pair_list; }, 1},
        {"paired download",
         [](auto *p) {
             p->paired = 1;
             p->direction = 2;
         },
         [](auto *d) { return d->pair_list; }, 2},
        {"unpaired", [](auto *p) { p->paired = 0; }, [](auto *d) { return d->pair_list; }, 0},
        {"one session", [](auto *) {}, [](auto *d) { return d->cluster_num_nodes; }, 1},
    };
    for (const Row &r : rows) {
        params_ptr p = upload();
        r.set(p.get());
        int code = -1;
        def_ptr d = convert(p.get(), &code);
        ASSERT_NE(nullptr, d) << r.name;
        EXPECT_EQ(0, code) << r.name;
        EXPECT_EQ(r.want, r.get(d.get())) << r.name;
    }
}

TEST(VrelapiParams, ConversionCopiesTheTextsSoTheRecordMayGoFirst) {
    params_ptr p = upload();
    set_text(&p->destination, "https://u:topsecret@store.example/bucket/dir");
    set_text(&p->token, "tok-abc");
    int code = -1;
    def_ptr d = convert(p.get(), &code);
    ASSERT_NE(nullptr, d);
    p.reset();
    EXPECT_STREQ("xfer", d->remoteuser);
    EXPECT_EQ(d->remoteuser, d->client_user);
    EXPECT_STREQ("peer.example", d->remotehost);
    EXPECT_STREQ("s3cret", d->remotepassword);
    EXPECT_STREQ("cookie-1", d->cookie);
    EXPECT_STREQ("tok-abc", d->token);
    EXPECT_STREQ("https://u:topsecret@store.example/bucket/dir", d->dest);
    ASSERT_NE(nullptr, d->stripped_dest);
    EXPECT_EQ(nullptr, strstr(d->stripped_dest, "topsecret")) << d->stripped_dest;
    EXPECT_NE(nullptr, strstr(d->stripped_dest, "store.example/bucket/dir"));
}

TEST(VrelapiParams, AnEmptyTokenIsNoToken) {
    params_ptr p = upload();
    int code = -1;
    def_ptr d = convert(p.get(), &code);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(nullptr, d->token);
}

TEST(VrelapiParams, AMinimalRecordKeepsTheEngineDefaults) {
    params_ptr p(vrelapi_session_parameters_create(1));
    p->direction = VRELAPI_DIRECTION_RECV;
    p->paths[0] = strdup("/remote/file");
    int code = -1;
    def_ptr d = convert(p.get(), &code);
    ASSERT_NE(nullptr, d);
    def_ptr fresh(vrelapi_params_session_def_create());
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(VREL_DEF_UDP_PORT, d->udp_port);
    EXPECT_EQ(VREL_DEF_SSH_PORT, d->ssh_port);
    EXPECT_EQ(fresh->max_rex, d->max_rex);
    EXPECT_EQ(fresh->max_sock_buf, d->max_sock_buf);
    EXPECT_EQ(1u, d->cluster_num_nodes);
    EXPECT_EQ(nullptr, d->remoteuser);
    EXPECT_EQ(nullptr, d->dest);
    EXPECT_EQ(nullptr, d->metatags);
    EXPECT_EQ(0u, d->xopt_flags);
    EXPECT_EQ(1u, current_chunk(d.get()).count);
}

TEST(VrelapiParams, ConversionRefusesWhatWouldGoWrongLater) {
    using Set = std::function<void(vrelapi_session_params_t *)>;
    struct Row {
        const char *name;
        Set set;
        int code;
        const char *log;
    } rows[] = {
        {"direction 0", [](auto *p) { p->direction = 0; }, VREL_E_INVALID_ARGUMENT,
         "direction must be 1"},
        {"direction 3", [](auto *p) { p->direction = 3; }, VREL_E_INVALID_ARGUMENT,
         "direction must be 1"},
        {"cipher 256", [](auto *p) { p->cipher = 256; }, VREL_E_RANGE, "cipher out of range"},
        {"ssh port 65536", [](auto *p) { p->ssh_port = 65536; }, VREL_E_RANGE,
         "SSH port out of range"},
        {"udp port -1", [](auto *p) { p->udp_port = -1; }, VREL_E_RANGE, "UDP port out of range"},
        {"rate control 65536", [](auto *p) { p->rate_control_alg = 65536; }, VREL_E_RANGE,
         "rate-control algorithm out of range"},
        {"negative datagram size", [](auto *p) { p->dgram_size = -1; }, VREL_E_RANGE,
         "datagram size out of range"},
        {"rate policy 300", [](auto *p) { p->rate_policy = 300; }, VREL_E_RANGE,
         "rate policy out of range"},
        // Values that fit their field but that a peer refuses.
        {"rate policy 3", [](auto *p) { p->rate_policy = 3; }, VREL_E_RANGE,
         "rate policy has no such value: 3"},
        {"cipher 4", [](auto *p) { p->cipher = 4; }, VREL_E_RANGE, "cipher has no such value: 4"},
        {"rate control 5", [](auto *p) { p->rate_control_alg = 5; }, VREL_E_RANGE,
         "rate-control algorithm has no such value: 5"},
        {"overwrite 4", [](auto *p) { p->overwrite_policy = 4; }, VREL_E_RANGE,
         "overwrite policy has no such value: 4"},
        {"overwrite 254", [](auto *p) { p->overwrite_policy = 254; }, VREL_E_RANGE,
         "overwrite policy has no such value: 254"},
        {"precalc 3", [](auto *p) { p->precalc = 3; }, VREL_E_RANGE,
         "pre-calculation mode has no such value: 3"},
        {"resume 5", [](auto *p) { p->resume_policy = 5; }, VREL_E_RANGE,
         "resume policy has no such value: 5"},
        {"bandwidth measurement 3", [](auto *p) { p->bwmeas_op = 3; }, VREL_E_RANGE,
         "bandwidth-measurement operation has no such value: 3"},
        {"unfilled path slot",
         [](auto *p) {
             free(p->paths[1]);
             p->paths[1] = nullptr;
         },
         VREL_E_INVALID_ARGUMENT, "path 1 of 2 is not set"},
        {"no path array",
         [](auto *p) {
             for (uint64_t i = 0; i < p->path_count; i++)
                 free(p->paths[i]);
             free(p->paths);
             p->paths = nullptr;
         },
         VREL_E_INVALID_ARGUMENT, "no path array for 2 paths"},
        {"paired odd count",
         [](auto *p) {
             p->paired = 1;
             p->path_count = 1;
             free(p->paths[1]);
             p->paths[1] = nullptr;
         },
         VREL_E_INVALID_ARGUMENT, "odd number of paths"},
        {"encryption without pass phrase", [](auto *p) { p->encrypt_at_rest = 1; },
         VREL_E_FILE_ENCRYPTION,
         "Error: session set to use encryption/decryption but ear_passphrase is not set"},
        {"decryption with a NULL pass phrase",
         [](auto *p) {
             p->decrypt_at_rest = 1;
             set_text(&p->ear_passphrase, nullptr);
         },
         VREL_E_FILE_ENCRYPTION, "ear_passphrase is not set"},
    };
    for (const Row &r : rows) {
        zvtest::LogCapture logs;
        params_ptr p = upload();
        r.set(p.get());
        int code = 0;
        def_ptr d = convert(p.get(), &code);
        EXPECT_EQ(nullptr, d) << r.name;
        EXPECT_EQ(r.code, code) << r.name;
        EXPECT_TRUE(has_err_line(logs, r.log)) << r.name;
    }
    zvtest::LogCapture logs;
    int code = 0;
    EXPECT_EQ(nullptr, session_def_from_session_params(nullptr, &code));
    EXPECT_EQ(VREL_E_INVALID_ARGUMENT, code);
    EXPECT_EQ(nullptr, session_def_from_session_params(nullptr, nullptr));
}

TEST(VrelapiParams, PassPhraseSummaryForThePeersStrengthCheck) {
    struct Case {
        std::string pass;
        int len, special, upper, lower, digits;
    } cases[] = {
        {"Aa1!", 4, 1, 1, 1, 1},
        {"abc", 3, 0, 0, 3, 0},
        {"caf\xc3\xa9 9", 7, 3, 0, 3, 1}, // bytes above 0x7f and the blank are special
        {std::string(255, 'x'), 255, 0, 0, 255, 0},
        // Longer than one byte holds: the figures stop at 255 instead of wrapping to 0..45.
        {std::string(300, 'x'), 255, 0, 0, 255, 0},
        {std::string(256, 'x') + "1!", 255, 1, 0, 255, 1},
        {std::string(200, 'a') + std::string(100, '7'), 255, 0, 0, 200, 100},
    };
    for (const Case &c : cases) {
        params_ptr p = upload();
        p->encrypt_at_rest = 1;
        set_text(&p->ear_passphrase, c.pass.c_str());
        int code = -1;
        def_ptr d = convert(p.get(), &code);
        ASSERT_NE(nullptr, d) << c.pass;
        EXPECT_EQ(c.pass, d->passphrase);
        EXPECT_EQ(c.len, d->pp_len) << c.pass;
        EXPECT_EQ(c.special, d->pp_special) << c.pass;
        EXPECT_EQ(c.upper, d->pp_upper) << c.pass;
        EXPECT_EQ(c.lower, d->pp_lower) << c.pass;
        EXPECT_EQ(c.digits, d->pp_digits) << c.pass;
    }
}

TEST(VrelapiParams, TagsAreReadIntoTheDefinition) {
    struct Case {
        const char *tags;
        const char *metatags; // nullptr: not set
        const char *xfer_id;
        uint32_t retry;
        const char *log; // nullptr: no ERR line
    } cases[] = {
        {"{}", "{}", nullptr, 0, nullptr},
        {R"({"zevora":{"xfer_id":"id-7","xfer_retry":3}})",
         R"({"zevora":{"xfer_id":"id-7","xfer_retry":3}})", "id-7", 3, nullptr},
        {R"({"zevora":{"xfer_id":5,"xfer_retry":"3"}})",
         R"({"zevora":{"xfer_id":5,"xfer_retry":"3"}})", nullptr, 0, nullptr},
        {R"({"zevora":{"xfer_retry":2.5}})", R"({"zevora":{"xfer_retry":2.5}})", nullptr, 0,
         nullptr},
        {R"({"zevora":{"xfer_retry":-1}})", R"({"zevora":{"xfer_retry":-1}})", nullptr, 0,
         "xfer_retry out of range"},
        {R"({"other":{"xfer_id":"x"}})", R"({"other":{"xfer_id":"x"}})", nullptr, 0, nullptr},
        {"[1]", nullptr, nullptr, 0, "tags must be a json object, not a json array)"},
        {"true", nullptr, nullptr, 0, "not a json boolean)"},
        {"false", nullptr, nullptr, 0, "not a json boolean)"},
        {"\"text\"", nullptr, nullptr, 0, "not a json string)"},
        {"42", nullptr, nullptr, 0, "not a json number)"},
        {"null", nullptr, nullptr, 0, "not a json null)"},
        {"{not json", nullptr, nullptr, 0,
         "Error parsing metatags, tags will not be set: bad argument(tags must be in json "
         "format)"},
        {"", nullptr, nullptr, 0, nullptr},
        {nullptr, nullptr, nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        const char *name = c.tags != nullptr ? c.tags : "(null)";
        zvtest::LogCapture logs;
        params_ptr p = upload();
        set_text(&p->tags, c.tags);
        int code = -1;
        def_ptr d = convert(p.get(), &code);
        // Bad tags never fail the session.
        ASSERT_NE(nullptr, d) << name;
        if (c.metatags != nullptr)
            EXPECT_STREQ(c.metatags, d->metatags) << name;
        else
            EXPECT_EQ(nullptr, d->metatags) << name;
        if (c.xfer_id != nullptr)
            EXPECT_STREQ(c.xfer_id, d->ax_id) << name;
        else
            EXPECT_EQ(nullptr, d->ax_id) << name;
        EXPECT_EQ(c.retry, d->ax_retry) << name;
        if (c.log != nullptr)
            EXPECT_TRUE(logs.contains(c.log)) << name;
        else
            EXPECT_EQ(0u, logs.count("ERR ")) << name;
    }
}

TEST(VrelapiParams, BadTagsLeaveEarlierTagsInPlace) {
    def_ptr d(vrelapi_params_session_def_create());
    ASSERT_EQ(0, process_metatags_for_session_def(d.get(), R"({"zevora":{"xfer_id":"a"}})"));
    EXPECT_EQ(EINVAL, process_metatags_for_session_def(d.get(), "[2]"));
    EXPECT_STREQ(R"({"zevora":{"xfer_id":"a"}})", d->metatags);
    EXPECT_STREQ("a", d->ax_id);
    EXPECT_EQ(EINVAL, process_metatags_for_session_def(nullptr, "{}"));
}

TEST(VrelapiParams, PathsBecomeTheCompleteCurrentChunk) {
    struct Case {
        uint64_t count;
        int paired;
    } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 1}, {40, 1}};
    for (const Case &c : cases) {
        params_ptr p = upload(c.count);
        p->paired = c.paired;
        int code = -1;
        def_ptr d = convert(p.get(), &code);
        ASSERT_NE(nullptr, d) << c.count;
        const vrel_pathchunk_t &chunk = current_chunk(d.get());
        EXPECT_EQ(VREL_PATHCHUNK_READY, chunk.state);
        ASSERT_EQ(c.count, chunk.count);
        ASSERT_NE(nullptr, chunk.paths);
        for (uint64_t i = 0; i < c.count; i++) {
            EXPECT_STREQ(p->paths[i], chunk.paths[i]);
            EXPECT_NE(p->paths[i], chunk.paths[i]);
        }
        EXPECT_EQ(nullptr, chunk.paths[c.count]);
    }
}

namespace {

// An engine allocator that fails from the |g_allowed|-th call on.
int g_allowed = 0;
void *failing_alloc(size_t size) {
    return g_allowed-- > 0 ? malloc(size) : nullptr;
}
void *failing_realloc(void *p, size_t size) {
    return g_allowed-- > 0 ? realloc(p, size) : nullptr;
}

} // namespace

// Every shortage of the engine's memory fails cleanly; the leak checker sees the rest.
TEST(VrelapiParams, MemoryShortageFailsWithTheMemoryCode) {
    zvtest::LogCapture logs;
    params_ptr p = upload(40);
    bool succeeded = false;
    for (int allowed = 0; allowed < 200 && !succeeded; allowed++) {
        g_allowed = allowed;
        vrel_mem_config(failing_alloc, failing_realloc, free);
        int code = -1;
        vrel_session_def_t *d = session_def_from_session_params(p.get(), &code);
        vrel_session_def_cleanup(d);
        vrel_mem_config(malloc, realloc, free);
        if (d != nullptr) {
            EXPECT_EQ(0, code);
            succeeded = true;
        } else {
            EXPECT_EQ(VREL_E_MEMORY, code) << allowed;
        }
    }
    EXPECT_TRUE(succeeded);
}
