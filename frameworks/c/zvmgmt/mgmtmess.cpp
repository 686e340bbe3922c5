/*
 * mgmtmess.cpp - management message tables, readers, writers and the
 * host-side parser.
 */
#include "mgmtmess.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "mgmt_internal.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

// ---- Tables ---------------------------------------------------------------

const char *const zv_mgmt_cmd_name_str[ZV_MGMT_NUM_CMDS] = {
    "NOP",    "START",        "QUERY", "QUERYRSP",  "STATS",   "STOP",         "ERROR",
    "CANCEL", "DONE",         "RATE",  "FILEERROR", "SESSION", "NOTIFICATION", "INIT",
    "VLINK",  "NOTIFICATION", "PUT",   "WRITE",     "CLOSE",   "SKIP"};

// The names are spelled from the list macro itself, so an index found here by field_index also
// selects the matching slot in a record's values. Reordering the list moves names and indexes
// together.
const char *const zv_mgmt_arg_name_str[ZV_MGMT_NUM_ARGS] = {
#define ZV_MGMT_ARG_NAME(name) #name,
    ZV_MGMT_ARG_LIST(ZV_MGMT_ARG_NAME)
#undef ZV_MGMT_ARG_NAME
};
// END is thus one past the last slot, so no real field can be mistaken for the end mark of a
// contents row.
static_assert(ZV_MGMT_ARG_END == ZV_MGMT_NUM_ARGS, "field list and slot count agree");

#define A(name) ZV_MGMT_ARG_##name
#define END ZV_MGMT_ARG_END
// The run of fields that ERROR and DONE have in common. ERROR puts Code and Description after it,
// so a change here alters the written order of both messages.
#define SESSION_TOTALS                                                                             \
    A(SessionId), A(UserStr), A(Elapsedusec), A(TransferBytes), A(FileBytes), A(Loss),             \
        A(ManifestFile), A(ArgScansAttempted), A(ArgScansCompleted), A(PathScansAttempted),        \
        A(PathScansFailed), A(PathScansIrregular), A(PathScansExcluded), A(DirScansCompleted),     \
        A(FileScansCompleted), A(DirCreatesAttempted), A(DirCreatesFailed), A(DirCreatesPassed),   \
        A(TransfersAttempted), A(TransfersFailed), A(TransfersPassed), A(TransfersSkipped),        \
        A(PreTransferBytes), A(PartialPreTransferBytes)

// Each row gives the order in which write_listed writes a command's fields. Its loop stops only at
// END, and the unused tail of a row is filled with zeros, which is a valid field index, so a row
// without END would run on. Entries are bytes, so field indexes must stay below 256. A row holding
// END alone makes write_listed refuse that command.
const uint8_t zv_mgmt_message_contents[ZV_MGMT_CONTENTS_ROWS][ZV_MGMT_CONTENTS_MAX] = {
    /* 0 NOP */ {END},
    /* 1 START */ {END},
    /* 2 QUERY */ {END},
    /* 3 QUERYRSP */ {END},
    /* 4 STATS */
    {A(SessionId), A(File), A(Size), A(VrelFileArgIndex), A(VrelFileID), A(Written), A(UserStr),
     A(Elapsedusec), A(TransferBytes), A(FileBytes), A(Bytescont), A(StartByte), A(EndByte),
     A(Delay), A(Loss), A(PreTransferBytes), A(PartialPreTransferBytes), END},
    /* 5 STOP */
    {A(SessionId), A(File), A(Size), A(VrelFileArgIndex), A(VrelFileID), A(Written), A(UserStr),
     A(Elapsedusec), A(TransferBytes), A(FileBytes), A(StartByte), A(EndByte), A(Delay), A(Loss),
     A(FileChecksumType), A(FileChecksum), END},
    /* 6 ERROR */ {SESSION_TOTALS, A(Code), A(Description), END},
    /* 7 CANCEL */ {END},
    /* 8 DONE */ {SESSION_TOTALS, END},
    /* 9 RATE */ {END},
    /* 10 FILEERROR */
    {A(SessionId), A(File), A(Size), A(VrelFileArgIndex), A(VrelFileID), A(Written), A(UserStr),
     A(Elapsedusec), A(TransferBytes), A(FileBytes), A(Delay), A(Loss), A(Code), A(Description),
     END},
    /* 11 SESSION */
    {A(SessionId),
     A(UserStr),
     A(Operation),
     A(Direction),
     A(Remote),
     A(User),
     A(Host),
     A(Rate),
     A(MinRate),
     A(Adaptive),
     A(Priority),
     A(RateCap),
     A(MinRateCap),
     A(PolicyCap),
     A(PriorityCap),
     A(RateLock),
     A(MinRateLock),
     A(PolicyLock),
     A(Encryption),
     A(Port),
     A(Token),
     A(Cookie),
     A(Source),
     A(Destination),
     A(FallbackProtocol),
     A(RetryTimeout),
     A(XferId),
     A(XferRetry),
     A(Tags),
     A(ServerNodeId),
     A(ClientNodeId),
     A(ServerClusterId),
     A(ClientClusterId),
     A(ServerHostname),
     A(ServerDocroot),
     A(ClientDocroot),
     A(NodeUser),
     A(ClientUser),
     A(SourcePrefix),
     A(RemoteAddress),
     A(TCPPort),
     A(Cipher),
     A(ResumePolicy),
     A(FileChecksumType),
     A(CreatePolicy),
     A(ManifestPolicy),
     A(Precalc),
     A(OverwritePolicy),
     A(RTTAutocorrect),
     A(TimePolicy),
     A(ManifestPath),
     A(ManifestInprogress),
     A(PartialFiles),
     A(FilesEncrypt),
     A(FilesDecrypt),
     A(DatagramSize),
     A(PrepostCommand),
     A(XoptFlags),
     A(VLinkVersion),
     A(PeerVLinkVersion),
     A(VLinkLocalEnabled),
     A(VLinkLocalId),
     A(VLinkLocalCL),
     A(VLinkRemoteEnabled),
     A(VLinkRemoteId),
     A(VLRemoteCL),
     A(DSPipelineDepth),
     A(PeerDSPipelineDepth),
     A(LocalIP),
     A(SourceBase),
     A(ReadBlockSize),
     A(WriteBlockSize),
     A(ClusterNumNodes),
     A(ClusterNodeId),
     A(MoveRange),
     A(MoveRangeLow),
     A(MoveRangeHigh),
     A(Keepalive),
     A(TestLogin),
     A(UseProxy),
     A(ProxyIP),
     A(RateControlAlgorithm),
     A(ClientMacAddress),
     A(Offset),
     END},
    /* 12 NOTIFICATION (rates) */
    {A(Rate), A(MinRate), A(Adaptive), A(SessionId), A(UserStr), A(BWMeasurement), A(BWInfo),
     A(PMTU), A(Priority), END},
    /* 13 INIT */ {A(SessionId), A(UserStr), A(Operation), A(Direction), END},
    /* 14 VLINK */ {END},
    /* 15 NOTIFICATION (pre-transfer totals) */
    {A(SessionId), A(UserStr), A(PreTransferFiles), A(PreTransferDirs), A(PreTransferSpecial),
     A(PreTransferExcluded), A(PreTransferFailed), A(PreTransferBytes), A(Rate), A(MinRate),
     A(Adaptive), END},
};
#undef SESSION_TOTALS
#undef END
#undef A

