/*
 * zv_db_reply.cpp - release of returned values, absent-value helpers and
 * the conversions of server replies into plain values.
 */
#include "zv_db_reply.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The reader's buffer is the library's own string type, whose header has no C++ linkage block.
extern "C" {
#include <hiredis/sds.h>
}

#include "zv_db_internal.h"
#include "zv_log.h"

namespace zvdb {

namespace {

// The client library reserves an array reply's table from the count in its
// header, before a single element has arrived, and gives every element a
// record of its own: a dozen bytes from the server (or from anything on the
// way) could have it reserve gigabytes, and four bytes per element (":1\r\n")
// make it hold 72. The replies this client asks for stay far below the bound.
redisReplyObjectFunctions g_library;

// What an allocation of |n| bytes takes from the heap: the allocator rounds
// it up to 16 bytes and keeps a record of 16 beside it.
constexpr uint64_t held(uint64_t n) {
    return (n + 15) / 16 * 16 + 16;
}

// What the reply being read holds so far. Arrays nest, and each header
// reserves its own table: the bound holds for the reply as a whole, or eight
// headers of 11 bytes reserve a gigabyte. A reply is read on one thread from
// its first header to its last element (the library's reader runs inside the
// call that waits for it), so the count lives with the thread.
struct ReplyBudget {
    const void *root = nullptr; // the reply's outermost array
    int64_t elements = 0;       // elements announced by its arrays
    uint64_t bytes = 0;         // its records, the arrays' tables and the texts
};
thread_local ReplyBudget t_budget;

// Counts an object of the reply that |task| reads, announcing |elements|
// more elements and holding |bytes|; false (logged) when the reply would go
// past a bound. A reply's outermost value starts the count, whether it is an
// array or a value of its own. |commit| false only asks: the count stays.
bool charge(const redisReadTask *task, int64_t elements, uint64_t bytes, bool commit = true) {
    const redisReadTask *root = task;
    while (root->parent != nullptr)
        root = root->parent;
    ReplyBudget base; // an outermost value starts a reply
    if (task->parent != nullptr) {
        if (root->obj == nullptr || root->obj != t_budget.root) {
            zv_err("key-value server sent an element outside the reply being counted; reply "
                   "refused");
            return false;
        }
        base = t_budget;
    }
    const int64_t total = base.elements + elements;
    const uint64_t sum = base.bytes + bytes;
    if (total > kMaxReplyElements) {
        zv_err("key-value server announced %lld elements in the arrays of one reply (at most %d "
               "taken); reply refused",
               static_cast<long long>(total), kMaxReplyElements);
        return false;
    }
    if (sum > kMaxReplyBytes) {
        zv_err("key-value server's reply would hold %llu bytes (at most %llu); reply refused",
               static_cast<unsigned long long>(sum),
               static_cast<unsigned long long>(kMaxReplyBytes));
        return false;
    }
    if (commit) {
        t_budget = base;
        t_budget.elements = total;
        t_budget.bytes = sum;
    }
    return true;
}

// What a text of |len| bytes holds once made: its record and its copy, terminated. A length past
// the bound counts as just past it (what the log says is the announced length).
uint64_t text_bytes(uint64_t len) {
    return len > kMaxReplyBytes ? kMaxReplyBytes + 1 : held(sizeof(redisReply)) + held(len + 1);
}

void *create_bounded_array(const redisReadTask *task, int elements) {
    if (elements < 0 || elements > kMaxReplyElements) {
        zv_err("key-value server announced an array of %d elements (at most %d taken); reply "
               "refused",
               elements, kMaxReplyElements);
        return nullptr;
    }
    int depth = 1;
    for (const redisReadTask *up = task->parent; up != nullptr; up = up->parent)
        depth++;
    if (depth > kMaxReplyDepth) {
        zv_err("key-value server nested arrays %d deep (at most %d taken); reply refused", depth,
               kMaxReplyDepth);
        return nullptr;
    }
    const uint64_t table =
        elements > 0 ? held(static_cast<uint64_t>(elements) * sizeof(redisReply *)) : 0;
    if (!charge(task, elements, held(sizeof(redisReply)) + table))
        return nullptr;
    void *obj = g_library.createArray(task, elements);
    if (obj != nullptr && task->parent == nullptr)
        t_budget.root = obj;
    return obj;
}

// The elements: each a record, a text with the bytes it copies.
void *create_bounded_string(const redisReadTask *task, char *str, size_t len) {
    return charge(task, 0, text_bytes(len)) ? g_library.createString(task, str, len) : nullptr;
}

void *create_bounded_integer(const redisReadTask *task, long long value) {
    return charge(task, 0, held(sizeof(redisReply))) ? g_library.createInteger(task, value)
                                                     : nullptr;
}

void *create_bounded_nil(const redisReadTask *task) {
    return charge(task, 0, held(sizeof(redisReply))) ? g_library.createNil(task) : nullptr;
}

// The end of the line that starts at |p| (its "\r\n"), or NULL while it has not arrived.
const char *line_end(const char *p, const char *end) {
    for (; p + 1 < end; p++)
        if (p[0] == '\r' && p[1] == '\n')
            return p;
    return nullptr;
}

// The length a text's header announces, from |p| up to |eol|. The library has read the header
// before the text waits, and refused one that is not a length: what waits is digits (a nil, -1,
// never waits). Anything else is not judged here (false); a length past 64 bits reads as the
// largest.
bool bulk_length(const char *p, const char *eol, uint64_t *len) {
    uint64_t v = 0;
    for (; p < eol; p++) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    *len = v;
    return true;
}

// Fails the reply |r| is reading as the library fails one it cannot hold: out of memory, the
// part made so far and the input freed, nothing more taken from the link.
void refuse(redisReader *r) {
    if (r->reply != nullptr && r->fn != nullptr && r->fn->freeObject != nullptr)
        r->fn->freeObject(r->reply);
    r->reply = nullptr;
    sdsfree(r->buf);
    r->buf = nullptr;
    r->pos = r->len = 0;
    r->ridx = -1;
    r->err = REDIS_ERR_OOM;
    snprintf(r->errstr, sizeof(r->errstr), "%s", "Out of memory");
}

redisReplyObjectFunctions bounded_functions(const redisReplyObjectFunctions *library) {
    g_library = *library;
    redisReplyObjectFunctions table = *library;
    table.createArray = create_bounded_array;
    table.createString = create_bounded_string;
    table.createInteger = create_bounded_integer;
    table.createNil = create_bounded_nil;
    return table;
}

// Converts one array element into an owned text; EUNIMPL for a nested array
// or an error, ENOMEM.
int element_text(redisReply *e, char **text, uint64_t *size) {
    switch (e->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        *text = e->str;
        *size = e->len;
        e->str = nullptr; // taken over: the reply no longer frees it
        return 0;
    case REDIS_REPLY_INTEGER: {
        char buf[32];
        int n = snprintf(buf, sizeof(buf), "%lld", e->integer);
        *text = strdup(buf);
        *size = static_cast<uint64_t>(n);
        return *text ? 0 : ENOMEM;
    }
    case REDIS_REPLY_NIL:
        *text = nullptr;
        *size = 0;
        return 0;
    default:
        return EUNIMPL;
    }
}

void free_texts(char **texts, size_t n) {
    if (!texts)
        return;
    for (size_t i = 0; i < n; ++i)
        free(texts[i]);
    free(texts);
}

} // namespace

void bound_reader(redisReader *reader) {
    if (!reader || !reader->fn)
        return;
    static redisReplyObjectFunctions table = bounded_functions(reader->fn);
    reader->fn = &table;
}

bool pending_within_bound(redisReader *r) {
    if (r == nullptr || r->err != 0 || r->ridx < 0 || r->buf == nullptr || r->pos >= r->len)
        return true;
    const redisReadTask *task = &r->rstack[r->ridx];
    const char *p = r->buf + r->pos;
    const char *end = r->buf + r->len;
    // A line or a header not ended yet holds what arrived of it.
    uint64_t bytes = r->len - r->pos;
    const char *eol = task->type == REDIS_REPLY_STRING ? line_end(p, end) : nullptr;
    if (eol != nullptr) {
        // A text's header: the reader would buffer every byte it announces before making it.
        uint64_t len = 0;
        if (!bulk_length(p, eol, &len))
            return true;
        if (!charge(task, 0, text_bytes(len), false)) {
            zv_err("key-value server announced a text of %llu bytes; reply refused before the "
                   "text arrived",
                   static_cast<unsigned long long>(len));
            refuse(r);
            return false;
        }
        return true;
    }
    if (!charge(task, 0, bytes, false)) {
        zv_err("key-value server sent %llu bytes of one line; reply refused",
               static_cast<unsigned long long>(bytes));
        refuse(r);
        return false;
    }
    return true;
}

int get_reply(redisContext *link, void **reply) {
    void *got = nullptr;
    if (redisGetReplyFromReader(link, &got) != REDIS_OK)
        return REDIS_ERR;
    if (got == nullptr && (link->flags & REDIS_BLOCK)) {
        for (int done = 0; !done;)
            if (redisBufferWrite(link, &done) != REDIS_OK)
                return REDIS_ERR;
        // What the reader holds is judged before each read of the link.
        while (got == nullptr) {
            if (!pending_within_bound(link->reader)) {
                (void)redisGetReplyFromReader(link, &got); // the link takes the reader's error
                return REDIS_ERR;
            }
            if (redisBufferRead(link) != REDIS_OK ||
                redisGetReplyFromReader(link, &got) != REDIS_OK)
                return REDIS_ERR;
        }
    }
    if (reply != nullptr)
        *reply = got;
    else if (got != nullptr)
        freeReplyObject(got);
    return REDIS_OK;
}

char *take_text(redisReply *r, uint64_t *size) {
    if (size)
        *size = 0;
    if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS))
        return nullptr;
    char *text = r->str;
    if (size)
        *size = r->len;
    r->str = nullptr;
    return text;
}

