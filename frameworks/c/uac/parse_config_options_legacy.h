/*
 * parse_config_options_legacy.h - the option sets of the version-1,
 * attribute-style configuration.
 *
 * In that form a few upper-case elements stand directly below the root
 * element of each document and every setting is one of their attributes:
 *
 *   <CONF version="1">
 *     <VREL BindUdpPort="33001" Exclude="*.tmp"/>
 *     <VREL_AUTH AuthorizationRequired="yes"/>
 *     <VLINK ID="1" CapacityIn="100000"/>
 *   </CONF>
 *
 * conf_V1 reads the attributes of VREL, VREL_AUTH, CENTRAL, DATABASE and
 * WEB; vlink_V1 reads the attributes of the top-level VLINK elements. Every
 * conf_V1 set owns one vlink_V1 set built from the same file set.
 *
 * Everything is kept as the trimmed text of the attribute, without
 * conversion (ports, rates, modes and sizes stay text), apart from one
 * boolean (VREL_AUTH_AuthorizationRequired) and one string list
 * (VREL_Exclude: the Exclude attribute of VREL as its one item). Absent
 * attributes leave NULL (0 for the boolean). Each option takes its value
 * from the best-fitting matching element, the first one when scores tie.
 *
 * Both classes are generated from the option-set template
 * (parse_config_options.h); every description text is "0". Nothing inside
 * the library builds these sets: they serve an embedding application that
 * still reads old configurations.
 *
 * DATABASE_Password is a secret held in clear as read: never log it.
 *
 * Concurrency: none inside; callers serialise configuration work.
 */
#ifndef PARSE_CONFIG_OPTIONS_LEGACY_H
#define PARSE_CONFIG_OPTIONS_LEGACY_H

#include "parse_config_options.h"
#include "uac_tag_index.h"

/*
 * Options of conf_V1 in declaration order:
 * OPT(name, type, path, default, format text, description).
 */