// The position is the error code, so entries can't be moved or dropped. A null entry keeps the
// place of a code without a text; zv_mgmt_err2str turns it into "Undefined" before a caller sees
// it.
const char *const vrelmgmt_err_name_str[ZV_MGMT_ERR_COUNT] = {
    /* 0 */ "No error",
    /* 1 */ "VREL error",
    /* 2 */ "ZVCP error",
    /* 3 */ "Ambiguous target",
    /* 4 */ "No such file or directory",
    /* 5 */ "Insufficient permissions",
    /* 6 */ "Target must be a directory",
    /* 7 */ "Expected regular file",
    /* 8 */ "Incorrect usage of Zevora scp command",
    /* 9 */ nullptr,
    /* 10 */ nullptr,
    /* 11 */ "Internal error",
    /* 12 */ "Error establishing SSH connection (check SSH port and firewall)",
    /* 13 */ "Timeout establishing SSH connection (check SSH port and firewall)",
    /* 14 */ "Error establishing UDP connection (check UDP port and firewall)",
    /* 15 */ "Timeout establishing UDP connection (check UDP port and firewall)",
    /* 16 */ "Connection lost",
    /* 17 */ "Network failure (receiver can't send feedback)",
    /* 18 */ "Network failure (receiver can't receive UDP data)",
    /* 19 */ "Authentication failure",
    /* 20 */ "Nothing to transfer",
    /* 21 */ "Not a regular file",
    /* 22 */ "File table overflow",
    /* 23 */ "Too many files open",
    /* 24 */ "File too big for filesystem",
    /* 25 */ "No space left on disk",
    /* 26 */ "Read only filesystem",
    /* 27 */ "One or more files failed",
    /* 28 */ "Cancelled by user",
    /* 29 */ nullptr,
    /* 30 */ nullptr,
    /* 31 */ "Unable to set up socket",
    /* 32 */ "Out of memory",
    /* 33 */ "Unable to spawn thread",
    /* 34 */ "Unauthorized",
    /* 35 */ "Disk read error",
    /* 36 */ "Disk write error",
    /* 37 */ "Authorization failure",
    /* 38 */ nullptr,
    /* 39 */ "Peer aborted session",
    /* 40 */ "Data transfer stalled, timed out",
    /* 41 */ "File location is outside 'docroot' hierarchy",
    /* 42 */ "File or directory already exists",
    /* 43 */ "Cannot collect details about file or directory",
    /* 44 */ "UDP session initiation fatal error",
    /* 45 */ "Bandwidth measurement fatal error",
    /* 46 */ "Virtual link error",
    /* 47 */ "Error establishing HTTP connection (check HTTP port and firewall)",
    /* 48 */ "File encryption/decryption error, e.g. corrupt file",
    /* 49 */ "File decryption error, bad passphrase",
    /* 50 */ "Invalid configuration",
    /* 51 */ "Remote host is not who we expected",
    /* 52 */ "File start validation failed",
    /* 53 */ "File stop validation failed",
    /* 54 */ "File threshold validation failed",
    /* 55 */ "File path exceeds underlying file system limit",
    /* 56 */ "Path being written to Windows file system contains illegal characters",
    /* 57 */ "Undefined",
};

