/*
 * Builds, checks and serialises the option record of a server node. The class table at the end
 * plugs local hooks into a shared option-set template: they fill and release four linked lists,
 * check ports and cache sizes, and derive the database port and cipher list from other options.
 * For serialisation the base writer produces the plain options, minus those the rule list already
 * carries, and the lists are then appended in one fixed-size work buffer. Meta numbers, assertions
 * and source checks all rest on the order of the option table, so a change there reaches each of
 * these parts.
 */
#include "parse_config_options_server.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "parse_config_options_inc.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_server_option_set_t
ZV_UAC_OPTION_SET_TABLES(server, ZV_UAC_SERVER_OPTIONS, object_zv_uac_server_option_set_vftbl,
                         PHCN_TAG_server, 0)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_server_option_set_t, server_traits>;

/* The meta numbering has two gaps; these rows start its three runs. */
static_assert(IDX_server_name == 8, "eight rule options come first");
// An option added, removed or moved across a run boundary stops the build here, instead of
// silently shifting the meta numbers that meta_index_of computes from the position.
static_assert(IDX_files_recursive_counts_workers == 59,
              "server_name to files_recursive_counts_workers");
static_assert(IDX_retain_storage_root == 60 && IDX_ssl_protocol == 95,
              "retain_storage_root to ssl_protocol");
static_assert(IDX_COUNT_ == 96, "the server set has 96 options");

// Turns a table position into its meta number, run by run: position 7 gives 226 + 14 = 240,
// http_port at 16 gives 241 + 8 = 249, position 59 gives 292 and position 60 starts again at 297.
int32_t meta_index_of(size_t i) {
    if (i < IDX_server_name)
        return 226 + 2 * (int32_t)i;
    if (i < IDX_retain_storage_root)
        return 241 + (int32_t)(i - IDX_server_name);
    return 297 + (int32_t)(i - IDX_retain_storage_root);
}

// Takes the template's form and overwrites each entry's meta number, which a plain position could
// not express because of the gaps. A null form is passed through.
zv_uac_generic_member_t *get_generic_form(void *self, size_t *count) {
    zv_uac_generic_member_t *form = tmpl::get_generic_form(self, count);
    for (size_t i = 0; form && i < server_traits::count; i++)
        form[i].meta_index = meta_index_of(i);
    return form;
}

// Runs as the template's construction hook. |arg| is the variable tree given to create, or null.
// The lists are read from |set| itself, so the matched nodes in the third parameter are not
// needed.
int server_constructor(void *self, zv_uac_conf_file_set_t *set, xmlNodePtr *, void *arg) {
    auto *s = static_cast<zv_uac_server_option_set_t *>(self);
    auto *vars = static_cast<zv_binary_tree_t *>(arg);
    s->provider_list = create_object_zv_uac_provider_option_set_param(nullptr, set, vars, nullptr);
    s->process_list = create_object_zv_uac_process_option_set_param(nullptr, set, vars);
    s->watch_list = create_object_zv_uac_watch_option_set_param(nullptr, set, vars);
    s->rproxy_list = create_object_zv_uac_rproxy_option_set_param(nullptr, set, vars);
    return 0;
}

// Clears the field before destroying the list, so the record never points at a destroyed object
// and a second call does nothing.
template <typename T> void release_list(T **list) {
    T *first = *list;
    *list = nullptr;
    if (first)
        object_destroy(first);
}

void server_destructor(void *self) {
    auto *s = static_cast<zv_uac_server_option_set_t *>(self);
    release_list(&s->provider_list);
    release_list(&s->process_list);
    release_list(&s->watch_list);
    release_list(&s->rproxy_list);
}

// Runs all three checks even when one fails, with |status| collecting the outcome. The first
// argument of each report falls as |level| rises: level 0 passes 3, level 2 passes 1. A negative
// level turns the checks off.
int cross_validate_ex(void *self, zv_uac_warning_t **warnings, int level) {
    auto *s = static_cast<zv_uac_server_option_set_t *>(self);
    if (level < 0 || !s)
        return 0;
    int status = 0;
    if (s->http_port == s->https_port)
        internal_zv_uac_handle_assert(3 - level, &status, warnings,
                                      "HTTP and HTTPS port are the same (%u)", s->http_port);
    if (s->files_prefetch_count == 0)
        internal_zv_uac_handle_assert(3 - level, &status, warnings,
                                      "files_prefetch_count must be greater than 0");
    if (s->files_max_count == 0)
        internal_zv_uac_handle_assert(3 - level, &status, warnings,
                                      "files_max_count must be greater than 0");
    return status;
}

// An unknown name counts as not set.
bool marked_set(zv_uac_server_option_set_t *s, const char *name) {
    zv_uac_generic_member_t *entry = nullptr;
    return zv_uac_get_member_by_name(s, name, &entry) == 0 && entry->set;
}

