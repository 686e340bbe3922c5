// I/O configuration: the option set an instance uses, chunk and block sizes
// with their origins, the provider's one change, limits.
#include "pvclntl_conf.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "parse_config_options_user.h"
#include "pvcl.h"
#include "support/pvcl_mem_provider.h"
#include "support/uac_conf_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac_object.h"
#include "uac_user_lookup.h"

namespace {

// Checks how chunk and block sizes are chosen, first on a bare configuration struct and then
// through a whole storage instance. Each table row seeds a configuration, makes one configure call
// and states the result, the sizes afterwards and the log line. The next tests build
// configurations from defaults, from XML text and from a caller's option set with overrides. The
// last ones put a memory-backed provider behind an instance, set through negotiate_to and
// negotiate_error, and check when its chunk size is taken, refused or never asked for.
struct SizeCase {
    const char *name;
    uint32_t chunk0;       // current chunk size
    int origin0;           // its origin
    uint32_t block0;       // current block size
    // Zero means no change is asked for that size, so 0/1024 keeps the current chunk and sets the
    // block. Both zero is an error.
    uint32_t k, b;         // arguments
    // The origin decides the rules: a provider may replace only a chunk of default origin, and may
    // not pass a block size.
    int origin;            // who asks
    int rc;                // result
    // On a failing row these equal chunk0 and block0, as a refused call must leave both sizes
    // untouched.
    uint32_t chunk, block; // sizes afterwards
    const char *log;       // a line that must appear ("" for none)
};

// A kept chunk is cut to a whole number of blocks: 1048576 / 1472 gives 712 full blocks, and 712 *
// 1472 = 1048064. A block larger than the kept chunk would leave no whole block, so 0/131072 over
// 65536 fails. A provider's chunk is not rounded: 1000000 is no multiple of 1024 and is refused.
// Error lines show the arguments as passed, zeros included, not the sizes in force.
const SizeCase kSizes[] = {
    {"keeps a chunk that is a multiple", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1, 0, 1024,
     PVCLNTL_ORIGIN_APP, 0, 1048576, 1024, "PVCL Chunk/block sizes set to 1048576/1024"},
    {"rounds down to the block", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1, 0, 1472, PVCLNTL_ORIGIN_APP, 0,
     1048064, 1472, "PVCL Chunk/block sizes set to 1048064/1472"},
    {"both zero", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1, 0, 0, PVCLNTL_ORIGIN_APP, EINVAL, 1048576, 1,
     "Invalid chunk/block combination 0/0"},
    {"chunk below block", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1, 512, 1024, PVCLNTL_ORIGIN_APP, EINVAL,
     1048576, 1, "Invalid chunk/block combination 512/1024"},
    {"block above the current chunk", 65536, PVCLNTL_ORIGIN_DEFAULT, 1, 0, 131072,
     PVCLNTL_ORIGIN_APP, EINVAL, 65536, 1, "Invalid chunk/block combination 0/131072"},
    {"nothing to change", 1048576, PVCLNTL_ORIGIN_CONF, 1024, 1048576, 1024, PVCLNTL_ORIGIN_APP, 0,
     1048576, 1024, ""},
    {"provider over a default chunk", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1024, 2097152, 0,
     PVCLNTL_ORIGIN_PROVIDER, 0, 2097152, 1024,
     "PVCL provider override Chunk/block sizes set to 2097152/1024"},
    {"provider over a configured chunk", 524288, PVCLNTL_ORIGIN_CONF, 1, 2097152, 0,
     PVCLNTL_ORIGIN_PROVIDER, ESTORAGEINACCESSIBLE, 524288, 1,
     "Provider may not override non-default chunk size conf:524288 -> pvdr:2097152"},
    {"provider sets a block", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1, 2097152, 4096,
     PVCLNTL_ORIGIN_PROVIDER, EINTERNAL1, 1048576, 1, "Provider may not override block size."},
    {"provider chunk not a multiple", 1048576, PVCLNTL_ORIGIN_DEFAULT, 1024, 1000000, 0,
     PVCLNTL_ORIGIN_PROVIDER, ESTORAGEINACCESSIBLE, 1048576, 1024,
     "Provider chunk override invalid.1000000 is not multiple of 1024"},
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.name;
}

class PvclConfSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PvclConfSizes, Rules) {
    const SizeCase &c = GetParam();
    zvtest::LogCapture logs;
    pvclntl_conf_t conf = {};
    conf.chunk_size = c.chunk0;
    conf.chunk_origin = c.origin0;
    conf.block_size = c.block0;
    EXPECT_EQ(pvclntl_conf_io_configure(&conf, c.k, c.b, c.origin), c.rc);
    EXPECT_EQ(conf.chunk_size, c.chunk);
    EXPECT_EQ(conf.block_size, c.block);
    // An empty log entry is a check of its own: a call that changes nothing must not report that
    // sizes were set.
    if (*c.log)
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
    else
        EXPECT_FALSE(logs.contains("sizes set"));
}