namespace {

const char kUndefined[] = "Undefined";
const char kHeaderWord[] = "VRELMGR";
// Scratch line buffer of the reader; 10241 stored bytes make a message too long.
const int kLineBufferSize = 10243;
// The limit is tested after each stored byte that doesn't finish the message, so at most 10240
// bytes are held when collecting goes on. The final terminator then lands within the 10243 bytes
// of the buffer.
const int kMaxStored = 10241;
// Longest text any record can produce: header, Type line, 143 full fields.
const int64_t kMaxText =
    32 + 6 + 16 + (int64_t)(ZV_MGMT_NUM_ARGS - 1) * (32 + 2 + ZV_MGMT_VALUE_SIZE) + 2;
// Longest text of zv_mgmt_args2str, terminator excluded.
const size_t kMaxArgsText = 10240;
// Most characters of a hostile line quoted in a log line.
const int kQuoteMax = 40;

// An empty value and an absent field are the same thing in a record, so a field sent with no value
// is not written out again.
bool slot_empty(const zv_mgmt_msg_t *msg, int i) {
    return msg->values[i][0] == '\0';
}

// Length of slot |i|, at most ZV_MGMT_VALUE_SIZE - 1 even in a record whose
// slot lacks its terminator.
size_t slot_len(const zv_mgmt_msg_t *msg, int i) {
    return strnlen(msg->values[i], ZV_MGMT_VALUE_SIZE - 1);
}

void clear_slots(zv_mgmt_msg_t *msg) {
    // Only the first byte of each slot is reset. Old bytes stay behind the terminator, so slots
    // have to be read as strings and not compared or copied as whole blocks.
    for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i)
        msg->values[i][0] = '\0';
}

int field_index(const char *name, size_t len) {
    for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i) {
        const char *n = zv_mgmt_arg_name_str[i];
        // The name need not be terminated, so the match takes two steps: the first len characters
        // agree, and the table name ends there. "Rate" with length 4 agrees with the start of
        // "RateCap", but n[4] is 'C', so that entry is passed over. The name must hold no NUL
        // within len, which the callers see to.
        if (strncmp(n, name, len) == 0 && n[len] == '\0')
            return i;
    }
    return -1;
}

// The first match wins. "NOTIFICATION" stands at 12 and at 15, so text gives 12, and a record gets
// command 15 only when a caller sets the number itself.
int command_index(const char *name, size_t len) {
    for (int i = 0; i < ZV_MGMT_NUM_CMDS; ++i) {
        const char *n = zv_mgmt_cmd_name_str[i];
        if (strncmp(n, name, len) == 0 && n[len] == '\0')
            return i;
    }
    return -1;
}

// Copies |len| bytes of a value to |out|, putting the line-break substitute in
// place of CR and LF, so that a value always stays on its own line.
void copy_value(char *out, const char *value, size_t len) {
    // Each byte yields exactly one byte, so callers can work out the space from the original
    // length before copying. A CR LF pair becomes two substitutes.
    for (size_t i = 0; i < len; ++i) {
        char c = value[i];
        out[i] = (c == '\n' || c == '\r') ? ZV_MGMT_VALUE_LINE_BREAK : c;
    }
}

// Appends "<name>: <value>\n" (whole or not at all) at |*pos| of |buf|.
int append_field(char *buf, size_t size, size_t *pos, const char *name, const char *value,
                 size_t vlen) {
    size_t nlen = strlen(name);
    // Name, colon and space, value, line feed. "Rate" with "100" needs 4 + 2 + 3 + 1 = 10 bytes,
    // and the terminator makes it 11.
    size_t need = nlen + 2 + vlen + 1;
    // This test has to come first: the sizes are unsigned, and size - *pos below would wrap to a
    // huge number if the position lay past the end.
    if (*pos >= size)
        return EINVAL;
    if (need + 1 > size - *pos) {
        // The buffer is terminated at the old position, so after a refusal it still holds exactly
        // the text of the earlier appends.
        buf[*pos] = '\0';
        return EBUFFER;
    }
    char *p = buf + *pos;
    memcpy(p, name, nlen);
    p += nlen;
    *p++ = ':';
    *p++ = ' ';
    copy_value(p, value, vlen);
    p += vlen;
    *p++ = '\n';
    *p = '\0';
    *pos += need;
    // The position now rests on the terminator, which the next append overwrites. That is how
    // successive calls join into one text.
    return 0;
}

// Appends the fixed text |text| whole or not at all.
int append_text(char *buf, size_t size, size_t *pos, const char *text) {
    size_t len = strlen(text);
    if (*pos >= size)
        return EINVAL;
    // The extra byte is for the terminator, which the memcpy below takes over from the text
    // itself.
    if (len + 1 > size - *pos) {
        buf[*pos] = '\0';
        return EBUFFER;
    }
    memcpy(buf + *pos, text, len + 1);
    *pos += len;
    return 0;
}

// ---- Reading --------------------------------------------------------------

// Where a reader takes its bytes from: a socket (one byte per receive) or a
// buffer.
struct ByteSource {
    int sock;
    // Null selects the socket. Otherwise sock is not used, and the buffer readers pass -1 for it.
    const char *buf;
    int len;
    // The next unread byte of the buffer. The reader hands it back to its caller, so it must count
    // bytes taken, including the dropped CRs, and not bytes stored.
    int pos;

    // 1 with a byte in |*c|; 0 at the end of a buffer; -1 a receive error
    // (errno kept); -2 the peer closed.
    int next(char *c) {
        if (buf != nullptr) {
            if (pos >= len)
                return 0;
            *c = buf[pos++];
            return 1;
        }
        // Taking one byte at a time leaves everything after the message's closing empty line in
        // the socket for the next read. A larger receive would swallow the start of the next
        // message, as nothing here keeps leftovers. An interrupted receive is simply repeated.
        for (;;) {
            ssize_t n = recv(sock, c, 1, 0);
            if (n == 1)
                return 1;
            if (n == 0)
                return -2;
            if (errno != EINTR)
                return -1;
        }
    }
};

