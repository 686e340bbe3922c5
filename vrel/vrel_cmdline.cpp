/*
 * vrel_cmdline.cpp - argument vectors, argument files, port and program
 * name, environment variables.
 */
#include "vrel_cmdline.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_process.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

/* The kept program name; g_progname_lock is a leaf. */
zv_mutex_t g_progname_lock = ZV_MUTEX_INITIALIZER;
char g_progname[256] = "unknown";
// Separates a name that was really set from the initial "unknown", so the first usable argv0 is
// kept and later ones are ignored.
bool g_progname_set = false;

// Returns a copy, built while the guard is still held, so callers never read g_progname while
// another thread rewrites it.
std::string progname() {
    zv::mutex_guard g(&g_progname_lock);
    return g_progname;
}

/* "<program>: <text>" on standard error. */
__attribute__((format(printf, 1, 2))) void report(const char *fmt, ...) {
    // The name is fetched before any output, so the leaf lock is already released while stderr is
    // being written.
    std::string name = progname();
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", name.c_str());
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

/* Keeps the program name from |argv0| unless one is kept already. */
void keep_progname(const char *argv0) {
    if (argv0 == nullptr || argv0[0] == '\0')
        return;
    zv::mutex_guard g(&g_progname_lock);
    if (g_progname_set)
        return;
    // zv_get_progname takes no lock, so calling it under the guard cannot deadlock. The copy is
    // cut to the buffer size.
    zv_str_ncpy(g_progname, zv_get_progname(argv0), sizeof(g_progname));
    g_progname_set = true;
}

/* The first power of two from |from| above |count| + 1. */
int initial_capacity(int from, int count) {
    int cap = from;
    while (cap <= count + 1)
        cap *= 2;
    return cap;
}

/* Resizes |*argv| to |cap| entries; false when memory runs out (the vector stays). */
bool resize(char ***argv, int cap) {
    // The result goes to a local first: on failure realloc leaves the old block allocated, and
    // overwriting *argv would lose it. On success the block may have moved, so earlier copies of
    // *argv must not be used.
    auto *v = static_cast<char **>(realloc(*argv, static_cast<size_t>(cap) * sizeof(char *)));
    if (v == nullptr)
        return false;
    *argv = v;
    return true;
}

/* Appends |arg|, doubling the vector when it fills; the vector stays NULL-terminated. */
bool push(char ***argv, int *cap, int *count, char *arg) {
    // Room is needed for the new entry and the NULL behind it. With a capacity of 32, the entry at
    // index 30 still fits with its NULL at 31; the next one doubles the vector to 64 first.
    if (*count + 1 >= *cap) {
        if (!resize(argv, *cap * 2))
            return false;
        *cap *= 2;
    }
    (*argv)[(*count)++] = arg;
    (*argv)[*count] = nullptr;
    return true;
}

/* Gives |*argv| the capacity the readers start from; false when memory runs out. */
bool prepare(char ***argv, int *cap, int count, int from) {
    int want = initial_capacity(from, count);
    // A vector that is already large enough is left untouched. A NULL vector is always allocated,
    // whatever the capacity says, since realloc of NULL acts as malloc.
    if (*argv != nullptr && *cap >= want)
        return true;
    if (!resize(argv, want))
        return false;
    // A fresh vector without entries gets its terminator here, because push writes one only when
    // it appends.
    if (count == 0)
        (*argv)[0] = nullptr;
    *cap = want;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/* The argument file being read: its descriptor, encoding and the bytes after the mark. */
struct argfile {
    const char *path = nullptr;
    zv_file_t fh;
    bool utf16 = false;
    bool big_endian = false;
    std::vector<uint8_t> head;   /* bytes read while looking for the mark, still to use */
    int pending_byte = -1;       /* the odd byte of a UTF-16 read, or -1 */
    uint16_t held_surrogate = 0; /* a high surrogate whose pair is in the next read */
    // Set only when a read returns zero bytes, so a file whose length exactly fills a request is
    // known to have ended only at the following read.
    bool eof = false;
};

/* Reads up to |want| bytes (fewer only at the end); 0 or the read error. */
int read_full(argfile &f, uint8_t *buf, size_t want, size_t *got) {
    *got = 0;
    while (*got < want) {
        size_t n = 0;
        // One call may deliver less than asked, so the loop continues behind the bytes already
        // stored. An interrupted call is simply repeated.
        int rc = zv_file_read(&f.fh, buf + *got, want - *got, &n);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        if (n == 0) {
            f.eof = true;
            break;
        }
        *got += n;
    }
    return 0;
}

/* Raw bytes of the next read: what is left of the mark's bytes first. */
int read_raw(argfile &f, std::vector<uint8_t> &out, size_t want) {
    out.clear();
    size_t from_head = f.head.size() < want ? f.head.size() : want;
    out.assign(f.head.begin(), f.head.begin() + static_cast<long>(from_head));
    f.head.erase(f.head.begin(), f.head.begin() + static_cast<long>(from_head));
    if (from_head == want || f.eof)
        return 0;
    size_t at = out.size();
    out.resize(want);
    size_t got = 0;
    int rc = read_full(f, out.data() + at, want - at, &got);
    // Trims the buffer to what really arrived; otherwise the zero bytes added by the first resize
    // would pass as file content.
    out.resize(at + got);
    return rc;
}

/* The next UTF-16 read of 4,096 bytes, converted; 0, 22 or the read error. */
int next_utf16(argfile &f, std::string &text) {
    std::vector<uint8_t> raw;
    int rc = read_raw(f, raw, ZV_ARGV_BLOCK_SIZE);
    if (rc != 0) {
        report("failed to read from command file %s\n", f.path);
        return rc;
    }
    if (f.pending_byte >= 0)
        raw.insert(raw.begin(), static_cast<uint8_t>(f.pending_byte));
    f.pending_byte = -1;
    if (raw.size() % 2 != 0) {
        // With the end reached no further byte can complete the last unit, so the odd byte is an
        // error instead of being kept.
        if (f.eof) {
            report("failed to read from command file %s%s\n", f.path, " (invalid UTF-16 format)");
            return EINVAL;
        }
        f.pending_byte = raw.back();
        raw.pop_back();
    }
    std::vector<uint16_t> units;
    // The half held back by the previous read goes in front, so both halves of the pair reach the
    // converter in one call.
    if (f.held_surrogate != 0)
        units.push_back(f.held_surrogate);
    f.held_surrogate = 0;
    for (size_t i = 0; i < raw.size(); i += 2) {
        // The bytes 00 41 in big endian, or 41 00 in little endian, both give the unit 0x0041.
        uint16_t u = f.big_endian ? static_cast<uint16_t>(raw[i] << 8 | raw[i + 1])
                                  : static_cast<uint16_t>(raw[i + 1] << 8 | raw[i]);
        units.push_back(u);
    }
    /* A pair split by the read is completed by the next one. */
    if (!f.eof && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
        f.held_surrogate = units.back();
        units.pop_back();
    }
    text.clear();
    if (units.empty())
        return 0;
    for (uint16_t u : units) {
        if (u == 0) { /* the converter stops at a zero unit: the rest would be lost */
            report("failed to convert %s from Unicode to UTF-8\n", f.path);
            return EINVAL;
        }
    }
    // The terminator is added after the zero check above, which would otherwise reject it.
    units.push_back(0);
    size_t need = 0;
    // The first call has no output buffer and serves to learn the size: ERANGE means |need| holds
    // it, and the second call then converts into a buffer of that size.
    int crc = zv_utf16_to_utf8(units.data(), 0, nullptr, &need);
    std::vector<char> out;
    if (crc == ERANGE) {
        out.resize(need);
        crc = zv_utf16_to_utf8(units.data(), 0, out.data(), &need);
    }
    if (crc != 0) {
        report("failed to convert %s from Unicode to UTF-8\n", f.path);
        return EINVAL;
    }
    text.assign(out.data());
    return 0;
}

/* The next UTF-8 read, filling a block behind |carried| bytes; 0 or the read error. */
int next_utf8(argfile &f, size_t carried, std::string &text) {
    text.clear();
    // One byte of the block is left for the terminator, so carried and new bytes together come to
    // at most 4,095.
    size_t room = ZV_ARGV_BLOCK_SIZE - 1;
    // The sizes are unsigned, so subtracting a larger |carried| from |room| would wrap to a huge
    // read request.
    if (carried >= room)
        return 0;
    std::vector<uint8_t> raw;
    int rc = read_raw(f, raw, room - carried);
    if (rc != 0) {
        report("failed to read from command file %s\n", f.path);
        return rc;
    }
    text.assign(raw.begin(), raw.end());
    return 0;
}

/* Number of blocks in use in |storage|. */
int blocks_used(char **storage) {
    // Blocks are filled from the front without gaps, so the first NULL marks the next free slot.
    // This lets several files share one storage.
    int n = 0;
    while (n < ZV_ARGV_STORAGE_BLOCKS && storage[n] != nullptr)
        n++;
    return n;
}

/*
 * Reads the arguments of |f| into blocks of |storage| and appends them to
 * the vector. 0 or the error (reported).
 */
int read_arguments(argfile &f, char **storage, char ***argv, int *cap, int *count) {
    int nblocks = blocks_used(storage);
    std::string carry;
    for (;;) {
        std::string data;
        int rc = f.utf16 ? next_utf16(f, data) : next_utf8(f, carry.size(), data);
        if (rc != 0)
            return rc;
        std::string text = carry + data;
        /* A NUL would end an argument early and hide what follows it on its line. */
        if (text.find('\0') != std::string::npos) {
            report("failed to read from command file %s%s\n", f.path, " (NUL character)");
            return EINVAL;
        }
        // The file is finished only when nothing read earlier is still waiting: mark bytes, an odd
        // byte or half a surrogate pair.
        bool eof = f.eof && f.head.empty() && f.pending_byte < 0 && f.held_surrogate == 0;
        if (text.empty() && eof)
            return 0;
        size_t last_nl = text.rfind('\n');
        if (!eof && last_nl == std::string::npos) {
            // For UTF-8, a single line of 4,094 bytes without a line end passes, because the
            // 4,095-byte request comes up short and reveals the end of the file. With 4,095 bytes
            // the request is filled, no line end is found, and the line is refused.
            if (text.size() >= ZV_ARGV_BLOCK_SIZE - 1) {
                report("failed to parse command file (command too long)\n");
                return EBUFFER;
            }
            carry = text;
            continue;
        }
        if (nblocks >= ZV_ARGV_STORAGE_BLOCKS) {
            report("failed to parse command file %s (more than %d blocks)\n", f.path,
                   ZV_ARGV_STORAGE_BLOCKS);
            return ENOBUFS;
        }
        // Converted UTF-16 can outgrow a normal block: 2,048 units of three UTF-8 bytes each
        // already make 6,144 bytes, before any carried text.
        size_t size = text.size() + 1 > ZV_ARGV_BLOCK_SIZE ? text.size() + 1 : ZV_ARGV_BLOCK_SIZE;
        char *block = static_cast<char *>(malloc(size));
        if (block == nullptr)
            return ENOMEM;
        memcpy(block, text.data(), text.size());
        block[text.size()] = '\0';
        // The block enters the storage before any argument points into it, so arguments that stay
        // after a failed push remain valid and the block is still freed with the storage.
        storage[nblocks++] = block;
        // For "ab\ncd" with more to come, last_nl is 2 and upto is 3: "ab" is taken now and "cd"
        // is carried. At the end of the file both are taken.
        size_t upto = eof ? text.size() : last_nl + 1;
        size_t start = 0;
        while (start < upto) {
            size_t end = start;
            while (end < upto && block[end] != '\n')
                end++;
            block[end] = '\0'; /* the line end, or the block's terminator at the end */
            char *b = block + start;
            char *e = block + end;
            while (b < e && is_blank(*b))
                b++;
            // Trimming from the end also removes the carriage return of CRLF files. Blanks inside
            // a line stay, so "x y" is one argument.
            while (e > b && is_blank(e[-1]))
                *--e = '\0';
            // A line of blanks only has b equal to e here and adds nothing.
            if (b < e && !push(argv, cap, count, b))
                return ENOMEM;
            start = end + 1;
        }
        if (eof)
            return 0;
        // last_nl is a real position here: text without a line end either continued the loop above
        // or was the end of the file.
        carry = text.substr(last_nl + 1);
    }
}

bool ends_with(const char *text, const char *tail) {
    size_t n = strlen(text);
    size_t m = strlen(tail);
    return n >= m && strcmp(text + n - m, tail) == 0;
}

/* Opens |f| and settles its encoding from the name and the mark. 0 or the error (reported). */
int open_argfile(argfile &f) {
    zv_file_init(&f.fh);
    int rc = zv_file_openread(f.path, &f.fh);
    if (rc != 0) {
        report("failed to open command file %s\n", f.path);
        return rc;
    }
    f.utf16 = ends_with(f.path, ".unicode");
    // Three bytes cover the longest mark; a shorter file just gives fewer, which the tests on
    // |got| allow for.
    f.head.resize(3);
    size_t got = 0;
    rc = read_full(f, f.head.data(), 3, &got);
    if (rc != 0) {
        report("failed to read byte order mask from file %s\n", f.path);
        zv_file_close(&f.fh);
        return rc;
    }
    f.head.resize(got);
    const std::vector<uint8_t> &h = f.head;
    if (got >= 2 && ((h[0] == 0xFF && h[1] == 0xFE) || (h[0] == 0xFE && h[1] == 0xFF))) {
        f.utf16 = true;
        // Must run before the erase, since |h| refers to the same vector and h[0] would then be
        // the first text byte. A third byte already read stays in |head|.
        f.big_endian = h[0] == 0xFE;
        f.head.erase(f.head.begin(), f.head.begin() + 2);
    } else if (got == 3 && h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF) {
        f.utf16 = false;
        f.head.clear();
    }
    return 0;
}

/* Copies of |count| entries of |from| into a new vector of |cap| entries; NULL without memory. */
char **copy_vector(char *const *from, int count, int cap) {
    auto *v = static_cast<char **>(malloc(static_cast<size_t>(cap) * sizeof(char *)));
    if (v == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++)
        v[i] = from[i];
    v[count] = nullptr;
    return v;
}

} // namespace

void zv_set_progname(const char *name) {
    zv::mutex_guard g(&g_progname_lock);
    if (name == nullptr || name[0] == '\0') {
        zv_str_ncpy(g_progname, "unknown", sizeof(g_progname));
        // Clearing the flag lets the next zv_make_argv call keep a name from its argv0 again.
        g_progname_set = false;
        return;
    }
    zv_str_ncpy(g_progname, name, sizeof(g_progname));
    g_progname_set = true;
}

// The result points into |path| and lives only as long as it does.
const char *zv_get_progname(const char *path) {
    if (path == nullptr)
        return nullptr;
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int zv_get_port_from_string(const char *text) {
    // Demanding a leading digit rejects signs and leading spaces as well as empty text. The text
    // "0" also gives 0, so callers cannot tell it from a failure.
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return 0;
    long value = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // Checked after each digit, so |value| never exceeds 655,359 and cannot overflow, however
        // long the digits run.
        if (value > 65535)
            return 0;
        p++;
    }
    if (*p != '\0' && *p != ':')
        return 0;
    return static_cast<int>(value);
}

int zv_getenv(const char *name, char **value) {
    if (name == nullptr || value == nullptr)
        return EINVAL;
    *value = nullptr;
    char buf[ZV_GETENV_MAX + 1];
    int rc = zv_process_getenv(name, buf, sizeof(buf));
    if (rc == EINVAL) /* not set */
        return 0;
    if (rc == 0) {
        *value = strdup(buf);
        rc = *value != nullptr ? 0 : ENOMEM;
    }
    if (rc != 0)
        report("failed extracting environment variable %s\n", name);
    return rc;
}

void zv_arg_to_utf8(void) {}

// The function-level try turns an exception into an error code, so none crosses the C interface.
int zv_add_argv_from_stdin(char ***argv, int *capacity, int *count) try {
    if (argv == nullptr || capacity == nullptr || count == nullptr || *count < 0)
        return EINVAL;
    if (!prepare(argv, capacity, *count, 32)) {
        zv_dbg("add_argv_from_stdin: out of memory, quitting");
        return ENOMEM;
    }
    char line[ZV_ARGV_BLOCK_SIZE];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        // This also covers a line of exactly 4,095 bytes: fgets returns its line end as a separate
        // piece, which becomes empty and is dropped.
        if (n == 0)
            continue;
        char *copy = strdup(line);
        if (copy == nullptr || !push(argv, capacity, count, copy)) {
            // A copy that push did not take belongs to nobody else. When strdup failed this frees
            // NULL, which does nothing.
            free(copy);
            zv_dbg("add_argv_from_stdin: out of memory, quitting");
            return ENOMEM;
        }
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int zv_add_argv_from_file(const char *path, char ***argv, int *capacity, int *count,
                          char ***storage) try {
    if (path == nullptr || argv == nullptr || capacity == nullptr || count == nullptr ||
        storage == nullptr || *count < 0)
        return EINVAL;
    // The array starts zeroed because blocks_used and zv_free_argv_from_storage both stop at the
    // first NULL.
    if (*storage == nullptr) {
        *storage = static_cast<char **>(calloc(ZV_ARGV_STORAGE_BLOCKS + 1, sizeof(char *)));
        if (*storage == nullptr)
            return ENOMEM;
    }
    if (!prepare(argv, capacity, *count, 64))
        return ENOMEM;
    argfile f;
    f.path = path;
    int rc = open_argfile(f);
    if (rc != 0)
        return rc;
    rc = read_arguments(f, *storage, argv, capacity, count);
    // The file is closed whether or not reading succeeded, and |rc| keeps the result of the
    // reading.
    if (zv_file_close(&f.fh) != 0)
        report("failed to close command file %s\n", path);
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}

int zv_make_argv_from_stdin(char ***argv, int *argc) {
    if (argv == nullptr || argc == nullptr || *argv == nullptr || *argc < 1)
        return EINVAL;
    keep_progname((*argv)[0]);
    char **v = nullptr;
    int cap = 0;
    int n = 0;
    // Entry 0 is the caller's own string, shared and not copied. Building in a local vector leaves
    // *argv untouched until everything has succeeded.
    if (!prepare(&v, &cap, 0, 32) || !push(&v, &cap, &n, (*argv)[0])) {
        free(v);
        return ENOMEM;
    }
    int rc = zv_add_argv_from_stdin(&v, &cap, &n);
    if (rc != 0) {
        // Starts at 1 because entry 0 belongs to the caller; the others are copies made by the
        // reader.
        for (int i = 1; i < n; i++)
            free(v[i]);
        free(v);
        return rc;
    }
    *argv = v;
    *argc = n;
    return 0;
}

int zv_make_argv_from_file(const char *path, char ***argv, int *argc, char ***storage) {
    if (path == nullptr || argv == nullptr || argc == nullptr || *argv == nullptr || *argc < 1 ||
        storage == nullptr)
        return EINVAL;
    keep_progname((*argv)[0]);
    char **v = nullptr;
    int cap = 0;
    int n = 0;
    if (!prepare(&v, &cap, 0, 64) || !push(&v, &cap, &n, (*argv)[0])) {
        free(v);
        return ENOMEM;
    }
    int rc = zv_add_argv_from_file(path, &v, &cap, &n, storage);
    if (rc != 0) {
        // Only the vector is freed. Its entries lie in blocks that stay in |*storage|, which the
        // caller must still release.
        free(v);
        return rc;
    }
    *argv = v;
    *argc = n;
    return 0;
}

int zv_make_srcs_from_stdin(char ***argv, int *argc) {
    if (argv == nullptr || argc == nullptr || *argc < 0 || (*argc > 0 && *argv == nullptr))
        return EINVAL;
    char **v = nullptr;
    int cap = 0;
    int n = 0;
    int rc = zv_add_argv_from_stdin(&v, &cap, &n);
    if (rc == 0 && n == 0) {
        report("no source file arguments.\n");
        rc = EINVAL;
    }
    // Appended last, so when this push fails the vector holds nothing but copies from standard
    // input, and the cleanup below can free every entry.
    if (rc == 0 && *argc >= 2 && !push(&v, &cap, &n, (*argv)[1])) {
        report("source file list overflow: len=%d args=%d\n", cap, n + 1);
        rc = -1;
    }
    if (rc != 0) {
        for (int i = 0; i < n; i++)
            free(v[i]);
        free(v);
        return rc;
    }
    *argv = v;
    *argc = n;
    return 0;
}

int zv_make_srcs_from_file(const char *path, char ***argv, int *argc, char ***storage) {
    if (path == nullptr || argv == nullptr || argc == nullptr || storage == nullptr)
        return EINVAL;
    if (*argv == nullptr || *argc < 1)
        return EINVAL;
    // With four old entries "prog a b dest", keep is 3: "prog a b" is copied, the sources read
    // follow, and "dest" is put back at the end.
    int keep = *argc - 1;
    int cap = initial_capacity(64, keep);
    char **v = copy_vector(*argv, keep, cap);
    if (v == nullptr) {
        report("failed to allocate source list\n");
        return ENOMEM;
    }
    int n = keep;
    bool from_stdin = strcmp(path, "-") == 0;
    int rc = from_stdin ? zv_add_argv_from_stdin(&v, &cap, &n)
                        : zv_add_argv_from_file(path, &v, &cap, &n, storage);
    // Entries from |keep| up to |got| came from the reader; those before it are the caller's and
    // must not be freed here.
    int got = n;
    if (rc == 0 && !push(&v, &cap, &n, (*argv)[*argc - 1])) {
        report("source list overflow: len=%d srcs=%d\n", cap, n + 1);
        rc = ENOBUFS;
    }
    if (rc != 0) {
        // Lines of standard input are separate heap copies, while arguments from a file point into
        // the storage and must not be passed to free.
        if (from_stdin)
            for (int i = keep; i < got; i++)
                free(v[i]);
        free(v);
        return rc;
    }
    *argv = v;
    *argc = n;
    return 0;
}

int zv_free_argv_from_storage(char ***storage) {
    if (storage == nullptr || *storage == nullptr)
        return 0;
    for (int i = 0; i < ZV_ARGV_STORAGE_BLOCKS && (*storage)[i] != nullptr; i++)
        free((*storage)[i]);
    free(*storage);
    *storage = nullptr;
    return 0;
}
