// Base fixture of the node-database suites: the shared private redis-server
// (RedisTest), a product root whose password file for that server's port
// holds its password (so node-database opens reach it as they reach the
// local server) and whose sbin holds the server program, and a loaded
// configuration pointing the server options at it.
//
//   class MyTest : public zvtest::OvraDbTest {};
//   TEST_F(MyTest, X) {
//       zv_db_ctx_t *ctx = fp();                  // ovra_db_fp_open, closed after the case
//       load_conf("<files_cache_ttl>0</files_cache_ttl>");  // other server options
//   }
#pragma once

#include <string>
#include <vector>

#include "pvcl.h"
#include "support/redis_fixture.h"
#include "support/temp_dir.h"
#include "zv_db.h"

#include <time.h>

namespace zvtest {

// The product root of this test process (set once with zv_db_set_platf_root).
const TempDir &ovra_product_root();

// Writes the password file of |port| below the product root.
void ovra_write_password(int port, const std::string &password);

// Ends a local server started below the product root on |port|, by the pid
// its pid file names, when it still runs the server program.
void ovra_reap_local_server(int port);

class OvraDbTest : public RedisTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a configuration whose server options name the shared server
    // (db_connection_timeout |budget| seconds) plus |server_extra| inside
    // <server> and |users| inside the realm's <users>.
    void load_conf(const std::string &server_extra = "", const std::string &users = "",
                   int budget = 1, int port = 0);
    // Opens the file database (ovra_db_fp_open); fails the case on error.
    zv_db_ctx_t *fp();
    // Keeps |ctx| to close it after the case.
    zv_db_ctx_t *keep(zv_db_ctx_t *ctx);
    // A local-file storage instance on |root|, disposed after the case.
    pvcl_t *storage(const std::string &root);

private:
    std::vector<zv_db_ctx_t *> kept_;
    std::vector<pvcl_t *> storages_;
};

/*
 * Whether |seconds| (since the epoch) reads as "now": within an hour of the
 * clock, so a stamp is told from zero or garbage without assuming how fast
 * the machine is or that the wall clock never steps.
 */
inline bool stamped_now(long long seconds) {
    const long long now = static_cast<long long>(time(nullptr));
    return seconds > now - 3600 && seconds < now + 3600;
}

} // namespace zvtest