int to_value_list(redisReply *r, char ***values, uint64_t **sizes, size_t *count) {
    if (!r || r->type != REDIS_REPLY_ARRAY)
        return EINVAL;
    const size_t n = r->elements;
    if (n == 0) {
        *values = nullptr;
        if (sizes)
            *sizes = nullptr;
        *count = 0;
        return 0;
    }
    char **texts = static_cast<char **>(calloc(n, sizeof(char *)));
    uint64_t *lens = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
    if (!texts || !lens) {
        free(texts);
        free(lens);
        return ENOMEM;
    }
    for (size_t i = 0; i < n; ++i) {
        int rc = element_text(r->element[i], &texts[i], &lens[i]);
        if (rc != 0) {
            free_texts(texts, i);
            free(lens);
            return rc;
        }
    }
    *values = texts;
    if (sizes)
        *sizes = lens;
    else
        free(lens);
    *count = n;
    return 0;
}

int to_field_values(redisReply *r, char ***fields, char ***values, uint64_t **sizes,
                    size_t *count) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0)
        return EINVAL;
    const size_t n = r->elements / 2;
    if (n == 0) {
        *fields = nullptr;
        *values = nullptr;
        if (sizes)
            *sizes = nullptr;
        *count = 0;
        return 0;
    }
    char **f = static_cast<char **>(calloc(n, sizeof(char *)));
    char **v = static_cast<char **>(calloc(n, sizeof(char *)));
    uint64_t *lens = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
    if (!f || !v || !lens) {
        free(f);
        free(v);
        free(lens);
        return ENOMEM;
    }
    for (size_t i = 0; i < n; ++i) {
        uint64_t flen = 0;
        int rc = element_text(r->element[2 * i], &f[i], &flen);
        if (rc == 0)
            rc = element_text(r->element[2 * i + 1], &v[i], &lens[i]);
        if (rc != 0) {
            free_texts(f, i + 1);
            free_texts(v, i + 1);
            free(lens);
            return rc;
        }
    }
    *fields = f;
    *values = v;
    if (sizes)
        *sizes = lens;
    else
        free(lens);
    *count = n;
    return 0;
}

