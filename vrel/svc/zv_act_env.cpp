/*
 * Builds and serves the variables that describe a transfer session, or one of its files, to action
 * commands and Lua scripts. Each session gets one record, made on first use by zv_act_env_of,
 * which holds a copy of the process environment followed by one "NAME=value" slot per table entry,
 * plus a hash from name to index. Lookups by index or by name first make sure that record is
 * built, then take its read lock and let zv_act_env_value_locked work out the value from the live
 * session, file and statistics. A variable that does not apply to the question yields ERANGE,
 * which callers can tell from an empty value. The set and reset functions change the slots and
 * take no lock themselves.
 */
#include "zv_act_env.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <lua.hpp>

#include "parse_config_options_user.h"
#include "vrel_conf.h"
#include "vrel_ds_session.h"
#include "vrel_error.h"
#include "vrel_manifest.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_transfer_log.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_sockaddr.h"
#include "zv_str.h"

// The position of an entry is its ZV_ACT_ index: the slots, the name hash and zv_act_env_set all
// rely on it, so a new variable needs its row at the same place as its constant. The number is the
// size of the whole slot, counting the name, the "=", the value and the terminating NUL, and not
// of the value alone.
const zv_act_env_variable_t act_env_variables[ZV_ACT_VAR_COUNT] = {
    {"TYPE", 64},
    {"STARTSTOP", 64},
    {"SESSIONID", 128},
    {"USERSTR", 2048},
    {"STATE", 128},
    {"ERRCODE", 64},
    {"ERRSTR", 512},
    {"SOURCE", 2048},
    {"TARGET", 2048},
    {"PEER", 128},
    {"HOST", 128},
    {"USERID", 64},
    {"USER", 128},
    {"DIRECTION", 128},
    {"TARGETRATE", 64},
    {"MINRATE", 64},
    {"RATEMODE", 128},
    {"SECURE", 128},
    {"FILECOUNT", 64},
    {"TOTALBYTES", 64},
    {"TOTALSIZE", 64},
    {"FILE1", 2048},
    {"FILE2", 2048},
    {"FILELAST", 2048},
    {"TOKEN", 2048},
    {"COOKIE", 2048},
    {"MANIFESTFILE", 2048},
    {"FILE", 2048},
    {"SIZE", 64},
    {"STARTBYTE", 64},
    {"ENDBYTE", 64},
    {"RATE", 64},
    {"DELAY", 64},
    {"LOSS", 64},
    {"REXREQS", 64},
    {"OVERHEAD", 64},
    {"XFERID", 128},
    {"XFERRETRY", 32},
    {"TAGS", 2048},
    {"FILE_NAME_ENCODING", 128},
    {"FILE_CSUM", 128},
    {"FILE_CSUM_TYPE", 128},
    {"SESS_NET_VREL_CTL_IN", 64},
    {"SESS_NET_VREL_CTL_OUT", 64},
    {"SESS_NET_VREL_DATA_IN", 64},
    {"SESS_NET_VREL_DATA_OUT", 64},
    {"SESS_NET_OTHER_IN", 64},
    {"SESS_NET_OTHER_OUT", 64},
    {"CLIENT_MAC_ADDRESS", 40},
    {"IO_DIRECT", 32},
    {"IO_SYNC", 32},
};