// Parses the version text after "VRELMGR ": a decimal number 1 to 65535;
// anything else (0, no number, too large) defaults to 2.
uint16_t parse_version(const char *text) {
    if (zv_dbg_level() >= 2)
        zv_dbg("Version: %s", text);
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    unsigned long v = 0;
    // The loop stops as soon as the value passes 65535, so a long run of digits can't overflow:
    // "700001" stops at 70000 and gets the default. Text after the digits is ignored, so "4 x"
    // gives 4.
    while (isdigit((unsigned char)*p) && v <= 65535)
        v = v * 10 + (unsigned long)(*p++ - '0');
    if (v == 0 || v > 65535) {
        zv_log("Invalid version: %s; Defaulting to 2.", text);
        return ZV_MGMT_VERSION;
    }
    return (uint16_t)v;
}

// kEmptyData means that the buffer was used up before a message began; kError means that reading
// broke off inside one. Both end the reader's loop with the result left in rc.
enum class Collect { kMessage, kEmptyData, kError };

// Collects one message into |lines| (each line NUL-terminated, CR dropped).
// |*stored| receives the bytes stored; |*rc| the reader's result on kError.
Collect collect_message(ByteSource *src, char *lines, int *stored, int *rc) {
    // This also ends the caller's retry loop: after a message without a header it asks for
    // another, and a used-up buffer has to stop it.
    if (src->buf != nullptr && src->pos >= src->len) {
        zv_log("Protocol mismatch: empty message");
        *rc = -3;
        return Collect::kEmptyData;
    }
    int n = 0;
    // True while the last stored byte closed a line. It starts false, so one leading empty line
    // doesn't end the message; find_header skips that line later.
    bool after_lf = false;
    for (;;) {
        char c;
        int r = src->next(&c);
        if (r == 0)
            break;
        if (r == -1) {
            // errno is copied first because the logging call may change it.
            int e = errno;
            zv_err("VREL management: error reading message (%u)", (unsigned)e);
            *rc = -1;
            return Collect::kError;
        }
        if (r == -2) {
            *rc = -2;
            return Collect::kError;
        }
        // A CR is dropped wherever it stands, not only before LF, so LF and CR LF texts give the
        // same lines and "a\rb" is read as "ab".
        if (c == '\r')
            continue;
        if (c == '\0') {
            // A text protocol has no place for NUL; a value cut at one would
            // read differently here and in the program that wrote it.
            zv_err("Protocol mismatch: NUL byte in message");
            *rc = -3;
            return Collect::kError;
        }
        if (c == '\n') {
            // Turning each LF into NUL lets the later passes walk the lines as C strings. "Type:
            // DONE\n\n" is stored as ten characters and two NULs, and the second LF in a row
            // returns with 12 stored bytes.
            lines[n++] = '\0';
            if (after_lf) {
                *stored = n;
                return Collect::kMessage;
            }
            after_lf = true;
        } else {
            lines[n++] = c;
            after_lf = false;
        }
        // The bound is tested after the store and before the next one, which keeps n inside the
        // line buffer whatever the peer sends.
        if (n >= kMaxStored) {
            zv_err("MGMT Message too long.  Rejecting");
            *rc = -3;
            return Collect::kError;
        }
    }
    // The end of the buffer ends the message; terminate its last line.
    if (n > 0 && lines[n - 1] != '\0')
        lines[n++] = '\0';
    *stored = n;
    // A buffer may thus leave out the closing empty line. On a socket a peer that closes before
    // that line gives -2 instead, since there the message may have been cut short.
    return Collect::kMessage;
}

// Finds the header among the lines of a message. Returns the offset of the
// first field line, or -1 when the message has no header at all.
int find_header(const char *lines, int n, zv_mgmt_msg_t *msg) {
    int p = 0;
    while (p < n) {
        const char *line = lines + p;
        // Every line in the stored range is terminated, so strlen stays within n, and one more
        // byte steps over the NUL.
        int next = p + (int)strlen(line) + 1;
        if (*line == '\0') {
            zv_log("Protocol mismatch: empty message");
            // Two empty lines in a row, or one at the end, mean that nothing is left to search.
            // The test against n must precede the look at lines[next].
            if (next >= n || lines[next] == '\0')
                return -1;
            p = next;
            continue;
        }
        const char *blank = strchr(line, ' ');
        if (blank != nullptr) {
            size_t wlen = (size_t)(blank - line);
            // The length is compared along with the bytes, so a longer or shorter word before the
            // blank doesn't pass. For "VRELMGR 4" the blank is at 7, the version becomes 4 and the
            // fields start at offset 10.
            if (wlen == sizeof(kHeaderWord) - 1 && memcmp(line, kHeaderWord, wlen) == 0) {
                msg->version = parse_version(blank + 1);
                return next;
            }
            zv_log("Protocol mismatch: %.*s != %s.  Checking next line", (int)wlen, line,
                   kHeaderWord);
        } else if (strcmp(line, kHeaderWord) == 0) {
            zv_log("Protocol mismatch: No version.  Defaulting to 2");
            msg->version = ZV_MGMT_VERSION;
            return next;
        } else {
            zv_log("Protocol mismatch: No version header.  Checking next line");
        }
        p = next;
    }
    return -1;
}

