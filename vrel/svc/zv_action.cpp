/*
 * Reports the start, progress and stop of a session or of one file: it writes log lines, keeps
 * running totals, fills the variables for the pre/post command and the Lua script, runs both, and
 * queues activity records. zv_act_session serves sessions and zv_act_transfer serves files. Both
 * share the session's zv_act_env_t, whose totals and texts are cleared at a session start,
 * advanced by file actions and read back when variables are filled. Variables are written under
 * its write lock, which must be dropped before zv_exec_script takes the same lock for reading.
 * Activity records come last, after the totals have moved.
 */
#include "zv_action.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <lua.hpp>

#include "ovra_db_fp.h"
#include "ovra_db_fp_cache.h"
#include "ovra_db_fp_counts.h"
#include "vrel.h"
#include "vrel_ds_session.h"
#include "vrel_ds_stats.h"
#include "vrel_manifest.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_sesslog.h"
#include "vrel_transfer_log.h"
#include "zv_act_env.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_time.h"

namespace {

// The installed hooks (copied in and out under a leaf lock; never called with it held).
zv_mutex_t g_hooks_lock = ZV_MUTEX_INITIALIZER;
// Zero-initialised, so the hook pointers are null until zv_act_set_hooks installs some. The
// actions test a pointer before calling through it.
zv_act_hooks_t g_hooks = {};

// The copy is made while the guard is still held. A caller works from its own snapshot, so a
// concurrent zv_act_set_hooks cannot change a pointer between its null test and the call.
zv_act_hooks_t hooks() {
    zv::mutex_guard g(&g_hooks_lock);
    return g_hooks;
}

// Post-processing bits of the definition's option word (sources removed or archived).
// Mode of the recursive-count job queued at a session's stop.
constexpr int kRecursiveCountsMode = 1;

// A Lua interpreter with the standard libraries and the variable table on its stack.
struct lua_holder {
    // Stays null when no script is wanted or the state could not be created, so it must be tested
    // before a script is run. It is passed on as it is to zv_act_env_set, which then fills just
    // the environment buffer.
    lua_State *L = nullptr;
    explicit lua_holder(bool want) {
        if (!want)
            return;
        L = luaL_newstate();
        if (L == nullptr) {
            zv_err("Lua execution error, err = %d (%s)", LUA_ERRMEM, "cannot create state");
            return;
        }
        // The table is pushed last because zv_act_env_set expects it at the stack top. Nothing may
        // be left above it until run_script pops it.
        luaL_openlibs(L);
        lua_newtable(L);
    }
    ~lua_holder() {
        if (L != nullptr)
            lua_close(L);
    }
    // A copy would close the same interpreter twice.
    lua_holder(const lua_holder &) = delete;
    lua_holder &operator=(const lua_holder &) = delete;
};

// Sets variables from their computed values; the whole value goes to the
// script's table, the environment buffer takes what fits. The caller holds
// the environment's lock for writing.
class env_filler {
public:
    // The pointers are borrowed, so a filler should live no longer than the write guard around it.
    // |item| is null for a session action and the file's item for a file action.
    env_filler(zv_act_env_t *env, lua_State *L, int type, vrel_session_t *s, datasess_t *item)
        : env_(env), L_(L), type_(type), s_(s), item_(item), buf_(4096) {}

