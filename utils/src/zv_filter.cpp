/*
 * zv_filter.cpp - include/exclude filters: rule lines, rule files, pattern
 * compiler and matcher.
 */
#include "zv_filter.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include "zv_encode.h"
#include "zv_str.h"

namespace {

/*
 * Pattern codes: one byte per pattern byte telling how the matcher reads it.
 * 0 is a plain single-byte character and 1..5 a UTF-8 lead byte followed by
 * that many continuation bytes; the others are read like base-32 digits
 * 'a'..'v' so that a code dump reads as letters.
 */
enum : unsigned char {
    C_PLAIN = 0,
    C_QUEST = 10,    /* a: '?' */
    C_BRACKET = 11,  /* b: '[' opening a bracket */
    C_NEG = 12,      /* c: '!' or '^' right after '[' */
    C_RANGE = 13,    /* d: '-' of a range */
    C_CLOSE = 14,    /* e: ']' closing a bracket */
    C_STAR = 15,     /* f: '*' */
    C_STARSTAR = 16, /* g: both bytes of '**' */
    C_ESCAPE = 17,   /* h: '\\' */
    C_ANCHOR = 18,   /* i: leading '/' */
    C_DIRONLY = 19,  /* j: trailing '/' */
    C_ALNUM = 20,    /* k..v: character classes, on their '[' and last ']' */
    C_ALPHA = 21,
    C_BLANK = 22,
    C_CNTRL = 23,
    C_DIGIT = 24,
    C_GRAPH = 25,
    C_LOWER = 26,
    C_PUNCT = 27,
    C_SPACE = 29,
    C_UPPER = 30,
    C_XDIGIT = 31,
};

// Maps the name inside "[:name:]" to its code. Names are compared by exact length and bytes, so
// case matters, and "upper" and "UPPER" are two entries for the same code.
struct class_name {
    const char *name;
    unsigned char code;
};
const class_name k_classes[] = {
    {"alnum", C_ALNUM}, {"alpha", C_ALPHA}, {"blank", C_BLANK}, {"cntrl", C_CNTRL},
    {"digit", C_DIGIT}, {"graph", C_GRAPH}, {"lower", C_LOWER}, {"punct", C_PUNCT},
    {"space", C_SPACE}, {"upper", C_UPPER}, {"UPPER", C_UPPER}, {"xdigit", C_XDIGIT},
};

// Relies on the class codes filling the top of the code range: no code from 20 to 31 may be given
// to anything but a class. 28 is unassigned, and class_has() answers false for it.
bool is_class(unsigned char code) {
    return code >= C_ALNUM && code <= C_XDIGIT;
}

/* Byte length of the UTF-8 character whose lead byte is |c|. */
size_t char_len(unsigned char c) {
    // A continuation byte would also count as 1 here, so callers must stand on the first byte of a
    // character in well-formed UTF-8.
    if (c < 0xC0)
        return 1;
    if (c < 0xE0)
        return 2;
    if (c < 0xF0)
        return 3;
    return 4;
}

// Turns one UTF-8 character of |len| bytes into its code point. The lead byte's payload mask is
// 0x7F >> len, and each further byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
// 0xE9. |len| must be the character's true length, since nothing is checked here.
uint32_t decode(const char *s, size_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    if (len == 1)
        return u[0];
    uint32_t cp = u[0] & (0x7F >> len);
    for (size_t i = 1; i < len; i++)
        cp = (cp << 6) | (u[i] & 0x3F);
    return cp;
}

// The isw* functions follow the process's LC_CTYPE locale, so which non-ASCII characters belong to
// a class depends on what the program has set.
bool class_has(unsigned char code, uint32_t cp) {
    wint_t w = static_cast<wint_t>(cp);
    switch (code) {
    case C_ALNUM:
        return iswalnum(w);
    case C_ALPHA:
        return iswalpha(w);
    case C_BLANK:
        return iswblank(w);
    case C_CNTRL:
        return iswcntrl(w);
    case C_DIGIT:
        return iswdigit(w);
    case C_GRAPH:
        return iswgraph(w);
    case C_LOWER:
        return iswlower(w);
    case C_PUNCT:
        return iswpunct(w);
    case C_SPACE:
        return iswspace(w);
    case C_UPPER:
        return iswupper(w);
    case C_XDIGIT:
        return iswxdigit(w);
    default:
        return false;
    }
}

/* Sets the code of the character at |i| (a lead byte gets its continuation count). */
size_t code_char(const char *pat, unsigned char *codes, size_t i) {
    size_t len = char_len(static_cast<unsigned char>(pat[i]));
    codes[i] = static_cast<unsigned char>(len - 1);
    return len;
}

// What compile() learns about a pattern besides its codes. |kind| limits the file types the rule
// is tried on. |depth| is the number of inner '/' separators, or -1 when the pattern is anchored
// or contains '**' and so has no fixed place counted from the end of the path.
struct compiled {
    int32_t kind;
    int32_t depth;
};

/* Compiles |pat| (|n| bytes, well-formed UTF-8) into |codes|; EINVAL with |*pos| on a fault. */
int compile(const char *pat, size_t n, unsigned char *codes, compiled *out, size_t *pos) {
    // Zero is C_PLAIN, so bytes not written below, such as separators, continuation bytes and the
    // letters of a class name, keep that code. The matcher depends on this when it looks for the
    // second mark of a class.
    memset(codes, 0, n + 1);
    int32_t depth = 0;
    int32_t kind = ZV_FILTER_KIND_FILE;
    size_t i = 0;
    // Reads pat[0] without looking at |n|; zv_filter_append() has already refused an empty
    // pattern.
    if (pat[0] == '/') {
        codes[0] = C_ANCHOR;
        depth = -1;
        i = 1;
    }
    while (i < n) {
        char c = pat[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                *pos = i;
                return EINVAL;
            }
            // The code goes on the backslash and the next character gets an ordinary character
            // code, so "\*" becomes 17, 0 and the star loses its special meaning.
            codes[i] = C_ESCAPE;
            i++;
            i += code_char(pat, codes, i);
        } else if (c == '?') {
            codes[i++] = C_QUEST;
        } else if (c == '*') {
            if (i + 1 < n && pat[i + 1] == '*') {
                if (i == 0 || pat[i - 1] != '/') {
                    *pos = i;
                    return EINVAL;
                }
                if (i + 2 < n && pat[i + 2] != '/') {
                    *pos = i + 2;
                    return EINVAL;
                }
                codes[i] = codes[i + 1] = C_STARSTAR;
                // '**' spans a varying number of components, so counting back from the end of the
                // path no longer finds the start. From here on separators leave |depth| alone.
                depth = -1;
                i += 2;
                if (i == n)
                    kind = ZV_FILTER_KIND_ANY;
            } else {
                codes[i++] = C_STAR;
                if (i == n)
                    kind = ZV_FILTER_KIND_ANY;
            }
        } else if (c == '[') {
            // Kept so that an unterminated bracket is reported at its '[' rather than at the end
            // of the pattern.
            size_t open = i;
            codes[i++] = C_BRACKET;
            if (i < n && (pat[i] == '!' || pat[i] == '^'))
                codes[i++] = C_NEG;
            bool first = true;       // a ']' here is a member
            bool after_char = false; // the previous member was a single character
            for (;;) {
                if (i >= n) {
                    *pos = open;
                    return EINVAL;
                }
                char b = pat[i];
                if (b == ']' && !first) {
                    codes[i++] = C_CLOSE;
                    break;
                }
                first = false;
                // A bracket cannot hold a separator, so brackets stay within one path component
                // and the '/' bytes counted for |depth| lie outside them.
                if (b == '/') {
                    *pos = i;
                    return EINVAL;
                }
                if (b == '\\') {
                    if (i + 1 >= n || pat[i + 1] == '/') {
                        *pos = i;
                        return EINVAL;
                    }
                    codes[i++] = C_ESCAPE;
                    i += code_char(pat, codes, i);
                    after_char = true;
                    continue;
                }
                if (b == '[' && i + 1 < n && pat[i + 1] == ':') {
                    size_t name = i + 2;
                    size_t end = name;
                    while (end < n && isalpha(static_cast<unsigned char>(pat[end])))
                        end++;
                    unsigned char cls = 0;
                    // Both the opening '[' and the final ']' of a class get its code. In
                    // "[[:digit:]]" the codes are 11 at offset 0, 24 at 1 and 9, and 14 at 10; the
                    // bytes between stay 0, which lets match_bracket() skip the name.
                    if (end + 1 < n && pat[end] == ':' && pat[end + 1] == ']') {
                        for (const class_name &k : k_classes) {
                            if (strlen(k.name) == end - name &&
                                memcmp(k.name, pat + name, end - name) == 0)
                                cls = k.code;
                        }
                    }
                    if (cls) {
                        codes[i] = cls;
                        codes[end + 1] = cls;
                        i = end + 2;
                        after_char = false;
                        continue;
                    }
                    // Not a known class: its characters are plain members.
                }
                // A '-' forms a range only between two single characters. It is a plain member in
                // "[-a]" and "[a-]", before a "[:", and directly after a finished range: in
                // "[a-c-e]" the second '-' stands for itself because |after_char| was cleared.
                if (b == '-' && after_char && i + 1 < n && pat[i + 1] != ']' &&
                    !(pat[i + 1] == '[' && i + 2 < n && pat[i + 2] == ':')) {
                    codes[i++] = C_RANGE;
                    if (pat[i] == '/') {
                        *pos = i;
                        return EINVAL;
                    }
                    if (pat[i] == '\\') {
                        if (i + 1 >= n || pat[i + 1] == '/') {
                            *pos = i;
                            return EINVAL;
                        }
                        codes[i++] = C_ESCAPE;
                    }
                    i += code_char(pat, codes, i);
                    after_char = false;
                    continue;
                }
                i += code_char(pat, codes, i);
                after_char = true;
            }
        } else if (c == '/') {
            // The last '/' restricts the rule to directories and is not counted: "a/b/" has depth
            // 1, the same as "a/b". A pattern that is just "/" does not get here, as its slash was
            // taken as the anchor.
            if (i == n - 1) {
                codes[i] = C_DIRONLY;
                kind = ZV_FILTER_KIND_DIR;
            } else if (depth != -1) {
                depth++;
            }
            i++;
        } else {
            i += code_char(pat, codes, i);
        }
    }
    out->kind = kind;
    out->depth = depth;
    return 0;
}

