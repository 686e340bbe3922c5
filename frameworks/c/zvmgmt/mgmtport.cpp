/*
 * mgmtport.cpp - port files, endpoint lists and the address check of
 * management hosts.
 */
#include "mgmtport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "zv_dir.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_str.h"

namespace {

// Paths of port files must be shorter than this (bytes).
const size_t kPathMax = 2048;
// read_spec's result for a name that is not a regular file.
const int kNotRegular = -1;

// What read_one tells the directory loop. kAdded also covers a duplicate merged into an earlier
// entry, kUnusable fails the whole call only in the required pass, and kStop ends the pass without
// an error.
enum class FileResult { kAdded, kUnusable, kStop };

// One sweep over the directory. The label starts with a blank because the messages put it directly
// after a word, so that an empty label would still read well.
struct Pass {
    const char *suffix;
    bool required;
    const char *label; // for "Cannot open%s management port file"
};

// Lists the names in |dir| that end in |suffix| after at least one
// character, sorted. 0 or the error of opening or reading the directory.
int list_names(const char *dir, const char *suffix, std::vector<std::string> *names) {
    zv_dir_t d;
    zv_dir_init(&d);
    int rc = zv_dir_open(dir, &d);
    if (rc != 0)
        return rc;
    size_t slen = strlen(suffix);
    char name[ZV_DIR_NAME_MAX];
    try {
        // EDIREND is the normal end of this loop and becomes 0 below; any other code goes back to
        // the caller as the error of reading the directory.
        while ((rc = zv_dir_next(&d, name)) == 0) {
            size_t len = strlen(name);
            // The strict length test refuses a file called just ".port". A name such as
            // "a.optport" is not taken for a ".port" file, since its last five characters are
            // "tport", so no file takes part in both passes.
            if (len > slen && strcmp(name + len - slen, suffix) == 0)
                names->push_back(name);
        }
        // Sorting makes the result independent of the directory's own order, and with it which
        // files still find room once the array fills up.
        std::sort(names->begin(), names->end());
    } catch (const std::bad_alloc &) {
        // push_back can throw, and the directory handle has no destructor to rely on here, so it
        // is closed on this path as well.
        zv_dir_close(&d);
        return ENOMEM;
    }
    zv_dir_close(&d);
    return rc == EDIREND ? 0 : rc;
}

// Reads at most ZV_MGMT_PORT_FILE_MAX bytes of the regular file |path|.
// Returns 0 with the byte count, kNotRegular, or an errno value; |*opening| tells whether
// the failure came from opening (or the file type) rather than reading.
int read_spec(const char *path, char *buf, size_t *got, bool *opening) {
    *got = 0;
    *opening = true;
    // Non-blocking, so that a FIFO planted under a port-file name cannot
    // hold up the caller; it is refused below as not a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    // The check runs on the open descriptor, so the file that is tested is the one that is read. A
    // failing fstat gives the same result as a wrong type, with |*opening| still true, which
    // selects the "Cannot open" wording in read_one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kNotRegular;
    }
    *opening = false;
    int rc = 0;
    // A read may return fewer bytes than asked for, so this goes on until the limit or the end of
    // the file. A longer file is cut at the limit without an error here; read_one decides whether
    // the cut matters.
    while (*got < ZV_MGMT_PORT_FILE_MAX) {
        ssize_t n = read(fd, buf + *got, ZV_MGMT_PORT_FILE_MAX - *got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        if (n == 0)
            break;
        *got += (size_t)n;
    }
    close(fd);
    return rc;
}

// Hosts are compared as text, without a lookup: an entry without a host and one naming "localhost"
// are different endpoints even on the same port. The filtered and optional marks play no part.
bool same_endpoint(const zv_mgmt_port_t &e, const char *host, uint16_t port) {
    if (e.port != port)
        return false;
    if (e.host == nullptr || host == nullptr)
        return e.host == nullptr && host == nullptr;
    return strcmp(e.host, host) == 0;
}

// Turns one port file into an entry of |endpoints| or refuses it. The checks go from room in the
// array over path, contents and syntax to the host lookup, and a new entry is stored only after
// all of them have passed.
FileResult read_one(const char *dir, const std::string &name, const Pass &pass,
                    zv_mgmt_port_t *endpoints, int *count) {
    const char *label = pass.label;
    // This comes before the file is read, so a full array refuses even a file that would only
    // repeat an endpoint already there.
    if (*count >= ZV_MGMT_MAX_PORTS) {
        zv_err("Too many management channels requested (max %d).", ZV_MGMT_MAX_PORTS);
        if (!pass.required)
            return FileResult::kStop;
        fprintf(stderr, "Too many management channels requested (max %d).\n", ZV_MGMT_MAX_PORTS);
        return FileResult::kUnusable;
    }

    size_t plen = strlen(dir) + 1 + name.size();
    // plen counts the slash but not the terminator: the longest path accepted has 2047 characters
    // and fills the 2048 bytes of |path| exactly.
    if (plen >= kPathMax) {
        zv_err("Cannot open management port file %s/%s: path too long (%u)", dir, name.c_str(),
               (unsigned)plen);
        if (pass.required)
            fprintf(stderr, "Cannot open management port file %s: path too long.\n", name.c_str());
        return FileResult::kUnusable;
    }
    char path[kPathMax];
    snprintf(path, sizeof(path), "%s/%s", dir, name.c_str());

    // One byte more than read_spec may store, so that the terminator at spec[got] still fits when
    // all 255 bytes were read.
    char spec[ZV_MGMT_PORT_FILE_MAX + 1];
    size_t got = 0;
    bool opening = false;
    int rc = read_spec(path, spec, &got, &opening);
    if (rc != 0) {
        char eb[128];
        if (opening) {
            const char *why = rc == kNotRegular ? "not a regular file"
                                                : zv_platform_errstr_inline(rc, eb, sizeof(eb));
            if (rc == kNotRegular)
                rc = EINVAL;
            zv_err("Cannot open%s management port file %s: %s (%d)", label, path, why, rc);
            if (pass.required)
                fprintf(stderr, "Cannot open%s management port file %s: %s (%d).\n", label, path,
                        why, rc);
        } else {
            zv_err("Cannot read%s management port file %s (%d)", label, path, rc);
            if (pass.required)
                fprintf(stderr, "Cannot read%s management port file %s (%d).\n", label, path, rc);
        }
        return FileResult::kUnusable;
    }
    spec[got] = '\0';

    // The port spec runs to the first blank, CR or LF, or to the end of the file.
    size_t end = 0;
    while (end < got && spec[end] != ' ' && spec[end] != '\r' && spec[end] != '\n')
        ++end;
    // Reaching the limit means that no separator was seen in 255 bytes, so the spec may have been
    // cut off. A long file whose first line is "7000" stops at 4 and is accepted.
    if (end == ZV_MGMT_PORT_FILE_MAX) {
        zv_err("management port spec in%s file %s too long", label, path);
        if (pass.required)
            fprintf(stderr, "management port spec in%s file %s too long.\n", label, path);
        return FileResult::kUnusable;
    }
    spec[end] = '\0';

    const char *rest = spec;
    std::string host;
    bool has_host = false;
    // A NUL inside the spec would end the string functions below too early: "7000", a NUL and more
    // text would pass as 7000.
    bool bad = memchr(spec, '\0', end) != nullptr;
    const char *colon = strchr(spec, ':');
    // The first colon splits the spec. ":7000" counts as having no host, while "a:b:7000" leaves
    // "b:7000" as the port text, which the digit check refuses.
    if (colon != nullptr) {
        if (colon != spec) {
            host.assign(spec, (size_t)(colon - spec));
            has_host = true;
        }
        rest = colon + 1;
    }
    int filtered = 0;
    if (*rest == 'S' || *rest == 's') {
        filtered = 1;
        ++rest;
    }
    unsigned long port = 0;
    const char *p = rest;
    // The bound on port stops the loop before the number can overflow: "9999999" ends at 99999
    // with digits left over and is refused below.
    while (*p >= '0' && *p <= '9' && port <= 65535)
        port = port * 10 + (unsigned long)(*p++ - '0');
    if (bad || p == rest || *p != '\0' || port < 1 || port > 65535) {
        zv_err("Management port file %s specifies invalid port number", path);
        if (pass.required)
            fprintf(stderr, "Management port file %s specifies invalid port number '%s'.\n", path,
                    rest);
        return FileResult::kUnusable;
    }

    // Management messages carry tokens and answer authorisation queries: a
    // file in this directory must not send them to another machine.
    if (has_host) {
        struct sockaddr_in addr;
        // Only the verdict is used. The entry keeps the name, and connect_channel looks it up and
        // checks it again when connecting, because allow_remote is 0.
        rc = zv_mgmt_resolve(host.c_str(), (uint16_t)port, 1, &addr);
        if (rc != 0) {
            char eb[128];
            zv_err("Management port file %s names host %s, which is not a local address (%s)", path,
                   host.c_str(), zv_platform_errstr_inline(rc, eb, sizeof(eb)));
            if (pass.required)
                fprintf(stderr, "Management port file %s names host %s, which is not local.\n",
                        path, host.c_str());
            return FileResult::kUnusable;
        }
    }

    const char *hp = has_host ? host.c_str() : nullptr;
    for (int i = 0; i < *count; ++i) {
        if (same_endpoint(endpoints[i], hp, (uint16_t)port)) {
            zv_dbg("ignore duplicate management port %s:%hu", hp != nullptr ? hp : "localhost",
                   (uint16_t)port);
            // Merging only ever raises an entry to required; an optional file that repeats it
            // changes nothing. The earlier entry also keeps its filtered mark.
            if (pass.required)
                endpoints[i].optional = 0;
            return FileResult::kAdded;
        }
    }

    char *copy = nullptr;
    if (has_host) {
        copy = strdup(hp);
        if (copy == nullptr) {
            zv_err("Cannot open%s management port file %s: %s (%d)", label, path, "out of memory",
                   ENOMEM);
            return FileResult::kUnusable;
        }
    }
    // The slot is taken after the last step that can fail, so |*count| never covers a half-filled
    // entry. The entry owns |copy| from here until zv_mgmt_free_ports.
    zv_mgmt_port_t &e = endpoints[(*count)++];
    e.host = copy;
    e.port = (uint16_t)port;
    e.optional = pass.required ? 0 : 1;
    e.filtered = filtered;
    e.allow_remote = 0;
    if (zv_dbg_level() >= 2)
        zv_dbg("VREL management port: %s:%d", hp != nullptr ? hp : "localhost", (int)port);
    return FileResult::kAdded;
}

} // namespace