INSTANTIATE_TEST_SUITE_P(Table, PvclConfSizes, ::testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<SizeCase> &i) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "both zero" becomes "both_zero". Names must stay unique after this
                             // replacement.
                             std::string n = i.param.name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

class PvclConf : public zvtest::ConfSetTest {};

TEST_F(PvclConf, DefaultsWithoutAConfiguration) {
    pvcl_init_params_t p = {};
    // Left uninitialised on purpose of the check: init itself has to fill in every field read
    // below.
    pvclntl_conf_t conf;
    ASSERT_EQ(pvclntl_conf_init(&conf, &p), 0);
    EXPECT_EQ(conf.chunk_size, 1048576u);
    EXPECT_EQ(conf.chunk_origin, PVCLNTL_ORIGIN_DEFAULT);
    EXPECT_EQ(conf.block_size, 1u);
    EXPECT_EQ(conf.max_wfd, 0u);
    EXPECT_EQ(conf.max_mem, 33554432u);
    // The memory limit carries the configuration origin even though nothing was configured, unlike
    // the chunk size above.
    EXPECT_EQ(conf.max_mem_origin, PVCLNTL_ORIGIN_CONF);
    pvclntl_conf_fini(&conf);
    // After fini the option set pointer is null, so the struct keeps no dangling reference.
    EXPECT_EQ(conf.uos, nullptr);
    zvtest::LogCapture logs;
    EXPECT_EQ(pvclntl_conf_init(nullptr, &p), EINVAL);
    EXPECT_EQ(pvclntl_conf_init(&conf, nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("Bad parameter to pvclntl_conf_init()"));
}

TEST_F(PvclConf, UserOfAConfigurationFileSet) {
    zv_uac_conf_file_set_t *set =
        load("<aaa><realms><realm><name>r</name><users><user><name>u</name>"
             "<pvcl><chunk_size>524288</chunk_size><max_wfd>3</max_wfd><max_mem>4096</max_mem>"
             "</pvcl></user></users></realm></realms></aaa>");
    // The filters and docroot are only passed in; the test shows that init succeeds with them, not
    // what they do.
    const char *filters[] = {"cookie", "abc", nullptr};
    pvcl_init_params_t p = {};
    p.conf = set;
    p.user = "u";
    p.docroot = "file:///data";
    p.filters = filters;
    pvclntl_conf_t conf;
    ASSERT_EQ(pvclntl_conf_init(&conf, &p), 0);
    EXPECT_EQ(conf.chunk_size, 524288u);
    EXPECT_EQ(conf.chunk_origin, PVCLNTL_ORIGIN_CONF);
    EXPECT_EQ(conf.max_wfd, 3u);
    EXPECT_EQ(conf.max_mem, 4096u);
    pvclntl_conf_fini(&conf);
}

TEST_F(PvclConf, GivenSetIsDuplicatedAndOverridden) {
    zv_uac_conf_file_set_t *set =
        load("<aaa><realms><realm><name>r</name><users><user><name>u</name>"
             "<pvcl><max_wfd>3</max_wfd></pvcl></user></users></realm></realms></aaa>");
    zv_uac_user_option_set_t *uos =
        create_object_zv_uac_user_option_set_by_name(nullptr, set, "u", nullptr);
    ASSERT_NE(uos, nullptr);
    // Name and value alternate, and a null name ends the list.
    const char *overrides[] = {"pvcl_max_wfd", "9", nullptr};
    pvcl_init_params_t p = {};
    p.user_options = uos;
    p.overrides = overrides;
    pvclntl_conf_t conf;
    ASSERT_EQ(pvclntl_conf_init(&conf, &p), 0);
    // The instance works on its own copy, which is why the override to 9 below cannot reach the
    // caller's 3.
    EXPECT_NE(conf.uos, uos);
    EXPECT_EQ(conf.max_wfd, 9u);
    EXPECT_EQ(uos->pvcl_max_wfd, 3u); // the caller's set is left alone
    pvclntl_conf_fini(&conf);

    zvtest::LogCapture logs;
    // The first null is the missing value, logged as UNSET; the second ends the list.
    const char *bad[] = {"no_such_option", nullptr, nullptr};
    p.overrides = bad;
    EXPECT_NE(pvclntl_conf_init(&conf, &p), 0);
    EXPECT_TRUE(logs.contains("Error applying override no_such_option=UNSET."));
    // The caller still owns its set after a successful and a failed init, and must destroy it
    // itself.
    object_destroy(uos);
}

TEST_F(PvclConf, LimitsKeepTheirOrigin) {
    pvclntl_conf_t conf = {};
    EXPECT_EQ(pvclntl_conf_set_max_wfd(&conf, 5, PVCLNTL_ORIGIN_PROVIDER), 0);
    EXPECT_EQ(conf.max_wfd, 5u);
    EXPECT_EQ(conf.max_wfd_origin, PVCLNTL_ORIGIN_PROVIDER);
    // 8 GiB does not fit 32 bits; the limit keeps it whole.
    EXPECT_EQ(pvclntl_conf_set_max_mem(&conf, 8192ull * 1048576u, PVCLNTL_ORIGIN_PROVIDER), 0);
    // This is 2 to the power 33, so a limit cut to 32 bits would read 0. The ull suffix in the
    // call keeps the product itself from wrapping.
    EXPECT_EQ(conf.max_mem, 8589934592ull);
}

// ---- Negotiation through an instance --------------------------------------

class PvclNegotiation : public ::testing::Test {};

TEST_F(PvclNegotiation, ProviderChangesTheDefaultChunkOnce) {
    zvtest::LogCapture logs;
    zvtest::MemStore store;
    store.negotiate_to = 2097152;
    pvcl_t *pvcl = store.create();
    ASSERT_NE(pvcl, nullptr);
    // Zero keeps the default chunk of 1048576, which leaves the provider free to replace it with
    // 2097152, or 2048 blocks of 1024.
    ASSERT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_WRITE, 0, 1024), 0);
    uint32_t chunk = 0, block = 0;
    ASSERT_EQ(pvcl_get_io_configuration(pvcl, &chunk, &block), 0);
    EXPECT_EQ(chunk, 2097152u);
    EXPECT_EQ(block, 1024u);
    EXPECT_EQ(pvcl->chunk_size, 2097152u);
    EXPECT_TRUE(logs.contains("PVCL provider override Chunk/block sizes set to 2097152/1024"));
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_WRITE, 0, 1024), EINVAL);
    EXPECT_TRUE(logs.contains("Chunk and block size already negotiated"));
    // Opening a file does not offer a second change.
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    // Still one after both the refused second configure and the open, so neither asked the
    // provider again.
    EXPECT_EQ(store.negotiations.load(), 1);
    EXPECT_EQ(vio.chunk_size, 2097152u);
    pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
    pvcl_dispose(&pvcl);
}