// Reads the field lines from offset |p|. Returns 0 or -3.
int read_fields(const char *lines, int n, int p, zv_mgmt_msg_t *msg) {
    while (p < n) {
        const char *line = lines + p;
        size_t llen = strlen(line);
        const char *colon = strchr(line, ':');
        // The closing empty line has no colon and ends the fields here. So does any other line
        // without one, and the lines after it are not read.
        if (colon == nullptr)
            break;
        const char *value = colon + 1;
        // A missing space is logged but accepted: "Rate:100" still stores "100". The host-side
        // parser refuses such a line.
        if (*value == ' ') {
            ++value;
        } else {
            char shown = isprint((unsigned char)*value) ? *value : '?';
            zv_log("Expected space after ':', instead of %c", shown);
        }
        // The name ends at the first colon, so a value may hold colons of its own, as in a path or
        // an address.
        int idx = field_index(line, (size_t)(colon - line));
        if (idx >= 0) {
            size_t vlen = strlen(value);
            // A value of exactly ZV_MGMT_VALUE_SIZE characters is already too long, as the
            // terminator needs a byte. Fields copied before the refusal stay in the record, so its
            // contents count only when the result is 0.
            if (vlen >= ZV_MGMT_VALUE_SIZE) {
                zv_err("MGMT Message field too long.  Rejecting message");
                return -3;
            }
            // A repeated field overwrites the earlier value, so the last one wins.
            memcpy(msg->values[idx], value, vlen + 1);
        } else if (zv_dbg_level() >= 2) {
            // An unknown name doesn't fail the message, so a peer may send fields this table
            // lacks.
            zv_dbg("Unknown field name: %.*s", (int)(colon - line), line);
        }
        p += (int)llen + 1;
    }
    return 0;
}

// ---- Host-side parsing ----------------------------------------------------

// Parses [start, end]; |*empty| tells a text of nothing but white space.
int parse_host(const char *start, const char *end, zv_mgmt_msg_t *msg, bool *empty) {
    *empty = false;
    const char *p = start;
    // The end pointer is inclusive: it points at the last byte of the text, hence the <= here and
    // the + 1 in the lengths below.
    while (p <= end && isspace((unsigned char)*p))
        ++p;
    if (p > end) {
        *empty = true;
        return 0;
    }
    // Only the slots are reset. The command is set at the very end, and the version in the record
    // is left as the caller had it.
    clear_slots(msg);

    static const char *const kHeaders[] = {"VRELMGR 2\n", "VRELMGR 2\r\n", "VRELMGR 4\n",
                                           "VRELMGR 4\r\n"};
    size_t remain = (size_t)(end - p) + 1;
    size_t hlen = 0;
    // The longest header has 11 bytes, so with 14 or more left none of the comparisons can read
    // past the end. A shorter text falls through to the unknown protocol error.
    if (remain >= 14) {
        for (const char *h : kHeaders) {
            size_t l = strlen(h);
            if (memcmp(p, h, l) == 0) {
                hlen = l;
                break;
            }
        }
    }
    if (hlen == 0) {
        // The text need not be terminated, so the first line is found within its bounds and
        // printed by length, without its CR and cut at 80 characters.
        const char *lf = static_cast<const char *>(memchr(p, '\n', remain));
        size_t l = lf != nullptr ? (size_t)(lf - p) : remain;
        if (l > 0 && p[l - 1] == '\r')
            --l;
        zv_err("management command error, unknown protocol %.*s", (int)(l > 80 ? 80 : l), p);
        return 1;
    }
    p += hlen;

    // An empty line ends the arguments, whether it starts with LF or CR.
    while (p <= end && *p != '\n' && *p != '\r') {
        size_t left = (size_t)(end - p) + 1;
        const char *lf = static_cast<const char *>(memchr(p, '\n', left));
        size_t llen = lf != nullptr ? (size_t)(lf - p) : left;
        const char *colon = static_cast<const char *>(memchr(p, ':', llen));
        const char *v = colon != nullptr ? colon + 2 : nullptr;
        const char *vend = lf;
        // The order of the tests matters: the line feed and colon must exist, and the colon must
        // not be the last character, before colon[1] is read. "Rate:\n" is refused, while "Rate:
        // \n" gives an empty value. A NUL in the line is refused because it would cut the stored
        // value short.
        bool bad = lf == nullptr || colon == nullptr || colon + 1 >= lf || colon[1] != ' ' ||
                   memchr(p, '\0', llen) != nullptr;
        // Only a CR directly before the LF is taken off. The test against v keeps vend from moving
        // in front of an empty value.
        if (!bad && vend > v && vend[-1] == '\r')
            --vend;
        // The bad test comes first because v and vend may be null for a refused line. The limit
        // leaves one byte for the terminator.
        if (!bad && vend - v > ZV_MGMT_VALUE_SIZE - 1)
            bad = true;
        if (bad) {
            zv_err("management argument error, bad argument spec %.*s",
                   (int)(llen > kQuoteMax ? kQuoteMax : llen), p);
            return 2;
        }
        size_t nlen = (size_t)(colon - p);
        int idx = field_index(p, nlen);
        // Here an unknown name fails the whole text, unlike in read_fields, which skips it.
        if (idx < 0) {
            zv_err("management command error, unknown argument name %.*s",
                   (int)(nlen > kQuoteMax ? kQuoteMax : nlen), p);
            return 1;
        }
        size_t vlen = (size_t)(vend - v);
        // The source has no terminator of its own, so one is added after the copy. A later line
        // for the same field replaces the value, and an empty one clears it.
        memcpy(msg->values[idx], v, vlen);
        msg->values[idx][vlen] = '\0';
        p = lf + 1;
    }

    if (slot_empty(msg, ZV_MGMT_ARG_Type)) {
        zv_err("management command error, no \"Type:\" line");
        return 1;
    }
    // NOP has index 0 and is accepted here, whereas the socket and buffer reader requires a
    // command above 0.
    int cmd = zv_mgmt_str2cmd(msg->values[ZV_MGMT_ARG_Type]);
    if (cmd < 0) {
        zv_err("management command error, unknown command %s", msg->values[ZV_MGMT_ARG_Type]);
        return 1;
    }
    // Set only once everything has parsed. After a refusal the slots may be partly filled while
    // the command is still the old one.
    msg->command = cmd;
    return 0;
}

} // namespace

