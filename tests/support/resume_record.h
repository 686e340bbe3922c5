// What a receiver's resume record claims, read as a test on the same host sees the file: the
// bytes of the partial file complete from its start (the record's little-endian field at offset
// 16). Tests that cut a transfer off wait for a claim, so the run after it has a part to go on
// from.
#ifndef ZVTEST_SUPPORT_RESUME_RECORD_H
#define ZVTEST_SUPPORT_RESUME_RECORD_H

#include <dirent.h>
#include <stdint.h>

#include <fstream>
#include <string>

namespace zvtest {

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
        std::ifstream in(dir + "/" + name, std::ios::binary);
        unsigned char raw[64];
        if (in.read(reinterpret_cast<char *>(raw), sizeof(raw)))
            for (int i = 0; i < 8; i++)
                claims |= static_cast<uint64_t>(raw[16 + i]) << (8 * i);
        break;
    }
    closedir(d);
    return claims;
}

} // namespace zvtest

#endif // ZVTEST_SUPPORT_RESUME_RECORD_H
