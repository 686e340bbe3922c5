/*
 * ovra_db.cpp - the node database core: opening from the server options,
 * schema-checked opening, conversions and prefix operations.
 */
#include "ovra_db.h"

#include <errno.h>
#include <float.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>

#include "ovra_db_internal.h"
#include "uac_cache.h"
#include "zv_db_control.h"
#include "zv_db_keys.h"
#include "zv_db_server.h"
#include "zv_db_set.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_thread.h"

using namespace ovradb;

namespace {

// The node's database settings, copied out of the server option set.
struct Options {
    // Only ZV_DB_TYPE_REDIS gets a password lookup and may have a server started for it; other
    // types are just opened and retried.
    int type = 0;
    // Copies, so they do not depend on the option set after read_options returns. A null option
    // becomes an empty string, which open_new takes as "not set" for dir and bind.
    std::string host, dir, bind;
    int port = 0;
    int64_t budget = 0; // db_connection_timeout, whole seconds
};

int read_options(const char *name, Options *o) {
    zv_uac_server_option_set_t *s = nullptr;
    int rc = zv_get_server_option_set(&s);
    // Success without an option set is turned into an error here, because the code below
    // dereferences s.
    if (rc == 0 && !s)
        rc = EINVAL;
    if (rc != 0) {
        zv_err("%s: could not retrieve DB options, errno=%d", name, rc);
        return rc;
    }
    o->type = s->db_type;
    o->host = s->db_host ? s->db_host : "";
    o->port = static_cast<int>(s->db_port);
    o->dir = s->db_dir ? s->db_dir : "";
    o->bind = s->db_bind_ip_address ? s->db_bind_ip_address : "";
    // Fractions of a second are dropped, so 2.9 seconds gives 2, and a negative timeout gives 0.
    o->budget = s->db_connection_timeout.tv_sec > 0 ? s->db_connection_timeout.tv_sec : 0;
    return 0;
}

// 36 while the server reports that it is loading its data, else 60.
int unreachable_code(zv_db_ctx_t *ctx) {
    // A null context or a failed loading query falls through to ETIMEDOUT. The numbers behind
    // these names depend on the platform: 36 and 60 are the macOS values, while Linux has 115 and
    // 110, so compare against the names.
    int loading = 0;
    if (ctx && zv_db_is_loading(ctx, &loading) == 0 && loading)
        return EINPROGRESS;
    return ETIMEDOUT;
}

void sleep_second() {
    zv_thread_sleep(1000);
}

// Restores the link of a held context within the budget.
int recheck(zv_db_ctx_t *ctx, const char *name, const char *spec, int64_t budget) {
    // A healthy link costs one ping. Otherwise one reconnect is tried at once, before any waiting,
    // and it counts only if a ping then succeeds.
    if (zv_db_ping(ctx) == 0)
        return 0;
    if (zv_db_reconnect(ctx) == 0 && zv_db_ping(ctx) == 0)
        return 0;
    // Each round sleeps a second and pings before reconnecting, since the link may have come back
    // by itself. A budget of 3 gives up to three rounds, and 0 gives none. Time spent inside the
    // calls is not counted against the budget.
    for (int64_t round = 0; round < budget; ++round) {
        if (zv_dbg_level() > 0)
            zv_dbg("%s: attempting to reconnect to DB with spec='%s'...", name, spec);
        sleep_second();
        if (zv_db_ping(ctx) == 0)
            return 0;
        if (zv_db_reconnect(ctx) == 0 && zv_db_ping(ctx) == 0)
            return 0;
    }
    // The context is left open on failure; it still belongs to the caller, who can try again with
    // it later.
    int rc = unreachable_code(ctx);
    zv_err("%s: could not reconnect to DB with spec='%s', errno=%d", name, spec, rc);
    return rc;
}

// Opens a context with the node's password for the server's type and port.
int open_link(const Options &o, const char *spec, const char *name, int flags, zv_db_ctx_t **out) {
    // Starts as an empty string, which is passed to zv_db_open as a null password. That covers
    // other server types as well as a Redis server with no password set.
    char password[ZV_DB_PASSWORD_SIZE] = {0};
    if (o.type == ZV_DB_TYPE_REDIS) {
        int rc = zv_db_get_password("redis", o.port, password, sizeof(password));
        if (rc != 0) {
            zv_err("%s: could not read the DB password, errno=%d", name, rc);
            return rc;
        }
    }
    zv_db_ctx_t *ctx = nullptr;
    int rc = zv_db_open(spec, password[0] ? password : nullptr, name,
                        flags | ZV_DB_OPEN_THREADSAFE | ZV_DB_OPEN_LOGGING, &ctx);
    memset(password, 0, sizeof(password));
    if (rc != 0) {
        // A failed open may still have produced a context. It is closed here, and the output is
        // written only on success, so callers retrying in a loop do not pile up contexts.
        if (ctx)
            zv_db_close(ctx);
        return rc;
    }
    *out = ctx;
    return 0;
}

// Steps 5 to 10 of an open without a usable held context.
int open_new(const Options &o, const char *spec, const char *name, int table, int flags,
             int may_start, zv_db_ctx_t **out) {
    // Seconds left, shared by the connect loop and the ping loop further down. With a budget of 5,
    // connecting on the third retry leaves 2 seconds for the pings.
    int64_t left = o.budget;
    zv_db_ctx_t *ctx = nullptr;
    // Owned by this function until a context takes it over; the failure path frees it, and freeing
    // null does nothing.
    int *pid_slot = nullptr;
    bool started = false;
    int rc = open_link(o, spec, name, flags, &ctx);
    if (rc != 0) {
        int local = 0;
        // If the check itself fails, the host counts as remote, so no server is started on this
        // machine for a host that could not be judged.
        if (zv_sock_is_localhost(o.host.c_str(), &local) != 0) {
            local = 0;
            if (zv_dbg_level() >= 2)
                zv_dbg("%s: could not check if db_host='%s' is localhost", name, o.host.c_str());
        }
        const char *wait_text = "%s: attempting to connect to DB with spec='%s'...";
        bool go_on = true;
        if (o.type == ZV_DB_TYPE_REDIS && may_start && local) {
            // On the heap because the context keeps the pointer after this function returns.
            pid_slot = static_cast<int *>(calloc(1, sizeof(int)));
            if (!pid_slot) {
                zv_err("%s: could not allocate DB pid", name);
                rc = ENOMEM;
                go_on = false;
            } else if (!o.dir.empty() && (rc = zv_db_set_dir("redis", o.dir.c_str())) != 0) {
                zv_err("%s: could not set DB dir='%s', errno=%d", name, o.dir.c_str(), rc);
                go_on = false;
            } else if (int start = zv_db_start_server_with_bind(
                           spec, o.bind.empty() ? nullptr : o.bind.c_str(), pid_slot);
                       start != 0) {
                zv_err("%s: could not start DB server with spec='%s', errno=%d", name, spec, start);
                rc = start;
                go_on = false;
            } else {
                started = true;
                zv_log("%s: started DB server with spec='%s'", name, spec);
                wait_text = "%s: waiting for DB server with spec='%s' to come up...";
            }
        }
        if (go_on) {
            // While rc holds an error, a zero budget still allows one sleep and one more try. That
            // takes left to -1, which the later test for left > 0 treats as used up.
            const int64_t attempts = std::max<int64_t>(left, 1);
            for (int64_t i = 0; i < attempts && rc != 0; ++i) {
                if (zv_dbg_level() > 0)
                    zv_dbg(wait_text, name, spec);
                sleep_second();
                --left;
                rc = open_link(o, spec, name, flags, &ctx);
            }
        }
    }
    if (rc == 0 && started) {
        // Applied only to a server started by this call, so one that was already running keeps its
        // own settings. Redis reads the text as pairs of seconds and changes: a snapshot after 900
        // seconds with at least 1 change, after 300 with 10, or after 60 with 1000.
        zv_db_config_set(ctx, "save", "900 1 300 10 60 1000");
        // The context now owns the slot. Clearing the local pointer matters because a later
        // failure, such as selecting the table, still reaches the free below.
        ctx->server_pid = pid_slot;
        pid_slot = nullptr;
    }
    if (rc == 0 && (rc = zv_db_select_table(ctx, table)) != 0)
        zv_err("%s: could not select DB table=%d, errno=%d", name, table, rc);
    // An open link may not answer yet, for example while the server loads its data. Only the
    // seconds left over from connecting are spent here; with none left, the open fails at once.
    if (rc == 0 && zv_db_ping(ctx) != 0) {
        bool up = false;
        while (!up && left > 0) {
            if (zv_dbg_level() > 0)
                zv_dbg("%s: checking the connection to DB with spec='%s'...", name, spec);
            sleep_second();
            --left;
            up = zv_db_ping(ctx) == 0;
        }
        if (!up)
            rc = unreachable_code(ctx);
    }
    if (rc != 0) {
        if (ctx)
            zv_db_close(ctx);
        zv_err("%s: could not connect to DB with spec='%s', errno=%d", name, spec, rc);
        free(pid_slot);
        return rc;
    }
    *out = ctx;
    return 0;
}

// A pattern matching every key that begins with |prefix|.
int prefix_pattern(const char *prefix, std::string *pattern) {
    if (!prefix)
        return EINVAL;
    // Rejected before anything is sent to the server. Escaping makes glob characters in the prefix
    // match literally, so the added star is the only wildcard. An empty prefix therefore gives
    // "*", which matches every key in the selected database.
    if (!fits(prefix, OVRA_DB_PREFIX_MAX))
        return ENAMETOOLONG;
    *pattern = glob_escape(prefix) + "*";
    return 0;
}

// A missing callback counts as success, which makes the hooks optional.
int call(ovra_db_key_fn fn, zv_db_ctx_t *ctx, const char *k) {
    return fn ? fn(ctx, k) : 0;
}

} // namespace