/* ---- Matching ---------------------------------------------------------- */

enum { M_NOMATCH = 0, M_MATCH = 1, M_ABORT_ALL = -1, M_ABORT_TO_STARSTAR = -2 };

// One rule's pattern and codes paired with one path. It borrows all three pointers and stays
// constant through the recursion; the changing offsets are passed as arguments.
struct matcher {
    const char *pat;
    const unsigned char *codes;
    const char *path;
    size_t path_len;
};

// True at the first byte of a path component, where a leading dot is shielded from '?', '*' and
// brackets.
bool comp_start(const matcher &m, size_t s) {
    return s == 0 || m.path[s - 1] == '/';
}

/* Length of the pattern character at |p| (by its code). */
size_t pat_len(const matcher &m, size_t p) {
    unsigned char c = m.codes[p];
    return (c >= 1 && c <= 5) ? static_cast<size_t>(c) + 1 : 1;
}

/* Matches the bracket at |*p| against the character at |s| and moves |*p| past it. */
bool match_bracket(const matcher &m, size_t *p, uint32_t ch) {
    size_t q = *p + 1;
    bool neg = false;
    // Negation is held back until the closing bracket, because every member must be walked anyway
    // to find where the bracket ends.
    if (m.codes[q] == C_NEG) {
        neg = true;
        q++;
    }
    bool member = false;
    bool have_prev = false;
    uint32_t prev = 0;
    // No bounds check is needed: compile() succeeds only when each C_BRACKET is followed by its
    // C_CLOSE.
    while (m.codes[q] != C_CLOSE) {
        unsigned char code = m.codes[q];
        if (is_class(code)) {
            member = member || class_has(code, ch);
            q++;
            // Moves from the class's opening mark to the one on its final ']', stepping over the
            // zero codes of the name.
            while (m.codes[q] != code)
                q++;
            q++;
            have_prev = false;
        } else if (code == C_RANGE) {
            q++;
            if (m.codes[q] == C_ESCAPE)
                q++;
            size_t len = pat_len(m, q);
            uint32_t hi = decode(m.pat + q, len);
            q += len;
            // The low end was read as an ordinary member on the previous turn and is still in
            // |prev|. Both ends are included, so "[a-f]" accepts 'a' through that earlier turn and
            // 'f' here.
            if (have_prev && prev <= ch && ch <= hi)
                member = true;
            have_prev = false;
        } else {
            if (code == C_ESCAPE)
                q++;
            size_t len = pat_len(m, q);
            // Kept in case a C_RANGE comes next. Classes and finished ranges clear |have_prev|, as
            // neither can be the low end of a range.
            prev = decode(m.pat + q, len);
            q += len;
            have_prev = true;
            if (prev == ch)
                member = true;
        }
    }
    *p = q + 1;
    return member != neg;
}

