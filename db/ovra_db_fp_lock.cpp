/*
 * ovra_db_fp_lock.cpp - file locks with renewal by their holder.
 */
#include "ovra_db_fp_lock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ovra_db_internal.h"
#include "zv_db_lock.h"
#include "zv_db_script.h"
#include "zv_db_server.h"
#include "zv_log.h"
#include "zv_thread.h"

using namespace ovradb;

namespace {

// Extends KEYS[1] by ARGV[2] seconds only while it still holds the token ARGV[1].
constexpr const char *kRenewScript = "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
                                     "  return redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
                                     "end\n"
                                     "return 0\n";

// One held lock and the thread that renews it.
struct Renewal {
    std::string key;
    std::string token;
    int db = 0;
    zv_db_ctx_t *link = nullptr; // owned by the renewal thread while it runs
    zv_thread_t thread{};
    std::mutex m;               // guards stop
    std::condition_variable cv; // signalled when stop is set
    bool stop = false;
};

// Held locks of this process by token. Lock order: g_lock before a Renewal's m.
std::mutex g_lock;
std::map<std::string, std::unique_ptr<Renewal>> g_held;

// The port of a start spec "type:<type>:url:<host>:<port>:<timeout>"; 0 when it has none.
int spec_port(const char *spec) {
    if (!spec)
        return 0;
    const char *end = strrchr(spec, ':');
    if (!end || end == spec)
        return 0;
    const char *start = end - 1;
    while (start > spec && *start != ':')
        --start;
    return atoi(start + 1);
}

// A link of its own to the server of |ctx|, in the same numbered database.
int open_link(zv_db_ctx_t *ctx, zv_db_ctx_t **out) {
    char password[ZV_DB_PASSWORD_SIZE] = {0};
    if (ctx->type == ZV_DB_TYPE_REDIS &&
        zv_db_get_password("redis", spec_port(ctx->spec), password, sizeof(password)) != 0)
        password[0] = '\0';
    const int flags = ZV_DB_OPEN_THREADSAFE | ZV_DB_OPEN_LOGGING | ZV_DB_OPEN_QUIET;
    zv_db_ctx_t *link = nullptr;
    int rc = zv_db_open(ctx->spec, password[0] ? password : nullptr, "ovra_db_fp", flags, &link);
    memset(password, 0, sizeof(password));
    if (rc != 0 && link) {
        // A server that asks for no password refuses one; try without.
        zv_db_close(link);
        link = nullptr;
        rc = zv_db_open(ctx->spec, nullptr, "ovra_db_fp", flags, &link);
    }
    if (rc == 0)
        rc = zv_db_select_db(link, ctx->db);
    if (rc != 0) {
        if (link)
            zv_db_close(link);
        return rc;
    }
    *out = link;
    return 0;
}

// 1 renewed, 0 no longer held by the token, another value a failed command.
int renew(Renewal *r) {
    zv_db_reply_t *reply = nullptr;
    const std::string ttl = utext(OVRA_DB_FP_LOCK_TTL);
    int rc = zv_db_eval(r->link, kRenewScript, &reply, 1, 2, r->key.c_str(), r->token.c_str(),
                        ttl.c_str());
    int result = -1;
    if (rc == 0 && reply && reply->type == ZV_DB_REPLY_INTEGER)
        result = reply->value ? 1 : 0;
    zv_db_free_reply(&reply);
    return result;
}

void *renewal_thread(void *arg) {
    zv_thread_setname("ovra-fp-lock");
    Renewal *r = static_cast<Renewal *>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> l(r->m);
            if (r->cv.wait_for(l, std::chrono::milliseconds(OVRA_DB_FP_LOCK_RENEW_MS),
                               [r] { return r->stop; }))
                break;
        }
        const int result = renew(r);
        if (result == 0) {
            zv_err("ovra_db_fp: file lock='%s' is no longer held by its holder", r->key.c_str());
            break;
        }
        if (result < 0 && zv_db_reconnect(r->link) == 0) {
            // The new link starts in database 0; the next round renews again.
            r->link->db = 0;
            zv_db_select_db(r->link, r->db);
        }
    }
    return nullptr;
}

// Ends the renewal of |token| (when this process has one) and closes its link.
void stop_renewal(const std::string &token) {
    std::unique_ptr<Renewal> r;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_held.find(token);
        if (it == g_held.end())
            return;
        r = std::move(it->second);
        g_held.erase(it);
    }
    {
        std::lock_guard<std::mutex> l(r->m);
        r->stop = true;
    }
    r->cv.notify_all();
    zv_thread_join(&r->thread);
    zv_db_close(r->link);
}

int start_renewal(zv_db_ctx_t *ctx, const std::string &k, const std::string &token) {
    auto r = std::make_unique<Renewal>();
    r->key = k;
    r->token = token;
    r->db = ctx->db;
    int rc = open_link(ctx, &r->link);
    if (rc != 0) {
        zv_err("ovra_db_fp: could not open a link to renew file lock='%s', errno=%d", k.c_str(),
               rc);
        return rc;
    }
    Renewal *raw = r.get();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_held[token] = std::move(r);
    }
    if ((rc = zv_thread_spawn(&raw->thread, renewal_thread, raw)) != 0) {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_held.find(token);
        zv_db_close(it->second->link);
        g_held.erase(it);
        zv_err("ovra_db_fp: could not start the renewal of file lock='%s', errno=%d", k.c_str(),
               rc);
    }
    return rc;
}

} // namespace

extern "C" {

int ovra_db_fp_acquire_file_lock(zv_db_ctx_t *ctx, const char *t, const char *id, char **token) {
    if (!ctx || !t || !id || !token)
        return EINVAL;
    *token = nullptr;
    return guarded([&] {
        const std::string k = key("ffl", {t, id});
        char *tok = nullptr;
        int rc = zv_db_mutex_create_token(&tok);
        if (rc != 0)
            return rc;
        rc =
            zv_db_mutex_bacquire(ctx, k.c_str(), tok, OVRA_DB_FP_LOCK_TTL, OVRA_DB_FP_LOCK_WAIT_MS);
        if (rc == 0 && (rc = start_renewal(ctx, k, tok)) != 0)
            zv_db_mutex_release(ctx, k.c_str(), tok);
        if (rc != 0) {
            free(tok);
            return rc;
        }
        *token = tok;
        return 0;
    });
}

int ovra_db_fp_release_file_lock(zv_db_ctx_t *ctx, const char *t, const char *id, char **token) {
    if (!token)
        return EINVAL;
    if (!ctx || !t || !id || !*token) {
        // The lock is left to expire; its renewal must not keep it alive.
        if (*token)
            guarded([&] {
                stop_renewal(*token);
                return 0;
            });
        free(*token);
        *token = nullptr;
        return EINVAL;
    }
    int rc = guarded([&] {
        stop_renewal(*token);
        return zv_db_mutex_release(ctx, key("ffl", {t, id}).c_str(), *token);
    });
    free(*token);
    *token = nullptr;
    return rc;
}

} // extern "C"
