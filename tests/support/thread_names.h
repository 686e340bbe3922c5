/*
 * thread_names.h - counting this process's threads by name, for tests that
 * check a thread was started or is gone. A joined thread can stay listed in
 * /proc for a moment after its join returned, so checks wait for the count
 * they expect (5 s at the most) instead of reading it once.
 */
#ifndef ZV_TEST_THREAD_NAMES_H
#define ZV_TEST_THREAD_NAMES_H

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zvtest {

/* Threads of this process whose name is |name|; -1 when /proc cannot be read. */
inline int threads_named(const char *name) {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name)
            n++;
    }
    closedir(d);
    return n;
}

/* Threads named |name|, once there are |want| of them (or after 5 s). */
inline int threads_named_settled(const char *name, int want) {
    int n = threads_named(name);
    for (int i = 0; i < 5000 && n >= 0 && n != want; i++) {
        usleep(1000);
        n = threads_named(name);
    }
    return n;
}

} // namespace zvtest

#endif
