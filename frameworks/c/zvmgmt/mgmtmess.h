/*
 * mgmtmess.h - management messages: the record, the command, field and
 * error tables, and the readers, writers and parsers of the text form.
 *
 * Management messages are the text records that a transfer engine exchanges
 * with local management programs over the management channel (zvmgmt.h):
 * the engine reports sessions, files, rates and totals; a management program
 * answers queries and sends commands.
 *
 * Text form, one line per item, every line ended by LF:
 *
 *     VRELMGR <version>
 *     Type: <command name>
 *     <field name>: <value>        (zero or more)
 *                                  (an empty line ends the message)
 *
 * Writers emit LF only; readers also accept CR LF. A value is one line: the
 * writers of this library put '?' in place of every CR and LF inside a value
 * (ZV_MGMT_VALUE_LINE_BREAK), so that no value can end its line early and
 * add fields or whole messages of its own. Nothing else in a value is
 * changed, and no reader undoes the replacement. A message is at most
 * ZV_MGMT_MSG_MAX bytes in every buffer of this library.
 *
 * Threads: no function here keeps state besides its arguments; a record, and
 * a context's send buffer, belong to one thread at a time. Scratch buffers of
 * about 10 KiB come from the runtime's autostack, not from the stack.
 */
#ifndef MGMTMESS_H
#define MGMTMESS_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Number of field slots of a record (field indices 0 to 143). */
#define ZV_MGMT_NUM_ARGS 144
/* Size of one slot in bytes; a value holds at most 4095 characters. */
#define ZV_MGMT_VALUE_SIZE 4096
/* Number of commands (codes 0 to 19). */
#define ZV_MGMT_NUM_CMDS 20
/* Upper bound of one message's text in the buffers of this library (bytes). */
#define ZV_MGMT_MSG_MAX 10240
/* Protocol version every writer of the engine uses, and the readers' default. */
#define ZV_MGMT_VERSION 2
/* What the writers put in place of each CR and LF inside a value. */
#define ZV_MGMT_VALUE_LINE_BREAK '?'

/* Commands: index into the command name table. */
typedef enum zv_mgmt_cmd {
    ZV_MGMT_CMD_NOP = 0,                   /* "NOP" */
    ZV_MGMT_CMD_START = 1,                 /* "START": add a path to a persistent session */
    ZV_MGMT_CMD_QUERY = 2,                 /* "QUERY" */
    ZV_MGMT_CMD_QUERYRSP = 3,              /* "QUERYRSP": an answer to a query */
    ZV_MGMT_CMD_STATS = 4,                 /* "STATS": progress of one file */
    ZV_MGMT_CMD_STOP = 5,                  /* "STOP": a file ended (or: stop one path) */
    ZV_MGMT_CMD_ERROR = 6,                 /* "ERROR": a session ended with an error */
    ZV_MGMT_CMD_CANCEL = 7,                /* "CANCEL" */
    ZV_MGMT_CMD_DONE = 8,                  /* "DONE": a session ended well (or: end it) */
    ZV_MGMT_CMD_RATE = 9,                  /* "RATE": change the rates */
    ZV_MGMT_CMD_FILEERROR = 10,            /* "FILEERROR": a file failed */
    ZV_MGMT_CMD_SESSION = 11,              /* "SESSION": a session started */
    ZV_MGMT_CMD_NOTIFICATION = 12,         /* "NOTIFICATION": rates */
    ZV_MGMT_CMD_INIT = 13,                 /* "INIT": a session is being set up */
    ZV_MGMT_CMD_VLINK = 14,                /* "VLINK": reconfigure a virtual link */
    ZV_MGMT_CMD_NOTIFICATION_PRECALC = 15, /* "NOTIFICATION" as well: pre-transfer totals */
    ZV_MGMT_CMD_PUT = 16,                  /* "PUT" */
    ZV_MGMT_CMD_WRITE = 17,                /* "WRITE" */
    ZV_MGMT_CMD_CLOSE = 18,                /* "CLOSE" */
    ZV_MGMT_CMD_SKIP = 19                  /* "SKIP": a skipped file, reported for the record */
} zv_mgmt_cmd_t;

/*
 * The 144 field names in index order. Names are compared case-sensitively
 * and in full. ZV_MGMT_ARG_<name> is the index of each.
 */
