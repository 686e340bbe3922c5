/*
 * ovra_db_internal.h - what the node database's modules share and callers
 * never see: owners of the client's heap values, key building, atomic id
 * allocation, the schema-version driver and small conversions. C++ only.
 */
#ifndef OVRA_DB_INTERNAL_H
#define OVRA_DB_INTERNAL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ovra_db.h"
#include "zv_db.h"
#include "zv_db_internal.h"
#include "zv_db_reply.h"

namespace ovradb {

using zvdb::guarded;

/* Owns one heap text handed back by the client. */
class Text {
public:
    Text() = default;
    ~Text() { free(p_); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    /* The output slot for a client call; any previous text is freed first. */
    char **out() {
        free(p_);
        p_ = nullptr;
        return &p_;
    }
    const char *get() const { return p_; }
    bool null() const { return p_ == nullptr; }
    /* NULL, empty and "(NULL)" all count as no value. */
    bool absent() const { return !p_ || !*p_ || strcmp(p_, ZV_DB_NULL_TEXT) == 0; }
    std::string str() const { return p_ ? p_ : ""; }
    char *release() {
        char *q = p_;
        p_ = nullptr;
        return q;
    }

private:
    char *p_ = nullptr;
};

/* Owns an array of heap texts handed back by the client. */
class Texts {
public:
    Texts() = default;
    ~Texts() { zv_db_free_values(&v_, n_); }
    Texts(const Texts &) = delete;
    Texts &operator=(const Texts &) = delete;
    char ***out() {
        zv_db_free_values(&v_, n_);
        n_ = 0;
        return &v_;
    }
    size_t *count() { return &n_; }
    size_t size() const { return v_ ? n_ : 0; }
    const char *operator[](size_t i) const { return v_[i]; }
    char **data() { return v_; }
    /* Hands the array over to the caller (who frees it with its count). */
    char **release() {
        char **v = v_;
        v_ = nullptr;
        n_ = 0;
        return v;
    }

private:
    char **v_ = nullptr;
    size_t n_ = 0;
};

/* Owns an array of scores handed back by the client. */
class Scores {
public:
    Scores() = default;
    ~Scores() { zv_db_free_scores(&v_); }
    Scores(const Scores &) = delete;
    Scores &operator=(const Scores &) = delete;
    double **out() {
        zv_db_free_scores(&v_);
        return &v_;
    }
    double operator[](size_t i) const { return v_[i]; }

private:
    double *v_ = nullptr;
};

/* |prefix| followed by each part, each part preceded by ":". */
std::string key(std::string_view prefix, std::initializer_list<std::string_view> parts);

/* A heap copy of |s| (malloc), or NULL when memory runs out. */
char *dup(const std::string &s);

/* Stores a heap copy of |s| in |*out| when |out| is not NULL. ENOMEM when the copy fails. */
int hand(const std::string &s, char **out);

/* The current time in whole seconds. */
int64_t now_sec();

/* Decimal texts. */
std::string utext(unsigned long long v);
std::string itext(long long v);

/* Unsigned decimal value of |text|; false when it is not one (empty, sign, junk, overflow). */
bool parse_u64(const char *text, uint64_t *out);

/*
 * HMGET of |fields| of |hash| into |values| (one entry per field, NULL for
 * an absent one). Returns the client's result.
 */
int hmget(zv_db_ctx_t *ctx, const std::string &hash, std::initializer_list<const char *> fields,
          Texts &values);

/*
 * Atomic get-or-create of a numeric id kept as the score of |member| in the
 * sorted set |zset|: a missing member gets the next value of |counter| in
 * the same server-side step, so two writers never draw two ids for one
 * member. With |also| not empty the id is also added to that sorted set
 * (score = the id). Every key written is registered in the context's table
 * set. |*id| receives the decimal text. EINVAL for an empty id, in pipeline
 * mode, or for a failed script.
 */
int zset_id(zv_db_ctx_t *ctx, const std::string &zset, const std::string &member,
            const std::string &counter, const std::string &also, std::string *id);

/* The same for an id kept as the string value of |key|. */
int string_id(zv_db_ctx_t *ctx, const std::string &key, const std::string &counter,
              std::string *id);

/*
 * The same for an id kept in |field| of the hash |hash|; an empty field
 * value counts as none.
 */
int hash_id(zv_db_ctx_t *ctx, const std::string &hash, const std::string &field,
            const std::string &counter, std::string *id);

/* What a table's schema check needs to know (ovra_db_check_schema). */
struct SchemaSpec {
    const char *name;         /* log prefix, "ovra_db_admin" */
    const char *version_key;  /* "nv" */
    int legacy_db;            /* numbered database of schema 1, -1 for none */
    const char *legacy_mark;  /* key whose presence there marks schema 1 */
    const char *fresh;        /* version of a database without version key */
    unsigned current;         /* highest version the table knows */
    bool equal_number_strict; /* an old version equal as a number to the expected text: 22 */
    /* Converts the records of version |from| to |from| + 1; leaves the home database selected. */
    int (*step)(zv_db_ctx_t *ctx, unsigned from);
    /*
     * Key in the home database that held the version before |version_key|
     * existed (read when |version_key| is absent, before |fresh| applies);
     * NULL for none.
     */
    const char *home_legacy_key;
};

/*
 * The schema-version scheme shared by the tables: reads the stored version
 * (with the schema-1 lookup of tables that had a numbered database of their
 * own), writes it back when it is the expected one, and otherwise refuses
 * (migrate 0) or runs the steps one version at a time, writing the version
 * key after each. The home database is selected again before returning.
 */
int check_schema(zv_db_ctx_t *ctx, const SchemaSpec &spec, const char *expected, int migrate);

/*
 * Overwrites the heap text |*text| with zeros, frees it and clears the
 * pointer (for secrets and credentials); nothing for NULL.
 */
void free_secret(char **text);

/* Overwrites the text held by |t| with zeros (before |t| frees it). */
void wipe(const Text &t);

/* Escapes the glob characters of |text| for a server-side MATCH or KEYS pattern. */
std::string glob_escape(std::string_view text);

/* Exact copy of at most |limit| characters of |text|; false when it is longer. */
bool fits(const char *text, size_t limit);

} // namespace ovradb

#endif /* OVRA_DB_INTERNAL_H */
