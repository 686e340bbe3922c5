// The test's side of the two-process data-session tests (one peer per end, see ds_peer.h and
// peer_process.h): the configuration both ends read, the end of a run and a look at what arrived.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace zvtest {

// Writes "zevora.conf" in |tmp|: every user may send and receive, data sockets bind to
// 127.0.0.1, and with a |partial| suffix both ends write in-progress files under it. Returns the
// peers' argument "conf=<file>".
inline std::string ds_loopback_conf(const TempDir &tmp, const std::string &partial = "") {
    const std::string fs = partial.empty() ? ""
                                           : "<file_system><partial_file_suffix>" + partial +
                                                 "</partial_file_suffix></file_system>";
    tmp.write("zevora.conf",
              "<CONF version=\"2\"><default>" + fs +
                  "<authorization><transfer>"
                  "<in><value>allow</value></in><out><value>allow</value></out>"
                  "</transfer></authorization><transfer><protocol_options>"
                  "<bind_ip_address>127.0.0.1</bind_ip_address></protocol_options></transfer>"
                  "</default></CONF>");
    return "conf=" + tmp.join("zevora.conf");
}

// |n| bytes that differ from block to block and from any other |seed|'s: a file whose blocks
// cannot stand in for one another.
inline std::string file_pattern(uint64_t n, uint32_t seed) {
    std::string d(n, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (uint64_t i = 0; i < n; i++) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x += i;
        d[i] = static_cast<char>(x >> 56);
    }
    return d;
}

// Waits for both ends and keeps their reports and logs in |r| (members client, server,
// client_log and server_log). Both are read together: a sender prints each file's stop as its
// event thread reports it, and its loop ends only once every stop is reported.
template <typename Ends> void finish_ends(Ends &r, PeerProcess &client, PeerProcess &server) {
    std::vector<PeerReport> both = PeerProcess::finish_all({&client, &server});
    r.client = both[0];
    r.server = both[1];
    r.client_log = client.log();
    r.server_log = server.log();
}

// The lines of a peer's |log| that hold |text|, in the order logged.
inline std::vector<std::string> log_lines_with(const std::string &log, const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find(text) != std::string::npos)
            out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

// Everything below |dir| that is not a folder into |out|, as paths relative to it prefixed
// with |rel|; with |folders|, the folders too, with a trailing "/".
inline void list_tree(const std::string &dir, const std::string &rel, std::set<std::string> &out,
                      bool folders) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name, sub = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (folders)
                out.insert(sub + "/");
            list_tree(path, sub, out, folders);
        } else {
            out.insert(sub);
        }
    }
    closedir(d);
}

// Every file below |dir| (folders left out) into |out|, as paths relative to it prefixed with
// |rel|.
inline void list_files(const std::string &dir, const std::string &rel, std::set<std::string> &out) {
    list_tree(dir, rel, out, false);
}

} // namespace zvtest