int finalize(void *self) {
    auto *s = static_cast<zv_uac_server_option_set_t *>(self);
    /*
     * Only a value that no element configured and that the rule itself chose
     * is derived; replacing an explicit override would silently undo the
     * caller's setting. The derived value is marked set, so that a
     * serialisation of set options carries it.
     */
    if (!s->source[IDX_db_port] && (s->db_port == ZV_UAC_SERVER_REDIS_DB_PORT ||
                                    s->db_port == ZV_UAC_SERVER_PLEXSTORE_DB_PORT)) {
        // Example: db_type 1 with db_port still 31415 wants 36001, and the override text
        // "plexstore default" stands for that port in the lookup format. With db_type 0 the null
        // text returns the option to its default, 31415. A port such as 5000 never gets here.
        bool plex = s->db_type == 1;
        uint32_t want = plex ? ZV_UAC_SERVER_PLEXSTORE_DB_PORT : ZV_UAC_SERVER_REDIS_DB_PORT;
        // An override runs finalize again, inside this call. The nested run finds the wanted value
        // already marked set and leaves it alone; without both tests the recursion would not end.
        if (s->db_port != want || !marked_set(s, "db_port")) {
            zv_uac_base_override_member(s, "db_port", plex ? "plexstore default" : ZV_UAC_NULL_TEXT,
                                        nullptr);
            if (plex && zv_dbg_level() >= 2)
                zv_dbg("Automatically setting db_port to \"plexstore default\" since "
                       "FIELD(db_type)==1");
        }
    }
    if (!s->source[IDX_ssl_ciphers] &&
        (!s->ssl_ciphers || strcmp(s->ssl_ciphers, zv_uac_detail::_uac_default_ssl_ciphers) == 0 ||
         strcmp(s->ssl_ciphers, zv_uac_detail::_uac_loose_ssl_ciphers) == 0)) {
        bool loose = s->ssl_protocol == 2;
        const char *want =
            loose ? zv_uac_detail::_uac_loose_ssl_ciphers : zv_uac_detail::_uac_default_ssl_ciphers;
        // The same guard against endless recursion as for db_port. A null cipher list is tested
        // first because strcmp cannot take it.
        if (!s->ssl_ciphers || strcmp(s->ssl_ciphers, want) != 0 || !marked_set(s, "ssl_ciphers")) {
            zv_uac_base_override_member(
                s, "ssl_ciphers", loose ? zv_uac_detail::_uac_loose_ssl_ciphers : ZV_UAC_NULL_TEXT,
                nullptr);
            if (loose && zv_dbg_level() >= 2)
                zv_dbg("Automatically setting ssl_ciphers to _uac_loose_ssl_ciphers since "
                       "FIELD(ssl_protocol)==2");
        }
    }
    return 0;
}

/* The caller's serialisation filter, plus leaving out the options the rule list already carries. */
struct rule_filter {
    zv_uac_serialize_value_cb_t callback;
    void *arg;
};

int skip_rule_options(zv_uac_generic_member_t *entry, char *value, char *comment,
                      const char *indent, const char *unit, int steps, void *arg) {
    auto *f = static_cast<rule_filter *>(arg);
    // 18 is the length of the prefix, so rproxy_enabled and the other rproxy options still pass.
    if (entry && entry->name && strncmp(entry->name, "rproxy_rules_rule_", 18) == 0)
        return -1;
    if (f->callback)
        return f->callback(entry, value, comment, indent, unit, steps, f->arg);
    /* Without a caller's filter the base writes the value by its type; do the same. */
    const char *text = zv_uac_xml_stringize_generic(entry, value, 1);
    // Drops just this option, where the base writer without a callback would give up the whole
    // text.
    if (!text) {
        zv_err("Server option %s does not fit the serialisation buffer; left out",
               entry ? entry->name : "?");
        return -1;
    }
    // With a callback in place the base reads only the |value| buffer, so text returned from
    // elsewhere has to be copied into it.
    if (text != value)
        zv_str_ncpy(value, text, ZV_UAC_TYPE_BUFFER_SIZE);
    return 0;
}

} // namespace