/* clang-format off */
#define ZV_MGMT_ARG_LIST(X)                                                                        \
    X(Type)                                                                                        \
    X(File)                                                                                        \
    X(Size)                                                                                        \
    X(Written)                                                                                     \
    X(Bytescont)                                                                                   \
    X(Rate)                                                                                        \
    X(Loss)                                                                                        \
    X(Query)                                                                                       \
    X(Code)                                                                                        \
    X(Password)                                                                                    \
    X(Progress)                                                                                    \
    X(Remaining)                                                                                   \
    X(Elapsed)                                                                                     \
    X(RexInfo)                                                                                     \
    X(BlockInfo)                                                                                   \
    X(DiskInfo)                                                                                    \
    X(RateInfo)                                                                                    \
    X(MinRate)                                                                                     \
    X(Description)                                                                                 \
    X(Elapsedusec)                                                                                 \
    X(ServiceLevel)                                                                                \
    X(SessionId)                                                                                   \
    X(User)                                                                                        \
    X(Host)                                                                                        \
    X(Encryption)                                                                                  \
    X(Adaptive)                                                                                    \
    X(Direction)                                                                                   \
    X(Remote)                                                                                      \
    X(Port)                                                                                        \
    X(UserStr)                                                                                     \
    X(CommandId)                                                                                   \
    X(StartByte)                                                                                   \
    X(EndByte)                                                                                     \
    X(Token)                                                                                       \
    X(Cookie)                                                                                      \
    X(QueryResponse)                                                                               \
    X(Source)                                                                                      \
    X(Destination)                                                                                 \
    X(BWMeasurement)                                                                               \
    X(BWInfo)                                                                                      \
    X(PMTU)                                                                                        \
    X(TransferBytes)                                                                               \
    X(FileBytes)                                                                                   \
    X(Operation)                                                                                   \
    X(Delay)                                                                                       \
    X(PreTransferFiles)                                                                            \
    X(PreTransferDirs)                                                                             \
    X(PreTransferSpecial)                                                                          \
    X(PreTransferFailed)                                                                           \
    X(PartialPreTransferBytes)                                                                     \
    X(PreTransferBytes)                                                                            \
    X(Priority)                                                                                    \
    X(Transport)                                                                                   \
    X(VlinkID)                                                                                     \
    X(VlinkOn)                                                                                     \
    X(VlinkCapIn)                                                                                  \
    X(VlinkCapOut)                                                                                 \
    X(ManifestFile)                                                                                \
    X(ArgScansAttempted)                                                                           \
    X(ArgScansCompleted)                                                                           \
    X(PathScansAttempted)                                                                          \
    X(PathScansFailed)                                                                             \
    X(PathScansIrregular)                                                                          \
    X(PathScansExcluded)                                                                           \
    X(DirScansCompleted)                                                                           \
    X(FileScansCompleted)                                                                          \
    X(DirCreatesAttempted)                                                                         \
    X(DirCreatesFailed)                                                                            \
    X(DirCreatesPassed)                                                                            \
    X(TransfersAttempted)                                                                          \
    X(TransfersFailed)                                                                             \
    X(TransfersPassed)                                                                             \
    X(TransfersSkipped)                                                                            \
    X(FallbackProtocol)                                                                            \
    X(RetryTimeout)                                                                                \
    X(PreTransferExcluded)                                                                         \
    X(XferId)                                                                                      \
    X(XferRetry)                                                                                   \
    X(Tags)                                                                                        \
    X(VrelFileArgIndex)                                                                            \
    X(VrelFileID)                                                                                  \
    X(RateCap)                                                                                     \
    X(MinRateCap)                                                                                  \
    X(PolicyCap)                                                                                   \
    X(PriorityCap)                                                                                 \
    X(RateLock)                                                                                    \
    X(MinRateLock)                                                                                 \
    X(PolicyLock)                                                                                  \
    X(FileChecksum)                                                                                \
    X(ServerHostname)                                                                              \
    X(ServerNodeId)                                                                                \
    X(ClientNodeId)                                                                                \
    X(ServerClusterId)                                                                             \
    X(ClientClusterId)                                                                             \
    X(FileChecksumType)                                                                            \
    X(ServerDocroot)                                                                               \
    X(ClientDocroot)                                                                               \
    X(NodeUser)                                                                                    \
    X(ClientUser)                                                                                  \
    X(SourcePrefix)                                                                                \
    X(RemoteAddress)                                                                               \
    X(TCPPort)                                                                                     \
    X(Cipher)                                                                                      \
    X(ResumePolicy)                                                                                \
    X(CreatePolicy)                                                                                \
    X(ManifestPolicy)                                                                              \
    X(Precalc)                                                                                     \
    X(OverwritePolicy)                                                                             \
    X(RTTAutocorrect)                                                                              \
    X(TimePolicy)                                                                                  \
    X(ManifestPath)                                                                                \
    X(ManifestInprogress)                                                                          \
    X(PartialFiles)                                                                                \
    X(FilesEncrypt)                                                                                \
    X(FilesDecrypt)                                                                                \
    X(DatagramSize)                                                                                \
    X(PrepostCommand)                                                                              \
    X(XoptFlags)                                                                                   \
    X(VLinkVersion)                                                                                \
    X(PeerVLinkVersion)                                                                            \
    X(VLinkLocalEnabled)                                                                           \
    X(VLinkLocalId)                                                                                \
    X(VLinkLocalCL)                                                                                \
    X(VLinkRemoteEnabled)                                                                          \
    X(VLinkRemoteId)                                                                               \
    X(VLRemoteCL)                                                                                  \
    X(DSPipelineDepth)                                                                             \
    X(PeerDSPipelineDepth)                                                                         \
    X(LocalIP)                                                                                     \
    X(SourceBase)                                                                                  \
    X(ReadBlockSize)                                                                               \
    X(WriteBlockSize)                                                                              \
    X(ClusterNumNodes)                                                                             \
    X(ClusterNodeId)                                                                               \
    X(MoveRange)                                                                                   \
    X(MoveRangeLow)                                                                                \
    X(MoveRangeHigh)                                                                               \
    X(Keepalive)                                                                                   \
    X(TestLogin)                                                                                   \
    X(UseProxy)                                                                                    \
    X(ProxyIP)                                                                                     \
    X(RateControlAlgorithm)                                                                        \
    X(ClientMacAddress)                                                                            \
    X(Offset)
