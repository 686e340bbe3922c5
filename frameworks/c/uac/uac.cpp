/*
 * uac.cpp - configuration file sets, the search order of the main file, and
 * the framework's counted start and stop.
 */
#include "uac.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linux_groups/uac_linux_groups.h"
#include "uac_fitness.h"
#include "uac_object.h"
#include "zv_dir.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_product.h"
#include "zv_sock.h"
#include "zv_str.h"

namespace {

// Number of starts not yet matched by a stop. It becomes 1 after the fallible setup steps have
// succeeded, and the stop that brings it to 0 tears everything down.
int g_init_count = 0;
// Null while the framework is down, which zv_uac_register_global_tag uses as its readiness test.
zv_binary_tree_t *g_global_tags = nullptr;
// New entries go to the head, so the callbacks run in reverse order of registration.
zv_uac_destruction_entry_t *g_destruction_list = nullptr;

constexpr char kDecorateFailed[] =
    "Unable to decorate XML tree.  Config information will not be available";
constexpr char kNotFound[] = "conf file %s not found.  Using default settings.";
constexpr char kConfSuffix[] = ".conf";

// The set is allocated inside the arena it owns, so releasing the arena also frees the set. The
// zeroed memory matters: a null entry in |documents| marks a free slot.
zv_uac_conf_file_set_t *new_set() {
    memory_heap_t *arena = nullptr;
    if (memory_heap_create(&arena, nullptr, nullptr) != 0 || !arena)
        return nullptr;
    auto *set = static_cast<zv_uac_conf_file_set_t *>(
        memory_heap_calloc(arena, sizeof(zv_uac_conf_file_set_t), 8));
    if (!set) {
        memory_heap_release(&arena);
        return nullptr;
    }
    set->version = -1;
    set->arena = arena;
    return set;
}

void drop_set(zv_uac_conf_file_set_t *set) {
    // The release takes the address of the pointer, and |set->arena| itself lies in the memory
    // being released, hence the local copy.
    memory_heap_t *arena = set->arena;
    memory_heap_release(&arena);
}

/* Stores |doc| with its |root| in |slot| and indexes it with the set's tracker. */
void attach(zv_uac_conf_file_set_t *set, int slot, xmlDocPtr doc, xmlNodePtr root) {
    // From here the set holds |doc|, and release_set decides whether it is freed. The caller must
    // pass a free slot, because whatever the slot held is overwritten.
    set->documents[slot] = doc;
    set->root_elements[slot] = root;
    // A failure here is just logged; the document stays in its slot and is counted.
    if (parse_xml_decorate_tree(root, &set->tracker, set->arena) != 0)
        zv_err("%s", kDecorateFailed);
    set->document_count++;
}

/* Component-wise name order: a folder's content sorts where the folder's name does. */
bool path_before(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Ranking '/' as 1 puts it below printable characters. "a/z.conf" thus sorts before
        // "a-b.conf", where plain byte order would put '-' ahead of '/'. The unsigned cast makes
        // bytes above 127 sort after ASCII.
        unsigned char ca = a[i] == '/' ? 1 : static_cast<unsigned char>(a[i]);
        unsigned char cb = b[i] == '/' ? 1 : static_cast<unsigned char>(b[i]);
        if (ca != cb)
            return ca < cb;
    }
    // When one path is a prefix of the other the shorter comes first. Equal paths give false, as
    // std::sort demands of its comparison.
    return a.size() < b.size();
}

/*
 * Only visible files named "*.conf" are policy: backups, editor swap and
 * lock files and half-written temporary files are never read.
 */
bool is_policy_file(const char *path) {
    // Just the last component is judged; the names of the folders above it play no part here.
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    return base[0] != '.' && zv_str_tail_cmp(base, kConfSuffix) == 0;
}

