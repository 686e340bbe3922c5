/*
 * vrel_cmdline.h - helpers of command-line front ends: argument vectors
 * read from standard input or from an argument file, the port and the
 * program name from texts, and environment variables.
 *
 * Argument files are text, one argument per line; white space around an
 * argument is dropped and blank lines give nothing. A file whose name ends
 * in ".utf8" is UTF-8, one whose name ends in ".unicode" UTF-16 (little
 * endian), any other UTF-8; a byte-order mark at its start decides over the
 * name: FF FE UTF-16 little endian, FE FF UTF-16 big endian, EF BB BF
 * UTF-8. A line may take at most 4,094 bytes in UTF-8.
 *
 * Ownership. The functions that build vectors take and give heap vectors:
 *  - a vector (char **) is NULL-terminated and comes from malloc; its
 *    holder frees it with free();
 *  - an entry read from standard input is a malloc copy that its holder
 *    frees with free();
 *  - an entry read from an argument file points into the file's block
 *    storage (an array of 1,024 block pointers, each block a malloc block
 *    of at least 4,096 bytes); zv_free_argv_from_storage frees all blocks
 *    at once, after which those entries are gone;
 *  - the entries taken over from the caller's old vector stay the caller's.
 *
 * Failures are reported on standard error as "<program>: <text>" with the
 * program name kept here (zv_set_progname; "unknown" until it is set) and
 * returned as codes; nothing here ends the process.
 *
 * Thread safety: the kept program name is guarded by its own lock (a
 * leaf); the rest keeps no state. Standard input is read through stdin.
 */
#ifndef VREL_CMDLINE_H
#define VREL_CMDLINE_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Block pointers of an argument file's storage. */
#define ZV_ARGV_STORAGE_BLOCKS 1024
/* Size of a block of the storage (bytes); a block holding a longer converted run is larger. */
#define ZV_ARGV_BLOCK_SIZE 4096
/* Longest value zv_getenv returns (bytes without the terminator). */
#define ZV_GETENV_MAX 4095

/*
 * Keeps a copy of |name| (at most 255 bytes) as the program name of the
 * messages; NULL or "" sets it back to "unknown".
 */
ZV_EXPORT void zv_set_progname(const char *name);

/* The part of |path| after its last '/', or |path| itself; NULL for NULL. */
ZV_EXPORT const char *zv_get_progname(const char *path);

/*
 * The decimal number at the start of |text| when it is below 65,536 and is
 * followed by the end of the text or by ':'; otherwise 0 ("22" and "22:x"
 * give 22; "65536", "22x", "" and NULL give 0).
 */
ZV_EXPORT int zv_get_port_from_string(const char *text);

/*
 * The value of the environment variable |name| as a malloc copy at
 * |*value| (the caller frees it).
 * Returns 0 with the copy; 0 with |*value| NULL when the variable is not
 * set; EBUFFER when the value is longer than 4,095 bytes and ENOMEM when
 * no copy can be made (both with "<program>: failed extracting environment
 * variable <name>" on standard error, |*value| NULL); EINVAL for NULL
 * arguments.
 */
ZV_EXPORT int zv_getenv(const char *name, char **value);

/*
 * Brings the process's arguments to UTF-8 before a program reads them as
 * paths. They are UTF-8 on this platform already: does nothing.
 */
ZV_EXPORT void zv_arg_to_utf8(void);

/*
 * Appends the lines of standard input to the vector |*argv| (NULL or a
 * malloc vector of |*capacity| entries) holding |*count| entries. The
 * capacity becomes the first power of two from 32 above |*count| + 1 and
 * doubles whenever the vector fills. Lines are read in pieces of at most
 * 4,095 bytes (a longer line gives one argument per piece); the line end
 * is removed and empty lines are skipped; each line is a malloc copy.
 * Returns 0; 12 (ENOMEM) when memory runs out ("add_argv_from_stdin: out
 * of memory, quitting" at debug level; what was appended stays); EINVAL
 * for NULL arguments.
 */
ZV_EXPORT int zv_add_argv_from_stdin(char ***argv, int *capacity, int *count);

/*
 * Appends the arguments of the argument file |path| to the vector |*argv|
 * (NULL or a malloc vector of |*capacity| entries) holding |*count|
 * entries; the capacity becomes the first power of two from 64 above
 * |*count| + 1 and doubles whenever the vector fills. The entries point
 * into the block storage |*storage| (made when NULL; a storage that
 * already holds blocks takes the new ones behind them).
 * Returns 0, or, each reported on standard error:
 *   the open error ("failed to open command file %s"), a read error
 *   ("failed to read byte order mask from file %s", "failed to read from
 *   command file %s"); 22 (EINVAL) for UTF-16 input of an odd number of
 *   bytes ("... (invalid UTF-16 format)") or that does not convert
 *   ("failed to convert %s from Unicode to UTF-8"), and for a NUL character
 *   in the text ("... (NUL character)"); EBUFFER for a line of
 *   4,095 bytes or more ("failed to parse command file (command too
 *   long)"); 55 (ENOBUFS) past 1,024 blocks; ENOMEM; EINVAL for NULL
 *   arguments. The arguments appended before a failure stay (with their
 *   blocks in the storage); a close failure is only reported.
 */
ZV_EXPORT int zv_add_argv_from_file(const char *path, char ***argv, int *capacity, int *count,
                                    char ***storage);

/*
 * Replaces |*argv| (|*argc| entries, the first the program name) by a new
 * vector: the old first entry followed by the lines of standard input, and
 * |*argc| by its count; the old vector is not freed. The program name is
 * kept from the old first entry when none is kept yet.
 * Returns 0; EINVAL when the old vector is empty or NULL; the error of
 * zv_add_argv_from_stdin (the old vector then stays in place).
 */
ZV_EXPORT int zv_make_argv_from_stdin(char ***argv, int *argc);

/*
 * As zv_make_argv_from_stdin with the arguments of the argument file
 * |path| (zv_add_argv_from_file; their blocks in |*storage|).
 */
ZV_EXPORT int zv_make_argv_from_file(const char *path, char ***argv, int *argc, char ***storage);

/*
 * Replaces |*argv| (|*argc| entries) by a new vector: the lines of standard
 * input as sources, followed by the old vector's second entry (when it has
 * one), and |*argc| by its count; the old vector is not freed.
 * Returns 0; 22 with "no source file arguments." when standard input gave
 * no line; -1 with "source file list overflow: len=%d args=%d" when the
 * entries would not fit the vector; 12 when memory runs out; EINVAL for
 * NULL arguments. On failure the old vector stays in place.
 */
ZV_EXPORT int zv_make_srcs_from_stdin(char ***argv, int *argc);

/*
 * Replaces |*argv| (|*argc| entries) by a new vector: the old entries but
 * the last, then the entries of the argument file |path| ("-": the lines
 * of standard input, as zv_add_argv_from_stdin), then the old last entry;
 * |*argc| becomes its count; the old vector is not freed.
 * Returns 0; 22 when the old vector is empty; 12 with "failed to allocate
 * source list"; 55 with "source list overflow: len=%d srcs=%d"; the error
 * of the reader. On failure the old vector stays in place.
 */
ZV_EXPORT int zv_make_srcs_from_file(const char *path, char ***argv, int *argc, char ***storage);

/* Frees every block of |*storage| and the array, and clears |*storage|. Returns 0. */
ZV_EXPORT int zv_free_argv_from_storage(char ***storage);

ZV_END_DECLS

#endif /* VREL_CMDLINE_H */
