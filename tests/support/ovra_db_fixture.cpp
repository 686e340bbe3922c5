/*
 * Prepares what a database test needs around the shared redis server: a product root on disk, a
 * password file for the server's port, and a loaded configuration naming that port. SetUp builds
 * these in that order, since port and password come from the running server. Contexts and storages
 * opened through the fixture are collected in two lists, which TearDown empties before it releases
 * the configuration.
 */
#include "support/ovra_db_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ovra_db_fp.h"
#include "pvcl_direct.h"
#include "uac.h"
#include "uac_cache.h"
#include "zv_db_server.h"

namespace zvtest {

namespace fs = std::filesystem;

const TempDir &ovra_product_root() {
    static TempDir root;
    // The static initializer runs once per process, so the root is set a single time; its result
    // is kept, and each later call fails its test too if that setup failed.
    static bool made = [] {
        fs::create_directories(root.join("sbin"));
        fs::create_directories(root.join("var/run"));
        const std::string program = redis_server_program();
        if (!program.empty())
            fs::create_symlink(program, root.join("sbin/zevoraredisd"));
        return zv_db_set_platf_root("redis", root.path().c_str()) == 0;
    }();
    EXPECT_TRUE(made);
    return root;
}

void ovra_write_password(int port, const std::string &password) {
    const std::string path =
        ovra_product_root().join("var/redis." + std::to_string(port) + ".pass");
    // The mode given to open applies only to a file it creates; removing an old one first makes
    // sure that 0600 takes effect.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string text = password + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

void ovra_reap_local_server(int port) {
    const std::string pid_path =
        ovra_product_root().join("var/run/redis." + std::to_string(port) + ".pid");
    FILE *f = fopen(pid_path.c_str(), "r");
    if (!f)
        return;
    int pid = 0;
    if (fscanf(f, "%d", &pid) == 1 && pid > 0) {
        char exe[4096] = {0};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        // A pid file can outlive its process and the number can be reused, so the kill needs a
        // program path containing "redis". readlink adds no terminator; the zeroed buffer, read
        // one byte short, supplies it.
        if (readlink(link.c_str(), exe, sizeof(exe) - 1) > 0 && strstr(exe, "redis"))
            kill(pid, SIGKILL);
    }
    fclose(f);
}

void OvraDbTest::SetUp() {
    RedisTest::SetUp();
    ASSERT_GE(zv_uac_initialize(), 0);
    ovra_write_password(server().port(), server().password());
    load_conf();
}

void OvraDbTest::TearDown() {
    // Undoes SetUp backwards: what the test opened goes first, while the configuration and the
    // library are still up, and the server fixture goes last.
    for (zv_db_ctx_t *ctx : kept_)
        zv_db_close(ctx);
    kept_.clear();
    for (pvcl_t *p : storages_)
        pvcl_dispose(&p);
    storages_.clear();
    zv_release_conf_objects();
    zv_uac_deinitialize();
    RedisTest::TearDown();
}

void OvraDbTest::load_conf(const std::string &server_extra, const std::string &users, int budget,
                           int port) {
    // A |port| of 0 stands for the shared server's port, and a |budget| of 1 is written as "1S".
    const std::string text =
        "<CONF version=\"2\"><server><db_host>127.0.0.1</db_host><db_port>" +
        std::to_string(port ? port : server().port()) + "</db_port><db_connection_timeout>" +
        std::to_string(budget) + "S</db_connection_timeout>" + server_extra +
        "</server><aaa><realms><realm><users>" + users + "</users></realm></realms></aaa></CONF>";
    ASSERT_EQ(zv_load_conf_file(text.c_str(), nullptr), 0) << text;
}

zv_db_ctx_t *OvraDbTest::fp() {
    zv_db_ctx_t *ctx = nullptr;
    EXPECT_EQ(ovra_db_fp_open(&ctx), 0);
    return keep(ctx);
}

zv_db_ctx_t *OvraDbTest::keep(zv_db_ctx_t *ctx) {
    // A failed open may leave a null context, which is passed through but not listed for closing.
    if (ctx)
        kept_.push_back(ctx);
    return ctx;
}

pvcl_t *OvraDbTest::storage(const std::string &root) {
    pvcl_init_params_t p = {};
    p.docroot = root.c_str();
    pvcl_t *pvcl = nullptr;
    EXPECT_EQ(pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr), 0);
    if (pvcl)
        storages_.push_back(pvcl);
    return pvcl;
}

} // namespace zvtest