namespace {

// Guards the first use of every session's environment (a leaf).
zv_mutex_t g_env_create_lock = ZV_MUTEX_INITIALIZER;

// A record with the action state only (the environment proper not built).
zv_act_env_t *env_alloc() {
    // The zeroed memory matters: a NULL environ is the mark of a record that is not built yet,
    // which zv_act_env_of, zv_act_env_set and zv_act_env_reset test for.
    auto *env = static_cast<zv_act_env_t *>(calloc(1, sizeof(zv_act_env_t)));
    if (env == nullptr)
        return nullptr;
    if (zv_rwlock_create(&env->lock) != 0) {
        free(env);
        return nullptr;
    }
    return env;
}

// Returns the record to its unbuilt state, so that a later build can start over. It also cleans up
// after a build that stopped half way: the slots not yet allocated are NULL from calloc, and
// freeing NULL does nothing.
void env_free_arrays(zv_act_env_t *env) {
    if (env->environ != nullptr) {
        // The bound needs env->count to hold the number of inherited entries, which is why
        // env_build stores it before it allocates the first slot.
        for (int i = 0; i < env->count + ZV_ACT_VAR_COUNT; i++)
            free(env->environ[i]);
        free(env->environ);
        env->environ = nullptr;
    }
    zv_hash_table_free(env->names);
    env->names = nullptr;
    env->count = 0;
}

// Builds the environment proper into |env|: 0, or 12 with nothing left built.
int env_build(zv_act_env_t *env) {
    int entries = 0;
    for (char **e = ::environ; e != nullptr && *e != nullptr; e++)
        entries++;
    // The one extra element stays NULL and ends the array, as the exec functions expect. With 30
    // inherited entries, indexes 0 to 29 hold the copies, the variables start at index 30, and the
    // NULL follows the last variable.
    env->environ = static_cast<char **>(calloc(entries + ZV_ACT_VAR_COUNT + 1, sizeof(char *)));
    if (env->environ == nullptr)
        return ENOMEM;
    env->count = entries;
    for (int i = 0; i < entries; i++) {
        env->environ[i] = static_cast<char *>(malloc(ZV_ACT_ENV_ENTRY_SIZE));
        if (env->environ[i] == nullptr) {
            env_free_arrays(env);
            return ENOMEM;
        }
        // A cut entry ends on a whole UTF-8 character.
        zv_str_ncpy(env->environ[i], ::environ[i], ZV_ACT_ENV_ENTRY_SIZE);
    }
    for (int v = 0; v < ZV_ACT_VAR_COUNT; v++) {
        // Each variable slot has its own size from the table and starts as an empty string,
        // without even its name, until zv_act_env_set writes it.
        env->environ[entries + v] = static_cast<char *>(calloc(1, act_env_variables[v].size));
        if (env->environ[entries + v] == nullptr) {
            env_free_arrays(env);
            return ENOMEM;
        }
    }
    // The table duplicates both keys and values, so handing it the address of the loop variable
    // below is fine: each name keeps its own copy of its index.
    env->names = zv_hash_table_alloc(ZV_ACT_VAR_COUNT, zv_str_hash, zv_str_cmp, zv_str_dup,
                                     zv_int_dup, free, free);
    if (env->names == nullptr) {
        zv_err("Error constructing action environment.");
        env_free_arrays(env);
        return ENOMEM;
    }
    for (int v = 0; v < ZV_ACT_VAR_COUNT; v++) {
        zv_hash_pair_t p = zv_hash_table_insert(env->names, act_env_variables[v].name, &v);
        if (p.value == nullptr) {
            zv_err("Error constructing action environment.");
            env_free_arrays(env);
            return ENOMEM;
        }
    }
    return 0;
}

// Converts bits per second to whole kilobits per second, rounding down: 1,999 gives 1. The marker
// for a rate that was not set is reported as 0 rather than as a huge number.
uint64_t kbps(uint64_t bps) {
    return bps == VREL_RATE_UNSET ? 0 : bps / 1000u;
}

// Appends at *pos and treats a NULL text as empty, so callers can pass optional session fields
// without a test of their own.
int put(char *buf, size_t size, size_t *pos, const char *text) {
    return zv_str_to(buf, text != nullptr ? text : "", size, pos);
}

int put_u64(char *buf, size_t size, size_t *pos, uint64_t v) {
    return zv_str_printf_to(buf, size, pos, "%" PRIu64, v);
}

// An address of another family, such as one that was not filled in, appends an empty text and is
// no error.
int put_addr(char *buf, size_t size, size_t *pos, const zv_sock_addr_t *addr) {
    char text[ZV_SOCK_IPADDRSTR_LEN] = "";
    if (addr->ss_family == AF_INET || addr->ss_family == AF_INET6)
        zv_sock_get_ipaddrstr(addr, text, sizeof(text));
    return put(buf, size, pos, text);
}

// A flag of the current user option set (0 pvcl_io_direct, 1 pvcl_io_sync, 2
// action_export_credentials), read under a reference.
int user_flag(int which) {
    // The reference keeps the option set in place while its flag is read, even if the
    // configuration is replaced meanwhile. Without a set the flag reads as 0, so credentials are
    // then not exported.
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    int on = 0;
    if (uos != nullptr) {
        switch (which) {
        case 0:
            on = uos->pvcl_io_direct ? 1 : 0;
            break;
        case 1:
            on = uos->pvcl_io_sync ? 1 : 0;
            break;
        default:
            on = uos->action_export_credentials ? 1 : 0;
            break;
        }
    }
    conf_uos_release(uos);
    return on;
}

int export_credentials() {
    return user_flag(2);
}

// Returns the caller's own buffer, so that the call can stand directly as an argument of put; the
// name lives as long as that buffer.
const char *csum_name(uint8_t type, char name[VREL_CSUM_NAME_SIZE]) {
    vrel_file_csum_t c = {};
    c.type = type;
    file_csum_express(nullptr, name, &c);
    return name;
}

// The session's state text.
const char *session_state(const vrel_session_t *session) {
    // A recorded error wins over the state: a session that has an error but has not changed its
    // state yet is already reported as failed. Any state other than the three tested here counts
    // as started.
    const uint16_t state = vrel_session_state_get(session);
    if (vrel_error_code(&session->error) != 0 || state == VREL_SESSION_FAILED)
        return "failed";
    if (state == VREL_SESSION_TIMEOUT)
        return "timeout";
    if (state == VREL_SESSION_SUCCESS)
        return "success";
    return "started";
}

// Joins the source paths with single spaces, each limited to ZV_ACT_PATH_SIZE, and stops at the
// first append that fails, handing back its result. A session without sources gives an empty
// value.
int sources_to(const vrel_session_t *session, char *buf, size_t size, size_t *pos) {
    uint32_t count = 0;
    char *const *paths = vrel_session_sources(session, &count);
    int rc = put(buf, size, pos, "");
    for (uint32_t i = 0; paths != nullptr && i < count && rc == 0; i++) {
        if (i > 0)
            rc = put(buf, size, pos, " ");
        if (rc == 0)
            rc = zv_str_nto(buf, paths[i] != nullptr ? paths[i] : "", ZV_ACT_PATH_SIZE, size, pos);
    }
    return rc;
}

} // namespace

