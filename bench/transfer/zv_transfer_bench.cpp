// The transfer benchmark: uploads through the flat session API to our zvcp,
// which sshd starts on the server, and the CPU measurement of the tools it
// is compared with.
//
//   zv_transfer_bench send --host ADDR --key FILE --dest REMOTE_PATH [options] SRC...
//   zv_transfer_bench cpu [options] -- COMMAND [ARG...]
//
// Both print one human line and, with --result FILE, append one
// tab-separated row (see write_row) that bench/transfer/run.sh gathers
// into its tables:
//   - goodput in Mbit/s: the bytes of the regular files below the sources
//     over the wall time of the whole job (login included, as for scp);
//   - the retransmitted share of the data datagrams the sender sent (send
//     only: the sender's statistics line of the engine's log);
//   - CPU seconds (user + system) of the client (this process and its
//     threads; for cpu: the command and its children) and of the server:
//     the CPU that the sshd named by --sshd-config collected from the
//     session processes it reaped (its session, sftp-server, rsync or zvcp);
//   - with --check LOCAL: whether every source file arrived byte for byte
//     at LOCAL (the receiving side's file system as seen from here).
//
// A measuring tool: it takes its host key fingerprint on the command line
// and trusts what it is told.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "vrelapi_params_internal.h"
#include "vrelapi_session.h"
#include "vrelapi_unprotect.h"
#include "vrelapi_xfer.h"
#include "zv_encode.h"

namespace {

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double tv_s(const struct timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double cpu_of(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return tv_s(ru.ru_utime) + tv_s(ru.ru_stime);
}

// ---- sizes and checks -------------------------------------------------------

struct Tally {
    uint64_t bytes = 0;
    uint64_t files = 0;
};
Tally g_tally;

int tally_one(const char *, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_F && S_ISREG(st->st_mode)) {
        g_tally.bytes += static_cast<uint64_t>(st->st_size);
        g_tally.files++;
    }
    return 0;
}

Tally tally(const std::vector<std::string> &paths) {
    g_tally = Tally{};
    for (const std::string &p : paths)
        nftw(p.c_str(), tally_one, 32, FTW_PHYS);
    return g_tally;
}

bool same_file(const std::string &a, const std::string &b) {
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    // One pair of buffers for the whole check: a tree's thousands of files would
    // otherwise each clear and fault in 2 MiB, seconds of CPU a row.
    static std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        ssize_t na = read(fa, ba.data(), ba.size());
        ssize_t nb = na > 0 ? read(fb, bb.data(), static_cast<size_t>(na)) : read(fb, bb.data(), 1);
        if (na < 0 || nb < 0 || na != nb || memcmp(ba.data(), bb.data(), static_cast<size_t>(na)))
            same = false;
        else if (na == 0)
            break;
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

// Every regular file below |src| equals its counterpart below |dst|.
struct CheckState {
    std::string src, dst;
    uint64_t bad = 0;
};
CheckState g_check;

int check_one(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type != FTW_F || !S_ISREG(st->st_mode))
        return 0;
    std::string rel = std::string(path).substr(g_check.src.size());
    if (!same_file(path, g_check.dst + rel)) {
        if (g_check.bad++ == 0)
            fprintf(stderr, "zv_transfer_bench: %s differs from %s%s\n", path, g_check.dst.c_str(),
                    rel.c_str());
    }
    return 0;
}

// A single file source is compared with |dst| itself, a folder with |dst|'s tree. With a
// |pass| phrase the file was stored encrypted at rest: |dst| with the suffix, decrypted first
// (a single file only).
bool check_copy(const std::string &src, const std::string &dst, const std::string &pass = "") {
    struct stat st;
    if (stat(src.c_str(), &st) != 0)
        return false;
    if (!pass.empty()) {
        const std::string plain = dst + ".plain";
        const bool same = S_ISREG(st.st_mode) &&
                          vrelapi_unprotect((dst + VRELAPI_PROTECTED_SUFFIX).c_str(), plain.c_str(),
                                            pass.c_str()) == VRELAPI_UNPROTECT_OK &&
                          same_file(src, plain);
        unlink(plain.c_str());
        return same;
    }
    if (S_ISREG(st.st_mode))
        return same_file(src, dst);
    g_check = CheckState{src, dst, 0};
    nftw(src.c_str(), check_one, 32, FTW_PHYS);
    return g_check.bad == 0;
}

// ---- the server's CPU through its sshd ----------------------------------------

// The pid of the sshd started with "-f |config|"; 0 when there is none.
pid_t find_sshd(const std::string &config) {
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    pid_t found = 0;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string path = std::string("/proc/") + e->d_name + "/cmdline";
        FILE *f = fopen(path.c_str(), "re");
        if (f == nullptr)
            continue;
        char buf[4096];
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        // sshd rewrites its process title ("sshd: /usr/sbin/sshd -D -f ... [listener] ..."):
        // look at the whole command line as one text.
        std::string cmd;
        for (size_t i = 0; i < n; i++)
            cmd += buf[i] != '\0' ? buf[i] : ' ';
        cmd += ' ';
        if (cmd.find("sshd") != std::string::npos &&
            cmd.find(" -f " + config + " ") != std::string::npos &&
            cmd.find("@") == std::string::npos)
            found = static_cast<pid_t>(pid);
    }
    closedir(d);
    return found;
}