/*
 * Matches the pattern bytes [p, pend) against the path from |s| to its end.
 * The abort results prune backtracking as in the classic wildmatch: once a
 * star has tried every run, earlier stars taking longer runs cannot succeed.
 */
int match_from(const matcher &m, size_t p, size_t pend, size_t s) {
    // M_NOMATCH lets the calling star try a longer run. M_ABORT_ALL means the path ran out while
    // the pattern still needed characters, so longer runs are pointless. M_ABORT_TO_STARSTAR means
    // a single star was stopped by a '/', which only an enclosing '**' can get past.
    while (p < pend) {
        unsigned char code = m.codes[p];
        // Neither code consumes path text. The caller starts behind the path's leading '/', and
        // zv_filter_check() has already compared the rule's kind with the file type.
        if (code == C_ANCHOR || code == C_DIRONLY) {
            p++;
            continue;
        }
        if (code == C_STAR) {
            p++;
            // A wildcard never takes the dot that begins a component.
            if (comp_start(m, s) && s < m.path_len && m.path[s] == '.')
                return match_from(m, p, pend, s);
            // A final star takes the rest of the component, so it matches unless another '/'
            // follows.
            if (p == pend)
                return memchr(m.path + s, '/', m.path_len - s) ? M_ABORT_TO_STARSTAR : M_MATCH;
            for (size_t k = s;;) {
                bool try_here = true;
                // Saves a recursive call when the next pattern byte is a literal that differs from
                // the path byte. Other codes, escapes included, go through the full match.
                if (m.codes[p] == C_PLAIN && k < m.path_len && m.path[k] != m.pat[p])
                    try_here = false;
                if (try_here) {
                    int r = match_from(m, p, pend, k);
                    if (r != M_NOMATCH)
                        return r;
                }
                if (k >= m.path_len)
                    return M_ABORT_ALL;
                if (m.path[k] == '/')
                    return M_ABORT_TO_STARSTAR;
                k += char_len(static_cast<unsigned char>(m.path[k]));
            }
        }
        if (code == C_STARSTAR) {
            p += 2;
            // A closing '**' accepts whatever remains, including further separators and names that
            // begin with a dot.
            if (p == pend)
                return M_MATCH;
            // '/**/' may stand for no directory: the '/' before the stars
            // already took the path's separator.
            if (m.pat[p] == '/' && match_from(m, p + 1, pend, s) == M_MATCH)
                return M_MATCH;
            for (size_t k = s;;) {
                if (k >= m.path_len || m.path[k] == '/') {
                    int r = match_from(m, p, pend, k);
                    if (r != M_NOMATCH && r != M_ABORT_TO_STARSTAR)
                        return r;
                }
                if (k >= m.path_len)
                    return M_ABORT_ALL;
                k += char_len(static_cast<unsigned char>(m.path[k]));
            }
        }
        // The pattern still needs a character and the path has none left; no longer run of an
        // earlier star can change that.
        if (s >= m.path_len)
            return M_ABORT_ALL;
        unsigned char pc = static_cast<unsigned char>(m.path[s]);
        size_t slen = char_len(pc);
        switch (code) {
        case C_QUEST:
            if (pc == '/' || (pc == '.' && comp_start(m, s)))
                return M_NOMATCH;
            p++;
            s += slen;
            break;
        case C_BRACKET: {
            if (pc == '/' || (pc == '.' && comp_start(m, s)))
                return M_NOMATCH;
            if (!match_bracket(m, &p, decode(m.path + s, slen)))
                return M_NOMATCH;
            s += slen;
            break;
        }
        default: {
            // After an escape the next character is compared byte for byte, just like an unmarked
            // one. The separator also comes through here, as its code is C_PLAIN.
            if (code == C_ESCAPE)
                p++;
            size_t len = pat_len(m, p);
            if (s + len > m.path_len || memcmp(m.pat + p, m.path + s, len) != 0)
                return M_NOMATCH;
            p += len;
            s += len;
            break;
        }
        }
    }
    return s == m.path_len ? M_MATCH : M_NOMATCH;
}

