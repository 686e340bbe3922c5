/*
 * zv_process.h - process services: reentrant user and group lookups, the
 * environment, commands started through "/bin/sh -c" (fire-and-forget,
 * detached, as another user, with pipes), waiting for and signalling
 * children, becoming a daemon, and pid files.
 *
 * Every command is shell text: never splice outside input into it.
 * Functions return 0 or a system errno value unless stated otherwise; a
 * child reports its failures only through its exit status (the errno value,
 * or 66..70 for the daemon steps). All functions may run on any thread.
 */
#ifndef ZV_PROCESS_H
#define ZV_PROCESS_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* File-creation mask of processes that the library starts or turns into a daemon. */
#define ZV_PROCESS_UMASK 022

/* Flags of zv_process_fork. */
enum {
    ZV_PROCESS_CLOSE_FDS = 2,   /* close every descriptor from 3 up in the child */
    ZV_PROCESS_STDOUT_NULL = 8, /* send the child's standard output to /dev/null */
    ZV_PROCESS_STDERR_NULL = 16 /* send the child's standard error to /dev/null */
};

/* States of zv_process_wait. */
enum {
    ZV_PROCESS_REAPED = 0,  /* the child ended and was reaped */
    ZV_PROCESS_RUNNING = 1, /* the child is still running (or stopped) */
    ZV_PROCESS_FAILED = 3   /* the wait failed */
};

/* States of zv_process_exited. */
enum {
    ZV_PROCESS_NOT_ENDED = 0, /* the child has not ended */
    ZV_PROCESS_EXITED = 1,    /* the child exited; the code is its exit status */
    ZV_PROCESS_SIGNALLED = 2  /* a signal ended the child; the code is -1 */
};

/* Child callback of zv_process_fork: runs in the child before the command; non-zero is its exit
 * status. */
typedef int (*zv_process_child_cb_t)(pid_t *pid, void *arg);

/* Function run by zv_process_daemonize in the daemon; its result is the exit status. */
typedef int (*zv_process_daemon_fn_t)(void *arg1, void *arg2);

/* ---- Lookups and environment ----------------------------------------- */

/*
 * Looks the user |name| up into |pw|, whose texts live in |buf| of |size|
 * bytes (4096 is ample). |pw| is cleared first and stays cleared on
 * failure. Returns 0 only for a record with a name and a home directory;
 * ENOENT when there is no such user; otherwise the lookup's error (ERANGE
 * for a short |buf|). EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_process_getpwnam(const char *name, struct passwd *pw, char *buf, size_t size);

/* As zv_process_getpwnam for the group |name| (a record with a name); ENOENT when there is none. */
ZV_EXPORT int zv_process_getgrnam(const char *name, struct group *gr, char *buf, size_t size);

/*
 * Writes the name of the user of the real user id into |buf|; an unknown
 * user gives the id in decimal (a DBG line at verbosity above 0). Returns 0,
 * EBUFFER when cut, EINVAL for a NULL |buf| or a |size| of 0.
 */
ZV_EXPORT int zv_platform_get_process_uname(char *buf, size_t size);

/*
 * Copies the value of the environment variable |name| into |buf|. Returns 0;
 * EBUFFER when the value is cut to fit; EINVAL when the variable is not set
 * or an argument is NULL.
 */
ZV_EXPORT int zv_process_getenv(const char *name, char *buf, size_t size);

/* Sets the environment variable |name| to |value|, replacing an old value. The system's error. */
ZV_EXPORT int zv_process_setenv(const char *name, const char *value);

/* ---- Starting commands ------------------------------------------------ */

/*
 * Starts |command| through the shell in a child whose descriptors from 3 up
 * are closed; its pid goes to |*pid|. Returns 0 or the fork's error; EINVAL
 * for a NULL argument. The child exits with the errno value when the shell
 * cannot be started.
 */
ZV_EXPORT int zv_process_create(pid_t *pid, const char *command);

/* zv_process_spawnas without a user. */
ZV_EXPORT int zv_process_spawn(const char *command, char *const envp[]);

/*
 * Runs |command| through the shell detached (as a grandchild that is not a
 * child of the caller and leaves no zombie), with the environment |envp| (the
 * caller's when NULL), as |user| when that is given and not empty (see
 * zv_process_runas; when the switch fails the command does not run).
 * |unused| is ignored. Returns 0 or the error of one of the two forks
 * (EINTR when the intermediate child ended abnormally); EINVAL for a NULL
 * |command| or a |user| of 512 characters or more.
 */
ZV_EXPORT int zv_process_spawnas(const char *command, char *const envp[], void *unused,
                                 const char *user);

/*
 * Switches the calling process to the user |*user|, meant for a child about
 * to run a command: the file-creation mask becomes ZV_PROCESS_UMASK, the
 * user's group list and group id are installed; a home directory of the form
 * "/jail/./home" makes "/jail" the new root (entered while the process still
 * has the right to) and "/home" the home inside it; then the user id is
 * dropped, USER, LOGNAME and HOME are set and the process changes to the
 * home directory (or "/" when that fails). Each failure is logged and
 * returned: ENOENT for an unknown user, EPERM when the process may not switch.
 * |unused| is ignored; EINVAL for a NULL or empty user.
 */