// Works out the bytes a transfer has covered from block numbers, which count from 1; block 0 means
// that nothing has moved yet. For a file of 2,500 bytes in blocks of 1,000 with block 3 reached,
// last is 500 and done is 2, giving 2,500. Had the transfer begun at block 3, done would be 0 and
// the result 500, so data already present before the start is left out.
uint64_t zv_act_file_bytes(const vrel_session_t *session, const vrel_xfer_t *xfer) {
    if (session == nullptr || xfer == nullptr || xfer->block == 0)
        return 0;
    const uint64_t bs = session->block_size;
    uint64_t last = bs;
    // The test for a zero block size must come first, since the remainder would divide by it. With
    // a block size of 0 the result is 0.
    if (bs != 0 && xfer->fsize % bs != 0 && xfer->fsize < xfer->block_count * bs)
        last = xfer->fsize % bs;
    const uint64_t first = xfer->start_block != 0 ? xfer->start_block : 1;
    // A block below the first one would wrap around in unsigned arithmetic, so it counts as no
    // finished blocks.
    const uint64_t done = xfer->block >= first ? xfer->block - first : 0;
    return bs * done + last;
}

// Measures on the wall clock from the transfer's start time. The result is at least 1, also for a
// NULL transfer or a clock that was set back, because the rate calculation divides by it.
uint64_t zv_act_file_usec(const vrel_xfer_t *xfer) {
    if (xfer == nullptr)
        return 1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    const int64_t usec = (static_cast<int64_t>(now.tv_sec) - xfer->start_time.tv_sec) * 1000000 +
                         (static_cast<int64_t>(now.tv_usec) - xfer->start_time.tv_usec);
    return usec > 0 ? static_cast<uint64_t>(usec) : 1u;
}