/* Is the pattern byte at |q| a separator that a directory may end at? */
bool inner_slash(const zv_filter_rule_t *rule, size_t q) {
    // Leaves out an escaped '/' and, through the code test, the anchor and the trailing slash.
    return rule->pattern[q] == '/' && rule->codes[q] == C_PLAIN &&
           !(q > 0 && rule->codes[q - 1] == C_ESCAPE);
}

// Ordered by strength, because zv_filter_check() keeps the largest result over several starting
// offsets.
enum { R_NONE, R_PARTIAL, R_FULL };

/*
 * Tries |rule| from path offset |s|: R_FULL when the whole path matches,
 * R_PARTIAL (only asked for directories) when the path matches the pattern up
 * to one of its inner '/', i.e. the directory leads to what the rule names.
 */
int try_rule(const zv_filter_rule_t *rule, const char *path, size_t len, size_t s, bool want_full,
             bool want_partial) {
    matcher m{rule->pattern, rule->codes, path, len};
    size_t plen = strlen(rule->pattern);
    if (want_full && match_from(m, 0, plen, s) == M_MATCH)
        return R_FULL;
    if (want_partial) {
        // Cuts the pattern before each inner separator: for "/a/b/c" the prefixes "/a" and "/a/b"
        // are tried, so the directories "/a" and "/a/b" give R_PARTIAL. The anchor at offset 0 is
        // passed over.
        for (size_t q = 1; q < plen; q++) {
            if (inner_slash(rule, q) && match_from(m, 0, q, s) == M_MATCH)
                return R_PARTIAL;
        }
    }
    return R_NONE;
}

