// A storage provider that keeps its files in memory, for the tests of the
// storage front and the I/O layer. It fills every required slot; claim,
// release and io_negotiate are filled on request, and opens and closes can
// complete later from a thread of the provider, as a remote store would.
//
//   zvtest::MemStore store;                  // outlives the instance
//   store.files["a.bin"] = "data";
//   pvcl_t *pvcl = store.create();           // or create("conf text")
//   ...
//   pvcl_dispose(&pvcl);
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pvcl.h"

namespace zvtest {

class MemStore {
public:
    ~MemStore();

    // Files by name (the path as the provider received it).
    std::map<std::string, std::string> files;
    std::mutex lock; // guards |files| while an instance runs

    // Behaviour switches, set before create().
    bool with_claim = false;          // fill claim and release (provider buffers)
    bool async_open = false;          // openread/openwrite return EINPROGRESS, complete later
    bool async_close = false;         // close returns EINPROGRESS, completes later
    int open_status = 0;              // status the later open completion reports
    uint64_t low_contig = 0;          // low contiguous byte an open reports
    int write_error = 0;              // error every data write returns (0: none)
    uint32_t negotiate_to = 0;        // when not 0, io_negotiate proposes this chunk size
    int negotiate_error = 0;          // error io_negotiate returns
    std::string folder;               // a folder's path (file_stat says so), listed as |listing|
    std::vector<std::string> listing; // its entries, in order
    int list_error = 0;               // what listing it returns after its entries (0: the end)

    // Counters.
    std::atomic<int> writes{0}; // data chunks written
    std::atomic<int> eofs{0};   // end-of-file writes
    std::atomic<int> negotiations{0};
    std::atomic<int> concurrent{0}; // data writes in progress now
    std::atomic<int> max_concurrent{0};

    // Creates an instance of this provider.
    pvcl_t *create(const char *conf = nullptr, pvcl_init_params_t *params = nullptr);
    // The contents of |name| ("" when absent), read under the lock.
    std::string get(const std::string &name);
    // Waits until every later completion has been delivered.
    void join_completions();
    // Later completions wait until released (a test acts while an open is under way).
    void hold_completions();
    void release_completions();

    static int init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params, const char *conf,
                    size_t conf_len);
    // Starts a thread that calls |fn| (a later completion).
    void later(std::function<void()> fn);

private:
    std::mutex threads_lock_;
    std::vector<std::thread> threads_;
    std::condition_variable released_;
    bool held_ = false; // under threads_lock_
};

} // namespace zvtest