extern "C" {

char *zv_uac_server_serialize_to_xml(void *self, const char *indent, const char *unit, int all,
                                     zv_uac_serialize_value_cb_t callback, void *arg) try {
    auto *s = static_cast<zv_uac_server_option_set_t *>(self);
    if (!s)
        return nullptr;
    const char *P = indent ? indent : "";
    const char *S = unit ? unit : "";

    rule_filter filter = {callback, arg};
    // The filter is used only when rules exist; otherwise the rule options are written like any
    // others. It can live on the stack because the base is done with it on return.
    char *base = s->rproxy_list
                     ? zv_uac_base_serialize_to_xml(self, P, S, all, skip_rule_options, &filter)
                     : zv_uac_base_serialize_to_xml(self, P, S, all, callback, arg);
    if (!base)
        return nullptr;
    // Nothing to append, so the base text itself goes to the caller, who then owns it.
    if (!s->provider_list && !s->process_list && !s->watch_list && !s->rproxy_list)
        return base;

    char *buf =
        static_cast<char *>(ZV_UAC_MALLOC(ZV_UAC_SERVER_SERIALIZE_BUFFER, "Server option data"));
    if (!buf) {
        free(base);
        return nullptr;
    }
    size_t pos = 0;
    buf[0] = '\0';
    bool ok = zv_str_to(buf, base, ZV_UAC_SERVER_SERIALIZE_BUFFER, &pos) == 0;
    free(base);

    /* Element texts are indented two steps below the section, as the section's children are. */
    std::string K = std::string(S) + S + P;
    // After the first text that does not fit, |ok| stays false and later calls write nothing, so
    // the code below need not check each step.
    auto put = [&](std::initializer_list<const char *> parts) {
        for (const char *p : parts)
            if (ok && zv_str_to(buf, p, ZV_UAC_SERVER_SERIALIZE_BUFFER, &pos) != 0)
                ok = false;
    };
    // Lets the element's own class write its options, with the caller's callback and not the rule
    // filter, and frees the text once copied. A null text fails the whole serialisation.
    auto put_element = [&](void *element) {
        auto *b = static_cast<zv_uac_base_option_set_t *>(element);
        char *text = b->vftbl->serialize_to_xml(element, K.c_str(), S, all, callback, arg);
        if (!text) {
            ok = false;
            return;
        }
        put({text});
        free(text);
    };

    if (ok && s->provider_list) {
        put({P, "<authentication>\n"});
        for (auto *p = s->provider_list; ok && p; p = p->next) {
            put({P, S, "<provider>\n"});
            put_element(p);
            put({P, S, "</provider>\n"});
        }
        put({P, "</authentication>\n"});
    }
    if (ok && s->process_list) {
        put({P, "<initd>\n", P, S, "<processes>\n"});
        for (auto *p = s->process_list; ok && p; p = p->next) {
            put({P, S, S, "<process>\n"});
            put_element(p);
            put({P, S, S, "</process>\n"});
        }
        put({P, S, "</processes>\n", P, "</initd>\n"});
    }
    if (ok && s->watch_list) {
        put({P, "<watchd>\n", P, S, "<watches>\n"});
        for (auto *w = s->watch_list; ok && w; w = w->next) {
            put({P, S, S, "<watch>\n"});
            put_element(w);
            put({P, S, S, "</watch>\n"});
        }
        put({P, S, "</watches>\n", P, "</watchd>\n"});
    }
    if (ok && s->rproxy_list) {
        /* Rules are written where they are read from, so that a read-back keeps them as rules. */
        put({P, "<rproxy>\n", P, S, "<rules>\n"});
        for (auto *r = s->rproxy_list; ok && r; r = r->next) {
            put({P, S, S, "<rule>\n"});
            put_element(r);
            put({P, S, S, "</rule>\n"});
        }
        put({P, S, "</rules>\n", P, "</rproxy>\n"});
    }
    char *result = nullptr;
    // All or nothing: a text cut short would be broken XML, so it is discarded and null returned.
    if (ok)
        result = ZV_UAC_STRDUP(buf, "Server option data");
    else
        zv_err("Server option data does not fit %d bytes; not serialised",
               ZV_UAC_SERVER_SERIALIZE_BUFFER);
    free(buf);
    return result;
} catch (...) {
    zv::exception_code(__func__);
    return nullptr;
}

// constinit demands a compile-time value, so the table is complete before any dynamic initialiser
// runs. The four slots are replaced after class_table has filled in the template's own entries.
constinit zv_uac_option_set_vftbl_t object_zv_uac_server_option_set_vftbl = [] {
    zv_uac_option_set_vftbl_t t =
        tmpl::class_table(OBJECT_CLASS_SERVER, "server", cross_validate_ex, finalize);
    t.serialize_to_xml = zv_uac_server_serialize_to_xml;
    t.get_generic_form = get_generic_form;
    t.custom_constructor = server_constructor;
    t.custom_destructor = server_destructor;
    return t;
}();

zv_uac_server_option_set_t *
create_object_zv_uac_server_option_set(zv_uac_server_option_set_t *object,
                                       zv_uac_conf_file_set_t *set) {
    return tmpl::create(object, set, nullptr, nullptr);
}

// |vars| is passed twice: once for the set's own variables and once as the argument that
// server_constructor hands to the list builders.
zv_uac_server_option_set_t *
create_object_zv_uac_server_option_set_param(zv_uac_server_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    return tmpl::create(object, set, vars, vars);
}

} // extern "C"
