// What a receiver's resume record claims, read as a test on the same host sees the file: the
// bytes of the item's data file complete from its start, and that file's name beside the target
// (the record's identity block, after its 64-byte fixed part and its encryption record). Tests
// that cut a transfer off wait for a claim, so the run after it has a part to go on from; tests
// that look at or change the part received find it through the record.
#ifndef ZVTEST_SUPPORT_RESUME_RECORD_H
#define ZVTEST_SUPPORT_RESUME_RECORD_H

#include <dirent.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zvtest {

struct RecordIdent {
    bool valid = false; // the record has an identity block
    uint64_t claims = 0;
    std::string data_name; // the data file's name beside the target ("": the target itself)
};

// The identity block of the record bytes |raw|.
inline RecordIdent record_ident(const std::string &raw) {
    RecordIdent r;
    auto u = [&raw](size_t at) { return static_cast<uint64_t>(static_cast<uint8_t>(raw[at])); };
    if (raw.size() < 64 || u(0) != 3)
        return r;
    const size_t at = 64 + (u(2) | u(3) << 8);
    if (raw.size() < at + 48 || raw.compare(at, 4, "ZVIP") != 0)
        return r;
    const size_t name = u(at + 6) | u(at + 7) << 8;
    if (raw.size() < at + 48 + name)
        return r;
    for (int i = 0; i < 8; i++)
        r.claims |= u(at + 8 + i) << (8 * i);
    r.data_name = raw.substr(at + 48, name);
    r.valid = true;
    return r;
}

// The bytes of a record for a source of |size| bytes claiming |claims| bytes of the data file
// |data_name| beside its target (device and inode 0: it vouches for no file); without
// |with_ident|, as an earlier version wrote records (the claim in the fixed part, no block).
inline std::string record_bytes(uint64_t size, uint64_t claims, const std::string &data_name,
                                bool with_ident = true) {
    std::string raw(64, '\0');
    auto put = [&raw](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            raw[at + i] = static_cast<char>(v >> (8 * i));
    };
    raw[0] = 3;
    put(8, size, 8);
    if (!with_ident) {
        put(16, claims, 8);
        return raw;
    }
    const size_t at = raw.size();
    raw += "ZVIP";
    raw.resize(at + 48, '\0');
    put(at + 4, 48 + data_name.size(), 2);
    put(at + 6, data_name.size(), 2);
    put(at + 8, claims, 8);
    return raw + data_name;
}

inline std::string read_record(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes the first resume record ("*.zevx") in |dir| claims; 0 without one (or a short one).
inline uint64_t record_claims(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    uint64_t claims = 0;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (!name.ends_with(".zevx"))
            continue;
        claims = record_ident(read_record(dir + "/" + name)).claims;
        break;
    }
    closedir(d);
    return claims;
}

// The path of the data file the record of |target| ("<target>.zevx") names: its in-progress
// file, or |target| itself for data written in place; "" without a record that names one.
inline std::string record_data_file(const std::string &target) {
    const RecordIdent r = record_ident(read_record(target + ".zevx"));
    if (!r.valid)
        return std::string();
    if (r.data_name.empty())
        return target;
    const size_t slash = target.rfind('/');
    return (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + r.data_name;
}

// The receiver's hidden in-progress files in |dir| (".zevpart." and 16 hexadecimal digits).
inline std::string hidden_in_progress(const std::string &dir) {
    std::string found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == 25 && name.starts_with(".zevpart."))
            found = dir + "/" + name;
    }
    closedir(d);
    return found;
}

// Whether |path| ends in |tail|; a |tail| that ends in "*" matches any last component that
// begins with what stands between its last "/" and the "*" ("/.zevpart.*": any hidden
// in-progress file, whose name the receiver draws).
inline bool path_ends_like(const std::string &path, const std::string &tail) {
    if (tail.empty())
        return false;
    if (tail.back() != '*')
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    const std::string head = tail.substr(0, tail.size() - 1);
    const size_t slash = head.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : head.substr(0, slash + 1);
    const std::string start = head.substr(dir.size());
    const size_t last = path.rfind('/');
    const std::string leaf = last == std::string::npos ? path : path.substr(last + 1);
    const std::string before = last == std::string::npos ? "" : path.substr(0, last + 1);
    return leaf.compare(0, start.size(), start) == 0 && before.size() >= dir.size() &&
           before.compare(before.size() - dir.size(), dir.size(), dir) == 0;
}

} // namespace zvtest

#endif // ZVTEST_SUPPORT_RESUME_RECORD_H
