/*
 * Option-set serialisation (slot 6) and enforced settings (slot 16).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "parse_config_options.h"
#include "parse_config_options_inc.h"
#include "uac_tag_index.h"
#include "zv_dir.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

namespace zv_uac {
create_from_set_fn find_creator(const zv_uac_option_set_vftbl_t *table);
}

namespace {

constexpr size_t kMaxRootIndent = 1019;
// A unit of six spaces still deepens the indent by only four bytes per level.
constexpr size_t kMaxIndentGrowth = 4;

// One XML element. Children are keyed by tag, so options with a common parent path meet under one
// element. The map sorts by tag number, which is not the output order; emit takes that from a
// separate list.
struct path_node {
    // True even for an empty value, which keeps such an element apart from a mere container: it
    // closes on the line that opened it.
    bool has_text = false;
    std::string text;
    std::string comment;
    std::map<int32_t, std::unique_ptr<path_node>> children;
};

bool is_attribute(int32_t step) {
    return step >= PHCN_FIRST_ATTRIBUTE_INDEX;
}

// An attribute ends a path and counts as its last step, so two tags followed by an attribute give
// 3. The bound ends the scan for a path that fills all its steps and has no end mark.
size_t path_steps(const int32_t *path) {
    size_t n = 0;
    while (n < PHCN_MAX_PATH_STEPS && path[n] != PHCN_PATH_END) {
        if (is_attribute(path[n]))
            return n + 1;
        n++;
    }
    return n;
}

/* A path the path tree and the enforced-setting file can hold: tag steps only. */
bool tags_only(const int32_t *path, size_t steps) {
    if (steps == 0)
        return false;
    for (size_t i = 0; i < steps; i++)
        if (path[i] <= 0 || path[i] > PHCN_MAX_TAG_INDEX)
            return false;
    return true;
}

bool ends_with_internal(const char *name) {
    return zv_str_wildcard_strcmp("*_INTERNAL", name) == 0;
}

/* Writes |node|'s subtree; returns whether it wrote its comment before its children. */
bool emit(const path_node &node, const std::string &indent, const std::string &unit,
          const std::vector<int32_t> &order, std::string &out) {
    out += node.text;
    bool wrote_comment = false;
    // A comment on an element with children goes ahead of them; on a leaf it is left to the
    // caller, which puts it behind the closing tag. The return value keeps it from being written
    // twice.
    if (!node.comment.empty() && !node.children.empty()) {
        out += unit + "<!-- " + node.comment + " -->\n\n";
        wrote_comment = true;
    }
    std::string deeper = unit.substr(0, kMaxIndentGrowth) + indent;
    // Walks the order list rather than the map, so siblings appear by first mention in the option
    // table. The one list serves all depths; tags that are no child of this node are passed over.
    for (int32_t tag : order) {
        auto it = node.children.find(tag);
        if (it == node.children.end())
            continue;
        const path_node &child = *it->second;
        const char *name = phcn_get_index_text(tag);
        out += indent + "<" + name + ">";
        if (!child.has_text)
            out += "\n";
        bool child_comment = emit(child, deeper, unit, order, out);
        // Traced for proxy/enabled with value 0, no indent and a two-space unit: proxy has no
        // text, so a newline follows its opening tag and the indent precedes its closing tag;
        // enabled has text, so both its tags and the 0 share one line, indented by two spaces.
        if (!(child.has_text && !child_comment))
            out += indent;
        out += std::string("</") + name + ">";
        if (!child_comment && !child.comment.empty())
            out += " <!-- " + child.comment + " -->";
        out += "\n";
    }
    return wrote_comment;
}