// Fields of /proc/|pid|/stat after the command name: [0] is the state.
std::vector<std::string> stat_fields(pid_t pid) {
    std::vector<std::string> out;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return out;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    if (p == nullptr)
        return out;
    char *save = nullptr;
    std::string rest(p + 1);
    for (char *t = strtok_r(rest.data(), " \n", &save); t != nullptr;
         t = strtok_r(nullptr, " \n", &save))
        out.emplace_back(t);
    return out;
}

// CPU seconds of the reaped children of |pid| (cutime + cstime); -1 when unknown.
double reaped_cpu(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (pid <= 0 || f.size() < 15)
        return -1;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (strtod(f[13].c_str(), nullptr) + strtod(f[14].c_str(), nullptr)) / ticks;
}

bool has_children(pid_t pid) {
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return false;
    bool any = false;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        if (p <= 0 || *end != '\0')
            continue;
        std::vector<std::string> f = stat_fields(static_cast<pid_t>(p));
        if (f.size() > 1 && atol(f[1].c_str()) == pid)
            any = true;
    }
    closedir(d);
    return any;
}

// The sshd's session processes end a moment after the client: wait (bounded) until reaped.
double server_cpu_after(pid_t sshd) {
    if (sshd <= 0)
        return -1;
    const double deadline = now_s() + 15;
    while (has_children(sshd) && now_s() < deadline)
        usleep(20000);
    return reaped_cpu(sshd);
}

// ---- the output row ------------------------------------------------------------

struct Row {
    std::string profile = "-", tool = "-", kind = "file";
    Tally size;
    double secs = 0;
    // Our client only (else negative): from the start to the end of the session open
    // (library start, control connection, handshake, path probing), and the run call
    // (file requests, data, completions).
    double setup_secs = -1, run_secs = -1;
    double rex_pct = -1;
    double cpu_client = -1, cpu_server = -1;
    int ok = 0;
    std::string note;
};

std::string fmt(double v, const char *f) {
    if (v < 0)
        return "-";
    char b[64];
    snprintf(b, sizeof(b), f, v);
    return b;
}

