/*
 * Maps the paths a user sees to storage paths and back, and decides whether an access is allowed.
 * While a docroot is built, its options are read through the shared template, then process_vars
 * expands both roots and compiles the filter; the list builder orders the docroots by show_as
 * length. Lookups walk that list, match a root on whole components, put the rest through the
 * filter and join it to the other root. A failure while building is kept on the docroot, which
 * then refuses paths, instead of stopping the build. Lookups only read docroots, so derived fields
 * must be complete before the first one.
 */
#include "parse_config_options_docroot.h"

#include <errno.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include "parse_config_options_inc.h"
#include "uac_fitness.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_docroot_option_set_t
ZV_UAC_OPTION_SET_TABLES(docroot, ZV_UAC_DOCROOT_OPTIONS, object_zv_uac_docroot_option_set_vftbl, 0,
                         6000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_docroot_option_set_t, docroot_traits>;

constexpr zv_uac::query_path kPathElements = zv_uac::make_path("file_system/access/paths/path");

/* Work buffers one byte larger than a path, so that an overlong path is seen as such. */
constexpr size_t kWorkSize = ZV_PATH_MAX + 1;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

int finalize(void *) {
    return 0;
}

/* Length of the scheme of a URI text ("file" of 'file:///x'), 0 when |text| is no URI. */
size_t uri_scheme_length(const char *text) {
    const char *sep = strstr(text, "://");
    // A separator at the very start, or text before it that is no valid scheme, makes this an
    // ordinary path, which canonical_uri then canonicalises as a whole.
    if (!sep || sep == text || !zv_uri_valid_scheme(text, (size_t)(sep - text)))
        return 0;
    return (size_t)(sep - text);
}

int canonical_uri(char *path, size_t size) {
    size_t scheme = uri_scheme_length(path);
    if (!scheme)
        return zv_path_canonical_path(path, path, size);
    /*
     * Only what follows the authority ("scheme://host") is a path; it is
     * canonicalised as a rooted path, so that ".." never climbs into the
     * host part.
     */
    char *rest = strchr(path + scheme + 3, '/');
    if (!rest)
        return 0;
    char work[kWorkSize];
    if (zv_str_ncpy(work, rest, sizeof(work)) != 0 ||
        zv_path_canonical_path(work, work, sizeof(work)) != 0)
        return -1;
    // The kept prefix, the new path and the terminator must fit |size|. Testing before the copy
    // leaves the URI as it was on refusal.
    if (strlen(work) + (size_t)(rest - path) + 1 > size)
        return -1;
    memcpy(rest, work, strlen(work) + 1);
    return 0;
}

/* Number of characters of |text| that |root| holds on whole components, or -1 when it does not hold
 * it. */
long component_prefix(const char *root, const char *text) {
    size_t n = strlen(root);
    // An empty root holds every text and takes nothing from it, so the whole text becomes the
    // rest.
    if (n == 0)
        return 0;
    if (strncmp(root, text, n) != 0)
        return -1;
    // The match must end at a component border. Root "/data" gives 5 for "/data/x" (rest "/x") but
    // -1 for "/database", where text[5] is "b". Root "/" ends in the separator itself, so "/x"
    // gives 1 and the rest is "x".
    if (text[n] == '\0' || text[n] == '/' || root[n - 1] == '/')
        return (long)n;
    return -1;
}

// Relies on filter_type and filter_count still being what compile_filter worked with: the type
// tells whether regfree is due, the count how many expressions the array holds.
void destroy_filter(zv_uac_docroot_option_set_t *d) {
    if (!d->compiled_filter)
        return;
    if (d->filter_type == ZV_UAC_DOCROOT_FILTER_REGEX) {
        auto *res = static_cast<regex_t *>(d->compiled_filter);
        for (uint64_t i = 0; i < d->filter_count; i++)
            regfree(&res[i]);
    }
    free(d->compiled_filter);
    d->compiled_filter = nullptr;
}

// Produces the form that piece_refuses reads. compiled_filter and filter_count are filled in only
// after every step has worked; an early return with a filter present leaves NULL and 0, which
// vet_path takes as "refuse everything". Having no filter text is the opposite case: vet_path then
// accepts every path.
void compile_filter(zv_uac_docroot_option_set_t *d) {
    d->compiled_filter = nullptr;
    d->filter_count = 0;
    if (!d->filter)
        return;
    char pieces[ZV_PATH_MAX + 1];
    size_t len = strlen(d->filter);
    if (len >= ZV_PATH_MAX) {
        zv_uac_insert_warning(&d->base.warnings, EINVAL,
                              "Docroot filter too long (%zu bytes).  It refuses every path.", len);
        return;
    }
    memcpy(pieces, d->filter, len + 1);
    pieces[len + 1] = '\0';
    // Directory scope cuts the text at each "/" after the first character: "a/b*" becomes "a" and
    // "b*" with a count of 2. The pieces stay end to end in one buffer and are stepped over by
    // strlen + 1. String scope keeps a single piece, slashes included.
    uint64_t count = 1;
    if (d->filter_scope == ZV_UAC_DOCROOT_SCOPE_DIRECTORY)
        for (size_t i = 1; i < len; i++)
            if (pieces[i] == '/') {
                pieces[i] = '\0';
                count++;
            }
    if (d->filter_type == ZV_UAC_DOCROOT_FILTER_REGEX) {
        auto *res = static_cast<regex_t *>(
            ZV_UAC_CALLOC(sizeof(regex_t) * count, "Docroot filter expressions"));
        if (!res)
            return;
        const char *piece = pieces;
        for (uint64_t i = 0; i < count; i++) {
            // Flags of 0 select the basic syntax, case-sensitive. Matching is not anchored, so
            // "log" also accepts "catalog" unless the filter says "^log$".
            int rc = regcomp(&res[i], piece, 0);
            if (rc != 0) {
                char reason[ZV_UAC_DOCROOT_REGERROR_SIZE];
                regerror(rc, &res[i], reason, sizeof(reason));
                zv_uac_insert_warning_ex(&d->base.warnings, EINVAL, 1,
                                         "Invalid file filter regular expression: %s.  %s", piece,
                                         reason);
                /*
                 * A failed compile leaves nothing a match may use; the filter is
                 * dropped and refuses every path rather than admitting any.
                 */
                for (uint64_t j = 0; j < i; j++)
                    regfree(&res[j]);
                free(res);
                return;
            }
            piece += strlen(piece) + 1;
        }
        d->compiled_filter = res;
    } else {
        char *copy = static_cast<char *>(ZV_UAC_MALLOC(len + 2, "Docroot filter pieces"));
        if (!copy)
            return;
        memcpy(copy, pieces, len + 2);
        d->compiled_filter = copy;
    }
    d->filter_count = count;
}

/* 0 when |text| matches the filter piece at |index|, else 1. */
int piece_refuses(const zv_uac_docroot_option_set_t *d, uint64_t index, const char *text) {
    if (d->filter_type == ZV_UAC_DOCROOT_FILTER_REGEX)
        return regexec(&static_cast<const regex_t *>(d->compiled_filter)[index], text, 0, nullptr,
                       0) == 0
                   ? 0
                   : 1;
    if (d->filter_type == ZV_UAC_DOCROOT_FILTER_WILDCARD) {
        // Wildcard pieces have no index table, so the walk skips |index| terminators. |index| must
        // stay below filter_count, or the walk would leave the block.
        const char *piece = static_cast<const char *>(d->compiled_filter);
        for (uint64_t i = 0; i < index; i++)
            piece += strlen(piece) + 1;
        return zv_str_wildcard_strcmp(piece, text) == 0 ? 0 : 1;
    }
    zv_err("Unknown string compare type (%d).  Rejecting compare.", d->filter_type);
    return 1;
}

/* 0 when |path| (the part below the docroot) qualifies under the docroot's filter, else 1. */
int vet_path(const zv_uac_docroot_option_set_t *d, const char *path) {
    if (!d->filter)
        return 0;
    if (!d->compiled_filter || d->filter_count == 0)
        return 1;
    size_t len = strlen(path);
    // The segs buffer below holds ZV_PATH_MAX bytes, so one character less is the longest text
    // that fits with its terminator.
    if (len > ZV_PATH_MAX - 1) {
        zv_err("File path segment too long (%zu > %zu)!  Rejecting compare.", len,
               (size_t)(ZV_PATH_MAX - 1));
        return 1;
    }
    // String scope gets the rest just as component_prefix left it: "/x" below the root "/data",
    // but "x" below the root "/".
    if (d->filter_scope == ZV_UAC_DOCROOT_SCOPE_STRING)
        return piece_refuses(d, 0, path);
    if (d->filter_scope != ZV_UAC_DOCROOT_SCOPE_DIRECTORY) {
        zv_err("Unknown file mode (%d).  Rejecting compare.", d->filter_scope);
        return 1;
    }
    /* The docroot itself qualifies: it must be reachable to reach what lies below it. */
    const char *p = path[0] == '/' ? path + 1 : path;
    if (*p == '\0')
        return 0;
    char segs[ZV_PATH_MAX];
    memcpy(segs, p, strlen(p) + 1);
    uint64_t n = 1;
    for (char *c = segs; *c; c++)
        if (*c == '/') {
            *c = '\0';
            n++;
        }
    if (n != d->filter_count)
        return 1;
    const char *seg = segs;
    for (uint64_t i = 0; i < n; i++) {
        if (piece_refuses(d, i, seg))
            return 1;
        seg += strlen(seg) + 1;
    }
    return 0;
}

/* Expands |text| with |vars| into |out|; 0 or the expansion's error. */
int expand(const char *text, zv_binary_tree_t *vars, char *out, size_t size) {
    // Emptied first and again on error, so that a half-expanded root is never left in the buffer.
    out[0] = '\0';
    int rc = zv_parse_variables_into_string(text ? text : "", out, size, vars, nullptr);
    if (rc)
        out[0] = '\0';
    return rc;
}

// Serves as the custom constructor, with the path variables in |arg|; absolute, show_as and the
// filter options must have been read by then. It returns 0 even when a root fails: the docroot is
// marked unusable and carries the warning, and the lookups skip it.
int process_vars(void *self, zv_uac_conf_file_set_t *, xmlNodePtr *, void *arg) {
    auto *d = static_cast<zv_uac_docroot_option_set_t *>(self);
    auto *vars = static_cast<zv_binary_tree_t *>(arg);
    d->absolute_path[0] = '\0';
    d->show_as_path[0] = '\0';
    d->root_prefix[0] = '\0';
    d->next = nullptr;
    d->unusable = 0;
    if (vars) {
        if (expand(d->absolute, vars, d->absolute_path, sizeof(d->absolute_path)) != 0 ||
            canonical_uri(d->absolute_path, sizeof(d->absolute_path)) != 0) {
            zv_err("Unable to parse docroot absolute path %s.", d->absolute ? d->absolute : "");
            zv_uac_insert_warning(&d->base.warnings, EINVAL,
                                  "Unable to parse docroot absolute path %s.",
                                  d->absolute ? d->absolute : "");
            d->absolute_path[0] = '\0';
            d->unusable = 1;
        }
        // The roots are handled independently, so one docroot can carry a warning for each. The
        // show_as root is always forced to start at "/", while the absolute root may stay relative
        // or be a URI.
        char shown[ZV_PATH_MAX];
        if (expand(d->show_as, vars, shown, sizeof(shown)) != 0 ||
            uac_token_rooted_path(shown, d->show_as_path, sizeof(d->show_as_path)) != 0) {
            zv_err("Unable to parse docroot show as path %s.", d->show_as ? d->show_as : "");
            zv_uac_insert_warning(&d->base.warnings, EINVAL,
                                  "Unable to parse docroot show as path %s.",
                                  d->show_as ? d->show_as : "");
            d->show_as_path[0] = '\0';
            d->unusable = 1;
        }
        // The prefix tells zv_uac_docroot_show_as_to_absolute to root a user path given without a
        // leading "/". Below a relative absolute root it stays empty and such a path is matched as
        // it is.
        if (!zv_path_is_relative(d->absolute_path))
            zv_str_ncpy(d->root_prefix, "/", sizeof(d->root_prefix));
    } else {
        /* Without variables the roots cannot be known; such a docroot (the class default) maps
         * nothing. */
        d->unusable = 1;
    }
    compile_filter(d);
    return 0;
}

// Destroying the successor runs this function again for that docroot, so destroying the head
// releases the whole list, one nested call per member. Clear next before destroying a docroot
// whose successors must live on.
void destroy_docroot(void *self) {
    auto *d = static_cast<zv_uac_docroot_option_set_t *>(self);
    if (d->next) {
        object_destroy(d->next);
        d->next = nullptr;
    }
    destroy_filter(d);
}

/* Joins |base| and |rest| into |out|; 0, or -1 with |out| empty. */
int join(const char *base, const char *rest, char *out, size_t size) {
    if (zv_path_append(base, rest, out, size) != 0) {
        if (size)
            out[0] = '\0';
        return -1;
    }
    return 0;
}

/* 1 when |real| lies inside the (possibly relative) root |root|. */
int inside_root(const char *root, const char *real) {
    // An empty root has no border that a path could leave.
    if (!root[0])
        return 1;
    if (!zv_path_is_relative(root))
        return zv_docroot_check(root, real) == 0;
    /* A relative root is compared as if both hung below "/". */
    char r[kWorkSize + 1], p[kWorkSize + 1];
    // Both texts get the same "/" in front: root "store" and path "store/y" are compared as
    // "/store" and "/store/y". A text that does not fit counts as outside.
    size_t rp = 0, pp = 0;
    if (zv_str_to(r, "/", sizeof(r), &rp) || zv_str_to(r, root, sizeof(r), &rp) ||
        zv_str_to(p, "/", sizeof(p), &pp) || zv_str_to(p, real, sizeof(p), &pp))
        return 0;
    return zv_docroot_check(r, p) == 0;
}

// Common refusal exit of the lookups. It empties the result, so that no partly written path stays
// behind in |out|.
zv_uac_docroot_option_set_t *fail(char *out, size_t size) {
    if (out && size)
        out[0] = '\0';
    return nullptr;
}

} // namespace

