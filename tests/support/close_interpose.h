/*
 * close_interpose.h - the executable that includes this header (from one
 * file only) has every close(), under both names a caller may be built
 * against, go to zvtest_close_hook, which that file defines. A test makes a
 * chosen close fail as a delayed write error would (the descriptor released,
 * an error returned); zvtest_real_close closes for it.
 */
#ifndef ZVTEST_CLOSE_INTERPOSE_H
#define ZVTEST_CLOSE_INTERPOSE_H

#include <sys/syscall.h>
#include <unistd.h>

int zvtest_close_hook(int fd);

/* The system's close, around the interposition. */
inline int zvtest_real_close(int fd) {
    return static_cast<int>(syscall(SYS_close, fd));
}

extern "C" int zvtest_close(int) __asm__("close");
extern "C" int zvtest_close_alias(int) __asm__("__close");
extern "C" int zvtest_close(int fd) {
    return zvtest_close_hook(fd);
}
extern "C" int zvtest_close_alias(int fd) {
    return zvtest_close_hook(fd);
}

#endif
