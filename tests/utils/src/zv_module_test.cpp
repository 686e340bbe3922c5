/*
 * Tests a registry of modules that are found by interface, name and magic, and a small wrapper
 * around the dynamic loader. Modules come from built-in probe functions, from direct inserts or
 * from plug-in files in a directory; white and black lists filter them by full name before a
 * lookup can return their table. The tests follow ownership closely: g_released counts releases of
 * test modules, and loaded() tells whether a library is still in the process. ModuleTest supplies
 * the registry and log capture, and PluginTest adds a temporary directory and a plug-in to copy
 * into it.
 */
#include "zv_module.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

// Built-in modules made by the tests; each release is counted.
int g_released = 0;
// Frees what module() allocated with new. The registry calls it through the module's release
// pointer, so the counter also shows when ownership ended.
void release_test_module(zv_module_t *m) {
    g_released++;
    delete m;
}

// The defaults describe a module of interface "pvcl" with magic "M1"; a test passes only what it
// cares about. The next link stays null until chain() sets it.
zv_module_t *module(const char *name, const char *magic = "M1", void *table = nullptr,
                    const char *interface = "pvcl") {
    zv_module_t *m = new zv_module_t{};
    m->interface = interface;
    m->name = name;
    m->version = "1";
    m->magic = magic;
    m->table = table;
    m->release = release_test_module;
    return m;
}

// Links the modules in the order given. The tail points at the link to fill next, first the head
// itself, so the first module needs no special case and an empty list yields null.
zv_module_t *chain(std::initializer_list<zv_module_t *> mods) {
    zv_module_t *head = nullptr;
    zv_module_t **tail = &head;
    for (zv_module_t *m : mods) {
        *tail = m;
        tail = &m->next;
    }
    return head;
}

// Only the addresses matter: comparing a returned table with them tells which module a lookup
// found.
int g_table_file = 1, g_table_tar = 2, g_table_old = 3, g_table_new = 4;

// Offers two modules, so a filter can refuse one and admit the other in the same probe.
int probe_builtin(zv_module_t **out, const char *) {
    *out = chain({module("file", "M1", &g_table_file), module("stdio-tar", "M1", &g_table_tar)});
    return 0;
}

int probe_failing(zv_module_t **out, const char *) {
    *out = nullptr;
    return 5;
}