extern "C" {

// A null *ctx asks for a new connection, while a non-null one is reused if it still fits the
// current options. The options are read again on each call, so a changed host or port takes effect
// at the next open.
int ovra_db_open(zv_db_ctx_t **ctx, const char *name, int table, int flags, int may_start) {
    if (!ctx || !name)
        return EINVAL;
    return guarded([&] {
        Options o;
        int rc = read_options(name, &o);
        if (rc != 0)
            return rc;
        char spec[ZV_DB_SPEC_SIZE];
        if ((rc = zv_db_create_spec(spec, sizeof(spec), o.type, o.host.c_str(), o.port,
                                    OVRA_DB_CONNECT_TIMEOUT)) != 0) {
            zv_err("%s: could not create DB spec, errno=%d", name, rc);
            return rc;
        }
        if (*ctx) {
            // The spec is built from type, host, port and a fixed timeout, and stands for the
            // connection's identity. When it matches, the link is only checked: table and flags
            // are not applied again, and a change of dir or bind address goes unnoticed.
            if ((*ctx)->spec && strcmp((*ctx)->spec, spec) == 0)
                return recheck(*ctx, name, spec, o.budget);
            zv_log("%s: DB options updated; attempting to connect to new DB...", name);
            // Closed and cleared before the new open, which writes *ctx only on success. If that
            // open fails, the caller holds null and not a closed context.
            zv_db_close(*ctx);
            *ctx = nullptr;
        }
        return open_new(o, spec, name, table, flags, may_start, ctx);
    });
}

int ovra_db_open_with_check(zv_db_ctx_t **ctx, const char *name, int table, int flags,
                            int may_start, ovra_db_schema_check_fn check, const char *expected) {
    if (!ctx || !name || !check || !expected)
        return EINVAL;
    return guarded([&] {
        Options o;
        int rc = read_options(name, &o);
        if (rc != 0)
            return rc;
        // Noted before the open, which may replace or clear the context.
        const bool held = *ctx != nullptr;
        zv_db_ctx_t *work = *ctx;
        // The result is copied back even on failure, because the open may already have closed the
        // context the caller passed in.
        rc = ovra_db_open(&work, name, table, flags, may_start);
        *ctx = work;
        if (rc != 0)
            return rc;
        rc = check(work, expected, 0);
        int64_t waited = 0;
        // Gives another process time to bring the schema up to date. This wait has the whole
        // budget to itself, on top of any time spent opening. A budget of 12 pauses for 5, 5 and 2
        // seconds with a check after each; 0 leaves just the first check.
        while (rc != 0 && waited < o.budget) {
            if (zv_dbg_level() > 0)
                zv_dbg("%s: checking the DB schema version...", name);
            const int64_t pause = std::min<int64_t>(o.budget - waited, 5);
            zv_thread_sleep(pause * 1000);
            waited += pause;
            rc = check(work, expected, 0);
        }
        if (rc == 0)
            return 0;
        zv_err("%s: could not connect to out-of-date DB, errno=%d", name, rc);
        // A caller who came without a context gets null back. One who came with a context keeps an
        // open one, which may be the replacement opened above if the options changed.
        if (!held) {
            zv_db_close(work);
            *ctx = nullptr;
        }
        return rc;
    });
}

// The pointer is cleared even when closing reports an error, so a second call does nothing and
// returns 0.
int ovra_db_close(zv_db_ctx_t **ctx) {
    if (!ctx || !*ctx)
        return 0;
    int rc = zv_db_close(*ctx);
    *ctx = nullptr;
    return rc;
}

const char *ovra_db_bool_to_str(int flag) {
    return flag ? OVRA_DB_TRUE : OVRA_DB_FALSE;
}

// Null gives -1. Matching is exact and case-sensitive, and text that is neither OVRA_DB_FALSE nor
// "0" counts as true, the empty string included.
int ovra_db_bool_from_str(const char *text) {
    if (!text)
        return -1;
    return strcmp(text, OVRA_DB_FALSE) == 0 || strcmp(text, "0") == 0 ? 0 : 1;
}

// UINT64_MAX marks a missing value, but strtoull also returns it on overflow. Parsing stops at the
// first non-digit, so "12abc" gives 12, and text without a number gives 0.
uint64_t ovra_db_uint_from_str(const char *text) {
    return text ? strtoull(text, nullptr, 10) : UINT64_MAX;
}

size_t ovra_db_szt_from_str(const char *text) {
    return text ? static_cast<size_t>(strtoull(text, nullptr, 10)) : SIZE_MAX;
}

int64_t ovra_db_int_from_str(const char *text) {
    return text ? strtoll(text, nullptr, 10) : INT64_MIN;
}

// Unlike the other integer conversions, a missing time reads as 0 and not as an extreme value.
int64_t ovra_db_time_from_str(const char *text) {
    return text ? strtoll(text, nullptr, 10) : 0;
}

// -DBL_MAX is the lowest finite double; DBL_MIN would be the smallest positive normal one.
double ovra_db_dbl_from_str(const char *text) {
    return text ? strtod(text, nullptr) : -DBL_MAX;
}

int ovra_db_process_prefix(zv_db_ctx_t *ctx, const char *prefix, ovra_db_key_fn fn) {
    if (!ctx)
        return EINVAL;
    // Tested before the prefix, so with no callback even a null prefix returns 0.
    if (!fn)
        return 0;
    return guarded([&] {
        std::string pattern;
        int rc = prefix_pattern(prefix, &pattern);
        if (rc != 0)
            return rc;
        Texts keys;
        // The whole key list is fetched before the first callback, so the callback may delete or
        // rename keys without disturbing the walk. The first non-zero result ends it and is
        // returned.
        if ((rc = zv_db_get_keys(ctx, pattern.c_str(), keys.out(), keys.count())) != 0)
            return rc;
        for (size_t i = 0; i < keys.size() && rc == 0; ++i)
            if (keys[i])
                rc = fn(ctx, keys[i]);
        return rc;
    });
}

int ovra_db_rename_key(zv_db_ctx_t *ctx, const char *src, const char *dst, ovra_db_key_fn before,
                       ovra_db_key_fn after) {
    if (!ctx || !src || !dst)
        return EINVAL;
    int exists = 0;
    int rc = zv_db_exists(ctx, src, &exists);
    // A missing source key is no error: the result is 0 and neither hook runs.
    if (rc != 0 || !exists)
        return rc;
    // The first hook gets the old name while that key still exists, and the second gets the new
    // name after the rename. If the rename fails, what the first hook did is not undone.
    if ((rc = call(before, ctx, src)) != 0)
        return rc;
    if ((rc = zv_db_rename(ctx, src, dst)) != 0)
        return rc;
    return call(after, ctx, dst);
}

int ovra_db_rename_prefix(zv_db_ctx_t *ctx, const char *old_prefix, const char *new_prefix,
                          ovra_db_key_fn before, ovra_db_key_fn after) {
    if (!ctx || !new_prefix)
        return EINVAL;
    return guarded([&] {
        std::string pattern;
        int rc = prefix_pattern(old_prefix, &pattern);
        if (rc != 0)
            return rc;
        Texts keys;
        if ((rc = zv_db_get_keys(ctx, pattern.c_str(), keys.out(), keys.count())) != 0)
            return rc;
        // The prefix cannot be null here, since prefix_pattern has rejected that. Each listed key
        // begins with it, so skipping this many bytes leaves the rest: with "job:" replaced by
        // "task:", the cut is 4 and "job:17" becomes "task:17".
        const size_t cut = strlen(old_prefix);
        for (size_t i = 0; i < keys.size() && rc == 0; ++i) {
            if (!keys[i])
                continue;
            // An error stops the walk without rolling back, so keys handled earlier keep their new
            // names.
            if ((rc = call(before, ctx, keys[i])) != 0)
                break;
            const std::string renamed = std::string(new_prefix) + (keys[i] + cut);
            if ((rc = zv_db_rename(ctx, keys[i], renamed.c_str())) != 0)
                break;
            rc = call(after, ctx, renamed.c_str());
        }
        return rc;
    });
}

int ovra_db_move_key(zv_db_ctx_t *ctx, const char *k, int source_db, ovra_db_key_fn fn) {
    if (!ctx || !k)
        return EINVAL;
    // The context is switched to the source database for the work below, so the callback runs with
    // that database selected, not the caller's.
    const int home = ctx->db;
    int rc = zv_db_select_db(ctx, source_db);
    if (rc == 0) {
        int exists = 0;
        rc = zv_db_exists(ctx, k, &exists);
        if (rc == 0 && exists && (rc = call(fn, ctx, k)) == 0)
            rc = zv_db_move(ctx, k, home);
    }
    // Runs whether or not the move worked, so the caller's database is selected again. An error
    // from switching back is reported only if nothing failed before it.
    int back = zv_db_select_db(ctx, home);
    if (rc == 0)
        rc = back;
    // Has to follow the switch back, because the table's key set is updated in the caller's own
    // database.
    if (rc == 0)
        rc = zv_db_set_add(ctx, ctx->table_set_key, k);
    return rc;
}

int ovra_db_move_prefix(zv_db_ctx_t *ctx, const char *prefix, int source_db, ovra_db_key_fn fn) {
    if (!ctx)
        return EINVAL;
    return guarded([&] {
        std::string pattern;
        int rc = prefix_pattern(prefix, &pattern);
        if (rc != 0)
            return rc;
        const int home = ctx->db;
        // A number of our own for the temporary set's name; the process's
        // shared random generator is left alone.
        std::random_device rd;
        // Masking off the top bit keeps the number non-negative when printed. The name is at most
        // 24 characters, such as "tbl:temp42:{set}", and fits the buffer easily.
        const int r = static_cast<int>(rd() & 0x7fffffff);
        if ((rc = zv_db_select_db(ctx, source_db)) != 0)
            return rc;
        char temp[64];
        snprintf(temp, sizeof(temp), "%s:temp%d:%s", "tbl", r, "{set}");
        Texts keys;
        rc = zv_db_get_keys(ctx, pattern.c_str(), keys.out(), keys.count());
        for (size_t i = 0; rc == 0 && i < keys.size(); ++i) {
            if (!keys[i])
                continue;
            if ((rc = call(fn, ctx, keys[i])) != 0)
                break;
            // Names are gathered in a temporary set beside the keys, so the table's set can be
            // updated by one union at the end without switching databases for each key.
            if ((rc = zv_db_set_add(ctx, temp, keys[i])) != 0)
                break;
            rc = zv_db_move(ctx, keys[i], home);
        }
        // The order matters: the temporary set is moved while the source database is still
        // selected, and the union runs only once the home database is. Naming the table's set as
        // one of the two sources keeps its existing members.
        if (rc == 0 && (rc = zv_db_move(ctx, temp, home)) == 0 &&
            (rc = zv_db_select_db(ctx, home)) == 0)
            rc =
                zv_db_set_unionstore(ctx, ctx->table_set_key, nullptr, 2, ctx->table_set_key, temp);
        // Depending on where the steps above stopped, the temporary set may be in either database,
        // so it is deleted in the current one and again after switching home.
        int cleanup = zv_db_delete(ctx, temp);
        int back = zv_db_select_db(ctx, home);
        if (back == 0) {
            int second = zv_db_delete(ctx, temp);
            if (cleanup == 0)
                cleanup = second;
        }
        // The earliest problem wins: an error from the move, then one from the cleanup, then one
        // from switching back.
        if (rc == 0)
            rc = cleanup;
        return rc != 0 ? rc : back;
    });
}

int ovra_db_delete_key(zv_db_ctx_t *ctx, const char *k, ovra_db_key_fn before,
                       ovra_db_key_fn after) {
    if (!ctx || !k)
        return EINVAL;
    int exists = 0;
    int rc = zv_db_exists(ctx, k, &exists);
    // As with renaming, a missing key returns 0 without running the hooks.
    if (rc != 0 || !exists)
        return rc;
    if ((rc = call(before, ctx, k)) != 0)
        return rc;
    if ((rc = zv_db_delete(ctx, k)) != 0)
        return rc;
    // By now the key is gone, so this hook can use the name but not read the value.
    return call(after, ctx, k);
}

int ovra_db_delete_prefix(zv_db_ctx_t *ctx, const char *prefix, ovra_db_key_fn before,
                          ovra_db_key_fn after) {
    if (!ctx)
        return EINVAL;
    return guarded([&] {
        std::string pattern;
        int rc = prefix_pattern(prefix, &pattern);
        if (rc != 0)
            return rc;
        Texts keys;
        if ((rc = zv_db_get_keys(ctx, pattern.c_str(), keys.out(), keys.count())) != 0)
            return rc;
        // Stops at the first error from a hook or a delete; keys already deleted stay deleted.
        for (size_t i = 0; i < keys.size() && rc == 0; ++i) {
            if (!keys[i])
                continue;
            if ((rc = call(before, ctx, keys[i])) != 0)
                break;
            if ((rc = zv_db_delete(ctx, keys[i])) != 0)
                break;
            rc = call(after, ctx, keys[i]);
        }
        return rc;
    });
}

void ovra_db_log(int to_logger, const char *fmt, ...) {
    if (!fmt)
        return;
    // Longer messages are cut to 4095 characters plus the terminator.
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so percent signs in it are not read as format
    // directives a second time.
    if (to_logger)
        zv_log("%s", text);
    else
        printf("%s\n", text);
}

} // extern "C"