/* The policy files below |dir| in reading order (empty when it cannot be walked). */
std::vector<std::string> conf_d_files(const char *dir) {
    std::vector<std::string> files;
    zv_dir_walk_t *walk = nullptr;
    // A folder that is absent or cannot be opened yields an empty list, not an error, so a main
    // file without conf.d loads normally.
    if (zv_dir_walk_init(&walk, dir) != 0)
        return files;
    char path[ZV_DIR_NAME_MAX];
    while (true) {
        int kind = 0;
        int rc = zv_dir_walk_iterate(walk, path, sizeof(path), &kind);
        // These two codes end the walk. Another error skips that one entry, so the remaining files
        // are still collected.
        if (rc == EDIREND || rc == EINVAL)
            break;
        if (rc != 0)
            continue;
        if (kind == ZV_DIR_WALK_FILE && is_policy_file(path))
            files.emplace_back(path);
    }
    zv_dir_walk_release(&walk);
    // Files take document slots in this order, so sorting makes the layout of a set independent of
    // the order in which the walk reports them.
    std::sort(files.begin(), files.end(), path_before);
    return files;
}

/* The conf.d folder beside the main path |main|, into |out|; false when it cannot be formed. */
bool conf_d_of(const char *main, char *out, size_t size) {
    // The main file itself need not exist, since its path serves only to name the parent folder.
    // This lets a node run from conf.d alone.
    char parent[ZV_PATH_MAX];
    if (zv_path_parent_dir(main, parent, sizeof(parent)) < 0)
        return false;
    return zv_path_append(parent, ZV_PRODUCT_CONF_DIR, out, size) == 0;
}

/*
 * The first of D, D/etc, D/.., D/../etc, D/../.., D/../../etc holding
 * |name|. Only an explicit base is searched this way; without one the
 * product layout's search (which also looks beside this library) applies.
 */
bool find_from_base(const char *base, const char *name, char *out, size_t size) {
    // Nearer places win. With a base of /opt/x/bin, the step "../etc" looks in /opt/x/etc, after
    // /opt/x/bin, its etc folder and /opt/x have been tried.
    static const char *const kSteps[] = {"", "etc", "..", "../etc", "../..", "../../etc"};
    for (const char *step : kSteps) {
        char dir[ZV_PATH_MAX];
        char cand[ZV_PATH_MAX];
        // A candidate path that cannot be formed ends the search instead of moving on to the next
        // step.
        if (zv_path_append(base, step, dir, sizeof(dir)) != 0 ||
            zv_path_append(dir, name, cand, sizeof(cand)) != 0)
            return false;
        // The test is for existence, not for a regular file, because find_conf uses the same
        // search for the conf.d folder.
        if (zv_path_exists(cand)) {
            return zv_str_ncpy(out, cand, size) == 0;
        }
    }
    return false;
}

/* Finds |name| as zv_uac_find_conf_file describes; 0, ENOENT, or ENOEXEC when the executable is
 * unknown. */
int locate(const char *base, const char *name, char *out, size_t size) {
    if (base)
        return find_from_base(base, name, out, size) ? 0 : ENOENT;
    char exe[ZV_PATH_MAX];
    // ENOEXEC keeps this case apart from a plain miss: the loader logs it differently, and
    // zv_uac_find_conf_file turns it into ENOENT.
    if (zv_path_executable_path(exe, sizeof(exe)) < 0)
        return ENOEXEC;
    return zv_path_etc_file(name, exe, out, size) >= 0 ? 0 : ENOENT;
}

// Looks for the main file first and for a conf.d folder second. When just the folder exists, the
// result is the path the main file would have beside it, so success does not prove that the file
// exists; the loader tests that with is_missing.
int find_conf(const char *base, char *out, size_t size) {
    int rc = locate(base, ZV_PRODUCT_CONF_FILE, out, size);
    // A hit and an unknown executable both end here; a plain miss goes on to the folder.
    if (rc != ENOENT)
        return rc;
    char dir[ZV_PATH_MAX];
    rc = locate(base, ZV_PRODUCT_CONF_DIR, dir, sizeof(dir));
    if (rc != 0)
        return rc;
    char parent[ZV_PATH_MAX];
    if (zv_path_parent_dir(dir, parent, sizeof(parent)) < 0)
        return ENOENT;
    char main[ZV_PATH_MAX];
    if (zv_path_append(parent, ZV_PRODUCT_CONF_FILE, main, sizeof(main)) != 0)
        return EBUFFER;
    return zv_str_ncpy(out, main, size);
}