/* clang-format on */

/* Fields: index into the field name table and into the slots of a record. */
typedef enum zv_mgmt_arg {
#define ZV_MGMT_ARG_ENUM(name) ZV_MGMT_ARG_##name,
    ZV_MGMT_ARG_LIST(ZV_MGMT_ARG_ENUM)
#undef ZV_MGMT_ARG_ENUM
        ZV_MGMT_ARG_END /* 144: ends a field list of zv_mgmt_message_contents */
} zv_mgmt_arg_t;

/* Management error codes carried in the Code field (texts: zv_mgmt_err2str). */
typedef enum zv_mgmt_err {
    ZV_MGMT_ERR_NONE = 0,
    ZV_MGMT_ERR_VREL = 1,
    ZV_MGMT_ERR_ZVCP = 2,
    ZV_MGMT_ERR_AMBIGUOUS_TARGET = 3,
    ZV_MGMT_ERR_NOENT = 4,
    ZV_MGMT_ERR_PERMISSION = 5,
    ZV_MGMT_ERR_TARGET_NOT_DIR = 6,
    ZV_MGMT_ERR_EXPECTED_FILE = 7,
    ZV_MGMT_ERR_USAGE = 8,
    ZV_MGMT_ERR_INTERNAL = 11,
    ZV_MGMT_ERR_SSH_CONNECT = 12,
    ZV_MGMT_ERR_SSH_TIMEOUT = 13,
    ZV_MGMT_ERR_UDP_CONNECT = 14,
    ZV_MGMT_ERR_UDP_TIMEOUT = 15,
    ZV_MGMT_ERR_CONNECTION_LOST = 16,
    ZV_MGMT_ERR_NO_FEEDBACK = 17,
    ZV_MGMT_ERR_NO_UDP_DATA = 18,
    ZV_MGMT_ERR_AUTHENTICATION = 19,
    ZV_MGMT_ERR_NOTHING = 20,
    ZV_MGMT_ERR_NOT_REGULAR = 21,
    ZV_MGMT_ERR_NFILE = 22,
    ZV_MGMT_ERR_MFILE = 23,
    ZV_MGMT_ERR_FBIG = 24,
    ZV_MGMT_ERR_NOSPC = 25,
    ZV_MGMT_ERR_ROFS = 26,
    ZV_MGMT_ERR_FILES_FAILED = 27,
    ZV_MGMT_ERR_CANCELLED = 28,
    ZV_MGMT_ERR_SOCKET = 31,
    ZV_MGMT_ERR_NOMEM = 32,
    ZV_MGMT_ERR_THREAD = 33,
    ZV_MGMT_ERR_UNAUTHORIZED = 34,
    ZV_MGMT_ERR_DISK_READ = 35,
    ZV_MGMT_ERR_DISK_WRITE = 36,
    ZV_MGMT_ERR_AUTHORIZATION = 37,
    ZV_MGMT_ERR_PEER_ABORTED = 39,
    ZV_MGMT_ERR_STALLED = 40,
    ZV_MGMT_ERR_OUTSIDE_DOCROOT = 41,
    ZV_MGMT_ERR_EXISTS = 42,
    ZV_MGMT_ERR_STAT = 43,
    ZV_MGMT_ERR_UDP_INIT = 44,
    ZV_MGMT_ERR_BWMEAS = 45,
    ZV_MGMT_ERR_VLINK = 46,
    ZV_MGMT_ERR_HTTP_CONNECT = 47,
    ZV_MGMT_ERR_CRYPT = 48,
    ZV_MGMT_ERR_PASSPHRASE = 49,
    ZV_MGMT_ERR_CONFIG = 50,
    ZV_MGMT_ERR_HOST_IDENTITY = 51,
    ZV_MGMT_ERR_START_VALIDATION = 52,
    ZV_MGMT_ERR_STOP_VALIDATION = 53,
    ZV_MGMT_ERR_THRESHOLD_VALIDATION = 54,
    ZV_MGMT_ERR_PATH_TOO_LONG = 55,
    ZV_MGMT_ERR_ILLEGAL_CHARS = 56,
    ERR_UNDEFINED = 57, /* what the mappings give for an error they do not know */
    ZV_MGMT_ERR_UNDEFINED = ERR_UNDEFINED
} zv_mgmt_err_t;

