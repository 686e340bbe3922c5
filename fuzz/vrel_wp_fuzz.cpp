// Fuzz target: wire paths a peer sends to a receiver (vrel_wp.h). The first
// byte picks the receiver's action (0..3), the rest is the wire path. Any
// path that is accepted must lie inside the destination it was placed under.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "parse_config_options_docroot.h"
#include "uac_object.h"
#include "uac.h"
#include "vrel_wp.h"
#include "zv_path.h"
#include "zvcontainers.h"

namespace {

// The docroot is a folder that does not exist, so no link can be met.
const char kConf[] = "<CONF version=\"2\"><file_system><access><paths><path>"
                     "<absolute>/nonexistent-zv-fuzz-root</absolute><show_as>/</show_as>"
                     "</path></paths></access></file_system></CONF>";

// The docroot list, built once; what it was built from is released when the
// process ends, after the list.
struct Docroots {
    zv_uac_conf_file_set_t *set = nullptr;
    zv_binary_tree_t *vars = nullptr;
    zv_uac_docroot_option_set_t *list = nullptr;
    Docroots() {
        zv_uac_initialize();
        set = zv_uac_load_single_conf_file_ex(kConf, ZV_UAC_LOAD_NO_CONF_D);
        zv_binary_tree_create_string_key_char_ptr_payload(&vars);
        if (set != nullptr && vars != nullptr)
            list = create_object_zv_uac_docroot_option_set_list_from_user_node(
                nullptr, zv_uac_conf_file_set_get_root_set(set), vars, nullptr);
    }
    ~Docroots() {
        if (list != nullptr)
            object_destroy(list);
        if (set != nullptr)
            zv_uac_release_conf_file_set(set);
        if (vars != nullptr)
            zv_binary_tree_destroy(vars, nullptr);
        zv_uac_deinitialize();
    }
};

zv_uac_docroot_option_set_t *docroots() {
    static Docroots d;
    return d.list;
}

bool inside(const char *base, const char *path) {
    char b[ZV_PATH_MAX];
    char p[ZV_PATH_MAX];
    if (zv_path_canonical_path(base, b, sizeof(b)) != 0 ||
        zv_path_canonical_path(path, p, sizeof(p)) != 0)
        return false;
    size_t n = strlen(b);
    return strncmp(p, b, n) == 0 && (p[n] == '\0' || p[n] == '/');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !docroots())
        return 0;
    std::string wire(reinterpret_cast<const char *>(data + 1), size - 1);
    vrel_session_path_context_t ctx = {};
    ctx.docroots = docroots();
    ctx.action = data[0] % 4;
    strcpy(ctx.dst, ctx.action == VREL_WP_REPLACE_DST_FILE ? "/in/new.txt" : "/in/dir");
    strcpy(ctx.parent, ctx.action == VREL_WP_REPLACE_DST_FILE ? "/in" : "/in/dir");
    strcpy(ctx.effective_dst, ctx.action == VREL_WP_REPLACE_DST_FILE ? "/in" : "/in/dir");
    char out[VREL_WP_PATH_SIZE];
    if (vrel_wire_to_destination_path(&ctx, wire.c_str(), out, sizeof(out)) == 0 &&
        !inside(ctx.dst, out))
        abort();
    return 0;
}