/* 1 when |path| names nothing at all; 0 when something is there (or it cannot be told). */
bool is_missing(const char *path) {
    struct stat st;
    // Errors other than ENOENT, such as a denied folder, count as present. The loader then tries
    // to read the file and fails, instead of carrying on as if there were no main file.
    return stat(path, &st) != 0 && errno == ENOENT;
}

// Shared by both public release calls, which differ in whether the documents are freed. A null set
// is accepted and gives 0.
int release_set(zv_uac_conf_file_set_t *set, bool free_docs) {
    if (!set)
        return 0;
    // Runs first, while documents, roots and storage are still intact, so the callback can use
    // them.
    if (set->release_callback)
        set->release_callback(set, set->storage);
    for (int i = 0; i < ZV_UAC_MAX_DOCUMENTS; ++i) {
        if (!set->documents[i])
            continue;
        if (set->root_elements[i]) {
            // Undecorating works on the tree and so has to come before xmlFreeDoc. If it fails,
            // its code is returned and the set is not released; slots already handled are null by
            // then.
            int rc = parse_xml_undecorate_tree(set->root_elements[i]);
            if (rc != 0)
                return rc;
        }
        if (free_docs)
            xmlFreeDoc(set->documents[i]);
        set->documents[i] = nullptr;
        set->root_elements[i] = nullptr;
    }
    set->tracker = nullptr;
    drop_set(set);
    return 0;
}

char *dup_text(const char *text, const char *note) {
    return ZV_UAC_STRDUP(text, note);
}

} // namespace

/* ---- Start and stop ---- */

int zv_uac_initialize(void) {
    return zv_uac_initialize_ex(zv_uac_get_external_group_objects);
}

// Returns 0 for the start that does the work, the previous count for a nested start, and a
// negative error code when setup fails. Each failure undoes the steps before it, so a later call
// can try again from the beginning.
int zv_uac_initialize_ex(zv_uac_enumerator_register_t reg) {
    // At the limit the counter is left alone and just reported.
    if (g_init_count >= ZV_UAC_MAX_INIT_COUNT)
        return g_init_count;
    // The post-increment returns the count before this call: the second start returns 1 and leaves
    // 2.
    if (g_init_count > 0)
        return g_init_count++;

    if (parse_xml_initialize() < 0)
        return -EINVAL;
    int rc = zv_binary_tree_create_string_key_char_ptr_payload(&g_global_tags);
    if (rc != 0) {
        g_global_tags = nullptr;
        parse_xml_deinitialize();
        // Callers recognise failure by a negative result, so a positive code is negated and a
        // negative one is replaced by -ENOMEM.
        return -(rc > 0 ? rc : ENOMEM);
    }
    zv_sock_init();
    if (uac_fitness_insert_builtin_functions(nullptr) != 0) {
        // The insertion may have failed partway, so the table is released before the other steps
        // are undone in reverse order.
        uac_formula_release_function_table(&uac_global_fitness_list);
        zv_binary_tree_destroy(g_global_tags, nullptr);
        g_global_tags = nullptr;
        zv_sock_fini();
        parse_xml_deinitialize();
        return -ENOMEM;
    }
    g_parse_xml_variable_source = uac_formula_var_source_binary_tree;
    // Set before the registrar runs, so a nested start made from inside it just counts up instead
    // of repeating the setup.
    g_init_count = 1;
    if (reg) {
        // Finds the null link at the end of the list, so that enumerators already registered stay
        // in place and the registrar appends after them.
        zv_uac_group_enumerator_t **tail = &master_groups_object_list;
        while (*tail)
            tail = &(*tail)->next;
        reg(tail);
    }
    return 0;
}

