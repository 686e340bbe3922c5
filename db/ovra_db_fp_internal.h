/*
 * ovra_db_fp_internal.h - key names and rules shared by the file
 * database's modules (ovra_db_fp*.cpp). C++ only.
 */
#ifndef OVRA_DB_FP_INTERNAL_H
#define OVRA_DB_FP_INTERNAL_H

#include <string>
#include <string_view>

#include "ovra_db_fp.h"
#include "ovra_db_internal.h"

namespace ovradb::fp {

inline std::string summary_key(std::string_view t, std::string_view id) {
    return key("ffs", {t, id});
}
inline std::string sort_name_key(std::string_view t, std::string_view id) {
    return key("ffn:{c}", {t, id});
}
inline std::string files_key(std::string_view t, std::string_view parent) {
    return key("file:files:{zset}", {t, parent});
}
inline std::string fnid_set_key(std::string_view t) {
    return key("file:fnid:{zset}", {t});
}
inline std::string fnid_counter_key(std::string_view t) {
    return key("file:fnid:incr", {t});
}
inline std::string caches_key(std::string_view t, std::string_view folder) {
    return key("file:caches:{zset}", {t, folder});
}
inline std::string file_perms_key(std::string_view t, std::string_view id) {
    return key("perm:fnid:pnid:{zset}", {t, id});
}
inline std::string mstore_counter_key(std::string_view t) {
    return key("fp:mstore:incr", {t});
}

/* True for NULL, "" and "(NULL)": no parent id. */
bool no_id(const char *id);

/*
 * The name rules: |*out| is |name| with one trailing "/" dropped (when
 * longer than one character); with a parent id it must be a legal file
 * name, without one it must be "/". EINVAL otherwise; ENAMETOOLONG past
 * OVRA_DB_FP_PATH_MAX.
 */
int name_rules(const char *parent, const char *name, std::string *out);

/*
 * |path| with one trailing "/" dropped (when longer than one character),
 * checked to be a legal rooted full path. EINVAL otherwise; ENAMETOOLONG
 * past OVRA_DB_FP_PATH_MAX.
 */
int rooted_path(const char *path, std::string *out);

/* |dir| and |name| joined with one "/". ENAMETOOLONG past OVRA_DB_FP_PATH_MAX. */
int join(const std::string &dir, const std::string &name, std::string *out);

/* The directory part of a rooted path ("/" for "/a"). */
std::string dirname_of(const std::string &path);

/* The last component of a path. */
std::string basename_of(const std::string &path);

/* The name an entry is shown and sorted by: a link file's link name, else |name|. */
std::string display_name(const std::string &name, int type);

/* The record's texts filled from the values; ENOMEM. */
int fill_file(ovra_db_fp_file_t *out, const std::string &id, const std::string &name,
              const std::string &path, uint64_t size, int type, int64_t mtime,
              const std::string &target_nid, const std::string &target_node_nid);

/* The user's resume suffix (may be empty). EINVAL when the user option set is missing. */
int resume_suffix(const char *user, std::string *out);

/* files_cache_ttl in seconds. EINVAL when the server option set is missing. */
int cache_ttl(int64_t *seconds);

} // namespace ovradb::fp

#endif /* OVRA_DB_FP_INTERNAL_H */