/*
 * One message. A slot holds a NUL-terminated text; an empty slot means the
 * field is absent. Slot 0 (Type) holds the command's name after reading.
 * The record is large (144 x 4096 bytes): keep it on the heap.
 */
typedef struct zv_mgmt_msg {
    uint16_t version; /* protocol version of the header line (readers: 2 when absent or 0) */
    int32_t command;  /* zv_mgmt_cmd_t; zv_mgmt_write_msg_buf also takes -1: from the Type slot */
    char values[ZV_MGMT_NUM_ARGS][ZV_MGMT_VALUE_SIZE]; /* indexed by zv_mgmt_arg_t */
} zv_mgmt_msg_t;

/* ---- Tables ------------------------------------------------------------- */

/* Command names, indexed by zv_mgmt_cmd_t (20 rows; "NOTIFICATION" twice). */
extern const char *const zv_mgmt_cmd_name_str[ZV_MGMT_NUM_CMDS];
/* Field names, indexed by zv_mgmt_arg_t (144 rows). */
extern const char *const zv_mgmt_arg_name_str[ZV_MGMT_NUM_ARGS];
/*
 * Ordered field list of each command 0 to 15, each ended by ZV_MGMT_ARG_END.
 * A list that starts with ZV_MGMT_ARG_END means the command has no list
 * (NOP, START, QUERY, QUERYRSP, CANCEL, RATE, VLINK); commands 16 to 19
 * have no row at all.
 */
#define ZV_MGMT_CONTENTS_ROWS 16
#define ZV_MGMT_CONTENTS_MAX 85
extern const uint8_t zv_mgmt_message_contents[ZV_MGMT_CONTENTS_ROWS][ZV_MGMT_CONTENTS_MAX];
/* Error texts, indexed by zv_mgmt_err_t (58 rows; unused codes are NULL). */
#define ZV_MGMT_ERR_COUNT 58
extern const char *const vrelmgmt_err_name_str[ZV_MGMT_ERR_COUNT];