// Collects the chosen options into a tree of elements, then lets emit print it. The tree is needed
// because options of one parent need not be neighbours in the table. Null means failure, while
// having nothing to write gives an empty string.
char *serialize(void *self, const char *indent, const char *unit, int all,
                zv_uac_serialize_value_cb_t callback, void *arg) {
    auto *b = static_cast<zv_uac_base_option_set_t *>(self);
    if (!b || !b->vftbl || !b->vftbl->get_generic_form || !b->vftbl->get_query_path_by_name)
        return nullptr;
    size_t count = 0;
    zv_uac_generic_member_t *form = b->vftbl->get_generic_form(self, &count);
    if (!form)
        return nullptr;
    std::string ind = indent ? indent : "";
    if (ind.size() > kMaxRootIndent)
        ind.resize(kMaxRootIndent);
    std::string un = unit ? unit : "";
    path_node root;
    std::vector<int32_t> order;
    bool any = false;
    std::vector<char> value(ZV_UAC_TYPE_BUFFER_SIZE);
    std::vector<char> comment(ZV_UAC_TYPE_BUFFER_SIZE);
    for (size_t i = 0; i < count; i++) {
        zv_uac_generic_member_t *e = &form[i];
        if (!all && !e->set)
            continue;
        if (ends_with_internal(e->name))
            continue;
        const int32_t *path = b->vftbl->get_query_path_by_name(self, e->name);
        if (!path)
            continue;
        size_t steps = path_steps(path);
        // Tags are noted before the callback can refuse the option, so a filter that drops options
        // does not reorder the rest.
        for (size_t s = 0; s < steps; s++) {
            int32_t tag = path[s];
            if (tag <= 0 || is_attribute(tag))
                continue;
            bool known = false;
            for (int32_t t : order)
                known = known || t == tag;
            if (!known)
                order.push_back(tag);
        }
        if (!tags_only(path, steps))
            continue;
        // The buffer is shared by all rounds; without this reset an option could inherit the
        // comment of the one before it.
        comment[0] = '\0';
        const char *text;
        if (callback) {
            value[0] = '\0';
            // Only -1 drops the option; with any other result the text left in |value| is used, so
            // the buffer must start out empty.
            if (callback(e, value.data(), comment.data(), ind.c_str(), un.c_str(), (int)steps,
                         arg) == -1)
                continue;
            text = value.data();
        } else {
            // A null here gives up the whole text, whereas a callback can drop a single option.
            text = zv_uac_xml_stringize_generic(e, value.data(), 1);
            if (!text)
                return nullptr;
        }
        path_node *node = &root;
        for (size_t s = 0; s < steps; s++) {
            auto &slot = node->children[path[s]];
            if (!slot)
                slot = std::make_unique<path_node>();
            node = slot.get();
        }
        if (comment[0])
            node->comment = comment.data();
        node->text += text;
        node->has_text = true;
        any = true;
    }
    // An empty string, not null: the server serialiser takes null as failure and would never get
    // to append its lists.
    if (!any) {
        char *empty = ZV_UAC_STRDUP("", "Empty XML Tree");
        return empty;
    }
    std::string out;
    emit(root, ind, un, order, out);
    char *result = static_cast<char *>(ZV_UAC_MALLOC(
        out.size() + 1, "Config object XML serialization buffer.  Serialization will fail"));
    if (!result)
        return nullptr;
    memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

/* Option names whose values may be secrets; their files are readable by the owner only. */
bool may_hold_secret(const char *name) {
    // A plain substring search, so ssh_host_key_path matches through "key". An option whose secret
    // goes by another word needs that word added here.
    static const char *const kWords[] = {"pass", "secret", "key", "token", "credential"};
    for (const char *w : kWords)
        if (strstr_ignore(name, w))
            return true;
    return false;
}

int write_all(zv_file_t *fh, const char *data, size_t len) {
    while (len > 0) {
        size_t done = 0;
        int rc = zv_file_write(fh, data, len, &done);
        if (rc)
            return rc;
        // Success without progress would repeat forever, so it counts as an I/O error.
        if (done == 0)
            return EIO;
        data += done;
        len -= done;
    }
    return 0;
}

/* Writes |content| to |temp| with exactly |mode|, then renames it to |final_path|. */
int write_setting_file(const char *temp, const char *final_path, const char *content, mode_t mode) {
    zv_file_t fh;
    zv_file_init(&fh);
    int rc = zv_file_openwrite(temp, &fh, mode);
    if (rc) {
        zv_err("Unable to create %s: %s", temp, strerror(rc));
        return rc;
    }
    /* A leftover temporary file keeps its old mode through O_TRUNC; set it explicitly. */
    if (fchmod(zv_file_desc(&fh), mode) != 0)
        rc = errno;
    if (!rc)
        rc = write_all(&fh, content, strlen(content));
    // Closing happens after a failure too, to release the descriptor. Its own error counts only if
    // nothing failed before, so the first cause is the one reported.
    int crc = zv_file_close(&fh);
    if (!rc)
        rc = crc;
    // Renaming comes last, after a successful write and close, so an incomplete file never takes
    // the final name.
    if (!rc)
        rc = zv_file_rename(temp, final_path);
    if (rc) {
        zv_err("Unable to write enforced setting %s: %s", final_path, strerror(rc));
        zv_file_delete(temp);
    }
    return rc;
}

/* Whether the option |entry| of |self| has the same value in a fresh object built from |set|. */
bool value_in_effect(void *self, zv_uac_generic_member_t *entry, zv_uac_conf_file_set_t *set) {
    // Builds a second object from |set| and compares the two values as text, which works for any
    // type. An option that cannot be found or turned into text counts as not in effect.
    auto *b = static_cast<zv_uac_base_option_set_t *>(self);
    zv_uac::create_from_set_fn create = zv_uac::find_creator(b->vftbl);
    if (!create)
        return true; /* classes built per user cannot be rebuilt here; nothing to compare */
    void *fresh = create(nullptr, set);
    if (!fresh)
        return false;
    zv_uac_generic_member_t *other = nullptr;
    bool same = false;
    if (zv_uac_get_member_by_name(fresh, entry->name, &other) == 0) {
        // Two buffers, because both texts must exist at the same time for the comparison.
        std::vector<char> a(ZV_UAC_TYPE_BUFFER_SIZE), c(ZV_UAC_TYPE_BUFFER_SIZE);
        const char *mine = zv_uac_xml_stringize_indirect(entry->type, entry->value, 0, a.data(),
                                                         entry->format_text);
        const char *theirs = zv_uac_xml_stringize_indirect(other->type, other->value, 0, c.data(),
                                                           other->format_text);
        same = mine && theirs && strcmp(mine, theirs) == 0;
    }
    object_destroy(fresh);
    return same;
}

} // namespace