int zv_mgmt_resolve(const char *host, uint16_t port, int local_only, struct sockaddr_in *addr) {
    ZV_ASSERT_ARG(addr != nullptr);
    if (addr == nullptr)
        return EINVAL;
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (host == nullptr || *host == '\0') {
        // No lookup and no local check are needed here, since loopback is local by definition.
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int g = getaddrinfo(host, nullptr, &hints, &res);
    if (g != 0)
        return zv_sock_map_gai_error(g);
    // Only the first result is used. The cast holds because the hints limit the results to
    // AF_INET, and the port set above stays, as just the address is copied.
    addr->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    if (!local_only)
        return 0;
    zv_sock_addr_t st;
    memset(&st, 0, sizeof(st));
    memcpy(&st, addr, sizeof(*addr));
    int local = 0;
    int rc = zv_sock_is_local_address(&st, &local);
    if (rc != 0)
        return rc;
    return local ? 0 : EADDRNOTAVAIL;
}

// When this returns -2 for a bad file, the entries added before it stay in the array and |*count|
// covers them, so the caller still has host texts to free.
int zv_mgmt_read_port_files(const char *dir, zv_mgmt_port_t endpoints[ZV_MGMT_MAX_PORTS],
                            int *count) {
    ZV_ASSERT_ARG(dir != nullptr && endpoints != nullptr && count != nullptr);
    if (dir == nullptr || endpoints == nullptr || count == nullptr || *count < 0 ||
        *count > ZV_MGMT_MAX_PORTS)
        return -2;
    // Required files go first so that they get the free slots before optional ones do.
    static const Pass kPasses[] = {{".port", true, " required"}, {".optport", false, " optional"}};
    for (const Pass &pass : kPasses) {
        std::vector<std::string> names;
        int rc = list_names(dir, pass.suffix, &names);
        // Both directory failures return -1, which zv_mgmt_connect_context does not treat as an
        // error; only -2 stops it.
        if (rc == ENOENT) {
            zv_dbg("No port files directory %s", dir);
            return -1;
        }
        if (rc != 0) {
            zv_err("Cannot open management port files directory %s (%d)", dir, rc);
            return -1;
        }
        for (const std::string &name : names) {
            FileResult r = read_one(dir, name, pass, endpoints, count);
            if (r == FileResult::kStop)
                break;
            if (r == FileResult::kUnusable && pass.required)
                return -2;
        }
    }
    return 0;
}

void zv_mgmt_free_ports(zv_mgmt_port_t *endpoints, int count) {
    if (endpoints == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        free(endpoints[i].host);
        // Clearing the pointer makes a second call over the same entries harmless, since free
        // ignores NULL.
        endpoints[i].host = nullptr;
    }
}