/* The command name of |code| 0 to 19, else "Undefined". */
ZV_EXPORT const char *zv_mgmt_cmd2str(int code);
/* The field name of |index| 0 to 143, else "Undefined". */
ZV_EXPORT const char *zv_mgmt_field2str(int index);
/* The error text of |code|; "Undefined" for 57, the unused codes and any code outside the table. */
ZV_EXPORT const char *zv_mgmt_err2str(int code);
/*
 * Whether a transfer that failed with |code| may be resumed, for a
 * management client deciding whether to offer a resume. No failure rules a
 * resume out (the next session takes what reached the destination): 1 for
 * every code.
 */
ZV_EXPORT int zv_mgmt_err_is_resumable(int code);
/*
 * 1 for the codes worth retrying (12 to 18, 23, 32, 33, 35, 36, 37, 39, 40,
 * 44, 45, 47), 0 for every other code.
 */
ZV_EXPORT int zv_mgmt_err_is_retryable(int code);

/*
 * The command of the command name |name| (first match, so "NOTIFICATION"
 * gives 12), or -1 when no command has that name or |name| is NULL.
 */
ZV_EXPORT int zv_mgmt_str2cmd(const char *name);
/* The field index of the field name |name| (compared in full), or -1. */
ZV_EXPORT int zv_mgmt_str2field(const char *name);

/* ---- Records ------------------------------------------------------------ */

/* Sets version and command to 0 and empties all 144 slots of |msg|. Returns 0 (EINVAL for NULL). */
ZV_EXPORT int zv_mgmt_init_args(zv_mgmt_msg_t *msg);

/*
 * A heap text, freed by the caller with free(), that lists every non-empty
 * slot of |msg| in index order as the field name, one blank, the value and
 * " | " (CR and LF in values replaced as in the writers). NULL when the text
 * would take 10241 bytes or more ("VREL management error: oversized message
 * string (%d)"), when memory runs out ("VREL management error: Out of memory
 * allocating %zu bytes"), or for a NULL |msg|.
 */
ZV_EXPORT char *zv_mgmt_args2str(const zv_mgmt_msg_t *msg);

/* ---- Readers -----------------------------------------------------------
 *
 * A reader clears |msg| and fills it from one message. CR bytes are dropped
 * wherever they stand; a message ends at an empty line (or, in a buffer, at
 * the end of the data). Lines before the "VRELMGR <version>" header are
 * skipped with a log line, a message without any header is discarded and
 * the next one read; field lines with unknown names are skipped; field
 * reading stops at the first line without ':'. The Type value must name a
 * command other than NOP (first match: "NOTIFICATION" reads as 12).
 *
 * Results: 0 success; -1 a socket read error (logged "VREL management: error
 * reading message (%u)"); -2 the socket closed before the message ended; -3
 * a protocol error: no scratch buffer, an empty buffer, 10241 stored
 * characters without the message's end ("MGMT Message too long.  Rejecting"),
 * a value of 4096 characters or more ("MGMT Message field too long.
 * Rejecting message"), a NUL byte inside the message, or a missing or
 * unknown command ("Unrecognized command %s"). On failure the record is
 * cleared or partly filled and must not be used.
 */

/*
 * Reads one message from the connected socket |sock|, one byte per receive
 * so that nothing after the message's end is taken from the socket. Blocks
 * as the socket does.
 */
ZV_EXPORT int zv_mgmt_read_msg(int sock, zv_mgmt_msg_t *msg);
/* Reads the first message of |buf| (|len| bytes; 0 means strlen(|buf|)). */
ZV_EXPORT int zv_mgmt_read_msg_buf(const char *buf, int len, zv_mgmt_msg_t *msg);
/*
 * Reads the message that begins |*pos| bytes into |buf| (|len| bytes in
 * all) and advances |*pos| past every byte consumed, so that successive
 * calls walk through a buffer of several messages. A |*pos| outside 0 to
 * |len| gives -3 and is not changed.
 */
ZV_EXPORT int zv_mgmt_read_msg_buf_to(zv_mgmt_msg_t *msg, const char *buf, int len, int *pos);
/*
 * The reader behind the three above: from the socket |sock| when |buf| is
 * NULL, else from |buf| at |*pos| (|pos| may be NULL for position 0).
 */
ZV_EXPORT int vrelmgmt_read_msg_helper(zv_mgmt_msg_t *msg, int sock, const char *buf, int len,
                                       int *pos);

/* ---- Writers ------------------------------------------------------------ */