// One tab-separated line: profile tool kind bytes files seconds Mbit/s rex% client-CPU
// server-CPU (s) client-CPU/GB server-CPU/GB ok note set-up(s) data-phase-Mbit/s. The last
// two are "-" for other tools: their wall time is all there is.
void write_row(const Row &r, const char *result) {
    const double mbit = r.secs > 0 ? static_cast<double>(r.size.bytes) * 8 / r.secs / 1e6 : 0;
    const double run_mbit =
        r.run_secs > 0 ? static_cast<double>(r.size.bytes) * 8 / r.run_secs / 1e6 : -1;
    const double gb = static_cast<double>(r.size.bytes) / 1e9;
    const double cg = r.cpu_client >= 0 && gb > 0 ? r.cpu_client / gb : -1;
    const double sg = r.cpu_server >= 0 && gb > 0 ? r.cpu_server / gb : -1;
    printf("%s %s (%s): %llu bytes in %llu files, %.2f s (set-up %s s, data phase %s s at %s "
           "Mbit/s), %.1f Mbit/s, retransmitted %s %%, "
           "CPU client %s s (%s s/GB), server %s s (%s s/GB), %s%s%s\n",
           r.profile.c_str(), r.tool.c_str(), r.kind.c_str(),
           static_cast<unsigned long long>(r.size.bytes),
           static_cast<unsigned long long>(r.size.files), r.secs, fmt(r.setup_secs, "%.2f").c_str(),
           fmt(r.run_secs, "%.2f").c_str(), fmt(run_mbit, "%.1f").c_str(), mbit,
           fmt(r.rex_pct, "%.2f").c_str(), fmt(r.cpu_client, "%.2f").c_str(),
           fmt(cg, "%.2f").c_str(), fmt(r.cpu_server, "%.2f").c_str(), fmt(sg, "%.2f").c_str(),
           r.ok ? "ok" : "FAILED", r.note.empty() ? "" : ": ", r.note.c_str());
    fflush(stdout);
    if (result == nullptr)
        return;
    FILE *f = fopen(result, "ae");
    if (f == nullptr) {
        fprintf(stderr, "zv_transfer_bench: cannot append to %s: %s\n", result, strerror(errno));
        return;
    }
    std::string note = r.note;
    for (char &c : note)
        if (c == '\t' || c == '\n')
            c = ' ';
    fprintf(f, "%s\t%s\t%s\t%llu\t%llu\t%.3f\t%.1f\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\n",
            r.profile.c_str(), r.tool.c_str(), r.kind.c_str(),
            static_cast<unsigned long long>(r.size.bytes),
            static_cast<unsigned long long>(r.size.files), r.secs, mbit,
            fmt(r.rex_pct, "%.2f").c_str(), fmt(r.cpu_client, "%.2f").c_str(),
            fmt(r.cpu_server, "%.2f").c_str(), fmt(cg, "%.2f").c_str(), fmt(sg, "%.2f").c_str(),
            r.ok, note.empty() ? "-" : note.c_str(), fmt(r.setup_secs, "%.3f").c_str(),
            fmt(run_mbit, "%.1f").c_str());
    fclose(f);
}

// ---- send: one upload through the flat API ---------------------------------------

// What the engine's log tells: the sender's block counts and the datagram size.
std::atomic<unsigned long long> g_blocks_total{0}, g_blocks_rex{0};
std::atomic<unsigned> g_dgram{0};
std::atomic<int> g_files_failed{0};
bool g_verbose = false;

unsigned long long after(const char *line, const char *key) {
    const char *p = strstr(line, key);
    return p != nullptr ? strtoull(p + strlen(key), nullptr, 10) : 0;
}

void on_log(const char *line) {
    if (strstr(line, "Session Statistics [Sender]") != nullptr) {
        g_blocks_total = after(line, "bl_total ");
        g_blocks_rex = after(line, "bl_rex ");
    }
    if (const char *p = strstr(line, "datagram size "))
        g_dgram = static_cast<unsigned>(strtoul(p + 14, nullptr, 10));
    // Seconds since the process began: the engine's own lines stamp whole seconds only,
    // and set-up steps are a fraction of a round trip apart.
    static const double t0 = now_s();
    if (g_verbose || strncmp(line, "ERR", 3) == 0)
        fprintf(stderr, "  log %8.3f: %s\n", now_s() - t0, line);
}

void on_event(int event, vrelapi_session_state_t *st) {
    if (event == VRELAPI_EVENT_FILE_STOP && st != nullptr && st->file_error_code != 0) {
        if (g_files_failed++ == 0)
            fprintf(stderr, "zv_transfer_bench: %s failed: %s\n",
                    st->file_name != nullptr ? st->file_name : "?",
                    st->file_error_text != nullptr ? st->file_error_text : "");
    }
}

struct SendOptions {
    std::string host, user = "root", key, fingerprint, dest, check, sshd_config, cpu_file;
    std::string at_rest; // the pass phrase the files are stored encrypted under ("": plain)
    int ssh_port = 22, udp_port = 0, dgram = 0, resume = 0;
    double rate_mbit = 1000;
    bool aes = false, adaptive = false, tcp = false;
    std::vector<std::string> sources;
};