// Returns 0 when the framework is not running, the remaining count while other users are left, and
// otherwise the result of the XML layer's shutdown.
int zv_uac_deinitialize(void) {
    if (g_init_count <= 0)
        return 0;
    if (--g_init_count > 0)
        return g_init_count;

    zv_binary_tree_destroy(g_global_tags, nullptr);
    g_global_tags = nullptr;
    zv_uac_release_group_enumerators();
    uac_formula_release_function_table(&uac_global_fitness_list);
    // The global variables, group enumerators and function table are already gone when these
    // callbacks run, so they must not depend on them. Sockets and the XML layer are shut down
    // afterwards.
    while (g_destruction_list) {
        zv_uac_destruction_entry_t *e = g_destruction_list;
        // Unlinking before the call keeps the list valid if the callback registers another entry;
        // this same loop then runs that one too. The entry is freed here, while |arg| is left to
        // the callback.
        g_destruction_list = e->next;
        e->function(e->arg);
        free(e);
    }
    g_parse_xml_variable_source = nullptr;
    zv_sock_fini();
    return parse_xml_deinitialize();
}

// Folds nested starts into one, for example 3 into 1, so the next zv_uac_deinitialize performs the
// real shutdown. The XML layer is unlocked even when the framework is not running.
void zv_uac_unlock(void) {
    if (g_init_count > 0)
        g_init_count = 1;
    parse_xml_unlock();
}

// Needs no running framework; the entry waits for the stop that brings the count to 0. The
// returned entry stays owned by the list, and the shutdown frees it, so the caller must not.
zv_uac_destruction_entry_t *zv_uac_register_for_destruction(zv_uac_destruction_fn_t function,
                                                            void *arg) {
    if (!function)
        return nullptr;
    auto *e = static_cast<zv_uac_destruction_entry_t *>(
        ZV_UAC_MALLOC(sizeof(zv_uac_destruction_entry_t), "Framework destruction callback"));
    if (!e)
        return nullptr;
    e->function = function;
    e->arg = arg;
    e->next = g_destruction_list;
    g_destruction_list = e;
    return e;
}

// Takes the address of the pointer so it can be cleared after the destruction, which makes a
// second call on the same variable do nothing.
void uac_generic_destructor(void **object) {
    if (!object || !*object)
        return;
    object_destroy(*object);
    *object = nullptr;
}

/* ---- Global variables ---- */

int zv_uac_register_global_tag(const char *name, const char *value) {
    if (!name)
        return EINVAL;
    if (!g_global_tags)
        return ENOTREADY;
    // A null value removes the variable instead of storing an empty one.
    if (!value)
        return zv_binary_tree_delete_node_by_key_value(g_global_tags, name);
    return zv_binary_tree_set_node_string(g_global_tags, name, value);
}

int zv_uac_get_global_param_tree_copy(zv_binary_tree_t **tree) {
    if (!tree)
        return EINVAL;
    *tree = nullptr;
    zv_binary_tree_t *copy = nullptr;
    int rc = zv_binary_tree_create_string_key_char_ptr_payload(&copy);
    if (rc != 0)
        return rc;
    // Without any global variables, or before the framework has started, the caller still gets a
    // valid, empty tree. The caller owns the copy; on failure |*tree| stays null.
    if (g_global_tags && g_global_tags->root) {
        rc = zv_binary_tree_string_combine(copy, g_global_tags);
        if (rc != 0) {
            zv_binary_tree_destroy(copy, nullptr);
            return rc;
        }
    }
    *tree = copy;
    return 0;
}

/* ---- Finding and loading ---- */

int zv_uac_find_conf_file(const char *base, char *out, size_t size) {
    if (!out || size == 0)
        return EINVAL;
    out[0] = '\0';
    int rc = find_conf(base, out, size);
    return rc == ENOEXEC ? ENOENT : rc;
}

zv_uac_conf_file_set_t *zv_uac_load_single_conf_file(const char *path, int reserved) {
    if (reserved != 0)
        return nullptr;
    return zv_uac_load_single_conf_file_ex(path, 0);
}

