// Fuzz target for the meta collection reader: reads arbitrary bytes as a
// collection's TLV form, and checks that whatever it accepts writes back to a
// form that reads as the same collection, and that adding the bytes to an
// existing collection either adds every pair or nothing.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "zv_errors.h"
#include "zvmeta.h"

namespace {

using Pairs = std::map<std::string, std::string>;

Pairs pairs_of(zvmeta_coll_t *coll) {
    Pairs out;
    for (auto it = zv_hash_table_begin(coll); it.node != nullptr;
         it = zv_hash_table_iterator_next(it)) {
        auto *v = static_cast<const zvmeta_value_t *>(zv_hash_table_iterator_val(it));
        out[static_cast<const char *>(zv_hash_table_iterator_key(it))] =
            v->size != 0 ? std::string(static_cast<const char *>(v->data), v->size) : std::string();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // An exactly sized copy, so that any read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);

    zvmeta_coll_t *coll = nullptr;
    int rc = zvmeta_deserialize(buf.data(), buf.size(), 0, &coll);
    if (rc != 0) {
        if (coll != nullptr)
            abort(); // a failed read must not hand out a collection
        if (rc != EINVAL && rc != EFBIG && rc != ENOMEM)
            abort();
    } else {
        Pairs first = pairs_of(coll);
        std::vector<uint8_t> out(size * 2 + 64);
        size_t used = 0;
        int wrc;
        while ((wrc = zvmeta_serialize(out.data(), out.size(), &used, 0, coll)) == EBUFFER)
            out.resize(out.size() * 2);
        if (wrc != 0)
            abort();
        out.resize(used);
        zvmeta_coll_t *again = nullptr;
        if (zvmeta_deserialize(out.data(), out.size(), 0, &again) != 0)
            abort();
        if (pairs_of(again) != first)
            abort();
        zvmeta_coll_free(again);
    }

    // Into a collection that already holds a pair: all or nothing is added.
    zvmeta_coll_t *base = zvmeta_coll_alloc();
    zvmeta_value_t v = {const_cast<char *>("kept"), 4};
    zvmeta_coll_insert(base, "user.base", &v);
    int rc2 = zvmeta_coll_deserialize(base, buf.data(), buf.size());
    if ((rc2 == 0) != (rc == 0))
        abort();
    uint64_t expect = 1;
    if (rc == 0)
        expect = zv_hash_table_size(coll) + (zv_hash_table_find(coll, "user.base") ? 0 : 1);
    if (zv_hash_table_size(base) != expect)
        abort();
    zvmeta_coll_free(base);
    zvmeta_coll_free(coll);
    return 0;
}