class ModuleTest : public ::testing::Test {
protected:
    // The release count is global, so it is reset here for each test.
    void SetUp() override {
        g_released = 0;
        ASSERT_EQ(logs_.init_rc(), 0);
    }
    // Runs even after a test that has called fini itself or has never initialised the registry, so
    // fini must cope with both.
    void TearDown() override { zv_modules_fini(&reg); }
    // True when a whole line equals |line|.
    bool logged(const std::string &line) {
        const std::vector<std::string> lines = logs_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // For messages that go on with details from the loader, whose wording the tests do not fix.
    bool logged_prefix(const std::string &prefix) {
        for (const std::string &l : logs_.lines()) {
            if (l.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
    zvtest::LogCapture logs_{false}; // no DBG lines; stops after TearDown
    zv_modules_t reg{};
};

TEST_F(ModuleTest, BlacklistRejectsBuiltinModule) {
    const char *black[] = {"*::stdio*", nullptr};
    ASSERT_EQ(zv_modules_init(&reg, "ctx", nullptr, black), 0);
    EXPECT_EQ(zv_modules_probe(&reg, probe_builtin, nullptr), 1);
    EXPECT_TRUE(logged("LOG Module \"::stdio-tar\" rejected by blacklist rule \"*::stdio*\""))
        << logs_.lines().size();
    // The refused module is released during the probe, not kept until fini.
    EXPECT_EQ(g_released, 1);
    EXPECT_TRUE(logged(
        "LOG Added module group:\"BUILTIN\" name:\"file\", version:\"1\" interface:\"pvcl\""));
    void *table = nullptr;
    EXPECT_EQ(zv_modules_lookup(&reg, "pvcl", "file", "M1", &table), 0);
    EXPECT_EQ(table, &g_table_file);
    // A failed lookup clears the output: table still held the address of g_table_file from the
    // lookup before.
    EXPECT_EQ(zv_modules_lookup(&reg, "pvcl", "stdio-tar", "M1", &table), ERANGE);
    EXPECT_EQ(table, nullptr);

    zv_modules_fini(&reg);
    EXPECT_EQ(g_released, 2); // the admitted one is released at fini
}

TEST_F(ModuleTest, WhitelistAdmitsOnlyListedModules) {
    // A full name is the group, "::" and the module name. Built-in modules have an empty group
    // there, although the log calls it "BUILTIN".
    const char *white[] = {"::file", nullptr};
    ASSERT_EQ(zv_modules_init(&reg, nullptr, white, nullptr), 0);
    EXPECT_EQ(zv_modules_probe(&reg, probe_builtin, nullptr), 1);
    EXPECT_TRUE(logged("LOG Module \"::stdio-tar\" rejected by whitelist"));
    EXPECT_EQ(g_released, 1);
    zv_modules_fini(&reg);

    // A list holding only its terminator counts as no list. An empty whitelist therefore admits
    // both modules instead of refusing everything.
    const char *empty[] = {nullptr};
    ASSERT_EQ(zv_modules_init(&reg, nullptr, empty, empty), 0);
    EXPECT_EQ(reg.whitelist, nullptr);
    EXPECT_EQ(zv_modules_probe(&reg, probe_builtin, nullptr), 2);
}

TEST_F(ModuleTest, GroupsInFullNames) {
    const char *white[] = {"vendor::*", nullptr};
    ASSERT_EQ(zv_modules_init(&reg, nullptr, white, nullptr), 0);
    EXPECT_EQ(zv_modules_insert(&reg, chain({module("a")}), "vendor"), 1);
    // Without a group the full name is "::b", which "vendor::*" does not match.
    EXPECT_EQ(zv_modules_insert(&reg, chain({module("b")}), nullptr), 0);
    EXPECT_TRUE(
        logged("LOG Added module group:\"vendor\" name:\"a\", version:\"1\" interface:\"pvcl\""));

    g_released = 0;
    // A refused insert still takes over the whole chain: both modules are released, so the caller
    // must not free them.
    EXPECT_EQ(zv_modules_insert(&reg, chain({module("c"), module("d")}), "BUILTIN"), 0);
    EXPECT_TRUE(logged("ERR zv_modules_insert() module group name \"BUILTIN\" is reserved."));
    EXPECT_EQ(g_released, 2);
    EXPECT_EQ(zv_modules_insert(&reg, chain({module("e")}), "a::b"), 0);
    EXPECT_TRUE(logged("ERR zv_modules_insert() group name may not contain the string \"::\"."));
    EXPECT_EQ(g_released, 3);
    // A null chain is no error and adds nothing.
    EXPECT_EQ(zv_modules_insert(&reg, nullptr, "vendor"), 0);
}

TEST_F(ModuleTest, NewestFirstAndMagicMismatch) {
    ASSERT_EQ(zv_modules_init(&reg, nullptr, nullptr, nullptr), 0);
    // Two modules share interface and name and differ in magic, so the order of the search becomes
    // visible.
    EXPECT_EQ(zv_modules_insert(&reg, chain({module("objs", "OLD", &g_table_old)}), nullptr), 1);
    EXPECT_EQ(zv_modules_insert(&reg, chain({module("objs", "NEW", &g_table_new)}), nullptr), 1);

    void *table = nullptr;
    EXPECT_EQ(zv_modules_lookup(&reg, "pvcl", "objs", "NEW", &table), 0);
    EXPECT_EQ(table, &g_table_new);
    logs_.clear();
    // The search meets "NEW" first, logs the mismatch and goes on to the older module, so an error
    // line can accompany a successful lookup. The message gives the wanted magic before the one
    // found.
    EXPECT_EQ(zv_modules_lookup(&reg, "pvcl", "objs", "OLD", &table), 0);
    EXPECT_EQ(table, &g_table_old);
    EXPECT_TRUE(
        logged("ERR Found interface:\"pvcl\", name:\"objs\" but magic mismatch \"OLD\"!=\"NEW\". "
               "Checking the next module..."));
    logs_.clear();
    // Neither module fits. The line for the last candidate, "OLD", lacks the remark about checking
    // the next module.
    EXPECT_EQ(zv_modules_lookup(&reg, "pvcl", "objs", "OTHER", &table), ERANGE);
    EXPECT_TRUE(logged(
        "ERR Found interface:\"pvcl\", name:\"objs\" but magic mismatch \"OTHER\"!=\"OLD\""));

    // Unknown names and other interfaces are not found, and not logged.
    logs_.clear();
    EXPECT_EQ(zv_modules_lookup(&reg, "pvcl", "alpha", "NEW", &table), ERANGE);
    EXPECT_EQ(zv_modules_lookup(&reg, "other", "objs", "NEW", &table), ERANGE);
    EXPECT_TRUE(logs_.lines().empty());

    // nlookup compares the first |len| characters and the whole module name.
    EXPECT_EQ(zv_modules_nlookup(&reg, "pvcl", "objs://bucket", 4, "NEW", &table), 0);
    EXPECT_EQ(table, &g_table_new);
    // A length of 1 leaves just "o", which is not the whole name "objs".
    EXPECT_EQ(zv_modules_nlookup(&reg, "pvcl", "objs", 1, "NEW", &table), ERANGE);
}

TEST_F(ModuleTest, FailingProbeAdmitsNothing) {
    ASSERT_EQ(zv_modules_init(&reg, nullptr, nullptr, nullptr), 0);
    // The probe's error code 5 is not passed on; the caller sees only that 0 modules were
    // admitted.
    EXPECT_EQ(zv_modules_probe(&reg, probe_failing, nullptr), 0);
    EXPECT_EQ(reg.modules, nullptr);
}

TEST_F(ModuleTest, CreateAndDestroy) {
    zv_modules_t *r = nullptr;
    ASSERT_EQ(zv_modules_create(&r, "exe", nullptr, nullptr), 0);
    EXPECT_STREQ(r->context, "exe");
    // With no lists set both built-ins are admitted, and destroy must then release both.
    EXPECT_EQ(zv_modules_probe(r, probe_builtin, nullptr), 2);
    zv_modules_destroy(r);
    EXPECT_EQ(g_released, 2);
    zv_modules_destroy(nullptr);
}

TEST_F(ModuleTest, LibraryWrapperErrors) {
    zv_library_t lib;
    zv_library_init(&lib);
    EXPECT_EQ(zv_library_is_open(&lib), 0);
    EXPECT_EQ(zv_library_open(&lib, "/nonexistent/libnothing.so"), ELIBERR);
    EXPECT_TRUE(logged_prefix("ERR Loading lib [/nonexistent/libnothing.so] failed on ["));
    // A failed open leaves the wrapper closed, so it can be used for another attempt.
    EXPECT_EQ(zv_library_is_open(&lib), 0);

    // The C library is always there: a present and a missing symbol.
    ASSERT_EQ(zv_library_open(&lib, "libc.so.6"), 0);
    EXPECT_EQ(zv_library_is_open(&lib), 1);
    void *sym = nullptr;
    EXPECT_EQ(zv_library_symbol(&lib, "strlen", &sym), 0);
    EXPECT_NE(sym, nullptr);
    // The missing symbol clears sym, which still held the address of strlen.
    EXPECT_EQ(zv_library_symbol(&lib, "zv_no_such_symbol", &sym), ELIBMODERR);
    EXPECT_EQ(sym, nullptr);
    EXPECT_TRUE(logged_prefix("ERR Loading lib symbol [zv_no_such_symbol] failed on ["));
    EXPECT_EQ(zv_library_close(&lib), 0);
    EXPECT_EQ(zv_library_is_open(&lib), 0);
    // Closing a library that is already closed succeeds.
    EXPECT_EQ(zv_library_close(&lib), 0);
}

/* ---- Plug-in libraries ---------------------------------------------------- */

// The test plug-in, built by the test suite (tests/support/plugins).
std::string plugin_path() {
#ifdef ZV_TEST_PLUGIN_PATH
    // A path fixed at build time wins over the environment variable. With neither, the empty
    // string makes PluginTest skip its tests.
    return ZV_TEST_PLUGIN_PATH;
#else
    const char *env = getenv("ZV_TEST_PLUGIN");
    return env ? env : "";
#endif
}

// Must match the layout of the table inside the plug-in, because lookups return a plain void
// pointer that is cast to this type.
struct plugin_table {
    int (*answer)(void);
};

class PluginTest : public ModuleTest {
protected:
    // The base set-up runs first so that logging works. GTEST_SKIP then returns from here, and the
    // test body is not run.
    void SetUp() override {
        ModuleTest::SetUp();
        plugin = plugin_path();
        if (plugin.empty() || !std::filesystem::exists(plugin))
            GTEST_SKIP() << "test plug-in not built";
    }
    // Copies the plug-in under the given file name, from which the registry derives the group. The
    // mode is set with chmod after the copy, so neither the source's mode nor the umask affects
    // it.
    void put(const std::string &dir, const std::string &name, mode_t mode = 0755) {
        std::string to = dir + "/" + name;
        std::filesystem::copy_file(plugin, to, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(to.c_str(), mode), 0);
    }
    // 1 when the library at |path| is loaded in the process.
    static bool loaded(const std::string &path) {
        // RTLD_NOLOAD yields a handle only if the library is already resident. That handle adds a
        // reference, which must be closed again or the check itself would keep the library loaded.
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h != nullptr;
    }
    std::string plugin;
    zvtest::TempDir tmp;
};

TEST_F(PluginTest, ReaddirLoadsWellNamedLibraries) {
    const std::string dir = tmp.path();
    // These copies have identical contents, so their different outcomes come from the file names
    // alone. Only the broken file below is not a library.
    put(dir, "libzvtest_.so");
    put(dir, "libzvtest_BUILTIN.so");
    put(dir, "libzvtest_alpha.so");
    put(dir, "libzvtest_nosym.so");
    put(dir, "libother_alpha.so");
    tmp.write("libzvtest_broken.so", "not a library");

    ASSERT_EQ(zv_modules_init(&reg, "exe", nullptr, nullptr), 0);
    // The scan returns 0 although several files are refused: one bad library does not stop the
    // others.
    EXPECT_EQ(zv_modules_readdir(&reg, dir.c_str(), "zvtest"), 0);

    EXPECT_TRUE(logged(
        "ERR zv_modules_readdir() Invalid library name \"libzvtest_.so\". Group name cannot be "
        "empty string."));
    EXPECT_TRUE(
        logged("ERR zv_modules_readdir() Invalid library name \"libzvtest_BUILTIN.so\". Group name "
               "\"BUILTIN\" is reserved."));
    EXPECT_TRUE(logged("ERR zv_modules_readdir() Could not open library \"" + dir +
                       "/libzvtest_broken.so\""));
    EXPECT_TRUE(logged_prefix("ERR Could not load probe symbol from library \"" + dir +
                              "/libzvtest_nosym.so\" err("));
    EXPECT_TRUE(logged("LOG Trying loadable module file \"libzvtest_alpha.so\""));
    EXPECT_FALSE(logged("LOG Trying loadable module file \"libother_alpha.so\""));
    EXPECT_TRUE(logged(
        "LOG Added module group:\"alpha\" name:\"blob\", version:\"1.0\" interface:\"pvcl\""));
    // This library had to be opened to look for its symbol, and it is closed again when the symbol
    // is missing.
    EXPECT_FALSE(loaded(dir + "/libzvtest_nosym.so"));

    ASSERT_NE(reg.libraries, nullptr);
    EXPECT_EQ(reg.libraries->next, nullptr);
    void *table = nullptr;
    ASSERT_EQ(zv_modules_lookup(&reg, "pvcl", "alpha", "TEST_MAGIC_1", &table), 0);
    // The answers 42 and 43 tell the tables of the library's two modules apart.
    EXPECT_EQ(static_cast<plugin_table *>(table)->answer(), 42);
    ASSERT_EQ(zv_modules_lookup(&reg, "pvcl", "blob", "TEST_MAGIC_1", &table), 0);
    EXPECT_EQ(static_cast<plugin_table *>(table)->answer(), 43);

    // fini releases the modules through the library's own callback, then
    // unloads it.
    const std::string alpha = dir + "/libzvtest_alpha.so";
    // An extra reference keeps the library in memory past fini; otherwise its release counter
    // could not be read afterwards.
    void *keep = dlopen(alpha.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(keep, nullptr);
    zv_modules_fini(&reg);
    int *released = static_cast<int *>(dlsym(keep, "zv_test_plugin_released"));
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(*released, 2);
    // Drops the last reference. Had fini not closed its own, the library would still be loaded
    // below.
    dlclose(keep);
    EXPECT_FALSE(loaded(alpha));
}

TEST_F(PluginTest, LibraryWithoutAdmittedModulesIsUnloaded) {
    const std::string dir = tmp.path();
    put(dir, "libzvtest_alpha.so");
    const std::string alpha = dir + "/libzvtest_alpha.so";

    const char *black[] = {"alpha::*", nullptr};
    ASSERT_EQ(zv_modules_init(&reg, nullptr, nullptr, black), 0);
    EXPECT_EQ(zv_modules_readdir(&reg, dir.c_str(), "zvtest"), 0);
    EXPECT_TRUE(logged("LOG Module \"alpha::alpha\" rejected by blacklist rule \"alpha::*\""));
    EXPECT_TRUE(logged("ERR Probed 0 entries from library \"" + alpha + "\""));
    EXPECT_EQ(reg.libraries, nullptr);
    EXPECT_FALSE(loaded(alpha));
    zv_modules_fini(&reg);

    logs_.clear();
    // No list is set this time; the context "fail" is enough for the same library to yield no
    // entries.
    ASSERT_EQ(zv_modules_init(&reg, "fail", nullptr, nullptr), 0);
    EXPECT_EQ(zv_modules_readdir(&reg, dir.c_str(), "zvtest"), 0);
    EXPECT_TRUE(logged("ERR Probed 0 entries from library \"" + alpha + "\""));
    EXPECT_EQ(reg.modules, nullptr);
    EXPECT_FALSE(loaded(alpha));
}

TEST_F(PluginTest, LibrariesOthersCanChangeAreRefused) {
    const std::string dir = tmp.path();
    const std::string alpha = dir + "/libzvtest_alpha.so";
    const std::string refused = "ERR zv_modules_readdir() Refusing library \"" + alpha +
                                "\": it or its directory may be changed by other users";

    // Mode 0666 lets group and others write to the file. The last step loads the same file at
    // 0755, so the refusal is due to permissions.
    put(dir, "libzvtest_alpha.so", 0666);
    ASSERT_EQ(zv_modules_init(&reg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zv_modules_readdir(&reg, dir.c_str(), "zvtest"), 0);
    EXPECT_TRUE(logged(refused));
    EXPECT_EQ(reg.modules, nullptr);
    EXPECT_FALSE(loaded(alpha));

    // A library that is itself protected, in a directory anyone may write to.
    logs_.clear();
    ASSERT_EQ(chmod(alpha.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(zv_modules_readdir(&reg, dir.c_str(), "zvtest"), 0);
    EXPECT_TRUE(logged(refused));
    EXPECT_EQ(reg.modules, nullptr);

    logs_.clear();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(zv_modules_readdir(&reg, dir.c_str(), "zvtest"), 0);
    EXPECT_NE(reg.modules, nullptr);
}

TEST_F(ModuleTest, ReaddirErrors) {
    ASSERT_EQ(zv_modules_init(&reg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zv_modules_readdir(&reg, "/nonexistent-dir", "zvtest"), ENOENT);
    // /tmp exists, so the error comes from the length: the search pattern with 3000 characters of
    // prefix does not fit its buffer.
    std::string long_prefix(3000, 'p');
    EXPECT_EQ(zv_modules_readdir(&reg, "/tmp", long_prefix.c_str()), EBUFFER);
    EXPECT_TRUE(logged("ERR zv_modules_readdir(): Error constructing glob."));
    EXPECT_EQ(zv_modules_readdir(&reg, nullptr, "x"), EINVAL);
}

} // namespace
