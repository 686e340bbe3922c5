/*
 * write_interpose.h - the executable that includes this header (from one
 * file only) has every write(), under both names a caller may be built
 * against, go to zvtest_write_hook, which that file defines. A test makes a
 * chosen write fail as a failing disk would; zvtest_real_write writes for it.
 */
#ifndef ZVTEST_WRITE_INTERPOSE_H
#define ZVTEST_WRITE_INTERPOSE_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

ssize_t zvtest_write_hook(int fd, const void *buf, size_t count);
ssize_t zvtest_pwrite_hook(int fd, const void *buf, size_t count, off_t offset);

/* The system's write, around the interposition. */
inline ssize_t zvtest_real_write(int fd, const void *buf, size_t count) {
    return static_cast<ssize_t>(syscall(SYS_write, fd, buf, count));
}

/* The system's pwrite, around the interposition. */
inline ssize_t zvtest_real_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buf, count, offset));
}

extern "C" ssize_t zvtest_write(int, const void *, size_t) __asm__("write");
extern "C" ssize_t zvtest_write_alias(int, const void *, size_t) __asm__("__write");
extern "C" ssize_t zvtest_write(int fd, const void *buf, size_t count) {
    return zvtest_write_hook(fd, buf, count);
}
extern "C" ssize_t zvtest_write_alias(int fd, const void *buf, size_t count) {
    return zvtest_write_hook(fd, buf, count);
}

extern "C" ssize_t zvtest_pwrite(int, const void *, size_t, off_t) __asm__("pwrite");
extern "C" ssize_t zvtest_pwrite64(int, const void *, size_t, off_t) __asm__("pwrite64");
extern "C" ssize_t zvtest_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    return zvtest_pwrite_hook(fd, buf, count, offset);
}
extern "C" ssize_t zvtest_pwrite64(int fd, const void *buf, size_t count, off_t offset) {
    return zvtest_pwrite_hook(fd, buf, count, offset);
}

#endif
