/*
 * Builds linked lists of option sets from repeated configuration elements, with one pair of
 * template builders serving four kinds of record. A create function picks the search path, the
 * search yields matching XML nodes one at a time, and each node becomes one set appended through
 * its next field. The class tables put destroy_rest in the destructor slot, so ending the head of
 * a list ends everything linked behind it. Two kinds differ in how they select: providers can be
 * filtered by type with a default as fallback, and proxy rules are narrowed to the best match when
 * variables are given.
 */
#include "parse_config_options_server_lists.h"

#include "parse_config_options_inc.h"
#include "zv_log.h"

namespace {

namespace provider_ns {
// Each namespace defines this macro for its own record and undefines it right after the tables,
// because redefining it with another record type would not compile.
#define ZV_UAC_RECORD_ zv_uac_provider_option_set_t
// The last argument is one less than the first meta index: 354 with three options gives 355-357,
// process continues from 357 with 358-361, and watch from 361 with 362. An option added to one
// kind therefore runs into the next range unless the later bases move too.
ZV_UAC_OPTION_SET_TABLES(provider, ZV_UAC_PROVIDER_OPTIONS, object_zv_uac_provider_option_set_vftbl,
                         0, 354)
#undef ZV_UAC_RECORD_
using tmpl = zv_uac::option_set_template<zv_uac_provider_option_set_t, provider_traits>;
} // namespace provider_ns
namespace process_ns {
#define ZV_UAC_RECORD_ zv_uac_process_option_set_t
ZV_UAC_OPTION_SET_TABLES(process, ZV_UAC_PROCESS_OPTIONS, object_zv_uac_process_option_set_vftbl, 0,
                         357)
#undef ZV_UAC_RECORD_
using tmpl = zv_uac::option_set_template<zv_uac_process_option_set_t, process_traits>;
} // namespace process_ns
namespace watch_ns {
#define ZV_UAC_RECORD_ zv_uac_watch_option_set_t
ZV_UAC_OPTION_SET_TABLES(watch, ZV_UAC_WATCH_OPTIONS, object_zv_uac_watch_option_set_vftbl, 0, 361)
#undef ZV_UAC_RECORD_
using tmpl = zv_uac::option_set_template<zv_uac_watch_option_set_t, watch_traits>;
} // namespace watch_ns
namespace rproxy_ns {
#define ZV_UAC_RECORD_ zv_uac_rproxy_option_set_t
ZV_UAC_OPTION_SET_TABLES(rproxy, ZV_UAC_RPROXY_OPTIONS, object_zv_uac_rproxy_option_set_vftbl, 0,
                         224)
#undef ZV_UAC_RECORD_
using tmpl = zv_uac::option_set_template<zv_uac_rproxy_option_set_t, rproxy_traits>;
} // namespace rproxy_ns

using provider_tmpl = provider_ns::tmpl;
using provider_traits = provider_ns::provider_traits;
using process_tmpl = process_ns::tmpl;
using process_traits = process_ns::process_traits;
using watch_tmpl = watch_ns::tmpl;
using watch_traits = watch_ns::watch_traits;
using rproxy_tmpl = rproxy_ns::tmpl;
using rproxy_traits = rproxy_ns::rproxy_traits;

/* Fixed search paths of the four kinds, from the document roots. */
const int32_t kProviderPath[] = {PHCN_TAG_server, PHCN_TAG_authentication, PHCN_TAG_provider,
                                 PHCN_PATH_END};
// The builders receive only a pointer to these arrays, so PHCN_PATH_END has to stay the last entry
// to mark where the path stops.
const int32_t kProcessPath[] = {PHCN_TAG_server, PHCN_TAG_initd, PHCN_TAG_processes,
                                PHCN_TAG_process, PHCN_PATH_END};
const int32_t kWatchPath[] = {PHCN_TAG_server, PHCN_TAG_watchd, PHCN_TAG_watches, PHCN_TAG_watch,
                              PHCN_PATH_END};
// Shared by the search for every rule and the scored search for one, so both look at the same
// elements.
const int32_t kRproxyPath[] = {PHCN_TAG_server, PHCN_TAG_rproxy, PHCN_TAG_rules, PHCN_TAG_rule,
                               PHCN_PATH_END};

// Fills the validation slot of the three kinds that have no rule tying one option to another.
int no_cross_validate(void *, zv_uac_warning_t **, int) {
    return 0;
}
int no_finalize(void *) {
    return 0;
}

/* Ending an element ends the rest of its list first. */
template <typename T> void destroy_rest(void *self) {
    T *obj = static_cast<T *>(self);
    if (!obj)
        return;
    /* Iteratively, so that a long list does not recurse once per element. */
    T *next = obj->next;
    // Detaches the rest before walking it, so this element no longer points at sets that are about
    // to be ended.
    obj->next = nullptr;
    while (next) {
        // The successor is saved and the link cut before object_destroy, which enters this same
        // function for that element. With A, B and C linked, ending A ends B alone and then C;
        // with the link left in place, B would end C itself and the saved pointer would dangle.
        T *after = next->next;
        next->next = nullptr;
        object_destroy(next);
        next = after;
    }
}

/* The reverse-proxy rules carry odd meta indexes, interleaved with the server set's copies of them.
 */
zv_uac_generic_member_t *rproxy_generic_form(void *self, size_t *count) {
    zv_uac_generic_member_t *form = rproxy_tmpl::get_generic_form(self, count);
    // Replaces the numbering taken from the table base: the eight options get 225, 227 and so on
    // up to 239. A null form skips the loop and is returned as it is.
    for (size_t i = 0; form && i < rproxy_traits::count; i++)
        form[i].meta_index = 225 + 2 * (int32_t)i;
    return form;
}

// A rule needs a target: either balancing together with hosts, or a single host. Balancing set
// without hosts and without host is therefore reported as well, although the message speaks only
// of balancing being off. A negative level skips the check, and a higher level passes a lower
// first argument to the handler, 3 at level 0 and 1 at level 2.
int rproxy_cross_validate_ex(void *self, zv_uac_warning_t **warnings, int level) {
    auto *r = static_cast<zv_uac_rproxy_option_set_t *>(self);
    if (level < 0 || !r)
        return 0;
    int status = 0;
    bool balanced = r->balancing && r->hosts;
    if (!balanced && !r->host)
        internal_zv_uac_handle_assert(3 - level, &status, warnings,
                                      "if load balancing is off then host has to be valid");
    return status;
}

/*
 * Builds one set per result of |handle| (starting with |first|) from the
 * one-element array holding it, appending to the list. |object| takes the
 * first element.
 */
template <typename T, typename Tmpl>
T *build_list(T *object, zv_uac_conf_file_set_t *set, parse_xml_search_handle_t *handle,
              xmlNodePtr first, zv_binary_tree_t *vars) {
    T *head = nullptr;
    // Points at the link to fill next, first head and later the next field of the last set, so
    // appending keeps search order and needs no special case for an empty list.
    T **tail = &head;
    // With a null handle the loop runs once, which is how a single chosen node becomes a list of
    // one.
    for (xmlNodePtr element = first; element;
         element = handle ? parse_xml_get_next_matching_node(handle, nullptr) : nullptr) {
        // The null entry ends the array, so each set reads its options from this element alone.
        xmlNodePtr nodes[2] = {element, nullptr};
        T *item = Tmpl::create_from_node(object, set, nodes, nullptr, vars);
        if (!item)
            continue;
        // The caller's storage is given away only once a set was made in it; after a failure the
        // next element still gets it. Passing it twice would overwrite the first set and link it
        // to itself.
        object = nullptr;
        item->next = nullptr;
        *tail = item;
        tail = &item->next;
    }
    return head;
}

template <typename T, typename Tmpl>
T *build_path_list(T *object, zv_uac_conf_file_set_t *set, const int32_t *path,
                   zv_binary_tree_t *vars) {
    // A null or empty root array means there is nothing to search, and the caller's object is left
    // unused.
    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    if (!roots || !roots[0])
        return nullptr;
    parse_xml_search_handle_t *handle = nullptr;
    xmlNodePtr first =
        parse_xml_get_first_matching_node_array(roots, &handle, path, nullptr, nullptr, nullptr);
    T *head = build_list<T, Tmpl>(object, set, handle, first, vars);
    // The handle carries the search position that build_list steps through, so it can be freed
    // only after the list is complete.
    if (handle)
        parse_xml_free_node_search_handle(handle);
    return head;
}

} // namespace