// Loads the main file into slot 0 and then the conf.d files beside it. A missing main file, or one
// without a root element, still lets conf.d supply the set; a main file that fails to load ends
// the call with null.
zv_uac_conf_file_set_t *zv_uac_load_single_conf_file_ex(const char *path, int flags) {
    char found[ZV_PATH_MAX];
    if (!path) {
        int rc = find_conf(nullptr, found, sizeof(found));
        if (rc == ENOEXEC) {
            zv_err("Unable to determine executable path");
            return nullptr;
        }
        if (rc != 0) {
            zv_log("Unable to find either zevora.conf or a conf.d folder");
            return nullptr;
        }
        path = found;
    }
    // A path starting with '<' is taken as the XML text itself. It skips the existence test and
    // the conf.d search, and |shown| keeps its content out of the log.
    const bool is_text = path[0] == '<';
    const char *shown = is_text ? "<XML text>" : path;

    zv_uac_conf_file_set_t *set = new_set();
    if (!set)
        return nullptr;
    if (!is_text && is_missing(path)) {
        // Dropping the empty set and clearing the pointer tells the conf.d loop below to build a
        // new one from the first file that loads.
        drop_set(set);
        set = nullptr;
        zv_log(kNotFound, shown);
    } else {
        xmlDocPtr doc = nullptr;
        // A main file that is there but cannot be used must not silently
        // leave the node with only the conf.d part of its policy.
        if (parse_xml_load_xml_file_ex(path, set, &doc) != 0) {
            drop_set(set);
            return nullptr;
        }
        xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
        if (root) {
            attach(set, 0, doc, root);
        } else {
            // |doc| may be null here, which xmlFreeDoc accepts.
            xmlFreeDoc(doc);
            drop_set(set);
            set = nullptr;
        }
    }

    if (!(flags & ZV_UAC_LOAD_NO_CONF_D) && !is_text) {
        char dir[ZV_PATH_MAX];
        if (conf_d_of(path, dir, sizeof(dir))) {
            for (const std::string &file : conf_d_files(dir)) {
                // The first usable file creates the set and later ones join it; if that file
                // fails, |set| stays null and the next one is tried. ZV_UAC_LOAD_NO_CONF_D stops
                // the nested call from looking for a further conf.d inside this folder. A later
                // file that cannot be added is passed over.
                if (!set)
                    set = zv_uac_load_single_conf_file_ex(file.c_str(), ZV_UAC_LOAD_NO_CONF_D);
                else
                    zv_uac_load_additional_conf_file(file.c_str(), set, 0);
            }
        }
    }
    if (!set)
        zv_log(kNotFound, shown);
    return set;
}

// Returns the number of documents added, 1 or 0. A full set, an unreadable file and a document
// without a root all give 0 and leave the set's slots unchanged.
int zv_uac_load_additional_conf_file(const char *path, zv_uac_conf_file_set_t *set, int reserved) {
    (void)reserved;
    if (!set) {
        zv_err("zv_uac_load_additional_conf_file: Conf set is NULL.  Nothing to do!");
        return 0;
    }
    if (!path)
        return 0;
    int slot = 0;
    // Takes the lowest free slot.
    while (slot < ZV_UAC_MAX_DOCUMENTS && set->documents[slot])
        ++slot;
    if (slot >= ZV_UAC_MAX_DOCUMENTS)
        return 0;
    xmlDocPtr doc = nullptr;
    if (parse_xml_load_xml_file_ex(path, set, &doc) != 0 || !doc)
        return 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        xmlFreeDoc(doc);
        return 0;
    }
    attach(set, slot, doc, root);
    return 1;
}

// |paths| ends with a null entry. The first path that loads also brings in the conf.d folder
// beside it; the paths after it are added as single files.
zv_uac_conf_file_set_t *zv_uac_load_conf_file_set(const char *const *paths, int reserved) {
    if (!paths || reserved != 0)
        return nullptr;
    zv_uac_conf_file_set_t *set = nullptr;
    for (const char *const *p = paths; *p; ++p) {
        if (!set)
            set = zv_uac_load_single_conf_file_ex(*p, 0);
        else
            zv_uac_load_additional_conf_file(*p, set, 0);
    }
    return set;
}