// ---- Lookups --------------------------------------------------------------

const char *zv_mgmt_cmd2str(int code) {
    return code >= 0 && code < ZV_MGMT_NUM_CMDS ? zv_mgmt_cmd_name_str[code] : kUndefined;
}

const char *zv_mgmt_field2str(int index) {
    return index >= 0 && index < ZV_MGMT_NUM_ARGS ? zv_mgmt_arg_name_str[index] : kUndefined;
}

const char *zv_mgmt_err2str(int code) {
    if (code < 0 || code >= ZV_MGMT_ERR_COUNT || vrelmgmt_err_name_str[code] == nullptr)
        return kUndefined;
    return vrelmgmt_err_name_str[code];
}

int zv_mgmt_err_is_resumable(int code) {
    (void)code;
    // The answer is the same for every code, so callers can't use it to tell errors apart.
    return 1;
}

int zv_mgmt_err_is_retryable(int code) {
    // Connection set-up and loss, and shortages that may pass.
    static const int kRetryable[] = {12, 13, 14, 15, 16, 17, 18, 23, 32,
                                     33, 35, 36, 37, 39, 40, 44, 45, 47};
    // Any code missing from the list counts as not retryable, including 0 and codes outside the
    // table. For example, 15 gives 1 and 19 gives 0.
    for (int c : kRetryable)
        if (c == code)
            return 1;
    return 0;
}

int zv_mgmt_str2cmd(const char *name) {
    return name != nullptr ? command_index(name, strlen(name)) : -1;
}

int zv_mgmt_str2field(const char *name) {
    return name != nullptr ? field_index(name, strlen(name)) : -1;
}

// ---- Records --------------------------------------------------------------

int zv_mgmt_init_args(zv_mgmt_msg_t *msg) {
    ZV_ASSERT_ARG(msg != nullptr);
    // The test repeats the assertion's condition so that a null record is still turned away if
    // control gets past the assertion. The other entry points do the same.
    if (msg == nullptr)
        return EINVAL;
    msg->version = 0;
    msg->command = 0;
    clear_slots(msg);
    return 0;
}

// The caller owns the returned text and has to free it; it comes from malloc. Version and command
// are not part of it, only the slots that are not empty.
char *zv_mgmt_args2str(const zv_mgmt_msg_t *msg) {
    ZV_ASSERT_ARG(msg != nullptr);
    if (msg == nullptr)
        return nullptr;
    size_t total = 0;
    // This pass must count exactly what the second one writes: name, blank, value and the
    // three-byte separator. "Rate" with "100" gives "Rate 100 | ", 4 + 1 + 3 + 3 = 11 bytes. A
    // change to one loop needs the same change in the other.
    for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i)
        if (!slot_empty(msg, i))
            total += strlen(zv_mgmt_arg_name_str[i]) + 1 + slot_len(msg, i) + 3;
    // A text that is too long is refused as a whole and not cut, so a caller gets either every
    // field or null.
    if (total > kMaxArgsText) {
        zv_err("VREL management error: oversized message string (%d)", (int)total);
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(total + 1));
    if (text == nullptr) {
        zv_err("VREL management error: Out of memory allocating %zu bytes", total + 1);
        return nullptr;
    }
    char *p = text;
    for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i) {
        if (slot_empty(msg, i))
            continue;
        size_t nlen = strlen(zv_mgmt_arg_name_str[i]);
        size_t vlen = slot_len(msg, i);
        memcpy(p, zv_mgmt_arg_name_str[i], nlen);
        p += nlen;
        *p++ = ' ';
        copy_value(p, msg->values[i], vlen);
        p += vlen;
        memcpy(p, " | ", 3);
        p += 3;
    }
    *p = '\0';
    // The last field keeps its separator too, and a record with no filled slots gives an empty
    // string, not null.
    return text;
}

// ---- Readers --------------------------------------------------------------

int vrelmgmt_read_msg_helper(zv_mgmt_msg_t *msg, int sock, const char *buf, int len, int *pos) {
    ZV_ASSERT_ARG(msg != nullptr);
    if (msg == nullptr)
        return -3;
    zvmgmt::Scratch scratch;
    char *lines = ZVMGMT_SCRATCH(scratch, kLineBufferSize);
    if (lines == nullptr)
        return -3;

    ByteSource src = {sock, buf, len, 0};
    if (buf != nullptr) {
        int start = pos != nullptr ? *pos : 0;
        // Checked before any byte is read, since the source trusts its position. A start equal to
        // len is allowed and ends as an empty message with -3.
        if (len < 0 || start < 0 || start > len) {
            zv_err("Protocol mismatch: read position %d outside 0 to %d", start, len);
            return -3;
        }
        src.pos = start;
    }

    int rc = 0;
    for (;;) {
        // Every round starts from an empty record, so nothing of a message without a header can
        // show up in the next one.
        zv_mgmt_init_args(msg);
        int stored = 0;
        Collect got = collect_message(&src, lines, &stored, &rc);
        if (got != Collect::kMessage)
            break;
        int fields = find_header(lines, stored, msg);
        if (fields < 0)
            continue; // no header at all: take the next message
        rc = read_fields(lines, stored, fields, msg);
        if (rc != 0)
            break;
        const char *type = msg->values[ZV_MGMT_ARG_Type];
        int cmd = zv_mgmt_str2cmd(type);
        // Index 0 is NOP, so a NOP message is refused together with unknown names and a missing
        // Type line.
        if (cmd > 0) {
            msg->command = cmd;
        } else {
            zv_err("Unrecognized command %s", type);
            rc = -3;
        }
        break;
    }
    // The position moves on failure as well, to the first byte not yet taken. After a success that
    // is the byte behind the closing empty line, where the next call can go on.
    if (buf != nullptr && pos != nullptr)
        *pos = src.pos;
    return rc;
}