int send(const SendOptions &o, Row &row) {
    row.size = tally(o.sources);
    const pid_t sshd = o.sshd_config.empty() ? 0 : find_sshd(o.sshd_config);
    if (!o.sshd_config.empty() && sshd == 0)
        fprintf(stderr, "zv_transfer_bench: no sshd with -f %s: no server CPU\n",
                o.sshd_config.c_str());
    const double server0 = reaped_cpu(sshd);
    const double cpu0 = cpu_of(RUSAGE_SELF), t0 = now_s();

    if (vrelapi_init(on_log, g_verbose ? 1 : 0) != 0) {
        row.note = "the library did not start";
        return 1;
    }
    vrelapi_session_set_callback(on_event);
    vrelapi_session_params_t *p = vrelapi_session_parameters_create(o.sources.size());
    if (p == nullptr)
        return 1;
    p->direction = VRELAPI_DIRECTION_SEND;
    p->host = strdup(o.host.c_str());
    p->ssh_port = o.ssh_port;
    p->user = strdup(o.user.c_str());
    p->key_file = strdup(o.key.c_str());
    p->destination = strdup(o.dest.c_str());
    for (size_t i = 0; i < o.sources.size(); i++)
        p->paths[i] = strdup(o.sources[i].c_str());
    p->target_rate = static_cast<uint64_t>(o.rate_mbit * 1e6);
    p->rate_policy = o.adaptive ? 1 : 0;
    p->cipher = o.aes ? 1 : 0;
    p->udp_port = o.udp_port;
    p->dgram_size = o.dgram;
    p->resume_policy = o.resume;
    if (!o.at_rest.empty()) {
        p->encrypt_at_rest = 1;
        p->ear_passphrase = strdup(o.at_rest.c_str());
    }
    // A folder goes into the destination folder, made when missing; a single
    // file becomes the destination itself.
    struct stat st;
    for (const std::string &s : o.sources)
        if (stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            p->create_policy = 0x8;

    zv_uuid_t uuid;
    char uuid_text[ZV_UUID_TEXT_LEN + 1];
    zv_uuid_init(uuid);
    zv_uuid_string(uuid, uuid_text);
    vrelapi_session_result_t r{};
    int rc = 0;
    if (o.tcp) {
        // The lower layer's direct TCP control connection (to the peer's data port
        // number): no SSH login, the server end started by "serve".
        vrelapi_session_params_t *params = p;
        vrel_session_def_t *def = session_def_from_session_params(params, &rc);
        vrelapi_session_parameters_destroy(params);
        vrelapi_xfer_t *h = def != nullptr ? vrelapi_xfer_init(def, uuid_text, &rc) : nullptr;
        if (h == nullptr) {
            row.note = "transfer init failed with code " + std::to_string(rc);
            rc = rc != 0 ? rc : -1;
        } else {
            vrelapi_xfer_result_t x = vrelapi_xfer_open(h);
            const double run0 = now_s();
            row.setup_secs = run0 - t0;
            if (x.code == 0)
                x = vrelapi_xfer_run(h);
            row.run_secs = now_s() - run0;
            vrelapi_xfer_result_t c = vrelapi_xfer_cleanup(h);
            if (x.code == 0 && c.code != 0)
                x = c;
            r.code = x.code;
            r.kind = x.kind;
            if (x.code != 0)
                row.note = "kind " + std::to_string(x.kind) + " code " + std::to_string(x.code);
        }
    } else if ((rc = vrelapi_session_init(p, uuid_text)) != 0) {
        row.note = "session init failed with code " + std::to_string(rc);
    } else {
        if (!o.fingerprint.empty() &&
            vrelapi_session_set_host_fingerprint(o.fingerprint.c_str()) != 0)
            row.note = "bad host key fingerprint";
        r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        const double run0 = now_s();
        row.setup_secs = run0 - t0;
        if (r.code == 0)
            r = vrelapi_session_run();
        row.run_secs = now_s() - run0;
        vrelapi_session_result_t c = vrelapi_session_cleanup();
        if (r.code == 0 && c.code != 0)
            r = c;
        if (r.code != 0)
            row.note = "kind " + std::to_string(r.kind) + " code " + std::to_string(r.code) + ": " +
                       r.message;
    }
    vrelapi_cleanup();
    row.secs = now_s() - t0;
    row.cpu_client = cpu_of(RUSAGE_SELF) - cpu0;
    const double server1 = server_cpu_after(sshd);
    if (server0 >= 0 && server1 >= 0)
        row.cpu_server = server1 - server0;
    if (!o.cpu_file.empty()) {
        // "serve" writes its command's CPU once that has ended (bounded wait).
        const double deadline = now_s() + 15;
        FILE *f = nullptr;
        while ((f = fopen(o.cpu_file.c_str(), "re")) == nullptr && now_s() < deadline)
            usleep(20000);
        double v = -1;
        if (f != nullptr) {
            if (fscanf(f, "%lf", &v) != 1)
                v = -1;
            fclose(f);
        }
        row.cpu_server = v;
    }
    if (g_blocks_total > 0)
        row.rex_pct = 100.0 * static_cast<double>(g_blocks_rex.load()) /
                      static_cast<double>(g_blocks_total.load());
    row.ok = rc == 0 && r.code == 0 && g_files_failed == 0;
    if (row.ok && !o.check.empty()) {
        for (const std::string &s : o.sources) {
            std::string leaf = s.substr(s.find_last_of('/') + 1);
            // One file lands at the destination path itself, a folder inside it.
            bool one_file =
                o.sources.size() == 1 && stat(s.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (!check_copy(s, one_file ? o.check : o.check + "/" + leaf, o.at_rest))
                row.ok = 0;
        }
        row.note = row.ok ? "copy identical" : "copy DIFFERS";
    }
    if (g_dgram > 0)
        row.note += (row.note.empty() ? "" : "; ") + std::string("datagram ") +
                    std::to_string(g_dgram.load()) + " B";
    return row.ok ? 0 : 1;
}

// ---- cpu: another tool, timed -------------------------------------------------------

int run_timed(char **argv, const std::string &sshd_config, Row &row) {
    const pid_t sshd = sshd_config.empty() ? 0 : find_sshd(sshd_config);
    const double server0 = reaped_cpu(sshd);
    const double cpu0 = cpu_of(RUSAGE_CHILDREN), t0 = now_s();
    pid_t child = fork();
    if (child < 0) {
        row.note = std::string("fork: ") + strerror(errno);
        return 1;
    }
    if (child == 0) {
        execvp(argv[0], argv);
        fprintf(stderr, "zv_transfer_bench: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    row.secs = now_s() - t0;
    row.cpu_client = cpu_of(RUSAGE_CHILDREN) - cpu0;
    const double server1 = server_cpu_after(sshd);
    if (server0 >= 0 && server1 >= 0)
        row.cpu_server = server1 - server0;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    row.ok = code == 0;
    if (code != 0)
        row.note = "exit status " + std::to_string(code);
    return code;
}

// serve: accepts one TCP connection on |port| and runs |argv| with it as standard
// input and output (zvcp's control channel); prints the command's CPU seconds.
int serve(const char *bind_addr, int port, char **argv, const char *cpu_file) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (ls < 0 || inet_pton(AF_INET, bind_addr, &a.sin_addr) != 1 ||
        bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0) {
        fprintf(stderr, "zv_transfer_bench: cannot listen on %s:%d: %s\n", bind_addr, port,
                strerror(errno));
        return 1;
    }
    fprintf(stderr, "zv_transfer_bench: listening on %s:%d\n", bind_addr, port);
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    close(ls);
    if (c < 0)
        return 1;
    const double cpu0 = cpu_of(RUSAGE_CHILDREN);
    pid_t child = fork();
    if (child == 0) {
        dup2(c, STDIN_FILENO);
        dup2(c, STDOUT_FILENO);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(c);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const double cpu = cpu_of(RUSAGE_CHILDREN) - cpu0;
    if (cpu_file != nullptr) {
        if (FILE *f = fopen(cpu_file, "we")) {
            fprintf(f, "%.3f\n", cpu);
            fclose(f);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int usage() {
    fprintf(stderr,
            "usage: zv_transfer_bench send --host ADDR --key FILE --dest REMOTE_PATH\n"
            "           [--ssh-port N] [--user NAME] [--fingerprint SHA1HEX] [--rate MBIT]\n"
            "           [--aes] [--adaptive] [--tcp] [--udp-port N] [--dgram BYTES] [--check "
            "LOCAL_PATH]\n"
            "           [--resume POLICY] [--at-rest PASS_PHRASE]\n"
            "           [--sshd-config PATH] [--server-cpu-file FILE] [--profile TEXT]\n"
            "           [--tool NAME] [--kind file|tree] [--result FILE] [--verbose] SRC...\n"
            "       zv_transfer_bench cpu [--src PATH]... [--check LOCAL_PATH]\n"
            "           [--sshd-config PATH] [--profile TEXT] [--tool NAME] [--kind file|tree]\n"
            "           [--result FILE] -- COMMAND [ARG...]\n"
            "       zv_transfer_bench serve [--bind ADDR] [--port N] [--cpu-file FILE]\n"
            "           -- COMMAND [ARG...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    if (mode == "serve") {
        // serve --bind ADDR --port N [--cpu-file FILE] -- COMMAND [ARG...]
        const char *bind_addr = "127.0.0.1", *cpu_file = nullptr;
        int port = 33001, k = 2;
        for (; k + 1 < argc && strcmp(argv[k], "--") != 0; k += 2) {
            if (strcmp(argv[k], "--bind") == 0)
                bind_addr = argv[k + 1];
            else if (strcmp(argv[k], "--port") == 0)
                port = atoi(argv[k + 1]);
            else if (strcmp(argv[k], "--cpu-file") == 0)
                cpu_file = argv[k + 1];
            else
                return usage();
        }
        if (k + 1 >= argc)
            return usage();
        return serve(bind_addr, port, argv + k + 1, cpu_file);
    }
    if (mode != "send" && mode != "cpu")
        return usage();
    SendOptions o;
    Row row;
    row.tool = mode == "send" ? "zv" : "command";
    const char *result = nullptr;
    int i = 2;
    for (; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&](std::string &dst) {
            if (v == nullptr)
                return false;
            dst = v;
            i++;
            return true;
        };
        std::string tmp;
        if (a == "--") {
            i++;
            break;
        } else if (a == "--aes") {
            o.aes = true;
        } else if (a == "--tcp") {
            o.tcp = true;
        } else if (a == "--adaptive") {
            o.adaptive = true;
        } else if (a == "--verbose") {
            g_verbose = true;
        } else if (a == "--host") {
            if (!take(o.host))
                return usage();
        } else if (a == "--user") {
            if (!take(o.user))
                return usage();
        } else if (a == "--key") {
            if (!take(o.key))
                return usage();
        } else if (a == "--fingerprint") {
            if (!take(o.fingerprint))
                return usage();
        } else if (a == "--at-rest") {
            if (!take(o.at_rest))
                return usage();
        } else if (a == "--dest") {
            if (!take(o.dest))
                return usage();
        } else if (a == "--check") {
            if (!take(o.check))
                return usage();
        } else if (a == "--sshd-config") {
            if (!take(o.sshd_config))
                return usage();
        } else if (a == "--server-cpu-file") {
            if (!take(o.cpu_file))
                return usage();
        } else if (a == "--profile") {
            if (!take(row.profile))
                return usage();
        } else if (a == "--tool") {
            if (!take(row.tool))
                return usage();
        } else if (a == "--kind") {
            if (!take(row.kind))
                return usage();
        } else if (a == "--src") {
            if (!take(tmp))
                return usage();
            o.sources.push_back(tmp);
        } else if (a == "--result" && v != nullptr) {
            result = v;
            i++;
        } else if (a == "--ssh-port" || a == "--udp-port" || a == "--dgram" || a == "--rate" ||
                   a == "--resume") {
            if (!take(tmp))
                return usage();
            char *end = nullptr;
            double n = strtod(tmp.c_str(), &end);
            if (end == tmp.c_str() || *end != '\0' || n < 0)
                return usage();
            if (a == "--rate")
                o.rate_mbit = n;
            else
                (a == "--ssh-port"   ? o.ssh_port
                 : a == "--udp-port" ? o.udp_port
                 : a == "--resume"   ? o.resume
                                     : o.dgram) = static_cast<int>(n);
        } else if (mode == "send" && a[0] != '-') {
            o.sources.push_back(a);
        } else {
            return usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int rc;
    if (mode == "send") {
        if (o.host.empty() || (o.key.empty() && !o.tcp) || o.dest.empty() || o.sources.empty())
            return usage();
        rc = send(o, row);
    } else {
        if (i >= argc)
            return usage();
        row.size = tally(o.sources);
        rc = run_timed(argv + i, o.sshd_config, row);
        if (rc == 0 && !o.check.empty() && o.sources.size() == 1) {
            row.ok = check_copy(o.sources[0], o.check) ? 1 : 0;
            row.note = row.ok ? "copy identical" : "copy DIFFERS";
            rc = row.ok ? 0 : 1;
        }
    }
    write_row(row, result);
    return rc;
}