#define ZV_UAC_CONF_V1_OPTIONS(OPT)                                                                \
    OPT(VREL_AUTH_AuthorizationRequired, boolean, "VREL_AUTH/@AuthorizationRequired", "0", NULL,   \
        "0")                                                                                       \
    OPT(VREL_AUTH_AuthorizationURL, trimmed_char_ptr, "VREL_AUTH/@AuthorizationURL", NULL, NULL,   \
        "0")                                                                                       \
    OPT(VREL_AUTH_AuthorizationSOAPAction, trimmed_char_ptr, "VREL_AUTH/@AuthorizationSOAPAction", \
        NULL, NULL, "0")                                                                           \
    OPT(VREL_AUTH_TargetRateCapPerFlow, trimmed_char_ptr, "VREL_AUTH/@TargetRateCapPerFlow", NULL, \
        NULL, "0")                                                                                 \
    OPT(VREL_AUTH_MinRateCapPerFlow, trimmed_char_ptr, "VREL_AUTH/@MinRateCapPerFlow", NULL, NULL, \
        "0")                                                                                       \
    OPT(VREL_AUTH_AllowedCipher, trimmed_char_ptr, "VREL_AUTH/@AllowedCipher", NULL, NULL, "0")    \
    OPT(CENTRAL_HttpPort, trimmed_char_ptr, "CENTRAL/@HttpPort", NULL, NULL, "0")                  \
    OPT(CENTRAL_HttpAddress, trimmed_char_ptr, "CENTRAL/@HttpAddress", NULL, NULL, "0")            \
    OPT(DATABASE_Adapter, trimmed_char_ptr, "DATABASE/@Adapter", NULL, NULL, "0")                  \
    OPT(DATABASE_Server, trimmed_char_ptr, "DATABASE/@Server", NULL, NULL, "0")                    \
    OPT(DATABASE_Port, trimmed_char_ptr, "DATABASE/@Port", NULL, NULL, "0")                        \
    OPT(DATABASE_User, trimmed_char_ptr, "DATABASE/@User", NULL, NULL, "0")                        \
    OPT(DATABASE_Password, trimmed_char_ptr, "DATABASE/@Password", NULL, NULL, "0")                \
    OPT(DATABASE_DatabaseName, trimmed_char_ptr, "DATABASE/@DatabaseName", NULL, NULL, "0")        \
    OPT(DATABASE_ExitOnDatabaseError, trimmed_char_ptr, "DATABASE/@ExitOnDatabaseError", NULL,     \
        NULL, "0")                                                                                 \
    OPT(DATABASE_Threads, trimmed_char_ptr, "DATABASE/@Threads", NULL, NULL, "0")                  \
    OPT(DATABASE_SessionProgress, trimmed_char_ptr, "DATABASE/@SessionProgress", NULL, NULL, "0")  \
    OPT(DATABASE_SessionProgressInterval, trimmed_char_ptr, "DATABASE/@SessionProgressInterval",   \
        NULL, NULL, "0")                                                                           \
    OPT(DATABASE_FileEvents, trimmed_char_ptr, "DATABASE/@FileEvents", NULL, NULL, "0")            \
    OPT(DATABASE_FileProgress, trimmed_char_ptr, "DATABASE/@FileProgress", NULL, NULL, "0")        \
    OPT(DATABASE_FileProgressInterval, trimmed_char_ptr, "DATABASE/@FileProgressInterval", NULL,   \
        NULL, "0")                                                                                 \
    OPT(DATABASE_FilesPerSession, trimmed_char_ptr, "DATABASE/@FilesPerSession", NULL, NULL, "0")  \
    OPT(DATABASE_IgnoreEmptyFiles, trimmed_char_ptr, "DATABASE/@IgnoreEmptyFiles", NULL, NULL,     \
        "0")                                                                                       \
    OPT(DATABASE_IgnoreSkippedFiles, trimmed_char_ptr, "DATABASE/@IgnoreSkippedFiles", NULL, NULL, \
        "0")                                                                                       \
    OPT(DATABASE_IgnoreNoTransferFiles, trimmed_char_ptr, "DATABASE/@IgnoreNoTransferFiles", NULL, \
        NULL, "0")                                                                                 \
    OPT(DATABASE_RateEvents, trimmed_char_ptr, "DATABASE/@RateEvents", NULL, NULL, "0")            \
    OPT(VREL_BindIpAddress, trimmed_char_ptr, "VREL/@BindIpAddress", NULL, NULL, "0")              \
    OPT(VREL_BindUdpPort, trimmed_char_ptr, "VREL/@BindUdpPort", NULL, NULL, "0")                  \
    OPT(VREL_LogStatsInterval, trimmed_char_ptr, "VREL/@LogStatsInterval", NULL, NULL, "0")        \
    OPT(VREL_SessiniOptimization, trimmed_char_ptr, "VREL/@SessiniOptimization", NULL, NULL, "0")  \
    OPT(VREL_DisableBatching, trimmed_char_ptr, "VREL/@DisableBatching", NULL, NULL, "0")          \
    OPT(VREL_FileCreateMode, trimmed_char_ptr, "VREL/@FileCreateMode", NULL, NULL, "0")            \
    OPT(VREL_FileCreateGrantMask, trimmed_char_ptr, "VREL/@FileCreateGrantMask", NULL, NULL, "0")  \
    OPT(VREL_DirectoryCreateMode, trimmed_char_ptr, "VREL/@DirectoryCreateMode", NULL, NULL, "0")  \
    OPT(VREL_DirectoryCreateGrantMask, trimmed_char_ptr, "VREL/@DirectoryCreateGrantMask", NULL,   \
        NULL, "0")                                                                                 \
    OPT(VREL_ReadBlockSize, trimmed_char_ptr, "VREL/@ReadBlockSize", NULL, NULL, "0")              \
    OPT(VREL_WriteBlockSize, trimmed_char_ptr, "VREL/@WriteBlockSize", NULL, NULL, "0")            \
    OPT(VREL_MaxSockBuffer, trimmed_char_ptr, "VREL/@MaxSockBuffer", NULL, NULL, "0")              \
    OPT(VREL_MinSockBuffer, trimmed_char_ptr, "VREL/@MinSockBuffer", NULL, NULL, "0")              \
    OPT(VREL_Exclude, string_list, "VREL", NULL, ZV_UAC_TAG_FORMAT(PHCN_ATTR_Exclude), "0")        \
    OPT(VREL_ResumeSuffix, trimmed_char_ptr, "VREL/@ResumeSuffix", NULL, NULL, "0")                \
    OPT(VREL_UseFileCache, trimmed_char_ptr, "VREL/@UseFileCache", NULL, NULL, "0")                \
    OPT(VREL_MaxFileCacheBuffer, trimmed_char_ptr, "VREL/@MaxFileCacheBuffer", NULL, NULL, "0")    \
    OPT(VREL_PreserveAttributes, trimmed_char_ptr, "VREL/@PreserveAttributes", NULL, NULL, "0")    \
    OPT(VREL_Overwrite, trimmed_char_ptr, "VREL/@Overwrite", NULL, NULL, "0")                      \
    OPT(VREL_FileManifest, trimmed_char_ptr, "VREL/@FileManifest", NULL, NULL, "0")                \
    OPT(VREL_FileManifestPath, trimmed_char_ptr, "VREL/@FileManifestPath", NULL, NULL, "0")        \
    OPT(VREL_PreCalculateJobSize, trimmed_char_ptr, "VREL/@PreCalculateJobSize", NULL, NULL, "0")  \
    OPT(WEB_SshPort, trimmed_char_ptr, "WEB/@SshPort", NULL, NULL, "0")                            \
    OPT(WEB_UdpPort, trimmed_char_ptr, "WEB/@UdpPort", NULL, NULL, "0")                            \
    OPT(WEB_Policy, trimmed_char_ptr, "WEB/@Policy", NULL, NULL, "0")                              \
    OPT(WEB_BandwidthCap, trimmed_char_ptr, "WEB/@BandwidthCap", NULL, NULL, "0")                  \
    OPT(WEB_MinRate, trimmed_char_ptr, "WEB/@MinRate", NULL, NULL, "0")                            \
    OPT(WEB_LockPolicy, trimmed_char_ptr, "WEB/@LockPolicy", NULL, NULL, "0")                      \
    OPT(WEB_LockTargetRate, trimmed_char_ptr, "WEB/@LockTargetRate", NULL, NULL, "0")              \
    OPT(WEB_LockMinRate, trimmed_char_ptr, "WEB/@LockMinRate", NULL, NULL, "0")                    \
    OPT(WEB_PathMTU, trimmed_char_ptr, "WEB/@PathMTU", NULL, NULL, "0")                            \
    OPT(WEB_DetectBW, trimmed_char_ptr, "WEB/@DetectBW", NULL, NULL, "0")                          \
    OPT(WEB_TargetRate, trimmed_char_ptr, "WEB/@TargetRate", NULL, NULL, "0")                      \
    OPT(WEB_Encryption, trimmed_char_ptr, "WEB/@Encryption", NULL, NULL, "0")                      \
    OPT(WEB_HttpFallback, trimmed_char_ptr, "WEB/@HttpFallback", NULL, NULL, "0")                  \
    OPT(WEB_HttpFallbackPort, trimmed_char_ptr, "WEB/@HttpFallbackPort", NULL, NULL, "0")          \
    OPT(WEB_HttpsFallbackPort, trimmed_char_ptr, "WEB/@HttpsFallbackPort", NULL, NULL, "0")        \
    OPT(WEB_ZevoraServer, trimmed_char_ptr, "WEB/@ZevoraServer", NULL, NULL, "0")                  \
    OPT(WEB_Version, trimmed_char_ptr, "WEB/@Version", NULL, NULL, "0")                            \
    OPT(WEB_LinkCapacity, trimmed_char_ptr, "WEB/@LinkCapacity", NULL, NULL, "0")

