/*
 * ovra_db_internal.cpp - helpers shared by the node database's modules.
 */
#include "ovra_db_internal.h"

#include <errno.h>
#include <time.h>

#include <openssl/crypto.h>

#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_script.h"
#include "zv_log.h"

namespace ovradb {

namespace {

// Get-or-create of an id kept as a member's score. KEYS: the sorted set,
// the counter, the registry set ("" for none), an extra sorted set of ids
// ("" for none). ARGV: the member. One step on the server, so concurrent
// writers see either the old id or the one just created.
constexpr const char *kZsetIdScript =
    "local s = redis.call('ZSCORE', KEYS[1], ARGV[1])\n"
    "if not s then\n"
    "  s = string.format('%.0f', redis.call('INCR', KEYS[2]))\n"
    "  redis.call('ZADD', KEYS[1], s, ARGV[1])\n"
    "  if KEYS[3] ~= '' then redis.call('SADD', KEYS[3], KEYS[1], KEYS[2]) end\n"
    "else\n"
    "  s = string.format('%.0f', tonumber(s))\n"
    "end\n"
    "if KEYS[4] ~= '' then\n"
    "  redis.call('ZADD', KEYS[4], s, s)\n"
    "  if KEYS[3] ~= '' then redis.call('SADD', KEYS[3], KEYS[4]) end\n"
    "end\n"
    "return tostring(s)\n";

// Get-or-create of an id kept as a string value. KEYS: the key, the
// counter, the registry set ("" for none).
constexpr const char *kStringIdScript =
    "local v = redis.call('GET', KEYS[1])\n"
    "if not v then\n"
    "  v = string.format('%.0f', redis.call('INCR', KEYS[2]))\n"
    "  redis.call('SET', KEYS[1], v)\n"
    "  if KEYS[3] ~= '' then redis.call('SADD', KEYS[3], KEYS[1], KEYS[2]) end\n"
    "end\n"
    "return v\n";

// Get-or-create of an id kept in a hash field. KEYS: the hash, the
// counter, the registry set ("" for none). ARGV: the field.
constexpr const char *kHashIdScript =
    "local v = redis.call('HGET', KEYS[1], ARGV[1])\n"
    "if not v or v == '' then\n"
    "  v = string.format('%.0f', redis.call('INCR', KEYS[2]))\n"
    "  redis.call('HSET', KEYS[1], ARGV[1], v)\n"
    "  if KEYS[3] ~= '' then redis.call('SADD', KEYS[3], KEYS[1], KEYS[2]) end\n"
    "end\n"
    "return v\n";

// The text of a script's string or integer reply.
int reply_text(zv_db_reply_t *r, std::string *out) {
    // A null reply counts as a failure even though the call itself reported success.
    if (!r)
        return EINVAL;
    // For a string reply |value| is the byte length of |data|; for an integer reply it is the
    // number itself.
    if (r->type == ZV_DB_REPLY_STRING && r->data)
        *out = std::string(static_cast<const char *>(r->data), r->value);
    else if (r->type == ZV_DB_REPLY_INTEGER)
        *out = std::to_string(static_cast<unsigned long long>(r->value));
    else
        return EINVAL;
    return out->empty() ? EINVAL : 0;
}

// The registry set of the context's current table, "" when it has none.
std::string registry(const zv_db_ctx_t *ctx) {
    // The scripts compare this key with '' before SADD, so a context without a table still gets
    // its id and only skips the registration.
    return ctx->table > 0 ? std::string(ctx->table_set_key) : std::string();
}

} // namespace

// For example, key("yr", {"12", "3"}) gives "yr:12:3". Parts are copied as they stand, so a part
// that contains ":" looks like two parts.
std::string key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    std::string k(prefix);
    for (std::string_view p : parts) {
        k += ':';
        k += p;
    }
    return k;
}

