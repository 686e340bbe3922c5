/*
 * zv_getopt.cpp - re-entrant command-line option parsing.
 */
#include "zv_getopt.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"
#include "zv_str.h"

namespace {

// The public parse functions hand one of these modes to a shared step function that returns one
// option per call and keeps its position in the caller's state. That position is a pair: optind
// names the argument being read and nextchar the unread rest of a short cluster inside it, so a
// new argument is looked at only once nextchar is empty. Words that spell a long option go to
// parse_long, whose result is returned as it is unless it asks for the word to be read as short
// options. Warnings are formatted in one place and passed to the sink held in the state.
enum class Mode { Short, Long, LongOnly };

// What the option string's leading characters ask for.
struct Spec {
    const char *chars;   // the option characters, after the mode prefix
    bool return_nonopts; // leading "-"
    bool colon;          // ":" first (after the "-")
};

// The order of the two tests fixes the accepted prefix: "-:ab" sets both flags and leaves "ab",
// while in ":-ab" only the colon is taken and '-' stays among the option characters.
Spec parse_spec(const char *optstring) {
    Spec s{optstring, false, false};
    if (*s.chars == '-') {
        s.return_nonopts = true;
        ++s.chars;
    }
    if (*s.chars == ':') {
        s.colon = true;
        ++s.chars;
    }
    return s;
}

// Finds |c| among the option characters of |chars|; the markers ":" (and the
// ";" of "W;") that follow a character are skipped so that they can never be
// mistaken for options. Returns the character's position or NULL.
const char *find_short(const char *chars, int c) {
    if (c == '\0' || c == ':')
        return nullptr;
    for (const char *p = chars; *p; ++p) {
        if (*p == ':')
            continue;
        if (*p == c)
            return p;
        // This comes after the comparison so that 'W' itself can still be found; in "W;x" the
        // extra step keeps ';' from matching.
        if (*p == 'W' && p[1] == ';')
            ++p;
    }
    return nullptr;
}

const char *dash_prefix(int32_t dash) {
    switch (dash) {
    case ZV_GETOPT_DASH_SINGLE:
        return "-";
    case ZV_GETOPT_DASH_DOUBLE:
        return "--";
    case ZV_GETOPT_DASH_W:
        return "-W ";
    default:
        return "";
    }
}

// Only the message is silenced by opterr 0 or a colon in the option string; callers set optopt and
// the return code themselves either way.
ZV_PRINTF(3, 4)
void warn(zv_getopt_t *st, const Spec &spec, const char *fmt, ...) {
    if (!st->opterr || spec.colon)
        return;
    char line[ZV_GETOPT_WARNING_MAX];
    // Starts as an empty string, so the sink gets a terminated line even if the formatter writes
    // nothing.
    line[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    // A cut line is still worth showing; the cut is not an error of the parse.
    (void)zv_str_vprintf_to(line, sizeof line, nullptr, fmt, ap);
    va_end(ap);
    if (st->warning_callback)
        st->warning_callback(line);
    else
        zv_log("%s", line);
}

// Leaves the current argument: the next call starts at the following one.
void next_argument(zv_getopt_t *st) {
    // parse takes an empty nextchar as the sign to load argv[optind]; a leftover rest would be
    // read as more options of the argument just left.
    st->nextchar = "";
    ++st->optind;
}

// The vector is read only through this bounds check, so an optind outside 0 to argc - 1 gives
// NULL, which callers take as the end of the vector or a missing argument.
const char *arg_at(int argc, char *const argv[], int32_t index) {
    if (index < 0 || index >= argc)
        return nullptr;
    return argv[index];
}

// Outcome of a long option lookup that found no option at all, so that
// long-only mode can read the word as short options instead.
constexpr int kNotLong = -2;

/*
 * Parses the long option written in |word| (a name, optionally followed by
 * "=value"); the word lies in argv[optind], which is consumed unless the
 * caller may still fall back to short options (|may_fall_back| and the name
 * is unknown: then kNotLong is returned and nothing changes).
 */
int parse_long(zv_getopt_t *st, const Spec &spec, int argc, char *const argv[], const char *word,
               const zv_getopt_option_t *longopts, int *longindex, bool long_only,
               bool may_fall_back) {
    // Only the first '=' splits name and value: 'def=a=b' has the name 'def' (namelen 3) and the
    // value 'a=b'.
    const char *eq = strchr(word, '=');
    size_t namelen = eq ? (size_t)(eq - word) : strlen(word);
    const char *prefix = dash_prefix(st->dash);

    const zv_getopt_option_t *found = nullptr;
    int found_index = -1;
    bool exact = false;
    bool ambiguous = false;
    // An empty name ('--=x') would be a prefix of every option: never a match.
    if (namelen > 0) {
        for (int i = 0; longopts[i].name; ++i) {
            const zv_getopt_option_t *o = &longopts[i];
            if (strncmp(o->name, word, namelen) != 0)
                continue;
            // Equal length after an equal prefix means the full name. It ends the search and
            // replaces an abbreviation match met earlier: with 'verbose' before 'verb' in the
            // table, '--verb' still picks 'verb'.
            if (strlen(o->name) == namelen) {
                found = o;
                found_index = i;
                exact = true;
                break;
            }
            // Later abbreviation matches are compared with the first one. Entries that agree in
            // has_arg, flag and val are aliases, so outside long-only mode either may stand for
            // the other.
            if (!found) {
                found = o;
                found_index = i;
            } else if (long_only || o->has_arg != found->has_arg || o->flag != found->flag ||
                       o->val != found->val) {
                ambiguous = true;
            }
        }
    }

    // Ambiguity may have been noted before the exact name was reached, so an exact match overrides
    // it.
    if (ambiguous && !exact) {
        warn(st, spec, "option `%s%.*s' is ambiguous", prefix, (int)namelen, word);
        st->optopt = 0;
        next_argument(st);
        return '?';
    }
    if (!found) {
        if (may_fall_back)
            return kNotLong;
        // The name only: a mistyped option may carry a secret after its '='.
        warn(st, spec, "unrecognized option `%s%.*s'", prefix, (int)namelen, word);
        st->optopt = 0;
        next_argument(st);
        return '?';
    }

    // Consumes the option word before a value is looked for, so optind now indexes the candidate
    // value of '--name value', and the error returns below leave the faulty word behind.
    next_argument(st);
    int32_t error_opt = found->flag ? 0 : found->val;
    if (eq) {
        if (found->has_arg == ZV_GETOPT_NO_ARGUMENT) {
            warn(st, spec, "option `%s%.*s' doesn't allow an argument", prefix,
                 (int)strlen(found->name), found->name);
            st->optopt = error_opt;
            return '?';
        }
        // '--name=' gives an empty string here, which differs from the NULL left by a plain
        // '--name'. The cast only removes the const added by |word|, which points into argv.
        st->optarg = const_cast<char *>(eq + 1);
    } else if (found->has_arg == ZV_GETOPT_REQUIRED_ARGUMENT) {
        // The next argument is taken whatever it looks like: '--name --other' yields the value
        // '--other'. An option with an optional argument does not get here and keeps optarg NULL.
        const char *next = arg_at(argc, argv, st->optind);
        if (!next) {
            warn(st, spec, "option `%s%s' requires an argument", prefix, found->name);
            st->optopt = error_opt;
            return spec.colon ? ':' : '?';
        }
        st->optarg = const_cast<char *>(next);
        ++st->optind;
    }

    // Written only on success; after an error |*longindex| keeps its former value.
    if (longindex)
        *longindex = found_index;
    if (found->flag) {
        *found->flag = found->val;
        return 0;
    }
    return found->val;
}

int parse(zv_getopt_t *st, int argc, char *const argv[], const char *optstring,
          const zv_getopt_option_t *longopts, int *longindex, Mode mode) {
    if (!st || !optstring)
        return -1;
    // Index 0 is the program name, so a zeroed index starts at 1; likewise a NULL nextchar is
    // replaced below, since it is dereferenced later.
    if (st->optind == 0)
        st->optind = 1;
    st->optarg = nullptr;
    if (!st->nextchar)
        st->nextchar = "";
    if (!argv || argc < 1)
        return -1;

    const Spec spec = parse_spec(optstring);
    // Without a table each long option branch below is off, as they all test longopts or
    // long_only.
    if (mode == Mode::Short)
        longopts = nullptr;
    const bool long_only = mode == Mode::LongOnly && longopts;

    if (*st->nextchar == '\0') {
        const char *arg = arg_at(argc, argv, st->optind);
        if (!arg)
            return -1;
        // Past this test arg is '-' followed by at least one character, so the nextchar set from
        // arg + 1 below is not empty.
        if (arg[0] != '-' || arg[1] == '\0') {
            if (!spec.return_nonopts)
                return -1;
            st->optarg = const_cast<char *>(arg);
            ++st->optind;
            return 1;
        }
        // Must precede the long option test, which would otherwise hand parse_long an empty name.
        if (strcmp(arg, "--") == 0) {
            ++st->optind;
            return -1;
        }

        if (longopts && arg[1] == '-') {
            st->dash = ZV_GETOPT_DASH_DOUBLE;
            return parse_long(st, spec, argc, argv, arg + 2, longopts, longindex, long_only, false);
        }
        if (long_only) {
            // This decides whether an unknown long name may be reread as a cluster. With the
            // option characters "ab" and no long name beginning 'ab' or 'zb', '-ab' becomes the
            // options 'a' and 'b', while '-zb' is reported as unrecognized.
            bool short_first = find_short(spec.chars, (unsigned char)arg[1]) != nullptr;
            bool try_long = true;
            if (arg[2] == '\0' && short_first) {
                // '-x' stays the short option unless a long option is named exactly 'x'.
                try_long = false;
                for (int i = 0; longopts[i].name; ++i) {
                    if (strcmp(longopts[i].name, arg + 1) == 0) {
                        try_long = true;
                        break;
                    }
                }
            }
            if (try_long) {
                st->dash = ZV_GETOPT_DASH_SINGLE;
                int rc = parse_long(st, spec, argc, argv, arg + 1, longopts, longindex, true,
                                    short_first);
                // An ambiguous abbreviation returns '?' here even if its first character is a
                // short option; only an unknown name goes on to the cluster.
                if (rc != kNotLong)
                    return rc;
            }
        }
        st->nextchar = arg + 1;
    }

    // nextchar moves on before the character is judged, so after an unknown 'x' in '-xb' the next
    // call goes on with 'b'.
    const int c = (unsigned char)*st->nextchar++;
    const bool cluster_ends = *st->nextchar == '\0';
    const char *pos = find_short(spec.chars, c);

    if (!pos) {
        if (c == '-' && cluster_ends) {
            next_argument(st);
            return -1;
        }
        if (getenv("POSIXLY_CORRECT"))
            warn(st, spec, "illegal option -- %c", c);
        else
            warn(st, spec, "invalid option -- %c", c);
        st->optopt = c;
        if (cluster_ends)
            next_argument(st);
        return '?';
    }

    // Without a long option table this is skipped and 'W' is returned below as a plain option
    // without argument.
    if (pos[0] == 'W' && pos[1] == ';' && longopts) {
        const char *word;
        // '-Wname' uses the rest of the word, '-W name' the next argument. For the latter optind
        // moves first, because parse_long consumes the argument that holds |word|.
        if (!cluster_ends) {
            word = st->nextchar;
        } else {
            ++st->optind;
            word = arg_at(argc, argv, st->optind);
            if (!word) {
                // optind is already past '-W', so nextchar is cleared directly; next_argument
                // would move the index once more.
                st->nextchar = "";
                warn(st, spec, "option requires an argument -- %c", c);
                st->optopt = c;
                return spec.colon ? ':' : '?';
            }
        }
        st->dash = ZV_GETOPT_DASH_W;
        return parse_long(st, spec, argc, argv, word, longopts, longindex, long_only, false);
    }

    if (pos[1] != ':') {
        if (cluster_ends)
            next_argument(st);
        return c;
    }

    if (!cluster_ends) {
        // Text left in the word is the argument for both "o:" and "o::". It must be saved before
        // next_argument resets nextchar.
        st->optarg = const_cast<char *>(st->nextchar);
        next_argument(st);
        return c;
    }
    next_argument(st);
    // An optional argument missing from the word leaves optarg NULL and the following argument
    // unread.
    if (pos[2] == ':')
        return c;
    const char *next = arg_at(argc, argv, st->optind);
    if (!next) {
        warn(st, spec, "option requires an argument -- %c", c);
        st->optopt = c;
        return spec.colon ? ':' : '?';
    }
    st->optarg = const_cast<char *>(next);
    ++st->optind;
    return c;
}

} // namespace

void zv_getopt_init(zv_getopt_t *state) {
    ZV_ASSERT_ARG(state);
    if (!state)
        return;
    state->warning_callback = zv_getopt_warning_callback_stderr;
    state->optarg = nullptr;
    state->optind = 1;
    state->opterr = 1;
    state->optopt = '?';
    state->dash = -1;
    state->nextchar = "";
}

zv_getopt_warning_callback_t zv_getopt_warning_callback_set(zv_getopt_t *state,
                                                            zv_getopt_warning_callback_t callback) {
    ZV_ASSERT_ARG(state);
    if (!state)
        return nullptr;
    zv_getopt_warning_callback_t old = state->warning_callback;
    state->warning_callback = callback;
    return old;
}

void zv_getopt_warning_callback_stderr(const char *line) {
    // A NULL line becomes an empty one, since NULL is not a valid argument for %s.
    fprintf(stderr, "%s\n", line ? line : "");
}

void zv_getopt_warning_callback_stdout(const char *line) {
    fprintf(stdout, "%s\n", line ? line : "");
}

void zv_getopt_warning_callback_zv_log(const char *line) {
    // Passed as an argument and not as the format, so a '%' within an option name is printed as it
    // stands.
    zv_log("%s", line ? line : "");
}

void zv_getopt_warning_callback_zv_err(const char *line) {
    zv_err("%s", line ? line : "");
}

int zv_getopt_impl(zv_getopt_t *state, int argc, char *const argv[], const char *optstring) {
    return parse(state, argc, argv, optstring, nullptr, nullptr, Mode::Short);
}

int zv_getopt_long_impl(zv_getopt_t *state, int argc, char *const argv[], const char *optstring,
                        const zv_getopt_option_t *longopts, int *longindex) {
    return parse(state, argc, argv, optstring, longopts, longindex, Mode::Long);
}

int zv_getopt_long_only_impl(zv_getopt_t *state, int argc, char *const argv[],
                             const char *optstring, const zv_getopt_option_t *longopts,
                             int *longindex) {
    return parse(state, argc, argv, optstring, longopts, longindex, Mode::LongOnly);
}