// Names are reported as UTF16 only when this side receives from a peer whose system text contains
// "Windows". A sender, a missing definition and an unknown peer system all give UTF8.
const char *zv_act_name_encoding(const vrel_session_t *session) {
    if (session == nullptr || session->def == nullptr || session->def->direction == VREL_DIR_SEND ||
        session->peer_os == nullptr || session->peer_os[0] == '\0')
        return "UTF8";
    return strstr(session->peer_os, "Windows") != nullptr ? "UTF16" : "UTF8";
}

/* ---- Record ------------------------------------------------------------- */

int zv_act_env_create(zv_act_env_t **out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    // Unlike zv_act_env_of, this makes a record tied to no session and builds it at once. The
    // caller owns it and gives it back through zv_act_env_dispose; on failure *out stays NULL.
    zv_act_env_t *env = env_alloc();
    if (env == nullptr)
        return ENOMEM;
    int rc = env_build(env);
    if (rc != 0) {
        zv_act_env_dispose(&env);
        return ENOMEM;
    }
    *out = env;
    return 0;
}

// Nobody may hold or wait for the record's lock any more, since it is destroyed here along with
// the arrays it guards. The caller's pointer is cleared, so a second call does nothing.
void zv_act_env_dispose(zv_act_env_t **penv) {
    if (penv == nullptr || *penv == nullptr)
        return;
    zv_act_env_t *env = *penv;
    // The recorded children are intermediates that exit at once.
    for (uint32_t i = 0; i < env->child_count && i < ZV_ACT_CHILDREN_MAX; i++) {
        int status = 0;
        // Reaping keeps the children from staying behind as zombies. Only an interrupted wait is
        // repeated; any other error, such as a child that was reaped elsewhere, ends the loop for
        // that child.
        while (waitpid(env->children[i], &status, 0) < 0 && errno == EINTR) {
        }
    }
    env_free_arrays(env);
    zv_rwlock_dispose(&env->lock);
    free(env);
    *penv = nullptr;
}

// Empties the variable slots and leaves the inherited entries and the name hash as they are, so
// the record can be filled again without a new build. An unbuilt record is refused with EINVAL.
int zv_act_env_reset(zv_act_env_t *env) {
    if (env == nullptr || env->environ == nullptr)
        return EINVAL;
    for (int v = 0; v < ZV_ACT_VAR_COUNT; v++)
        env->environ[env->count + v][0] = '\0';
    return 0;
}

// Stores a value as "NAME=value" in its slot, replacing what was there. When a Lua state is given,
// a table must be on top of its stack, and the pair is set in that table too; the stack is left as
// it was found.
void zv_act_env_set(zv_act_env_t *env, struct lua_State *lua, unsigned index, const char *value) {
    if (env == nullptr || env->environ == nullptr || value == nullptr)
        return;
    if (index >= ZV_ACT_VAR_COUNT) {
        zv_err("ERROR: assertion failure");
        return;
    }
    const char *name = act_env_variables[index].name;
    const size_t size = act_env_variables[index].size;
    const size_t name_len = strlen(name);
    // The slot must hold at least the name, the "=" and the NUL. Without this check the
    // subtraction for room below would wrap around to a huge size.
    if (size < name_len + 2) {
        zv_err("ERROR: assertion failure");
        return;
    }
    if (lua != nullptr) {
        // The script receives the full value, because the cut to the slot's size only concerns the
        // environment entry. After the two pushes the table sits at index -3.
        lua_pushstring(lua, name);
        lua_pushstring(lua, value);
        lua_settable(lua, -3);
    }
    // For TYPE, with a slot of 64 and a name of 4 characters, 58 characters remain for the value.
    // A longer value is logged and cut, not refused.
    const size_t room = size - name_len - 2;
    if (strlen(value) > room)
        zv_log("action: truncating env var %s value", name);
    char *buf = env->environ[env->count + index];
    size_t pos = 0;
    zv_str_to(buf, name, size, &pos);
    zv_str_to(buf, "=", size, &pos);
    zv_str_nto(buf, value, room, size, &pos);
}