int to_member_scores(redisReply *r, char ***members, double **scores, size_t *count) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0)
        return EINVAL;
    const size_t n = r->elements / 2;
    if (n == 0) {
        *members = nullptr;
        *scores = nullptr;
        *count = 0;
        return 0;
    }
    char **m = static_cast<char **>(calloc(n, sizeof(char *)));
    double *s = static_cast<double *>(calloc(n, sizeof(double)));
    if (!m || !s) {
        free(m);
        free(s);
        return ENOMEM;
    }
    for (size_t i = 0; i < n; ++i) {
        uint64_t len = 0;
        int rc = element_text(r->element[2 * i], &m[i], &len);
        redisReply *score = r->element[2 * i + 1];
        if (rc == 0 && score->type != REDIS_REPLY_STRING)
            rc = EUNIMPL;
        if (rc != 0) {
            free_texts(m, i + 1);
            free(s);
            return rc;
        }
        s[i] = strtod(score->str, nullptr);
    }
    *members = m;
    *scores = s;
    *count = n;
    return 0;
}

int scan_cursor(redisReply *r, uint64_t *cursor) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING)
        return EINVAL;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(r->element[0]->str, &end, 10);
    if (errno != 0 || end == r->element[0]->str || *end != '\0')
        return EINVAL;
    *cursor = v;
    return 0;
}

