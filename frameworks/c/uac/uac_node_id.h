/*
 * uac_node_id.h - the node and cluster identity files.
 *
 * A transfer node is identified by the node_id and cluster_id options of
 * the server option set. When the configuration does not define them they
 * are created once, as new random UUIDs, and kept in
 *   <root>/etc/conf.d/node_id.conf     entity 0
 *   <root>/etc/conf.d/cluster_id.conf  entity 1
 * each holding the single line (no final line break)
 *   <CONF version="2"><server><TAG>VALUE</TAG></server></CONF>
 * so that every later start finds the same identity. A file is written
 * whole under a temporary name and linked into place only when no other
 * process created it meanwhile; it is never rewritten. Files are created
 * with mode 0640 (never world-readable). A value configured in the main
 * file or an earlier conf.d file takes precedence.
 *
 * The file set passed in is changed (a document is added): no search of
 * that set may run meanwhile; for the shared master set, hold the
 * configuration lock (uac_cache.h).
 */
#ifndef UAC_NODE_ID_H
#define UAC_NODE_ID_H

#include <stddef.h>

#include "uac.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Entity numbers. */
#define ZV_UAC_ENTITY_NODE_ID 0
#define ZV_UAC_ENTITY_CLUSTER_ID 1

/* One identity entity. */
typedef struct zv_uac_entity_entry {
    const char *file;      /* path below the product root */
    const char *temp_file; /* prefix of the temporary file's path below the root */
    const char *tag;       /* element name (and server option) holding the value */
} zv_uac_entity_entry_t;

/* The entity table, indexed by entity number (two rows). */
extern const zv_uac_entity_entry_t g_entity_entries[2];

/*
 * Reads the value of |entity| into |out| (|size| bytes): when the entity's
 * file exists under |root| it is added to |set| as a further document; then
 * a server option set is read from |set| and its node_id (entity 0) or
 * cluster_id (entity 1) copied. No value, or another entity number, gives
 * the empty text.
 * Returns 0; EINVAL when the path does not fit 2048 bytes, the server set
 * cannot be created, or |root| or |out| is NULL or |size| is 0; EBUFFER
 * when the value does not fit |out| (|out| then holds the empty text).
 */
ZV_EXPORT int zv_uac_get_entity(const char *root, int entity, char *out, size_t size,
                                zv_uac_conf_file_set_t *set);

/*
 * As zv_uac_get_entity; when no value is found, first creates
 * <root>/etc/conf.d (mode 0775, with parents) and the entity's identity file
 * holding a new UUID (unless another process created it meanwhile, which is
 * then kept), and reads again.
 * Returns 0 with a non-empty value in |out|; the errors of
 * zv_uac_get_entity; the system error of creating the folder or writing the
 * file; EINVAL when the value is still empty (e.g. an entity number other
 * than 0 and 1, or a configuration whose version does not admit the file).
 */
ZV_EXPORT int zv_uac_load_entity(const char *root, int entity, char *out, size_t size,
                                 zv_uac_conf_file_set_t *set);

ZV_END_DECLS

#endif /* UAC_NODE_ID_H */