// Finds or makes the session's record; with build set it also makes sure that the arrays exist.
// The record stays attached to the data session, so callers must not dispose of the result as
// their own. NULL comes with EINVAL in *err when there is no data session, or ENOMEM when memory
// ran out; err itself may be NULL.
zv_act_env_t *zv_act_env_of(vrel_session_t *session, int build, int *err) {
    int dummy = 0;
    int &rc = err != nullptr ? *err : dummy;
    rc = 0;
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    if (ds == nullptr) {
        rc = EINVAL;
        return nullptr;
    }
    zv_act_env_t *env = nullptr;
    {
        // The process-wide lock covers only the creation of the small record. The longer build
        // runs under the record's own lock, so that one session's first use does not hold up the
        // others.
        zv::mutex_guard g(&g_env_create_lock);
        if (ds->act_env == nullptr)
            ds->act_env = env_alloc();
        env = ds->act_env;
    }
    if (env == nullptr) {
        rc = ENOMEM;
        return nullptr;
    }
    if (build) {
        zv::write_guard w(env->lock);
        // Checked under the write lock, so that of two threads arriving together one builds and
        // the other finds the arrays ready. After a failed build environ is NULL again and the
        // next call tries once more.
        if (env->environ == nullptr) {
            std::atomic_ref<uint8_t>(ds->act_env_ready).store(1);
            if (env_build(env) != 0) {
                rc = ENOMEM;
                return nullptr;
            }
        }
    }
    return env;
}

/* ---- Values ------------------------------------------------------------- */