NumText utext(unsigned long long v) {
    NumText t;
    snprintf(t.s, sizeof(t.s), "%llu", v);
    return t;
}

NumText itext(long long v) {
    NumText t;
    snprintf(t.s, sizeof(t.s), "%lld", v);
    return t;
}

NumText index_text(size_t index, int from_tail) {
    NumText t;
    snprintf(t.s, sizeof(t.s), "%s%zu", index != 0 && from_tail ? "-" : "", index);
    return t;
}

NumText bound_text(int option, double value, bool lower) {
    NumText t;
    if (option == 2)
        snprintf(t.s, sizeof(t.s), "%s", lower ? "-inf" : "+inf");
    else
        snprintf(t.s, sizeof(t.s), option == 1 ? "(%f" : "%f", value);
    return t;
}

} // namespace zvdb

extern "C" {

void zv_db_free_value(char **value) {
    if (!value)
        return;
    free(*value);
    *value = nullptr;
}

void zv_db_free_values(char ***values, size_t count) {
    if (!values)
        return;
    zvdb::free_texts(*values, *values ? count : 0);
    *values = nullptr;
}

void zv_db_free_sizes(uint64_t **sizes) {
    if (!sizes)
        return;
    free(*sizes);
    *sizes = nullptr;
}

void zv_db_free_scores(double **scores) {
    if (!scores)
        return;
    free(*scores);
    *scores = nullptr;
}

const char *zv_db_null_proof(const char *text) {
    return text ? text : ZV_DB_NULL_TEXT;
}

int zv_db_is_null(const char *text) {
    return !text || strcmp(text, ZV_DB_NULL_TEXT) == 0;
}

int zv_db_check_value(const char *value) {
    return value != nullptr;
}

int zv_db_check_values(char *const *values, size_t count) {
    if (!values)
        return count == 0;
    for (size_t i = 0; i < count; ++i)
        if (!values[i])
            return 0;
    return 1;
}

int zv_db_check_values_soft(char *const *values, size_t count) {
    if (!values)
        return count == 0;
    for (size_t i = 0; i < count; ++i)
        if (values[i])
            return 1;
    return 0;
}

int zv_db_check_sizes(const uint64_t *sizes) {
    return sizes != nullptr;
}

int zv_db_check_scores(const double *scores) {
    return scores != nullptr;
}

} // extern "C"