zv_uac_conf_file_set_t *zv_uac_process_loaded_XML_document(xmlDocPtr doc) {
    if (!doc)
        return nullptr;
    zv_uac_conf_file_set_t *set = new_set();
    if (!set)
        return nullptr;
    // Replaces the -1 from new_set, so a document without a version attribute, or with a root
    // other than "conf", reports version 0.
    set->version = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // The document is not attached in this case, so releasing the returned set does not free it
    // and it stays with the caller. Otherwise the set takes it over.
    if (!root)
        return set;
    if (strcasecmp(reinterpret_cast<const char *>(root->name), "conf") == 0) {
        xmlChar *v = xmlGetProp(root, BAD_CAST "version");
        if (v) {
            // strtol reads leading digits and ignores the rest: "12a" gives 12, and a text without
            // a number gives 0.
            set->version =
                static_cast<int32_t>(strtol(reinterpret_cast<const char *>(v), nullptr, 10));
            // xmlGetProp returns a copy that the caller has to free.
            xmlFree(v);
        }
    }
    attach(set, 0, doc, root);
    return set;
}

/* ---- Releasing ---- */

int zv_uac_release_conf_file_set(zv_uac_conf_file_set_t *set) {
    return release_set(set, true);
}

// For callers that keep the documents: the set's decoration is removed and the set released, but
// the trees live on and must be freed by whoever holds them.
int zv_uac_release_conf_file_set_keep_docs(zv_uac_conf_file_set_t *set) {
    return release_set(set, false);
}

// Frees the array alone; the nodes in it belong to the documents of the set.
void zv_uac_release_conf_node(zv_uac_node_array_t array) {
    free(array);
}

void zv_uac_release_memory(void *ptr) {
    free(ptr);
}

/* ---- Accessors ---- */

xmlNodePtr *zv_uac_conf_file_set_get_root_set(zv_uac_conf_file_set_t *set) {
    // Returns the set's own array, not a copy, so it is valid until the set is released.
    return set ? set->root_elements : nullptr;
}

xmlNodePtr zv_uac_conf_file_set_get_root_node(zv_uac_conf_file_set_t *set) {
    // Slot 0 holds the main file or, when there was none, the first conf.d file that loaded.
    return set ? set->root_elements[0] : nullptr;
}

xmlDocPtr zv_uac_conf_file_set_get_root_doc(zv_uac_conf_file_set_t *set) {
    return set ? set->documents[0] : nullptr;
}

int32_t zv_uac_get_version(zv_uac_conf_file_set_t *set) {
    return set ? set->version : 0;
}

// Registers the function that release_set calls first, with the set and its storage pointer.
void zv_uac_conf_file_set_destructor_set(zv_uac_conf_file_set_t *set,
                                         zv_uac_conf_file_set_release_t fn) {
    if (set)
        set->release_callback = fn;
}

// The set just carries this pointer. Releasing the set does not free it, so that is left to the
// release callback or the caller.
void zv_uac_conf_file_set_storage_set(zv_uac_conf_file_set_t *set, void *storage) {
    if (set)
        set->storage = storage;
}

void *zv_uac_conf_file_set_storage_get(zv_uac_conf_file_set_t *set) {
    return set ? set->storage : nullptr;
}

/* ---- Searching a set ---- */

xmlNodePtr zv_uac_get_first_matching_node(zv_uac_conf_file_set_t *set,
                                          parse_xml_search_handle_t **handle, ...) {
    // Cleared before any return, so the caller never sees a stale handle when the set is null.
    if (handle)
        *handle = nullptr;
    if (!set)
        return nullptr;
    va_list args;
    va_start(args, handle);
    xmlNodePtr n = parse_xml_get_first_matching_node_args(set->root_elements, handle, args, nullptr,
                                                          nullptr, nullptr);
    va_end(args);
    return n;
}

xmlNodePtr zv_uac_get_next_matching_node(parse_xml_search_handle_t *handle) {
    return handle ? parse_xml_get_next_matching_node(handle, nullptr) : nullptr;
}