/*
 * Writes the text form of |msg| into |out|, whose capacity is |*size| bytes:
 * the header with the record's version, the Type line with the command's
 * name, every non-empty slot from 1 to 143 in index order, the closing empty
 * line, and a terminating NUL. A command of -1 is taken from the Type slot
 * (first command of that name, NOP when none). A Type slot that names another
 * command than the one written is logged ("Command type mismatch: %s != %s")
 * and not written.
 *
 * Returns 0 with |*size| set to the text length (without its NUL); 1 for a
 * command outside -1 to 19 (logged "Invalid command %d"); 2 when no scratch
 * buffer could be had; 3 when the text does not fit: the header alone
 * ("VREL management error: Overflow", |*size| unchanged) or the whole text
 * (|*size| set to -1). |out| is only written on success.
 */
ZV_EXPORT int zv_mgmt_write_msg_buf(char *out, int *size, const zv_mgmt_msg_t *msg);

/*
 * As zv_mgmt_write_msg_buf at |*pos| of |out|, with |size| minus |*pos| bytes
 * of room; on success adds the text length to |*pos|. A NULL |pos| writes at
 * |out| with |size| bytes. Results as zv_mgmt_write_msg_buf (3 for a |*pos|
 * outside 0 to |size|).
 */
ZV_EXPORT int zv_mgmt_write_msg_buf_to(char *out, const zv_mgmt_msg_t *msg, int size, int *pos);

/*
 * Writes |msg| as zv_mgmt_write_msg_buf does into a scratch buffer of
 * ZV_MGMT_MSG_MAX bytes and sends it on the connected socket |sock| in one
 * send (never raising SIGPIPE). Returns the writer's result when it fails;
 * 2 when no scratch buffer could be had; 3 when fewer bytes were sent than
 * the text holds ("VREL management error: can't send %d bytes (%d)"); 0.
 */
ZV_EXPORT int zv_mgmt_send_msg(int sock, const zv_mgmt_msg_t *msg);

/*
 * Appends the field line "<name>: <value>\n" at |*pos| of |buf| (|size|
 * bytes, kept terminated), every CR and LF of |value| written as
 * ZV_MGMT_VALUE_LINE_BREAK. The engine's own writer uses it for each field.
 * Returns 0; EBUFFER when the line does not fit (|buf| then ends at |*pos|
 * as before the call); EINVAL for NULL arguments or a position not below
 * |size|.
 */
ZV_EXPORT int zv_mgmt_field_to(char *buf, size_t size, size_t *pos, const char *name,
                               const char *value);

/* ---- Host-side parsing ---------------------------------------------------
 *
 * How a management program reads what an engine sends. Stricter than the
 * readers above: the header must be "VRELMGR 2" or "VRELMGR 4" (the version
 * is not stored), every field line must be "<known name>: <value>" and end
 * with LF, and NOP is accepted.
 */

/*
 * Parses one message whose text runs from |start| to |end| inclusive, |end|
 * pointing at the LF that ends the message's empty line. The slots are
 * emptied first (version and command stay as they were).
 * Returns 0 parsed, also when the text holds nothing but white space (the
 * record is then left as it was); 1 a command error (unknown protocol, an
 * unknown field name, no Type line, an unknown command); 2 an argument
 * error (a line without ": ", without its LF, with a NUL byte, or with a
 * value of 4096 characters or more).
 */
ZV_EXPORT int zv_mgmt_parse_host_msg(const char *start, const char *end, zv_mgmt_msg_t *msg);

/* Called for each parsed message; a nonzero result stops the walk. */
typedef int (*zv_mgmt_host_msg_cb_t)(void *user, zv_mgmt_msg_t *msg);

/*
 * Cuts |buf| (|len| bytes) into messages (each ended by a LF that follows a
 * LF, or a CR that follows a LF), parses each into |msg| and calls
 * |callback| (|user|, |msg|) after each. A message of nothing but white
 * space is passed over without a callback, so a stray empty line never
 * replays the previous message. Text after the last complete message is
 * ignored: the caller keeps it for the next call.
 * Returns 0, or EINVAL (22) as soon as a parse or a callback returns nonzero (and for
 * NULL arguments).
 */
ZV_EXPORT int zv_mgmt_process_host_msgs(const char *buf, size_t len, zv_mgmt_msg_t *msg,
                                        zv_mgmt_host_msg_cb_t callback, void *user);

ZV_END_DECLS

#endif /* MGMTMESS_H */