/* Options of vlink_V1 in declaration order: attributes of one VLINK element. */
#define ZV_UAC_VLINK_V1_OPTIONS(OPT)                                                               \
    OPT(ID, trimmed_char_ptr, "@ID", NULL, NULL, "0")                                              \
    OPT(UpDown, trimmed_char_ptr, "@UpDown", NULL, NULL, "0")                                      \
    OPT(CapacityIn, trimmed_char_ptr, "@CapacityIn", NULL, NULL, "0")                              \
    OPT(CapacityOut, trimmed_char_ptr, "@CapacityOut", NULL, NULL, "0")                            \
    OPT(IF_ADDRESS, trimmed_char_ptr, "@IF_ADDRESS", NULL, NULL, "0")                              \
    OPT(MCAST_ADDRESS, trimmed_char_ptr, "@MCAST_ADDRESS", NULL, NULL, "0")                        \
    OPT(On, trimmed_char_ptr, "@On", NULL, NULL, "0")                                              \
    OPT(InboundAggregateCapKbps, trimmed_char_ptr, "@InboundAggregateCapKbps", NULL, NULL, "0")    \
    OPT(OutboundAggregateCapKbps, trimmed_char_ptr, "@OutboundAggregateCapKbps", NULL, NULL, "0")  \
    OPT(McastInterfaceAddress, trimmed_char_ptr, "@McastInterfaceAddress", NULL, NULL, "0")        \
    OPT(McastGroupAddress, trimmed_char_ptr, "@McastGroupAddress", NULL, NULL, "0")                \
    OPT(TargetQueue, trimmed_char_ptr, "@TargetQueue", NULL, NULL, "0")                            \
    OPT(MinQueue, trimmed_char_ptr, "@MinQueue", NULL, NULL, "0")                                  \
    OPT(TightnessIn, trimmed_char_ptr, "@TightnessIn", NULL, NULL, "0")                            \
    OPT(TightnessOut, trimmed_char_ptr, "@TightnessOut", NULL, NULL, "0")                          \
    OPT(QB_OVER_QMAX, trimmed_char_ptr, "@QB_OVER_QMAX", NULL, NULL, "0")

