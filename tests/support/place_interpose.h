/*
 * place_interpose.h - the executable that includes this header (from one
 * file only) has every linkat(), renameat() and renameat2() go to
 * zvtest_link_hook and zvtest_rename_hook, which that file defines. A test
 * changes what a name leads to in the instant a receiver puts a file in
 * place, or makes a rename flag the file system does not have; the
 * zvtest_real_* calls do the system's work for it.
 */
#ifndef ZVTEST_PLACE_INTERPOSE_H
#define ZVTEST_PLACE_INTERPOSE_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int zvtest_link_hook(int olddir, const char *oldpath, int newdir, const char *newpath, int flags);
int zvtest_rename_hook(int olddir, const char *oldpath, int newdir, const char *newpath,
                       unsigned flags);

/* The system's linkat and renameat2, around the interposition. */
inline int zvtest_real_linkat(int olddir, const char *oldpath, int newdir, const char *newpath,
                              int flags) {
    return static_cast<int>(syscall(SYS_linkat, olddir, oldpath, newdir, newpath, flags));
}
inline int zvtest_real_renameat2(int olddir, const char *oldpath, int newdir, const char *newpath,
                                 unsigned flags) {
    return static_cast<int>(syscall(SYS_renameat2, olddir, oldpath, newdir, newpath, flags));
}

extern "C" int zvtest_linkat(int, const char *, int, const char *, int) __asm__("linkat");
extern "C" int zvtest_linkat(int olddir, const char *oldpath, int newdir, const char *newpath,
                             int flags) {
    return zvtest_link_hook(olddir, oldpath, newdir, newpath, flags);
}
extern "C" int zvtest_renameat(int, const char *, int, const char *) __asm__("renameat");
extern "C" int zvtest_renameat(int olddir, const char *oldpath, int newdir, const char *newpath) {
    return zvtest_rename_hook(olddir, oldpath, newdir, newpath, 0);
}
extern "C" int zvtest_renameat2(int, const char *, int, const char *,
                                unsigned) __asm__("renameat2");
extern "C" int zvtest_renameat2(int olddir, const char *oldpath, int newdir, const char *newpath,
                                unsigned flags) {
    return zvtest_rename_hook(olddir, oldpath, newdir, newpath, flags);
}

#endif
