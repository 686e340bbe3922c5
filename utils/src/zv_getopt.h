/*
 * zv_getopt.h - re-entrant command-line option parsing.
 *
 * Parses an argument vector into short options ('-a', clustered '-abc',
 * '-ofile' or '-o file'), long options ('--name', '--name=value',
 * '--name value', unique prefixes such as '--verb' for '--verbose'), a
 * long-only mode in which long options may also be written with one '-', and
 * the '-W name' form. Every bit of parser state lives in a caller's
 * zv_getopt_t, so any number of parsers may run at once, one per thread, and
 * warnings go to a settable sink rather than always to standard error.
 *
 * Arguments are never reordered: the first non-option argument ends the
 * options (unless the option string asks for non-options to be returned).
 * A '-' that ends a cluster ('-a-') ends the options after that argument.
 *
 * Option string: the short option characters; a character followed by ":"
 * takes a required argument, by "::" an optional one (only given in the same
 * word: '-ovalue'). "W;" makes '-W name' mean the long option 'name' (only
 * when a long option table is given). A leading "-" returns every non-option
 * argument as option 1 with the argument in |optarg|; a ":" first (after
 * that "-") silences warnings and reports a missing argument as ':' rather
 * than '?'. ":" and ";" are never option characters.
 *
 * Warnings (no program name in front): "invalid option -- c" ("illegal
 * option -- c" while the environment variable POSIXLY_CORRECT is set),
 * "option requires an argument -- c", "unrecognized option `--name'",
 * "option `--name' is ambiguous", "option `--name' doesn't allow an
 * argument", "option `--name' requires an argument". A long option's value
 * given with '=' never appears in a warning.
 */
#ifndef ZV_GETOPT_H
#define ZV_GETOPT_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the buffer a warning line is formatted into (bytes). */
#define ZV_GETOPT_WARNING_MAX 1024

/* Argument kinds of a long option (|has_arg|). */
#define ZV_GETOPT_NO_ARGUMENT 0
#define ZV_GETOPT_REQUIRED_ARGUMENT 1
#define ZV_GETOPT_OPTIONAL_ARGUMENT 2

/* Prefix kinds of the long option being parsed (|dash|). */
#define ZV_GETOPT_DASH_SINGLE 0 /* "-name" (long-only mode) */
#define ZV_GETOPT_DASH_DOUBLE 1 /* "--name" */
#define ZV_GETOPT_DASH_W 2      /* "-W name" */

/* Receives one terminated warning line without a line feed. */
typedef void (*zv_getopt_warning_callback_t)(const char *line);

/* Parser state. Set up with zv_getopt_init; owned by one thread. */
typedef struct zv_getopt {
    zv_getopt_warning_callback_t warning_callback; /* warning sink; NULL logs the line at LOG */
    char *optarg;   /* argument of the option just returned (points into the vector), or NULL */
    int32_t optind; /* index of the next argument to look at (0 is taken as 1) */
    int32_t opterr; /* warnings are produced when non-zero */
    int32_t optopt; /* option character of the last error (0 for a long option without one) */
    int32_t dash;   /* ZV_GETOPT_DASH_* of the long option being parsed; any other: no prefix */
    const char *nextchar; /* rest of the current short option cluster, "" when none */
} zv_getopt_t;

/* One entry of a long option table; the table ends with an entry whose |name| is NULL. */
typedef struct zv_getopt_option {
    const char *name; /* option name without dashes */
    int32_t has_arg;  /* ZV_GETOPT_NO_ARGUMENT, _REQUIRED_ARGUMENT or _OPTIONAL_ARGUMENT */
    int *flag;        /* when not NULL, receives |val| and the parse call returns 0 */
    int32_t val;      /* value returned (or stored through |flag|) when found */
} zv_getopt_option_t;

/*
 * Sets |state| to its start: sink zv_getopt_warning_callback_stderr, optarg
 * NULL, optind 1, opterr 1, optopt '?', dash -1, nextchar "". Must also be
 * called before parsing another vector. A NULL |state| is ignored.
 */
ZV_EXPORT void zv_getopt_init(zv_getopt_t *state);

/*
 * Installs |callback| (NULL: log at LOG) as the warning sink of |state| and
 * returns the previous sink. A NULL |state| changes nothing and gives NULL.
 */
ZV_EXPORT zv_getopt_warning_callback_t
zv_getopt_warning_callback_set(zv_getopt_t *state, zv_getopt_warning_callback_t callback);

/* Sinks: the |line| and a line feed to standard error / standard output. */
ZV_EXPORT void zv_getopt_warning_callback_stderr(const char *line);
ZV_EXPORT void zv_getopt_warning_callback_stdout(const char *line);
/* Sinks: the |line| to the process log at level LOG / ERR. */
ZV_EXPORT void zv_getopt_warning_callback_zv_log(const char *line);
ZV_EXPORT void zv_getopt_warning_callback_zv_err(const char *line);

/*
 * Returns the next short option of the |argc| arguments |argv| according to
 * |optstring| (see the top of this file), advancing |state|. The vector is
 * only read; |state->optarg| points into it.
 *
 * Results: the option character (its argument, if any, in |state->optarg|);
 * 1 for a non-option argument when |optstring| begins with "-" (the argument
 * in |state->optarg|); '?' for an unknown option or a missing argument, ':'
 * instead for a missing argument when |optstring| begins with ":" (after an
 * optional "-"), with the option character in |state->optopt| and a warning
 * to the sink; -1 at the end of the options (end of the vector, a
 * non-option argument or "-" alone, both left in place, or "--", which is
 * consumed): |state->optind| then indexes the first remaining argument.
 * A NULL |state|, |argv| or |optstring|, or an |argc| below 1, gives -1.
 */
ZV_EXPORT int zv_getopt_impl(zv_getopt_t *state, int argc, char *const argv[],
                             const char *optstring);

/*
 * As zv_getopt_impl, also reading the long options of |longopts| written
 * as '--name'. A long option found stores its table index in |*longindex|
 * (when not NULL) and returns its |val|, or stores |val| through its |flag|
 * and returns 0. A NULL |longopts| parses short options only. Additional
 * errors ('?', optopt 0 or the option's |val| when it has no |flag|): an
 * unknown or ambiguous name, a value given to an option without argument;
 * a missing required argument gives '?' or ':' as for short options.
 */
ZV_EXPORT int zv_getopt_long_impl(zv_getopt_t *state, int argc, char *const argv[],
                                  const char *optstring, const zv_getopt_option_t *longopts,
                                  int *longindex);

/*
 * As zv_getopt_long_impl, and long options may also be written with one
 * '-'. A word that is no long option but begins with a short option
 * character is read as a cluster of short options; a one-character word
 * that is a short option is read as the long option only when a long
 * option has exactly that name. Every abbreviation matching two entries is
 * ambiguous in this mode.
 */
ZV_EXPORT int zv_getopt_long_only_impl(zv_getopt_t *state, int argc, char *const argv[],
                                       const char *optstring, const zv_getopt_option_t *longopts,
                                       int *longindex);

ZV_END_DECLS

#endif /* ZV_GETOPT_H */
