/*
 * uac_fitness.h - fitness formulas and fitness functions.
 *
 * A configuration element may carry rules in its attributes that say for
 * which sessions it is meant (peer address, peer domain, cookie, storage
 * provider, logging class, or a free formula). A rule is a formula over
 * int32 values:
 *
 *   formula  := operand { operator operand }
 *   operand  := { "!" } ( number | "(" formula ")" | name [ "=" ] param )
 *   number   := decimal, "0x" hexadecimal, leading-0 octal or "%" binary,
 *               with an optional sign
 *   param    := (...) | [...] | {...} | <...>, or after "=" also "...",
 *               '...', #...#, $...$
 *   operator := * / % (6)  + - (5)  < > (4)  = # (3)  & (2)  ^ (1)  | (0)
 *
 * Higher precedence binds tighter; equal precedence associates to the left.
 * "#" is "not equal"; "&", "^" and "|" are logical (0 or 1). A call
 * name(param) runs the table's function of that exact name with the trimmed
 * parameter and the trimmed value of the variable of the same name.
 *
 * The function table is a singly linked list ordered by decreasing name
 * length (equal lengths in insertion order). The process-wide table
 * uac_global_fitness_list is filled at framework start and only read
 * afterwards; evaluation may run on any thread.
 *
 * Error texts are caller buffers of UAC_FITNESS_ERROR_SIZE bytes.
 */
#ifndef UAC_FITNESS_H
#define UAC_FITNESS_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the error texts of this module (bytes, with the terminator). */
#define UAC_FITNESS_ERROR_SIZE 512
/* Longest stored function name (bytes, without the terminator). */
#define UAC_FITNESS_NAME_MAX 63
/* Function names of this length or more are refused in formulas (EINVAL). */
#define UAC_FORMULA_NAME_LIMIT 256
/* Parameters of this length or more are refused in formulas (EINVAL). */
#define UAC_FORMULA_PARAM_LIMIT 1024
/* Deepest nesting of parentheses in a formula; deeper is refused (EINVAL). */
#define UAC_FORMULA_MAX_DEPTH 64

/*
 * A fitness function: |param| is the trimmed parameter written in the
 * configuration, |value| the trimmed value of the function's variable or
 * NULL when it has none. Stores its result in |*result| and returns 0, or
 * returns an error code with a message in |error| (UAC_FITNESS_ERROR_SIZE
 * bytes; may be NULL).
 */
typedef int (*uac_fitness_func_t)(const char *param, const char *value, int32_t *result,
                                  char *error);

/* One entry of a function table. */
typedef struct uac_fitness_function {
    uint64_t name_len;                   /* length of |name| (bytes) */
    char name[UAC_FITNESS_NAME_MAX + 1]; /* function name, terminated */
    uac_fitness_func_t function;         /* the function */
    struct uac_fitness_function *next;   /* next entry (same or shorter name) */
} uac_fitness_function_t;

/*
 * Variable source: finds the value of the variable |name| in |tree|. Stores
 * the value text (owned by the tree; NULL when the variable is not set) in
 * |*value| and returns 0 or an error code. |function| is reserved: sources
 * store NULL there (when it is not NULL) and evaluation ignores it.
 */
typedef int (*uac_formula_var_source_t)(void *tree, const char *name, const char **value,
                                        void **function);

/* The process-wide function table (first entry), filled at framework start. */
extern uac_fitness_function_t *uac_global_fitness_list;

/*
 * Evaluates |formula| into |*result|, looking variables up through |source|
 * (may be NULL: no variables) in |tree|, and calling functions of |table|
 * (the first entry; NULL: no functions).
 * Returns 0 with the result (a NULL formula gives 0); otherwise an error
 * code with the message in |error| (may be NULL), logged at ERR:
 * EINVAL for a malformed formula ("Empty formula", "Unmatched parenthesis",
 * "Unrecognized character in formula: %c", "Unrecognized operator: ...",
 * "Formula ends with operator ...", parameter delimiter errors, names or
 * parameters beyond the limits above, nesting deeper than
 * UAC_FORMULA_MAX_DEPTH); ENOENT for "Function %s() not found"; ERANGE for
 * a division or modulo by zero; ENOMEM when the work arena cannot be had;
 * the number reader's error for "Invalid numeric: %s"; a function's own
 * error. |*result| is left unchanged on error.
 */
ZV_EXPORT int uac_formula_evaluate_formula(const char *formula, int32_t *result,
                                           uac_formula_var_source_t source, void *tree,
                                           const uac_fitness_function_t *table, char *error);

