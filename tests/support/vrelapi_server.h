// The server end of a flat-API session for tests: a private sshd whose account runs our zvcp
// (ZV_ZVCP_PATH, a process of its own) in a docroot of its own, and the parameters record of
// a session to it, logged in with the authorized key and checking the host key.
//
//   zvtest::VrelapiServer server;
//   ASSERT_NO_FATAL_FAILURE(server.start());          // skips without sshd
//   vrelapi_session_init(server.params(VRELAPI_DIRECTION_SEND, "/local/tree", "up", rate), id);
//   vrelapi_session_set_host_fingerprint(server.sshd->fingerprint().c_str());
//
// start() points HOME at a folder of the test's own (the known-hosts file is read there) and
// drops SSH_AUTH_SOCK, so that a login uses only what the test gives.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_port.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "vrelapi_params.h"
#include "zv_encode.h"

namespace zvtest {

// A fresh session id (a random UUID's text).
inline std::string new_session_id() {
    zv_uuid_t u;
    char text[ZV_UUID_TEXT_LEN + 1];
    zv_uuid_init(u);
    zv_uuid_string(u, text);
    return text;
}

struct VrelapiServer {
    // The server with its configuration and docroot (fatal failures or a skip on error). It
    // takes the data port the client asks for (a free one, see params()).
    void start() {
        ZV_REQUIRE_SSHD();
        sshd = std::make_unique<SshdServer>();
        ASSERT_TRUE(sshd->ok()) << sshd->error();
        ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
        unsetenv("SSH_AUTH_SOCK");
        ASSERT_EQ(chmod(server.path().c_str(), 0755), 0);
        docroot = server.join("docroot");
        ASSERT_EQ(mkdir(docroot.c_str(), 0755), 0);
        sshd->give_to_user(docroot);
        server.write("zevora.conf",
                     "<?xml version='1.0' encoding='UTF-8'?>\n<CONF version=\"2\"><default>"
                     "<file_system><access><paths><path><absolute>" +
                         docroot +
                         "</absolute><show_as>/</show_as></path></paths></access></file_system>"
                         "<authorization><transfer><in><value>allow</value></in><out><value>allow"
                         "</value></out></transfer></authorization>"
                         "<transfer><protocol_options><udp_port_reuse>true</udp_port_reuse>"
                         "</protocol_options></transfer>"
                         "</default></CONF>\n");
        chmod(server.join("zevora.conf").c_str(), 0644);
        // The logger makes numbered files beside its log: a folder of the account's own.
        ASSERT_EQ(mkdir(server.join("log").c_str(), 0755), 0);
        sshd->give_to_user(server.join("log"));
        const std::string bin = sshd->install_program("zvcp-bin", ZV_ZVCP_PATH);
        sshd->install_script("zvcp", "exec '" + bin + "' \"$@\" -c '" + server.join("zevora.conf") +
                                         "' -L '" + peer_log() + "' -d 1\n");
    }

    // Kills (SIGKILL) the zvcp processes of this server; returns how many.
    int kill_zvcp() const { return signal_zvcp(SIGKILL); }

    // Sends |sig| to the zvcp processes of this server, found by the configuration file on
    // their command line (the program file may be shared with other servers); returns how
    // many.
    int signal_zvcp(int sig) const {
        const std::string conf = server.join("zevora.conf");
        int killed = 0;
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return 0;
        while (struct dirent *e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
            std::string arg;
            bool ours = false, config = false;
            while (std::getline(in, arg, '\0')) {
                ours = ours || (config && arg == conf);
                config = arg == "-c";
            }
            if (ours && kill(pid, sig) == 0)
                killed++;
        }
        closedir(proc);
        return killed;
    }

    // Waits until no zvcp process of this server runs, at most |seconds|; whether none does.
    bool wait_zvcp_gone(int seconds = 120) const {
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (signal_zvcp(0) > 0) {
            if (std::chrono::steady_clock::now() > by)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A session of |direction| for |path| into |dest| at the fixed |rate| (bits per second),
    // logged in with the authorized key, on a data port that was free a moment ago.
    vrelapi_session_params_t *params(int direction, const std::string &path,
                                     const std::string &dest, uint64_t rate) const {
        vrelapi_session_params_t *p = vrelapi_session_parameters_create(1);
        p->direction = direction;
        p->host = strdup("127.0.0.1");
        p->ssh_port = sshd->port();
        p->user = strdup(sshd->user().c_str());
        p->key_file = strdup(sshd->key_path().c_str());
        p->destination = strdup(dest.c_str());
        p->paths[0] = strdup(path.c_str());
        p->target_rate = rate;
        p->rate_policy = 0; // fixed
        p->create_policy = 0x8;
        p->udp_port = free_loopback_udp_port();
        return p;
    }

    // What the server's zvcp logged.
    std::string peer_log() const { return server.join("log/zvcp.log"); }

    TempDir home, server;
    std::string docroot;
    std::unique_ptr<SshdServer> sshd;
};

} // namespace zvtest