/* ---- Memory ------------------------------------------------------------ */

void *filter_alloc(const zv_filter_t *f, size_t size) {
    // Memory obtained here must go back through filter_release(). The two choose their function
    // separately, so a filter needs both callbacks or neither.
    return f->alloc ? f->alloc(size) : malloc(size);
}

void filter_release(const zv_filter_t *f, void *ptr) {
    if (f->release)
        f->release(ptr);
    else
        free(ptr);
}

void message(char *msg, size_t size, const char *fmt, ...) ZV_PRINTF(3, 4);
void message(char *msg, size_t size, const char *fmt, ...) {
    if (!msg || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(msg, size, nullptr, fmt, ap);
    va_end(ap);
}

// Declared ahead because it and read_rule_file() call each other: a rule file may name further
// rule files.
int add_line(zv_filter_t *filter, int default_sign, const char *line, int32_t *rule_counter,
             int32_t *file_counter, int32_t *err_pos, char *msg, size_t msg_size);

// Feeds each useful line of a file, or of standard input for "-", to add_line(). It stops at the
// first error, and rules added before that stay in the filter.
int read_rule_file(zv_filter_t *filter, int default_sign, const char *name, int32_t *rule_counter,
                   int32_t *file_counter, int32_t *err_pos, char *msg, size_t msg_size) {
    bool is_stdin = strcmp(name, "-") == 0;
    FILE *fp = stdin;
    if (!is_stdin) {
        // The counter is never lowered, so it limits the total number of files opened, not just
        // the nesting depth. That also ends a file that includes itself. Standard input is not
        // counted.
        if (*file_counter >= ZV_FILTER_FILES_MAX) {
            message(msg, msg_size, "error reading in/exclude files: files read from one another");
            return EMFILE;
        }
        (*file_counter)++;
        int rc = zv_filestream_openread(name, &fp);
        if (rc != 0) {
            char err[128];
            message(msg, msg_size, "cannot open in/exclude file \"%s\": %s", name,
                    zv_platform_errstr_inline(rc, err, sizeof err));
            return ENOENT;
        }
    }
    char *buf = static_cast<char *>(malloc(ZV_FILTER_LINE_MAX + 2));
    int rc = buf ? 0 : ENOMEM;
    while (rc == 0 && fgets(buf, ZV_FILTER_LINE_MAX + 2, fp)) {
        size_t len = strlen(buf);
        // The buffer holds the longest allowed line, its newline and the terminator. A full buffer
        // without a newline therefore means the line is too long, and going on would read its tail
        // as a separate rule.
        if (len == ZV_FILTER_LINE_MAX + 1 && buf[len - 1] != '\n') {
            message(msg, msg_size, "bad filter file format in %s,skipping remaining filters", name);
            rc = EINVAL;
            break;
        }
        if (len > 0 && buf[len - 1] == '\n')
            buf[--len] = '\0';
        // Drops the carriage returns of CRLF files, which would otherwise become part of the
        // pattern.
        while (len > 0 && buf[len - 1] == '\r')
            buf[--len] = '\0';
        const char *text = buf;
        while (*text == ' ' || *text == '\t')
            text++;
        if (*text == '\0' || *text == '#')
            continue;
        rc = add_line(filter, default_sign, text, rule_counter, file_counter, err_pos, msg,
                      msg_size);
    }
    // fgets() returns null both at end of file and on a read error, so the two are told apart
    // here.
    if (rc == 0 && ferror(fp)) {
        int err = errno ? errno : EIO;
        char etext[128];
        message(msg, msg_size, "cannot read in/exclude file \"%s\": %s", name,
                zv_platform_errstr_inline(err, etext, sizeof etext));
        rc = err;
    }
    free(buf);
    if (!is_stdin)
        fclose(fp);
    return rc;
}

// An explicit "+ " or "- " wins over |default_sign|. ". name" reads a file whose lines must carry
// their own signs, while ".+ name" and ".- name" supply one for its bare lines. Other text needs a
// default sign: with '-', the line "*.o" becomes the rule "- *.o".
int add_line(zv_filter_t *filter, int default_sign, const char *line, int32_t *rule_counter,
             int32_t *file_counter, int32_t *err_pos, char *msg, size_t msg_size) {
    char sign_text[2] = {0, 0};
    const char *pattern = nullptr;
    if ((line[0] == '+' || line[0] == '-') && line[1] == ' ') {
        sign_text[0] = line[0];
        pattern = line + 2;
    } else if (line[0] == '.' && line[1] == ' ') {
        return read_rule_file(filter, 0, line + 2, rule_counter, file_counter, err_pos, msg,
                              msg_size);
    } else if (line[0] == '.' && (line[1] == '+' || line[1] == '-') && line[2] == ' ') {
        return read_rule_file(filter, line[1], line + 3, rule_counter, file_counter, err_pos, msg,
                              msg_size);
    } else if (line[0] != '\0' && (default_sign == '+' || default_sign == '-')) {
        sign_text[0] = static_cast<char>(default_sign);
        pattern = line;
    } else {
        message(msg, msg_size, "ill-formed in/exclude rule \"%s\"", line);
        return EINVAL;
    }

    // Counted before the append, so a rejected rule uses up its number too and the message names
    // it. The counter is shared by nested files, so numbering runs on across them.
    int32_t number = ++(*rule_counter);
    // |err_pos| counts from the pattern, not the line: for "+ a[" it is 1, the '[' behind the two
    // bytes of the sign.
    int rc = zv_filter_append(filter, sign_text, pattern, number, err_pos);
    if (rc == EILLUTFSTR)
        message(msg, msg_size, "ill-formed multibyte character in in/exclude rule %d", number);
    else if (rc == EINVAL)
        message(msg, msg_size, "failed adding ill-formed %s rule %d: \"%s\"",
                sign_text[0] == '+' ? "include" : "exclude", number, line);
    else if (rc != 0)
        message(msg, msg_size, "internal error when adding include/exclude rule");
    return rc;
}

} // namespace