int zv_act_env_value_locked(const zv_act_env_t *env, int type, vrel_session_t *session,
                            datasess_t *item, unsigned index, char *buf, size_t size, size_t *pos) {
    // The caller must hold env->lock, at least for reading, because the file counts, totals and
    // file names below come straight from the record. The value is appended at *pos. ERANGE means
    // that the variable does not apply here, and nothing was appended; otherwise the result is
    // that of the append.
    if (session == nullptr || buf == nullptr || pos == nullptr)
        return EINVAL;
    const vrel_session_def_t *def = session->def;
    const vrel_xfer_t *xfer = item != nullptr ? item->xfer : nullptr;
    // An item without a transfer record is treated like no item, so the question is then answered
    // for the session.
    const bool file = xfer != nullptr;
    vrel_session_stats_t st;
    vrel_session_stats_read(session, &st);
    char tmp[VREL_CSUM_TEXT_SIZE];
    switch (index) {
    case ZV_ACT_TYPE:
        return put(buf, size, pos, file ? "File" : "Session");
    case ZV_ACT_STARTSTOP:
        return put(buf, size, pos, type == 1 ? "Start" : "Stop");
    case ZV_ACT_SESSIONID:
        return put(buf, size, pos, session->head.uuid);
    case ZV_ACT_USERSTR:
        return put(buf, size, pos, def != nullptr ? def->user_str : "");
    case ZV_ACT_STATE:
        if (!file)
            return put(buf, size, pos, session_state(session));
        {
            // The data thread may finish the file while it is reported.
            const int32_t fstate = __atomic_load_n(&xfer->state, __ATOMIC_ACQUIRE);
            // Loaded after the state: if the writer stores the code before it publishes the
            // failure, a failed state is seen together with its code.
            const int32_t ferr = __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE);
            if (fstate == VREL_XFER_FAILED)
                return zv_str_printf_to(buf, size, pos, "failed errcode=%u errstr=\"%s\"",
                                        static_cast<unsigned>(vrel_ds_log_mgmt_errcode(ferr)),
                                        vrel_ds_log_mgmt_errstr(ferr));
            return put(buf, size, pos, fstate == VREL_XFER_DONE ? "success" : "started");
        }
    case ZV_ACT_ERRCODE:
        return zv_str_printf_to(
            buf, size, pos, "%d",
            vrel_ds_log_mgmt_errcode(file ? __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE)
                                          : vrel_error_code(&session->error)));
    case ZV_ACT_ERRSTR:
        // A file's own error text, such as the message of a validation service, is preferred to
        // the general text for its code.
        if (file && xfer->errtext != nullptr && xfer->errtext[0] != '\0')
            return put(buf, size, pos, xfer->errtext);
        return put(buf, size, pos,
                   vrel_ds_log_mgmt_errstr(file ? __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE)
                                                : vrel_error_code(&session->error)));
    case ZV_ACT_SOURCE:
        return file ? ERANGE : sources_to(session, buf, size, pos);
    case ZV_ACT_TARGET:
        if (file)
            return ERANGE;
        return zv_str_nto(buf, def != nullptr && def->dest != nullptr ? def->dest : "",
                          ZV_ACT_PATH_SIZE, size, pos);
    case ZV_ACT_PEER:
    case ZV_ACT_HOST: {
        // HOST gives the configured remote host name when there is one and falls back to the
        // address; PEER gives the address in every case.
        if (index == ZV_ACT_HOST && def != nullptr && def->remotehost != nullptr &&
            def->remotehost[0] != '\0')
            return put(buf, size, pos, def->remotehost);
        // UDP set-up may change the peer's address while a session action runs.
        zv_sock_addr_t peer;
        vrel_session_get_peer_udp(session, &peer, nullptr);
        return put_addr(buf, size, pos, &peer);
    }
    case ZV_ACT_USERID:
        return zv_str_printf_to(buf, size, pos, "%d", static_cast<int>(session->user_uid));
    case ZV_ACT_USER:
        return put(buf, size, pos,
                   def != nullptr && def->remoteuser != nullptr ? def->remoteuser : "-");
    case ZV_ACT_DIRECTION:
        return put(buf, size, pos,
                   def != nullptr && def->direction == VREL_DIR_SEND ? "send" : "recv");
    case ZV_ACT_TARGETRATE:
        return file ? ERANGE
                    : put_u64(buf, size, pos, kbps(vrel_rates_target_get(&session->rates)));
    case ZV_ACT_MINRATE:
        return file ? ERANGE : put_u64(buf, size, pos, kbps(vrel_rates_min_get(&session->rates)));
    case ZV_ACT_RATEMODE:
        if (file)
            return ERANGE;
        return put(buf, size, pos,
                   vrel_rates_policy_get(&session->rates) != VREL_POLICY_FIXED ? "adapt" : "fixed");
    case ZV_ACT_SECURE:
        return put(buf, size, pos, def != nullptr && def->cipher != 0 ? "yes" : "no");
    case ZV_ACT_FILECOUNT:
        return file ? ERANGE : put_u64(buf, size, pos, env->file_num);
    case ZV_ACT_TOTALBYTES:
        return file ? ERANGE : put_u64(buf, size, pos, env->total_bytes);
    case ZV_ACT_TOTALSIZE:
        return file ? ERANGE : put_u64(buf, size, pos, env->total_size);
    case ZV_ACT_FILE1:
        return file ? ERANGE : put(buf, size, pos, env->file1);
    case ZV_ACT_FILE2:
        return file ? ERANGE : put(buf, size, pos, env->file2);
    case ZV_ACT_FILELAST:
        return file ? ERANGE : put(buf, size, pos, env->filelast);
    case ZV_ACT_TOKEN:
    case ZV_ACT_COOKIE: {
        const char *v = def == nullptr ? nullptr : index == ZV_ACT_TOKEN ? def->token : def->cookie;
        // Credentials reach commands and scripts only when the configuration says so.
        if (v == nullptr || v[0] == '\0' || !export_credentials())
            return ERANGE;
        return put(buf, size, pos, v);
    }
    case ZV_ACT_MANIFESTFILE:
        // The manifest is reported with type 2 only, for a session as well as for a file.
        if (type != 2 || session->manifest_buf == nullptr || session->manifest_buf[0] == '\0')
            return ERANGE;
        return put(buf, size, pos, session->manifest_buf);
    case ZV_ACT_FILE: {
        if (!file)
            return ERANGE;
        char path[ZV_ACT_PATH_SIZE];
        // When the path cannot be brought to canonical form, the name is reported as it stands,
        // cut to the buffer if needed.
        if (zv_path_canonical_path(xfer->name != nullptr ? xfer->name : "", path, sizeof(path)) !=
            0)
            zv_str_ncpy(path, xfer->name != nullptr ? xfer->name : "", sizeof(path));
        return put(buf, size, pos, path);
    }
    case ZV_ACT_SIZE:
        return file ? put_u64(buf, size, pos, xfer->fsize) : ERANGE;
    case ZV_ACT_STARTBYTE:
        if (!file)
            return ERANGE;
        // For a requested byte range this is the range's first byte; otherwise it is the offset at
        // which the transfer itself started. ENDBYTE has no such fallback and applies to ranges
        // only.
        return put_u64(buf, size, pos, item->arg.range ? item->arg.range_first : xfer->start_bytes);
    case ZV_ACT_ENDBYTE:
        if (!file || !item->arg.range)
            return ERANGE;
        return put_u64(buf, size, pos, item->arg.range_last);
    case ZV_ACT_RATE:
        if (!file)
            return ERANGE;
        if (type == 2) {
            // Bytes times 8,000 over microseconds is kilobits per second: 1,250,000 bytes in
            // 1,000,000 microseconds give 10,000. At a start there is nothing to measure yet, so
            // the target rate is reported instead.
            const float rate = static_cast<float>(zv_act_file_bytes(session, xfer)) * 8000.0f /
                               static_cast<float>(zv_act_file_usec(xfer));
            return zv_str_printf_to(buf, size, pos, "%.0f", static_cast<double>(rate));
        }
        return put_u64(buf, size, pos, kbps(vrel_rates_target_get(&session->rates)));
    case ZV_ACT_DELAY:
        if (!file)
            return ERANGE;
        {
            // The data thread refreshes the delay every second while the file runs.
            float delay = 0;
            __atomic_load(&st.delay_ms, &delay, __ATOMIC_RELAXED);
            return zv_str_printf_to(buf, size, pos, "%d", static_cast<int>(delay));
        }
    case ZV_ACT_LOSS:
        if (!file)
            return ERANGE;
        // A percentage of the file's blocks: 5 lost out of 200 gives "2.50". A file without blocks
        // gives "0.00" instead of a division by zero.
        return zv_str_printf_to(
            buf, size, pos, "%.2f",
            xfer->block_count != 0
                ? 100.0 * static_cast<double>(__atomic_load_n(&xfer->lost, __ATOMIC_RELAXED)) /
                      static_cast<double>(xfer->block_count)
                : 0.0);
    case ZV_ACT_REXREQS:
        return file ? zv_str_printf_to(
                          buf, size, pos, "%u",
                          static_cast<unsigned>(__atomic_load_n(&xfer->requests, __ATOMIC_RELAXED)))
                    : ERANGE;
    case ZV_ACT_OVERHEAD:
        // Despite the name this is a plain count of duplicates, not a percentage.
        return file ? zv_str_printf_to(buf, size, pos, "%u",
                                       static_cast<unsigned>(
                                           __atomic_load_n(&xfer->duplicates, __ATOMIC_RELAXED)))
                    : ERANGE;
    case ZV_ACT_XFERID:
        if (def == nullptr || def->ax_id == nullptr || def->ax_id[0] == '\0')
            return ERANGE;
        return put(buf, size, pos, def->ax_id);
    case ZV_ACT_XFERRETRY:
        if (def == nullptr || def->ax_retry == 0)
            return ERANGE;
        return zv_str_printf_to(buf, size, pos, "%u", def->ax_retry);
    case ZV_ACT_TAGS:
        if (def == nullptr || def->metatags == nullptr || def->metatags[0] == '\0')
            return ERANGE;
        return put(buf, size, pos, def->metatags);
    case ZV_ACT_FILE_NAME_ENCODING:
        return file ? ERANGE : put(buf, size, pos, zv_act_name_encoding(session));
    case ZV_ACT_FILE_CSUM: {
        if (!file || xfer->csum.value[0] == VREL_CSUM_NONE)
            return ERANGE;
        vrel_file_csum_t c = {};
        c.type = xfer->csum.value[0];
        // The first byte of the stored value is the checksum type and the digest follows it. The
        // smaller of the two sizes is copied, so neither array is overrun, and what is left of the
        // digest stays zero.
        memcpy(c.digest, xfer->csum.value + 1,
               sizeof(c.digest) < VREL_XFER_CSUM_SIZE - 1 ? sizeof(c.digest)
                                                          : VREL_XFER_CSUM_SIZE - 1);
        file_csum_express(tmp, nullptr, &c);
        return tmp[0] != '\0' ? put(buf, size, pos, tmp) : ERANGE;
    }
    case ZV_ACT_FILE_CSUM_TYPE: {
        char name[VREL_CSUM_NAME_SIZE];
        // A file reports the type stored with its own checksum, even when that is none; a session
        // reports its configured mode and gives ERANGE when that is none.
        if (file)
            return put(buf, size, pos, csum_name(xfer->csum.value[0], name));
        if (session->csum_mode == VREL_CSUM_NONE)
            return ERANGE;
        return put(buf, size, pos, csum_name(session->csum_mode, name));
    }
    case ZV_ACT_SESS_NET_VREL_CTL_IN:
    case ZV_ACT_SESS_NET_VREL_CTL_OUT:
    case ZV_ACT_SESS_NET_VREL_DATA_IN:
    case ZV_ACT_SESS_NET_VREL_DATA_OUT:
    case ZV_ACT_SESS_NET_OTHER_IN:
    case ZV_ACT_SESS_NET_OTHER_OUT: {
        if (type != 2)
            return ERANGE;
        // The data threads and the work loop go on counting while a file's stop is reported.
        const uint64_t *counters[6] = {&st.ctl_bytes_in,   &st.ctl_bytes_out,  &st.data_bytes_in,
                                       &st.data_bytes_out, &st.other_bytes_in, &st.other_bytes_out};
        return put_u64(
            buf, size, pos,
            __atomic_load_n(counters[index - ZV_ACT_SESS_NET_VREL_CTL_IN], __ATOMIC_RELAXED));
    }
    case ZV_ACT_CLIENT_MAC_ADDRESS:
        // Only the server side has a client at the other end, so a client gets ERANGE here.
        if (!session->server)
            return ERANGE;
        return put(buf, size, pos, session->peer_mac);
    case ZV_ACT_IO_DIRECT:
        return put(buf, size, pos, user_flag(0) ? "1" : "0");
    case ZV_ACT_IO_SYNC:
        return put(buf, size, pos, user_flag(1) ? "1" : "0");
    default:
        return ERANGE;
    }
}

