/*
 * terminal_signal.h - a signal as a terminal sends it: the quit key gives
 * SIGQUIT with si_code SI_KERNEL, which kill and raise cannot give.
 * rt_tgsigqueueinfo lets a process give itself a signal with any code.
 */
#ifndef ZV_TEST_TERMINAL_SIGNAL_H
#define ZV_TEST_TERMINAL_SIGNAL_H

#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zvtest {

/* Sends |sig| with si_code SI_KERNEL to the calling thread; 0 when sent, else -1 (errno). */
inline int send_as_terminal(int sig) {
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    si.si_signo = sig;
    si.si_code = SI_KERNEL;
    return static_cast<int>(syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), sig, &si));
}

} // namespace zvtest

#endif /* ZV_TEST_TERMINAL_SIGNAL_H */