int zv_mgmt_read_msg(int sock, zv_mgmt_msg_t *msg) {
    return vrelmgmt_read_msg_helper(msg, sock, nullptr, 0, nullptr);
}

int zv_mgmt_read_msg_buf(const char *buf, int len, zv_mgmt_msg_t *msg) {
    ZV_ASSERT_ARG(buf != nullptr);
    if (buf == nullptr)
        return -3;
    // A length of 0 means that the text is terminated and is to be measured. An empty text stays
    // at 0 and is refused with -3.
    if (len == 0)
        len = (int)strnlen(buf, INT32_MAX);
    // The end position is dropped, so further messages in the buffer are not reached this way.
    // zv_mgmt_read_msg_buf_to keeps it for the caller, but doesn't measure a length of 0.
    int pos = 0;
    return vrelmgmt_read_msg_helper(msg, -1, buf, len, &pos);
}

int zv_mgmt_read_msg_buf_to(zv_mgmt_msg_t *msg, const char *buf, int len, int *pos) {
    ZV_ASSERT_ARG(buf != nullptr && pos != nullptr);
    if (buf == nullptr || pos == nullptr)
        return -3;
    return vrelmgmt_read_msg_helper(msg, -1, buf, len, pos);
}

// ---- Writers --------------------------------------------------------------