// Returns a newly allocated array of matching nodes with a null entry at the end, or null when
// nothing matches. The caller frees it with zv_uac_release_conf_node.
zv_uac_node_array_t zv_uac_get_root_node(zv_uac_conf_file_set_t *set, ...) {
    if (!set)
        return nullptr;
    va_list args;
    va_start(args, set);
    parse_xml_search_handle_t *h = nullptr;
    xmlNodePtr n = parse_xml_get_first_matching_node_args(set->root_elements, &h, args, nullptr,
                                                          nullptr, nullptr);
    va_end(args);
    if (!n)
        return nullptr;
    // The extra zeroed element is the terminator, which remains even when ZV_UAC_ROOT_NODE_MAX
    // nodes are stored. Further matches are left out.
    auto *out = static_cast<xmlNodePtr *>(ZV_UAC_CALLOC(
        (ZV_UAC_ROOT_NODE_MAX + 1) * sizeof(xmlNodePtr), "UAC Root node.  Config file unusable"));
    if (out) {
        int count = 0;
        for (; n && count < ZV_UAC_ROOT_NODE_MAX; n = parse_xml_get_next_matching_node(h, nullptr))
            out[count++] = n;
    }
    // Outside the block above, so the search handle is also freed when the array could not be
    // allocated.
    if (h)
        parse_xml_free_node_search_handle(h);
    return out;
}

int uac_token_rooted_path(const char *path, char *out, size_t size) {
    if (!path || !out)
        return -1;
    char work[ZV_PATH_MAX];
    // Works on a copy because the rooting step changes its buffer in place and |path| is const.
    zv_str_ncpy(work, path, sizeof(work));
    if (zv_path_enforce_rootedness(work, sizeof(work)) != 0)
        return -1;
    return zv_path_canonical_path(work, out, size);
}

/* ---- Diagnosis ---- */

int zv_uac_diagnose_bad_conf_file(const char *path, char **text) {
    if (text)
        *text = nullptr;
    if (!path)
        return EINVAL;
    // Bad content is the starting assumption and stands unless the file system gives another
    // cause: stat fails, the path is no regular file, or it cannot be opened.
    int code = ZV_UAC_BAD_CONTENT;
    struct stat st;
    if (stat(path, &st) != 0) {
        code = errno;
    } else if (!S_ISREG(st.st_mode)) {
        code = EINVAL;
    } else {
        // stat succeeds without read permission on the file, so opening it is what reveals EACCES.
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            code = errno;
        else
            close(fd);
    }
    // A caller that passes no |text| wants just the code, so the file is not parsed again for
    // messages.
    if (!text)
        return code;
    switch (code) {
    case ENOENT:
        *text = dup_text("File not found", "Unable to duplicate string \"File not found\"");
        break;
    case EACCES:
        *text = dup_text("Access denied", "Unable to duplicate string \"Access denied\"");
        break;
    case EINVAL:
        *text = dup_text("Not a file", "Unable to duplicate string \"Not a file\"");
        break;
    case ZV_UAC_BAD_CONTENT: {
        auto *messages = static_cast<char *>(ZV_UAC_MALLOC(
            PARSE_XML_ERROR_BUFFER_SIZE, "XML Parse failure string buffer.  There are problems in "
                                         "the XML file, but they will not be described."));
        auto *out = static_cast<char *>(ZV_UAC_MALLOC(
            ZV_UAC_DIAGNOSIS_SIZE, "XML Parse failure string buffer.  There are problems in the "
                                   "XML file, but they will not be described."));
        // Both buffers are needed. If either allocation failed, |*text| stays null and the code is
        // still returned.
        if (messages && out) {
            messages[0] = '\0';
            parse_xml_append_errors(path, messages);
            out[0] = '\0';
            zv_str_printf_to(out, ZV_UAC_DIAGNOSIS_SIZE, nullptr, "Invalid XML:%s", messages);
            *text = out;
            // Ownership has passed to |*text|; clearing the local makes the free below do nothing.
            // The caller releases the text.
            out = nullptr;
        }
        free(messages);
        free(out);
        break;
    }
    default:
        *text = dup_text("Unknown error", "Unable to duplicate string \"Unknown error\"");
        break;
    }
    return code;
}