char *dup(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int hand(const std::string &s, char **out) {
    if (!out)
        return 0;
    *out = dup(s);
    return *out ? 0 : ENOMEM;
}

int64_t now_sec() {
    return static_cast<int64_t>(time(nullptr));
}

std::string utext(unsigned long long v) {
    return std::to_string(v);
}

std::string itext(long long v) {
    return std::to_string(v);
}

bool parse_u64(const char *text, uint64_t *out) {
    // strtoull skips leading blanks and accepts a sign, turning "-1" into the largest value, so
    // the first character must be a digit.
    if (!text || *text < '0' || *text > '9')
        return false;
    // strtoull leaves errno alone on success, so a stale value would otherwise be mistaken for an
    // overflow.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // Conversion stops at the first character that is no digit: "12x" leaves |end| at 'x' and is
    // refused, with |*out| untouched.
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

int hmget(zv_db_ctx_t *ctx, const std::string &hash, std::initializer_list<const char *> fields,
          Texts &values) {
    std::vector<const char *> f(fields);
    int rc = zv_db_hash_amget(ctx, hash.c_str(), f.data(), f.size(), values.out(), values.count());
    // Callers index |values| by the position of a field in |fields|, so a reply of another length
    // is refused.
    if (rc == 0 && values.size() != f.size())
        return EINVAL;
    return rc;
}

// With the counter at 7, an unknown member makes INCR return 8, is stored with score 8 and yields
// "8"; later calls read "8" back and leave the counter alone. The script adds the id to |also| on
// both paths, so an older member missing from that set is added too.
int zset_id(zv_db_ctx_t *ctx, const std::string &zset, const std::string &member,
            const std::string &counter, const std::string &also, std::string *id) {
    // The id is taken from the script's reply at once, which a queued command could not deliver.
    if (!ctx || zvdb::pipelined(ctx))
        return EINVAL;
    const std::string reg = registry(ctx);
    zv_db_reply_t *r = nullptr;
    // The numbers 4 and 1 tell the script how many of the following texts are KEYS and how many
    // are ARGV; change them together with the list.
    int rc = zv_db_eval(ctx, kZsetIdScript, &r, 4, 1, zset.c_str(), counter.c_str(), reg.c_str(),
                        also.c_str(), member.c_str());
    if (rc == 0)
        rc = reply_text(r, id);
    zv_db_free_reply(&r);
    return rc;
}

// A key that exists with an empty value counts as found by the script, so reply_text turns it into
// EINVAL and no new id is drawn. hash_id differs here: its script replaces an empty field.
int string_id(zv_db_ctx_t *ctx, const std::string &k, const std::string &counter, std::string *id) {
    if (!ctx || zvdb::pipelined(ctx))
        return EINVAL;
    const std::string reg = registry(ctx);
    zv_db_reply_t *r = nullptr;
    int rc = zv_db_eval(ctx, kStringIdScript, &r, 3, 0, k.c_str(), counter.c_str(), reg.c_str());
    if (rc == 0)
        rc = reply_text(r, id);
    zv_db_free_reply(&r);
    return rc;
}

int hash_id(zv_db_ctx_t *ctx, const std::string &hash, const std::string &field,
            const std::string &counter, std::string *id) {
    if (!ctx || zvdb::pipelined(ctx))
        return EINVAL;
    const std::string reg = registry(ctx);
    zv_db_reply_t *r = nullptr;
    int rc = zv_db_eval(ctx, kHashIdScript, &r, 3, 1, hash.c_str(), counter.c_str(), reg.c_str(),
                        field.c_str());
    if (rc == 0)
        rc = reply_text(r, id);
    zv_db_free_reply(&r);
    return rc;
}

namespace {

// Reads the stored version of a table (see check_schema).
int stored_version(zv_db_ctx_t *ctx, const SchemaSpec &spec, int home, std::string *version) {
    Text v;
    int rc = zv_db_get(ctx, spec.version_key, v.out());
    if (rc != 0)
        return rc;
    if (!v.null()) {
        *version = v.str();
        return 0;
    }
    // The older key in the home database takes precedence over anything in the numbered database.
    if (spec.home_legacy_key) {
        if ((rc = zv_db_get(ctx, spec.home_legacy_key, v.out())) != 0)
            return rc;
        if (!v.null()) {
            *version = v.str();
            return 0;
        }
    }
    if (spec.legacy_db < 0) {
        *version = spec.fresh;
        return 0;
    }
    // From here on the context points at the legacy database, so every path below must reach the
    // select that returns to |home|.
    if ((rc = zv_db_select_db(ctx, spec.legacy_db)) != 0)
        return rc;
    rc = zv_db_get(ctx, spec.version_key, v.out());
    if (rc == 0 && !v.null()) {
        *version = v.str();
    } else if (rc == 0) {
        // No version key there either: the mark alone decides, its presence meaning version "1"
        // and its absence |fresh|.
        int exists = 0;
        rc = zv_db_exists(ctx, spec.legacy_mark, &exists);
        if (rc == 0)
            *version = exists ? "1" : spec.fresh;
    }
    // Runs after a failed read as well; the read's error takes precedence over one from switching
    // back.
    int back = zv_db_select_db(ctx, home);
    return rc != 0 ? rc : back;
}

int check_schema_at_home(zv_db_ctx_t *ctx, const SchemaSpec &spec, const char *expected,
                         int migrate, int home) {
    std::string stored;
    int rc = stored_version(ctx, spec, home, &stored);
    if (rc != 0)
        return rc;
    // The comparison is on text. Writing the key back also stores it in the home database when the
    // version was only inferred or came from a legacy location.
    if (stored == expected)
        return zv_db_set(ctx, spec.version_key, expected);
    zv_err("%s: encountered conflicting schema version='%s', expected='%s'", spec.name,
           stored.c_str(), expected);
    if (!migrate)
        return EINVAL;
    if (zv_dbg_level() > 0)
        zv_dbg("%s: attempting to update schema to version='%s'", spec.name, expected);
    // Text without leading digits becomes 0, which the range check below rejects.
    const unsigned long long have = strtoull(stored.c_str(), nullptr, 10);
    const unsigned long long want = strtoull(expected, nullptr, 10);
    if (want < have) {
        zv_err("%s: unable to update schema from version='%s' to expected='%s'", spec.name,
               stored.c_str(), expected);
        return EINVAL;
    }
    if (have < 1 || have > spec.current) {
        zv_err("%s: encountered invalid schema version='%s'", spec.name, stored.c_str());
        return EINVAL;
    }
    if (spec.equal_number_strict && have == want && have < spec.current)
        return EINVAL;
    // Stored "2" with expected "4" runs step(2), writes "3", runs step(3) and writes "4". Because
    // the version is written after each step, a run that fails in step(3) resumes there, not at
    // step(2).
    for (unsigned long long v = have; v < spec.current && v < want; ++v) {
        if ((rc = spec.step(ctx, static_cast<unsigned>(v))) != 0)
            return rc;
        // The version key belongs in the home database, so that is selected again before the
        // write, whatever the step left selected.
        if ((rc = zv_db_select_db(ctx, home)) != 0)
            return rc;
        const std::string next = utext(v + 1);
        if ((rc = zv_db_set(ctx, spec.version_key, next.c_str())) != 0)
            return rc;
        if (zv_dbg_level() > 0)
            zv_dbg("%s: updated schema to version='%s'", spec.name, next.c_str());
    }
    // Stores the exact expected text, which matters when it equals the stored version as a number
    // but not as text.
    return zv_db_set(ctx, spec.version_key, expected);
}

} // namespace

int check_schema(zv_db_ctx_t *ctx, const SchemaSpec &spec, const char *expected, int migrate) {
    if (!ctx || !expected)
        return EINVAL;
    return guarded([&] {
        // Taken before anything switches databases, as |ctx->db| is the only record of where the
        // caller was.
        const int home = ctx->db;
        int rc = check_schema_at_home(ctx, spec, expected, migrate, home);
        int back = zv_db_select_db(ctx, home);
        return rc != 0 ? rc : back;
    });
}

void free_secret(char **text) {
    if (!text || !*text)
        return;
    // OPENSSL_cleanse is not optimized away, as a plain memset just before free could be. The
    // length comes from strlen, so the text must be zero-terminated.
    OPENSSL_cleanse(*text, strlen(*text));
    free(*text);
    *text = nullptr;
}

void wipe(const Text &t) {
    // Afterwards |t| still holds its block but reads as an empty text, not as null.
    if (t.get())
        OPENSSL_cleanse(const_cast<char *>(t.get()), strlen(t.get()));
}

std::string glob_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // For example, "a*b" becomes "a\*b". The backslash is escaped too, or it would act on the
        // character after it.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

bool fits(const char *text, size_t limit) {
    // Looks at no more than |limit| + 1 characters: with limit 3, "abc" measures 3 and passes,
    // while "abcd" measures 4 and fails. NULL fails.
    return text && strnlen(text, limit + 1) <= limit;
}

} // namespace ovradb