/*
 * Adds |function| under |name| (cut to 63 bytes) to the table at |*head|
 * (|head| NULL: the global table), keeping the order by decreasing name
 * length. When an entry of that name exists its function is replaced
 * (logged at debug level 2 and more as "Replacing function %s") and the
 * replaced function is returned; otherwise NULL. When the entry cannot be
 * allocated, "Unable to allocate memory for function storage" is logged and
 * NULL returned. A NULL |name| or |function| adds nothing. Not thread-safe:
 * tables are built before they are used.
 */
ZV_EXPORT uac_fitness_func_t uac_formula_insert_function(uac_fitness_function_t **head,
                                                         uac_fitness_func_t function,
                                                         const char *name);

/* Frees every entry of the table at |*head| and sets |*head| to NULL. NULL is ignored. */
ZV_EXPORT void uac_formula_release_function_table(uac_fitness_function_t **head);

/*
 * The name of the first entry from |first| on (so the longest) whose name
 * is a prefix of |name|, or NULL. The text belongs to the table.
 */
ZV_EXPORT const char *uac_formula_find_matching_function(const char *name,
                                                         const uac_fitness_function_t *first);

/*
 * The framework's variable source: |tree| is a string tree
 * (zv_binary_tree_t of zvcontainers.h, keys and values texts); |*value|
 * receives the text stored for |name|, or NULL when it is absent (or |tree|
 * is NULL). Never supplies a function (|*function| set to NULL when given).
 * Returns 0; EINVAL for a NULL |name| or |value|.
 */
ZV_EXPORT int uac_formula_var_source_binary_tree(void *tree, const char *name, const char **value,
                                                 void **function);

/* The first entry of the global table. */
ZV_EXPORT uac_fitness_function_t *uac_fitness_formulae(void);

/*
 * Inserts the five built-in functions into the table at |*head| (|head|
 * NULL: the global table), in this order: "cookie" and "pvcl_provider"
 * (uac_fitness_cookie_check), "peer_domain", "peer_ip", "classes".
 * Returns 0, or ENOMEM when an entry could not be allocated.
 */
ZV_EXPORT int uac_fitness_insert_builtin_functions(uac_fitness_function_t **head);

/*
 * Formats a message from |fmt| (cut to 511 bytes), logs it at ERR as "UAC
 * failed to apply fitness rule: %s" and copies it into |error| (may be NULL).
 */
ZV_EXPORT void uac_formula_set_formula_error_string(char *error, const char *fmt, ...)
    ZV_PRINTF(2, 3);

/*
 * Built-in fitness functions (see uac_fitness_func_t).
 *
 * uac_fitness_cookie_check: |param| is a list of wildcard patterns
 *   separated by "|" (at most 511 bytes, else ERANGE); result 1 when |value|
 *   matches one. No value: ENOENT "No cookie supplied to compare to"
 *   (logged at debug level only).
 * uac_fitness_domain_check: result 1 when |value| matches the wildcard
 *   pattern |param|. No value: ENOENT "No domain supplied to compare to"
 *   (debug only).
 * uac_fitness_class_check: |param| is a list of wildcard patterns separated
 *   by ";"; result 1 when |value| matches one; no value gives 0 without
 *   error. ENOMEM "Error duplicating fitness string (%zu bytes)".
 * uac_fitness_ip_check: |param| is an address rule "addr[/bits][:port]",
 *   "[ipv6[/bits]]:port" (port "*" matches any port), |value| the peer's
 *   address, optionally with a port. Ports must agree (a rule without port
 *   matches only a value without one, unless either is "*"); with bits the
 *   top bits of the addresses are compared, else all of them; different
 *   families give 0. Errors: ENOENT for a missing value ("No IP address
 *   supplied to compare to", debug only) or rule ("No IP address present in
 *   xml to compare to"); ERANGE for a text longer than 127 bytes; EINVAL for
 *   a bad port, bracket, mask size or address.
 */
ZV_EXPORT int uac_fitness_cookie_check(const char *param, const char *value, int32_t *result,
                                       char *error);
ZV_EXPORT int uac_fitness_domain_check(const char *param, const char *value, int32_t *result,
                                       char *error);
ZV_EXPORT int uac_fitness_class_check(const char *param, const char *value, int32_t *result,
                                      char *error);
ZV_EXPORT int uac_fitness_ip_check(const char *param, const char *value, int32_t *result,
                                   char *error);

ZV_END_DECLS

#endif /* UAC_FITNESS_H */
