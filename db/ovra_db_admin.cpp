/*
 * ovra_db_admin.cpp - the admin table: open, schema check and migrations.
 */
#include "ovra_db_admin.h"

#include <errno.h>

#include "ovra_db_internal.h"
#include "zv_db_keys.h"
#include "zv_db_set.h"

using namespace ovradb;

namespace {

constexpr int kLegacyDb = 1;

int add_node_user(zv_db_ctx_t *ctx, const char *k) {
    return zv_db_set_add(ctx, "ns", k);
}

// 1 to 2: the set of node users, built where the schema-1 keys live.
int step_1_to_2(zv_db_ctx_t *ctx) {
    const int home = ctx->db;
    int rc = zv_db_select_db(ctx, kLegacyDb);
    if (rc != 0)
        return rc;
    rc = ovra_db_process_prefix(ctx, "nu:", add_node_user);
    if (rc == 0)
        rc = zv_db_delete(ctx, ctx->table_set_key);
    int back = zv_db_select_db(ctx, home);
    return rc != 0 ? rc : back;
}

// 2 to 3: every node key moves home; the cluster master key gets its new name.
int step_2_to_3(zv_db_ctx_t *ctx) {
    int rc = ovra_db_move_prefix(ctx, "n", kLegacyDb, nullptr);
    if (rc == 0)
        rc = ovra_db_move_key(ctx, "cm", kLegacyDb, nullptr);
    if (rc == 0)
        rc = ovra_db_rename_key(ctx, "cm", "skv:clmaster:str", nullptr, nullptr);
    return rc;
}

int step(zv_db_ctx_t *ctx, unsigned from) {
    return from == 1 ? step_1_to_2(ctx) : step_2_to_3(ctx);
}

const SchemaSpec kSpec = {"ovra_db_admin", "nv", kLegacyDb, "nc:ri", OVRA_DB_ADMIN_VERSION, 3,
                          false,           step, nullptr};

} // namespace

extern "C" {

int ovra_db_admin_open(zv_db_ctx_t **ctx) {
    return ovra_db_open_with_check(ctx, "ovra_db_admin", ZV_DB_TABLE_ADMIN, 0, 1,
                                   ovra_db_admin_check_schema_version, OVRA_DB_ADMIN_VERSION);
}

int ovra_db_admin_close(zv_db_ctx_t **ctx) {
    return ovra_db_close(ctx);
}

int ovra_db_admin_check_schema_version(zv_db_ctx_t *ctx, const char *expected, int migrate) {
    return check_schema(ctx, kSpec, expected, migrate);
}

} // extern "C"