extern "C" {

char *zv_uac_base_serialize_to_xml(void *self, const char *indent, const char *unit, int all,
                                   zv_uac_serialize_value_cb_t callback, void *arg) {
    try {
        return serialize(self, indent, unit, all, callback, arg);
    } catch (const std::bad_alloc &) {
        zv_err("Error allocating %zu bytes of scratch data", (size_t)ZV_UAC_TYPE_BUFFER_SIZE);
        return nullptr;
    }
}

// Applies one option to the object, stores it in a file of its own and, if the caller passes a
// file set, checks that a reload yields the same value. The override comes first, so a value it
// rejects never reaches the disk. ZV_UAC_ENFORCE_NOT_IN_EFFECT is returned with the file already
// written and the object already changed.
int zv_uac_enforce_setting(void *self, zv_uac_conf_file_set_t **set, zv_uac_warning_t **warnings,
                           const char *name, const char *value, const char *main_path) try {
    auto *b = static_cast<zv_uac_base_option_set_t *>(self);
    if (!b || !b->vftbl || !name || !value || !main_path)
        return EINVAL;
    const int32_t *path =
        b->vftbl->get_query_path_by_name ? b->vftbl->get_query_path_by_name(self, name) : nullptr;
    zv_uac_generic_member_t *entry = nullptr;
    if (!path || zv_uac_get_member_by_name(self, name, &entry) != 0)
        return EINVAL;
    size_t steps = path_steps(path);
    /* The file has one element per tag step: parent steps and attributes have no form there. */
    if (!tags_only(path, steps))
        return EINVAL;
    /* A conditional text has no form in a file either: it would be stored literally. */
    if (value[0] == '?' && strchr(value, ':'))
        return EINVAL;

    /*
     * Scalar values are plain text: escaped, they cannot open or close
     * elements. Cron and list values are XML content; the override below
     * parses them on their own, so only balanced content gets written.
     */
    char escaped[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *text = value;
    // The null marker is passed on unescaped. The test relies on the scalar types being numbered
    // below ZV_UAC_TYPE_CRON.
    if (entry->type < ZV_UAC_TYPE_CRON && strcmp(value, ZV_UAC_NULL_TEXT) != 0) {
        int rc = zv_uac_escape_string_for_xml(escaped, value, sizeof(escaped));
        if (rc)
            return rc;
        text = escaped;
    }
    int rc = b->vftbl->override_member(self, name, text, warnings);
    if (rc)
        return rc;

    const char *cls = b->vftbl->class_name ? b->vftbl->class_name : "base";
    char folder[ZV_FILE_PATH_MAX];
    char final_path[ZV_FILE_PATH_MAX];
    char temp[ZV_FILE_PATH_MAX];
    int err = 0;
    // The dot-dot step cancels the file name: /opt/x/main.conf gives /opt/x/conf.d, beside the
    // main file.
    if (!zv_path_build_canonical_path(folder, sizeof(folder), &err, "%s/../conf.d", main_path))
        return err ? err : EINVAL;
    zv_dir_create(folder, 0775, 1); /* a failure shows up when the file is created */
    if (!zv_path_build_canonical_path(final_path, sizeof(final_path), &err,
                                      "%s/../conf.d/%s_%s.conf", main_path, cls, name))
        return err ? err : EINVAL;
    // The thread id keeps two threads that enforce the same option from writing to one temporary
    // file.
    if (!zv_path_build_canonical_path(temp, sizeof(temp), &err, "%s/../conf.d/%s_%s.conf_%u",
                                      main_path, cls, name, (unsigned)gettid()))
        return err ? err : EINVAL;

    char content[ZV_UAC_ENFORCE_FILE_MAX + 1];
    size_t pos = 0;
    // |pos| carries the end of the text from call to call; after a first failure the later steps
    // are skipped and no file is written.
    rc = zv_str_printf_to(content, sizeof(content), &pos, "<CONF version=\"2\">\n   <%s>\n      ",
                          cls);
    for (size_t i = 0; !rc && i < steps; i++)
        rc = zv_str_printf_to(content, sizeof(content), &pos, "<%s>", phcn_get_index_text(path[i]));
    if (!rc)
        rc = zv_str_printf_to(content, sizeof(content), &pos, "%s", text);
    // Closes in reverse order: for proxy/enabled first enabled, then proxy. Counting down to 1 and
    // using i - 1 avoids an unsigned wrap at zero.
    for (size_t i = steps; !rc && i > 0; i--)
        rc = zv_str_printf_to(content, sizeof(content), &pos, "</%s>",
                              phcn_get_index_text(path[i - 1]));
    if (!rc)
        rc = zv_str_printf_to(content, sizeof(content), &pos, "\n   </%s>\n</CONF>\n", cls);
    if (rc)
        return rc;

    rc = write_setting_file(temp, final_path, content, may_hold_secret(name) ? 0600 : 0644);
    if (rc)
        return rc;
    if (!set)
        return 0;

    bool loaded;
    if (*set) {
        loaded = zv_uac_load_additional_conf_file(final_path, *set, 0) == 1;
    } else {
        *set = zv_uac_load_single_conf_file(main_path, 0);
        loaded = *set != nullptr;
    }
    // A failed load skips the comparison, so value_in_effect is never given a null set.
    if (!loaded || !value_in_effect(self, entry, *set)) {
        zv_uac_insert_warning(
            warnings, ZV_UAC_ENFORCE_NOT_IN_EFFECT,
            "Enforced setting %s of %s was written to %s but is not in effect: %s", name, cls,
            final_path,
            loaded ? "an earlier configuration document sets it"
                   : "the configuration did not reload");
        return ZV_UAC_ENFORCE_NOT_IN_EFFECT;
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

} // extern "C"