TEST_F(PvclNegotiation, ProviderMayNotOverrideAConfiguredChunk) {
    zvtest::LogCapture logs;
    zvtest::MemStore store;
    store.negotiate_to = 2097152;
    // The override gives the chunk a configured origin. Both 524288 and 2097152 are multiples of
    // 1024, so the origin alone causes the refusal.
    const char *overrides[] = {"pvcl_chunk_size", "524288", nullptr};
    pvcl_init_params_t p = {};
    p.overrides = overrides;
    pvcl_t *pvcl = store.create(nullptr, &p);
    ASSERT_NE(pvcl, nullptr);
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_READ, 0, 1024), ESTORAGEINACCESSIBLE);
    uint32_t chunk = 0;
    // Either out pointer may be null as long as the other is given.
    ASSERT_EQ(pvcl_get_io_configuration(pvcl, &chunk, nullptr), 0);
    EXPECT_EQ(chunk, 524288u);
    // The refused change ends the negotiation.
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_READ, 0, 1024), EINVAL);
    pvcl_dispose(&pvcl);
}

TEST_F(PvclNegotiation, ProviderErrorLeavesTheInstanceOpen) {
    zvtest::MemStore store;
    store.negotiate_error = EIO;
    pvcl_t *pvcl = store.create();
    ASSERT_NE(pvcl, nullptr);
    // The provider's own error comes back unchanged and, unlike a refused override, does not use
    // up the negotiation, so the next call may succeed.
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_WRITE, 0, 512), EIO);
    store.negotiate_error = 0;
    store.negotiate_to = 65536;
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_WRITE, 0, 512), 0);
    // The provider may also lower a default chunk: 65536 is 128 blocks of 512.
    EXPECT_EQ(pvcl->chunk_size, 65536u);
    pvcl_dispose(&pvcl);
}

TEST_F(PvclNegotiation, NoNegotiationDirectionMayConfigureAgain) {
    zvtest::MemStore store;
    store.negotiate_to = 65536;
    pvcl_t *pvcl = store.create();
    ASSERT_NE(pvcl, nullptr);
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 262144, 0), 0);
    // A second call is accepted because this direction never asks the provider, as the zero count
    // below shows; the later size wins.
    EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 131072, 0), 0);
    EXPECT_EQ(store.negotiations.load(), 0);
    EXPECT_EQ(pvcl->chunk_size, 131072u);
    zvtest::LogCapture logs;
    EXPECT_EQ(pvcl_get_io_configuration(pvcl, nullptr, nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_get_vio_data_sizes(): all out parameters are NULL"));
    pvcl_dispose(&pvcl);
}

} // namespace