    // Computes and sets |index|; nothing when the variable has no value here.
    void computed(unsigned index) {
        // A value that does not fit is computed again into a buffer four times as large: 4096,
        // 16384, 65536, 262144, then 1048576 bytes. At that last size the loop stops growing and
        // the cut value is taken.
        for (;;) {
            size_t pos = 0;
            buf_[0] = '\0';
            int rc = zv_act_env_value_locked(env_, type_, s_, item_, index, buf_.data(),
                                             buf_.size(), &pos);
            if (rc == EBUFFER && buf_.size() < (1u << 20)) {
                buf_.resize(buf_.size() * 4);
                continue;
            }
            // Other results, such as 34 for a variable without a value here, store nothing: the
            // buffer stays as zv_act_env_reset left it and the name is missing from the script's
            // table.
            if (rc == 0 || rc == EBUFFER)
                zv_act_env_set(env_, L_, index, buf_.data());
            return;
        }
    }
    // A null |value| stores nothing, which fill_file_environment uses for the state of a failed
    // file.
    void text(unsigned index, const char *value) { zv_act_env_set(env_, L_, index, value); }

private:
    zv_act_env_t *env_;
    lua_State *L_;
    int type_;
    vrel_session_t *s_;
    datasess_t *item_;
    // Keeps its grown size for the later variables of the same filler. It is on the heap because
    // it can reach 1 MiB.
    std::vector<char> buf_;
};

// The action's state text of the session.
const char *session_state(const vrel_session_t *session) {
    const uint16_t state = vrel_session_state_get(session);
    // The error code is tested before the other states, so a session that carries an error reads
    // "failed" even when its state says success or timeout.
    if (vrel_error_code(&session->error) != 0 || state == VREL_SESSION_FAILED)
        return "failed";
    if (state == VREL_SESSION_TIMEOUT)
        return "timeout";
    if (state == VREL_SESSION_SUCCESS)
        return "success";
    return "started";
}

// Decides whether the full environment is worth building. A storage instance counts although no
// command or script may be set, because the storage layer can ask for variables on its own.
bool needs_environment(vrel_session_t *session) {
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    const bool script = session->def != nullptr && session->def->lua_script != nullptr &&
                        session->def->lua_script[0] != '\0';
    return session->prepost_path != nullptr || (ds != nullptr && ds->storage_pvcl != nullptr) ||
           script;
}

// An empty script counts as none, the same test as in needs_environment, so callers need to check
// for null alone. The text still belongs to the session definition.
const char *lua_script_of(vrel_session_t *session) {
    const char *script = session->def != nullptr ? session->def->lua_script : nullptr;
    return script != nullptr && script[0] != '\0' ? script : nullptr;
}

// Runs the script with the table on the stack as env_table: 0 or its error code.
int run_script(lua_State *L, const char *script) {
    // lua_setglobal pops the table and binds it to the global name, so all variables must have
    // been set by now. Later writes through zv_act_env_set would no longer find the table on the
    // stack.
    lua_setglobal(L, ZV_ACT_LUA_TABLE);
    return execute_lua_script(L, script);
}

// Called at the session start with the lock held for writing. The texts are kept in |env| so that
// the stop line and the SOURCE and TARGET variables show what the start found, even if the
// session's lists change in between.
void build_session_texts(vrel_session_t *session, zv_act_env_t *env) {
    env->log_source[0] = '\0';
    size_t pos = 0;
    uint32_t count = 0;
    char *const *paths = vrel_session_sources(session, &count);
    // The text stops once it passes 1000 characters and never holds more than 999.
    for (uint32_t i = 0; paths != nullptr && i < count; i++) {
        // Sources are joined with single spaces, so "/a" and "/b" give "/a /b". A non-zero result
        // means the text is full, and the remaining sources are then left out.
        if (i > 0 && zv_str_to(env->log_source, " ", sizeof(env->log_source), &pos) != 0)
            break;
        if (zv_str_to(env->log_source, paths[i] != nullptr ? paths[i] : "", sizeof(env->log_source),
                      &pos) != 0)
            break;
    }
    vrel_session_log_sources(paths, count, env->log_source_shown, sizeof(env->log_source_shown));
    const vrel_session_def_t *def = session->def;
    zv_str_ncpy(env->log_dest, def != nullptr && def->dest != nullptr ? def->dest : "",
                sizeof(env->log_dest));
    // The log line prefers the stripped destination, while |log_dest| keeps the full one for the
    // TARGET variable. The two must not be swapped, since the stripped form exists to keep
    // credentials out of the log.
    const char *shown = def != nullptr && def->dest != nullptr
                            ? (def->stripped_dest != nullptr ? def->stripped_dest : def->dest)
                            : "";
    zv_str_ncpy(env->log_dest_shown, shown, sizeof(env->log_dest_shown));
}

// A true result also proves that the data-session record and its |ds_db| exist. session_activity
// dereferences both on the strength of this test.
bool activity_on(vrel_session_t *session) {
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    return ds != nullptr && ds->ds_db != nullptr && session->kv_db != nullptr &&
           session->activity_logging && session->kv_log_q != nullptr && ds->ds_db->reporting;
}

// Frees a record of |kind| with its texts (an item that could not be made).
void free_record(uint32_t kind, void *record) {
    // The kinds listed own further memory that has to go before the record itself. Precalc and
    // counter records take the default branch and get the plain free below. A new kind whose
    // record owns texts needs a case here, or they leak.
    switch (kind) {
    case VREL_DS_KV_START_SPEC:
        ovra_db_transfers_free_start_spec(static_cast<ovra_db_transfers_start_spec_t *>(record));
        break;
    case VREL_DS_KV_SESSION:
        ovra_db_transfers_free_session(static_cast<ovra_db_transfers_session_t *>(record));
        break;
    case VREL_DS_KV_FILE:
        ovra_db_transfers_free_file(static_cast<ovra_db_transfers_file_t *>(record));
        break;
    case VREL_DS_KV_EVENT:
        vrel_ds_free_event(static_cast<vrel_ds_event_t *>(record));
        break;
    default:
        break;
    }
    free(record);
}

// Queues one item; the record is freed with the item when it cannot be queued.
void enqueue(vrel_session_t *session, uint32_t kind, uint32_t action, char *node_id, void *record) {
    // Takes over |node_id| and |record| whether or not queuing works, so callers must not touch
    // either afterwards. The zeroed allocation leaves the fields not set below at 0.
    auto *item = static_cast<vrel_ds_kv_log_item_t *>(calloc(1, sizeof(vrel_ds_kv_log_item_t)));
    if (item == nullptr) {
        zv_err("Could not enqueue kv object to log queue");
        free(node_id);
        free_record(kind, record);
        return;
    }
    item->kind = kind;
    item->action = action;
    item->node_id = node_id;
    item->record = record;
    if (vrel_ds_kv_log_enqueue(session, item) != 0) {
        zv_err("Could not enqueue kv object to log queue");
        vrel_ds_kv_log_item_free(item);
    }
}

void log_start_spec(vrel_session_t *session) {
    char *node = nullptr;
    ovra_db_transfers_start_spec_t *r = nullptr;
    if (vrel_ds_init_start_spec(session, 1, &node, &r) != 0) {
        zv_err("Could initialize start_spec data for activity logging.");
        return;
    }
    // The init may succeed without producing a record. Nothing is queued then and
    // start_spec_logged stays clear, which makes session_activity try again at the stop.
    if (r != nullptr) {
        enqueue(session, VREL_DS_KV_START_SPEC, OVRA_DB_TRANSFERS_ACTION_START, node, r);
        session->start_spec_logged = 1;
    } else {
        free(node);
    }
}

void log_precalc(vrel_session_t *session, int action) {
    // Applies to sessions whose definition has precalc set to yes; for others the call is a silent
    // no-op, so session_activity can call it unconditionally.
    if (session->def == nullptr || session->def->precalc != VREL_PRECALC_YES)
        return;
    char *node = nullptr;
    ovra_db_transfers_precalc_t *r = nullptr;
    if (vrel_ds_init_precalc(session, action, &node, &r) != 0 || r == nullptr) {
        free(node);
        zv_err("Could initialize precalc data for activity logging.");
        return;
    }
    enqueue(session, VREL_DS_KV_PRECALC, static_cast<uint32_t>(action), node, r);
}

void log_session(vrel_session_t *session, int action) {
    char *node = nullptr;
    ovra_db_transfers_session_t *r = nullptr;
    // A missing record counts as a failure here even when the init returns 0. |node| may have been
    // set by then, and free accepts null, so one branch covers both cases.
    if (vrel_ds_init_session(session, action, &node, &r) != 0 || r == nullptr) {
        free(node);
        zv_err("Could initialize session data for activity logging.");
        return;
    }
    enqueue(session, VREL_DS_KV_SESSION, static_cast<uint32_t>(action), node, r);
}

void log_event(vrel_session_t *session, int kind) {
    // An extra switch on top of activity_on: a session can queue its records while its events stay
    // off.
    if (!session->event_logging)
        return;
    vrel_ds_event_t *e = nullptr;
    if (vrel_ds_init_event(session, kind, &e) != 0 || e == nullptr) {
        zv_err("Could initialize event data for activity logging.");
        return;
    }
    enqueue(session, VREL_DS_KV_EVENT, static_cast<uint32_t>(kind), nullptr, e);
}

void log_counter(vrel_session_t *session) {
    ovra_db_transfers_counter_t *r = nullptr;
    if (vrel_ds_init_counter(session, ZV_ACT_PROGRESS, &r) != 0) {
        zv_err("Could not initialize counter data for activity logging.");
        return;
    }
    // A null record after a successful init means there is nothing to count, so it is skipped
    // without an error, unlike in log_session.
    if (r != nullptr)
        enqueue(session, VREL_DS_KV_COUNTER, OVRA_DB_TRANSFERS_ACTION_PROGRESS, nullptr, r);
}

// At a session's stop: the listing caches of the transfer's root and its recursive counts.
void refresh_file_caches(vrel_session_t *session) {
    const vrel_session_def_t *def = session->def;
    if (def == nullptr)
        return;
    // Receiving changes the local tree, while sending does so when its sources are removed or
    // archived. A plain send leaves the listings as they were, so nothing is invalidated.
    const bool receiving = def->direction != VREL_DIR_SEND;
    if (!receiving && (def->xopt_flags & (VREL_XOPT_SRC_REMOVE | VREL_XOPT_SRC_ARCHIVE)) == 0)
        return;
    // The node's file id wins over the local one. Without either there is no cache entry to
    // address and the function ends quietly.
    const char *file_id = def->node_file_id != nullptr && def->node_file_id[0] != '\0'
                              ? def->node_file_id
                              : def->local_file_id;
    if (file_id == nullptr || file_id[0] == '\0')
        return;
    // A session without a tenant is looked up under tenant "0".
    const char *t = session->tenant_id != nullptr ? session->tenant_id : "0";
    zv_db_ctx_t *fp = nullptr;
    int rc = ovra_db_fp_open(&fp);
    if (rc != 0) {
        zv_log("Warning: unable to invalidate cache for file ID=%s error=%d", file_id, rc);
        return;
    }
    // A failed invalidation is logged and no more; the recursive counts below are still requested,
    // since they depend on the file's path and not on this result.
    rc = ovra_db_fp_invalidate_file_caches(fp, t, file_id);
    if (rc != 0)
        zv_log("Warning: unable to invalidate cache for file ID=%s error=%d", file_id, rc);
    else if (zv_dbg_level() > 0)
        zv_dbg("OVRA invalidated cache file_id=%s", file_id);
    char *path = nullptr;
    if (ovra_db_fp_get_file_path(fp, t, file_id, &path) == 0 && path != nullptr &&
        path[0] != '\0') {
        // The count job covers the parent directory of the transfer's root. The root "/" has no
        // parent, so it stands for itself, and "/" is also the fallback when no parent can be
        // formed.
        char dir[ZV_ACT_PATH_SIZE];
        if (strcmp(path, "/") == 0 || zv_path_parent_dir(path, dir, sizeof(dir)) != 0 ||
            dir[0] == '\0')
            zv_str_ncpy(dir, "/", sizeof(dir));
        // The job text is handed over to this function, which has no use for it and frees it. It
        // stays null if none was returned.
        char *job = nullptr;
        ovra_db_fp_enqueue_recursive_counts(fp, t, kRecursiveCountsMode, dir, &job);
        free(job);
    }
    free(path);
    zv_db_close(fp);
}

void session_activity(vrel_session_t *session, int type, const zv_act_env_t *env) {
    if (!activity_on(session))
        return;
    vrel_ds_db_t *db = vrel_ds_session_of(session)->ds_db;
    // Set once, by the first action that gets here; later actions find it non-zero and keep it. It
    // holds microseconds, so a start time of 5 s and 250000 us becomes 5250000. The current time
    // is used when the session has no start time.
    if (db->start_usec == 0) {
        if (session->start_time.tv_sec != 0) {
            db->start_usec = static_cast<uint64_t>(session->start_time.tv_sec) * 1000000u +
                             static_cast<uint64_t>(session->start_time.tv_usec);
        } else {
            struct timeval now;
            gettimeofday(&now, nullptr);
            db->start_usec =
                static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
        }
    }
    // Without an environment the count from an earlier action is kept and not reset to 0.
    db->file_num = env != nullptr ? env->file_num : db->file_num;
    vrel_ds_stats_src_export_get(&db->src);
    switch (type) {
    case ZV_ACT_PROGRESS:
        log_counter(session);
        log_precalc(session, ZV_ACT_PROGRESS);
        log_session(session, ZV_ACT_PROGRESS);
        break;
    case ZV_ACT_START:
        log_start_spec(session);
        log_precalc(session, ZV_ACT_START);
        log_session(session, ZV_ACT_START);
        log_event(session, VREL_DS_EVENT_STARTED);
        break;
    case ZV_ACT_STOP:
        refresh_file_caches(session);
        // A session can reach its stop with no start spec logged, for example when activity
        // logging was off at the start. The start spec and the started event are then queued
        // first, so that the stop records below do not come before them.
        if (!session->start_spec_logged) {
            log_start_spec(session);
            log_event(session, VREL_DS_EVENT_STARTED);
        }
        log_precalc(session, ZV_ACT_STOP);
        log_session(session, ZV_ACT_STOP);
        log_event(session, VREL_DS_EVENT_ENDED);
        break;
    default:
        break;
    }
}

// The rate for a log line in its unit: Mbps, Gbps above 1000, Kbps below 1.
const char *rate_unit(double *mbps) {
    // Changes the value in place to match the unit returned: 2500 becomes 2.5 "Gbps", 0.25 becomes
    // 250 "Kbps", and exactly 1000 or 1 stays in "Mbps". A rate of 0 reads as 0 "Kbps".
    if (*mbps > 1000.0) {
        *mbps /= 1000.0;
        return "Gbps";
    }
    if (*mbps < 1.0) {
        *mbps *= 1000.0;
        return "Kbps";
    }
    return "Mbps";
}

// Waits for each recorded child and empties the list. The children are the intermediate shells,
// which end as soon as they have put the command in the background, so the waits are short. The
// status seen is that shell's and says nothing about how the command itself ended.
void reap_children(zv_act_env_t *env) {
    for (uint32_t i = 0; i < env->child_count && i < ZV_ACT_CHILDREN_MAX; i++) {
        int status = 0;
        pid_t r;
        // A signal can interrupt waitpid before the child is collected; without the retry the
        // child would be dropped from the list and stay a zombie.
        do {
            r = waitpid(env->children[i], &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            zv_err("Could not execute prepost script (%d)", WEXITSTATUS(status));
    }
    env->child_count = 0;
}

} // namespace

// Replaces the whole set of hooks at once; null removes them all and clears the error-code mapping
// used for log texts.
void zv_act_set_hooks(const zv_act_hooks_t *h) {
    {
        // The inner scope releases the lock before the log module is called, which keeps it a
        // leaf.
        zv::mutex_guard g(&g_hooks_lock);
        g_hooks = h != nullptr ? *h : zv_act_hooks_t{};
    }
    vrel_ds_log_set_errmap(h != nullptr ? h->vrelerr2mgmterr : nullptr);
}

void zv_act_get_hooks(zv_act_hooks_t *out) {
    if (out != nullptr)
        *out = hooks();
}

// Compiles |script| and runs it without arguments. Returns 0, the Lua error code of whichever step
// failed, or EINVAL for a null argument. On success the script's return values remain on the stack
// until the interpreter is closed.
int execute_lua_script(lua_State *L, const char *script) {
    if (L == nullptr || script == nullptr)
        return EINVAL;
    int rc = luaL_loadbuffer(L, script, strlen(script), "lua_script");
    if (rc == 0)
        rc = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (rc != 0) {
        // The message is owned by the Lua stack, so it must be logged before lua_settop clears it.
        // It is null when the script raised something that is not a string or number, such as a
        // table.
        const char *msg = lua_tostring(L, -1);
        zv_err("Lua execution error, err = %d (%s)", rc, msg != nullptr ? msg : "");
        lua_settop(L, 0);
    }
    return rc;
}

// Launches the pre/post command with the variables last stored in the session's environment and
// does not wait for it to finish. Returns 0 once the shell was spawned and -1 otherwise. The
// caller must have filled the environment and released its lock.
int zv_exec_script(vrel_session_t *session) {
    if (session == nullptr)
        return -1;
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    if (session->prepost_failed || (ds != nullptr && ds->prepost_failed) ||
        session->prepost_path == nullptr)
        return -1;
    struct stat st;
    if (stat(session->prepost_path, &st) != 0) {
        zv_err("error %d executing pre-post file %s", errno, session->prepost_path);
        // The failure is remembered on both records, so a missing command file is reported once
        // and later actions return at the top without another stat.
        session->prepost_failed = 1;
        if (ds != nullptr)
            ds->prepost_failed = 1;
        return -1;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("Action command: %s", session->prepost_path);
    // Asks for the action state without building the environment. If no variables were built,
    // |environ| is null and the command starts with an empty environment.
    zv_act_env_t *env = zv_act_env_of(session, 0, nullptr);

    // Everything the child needs is prepared here, in the parent: the spawn
    // runs no code of ours between fork and exec.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The file actions run in the order they are added: 0 and 1 are opened on /dev/null, 1 is
    // copied to 2, then everything from 3 up is closed. With the copy placed before the open of 1,
    // error output would still go to this process's standard output.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const char *var_dir = g_vrel != nullptr ? g_vrel->var_dir : nullptr;
    struct stat vst;
    if (var_dir != nullptr && stat(var_dir, &vst) == 0 && S_ISDIR(vst.st_mode))
        posix_spawn_file_actions_addchdir_np(&fa, var_dir);
    else
        zv_err("Could not set prepost working directory (%d)", var_dir != nullptr ? errno : ENOENT);
    // A blocked-signal mask and ignored signals survive exec. Clearing the mask and restoring the
    // defaults keeps the command from inheriting what the calling thread has blocked or ignored.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The intermediate shell starts the command in the background and ends.
    char arg0[] = "sh";
    char arg1[] = "-c";
    // The command path reaches the outer shell as $0, being the argument after the -c text. The
    // "&" lets that shell end at once, so |pid| below is the shell and the command is no direct
    // child of this process.
    char arg2[] = "/bin/sh -c \"$0\" &";
    char *argv[] = {arg0, arg1, arg2, session->prepost_path, nullptr};
    pid_t pid = -1;
    int rc;
    {
        std::vector<char *> envp;
        // |envp| holds pointers into the environment's buffers and no copies, so the lock must
        // last until posix_spawn returns. Otherwise another action could rewrite the strings while
        // they are being handed over.
        zv::read_guard r(env != nullptr ? env->lock : nullptr);
        if (env != nullptr && env->environ != nullptr) {
            // Covers the copied process entries and then one buffer per variable. Empty buffers
            // are skipped, so a variable without a value is absent from the command's environment
            // and does not appear as an empty one.
            for (int i = 0; i < env->count + ZV_ACT_VAR_COUNT; i++)
                if (env->environ[i] != nullptr && env->environ[i][0] != '\0')
                    envp.push_back(env->environ[i]);
        }
        envp.push_back(nullptr);
        rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, envp.data());
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        zv_err("Could not fork prepost script (%d)", rc);
        return -1;
    }
    // With no record to hold the child, it is reaped right here.
    if (env == nullptr) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    // There is room here because reaching the limit empties the list at once: the eighth child
    // goes into slot 7, the count becomes 8 and all eight are reaped. After the session's stop
    // each child is reaped immediately, as no later action may come to collect it.
    env->children[env->child_count++] = pid;
    if (env->child_count >= ZV_ACT_CHILDREN_MAX || env->act_state == ZV_ACT_STATE_STOPPED)
        reap_children(env);
    return 0;
}

// Reports one session event. Start and stop write the log line, fill the variables and run the
// script and the command; progress goes straight to the activity records. The result is 0 in all
// cases, so a reporting problem does not reach the caller.
int zv_act_session(int type, datasess_t * /*item*/, vrel_session_t *session) try {
    if (session == nullptr)
        return 0;
    const zv_act_hooks_t h = hooks();
    zv_act_env_t *env = zv_act_env_of(session, 0, nullptr);

    // A start clears what an earlier run of the same session left behind, under the write lock
    // because the storage layer may be reading variables from its own threads.
    if (type == ZV_ACT_START && env != nullptr) {
        zv::write_guard w(env->lock);
        env->file_num = 0;
        env->total_bytes = 0;
        env->total_size = 0;
        env->file1[0] = env->file2[0] = env->filelast[0] = '\0';
        build_session_texts(session, env);
        env->act_state = ZV_ACT_STATE_STARTED;
    }
    const char *state = session_state(session);

    if (type == ZV_ACT_START || type == ZV_ACT_STOP) {
        const char *label = type == ZV_ACT_START ? "Start" : "Stop";
        if (h.session_log != nullptr)
            h.session_log(session, label, env != nullptr ? env->log_source_shown : "",
                          env != nullptr ? env->log_dest_shown : "");
        if (type == ZV_ACT_STOP) {
            if (h.session_stat != nullptr)
                h.session_stat(session);
            if (env != nullptr) {
                // Set before the command runs, because zv_exec_script reaps its children straight
                // away once it sees the stopped state.
                zv::write_guard w(env->lock);
                env->act_state = ZV_ACT_STATE_STOPPED;
            }
        }
        int err = 0;
        if (needs_environment(session) && zv_act_env_of(session, 1, &err) != nullptr) {
            const char *script = lua_script_of(session);
            lua_holder lua(script != nullptr);
            {
                // This scope must end before the script and the command run: zv_exec_script takes
                // the same lock for reading and would block on a write lock held by its own
                // thread.
                zv::write_guard w(env->lock);
                env_filler f(env, lua.L, type, session, nullptr);
                // Clears the values of the previous action first, such as the FILE and SIZE of a
                // finished file, which a session action does not set and would otherwise pass on.
                zv_act_env_reset(env);
                f.text(ZV_ACT_TYPE, "Session");
                for (unsigned v : {ZV_ACT_STARTSTOP, ZV_ACT_SESSIONID, ZV_ACT_USERSTR})
                    f.computed(v);
                f.text(ZV_ACT_STATE, state);
                f.computed(ZV_ACT_ERRCODE);
                f.computed(ZV_ACT_ERRSTR);
                f.text(ZV_ACT_SOURCE, env->log_source);
                f.text(ZV_ACT_TARGET, env->log_dest);
                // Depends on the enum order: the range runs from PEER through the rate settings
                // and totals to FILELAST. A variable inserted between them becomes part of the
                // session action without any change here.
                for (unsigned v = ZV_ACT_PEER; v <= ZV_ACT_FILELAST; v++)
                    f.computed(v);
                f.computed(ZV_ACT_TOKEN);
                f.computed(ZV_ACT_COOKIE);
                if (type == ZV_ACT_STOP)
                    f.computed(ZV_ACT_MANIFESTFILE);
                f.computed(ZV_ACT_XFERID);
                f.computed(ZV_ACT_XFERRETRY);
                f.computed(ZV_ACT_TAGS);
                f.computed(ZV_ACT_FILE_CSUM_TYPE);
                f.computed(ZV_ACT_CLIENT_MAC_ADDRESS);
                // The six traffic counters, again a range by enum order, are given at the stop.
                if (type == ZV_ACT_STOP)
                    for (unsigned v = ZV_ACT_SESS_NET_VREL_CTL_IN; v <= ZV_ACT_SESS_NET_OTHER_OUT;
                         v++)
                        f.computed(v);
            }
            int script_rc = 0;
            if (script != nullptr && lua.L != nullptr)
                script_rc = run_script(lua.L, script);
            // A failed script keeps the command from running; the activity
            // records are still written.
            if (script_rc == 0 && session->prepost_path != nullptr)
                zv_exec_script(session);
        } else if (err != 0) {
            zv_err("Error loading action environment. (%d)", err);
        }
    }
    // Runs for progress too, and after a script or environment failure, so the records do not
    // depend on the hooks having worked.
    session_activity(session, type, env);
    return 0;
} catch (...) {
    zv::exception_code(__func__);
    return 0;
}

namespace {

// One reading of a file's transfer record. The data thread may finish the file while it is
// reported: its state and code are read once, atomically, and the whole action goes by them.
struct file_facts {
    int32_t state;               // VREL_XFER_*
    int32_t err;                 // the file's engine error code
    char state_text[60];         // "started", "success" or "failed"
    char err_part[512];          // the log line's error part of a failed file, else ""
    char path[ZV_ACT_PATH_SIZE]; // the file's canonical path
    uint64_t usec;               // the file's elapsed microseconds
};

// The rate a start or stop reports, for the log line and for the environment.
struct file_rate {
    double log_mbps = 0.0;
    double env_kbps = 0.0;
    char elapsed[20] = ""; // the log line's elapsed part (stop only)
};

// The file's checksum as its transfer record carries it (kind byte, then the digest).
vrel_file_csum_t file_csum(const vrel_xfer_t *file) {
    vrel_file_csum_t c = {};
    c.type = file->csum.value[0];
    // Copies the smaller of the two digest sizes, so neither array is overrun. Digest bytes beyond
    // that stay 0 from the initialiser.
    memcpy(c.digest, file->csum.value + 1,
           sizeof(c.digest) < VREL_XFER_CSUM_SIZE - 1 ? sizeof(c.digest) : VREL_XFER_CSUM_SIZE - 1);
    return c;
}

// The state, error part, path and time of |file|. A failed file also sets the session's
// first-failure code, or marks mixed failures when its code differs.
void read_facts(vrel_session_t *session, vrel_xfer_t *file, file_facts *f) {
    // Read once with acquire order, so what the data thread wrote before publishing the state is
    // visible here. Rereading |file| later in the action could mix "started" with the error of a
    // file that has failed since.
    f->state = __atomic_load_n(&file->state, __ATOMIC_ACQUIRE);
    f->err = __atomic_load_n(&file->errcode, __ATOMIC_ACQUIRE);
    f->err_part[0] = '\0';
    if (f->state == VREL_XFER_FAILED) {
        zv_str_ncpy(f->state_text, "failed", sizeof(f->state_text));
        size_t pos = 0;
        zv_str_printf_to(f->err_part, sizeof(f->err_part), &pos, " errcode=%u errstr=\"%s\"",
                         static_cast<unsigned>(vrel_ds_log_mgmt_errcode(f->err)),
                         vrel_ds_log_mgmt_errstr(f->err));
        const char *text = file->errtext != nullptr ? file->errtext : "";
        // The marker is 0 with no failure, 1 while all failures share one code and 2 once they
        // differ. Failures with codes 5, 5 and 7 give 1, 1 and 2, and the stored code remains 5. A
        // later 5 does not lower the marker again.
        if (session->xfer_fail_marker == 0) {
            session->xfer_fail_code = f->err;
            session->xfer_fail_marker = 1;
            zv_str_ncpy(session->xfer_fail_text, text, sizeof(session->xfer_fail_text));
        } else if (session->xfer_fail_code != f->err) {
            session->xfer_fail_marker = 2;
        } else if (strcmp(session->xfer_fail_text, text) != 0) {
            // Same code, another cause: the code's own text is what they share.
            session->xfer_fail_text[0] = '\0';
        }
    } else {
        zv_str_ncpy(f->state_text, f->state == VREL_XFER_DONE ? "success" : "started",
                    sizeof(f->state_text));
    }
    const char *name = file->name != nullptr ? file->name : "";
    // When no canonical form can be made, the name is used as it stands, so the log line and the
    // variables still have a path.
    if (zv_path_canonical_path(name, f->path, sizeof(f->path)) != 0)
        zv_str_ncpy(f->path, name, sizeof(f->path));
    f->usec = zv_act_file_usec(file);
}

// Appends a stopped file of a sending or receiving session to its manifest, when it has one.
void append_to_manifest(vrel_session_t *session, const vrel_xfer_t *file, const file_facts &f,
                        uint64_t bytes) {
    const vrel_session_def_t *def = session->def;
    if (def == nullptr || def->manifest == VREL_MANIFEST_NONE ||
        (def->direction != VREL_DIR_SEND && def->direction != VREL_DIR_RECV))
        return;
    vrel_file_csum_t c = file_csum(file);
    // A file stopped while neither failed nor done is recorded with state 0.
    const int mstate = f.state == VREL_XFER_FAILED ? VREL_MANIFEST_FILE_FAILED
                       : f.state == VREL_XFER_DONE ? VREL_MANIFEST_FILE_COMPLETED
                                                   : 0;
    if (file_manifest_act_file_ex(&session->manifest_file, def->manifest, mstate, f.err, f.path,
                                  file->fsize, static_cast<int64_t>(bytes), &c) != 0)
        zv_err("Failed to record %s to manifest file", f.path);
}

// A stop: the session's totals, the file's own rate and its manifest line.
file_rate count_stopped(vrel_session_t *session, zv_act_env_t *env, const vrel_xfer_t *file,
                        const file_facts &f) {
    file_rate r;
    const uint64_t bytes = zv_act_file_bytes(session, file);
    if (env != nullptr) {
        zv::write_guard w(env->lock);
        env->total_bytes += bytes;
        env->total_size += file->fsize;
        env->file_num++;
    }
    // Bits per microsecond equal megabits per second: 1000000 bytes in 1000000 us give 8 Mbps, and
    // the factor 8000 gives the same rate as 8000 Kbps. The elapsed time is at least 1 us, so the
    // division is defined.
    r.log_mbps = static_cast<double>(bytes) * 8.0 / static_cast<double>(f.usec);
    r.env_kbps = static_cast<double>(bytes) * 8000.0 / static_cast<double>(f.usec);
    snprintf(r.elapsed, sizeof(r.elapsed), " elapsed=%.2fs", static_cast<double>(f.usec) / 1e6);
    append_to_manifest(session, file, f, bytes);
    return r;
}

// A start: the session's target rate, and the file among the first, second and last paths.
file_rate note_started(vrel_session_t *session, zv_act_env_t *env, const file_facts &f) {
    file_rate r;
    const uint64_t set = vrel_rates_target_get(&session->rates);
    // An unset target rate is reported as 0 and not as its marker value. The rate is in bits per
    // second, so 45000000 gives 45 Mbps for the log and 45000 Kbps for the environment.
    const uint64_t target = set == VREL_RATE_UNSET ? 0 : set;
    r.log_mbps = static_cast<double>(target) / 1e6;
    r.env_kbps = static_cast<double>(target) / 1e3;
    if (env != nullptr) {
        zv::write_guard w(env->lock);
        if (env->file_num == 0)
            zv_str_ncpy(env->file1, f.path, sizeof(env->file1));
        else if (env->file_num == 1)
            zv_str_ncpy(env->file2, f.path, sizeof(env->file2));
        zv_str_ncpy(env->filelast, f.path, sizeof(env->filelast));
    }
    return r;
}

// The "VREL Transfer Start|Stop" line of a data session that logs file activity.
void log_file_line(int type, vrel_session_t *session, const datasess_t *item,
                   const vrel_xfer_t *file, const file_facts &f, file_rate r, uint64_t start_byte) {
    const bool sending = session->def != nullptr && session->def->direction == VREL_DIR_SEND;
    // Scales |r|, which is a copy, so the caller's rates are unaffected. It must run before the
    // log call below reads the scaled number.
    const char *unit = rate_unit(&r.log_mbps);
    char csum_part[VREL_CSUM_TEXT_SIZE + 8] = "";
    if (type == ZV_ACT_STOP && file->csum.value[0] != VREL_CSUM_NONE) {
        vrel_file_csum_t c = file_csum(file);
        char expr[VREL_CSUM_TEXT_SIZE];
        file_csum_express(expr, expr, &c);
        snprintf(csum_part, sizeof(csum_part), " csum=%s", expr);
    }
    char time_part[40] = "";
    // A modification time of 0 is taken as not known and the field is left out, as it is when the
    // time cannot be formatted.
    if (item->req.attr.mtime != 0) {
        const int64_t secs = static_cast<int64_t>(item->req.attr.mtime);
        char when[24];
        if (zv_time_strftime_sec_local(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &secs) == 0)
            snprintf(time_part, sizeof(time_part), " mtime=\"%s\"", when);
    }
    // The name may be the peer's: a quote or line break in it must not end the field.
    const std::string path = zv::log_quoted(f.path);
    // Lost blocks as a percentage of all blocks: 5 lost of 200 give 2.50. A file without blocks
    // reports 0 and avoids a division by zero.
    const double loss = file->block_count != 0 ? 100.0 * static_cast<double>(file->lost) /
                                                     static_cast<double>(file->block_count)
                                               : 0.0;
    zv_log("VREL Transfer %s uuid=%s op=%s status=%s%s file=\"%s\" size=%llu "
           "start_byte=%llu rate=%.2f%s%s loss=%.2f rexreqs=%u overhead=%u%s%s%s",
           type == ZV_ACT_START ? "Start" : "Stop",
           session->head.uuid != nullptr ? session->head.uuid : "", sending ? "send" : "recv",
           f.state_text, f.err_part, path.c_str(), static_cast<unsigned long long>(file->fsize),
           static_cast<unsigned long long>(start_byte), r.log_mbps, unit, r.elapsed, loss,
           static_cast<unsigned>(__atomic_load_n(&file->requests, __ATOMIC_RELAXED)),
           static_cast<unsigned>(__atomic_load_n(&file->duplicates, __ATOMIC_RELAXED)), csum_part,
           time_part, "");
}

// Fills the file's variables into |env| (its lock held for writing by the caller).
void fill_file_environment(env_filler &fill, int type, vrel_session_t *session,
                           const vrel_xfer_t *file, const file_facts &f, double env_kbps,
                           uint64_t start_byte, int has_range, uint64_t range_last) {
    // The values known from |f| and the arguments are set as text, so they agree with the log
    // line; the others are computed. The order of the calls does not matter, as each variable has
    // its own buffer.
    fill.text(ZV_ACT_TYPE, "File");
    for (unsigned v : {ZV_ACT_STARTSTOP, ZV_ACT_SESSIONID, ZV_ACT_USERSTR})
        fill.computed(v);
    // For a failed file the null makes this call store nothing, and the state is computed below.
    // In the other cases the text from the single reading is used, so it cannot differ from what
    // was logged.
    fill.text(ZV_ACT_STATE, f.state == VREL_XFER_FAILED ? nullptr : f.state_text);
    if (f.state == VREL_XFER_FAILED)
        fill.computed(ZV_ACT_STATE);
    for (unsigned v : {ZV_ACT_ERRCODE, ZV_ACT_ERRSTR, ZV_ACT_PEER, ZV_ACT_HOST, ZV_ACT_USERID,
                       ZV_ACT_USER, ZV_ACT_DIRECTION})
        fill.computed(v);
    fill.text(ZV_ACT_FILE, f.path);
    fill.computed(ZV_ACT_SIZE);
    char num[32];
    snprintf(num, sizeof(num), "%" PRIu64, start_byte);
    fill.text(ZV_ACT_STARTBYTE, num);
    // ENDBYTE has a value when the caller gave a range; otherwise it stays empty from the reset
    // and does not reach the command.
    if (has_range) {
        snprintf(num, sizeof(num), "%" PRIu64, range_last);
        fill.text(ZV_ACT_ENDBYTE, num);
    }
    snprintf(num, sizeof(num), "%.0f", env_kbps);
    fill.text(ZV_ACT_RATE, num);
    for (unsigned v : {ZV_ACT_DELAY, ZV_ACT_LOSS, ZV_ACT_REXREQS, ZV_ACT_OVERHEAD, ZV_ACT_SECURE})
        fill.computed(v);
    // A running file's checksum is not settled: the data thread writes it with the file's last
    // block.
    if (type == ZV_ACT_STOP && file->csum.value[0] != VREL_CSUM_NONE) {
        fill.computed(ZV_ACT_FILE_CSUM_TYPE);
        fill.computed(ZV_ACT_FILE_CSUM);
    }
    fill.computed(ZV_ACT_TOKEN);
    fill.computed(ZV_ACT_COOKIE);
    if (type == ZV_ACT_STOP)
        fill.computed(ZV_ACT_MANIFESTFILE);
    fill.computed(ZV_ACT_XFERID);
    fill.computed(ZV_ACT_XFERRETRY);
    fill.computed(ZV_ACT_TAGS);
    fill.text(ZV_ACT_FILE_NAME_ENCODING, zv_act_name_encoding(session));
    if (type == ZV_ACT_STOP)
        for (unsigned v = ZV_ACT_SESS_NET_VREL_CTL_IN; v <= ZV_ACT_SESS_NET_OTHER_OUT; v++)
            fill.computed(v);
}

// The environment, then the command, then the script, when the session wants them.
void run_file_hooks(int type, vrel_session_t *session, datasess_t *item, const vrel_xfer_t *file,
                    const file_facts &f, double env_kbps, uint64_t start_byte, int has_range,
                    uint64_t range_last) {
    int err = 0;
    zv_act_env_t *env = nullptr;
    // |err| separates the two ways out: it is still 0 when the session needs no environment, which
    // is normal and silent, and non-zero when the build failed.
    if (!needs_environment(session) || (env = zv_act_env_of(session, 1, &err)) == nullptr) {
        if (err != 0)
            zv_err("Error loading action environment. (%d)", err);
        return;
    }
    const char *script = lua_script_of(session);
    lua_holder lua(script != nullptr);
    {
        // The guard ends with this block, since zv_exec_script below takes the lock itself.
        zv::write_guard w(env->lock);
        env_filler fill(env, lua.L, type, session, item);
        zv_act_env_reset(env);
        fill_file_environment(fill, type, session, file, f, env_kbps, start_byte, has_range,
                              range_last);
    }
    // The command is launched first here, so a script error cannot hold it back. A session action
    // does it the other way round and skips the command after a failed script.
    if (session->prepost_path != nullptr)
        zv_exec_script(session);
    if (script != nullptr && lua.L != nullptr)
        run_script(lua.L, script);
}

// The file's record for the transfer log, queued when activity logging is on.
void queue_file_record(int type, vrel_session_t *session, const datasess_t *item, vrel_xfer_t *file,
                       const file_facts &f) {
    if (!activity_on(session))
        return;
    // Room for 40 hex digits, 4 dashes and the NUL. The 20 bytes are printed from the last to the
    // first in five groups of eight digits, so id[19] leads the text and id[0] ends it.
    char file_id[45];
    const uint8_t *id = item->arg.file_id;
    snprintf(file_id, sizeof(file_id),
             "%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x"
             "%02x",
             id[19], id[18], id[17], id[16], id[15], id[14], id[13], id[12], id[11], id[10], id[9],
             id[8], id[7], id[6], id[5], id[4], id[3], id[2], id[1], id[0]);
    const bool sending = session->def != nullptr && session->def->direction == VREL_DIR_SEND;
    int ftype;
    // A sender goes by bit 0 of the item's kind, which tells regular files from the rest. A
    // receiver has the file mode from the request and can also name symbolic links.
    if (sending) {
        ftype = (item->kind & 0x1u) ? OVRA_DB_TRANSFERS_FILE_TYPE_FILE
                                    : OVRA_DB_TRANSFERS_FILE_TYPE_OTHER;
    } else {
        const uint32_t mode = item->req.attr.mode;
        ftype = S_ISREG(mode)   ? OVRA_DB_TRANSFERS_FILE_TYPE_FILE
                : S_ISLNK(mode) ? OVRA_DB_TRANSFERS_FILE_TYPE_SYMLINK
                                : OVRA_DB_TRANSFERS_FILE_TYPE_OTHER;
    }
    char digest[VREL_CSUM_TEXT_SIZE] = "";
    if (file->csum.value[0] != VREL_CSUM_NONE) {
        vrel_file_csum_t c = file_csum(file);
        file_csum_express(digest, nullptr, &c);
    }
    ovra_db_transfers_file_t *r = nullptr;
    if (vrel_ds_init_file(session, file, file_id, f.usec, ftype, digest, type, &r) != 0 ||
        r == nullptr)
        zv_err("Could initialize session data for activity logging.");
    else
        enqueue(session, VREL_DS_KV_FILE, static_cast<uint32_t>(type), nullptr, r);
}

} // namespace

// Reports one file event. The file is read once into |f|, and the totals, log line, hooks and
// record then follow from that reading in this order. Returns 0, EINVAL when the item, the file or
// its session is missing, or the code of a caught exception. A type other than progress or stop is
// handled as a start.
int zv_act_transfer(int type, datasess_t *item, vrel_xfer_t *file, int has_range,
                    uint64_t range_first, uint64_t range_last) try {
    if (item == nullptr || file == nullptr)
        return EINVAL;
    // The item's own session comes first; the file's session is the fallback for an item without
    // one.
    vrel_session_t *session = item->session != nullptr ? &item->session->sess : file->session;
    if (session == nullptr)
        return EINVAL;
    file_facts f;
    // Done for progress as well, so a failed file marks the session's failure code whichever event
    // reports it first.
    read_facts(session, file, &f);
    if (type == ZV_ACT_PROGRESS) {
        // A receiver validates what it holds so far.
        const zv_act_hooks_t h = hooks();
        const bool sending = session->def != nullptr && session->def->direction == VREL_DIR_SEND;
        if (!sending && h.validate != nullptr)
            h.validate(item, ZV_ACT_VALIDATE_THRESHOLD);
    } else {
        zv_act_env_t *env = zv_act_env_of(session, 0, nullptr);
        // Must come before the hooks: it moves the totals and paths that variables are computed
        // from, and it supplies the rate passed to both the log line and the environment.
        const file_rate r = type == ZV_ACT_STOP ? count_stopped(session, env, file, f)
                                                : note_started(session, env, f);
        // With a range the reported start is the range's first byte, otherwise the file's own
        // starting offset.
        const uint64_t start_byte = has_range ? range_first : file->start_bytes;
        vrel_ds_session_t *ds = vrel_ds_session_of(session);
        if (ds != nullptr && ds->log_files_activity)
            log_file_line(type, session, item, file, f, r, start_byte);
        run_file_hooks(type, session, item, file, f, r.env_kbps, start_byte, has_range, range_last);
    }
    queue_file_record(type, session, item, file, f);
    return 0;
} catch (...) {
    // An action that could not finish is a failure, never a success.
    return zv::exception_code(__func__);
}
