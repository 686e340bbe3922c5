// Session TLV lists as tables in tests: expected entries written as (type,
// value bytes) rows, turned into the exact wire form a writer must produce,
// and lists read back into rows.
//
//   using namespace zvtest::tlv;
//   std::vector<E> want = {{80, be32(19)}, {81, str("x")}};
//   EXPECT_EQ(wire(want), Bytes(buf, buf + len));
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vrel_tlv.h"

namespace zvtest::tlv {

using Bytes = std::vector<uint8_t>;

// One entry: its type and value bytes.
struct E {
    uint16_t type;
    Bytes v;
    bool operator==(const E &o) const { return type == o.type && v == o.v; }
};

inline Bytes u8(uint8_t x) {
    return {x};
}
inline Bytes be16(uint16_t x) {
    return {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
}
inline Bytes be32(uint32_t x) {
    return {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
}
inline Bytes be64(uint64_t x) {
    Bytes b = be32(static_cast<uint32_t>(x >> 32));
    Bytes l = be32(static_cast<uint32_t>(x));
    b.insert(b.end(), l.begin(), l.end());
    return b;
}
// |s| with its terminating NUL.
inline Bytes str(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The wire form of |entries|, each with the header form a writer must choose: short for a type
// up to 127 with a value up to 253 bytes, long for every other.
inline Bytes wire(const std::vector<E> &entries) {
    Bytes out;
    for (const E &e : entries) {
        size_t n = e.v.size();
        if (e.type <= 127 && n <= 253) {
            out.push_back(static_cast<uint8_t>(e.type));
            out.push_back(static_cast<uint8_t>(n + 2));
        } else {
            out.push_back(static_cast<uint8_t>(0x80 | (e.type >> 8)));
            out.push_back(static_cast<uint8_t>(e.type));
            out.push_back(static_cast<uint8_t>((n + 4) >> 8));
            out.push_back(static_cast<uint8_t>(n + 4));
        }
        out.insert(out.end(), e.v.begin(), e.v.end());
    }
    return out;
}

// The entries of a list, in order (stops at the first malformed header).
inline std::vector<E> entries(const uint8_t *p, size_t len) {
    std::vector<E> out;
    const uint8_t *end = p + len;
    while (p < end) {
        uint16_t type = 0, vlen = 0;
        uint32_t total = tlv_peek(p, static_cast<uint32_t>(end - p), &type, &vlen);
        if (total == 0 || total > static_cast<size_t>(end - p))
            break;
        out.push_back({type, Bytes(p + total - vlen, p + total)});
        p += total;
    }
    return out;
}

inline std::vector<uint16_t> types(const std::vector<E> &es) {
    std::vector<uint16_t> t;
    for (const E &e : es)
        t.push_back(e.type);
    return t;
}

} // namespace zvtest::tlv
