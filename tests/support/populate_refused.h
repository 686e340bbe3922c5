// A kernel that cannot populate memory on request, as one short of memory answers: runs a piece
// of a test on a thread of its own whose madvise(MADV_POPULATE_WRITE) fails with ENOMEM (a
// seccomp filter on that thread alone; every other call and thread is untouched).
//
//   bool ran = zvtest::with_populate_refused([&] { p = vrel_ds_bufmem_alloc(n, 1); });
//   if (!ran) GTEST_SKIP() << "no seccomp filter here";
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace zvtest {

#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kSeccompArch = 0;
#endif

// Installs the filter on the calling thread; false when the system does not let it.
inline bool refuse_populate_on_this_thread() {
    if (kSeccompArch == 0)
        return false;
    // The advice is the third argument; its low 32 bits (little-endian) are enough to tell it.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + 2 * 8),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_WRITE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Runs |body| on a new thread that has the filter; false (|body| not run) when it could not be
// installed. The filter ends with the thread.
template <typename Body> bool with_populate_refused(Body &&body) {
    bool installed = false;
    std::thread t([&] {
        installed = refuse_populate_on_this_thread();
        if (installed)
            body();
    });
    t.join();
    return installed;
}

} // namespace zvtest
