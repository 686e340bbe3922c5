/*
 * Looks up the node or cluster identity in the configuration and, on request, creates one that
 * persists under the root directory. A lookup loads the identity's file into the configuration set
 * if it exists, builds a server option object from that set and copies the value out. The creating
 * call starts with such a lookup; only when it yields an empty text and no file exists does it
 * write a new UUID as a small XML document. It then repeats the lookup, so callers receive what
 * the configuration holds, not the text just generated.
 */
#include "uac_node_id.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parse_config_options_server.h"
#include "zv_dir.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

extern "C" const zv_uac_entity_entry_t g_entity_entries[2] = {
    {"etc/conf.d/node_id.conf", "etc/conf.d/node_id.conf.tmp", "node_id"},
    {"etc/conf.d/cluster_id.conf", "etc/conf.d/cluster_id.conf.tmp", "cluster_id"},
};

namespace {

constexpr size_t kPathSize = 2048;
/* Identity files are not for other users to read. */
constexpr mode_t kEntityFileMode = 0640;

int build_path(const char *root, const char *rel, char *out) {
    size_t pos = 0;
    out[0] = '\0';
    if (zv_str_printf_to(out, kPathSize, &pos, "%s/%s", root, rel) != 0)
        return EINVAL;
    return 0;
}

bool valid_entity(int entity) {
    return entity == ZV_UAC_ENTITY_NODE_ID || entity == ZV_UAC_ENTITY_CLUSTER_ID;
}

int write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        // write() may take fewer bytes than asked: if 60 of 100 are accepted, the next round sends
        // the remaining 40 from data + 60.
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

/*
 * Writes |text| into a fresh temporary file beside |path| and links it into
 * place. link() refuses an existing target, so a file another process
 * created in the meantime is kept whole, and a half-written file is never
 * visible under the final name.
 */
int create_entity_file(const char *root, int entity, const char *path, const char *text) {
    char tmp[kPathSize];
    // mkostemp replaces the six X characters with a unique suffix, so concurrent creators get
    // separate files. Staying in the target's directory matters too, as link() cannot cross file
    // systems.
    if (build_path(root, g_entity_entries[entity].temp_file, tmp) ||
        zv_str_ncat(tmp, ".XXXXXX", sizeof tmp) != 0)
        return EINVAL;
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        int rc = errno;
        zv_err("Unable to create identity file %s: %s", tmp, strerror(rc));
        return rc;
    }
    int rc = 0;
    // mkostemp creates the file with mode 0600; fchmod then sets the exact mode, unaffected by the
    // umask.
    if (fchmod(fd, kEntityFileMode) != 0)
        rc = errno;
    if (!rc)
        rc = write_all(fd, text, strlen(text));
    // The content is flushed before link() publishes the name.
    if (!rc && fsync(fd) != 0)
        rc = errno;
    // The descriptor is closed on failure too, and the earliest error is the one kept.
    if (close(fd) != 0 && !rc)
        rc = errno;
    if (!rc && link(tmp, path) != 0) {
        rc = errno;
        // Losing the race counts as success, since the caller reads the identity back from
        // whichever file is in place.
        if (rc == EEXIST) {
            zv_log("Identity file %s appeared meanwhile; keeping it", path);
            rc = 0;
        }
    }
    if (rc)
        zv_err("Unable to write identity file %s: %s", path, strerror(rc));
    if (unlink(tmp) != 0 && errno != ENOENT && !rc)
        zv_log("Unable to remove temporary identity file %s: %s", tmp, strerror(errno));
    return rc;
}

} // namespace

extern "C" {

int zv_uac_get_entity(const char *root, int entity, char *out, size_t size,
                      zv_uac_conf_file_set_t *set) {
    if (!root || !out || size == 0)
        return EINVAL;
    out[0] = '\0';
    // An unknown entity skips the file and leaves the value null, ending with an empty text.
    if (valid_entity(entity)) {
        char path[kPathSize];
        if (build_path(root, g_entity_entries[entity].file, path))
            return EINVAL;
        struct stat st;
        if (stat(path, &st) == 0)
            zv_uac_load_additional_conf_file(path, set, 0);
    }
    zv_uac_server_option_set_t *server = create_object_zv_uac_server_option_set(nullptr, set);
    if (!server)
        return EINVAL;
    const char *value = nullptr;
    if (entity == ZV_UAC_ENTITY_NODE_ID)
        value = server->node_id;
    else if (entity == ZV_UAC_ENTITY_CLUSTER_ID)
        value = server->cluster_id;
    int rc = 0;
    // A value that does not fit is reported as EBUFFER with an empty text, not a shortened
    // identity.
    if (value && zv_str_ncpy(out, value, size) != 0) {
        out[0] = '\0';
        rc = EBUFFER;
    }
    object_destroy(server);
    return rc;
}

int zv_uac_load_entity(const char *root, int entity, char *out, size_t size,
                       zv_uac_conf_file_set_t *set) {
    int rc = zv_uac_get_entity(root, entity, out, size, set);
    if (rc)
        return rc;
    if (out[0])
        return 0;
    if (!valid_entity(entity))
        return EINVAL;

    char dir[kPathSize];
    if (build_path(root, "etc/conf.d", dir))
        return EINVAL;
    rc = zv_dir_create(dir, 0775, 1);
    if (rc)
        return rc;
    char path[kPathSize];
    if (build_path(root, g_entity_entries[entity].file, path))
        return EINVAL;
    struct stat st;
    // An existing file that supplied no value is never overwritten; the call then ends in EINVAL
    // below.
    if (stat(path, &st) != 0) {
        zv_uuid_t uuid;
        // The usual UUID text has 36 characters, 37 bytes with the terminator.
        char text[40];
        rc = zv_uuid_init(uuid);
        if (!rc)
            rc = zv_uuid_string(uuid, text);
        if (rc)
            return rc;
        const char *tag = g_entity_entries[entity].tag;
        char content[256];
        size_t pos = 0;
        content[0] = '\0';
        if (zv_str_printf_to(content, sizeof content, &pos,
                             "<CONF version=\"2\"><server><%s>%s</%s></server></CONF>", tag, text,
                             tag) != 0)
            return EINVAL;
        rc = create_entity_file(root, entity, path, content);
        if (rc)
            return rc;
    }
    rc = zv_uac_get_entity(root, entity, out, size, set);
    if (rc)
        return rc;
    return out[0] ? 0 : EINVAL;
}

} // extern "C"