// The table is computed by a lambda at compile time, as constinit demands, so it is ready before
// any dynamic initializer runs. It starts from the template's table and then replaces the form and
// destructor slots. The first argument forms both the symbol and the class name text.
#define ZV_UAC_LIST_TABLE(cls, mask, cross, destroy, form)                                         \
    constinit zv_uac_option_set_vftbl_t object_zv_uac_##cls##_option_set_vftbl = [] {              \
        zv_uac_option_set_vftbl_t t = cls##_tmpl::class_table(mask, #cls, cross, no_finalize);     \
        t.get_generic_form = form;                                                                 \
        t.custom_destructor = destroy;                                                             \
        return t;                                                                                  \
    }();

extern "C" {

ZV_UAC_LIST_TABLE(provider, OBJECT_CLASS_PROVIDER, no_cross_validate,
                  destroy_rest<zv_uac_provider_option_set_t>, provider_tmpl::get_generic_form)
ZV_UAC_LIST_TABLE(process, OBJECT_CLASS_PROCESS, no_cross_validate,
                  destroy_rest<zv_uac_process_option_set_t>, process_tmpl::get_generic_form)
ZV_UAC_LIST_TABLE(watch, OBJECT_CLASS_WATCH, no_cross_validate,
                  destroy_rest<zv_uac_watch_option_set_t>, watch_tmpl::get_generic_form)
ZV_UAC_LIST_TABLE(rproxy, OBJECT_CLASS_RPROXY, rproxy_cross_validate_ex,
                  destroy_rest<zv_uac_rproxy_option_set_t>, rproxy_generic_form)

zv_uac_provider_option_set_t *
create_object_zv_uac_provider_option_set(zv_uac_provider_option_set_t *object,
                                         zv_uac_conf_file_set_t *set) {
    return create_object_zv_uac_provider_option_set_param(object, set, nullptr, nullptr);
}

zv_uac_provider_option_set_t *
create_object_zv_uac_provider_option_set_param(zv_uac_provider_option_set_t *object,
                                               zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars,
                                               const char *type) {
    if (!type)
        return build_path_list<zv_uac_provider_option_set_t, provider_tmpl>(object, set,
                                                                            kProviderPath, vars);

    zv_uac_provider_option_set_t *head = nullptr;
    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    if (roots && roots[0]) {
        parse_xml_search_handle_t *handle = nullptr;
        // The path descends to the type child to compare its text, then PHCN_PARENT_STEP climbs
        // back, so the node returned is the provider element and not its type.
        xmlNodePtr first = parse_xml_get_first_matching_node(
            roots, &handle, PHCN_TAG_server, PHCN_TAG_authentication, PHCN_TAG_provider,
            PARSE_XML_MATCHES, type, PHCN_TAG_type, PHCN_PARENT_STEP, PHCN_PATH_END);
        head = build_list<zv_uac_provider_option_set_t, provider_tmpl>(object, set, handle, first,
                                                                       vars);
        if (handle)
            parse_xml_free_node_search_handle(handle);
        // An empty list means no set was created, so object has not been used up and can still
        // hold the default provider below.
        if (head)
            return head;
    }
    /* No provider of that type is configured: the caller still gets one of that type, with
     * defaults. */
    head = provider_tmpl::create_from_node(object, set, nullptr, nullptr, vars);
    if (head) {
        head->next = nullptr;
        // The type is set by option name through the class table, and the set is returned whether
        // or not the override succeeds.
        head->base.vftbl->override_member(head, "type", type, nullptr);
    }
    return head;
}

zv_uac_process_option_set_t *
create_object_zv_uac_process_option_set(zv_uac_process_option_set_t *object,
                                        zv_uac_conf_file_set_t *set) {
    return create_object_zv_uac_process_option_set_param(object, set, nullptr);
}

// Here vars only feeds the values of each process and does not choose among them; every process
// found is still listed.
zv_uac_process_option_set_t *
create_object_zv_uac_process_option_set_param(zv_uac_process_option_set_t *object,
                                              zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    return build_path_list<zv_uac_process_option_set_t, process_tmpl>(object, set, kProcessPath,
                                                                      vars);
}

zv_uac_watch_option_set_t *create_object_zv_uac_watch_option_set(zv_uac_watch_option_set_t *object,
                                                                 zv_uac_conf_file_set_t *set) {
    return create_object_zv_uac_watch_option_set_param(object, set, nullptr);
}

zv_uac_watch_option_set_t *
create_object_zv_uac_watch_option_set_param(zv_uac_watch_option_set_t *object,
                                            zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    return build_path_list<zv_uac_watch_option_set_t, watch_tmpl>(object, set, kWatchPath, vars);
}

zv_uac_rproxy_option_set_t *
create_object_zv_uac_rproxy_option_set(zv_uac_rproxy_option_set_t *object,
                                       zv_uac_conf_file_set_t *set) {
    return create_object_zv_uac_rproxy_option_set_param(object, set, nullptr);
}

zv_uac_rproxy_option_set_t *
create_object_zv_uac_rproxy_option_set_param(zv_uac_rproxy_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    // The test is on the pointer, so a non-null tree with no entries also selects a single rule
    // instead of the whole list.
    if (!vars)
        return build_path_list<zv_uac_rproxy_option_set_t, rproxy_tmpl>(object, set, kRproxyPath,
                                                                        vars);

    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    if (!roots || !roots[0])
        return nullptr;
    /* Score with the same variables an element set would see: the globals, then the caller's. */
    zv_binary_tree_t *scoring = nullptr;
    // The caller's variables are combined into a private copy, which leaves the global tree
    // unchanged. If no copy is obtained, scoring uses vars alone.
    if (zv_uac_get_global_param_tree_copy(&scoring) == 0)
        zv_binary_tree_string_combine(scoring, vars);
    xmlNodePtr best = parse_xml_get_best_matching_node_array(
        roots, kRproxyPath, scoring ? scoring : vars, uac_global_fitness_list);
    // The tree is needed only for scoring; best is a node of the document and outlives it.
    if (scoring)
        zv_binary_tree_destroy(scoring, nullptr);
    if (!best)
        return nullptr;
    // The original vars are passed, not the combined tree, since creating the set brings in the
    // globals itself.
    return build_list<zv_uac_rproxy_option_set_t, rproxy_tmpl>(object, set, nullptr, best, vars);
}

} // extern "C"
