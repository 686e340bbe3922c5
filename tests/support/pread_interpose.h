/*
 * pread_interpose.h - the test executable that includes this header (from
 * one file only) has every read at an offset, under both names a caller may
 * be built against, go to zvtest_pread_hook, which that file defines. A
 * test holds or watches a thread that reads a file back this way.
 */
#ifndef ZVTEST_PREAD_INTERPOSE_H
#define ZVTEST_PREAD_INTERPOSE_H

#include <sys/types.h>

ssize_t zvtest_pread_hook(int fd, void *buf, size_t count, off_t offset);

extern "C" ssize_t zvtest_pread(int, void *, size_t, off_t) __asm__("pread");
extern "C" ssize_t zvtest_pread64(int, void *, size_t, off_t) __asm__("pread64");
extern "C" ssize_t zvtest_pread(int fd, void *buf, size_t count, off_t offset) {
    return zvtest_pread_hook(fd, buf, count, offset);
}
extern "C" ssize_t zvtest_pread64(int fd, void *buf, size_t count, off_t offset) {
    return zvtest_pread_hook(fd, buf, count, offset);
}

#endif