int zv_mgmt_field_to(char *buf, size_t size, size_t *pos, const char *name, const char *value) {
    ZV_ASSERT_ARG(buf != nullptr && pos != nullptr && name != nullptr && value != nullptr);
    if (buf == nullptr || pos == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    return append_field(buf, size, pos, name, value, strlen(value));
}

int zv_mgmt_write_msg_buf(char *out, int *size, const zv_mgmt_msg_t *msg) {
    ZV_ASSERT_ARG(out != nullptr && size != nullptr && msg != nullptr);
    if (msg == nullptr)
        return 1;
    if (out == nullptr || size == nullptr)
        return 3;
    int cmd = msg->command;
    // A command of -1 asks for the one named in the Type slot, and an unknown or empty name there
    // becomes NOP. Other negative numbers are refused below.
    if (cmd == -1) {
        cmd = zv_mgmt_str2cmd(msg->values[ZV_MGMT_ARG_Type]);
        if (cmd < 0)
            cmd = ZV_MGMT_CMD_NOP;
    }
    // The command indexes the name table: nothing outside it gets that far.
    if (cmd < 0 || cmd >= ZV_MGMT_NUM_CMDS) {
        zv_err("Invalid command %d", cmd);
        return 1;
    }

    int cap = *size > 0 ? *size : 0;
    // The text is built in scratch, so the caller's buffer stays untouched until the whole message
    // is known to fit. Scratch follows the caller's capacity, 100 giving 102 bytes, but is capped
    // by the longest possible text, so a huge stated capacity doesn't ask for as much memory.
    uint64_t ssize = (uint64_t)(cap < kMaxText ? cap : kMaxText) + 2;
    zvmgmt::Scratch scratch;
    char *text = ZVMGMT_SCRATCH(scratch, ssize);
    if (text == nullptr)
        return 2;

    size_t pos = 0;
    char header[32];
    snprintf(header, sizeof(header), "VRELMGR %hu\n", msg->version);
    if (append_text(text, ssize, &pos, header) != 0) {
        zv_err("VREL management error: Overflow");
        return 3;
    }
    const char *name = zv_mgmt_cmd_name_str[cmd];
    if (!slot_empty(msg, ZV_MGMT_ARG_Type)) {
        int named = zv_mgmt_str2cmd(msg->values[ZV_MGMT_ARG_Type]);
        const char *slot_name = zv_mgmt_cmd2str(named < 0 ? ZV_MGMT_CMD_NOP : named);
        // A mismatch is only logged; the command decides what is written. Names are compared and
        // not numbers, because command 15 with "NOTIFICATION" in its slot looks up as 12 and would
        // otherwise be reported wrongly.
        if (strcmp(slot_name, name) != 0)
            zv_err("Command type mismatch: %.*s != %s", (int)slot_len(msg, ZV_MGMT_ARG_Type),
                   msg->values[ZV_MGMT_ARG_Type], name);
    }
    int rc = append_field(text, ssize, &pos, "Type", name, strlen(name));
    // Starts at 1 because the Type line has just been written from the command. Unlike
    // write_listed, this loop writes every slot that is not empty, in slot order.
    for (int i = 1; i < ZV_MGMT_NUM_ARGS && rc == 0; ++i)
        if (!slot_empty(msg, i))
            rc = append_field(text, ssize, &pos, zv_mgmt_arg_name_str[i], msg->values[i],
                              slot_len(msg, i));
    if (rc == 0)
        rc = append_text(text, ssize, &pos, "\n");
    // The scratch buffer is a little larger than the capacity, so fitting there isn't enough: text
    // and terminator together must also fit in cap.
    if (rc != 0 || pos + 1 > (size_t)cap) {
        *size = -1;
        return 3;
    }
    // The terminator is copied too, but the size handed back leaves it out.
    memcpy(out, text, pos + 1);
    *size = (int)pos;
    return 0;
}

int zv_mgmt_write_msg_buf_to(char *out, const zv_mgmt_msg_t *msg, int size, int *pos) {
    int at = pos != nullptr ? *pos : 0;
    if (at < 0 || at > size)
        return 3;
    // The writer takes this as the capacity and replaces it with the text length, which then
    // advances the position. The next message therefore starts on this one's terminator.
    int room = size - at;
    // Null is passed on as it is, since adding an offset would hide it from the writer's own
    // check.
    int rc = zv_mgmt_write_msg_buf(out != nullptr ? out + at : nullptr, &room, msg);
    if (rc == 0 && pos != nullptr)
        *pos += room;
    return rc;
}

int zv_mgmt_send_msg(int sock, const zv_mgmt_msg_t *msg) {
    zvmgmt::Scratch scratch;
    char *text = ZVMGMT_SCRATCH(scratch, ZV_MGMT_MSG_MAX);
    if (text == nullptr)
        return 2;
    int len = ZV_MGMT_MSG_MAX;
    int rc = zv_mgmt_write_msg_buf(text, &len, msg);
    if (rc != 0)
        return rc;
    // A single send has to take the whole message. A shorter count is reported as a failure and
    // the rest is not sent, so the peer may already hold part of a message. MSG_NOSIGNAL turns a
    // closed connection into an error return instead of a SIGPIPE.
    ssize_t sent = send(sock, text, (size_t)len, MSG_NOSIGNAL);
    if (sent != (ssize_t)len) {
        zv_err("VREL management error: can't send %d bytes (%d)", len, sent < 0 ? errno : 0);
        return 3;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("VREL management sent %d bytes", len);
    return 0;
}

int zvmgmt::write_listed(const zv_mgmt_msg_t *msg, char *buf, size_t size, size_t *len, char *why,
                         size_t why_size) {
    int cmd = msg->command;
    if (cmd < 0 || cmd >= ZV_MGMT_NUM_CMDS) {
        zv_err("Invalid command %d", cmd);
        snprintf(why, why_size, "Invalid command %d", cmd);
        return EINVAL;
    }
    // The row test must come before the table is indexed, as there are valid commands beyond the
    // last row.
    if (cmd >= ZV_MGMT_CONTENTS_ROWS || zv_mgmt_message_contents[cmd][0] == ZV_MGMT_ARG_END) {
        zv_err("Unsupported command %d", cmd);
        snprintf(why, why_size, "Unsupported command %d", cmd);
        return EINVAL;
    }
    size_t pos = 0;
    char header[32];
    snprintf(header, sizeof(header), "VRELMGR %d\n", (int)msg->version);
    int rc = append_text(buf, size, &pos, header);
    const char *name = zv_mgmt_cmd_name_str[cmd];
    if (rc == 0)
        rc = append_field(buf, size, &pos, "Type", name, strlen(name));
    // The row decides both which fields are written and their order. Empty slots are passed over,
    // so a listed field may be missing from the text.
    for (const uint8_t *f = zv_mgmt_message_contents[cmd]; rc == 0 && *f != ZV_MGMT_ARG_END; ++f)
        if (!slot_empty(msg, *f))
            rc = append_field(buf, size, &pos, zv_mgmt_arg_name_str[*f], msg->values[*f],
                              slot_len(msg, *f));
    if (rc == 0)
        rc = append_text(buf, size, &pos, "\n");
    // Every append failure ends up here as ERANGE, and buf may by then hold the first part of the
    // message.
    if (rc != 0) {
        zv_err("Management message would be too long, %d", cmd);
        zv_str_ncpy(why, "Management message would be too long", why_size);
        return ERANGE;
    }
    *len = pos;
    return 0;
}

// ---- Host-side parsing ----------------------------------------------------

int zv_mgmt_parse_host_msg(const char *start, const char *end, zv_mgmt_msg_t *msg) {
    ZV_ASSERT_ARG(start != nullptr && end != nullptr && msg != nullptr);
    if (start == nullptr || end == nullptr || msg == nullptr)
        return 2;
    // The flag is dropped, so a text of white space alone returns 0 with the record unchanged.
    bool empty;
    return parse_host(start, end, msg, &empty);
}

int zv_mgmt_process_host_msgs(const char *buf, size_t len, zv_mgmt_msg_t *msg,
                              zv_mgmt_host_msg_cb_t callback, void *user) {
    ZV_ASSERT_ARG(buf != nullptr && msg != nullptr && callback != nullptr);
    if (buf == nullptr || msg == nullptr || callback == nullptr)
        return EINVAL;
    size_t begin = 0;
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] != '\n')
            continue;
        // A message ends at an LF whose line is empty, in either line ending. The look back may
        // reach into the previous message: in "\n\n\n" the third LF ends another text, which holds
        // only white space and is passed over without a callback.
        bool ends =
            (i >= 1 && buf[i - 1] == '\n') || (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n');
        if (!ends)
            continue;
        bool empty;
        // The end is inclusive, so the closing LF belongs to the text handed over.
        int rc = parse_host(buf + begin, buf + i, msg, &empty);
        begin = i + 1;
        if (rc != 0)
            return EINVAL;
        // The same record serves all messages and is cleared for the next one, so the callback has
        // to copy what it wants to keep. A nonzero return stops the run with EINVAL, just as a
        // parse error does, and the messages before it have already been delivered.
        if (!empty && callback(user, msg) != 0)
            return EINVAL;
    }
    // Text after the last empty line is not parsed and doesn't change the result, so a caller that
    // gets its data in pieces has to keep that tail itself.
    return 0;
}