ZV_BEGIN_DECLS

/*
 * The VLINK settings (class "vlink_V1", mask 0x1000): the base fields, one
 * trimmed text per attribute of the option list above (NULL when absent),
 * then the template's bookkeeping. One set of values, read from the VLINK
 * element the template's reader selects, not one per element.
 */
typedef struct zv_uac_vlink_V1_option_set {
    zv_uac_base_option_set_t base;
    ZV_UAC_VLINK_V1_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_VLINK_V1_OPTIONS)
} zv_uac_vlink_V1_option_set_t;

/*
 * The version-1 settings (class "conf_V1", mask 0x800): the base fields,
 * the owned VLINK set, the option values of the list above (the boolean
 * as int32_t 0 or 1, the texts as owned char pointers or NULL, VREL_Exclude
 * as an owned string-list block or NULL), then the template's bookkeeping.
 */
typedef struct zv_uac_conf_V1_option_set {
    zv_uac_base_option_set_t base;
    zv_uac_vlink_V1_option_set_t *vlinks; /* VLINK settings of the same file set (owned), or NULL */
    ZV_UAC_CONF_V1_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_CONF_V1_OPTIONS)
} zv_uac_conf_V1_option_set_t;

/*
 * The class tables. Slots that differ from the other option sets:
 * cross-validation (slot 15) and finalize (slot 20) do nothing and return
 * 0; duplicate (slot 17) copies every value, the owned vlinks set of a
 * conf_V1 set included, through a temporary configuration in the
 * attribute form (the element form of serialisation, slot 6, cannot hold
 * attributes and leaves these options out); the copy refers to no element
 * and keeps which options were set; NULL when memory runs out or the copy
 * exceeds ZV_UAC_DUPLICATE_BUFFER_SIZE. Overriding a conf_V1 option never
 * rebuilds its vlinks set.
 */
extern zv_uac_option_set_vftbl_t object_zv_uac_conf_V1_option_set_vftbl;
extern zv_uac_option_set_vftbl_t object_zv_uac_vlink_V1_option_set_vftbl;

/*
 * Reads the version-1 settings from the root elements of every document of
 * |set| (at most 100) into |object|, or into a new zeroed record when
 * |object| is NULL, and builds its vlinks set from the same |set|. A NULL
 * |set| gives a set of defaults (all NULL or 0) whose vlinks set holds
 * defaults as well. A text that is no boolean word in
 * VREL_AUTH_AuthorizationRequired keeps 0 and adds the boolean warning
 * (EUACPARSE) to the set's warnings; nothing else is converted, so nothing
 * else warns. When the vlinks set cannot be allocated, vlinks stays NULL
 * and the set is still returned.
 * Returns the set, ended with object_destroy (which also ends vlinks), or
 * NULL when the record cannot be allocated.
 */
zv_uac_conf_V1_option_set_t *
create_object_zv_uac_conf_V1_option_set(zv_uac_conf_V1_option_set_t *object,
                                        zv_uac_conf_file_set_t *set);

/*
 * Reads the VLINK settings from the VLINK elements directly below the root
 * elements of |set| into |object|, or into a new zeroed record when
 * |object| is NULL. A NULL |set|, or one without VLINK elements, gives
 * every value NULL. Returns the set (object_destroy), or NULL when the
 * record cannot be allocated.
 */
zv_uac_vlink_V1_option_set_t *
create_object_zv_uac_vlink_V1_option_set(zv_uac_vlink_V1_option_set_t *object,
                                         zv_uac_conf_file_set_t *set);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_LEGACY_H */