extern "C" {

int zv_filter_pattern_new(zv_filter_t **filter, zv_filter_alloc_t alloc,
                          zv_filter_release_t release) {
    if (!filter)
        return EINVAL;
    void *mem = alloc ? alloc(sizeof(zv_filter_t)) : malloc(sizeof(zv_filter_t));
    *filter = static_cast<zv_filter_t *>(mem);
    if (!mem)
        return ENOMEM;
    zv_filter_t *f = *filter;
    f->first = nullptr;
    // |last| holds the address of the link to fill next, so the first append needs no special
    // case. It points into the filter itself, which therefore must not be copied or moved.
    f->last = &f->first;
    f->alloc = alloc;
    f->release = release;
    return 0;
}

void zv_filter_pattern_dispose(zv_filter_t **filter) {
    if (!filter || !*filter)
        return;
    zv_filter_t *f = *filter;
    zv_filter_rule_t *r = f->first;
    while (r) {
        // Read before the rule is released. |text| needs one release for pattern and codes
        // together, as both lie in the same block.
        zv_filter_rule_t *next = r->next;
        filter_release(f, r->text);
        filter_release(f, r);
        r = next;
    }
    zv_filter_release_t release = f->release;
    if (release)
        release(f);
    else
        free(f);
    *filter = nullptr;
}

// Compiles the pattern and links the rule at the end of the list, which keeps the order in which
// rules are tried. The filter changes only once everything has succeeded. |err_pos| may be null
// and is set for a bad sign, an empty pattern or a compile fault, but not for ill-formed UTF-8.
int zv_filter_append(zv_filter_t *filter, const char *sign, const char *pattern, int32_t number,
                     int32_t *err_pos) {
    if (!filter || !sign || !pattern)
        return EINVAL;
    if (sign[0] != '+' && sign[0] != '-') {
        if (err_pos)
            *err_pos = 0;
        return EINVAL;
    }
    if (!zv_utf8_is_valid(pattern, SIZE_MAX))
        return EILLUTFSTR;
    size_t n = strlen(pattern);
    if (n == 0) {
        if (err_pos)
            *err_pos = 0;
        return EINVAL;
    }
    // The sign ends at its first space, so "+" and "+ " give the same text.
    size_t sign_len = strcspn(sign, " ");
    size_t text_len = sign_len + 1 + n;
    // text, its terminator, then the codes (pattern bytes plus one).
    char *text = static_cast<char *>(filter_alloc(filter, text_len + 1 + n + 1));
    if (!text)
        return ENOMEM;
    memcpy(text, sign, sign_len);
    text[sign_len] = ' ';
    memcpy(text + sign_len + 1, pattern, n + 1);
    unsigned char *codes = reinterpret_cast<unsigned char *>(text + text_len + 1);

    compiled c{};
    size_t pos = 0;
    int rc = compile(text + sign_len + 1, n, codes, &c, &pos);
    if (rc != 0) {
        if (err_pos)
            *err_pos = static_cast<int32_t>(pos);
        filter_release(filter, text);
        return rc;
    }
    zv_filter_rule_t *rule = static_cast<zv_filter_rule_t *>(filter_alloc(filter, sizeof *rule));
    if (!rule) {
        filter_release(filter, text);
        return ENOMEM;
    }
    rule->next = nullptr;
    rule->text = text;
    rule->pattern = text + sign_len + 1;
    rule->codes = codes;
    rule->number = number;
    rule->kind = c.kind;
    rule->depth = c.depth;
    *filter->last = rule;
    filter->last = &rule->next;
    return 0;
}

int zv_filter_add(zv_filter_t *filter, int default_sign, const char *line, int32_t *rule_counter,
                  int32_t *file_counter, int32_t *err_pos, char *msg, size_t msg_size) {
    if (!filter || !line || !rule_counter || !file_counter) {
        message(msg, msg_size, "internal error when adding include/exclude rule");
        return EINVAL;
    }
    return add_line(filter, default_sign, line, rule_counter, file_counter, err_pos, msg, msg_size);
}

// The first rule that applies decides: 0 for an include, EPATHMATCH for an exclude, with its
// number in |rule_number|. That number stays 0 when no rule applied. EINVAL reports a bad
// argument.
int zv_filter_check(const zv_filter_t *filter, const zv_stat_t *st, const char *path,
                    int32_t *rule_number, int include_dotnames) {
    if (rule_number)
        *rule_number = 0;
    if (!st || !path)
        return EINVAL;
    const bool is_dir = st->type == ZV_FILE_TYPE_DIR;
    const size_t len = strlen(path);
    // The matcher steps through the path by lead bytes and relies on well-formed UTF-8. A path
    // that fails this test is compared with no rule.
    const bool matchable = len <= ZV_FILTER_PATH_MAX && zv_utf8_is_valid(path, SIZE_MAX);

    for (const zv_filter_rule_t *rule = filter ? filter->first : nullptr; rule; rule = rule->next) {
        // Checked inside the loop, so the type and the leading '/' matter only when the filter has
        // at least one rule.
        if (st->type != ZV_FILE_TYPE_DIR && st->type != ZV_FILE_TYPE_REG)
            return EINVAL;
        if (path[0] != '/')
            return EINVAL;
        const bool include = rule->text[0] == '+';
        const bool anchored = rule->codes[0] == C_ANCHOR;
        bool want_full = true;
        if (is_dir) {
            if (rule->kind == ZV_FILTER_KIND_FILE) {
                // A file rule reaches a directory only as an anchored include
                // that leads through it.
                if (!(anchored && include))
                    continue;
                // The directory is not what the rule names, so only a partial match counts: "+
                // /a/b" lets directory "/a" through, so that "/a/b" can be reached.
                want_full = false;
            }
        } else if (rule->kind == ZV_FILTER_KIND_DIR) {
            continue;
        }
        if (!matchable)
            continue;
        const bool want_partial = is_dir && include;

        // Offset 1 lies behind the leading '/', the place an anchored pattern starts from.
        // Unanchored patterns with '**' begin here too and then try every later component.
        size_t start = 1;
        if (!anchored && rule->depth >= 0) {
            // Match against the last depth+1 components.
            int32_t need = rule->depth + 1;
            // Walks back over depth+1 separators. For "a/b" (depth 1) and path "/x/a/b", it passes
            // those at offsets 4 and 2, so matching starts at 3 with "a/b".
            size_t i = len;
            while (i > 0 && need > 0) {
                i--;
                if (path[i] == '/')
                    need--;
            }
            if (need > 0)
                continue;
            start = i + 1;
        }
        int result = R_NONE;
        // Later components matter for partial matches: with "+ a/b/" and directory "/x/a", the
        // start at offset 1 fails on "x/a", but offset 3 matches the prefix "a". An anchored rule
        // gets a single attempt.
        for (size_t s = start; s <= len; s++) {
            if (s != start && path[s - 1] != '/')
                continue;
            int r = try_rule(rule, path, len, s, want_full, want_partial);
            if (r > result)
                result = r;
            if (result == R_FULL || anchored)
                break;
        }
        // A partial match never excludes; it only keeps a directory on the way to something
        // included.
        if (result == R_FULL || (result == R_PARTIAL && include)) {
            if (rule_number)
                *rule_number = rule->number;
            return (result == R_FULL && !include) ? EPATHMATCH : 0;
        }
    }

    if (include_dotnames)
        return 0;
    // Without a deciding rule, only the last component's name is looked at. For "/" it is empty
    // and the path is accepted.
    const char *last = strrchr(path, '/');
    last = last ? last + 1 : path;
    return last[0] == '.' ? EPATHMATCH : 0;
}

// Steps through the rules in list order and returns each one's text, sign included. Start with a
// null |*cursor|; it is null again at the end, so one more call starts over.
const char *zv_filter_scan(const zv_filter_t *filter, const zv_filter_rule_t **cursor) {
    if (!filter || !cursor)
        return nullptr;
    *cursor = *cursor ? (*cursor)->next : filter->first;
    return *cursor ? (*cursor)->text : nullptr;
}

} // extern "C"
