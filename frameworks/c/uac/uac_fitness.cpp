/*
 * uac_fitness.cpp - the fitness formula evaluator, function tables and the
 * built-in fitness functions.
 */
#include "uac_fitness.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zv_except.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"
#include "zvcontainers.h"

// Evaluates integer formulas built from numbers, parentheses, operators and function calls, using
// a table of functions that callers can extend. A formula is read into a list of operands, which
// is then folded by operator precedence; parentheses recurse into the same evaluator. A call
// fetches the variable named like the function from the caller's source and hands it, with the
// written parameter, to the table entry of that name. The built-in entries compare wildcard
// patterns or IP addresses and answer 1 or 0. An error ends the whole evaluation and travels up as
// a return code, with its text in an optional buffer.
uac_fitness_function_t *uac_global_fitness_list = nullptr;

namespace {

// |out| must hold UAC_FITNESS_ERROR_SIZE bytes, as must the error buffers that callers pass in;
// the size is not handed along.
void vformat_error(char *out, const char *fmt, va_list ap) {
    out[0] = '\0';
    zv_str_vprintf_to(out, UAC_FITNESS_ERROR_SIZE, nullptr, fmt, ap);
}

/* The three "nothing to compare to" messages are normal for sessions without the variable. */
void set_error_debug(char *error, const char *fmt, ...) ZV_PRINTF(2, 3);
void set_error_debug(char *error, const char *fmt, ...) {
    char text[UAC_FITNESS_ERROR_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vformat_error(text, fmt, ap);
    va_end(ap);
    zv_dbg("UAC failed to apply fitness rule: %s", text);
    if (error)
        zv_str_ncpy(error, text, UAC_FITNESS_ERROR_SIZE);
}

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

const char *skip_space(const char *p) {
    while (*p && is_space(*p))
        ++p;
    return p;
}

/* Copies [begin, end) without surrounding white space into the arena. */
char *trimmed_copy(memory_heap_t *arena, const char *begin, const char *end) {
    // Text of nothing but white space becomes an empty string, so NULL from here means only that
    // memory ran out.
    while (begin < end && is_space(*begin))
        ++begin;
    while (end > begin && is_space(end[-1]))
        --end;
    size_t len = static_cast<size_t>(end - begin);
    auto *copy = static_cast<char *>(memory_heap_malloc(arena, len + 1, 1));
    if (copy) {
        memcpy(copy, begin, len);
        copy[len] = '\0';
    }
    return copy;
}

// Higher numbers bind tighter, and -1 marks a character that is no operator. Operators are single
// characters, so "==" or "<=" fails when its second character is read as an operand; not-equal is
// written '#'. '!' is missing here because it is a prefix, handled by read_operand.
int precedence(char op) {
    switch (op) {
    case '*':
    case '/':
    case '%':
        return 6;
    case '+':
    case '-':
        return 5;
    case '<':
    case '>':
        return 4;
    case '=':
    case '#':
        return 3;
    case '&':
        return 2;
    case '^':
        return 1;
    case '|':
        return 0;
    default:
        return -1;
    }
}

/* int32 arithmetic that wraps instead of overflowing. */
int32_t wrap32(int64_t v) {
    // The step through uint32_t reduces modulo 2^32: 2147483647 + 1 becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

struct formula_node {
    char op;       /* operator before this operand; 0 for the first */
    int32_t value; /* operand value */
    formula_node *next;
};

// Holds what stays the same at every nesting level. Without a |source| functions receive a NULL
// value, without a |table| no function is found, and without an |error| buffer messages are only
// logged.
struct evaluator {
    uac_formula_var_source_t source;
    void *tree;
    const uac_fitness_function_t *table;
    char *error;
};

int evaluate(const evaluator &ev, const char *formula, int depth, int32_t *result);

/* Finds the end of a bracketed text starting at |open|, counting nesting of the same kind. */
const char *matching_close(const char *open, char close) {
    char o = *open;
    int nest = 0;
    // For "(a(b)c)d" the count runs 1, 2, 1, 0 and the result is the ')' before d. Quotes and
    // other kinds of bracket are plain text here.
    for (const char *p = open; *p; ++p) {
        if (*p == o && o != close)
            ++nest;
        else if (*p == close && --nest == 0)
            return p;
    }
    return nullptr;
}

bool ends_name(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return c == '\0' || isspace(u) || iscntrl(u) || strchr("\"#$'=(<[{", c) != nullptr;
}

char closing_bracket(char c) {
    switch (c) {
    case '(':
        return ')';
    case '[':
        return ']';
    case '{':
        return '}';
    case '<':
        return '>';
    default:
        return '\0';
    }
}

/* Reads a function call at |p|; on success |*after| points behind it. */
int call_function(const evaluator &ev, memory_heap_t *arena, const char *p, const char **after,
                  int32_t *value) {
    // Accepts a name followed by a bracketed parameter, with or without '=' between them, or by
    // '=' and a parameter between two equal delimiters out of " ' # $. The table is searched only
    // after the whole call has been read.
    const char *name_begin = p;
    while (!ends_name(*p))
        ++p;
    size_t name_len = static_cast<size_t>(p - name_begin);
    if (name_len >= UAC_FORMULA_NAME_LIMIT) {
        uac_formula_set_formula_error_string(ev.error, "Function name too long (%zu bytes)",
                                             name_len);
        return EINVAL;
    }
    std::string name(name_begin, name_len);

    p = skip_space(p);
    bool has_equals = false;
    if (*p == '=') {
        has_equals = true;
        p = skip_space(p + 1);
    }
    const char *param_begin;
    const char *param_end;
    if (*p == '\0') {
        uac_formula_set_formula_error_string(ev.error, "Function %s has no parameter",
                                             name.c_str());
        return EINVAL;
    }
    if (char close = closing_bracket(*p)) {
        // A bracketed parameter may contain its own bracket pair if balanced, so "((a)b)" gives
        // "(a)b". A quoted one ends at the next occurrence of its delimiter, with no escape.
        param_end = matching_close(p, close);
        param_begin = p + 1;
    } else if (strchr("\"'#$", *p)) {
        if (!has_equals) {
            uac_formula_set_formula_error_string(
                ev.error,
                "Inappropriate function parameter delimiter: %c.  Should be (), {}, [] or <>", *p);
            return EINVAL;
        }
        param_begin = p + 1;
        param_end = strchr(param_begin, *p);
    } else {
        uac_formula_set_formula_error_string(ev.error,
                                             "Unrecognized function parameter delimiter: %c", *p);
        return EINVAL;
    }
    if (!param_end) {
        uac_formula_set_formula_error_string(ev.error, "Unterminated parameter for function %s",
                                             name.c_str());
        return EINVAL;
    }
    size_t param_len = static_cast<size_t>(param_end - param_begin);
    if (param_len >= UAC_FORMULA_PARAM_LIMIT) {
        uac_formula_set_formula_error_string(
            ev.error, "Parameter of function %s too long (%zu bytes)", name.c_str(), param_len);
        return EINVAL;
    }
    *after = param_end + 1;

    const char *var = nullptr;
    // The variable has the function's own name: peer_ip(...) is compared with the variable
    // "peer_ip". A failing source counts as a missing variable, and the called function decides
    // what a NULL value means.
    if (ev.source) {
        void *unused = nullptr;
        if (ev.source(ev.tree, name.c_str(), &var, &unused) != 0)
            var = nullptr;
    }
    // Both texts are trimmed, so "( a )" and "(a)" mean the same. The copies last only as long as
    // this level's arena, so a function must not keep the pointers.
    char *param = trimmed_copy(arena, param_begin, param_end);
    char *var_copy = var ? trimmed_copy(arena, var, var + strlen(var)) : nullptr;
    if (!param || (var && !var_copy)) {
        uac_formula_set_formula_error_string(ev.error, "Unable to allocate workspace");
        return ENOMEM;
    }

    const uac_fitness_function_t *entry = ev.table;
    // The match is exact, unlike the prefix match of uac_formula_find_matching_function.
    while (entry && strcmp(entry->name, name.c_str()) != 0)
        entry = entry->next;
    if (!entry || !entry->function) {
        uac_formula_set_formula_error_string(ev.error, "Function %s() not found", name.c_str());
        return ENOENT;
    }
    int32_t r = 0;
    int err = entry->function(param, var_copy, &r, ev.error);
    if (err)
        return err;
    *value = r;
    return 0;
}

int read_operand(const evaluator &ev, memory_heap_t *arena, const char *p, int depth,
                 const char **after, int32_t *value) {
    int nots = 0;
    // The '!' signs apply to this operand alone, before any binary operator: "!5+1" is 0+1 = 1. An
    // even count turns the value into 0 or 1, so "!!5" is 1.
    while (*p == '!') {
        ++nots;
        p = skip_space(p + 1);
    }
    int32_t v = 0;
    unsigned char c = static_cast<unsigned char>(*p);
    // Where an operand is expected, '+', '-' and '%' belong to the number; after an operand
    // evaluate_in reads the same characters as operators. "3--2" is thus 3, a minus, and the
    // number text "-2".
    if (isdigit(c) || c == '+' || c == '-' || c == '%') {
        const char *num = c == '+' ? p + 1 : p;
        const char *end = num;
        int err = zv_str_ahtoi_err(num, &v, &end);
        if (err) {
            uac_formula_set_formula_error_string(ev.error, "Invalid numeric: %s", p);
            return err;
        }
        p = end;
    } else if (c == '(') {
        const char *close = matching_close(p, ')');
        if (!close) {
            uac_formula_set_formula_error_string(ev.error, "Unmatched parenthesis");
            return EINVAL;
        }
        // evaluate works on terminated text, hence the copy without the parentheses: "(1+2)*3"
        // recurses on "1+2" and continues at "*3".
        size_t len = static_cast<size_t>(close - p - 1);
        auto *inner = static_cast<char *>(memory_heap_malloc(arena, len + 1, 1));
        if (!inner) {
            uac_formula_set_formula_error_string(ev.error, "Unable to allocate workspace");
            return ENOMEM;
        }
        memcpy(inner, p + 1, len);
        inner[len] = '\0';
        int err = evaluate(ev, inner, depth + 1, &v);
        if (err)
            return err;
        p = close + 1;
    } else if (isalpha(c)) {
        int err = call_function(ev, arena, p, &p, &v);
        if (err)
            return err;
    } else {
        uac_formula_set_formula_error_string(ev.error, "Unrecognized character in formula: %c", *p);
        return EINVAL;
    }
    if (nots)
        v = (nots % 2) ? (v == 0) : (v != 0);
    *after = p;
    *value = v;
    return 0;
}

int apply(const evaluator &ev, char op, int32_t a, int32_t b, int32_t *out) {
    // 64 bits hold every result of two 32-bit operands, even -2147483648 / -1, which does not fit
    // into 32 bits and is wrapped back to -2147483648. Division truncates toward zero, so -7 / 2
    // is -3 and -7 % 2 is -1.
    int64_t x = a, y = b;
    switch (op) {
    case '*':
        *out = wrap32(x * y);
        return 0;
    case '/':
        if (y == 0) {
            uac_formula_set_formula_error_string(ev.error, "Divide by zero detected");
            return ERANGE;
        }
        *out = wrap32(x / y);
        return 0;
    case '%':
        if (y == 0) {
            zv_log("Formula parser: Modulo by zero detected");
            if (ev.error)
                zv_str_ncpy(ev.error, "Modulo by zero detected", UAC_FITNESS_ERROR_SIZE);
            return ERANGE;
        }
        *out = wrap32(x % y);
        return 0;
    case '+':
        *out = wrap32(x + y);
        return 0;
    case '-':
        *out = wrap32(x - y);
        return 0;
    case '<':
        *out = x < y;
        return 0;
    case '>':
        *out = x > y;
        return 0;
    case '=':
        *out = x == y;
        return 0;
    case '#':
        *out = x != y;
        return 0;
    // '&', '^' and '|' are logical, not bitwise: 2 & 1 gives 1 and 2 ^ 1 gives 0. Nothing is
    // short-circuited, since both operands were evaluated while reading, so a function error to
    // the right of '|' fails the formula even when the left side is true.
    case '&':
        *out = x && y;
        return 0;
    case '^':
        *out = (x != 0) != (y != 0);
        return 0;
    case '|':
        *out = x || y;
        return 0;
    default:
        return EINVAL;
    }
}

int evaluate_in(const evaluator &ev, memory_heap_t *arena, const char *p, int depth,
                int32_t *result) {
    // Reads the text into a list of operands, each with the operator before it, then folds the
    // list once per precedence level from 6 down to 0. "2+3*4-1" is held as 2, +3, *4, -1; level 6
    // leaves 2, +12, -1, and level 5 gives 14 and then 13. Nodes live in the arena, so the early
    // returns have nothing to free.
    formula_node *head = nullptr;
    formula_node *tail = nullptr;
    char op = 0;
    while (true) {
        int32_t v = 0;
        int err = read_operand(ev, arena, p, depth, &p, &v);
        if (err)
            return err;
        auto *node =
            static_cast<formula_node *>(memory_heap_malloc(arena, sizeof(formula_node), 0));
        if (!node) {
            uac_formula_set_formula_error_string(ev.error, "Unable to allocate workspace");
            return ENOMEM;
        }
        node->op = op;
        node->value = v;
        node->next = nullptr;
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;

        p = skip_space(p);
        if (*p == '\0')
            break;
        op = *p;
        if (precedence(op) < 0) {
            uac_formula_set_formula_error_string(ev.error, "Unrecognized operator: \"%c\" (0x%02X)",
                                                 op, static_cast<unsigned char>(op));
            return EINVAL;
        }
        p = skip_space(p + 1);
        if (*p == '\0') {
            uac_formula_set_formula_error_string(
                ev.error, "Formula ends with operator \"%c\".  Missing value.", op);
            return EINVAL;
        }
    }
    for (int level = 6; level >= 0; --level) {
        formula_node *left = head;
        while (left && left->next) {
            formula_node *right = left->next;
            if (precedence(right->op) != level) {
                left = right;
                continue;
            }
            int err = apply(ev, right->op, left->value, right->value, &left->value);
            if (err)
                return err;
            // |left| stays where it is after a fold, because the next operand now follows it
            // directly. This makes operators of one level group from the left: 10-3-2 becomes 7-2
            // = 5.
            left->next = right->next;
        }
    }
    *result = head->value;
    return 0;
}

int evaluate(const evaluator &ev, const char *formula, int depth, int32_t *result) {
    const char *p = skip_space(formula);
    // Blank text is an error and not 0, and that includes the inside of "()".
    if (*p == '\0') {
        uac_formula_set_formula_error_string(ev.error, "Empty formula");
        return EINVAL;
    }
    // The outer formula has depth 0, so parentheses may nest UAC_FORMULA_MAX_DEPTH levels. The
    // limit bounds the recursion and the number of arenas open at once, one per level.
    if (depth > UAC_FORMULA_MAX_DEPTH) {
        uac_formula_set_formula_error_string(ev.error, "Formula nested too deeply");
        return EINVAL;
    }
    memory_heap_t *arena = nullptr;
    if (memory_heap_create(&arena, nullptr, nullptr) != 0 || !arena)
        return ENOMEM;
    int err = evaluate_in(ev, arena, p, depth, result);
    memory_heap_release(&arena);
    return err;
}

/* Calls |match| on each |sep|-separated item of |list|; true when one matched. */
template <typename Match> bool any_item(const char *list, char sep, Match match) {
    // Empty items count: "a||b" split at '|' offers "a", "" and "b", and an empty list offers one
    // empty item. Blanks next to a separator stay part of the item.
    const char *item = list;
    while (true) {
        const char *end = strchr(item, sep);
        std::string one =
            end ? std::string(item, static_cast<size_t>(end - item)) : std::string(item);
        if (match(one.c_str()))
            return true;
        if (!end)
            return false;
        item = end + 1;
    }
}

/* Splits "host[:port]" / "[v6]:port"; |port| -1 none, -2 any. */
int split_port(const char *text, std::string &host, int *port, char *error) {
    std::string port_text;
    bool has_port = false;
    // An IPv6 address needs brackets to carry a port: "[host]:80" gives "host" and 80. Without
    // brackets the text is split only if it has exactly one colon; with more it is taken as a bare
    // address.
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close) {
            uac_formula_set_formula_error_string(error, "Badly formatted IPV6 address");
            return EINVAL;
        }
        host.assign(text + 1, static_cast<size_t>(close - text - 1));
        const char *rest = close + 1;
        if (*rest == '/') {
            // A mask written after the bracket belongs to the address.
            const char *colon = strchr(rest, ':');
            // "[host]/32:443" becomes host "host/32" and port 443, so the caller finds the mask in
            // the host text just as it does for IPv4.
            host.append(rest, colon ? static_cast<size_t>(colon - rest) : strlen(rest));
            rest = colon ? colon : rest + strlen(rest);
        }
        if (*rest == ':') {
            has_port = true;
            port_text = rest + 1;
        }
    } else if (zv_str_cntchr(text, ':') == 1) {
        const char *colon = strchr(text, ':');
        host.assign(text, static_cast<size_t>(colon - text));
        has_port = true;
        port_text = colon + 1;
    } else {
        host = text;
    }
    if (!has_port) {
        *port = -1;
        return 0;
    }
    if (port_text == "*") {
        *port = -2;
        return 0;
    }
    int32_t p = 0;
    const char *end = nullptr;
    int err = zv_str_ahtoi_err(port_text.c_str(), &p, &end);
    // |err| is tested first because |end| starts as NULL and is relied on only after a successful
    // parse. Trailing white space is accepted after the number.
    if (err || *skip_space(end) != '\0' || p < 0 || p > 65535) {
        uac_formula_set_formula_error_string(error, "Invalid port: %d",
                                             err ? zv_str_atoi(port_text.c_str()) : p);
        return EINVAL;
    }
    *port = p;
    return 0;
}

bool top_bits_equal(const unsigned char *a, const unsigned char *b, int bits) {
    // For 20 bits this compares two whole bytes and then the upper four bits of the third under
    // mask 0xF0: third bytes 16 and 31 match, 16 and 32 do not.
    int bytes = bits / 8;
    if (memcmp(a, b, static_cast<size_t>(bytes)) != 0)
        return false;
    int rest = bits % 8;
    // Also keeps a full-length comparison of 32 or 128 bits from reading the byte behind the
    // address.
    if (rest == 0)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

} // namespace

// The text is complete in a local buffer before |error| is written, so an argument may itself
// point into |error|.
void uac_formula_set_formula_error_string(char *error, const char *fmt, ...) {
    char text[UAC_FITNESS_ERROR_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vformat_error(text, fmt, ap);
    va_end(ap);
    zv_err("UAC failed to apply fitness rule: %s", text);
    if (error)
        zv_str_ncpy(error, text, UAC_FITNESS_ERROR_SIZE);
}

// |*result| is written only on success. A NULL formula counts as success with the value 0, whereas
// a blank one is EINVAL. The function-level try turns exceptions, such as a failed std::string
// allocation, into an error code instead of letting them reach the caller.
int uac_formula_evaluate_formula(const char *formula, int32_t *result,
                                 uac_formula_var_source_t source, void *tree,
                                 const uac_fitness_function_t *table, char *error) try {
    ZV_ASSERT_ARG(result != nullptr);
    if (!formula) {
        zv_dbg("NULL formula");
        if (result)
            *result = 0;
        return 0;
    }
    evaluator ev{source, tree, table, error};
    int32_t r = 0;
    int err = evaluate(ev, formula, 0, &r);
    if (err == 0 && result)
        *result = r;
    return err;
} catch (...) {
    return zv::exception_code(__func__);
}

// Returns the old function when an entry of that name is replaced. NULL stands for everything
// else: a new entry, bad arguments or lack of memory. A caller that must know has to look the name
// up afterwards.
uac_fitness_func_t uac_formula_insert_function(uac_fitness_function_t **head,
                                               uac_fitness_func_t function, const char *name) {
    if (!head)
        head = &uac_global_fitness_list;
    if (!function || !name)
        return nullptr;
    char stored[UAC_FITNESS_NAME_MAX + 1];
    zv_str_ncpy(stored, name, sizeof(stored));
    size_t len = strlen(stored);
    for (uac_fitness_function_t *e = *head; e; e = e->next) {
        if (strcmp(e->name, stored) == 0) {
            if (zv_dbg_level() >= 2)
                zv_dbg("Replacing function %s", stored);
            uac_fitness_func_t old = e->function;
            e->function = function;
            return old;
        }
    }
    auto *entry = static_cast<uac_fitness_function_t *>(
        ZV_UAC_CALLOC(sizeof(uac_fitness_function_t), nullptr));
    if (!entry) {
        zv_err("Unable to allocate memory for function storage");
        return nullptr;
    }
    entry->name_len = len;
    memcpy(entry->name, stored, len + 1);
    entry->function = function;
    // Keeps the list sorted by falling name length, with equal lengths in order of arrival. The
    // prefix search stops at its first hit, so with both "peer" and "peer_ip" in the table,
    // "peer_ip" must come first or it would be found as "peer".
    uac_fitness_function_t **at = head;
    while (*at && (*at)->name_len >= len)
        at = &(*at)->next;
    entry->next = *at;
    *at = entry;
    return nullptr;
}

void uac_formula_release_function_table(uac_fitness_function_t **head) {
    if (!head)
        return;
    // The head is emptied before the entries are freed, so the table can be filled again. Unlike
    // insertion, a NULL |head| does not stand for the global table here.
    uac_fitness_function_t *e = *head;
    *head = nullptr;
    while (e) {
        uac_fitness_function_t *next = e->next;
        free(e);
        e = next;
    }
}

// |name| may run on past the function name: "classes(abc)" finds "classes". The returned text
// belongs to the table entry and goes away with it.
const char *uac_formula_find_matching_function(const char *name,
                                               const uac_fitness_function_t *first) {
    if (!name)
        return nullptr;
    for (const uac_fitness_function_t *e = first; e; e = e->next)
        if (strncmp(name, e->name, e->name_len) == 0)
            return e->name;
    return nullptr;
}

// An unknown variable or a NULL tree is no error: the result is 0 with |*value| NULL. A text that
// is found still belongs to the tree.
int uac_formula_var_source_binary_tree(void *tree, const char *name, const char **value,
                                       void **function) {
    if (function)
        *function = nullptr;
    if (!name || !value)
        return EINVAL;
    *value = nullptr;
    if (!tree)
        return 0;
    const char *text = nullptr;
    if (zv_binary_tree_get_node_string(static_cast<zv_binary_tree_t *>(tree), name, &text) == 0)
        *value = text;
    return 0;
}

uac_fitness_function_t *uac_fitness_formulae(void) {
    return uac_global_fitness_list;
}

int uac_fitness_insert_builtin_functions(uac_fitness_function_t **head) {
    if (!head)
        head = &uac_global_fitness_list;
    // Two names share the cookie check; what differs is the variable the evaluator fetches under
    // each name.
    const struct {
        const char *name;
        uac_fitness_func_t fn;
    } builtins[] = {{"cookie", uac_fitness_cookie_check},
                    {"pvcl_provider", uac_fitness_cookie_check},
                    {"peer_domain", uac_fitness_domain_check},
                    {"peer_ip", uac_fitness_ip_check},
                    {"classes", uac_fitness_class_check}};
    int result = 0;
    for (const auto &b : builtins) {
        uac_formula_insert_function(head, b.fn, b.name);
        // The insertion's NULL does not tell a new entry from lack of memory, so a lookup confirms
        // it. After a failure the remaining functions are still tried.
        const char *found = uac_formula_find_matching_function(b.name, *head);
        if (!found || strcmp(found, b.name) != 0)
            result = ENOMEM;
    }
    return result;
}

// One matching pattern of the '|' list is enough. A missing cookie gives ENOENT, which ends the
// whole formula, so "!cookie(x)" is then an error and not 1.
int uac_fitness_cookie_check(const char *param, const char *value, int32_t *result,
                             char *error) try {
    if (!value) {
        set_error_debug(error, "No cookie supplied to compare to");
        return ENOENT;
    }
    if (!param)
        param = "";
    if (strlen(param) > 511) {
        uac_formula_set_formula_error_string(error, "Cookie pattern list too long");
        return ERANGE;
    }
    *result = any_item(param, '|', [&](const char *pattern) {
        return zv_str_wildcard_strcmp(pattern, value) == 0;
    });
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

// Compares with a single pattern and does not split it into a list. A missing domain ends the
// formula just as a missing cookie does.
int uac_fitness_domain_check(const char *param, const char *value, int32_t *result,
                             char *error) try {
    if (!value) {
        set_error_debug(error, "No domain supplied to compare to");
        return ENOENT;
    }
    *result = zv_str_wildcard_strcmp(param ? param : "", value) == 0;
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

// A missing value is a plain 0 here and not an error, so "!classes(x)" is 1 for a session without
// classes. Patterns are separated by ';'.
int uac_fitness_class_check(const char *param, const char *value, int32_t *result,
                            char *error) try {
    (void)error;
    if (!value) {
        *result = 0;
        return 0;
    }
    if (!param)
        param = "";
    *result = any_item(param, ';', [&](const char *pattern) {
        return zv_str_wildcard_strcmp(pattern, value) == 0;
    });
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int uac_fitness_ip_check(const char *param, const char *value, int32_t *result, char *error) try {
    if (!value || !*value) {
        set_error_debug(error, "No IP address supplied to compare to");
        return ENOENT;
    }
    if (!param || !*param) {
        uac_formula_set_formula_error_string(error, "No IP address present in xml to compare to");
        return ENOENT;
    }
    if (strlen(param) > 127 || strlen(value) > 127) {
        uac_formula_set_formula_error_string(error, "IP address text too long");
        return ERANGE;
    }
    std::string rule_host, peer_host;
    int rule_port = -1, peer_port = -1;
    int err = split_port(param, rule_host, &rule_port, error);
    if (err)
        return err;
    err = split_port(value, peer_host, &peer_port, error);
    if (err)
        return err;
    // Ports must be equal, and having none (-1) counts as a value: a rule without a port does not
    // match a peer with port 80. "*" (-2) on either side accepts any port or none. A mismatch
    // answers 0 before either address is parsed.
    if (rule_port != peer_port && rule_port != -2 && peer_port != -2) {
        *result = 0;
        return 0;
    }
    int bits = -1;
    // The mask is cut off before the address is parsed. Without one |bits| stays -1, and the full
    // address length is compared at the end.
    size_t slash = rule_host.find('/');
    if (slash != std::string::npos) {
        bits = zv_str_atoi(rule_host.c_str() + slash + 1);
        rule_host.resize(slash);
    }
    zv_sock_addr_t rule_addr, peer_addr;
    memset(&rule_addr, 0, sizeof(rule_addr));
    memset(&peer_addr, 0, sizeof(peer_addr));
    int rule_v6 = 0, peer_v6 = 0;
    err = zv_sock_store_ipaddr(rule_host.c_str(), &rule_addr, &rule_v6);
    if (err) {
        uac_formula_set_formula_error_string(error, "Invalid ip address in conf file: %s", param);
        return err;
    }
    err = zv_sock_store_ipaddr(peer_host.c_str(), &peer_addr, &peer_v6);
    if (err) {
        uac_formula_set_formula_error_string(error, "Invalid ip address passed: %s", value);
        return err;
    }
    // Must come before the casts below, which read both buffers as the rule's address family.
    if (rule_v6 != peer_v6) {
        if (zv_dbg_level() >= 2)
            zv_dbg(
                rule_v6
                    ? "Conf file IP address is ipv6, passed ip address is ipv4.  Trivial reject."
                    : "Conf file IP address is ipv4, passed ip address is ipv6.  Trivial reject.");
        *result = 0;
        return 0;
    }
    const unsigned char *a;
    const unsigned char *b;
    int max_bits;
    if (rule_v6) {
        // Both families store the address in network byte order, so the first byte in memory is
        // the most significant, as top_bits_equal needs.
        a = reinterpret_cast<const sockaddr_in6 *>(&rule_addr)->sin6_addr.s6_addr;
        b = reinterpret_cast<const sockaddr_in6 *>(&peer_addr)->sin6_addr.s6_addr;
        max_bits = 128;
    } else {
        a = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(&rule_addr)->sin_addr);
        b = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(&peer_addr)->sin_addr);
        max_bits = 32;
    }
    // Checked only now because the upper limit, 32 or 128, depends on the family. A mask of 0 is
    // refused, so "any address" cannot be written as "/0".
    if (bits != -1 && (bits < 1 || bits > max_bits)) {
        uac_formula_set_formula_error_string(error,
                                             rule_v6 ? "Invalid ipv6 subnet mask size: %d"
                                                     : "Invalid ipv4 subnet mask size: %d",
                                             bits);
        return EINVAL;
    }
    *result = top_bits_equal(a, b, bits == -1 ? max_bits : bits);
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}