extern "C" {

// Starts from the template's table and replaces two slots for the work that options alone do not
// cover. constinit has the table filled in at compile time, so it does not depend on the order of
// static initialisation.
constinit zv_uac_option_set_vftbl_t object_zv_uac_docroot_option_set_vftbl = [] {
    zv_uac_option_set_vftbl_t t =
        tmpl::class_table(OBJECT_CLASS_DOCROOT, "docroot", cross_validate_ex, finalize);
    t.custom_constructor = process_vars;
    t.custom_destructor = destroy_docroot;
    return t;
}();

// Canonicalises a copy, because the work is done in place and can fail midway; |path| is written
// only once the result is known to fit.
int zv_path_canonical_path_uri(char *path, size_t size) {
    if (!path || !size)
        return -1;
    char work[kWorkSize];
    if (zv_str_ncpy(work, path, sizeof(work)) != 0 || canonical_uri(work, sizeof(work)) != 0)
        return -1;
    if (strlen(work) + 1 > size)
        return -1;
    memcpy(path, work, strlen(work) + 1);
    return 0;
}

zv_uac_docroot_option_set_t *
create_object_zv_uac_docroot_option_set_from_node(zv_uac_docroot_option_set_t *object,
                                                  xmlNodePtr *nodes, zv_binary_tree_t *path_vars,
                                                  zv_binary_tree_t *extra) {
    // No file set is passed, since the caller hands over the elements directly.
    return tmpl::create_from_node(object, nullptr, nodes, path_vars, extra);
}

// Sorts by descending show_as length because the lookups take the first root that matches: with
// "/data" ahead of "/", the path "/data/x" reaches the more specific docroot.
zv_uac_docroot_option_set_t *create_object_zv_uac_docroot_option_set_list_from_user_node(
    zv_uac_docroot_option_set_t *storage, xmlNodePtr *nodes, zv_binary_tree_t *path_vars,
    zv_binary_tree_t *extra) {
    if (!nodes || !nodes[0])
        return nullptr;
    parse_xml_search_handle_t *handle = nullptr;
    // Receives the fitness of each element when |extra| is given; it plays no part in the ordering
    // below.
    int32_t score = 0;
    xmlNodePtr element =
        extra ? parse_xml_get_first_matching_node_array(nodes, &handle, kPathElements.data(), extra,
                                                        uac_fitness_formulae(), &score)
              : parse_xml_get_first_matching_node_array(nodes, &handle, kPathElements.data(),
                                                        nullptr, nullptr, nullptr);
    zv_uac_docroot_option_set_t *head = nullptr;
    for (; element;
         element = handle ? parse_xml_get_next_matching_node(handle, extra ? &score : nullptr)
                          : nullptr) {
        xmlNodePtr one[2] = {element, nullptr};
        zv_uac_docroot_option_set_t *d =
            tmpl::create_from_node(nullptr, nullptr, one, path_vars, extra);
        // Running out of memory ends the scan but keeps the docroots already listed.
        if (!d)
            break;
        size_t len = strlen(d->show_as_path);
        zv_uac_docroot_option_set_t **slot = &head;
        bool duplicate = false;
        // Walks past members at least as long as the new one, so equal lengths keep the order
        // found. Equal paths have equal lengths, so a duplicate is met before the walk stops.
        // Elements "/", "/data" and "/home", found in that order, end up as "/data", "/home", "/".
        while (*slot && strlen((*slot)->show_as_path) >= len) {
            if (strcmp((*slot)->show_as_path, d->show_as_path) == 0) {
                duplicate = true;
                break;
            }
            slot = &(*slot)->next;
        }
        if (duplicate) {
            // process_vars left next at NULL, so destroying the newcomer does not touch the list.
            object_destroy(d);
            continue;
        }
        d->next = *slot;
        *slot = d;
    }
    if (handle)
        parse_xml_free_node_search_handle(handle);
    if (!head)
        return nullptr;
    bool has_root = false;
    for (auto *d = head; d; d = d->next)
        if (strcmp(d->show_as_path, "/") == 0)
            has_root = true;
    // Only a warning: the list still works, but user paths below none of its roots map to nothing.
    if (!has_root)
        zv_uac_insert_warning_ex(&head->base.warnings, ENOENT, 1,
                                 "Docroot list has no root (\"/\") show_as member.");
    if (storage) {
        /*
         * The head is only known once the list is sorted; it moves into the
         * caller's record, which owns no generic form or self pointer yet.
         */
        memcpy(storage, head, sizeof(*storage));
        // Frees the bare record only. Its filter and successors now belong to |storage|;
        // object_destroy would tear them down through destroy_docroot.
        free(head);
        head = storage;
    }
    return head;
}

int zv_docroot_check_restriction(const char *path, const zv_uac_docroot_option_set_t *docroot) {
    if (!docroot || !docroot->file_restriction ||
        zv_uac_string_list_item_count(docroot->file_restriction) <= 0)
        return 1;
    if (!path)
        return 0;
    char first[ZV_PATH_MAX];
    if (zv_str_nlen(path, ZV_PATH_MAX) >= ZV_PATH_MAX)
        return 0;
    memcpy(first, path, strlen(path) + 1);
    char second[2 * ZV_PATH_MAX - 1];
    size_t pos = 0;
    const char *slash = first;
    size_t len = strlen(first);
    // The second form lets a pattern written for a directory, such as "/srv/a/", match the path
    // "/srv/a". For a path that already ends in "/", both forms are the same text.
    if (len == 0 || first[len - 1] != '/') {
        if (zv_str_to(second, first, sizeof(second), &pos) == 0 &&
            zv_str_to(second, "/", sizeof(second), &pos) == 0)
            slash = second;
    }
    bool has_grant = false;
    for (const char *item = docroot->file_restriction; item;
         item = zv_uac_next_string_list_item(item)) {
        if (!item[0])
            continue;
        bool deny = item[0] == '!';
        const char *pattern = deny ? item + 1 : item;
        if (!deny)
            has_grant = true;
        if (zv_str_wildcard_strcmp(pattern, first) == 0 ||
            zv_str_wildcard_strcmp(pattern, slash) == 0)
            return deny ? 0 : 1;
    }
    return has_grant ? 0 : 1;
}

// Example with show_as "/data" and absolute root "/srv/u1": "/data/x/../y" becomes "/data/y", 5
// characters match, the rest "/y" passes the filter, and the result is "/srv/u1/y".
zv_uac_docroot_option_set_t *
zv_uac_docroot_show_as_to_absolute(const char *path, zv_uac_docroot_option_set_t *docroot,
                                   char *out, size_t size) {
    char local[ZV_PATH_MAX];
    // The result is needed even when the caller does not want it, because the restrictions are
    // tested on the finished real path.
    if (!out) {
        out = local;
        size = sizeof(local);
    }
    if (size)
        out[0] = '\0';
    if (!path)
        return nullptr;
    for (zv_uac_docroot_option_set_t *d = docroot; d; d = d->next) {
        if (d->unusable)
            continue;
        char canon[kWorkSize];
        // The length does not depend on the docroot, so the whole lookup ends here instead of
        // trying the next one.
        if (zv_str_nlen(path, ZV_PATH_MAX) >= ZV_PATH_MAX)
            return fail(out, size);
        zv_str_ncpy(canon, path, sizeof(canon));
        // The copy is made anew for each docroot, because rooting depends on that docroot's prefix
        // and must not carry over to the next.
        if (d->root_prefix[0] && path[0] != '/' &&
            zv_path_enforce_rootedness(canon, sizeof(canon)) != 0)
            continue;
        // Must come before the match; otherwise "/data/../x" would be taken by the root "/data"
        // although it names "/x".
        if (zv_path_canonical_path(canon, canon, sizeof(canon)) != 0)
            continue;
        const char *show = d->show_as_path;
        if (strlen(canon) < strlen(show))
            continue;
        long n = component_prefix(show, canon);
        // A user path that stayed relative has no leading "/", so the root is tried without its
        // own: "/data" then holds "data/x" with n = 4 and the rest "/x".
        if (n < 0 && show[0] == '/')
            n = component_prefix(show + 1, canon);
        if (n < 0)
            continue;
        const char *rest = canon + n;
        // A filter refusal still lets a later, shorter root take the path. Past this point the
        // docroot is chosen and each failure is final, so a broader docroot cannot serve what this
        // one refuses.
        if (vet_path(d, rest))
            continue;
        char real[ZV_PATH_MAX];
        if (join(d->absolute_path, rest, real, sizeof(real)) != 0)
            return fail(out, size);
        /* The rest holds no ".." once canonical; the check still guards what the join made of it.
         */
        if (!inside_root(d->absolute_path, real)) {
            zv_log("Docroot: %s leaves the docroot %s.  Refused.", path, d->absolute_path);
            return fail(out, size);
        }
        size_t pos = 0;
        int rc = 0;
        // Keeps a rooted request rooted: with the relative root "store", "/data/y" gives "store/y"
        // and is returned as "/store/y". The inside_root test above used the text without this
        // "/".
        if (path[0] == '/' && zv_path_is_relative(real))
            rc = zv_str_to(out, "/", size, &pos);
        if (rc == 0)
            rc = zv_str_to(out, real, size, &pos);
        if (rc != 0)
            return fail(out, size);
        // Tested on the text the caller will receive, including a "/" added above.
        if (!zv_docroot_check_restriction(out, d))
            return fail(out, size);
        return d;
    }
    return fail(out, size);
}

// The list is ordered by show_as, not by absolute root, and that order decides between nested
// storage roots. With "/data" for "/srv" and "/a" for "/srv/a", the path "/srv/a/x" meets "/data"
// first and becomes "/data/a/x".
zv_uac_docroot_option_set_t *zv_uac_docroot_absolute_to_show_as(const char *path,
                                                                zv_uac_docroot_option_set_t *list,
                                                                char *out, size_t size) {
    if (out && size)
        out[0] = '\0';
    if (!path || !list)
        return nullptr;
    if (!zv_docroot_check_restriction(path, list))
        return nullptr;
    char copy[kWorkSize];
    if (zv_str_ncpy(copy, path, sizeof(copy)) != 0 || canonical_uri(copy, sizeof(copy)) != 0)
        return nullptr;
    for (zv_uac_docroot_option_set_t *d = list; d; d = d->next) {
        if (d->unusable)
            continue;
        long n = component_prefix(d->absolute_path, copy);
        if (n < 0)
            continue;
        const char *rest = copy + n;
        if (vet_path(d, rest))
            continue;
        if (out && size) {
            // With an empty absolute root the rest is the whole path. One that starts with a drive
            // letter is returned as it is, since joining it to "/" would put a slash before the
            // drive.
            if (!d->absolute_path[0] && zv_path_has_windows_drive_letter(copy) &&
                strcmp(d->show_as_path, "/") == 0) {
                if (zv_str_ncpy(out, copy, size) != 0)
                    return fail(out, size);
            } else if (join(d->show_as_path, rest, out, size) != 0) {
                return nullptr;
            }
        }
        return d;
    }
    return nullptr;
}

// Only the return value tells whether access is allowed. When a docroot maps the path but its flag
// is off, the result is 0 while |out| and |*docroot| are still filled in.
int zv_uac_docroot_approve_file_access(const char *path, zv_uac_docroot_option_set_t *list,
                                       int write, char *out, size_t size,
                                       zv_uac_docroot_option_set_t **docroot) {
    zv_uac_docroot_option_set_t *d = zv_uac_docroot_show_as_to_absolute(path, list, out, size);
    if (docroot)
        *docroot = d;
    if (!d)
        return 0;
    return write ? d->write_allowed : d->read_allowed;
}

int zv_docroot_delete_token_path_set(zv_docroot_token_path_set_t *set) {
    if (!set || !*set)
        return 0;
    // Stops at the first NULL, so a set that was filled only in part is released correctly as long
    // as its entries have no gaps.
    for (char **p = *set; *p; p++)
        free(*p);
    free(*set);
    *set = nullptr;
    return 0;
}

int zv_docroot_create_token_path_set(const char *const *paths, size_t count,
                                     zv_uac_docroot_option_set_t *list,
                                     zv_docroot_token_path_set_t *set) {
    if (!set)
        return EINVAL;
    *set = nullptr;
    if (count && !paths)
        return EINVAL;
    // One zeroed slot more than |count| keeps the array terminated at every stage of filling. A
    // |count| of 0 gives a valid set that holds only the terminator.
    auto *array =
        static_cast<char **>(ZV_UAC_CALLOC(sizeof(char *) * (count + 1), "token path list header"));
    if (!array)
        return ENOMEM;
    int rc = 0;
    for (size_t i = 0; i < count && rc == 0; i++) {
        char user[ZV_PATH_MAX];
        char rooted[ZV_PATH_MAX];
        if (!paths[i]) {
            rc = EINVAL;
        } else if (list) {
            if (!zv_uac_docroot_absolute_to_show_as(paths[i], list, user, sizeof(user)))
                rc = ENOENT;
            else if (zv_dbg_level() > 0)
                zv_dbg("Path %s converts to %s", paths[i], user);
        } else {
            // Without a list the path already counts as user-visible; a copy error such as a too
            // long path becomes the return value.
            rc = zv_str_ncpy(user, paths[i], sizeof(user));
        }
        if (rc == 0 && uac_token_rooted_path(user, rooted, sizeof(rooted)) != 0)
            rc = EINVAL;
        if (rc == 0) {
            if (zv_dbg_level() > 0)
                zv_dbg("Adding %s to token path set", rooted);
            array[i] = ZV_UAC_STRDUP(rooted, "copy of token path");
            if (!array[i])
                rc = ENOMEM;
        }
    }
    // Entries are filled from the front, so the delete function finds every string made so far.
    // |*set| receives the array only on success and stays NULL otherwise.
    if (rc != 0) {
        zv_docroot_delete_token_path_set(&array);
        return rc;
    }
    *set = array;
    return 0;
}

int zv_docroot_root_comma_path(const char *text, char *out, size_t size, size_t *needed,
                               size_t *count) {
    if (needed)
        *needed = 0;
    if (count)
        *count = 0;
    if (!text)
        return EINVAL;
    if (out && size)
        out[0] = '\0';
    // |total| and |n| count the full result, while |pos| follows what was really written; they
    // part once |out| is full.
    size_t total = 0, n = 0, pos = 0;
    int result = 0;
    const char *p = text;
    for (;;) {
        char piece[ZV_PATH_MAX];
        size_t len = 0;
        while (*p && *p != ',') {
            // A "|" takes the next character along, so an escaped comma does not end the piece:
            // "a|,b,c" gives "a|,b" and "c". A "|" at the very end stands alone.
            size_t take = (*p == '|' && p[1]) ? 2 : 1;
            // Leaves room for the terminator. Returning here, or on a failed rooting below, keeps
            // |*needed| and |*count| at 0, though |out| may already hold earlier pieces.
            if (len + take >= sizeof(piece))
                return EINVAL;
            memcpy(piece + len, p, take);
            len += take;
            p += take;
        }
        piece[len] = '\0';
        char rooted[ZV_PATH_MAX];
        if (uac_token_rooted_path(piece, rooted, sizeof(rooted)) != 0)
            return EINVAL;
        if (n > 0)
            total += 1;
        total += strlen(rooted);
        // After the first write error nothing more is written, but measuring goes on, so the
        // caller learns the size for a second attempt.
        if (out && size && result == 0) {
            if (n > 0)
                result = zv_str_to(out, ",", size, &pos);
            if (result == 0)
                result = zv_str_to(out, rooted, size, &pos);
        }
        n++;
        // The end is tested after a piece is handled, so an empty text or a trailing "," still
        // yields an empty piece that is rooted like the others.
        if (*p != ',')
            break;
        p++;
    }
    // Adds the terminator: "/a" and "/b" joined by "," take 5 characters, so 6 bytes are needed.
    if (needed)
        *needed = total + 1;
    if (count)
        *count = n;
    return result;
}

} // extern "C"