// Looks a value up by index for callers that do not hold the record's lock. It must not be called
// with that lock held, since zv_act_env_of takes it for writing.
int zv_act_env_val_to(int type, vrel_session_t *session, datasess_t *item, unsigned index,
                      char *buf, size_t size, size_t *pos) {
    if (session == nullptr || buf == nullptr || pos == nullptr)
        return EINVAL;
    int err = 0;
    zv_act_env_t *env = zv_act_env_of(session, 1, &err);
    if (env == nullptr) {
        zv_err("Error loading action environment. (%d)", err);
        // Every failure to get the record is returned as ENOMEM, also a session without a data
        // session; the logged number tells them apart.
        return ENOMEM;
    }
    if (index >= ZV_ACT_VAR_COUNT)
        return ERANGE;
    zv::read_guard r(env->lock);
    return zv_act_env_value_locked(env, type, session, item, index, buf, size, pos);
}

// Looks a value up by its name as spelled in the table, under the same locking rule as
// zv_act_env_val_to. An unknown name is logged and gives ERANGE, the same result as a known
// variable that does not apply.
int zv_act_env_get_to(int type, vrel_session_t *session, datasess_t *item, const char *name,
                      char *buf, size_t size, size_t *pos) {
    if (session == nullptr || name == nullptr || buf == nullptr || pos == nullptr)
        return EINVAL;
    int err = 0;
    zv_act_env_t *env = zv_act_env_of(session, 1, &err);
    if (env == nullptr) {
        zv_err("Error loading action environment. (%d)", err);
        return ENOMEM;
    }
    // One read lock covers both the hash lookup and the value, because the found index points into
    // the table that the lock guards.
    zv::read_guard r(env->lock);
    const int *found = static_cast<const int *>(zv_hash_table_find(env->names, name));
    if (found == nullptr) {
        zv_log("zv_action: Lookup of invalid key %s", name);
        return ERANGE;
    }
    if (*found < 0 || *found >= ZV_ACT_VAR_COUNT) {
        zv_err("Internal error. Corrupted hash table?");
        return EINTERNAL1;
    }
    return zv_act_env_value_locked(env, type, session, item, static_cast<unsigned>(*found), buf,
                                   size, pos);
}