ZV_EXPORT int zv_process_runas(void *unused, const char *const *user);

/*
 * Starts |command| through the shell with optional pipes to its standard
 * streams: |*fd_stdin| gets the write end of the child's input, |*fd_stdout|
 * and |*fd_stderr| the read ends of its output (each only when non-NULL; the
 * caller closes them). |workdir| (or NULL) is the child's working directory,
 * |envp| (or NULL for the caller's) its environment, |flags| the
 * ZV_PROCESS_* bits. |child_cb| (or NULL) runs in the child with |pid| and
 * |cb_arg| before the command; a non-zero result is the child's exit status.
 * The pid goes to |*pid| when non-NULL. Returns 0 or the error of a pipe or
 * the fork (every pipe end then closed); EINVAL for a NULL |command|.
 */
ZV_EXPORT int zv_process_fork(pid_t *pid, const char *command, const char *workdir,
                              char *const envp[], void *unused, int flags,
                              zv_process_child_cb_t child_cb, void *cb_arg, int *fd_stdin,
                              int *fd_stdout, int *fd_stderr);

/* ---- Children --------------------------------------------------------- */

/* Sends SIGTERM to |*pid|; 0 without doing anything for a pid of 0 or less. The system's error. */
ZV_EXPORT int zv_process_kill(const pid_t *pid);

/*
 * One look at the child |*pid| without waiting: |*state| ZV_PROCESS_REAPED
 * when it ended and was reaped, ZV_PROCESS_RUNNING while it runs, or
 * ZV_PROCESS_FAILED with the wait's error returned. EINVAL for a NULL
 * argument or a pid of 0 or less (state ZV_PROCESS_FAILED).
 */
ZV_EXPORT int zv_process_wait(const pid_t *pid, void *unused, int *state);

/*
 * One look at the child |*pid| without waiting: ZV_PROCESS_EXITED with its
 * exit status in |*code|, ZV_PROCESS_SIGNALLED with |*code| -1, or
 * ZV_PROCESS_NOT_ENDED. Returns the wait's error on failure; EINVAL for a
 * NULL argument or a pid of 0 or less.
 */
ZV_EXPORT int zv_process_exited(const pid_t *pid, int *state, int *code);

/*
 * Reaps one ended child of any pid without waiting. Returns 0 when one was
 * reaped, EAGAIN when children remain but none has ended, or the wait's
 * error (ECHILD when there are no children).
 */
ZV_EXPORT int zv_process_waitany(void);

/*
 * Tells whether |*pid| exists: |*out| 0 when a null signal can be delivered,
 * 1 when there is no such process. Another error (EPERM for another user's
 * process) is returned with |*out| untouched. EINVAL for a NULL argument or
 * a pid of 0 or less.
 */
ZV_EXPORT int zv_process_exists(const pid_t *pid, int *out);

/* ---- Daemon and pid files --------------------------------------------- */

/*
 * Turns the process into a daemon (fork, new session, "/" as working
 * directory, file-creation mask ZV_PROCESS_UMASK, every descriptor closed,
 * standard streams on /dev/null) and exits with the result of
 * |fn|(|arg1|, |arg2|) run there. The calling parent exits with status 0.
 * Returns only on failure: EINVAL when the process already is a daemon,
 * the fork's error, or EINVAL for a NULL |fn|.
 */
ZV_EXPORT int zv_process_daemonize(zv_process_daemon_fn_t fn, void *arg1, void *arg2);

/*
 * Writes the pid file "<root>/var/run/zevora/<name>.pid" holding the
 * process id in decimal and a newline (mode 0744, truncated to that text).
 * On success |*path| holds the file's path in a heap buffer of 2048 bytes
 * that zv_process_destroy_pidfile frees. On failure |*path| is NULL and the
 * error is logged and returned (a partly written file is deleted). ENOMEM,
 * EPATHMAX when the path does not fit, EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_process_create_pidfile(const char *root, const char *name, char **path);

/*
 * Deletes the pid file |*path|, frees the path and clears the pointer.
 * Returns the delete's result (a failure is logged); EINVAL for a NULL
 * pointer or path.
 */
ZV_EXPORT int zv_process_destroy_pidfile(char **path);

/*
 * The hosting program's stop flag: 0 at start and set by no code of the
 * library. A program may set it (to non-zero, with zv_act_done_set) to make
 * both data-session work loops stop with engine error 68; the loops read it
 * with zv_act_done_get, which a program may also use. Written and read with
 * atomic operations (any thread). The variable is the library's own and not
 * exported: a program's object of the same name is another object, which
 * the library never touches.
 */
extern int zv_act_done;

/* The value of zv_act_done (an atomic load). */
ZV_EXPORT int zv_act_done_get(void);

/* Sets zv_act_done to |value| (an atomic store). */
ZV_EXPORT void zv_act_done_set(int value);

ZV_END_DECLS

#endif /* ZV_PROCESS_H */
