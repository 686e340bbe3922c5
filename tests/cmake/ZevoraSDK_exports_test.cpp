// The library binds its own names: a program linked against libZevoraSDK.so
// (not the static archive) that defines functions of the same names as the
// library's own, internal ones and exported ones alike, still gets the
// library's code when it calls the interface; the data the interface
// exports is one object that the program and the library both see; and the
// program's own objects of the names of the library's other data (its
// management context, its stop flag) are left alone.
//
// This program is linked with its symbols exported (as a program that loads
// plug-ins is), so each definition below is in its dynamic symbol table: a
// library that reached its own functions through its PLT would call these.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "vrel_event.h"
#include "vrel_session.h"
#include "vrelapi_session.h"
#include "zv_encode.h"
#include "zvmgmt.h"

// The shared library carries the Objective-C classes, so this program loads
// GNUstep and the Objective-C runtime, which keep their tables for the life
// of the process: leak checking in sanitizer builds leaves them alone.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libobjc.so\nleak:libgnustep-base.so\n";
}

// The library's own names, defined again by the program. Each records that
// it ran (for the whole process: a start runs once) and answers what the
// library's version never would.
namespace {
std::set<std::string> g_called;

// The log lines of vrelapi_init's logger, kept out of the test's output.
std::string g_log_lines;
void keep_line(const char *line) {
    g_log_lines += line;
    g_log_lines += '\n';
}
} // namespace

extern "C" {
// Exported functions the library calls itself.
int zv_str_buf_to_base64(const void *, size_t, char *buf, size_t size) {
    g_called.insert("zv_str_buf_to_base64");
    if (buf != nullptr && size > 0)
        snprintf(buf, size, "program's own");
    return 0;
}
const char *vrel_errno2str(int) {
    g_called.insert("vrel_errno2str");
    return "program's own";
}
int zv_log_init_function(zv_log_func_t) {
    g_called.insert("zv_log_init_function");
    return EINVAL;
}
// Internal functions (no project prefix) of the configuration framework,
// the engine's start and the flat API's session set-up.
int parse_xml_initialize(void) {
    g_called.insert("parse_xml_initialize");
    return -1;
}
int conf_init(const char *, const char *) {
    g_called.insert("conf_init");
    return -1;
}
struct vrel_session_def *session_def_from_session_params(const vrelapi_session_params_t *,
                                                         int *code) {
    g_called.insert("session_def_from_session_params");
    if (code != nullptr)
        *code = 9999;
    return nullptr;
}
high_level_stats_t *high_level_stats_create(void) {
    g_called.insert("high_level_stats_create");
    return nullptr;
}

// Data the interface exports (zv_log.h): declared here so that this test
// does not depend on which header carries it.
extern int g_dbg_level;
int zv_act_done_get(void);
void zv_act_done_set(int value);

// The program's own objects of the names of data the library keeps to
// itself: a management context the program connects to a listener of its
// own, and an 8-byte flag.
zv_mgmt_ctx_t mgmt_context;
long zv_act_done = 0x5a5a5a5a5a5a5a5a;
}

namespace {

struct BindingCase {
    const char *name;      // the program's function that must not run
    bool (*library)(void); // reaches it inside the library; true when the library's own ran
};

bool base64_of_hello() {
    char buf[32] = "";
    return vrelapi_zv_str_buf_to_base64("hello", 5, buf, sizeof buf) == 0 &&
           strcmp(buf, "aGVsbG8=") == 0;
}

bool engine_message() {
    const char *text = vrelapi_vrel_errno2str(68);
    return text != nullptr && strcmp(text, "program's own") != 0;
}

// The configuration framework, the logger and the engine's start, once per
// process (the library keeps process-wide state; it stops at exit).
bool library_start() {
    static const int rc = vrelapi_init(keep_line, 0);
    return rc == 0;
}

// A session made from a parameters record (nothing is connected).
bool session_made() {
    if (!library_start())
        return false;
    vrelapi_session_params_t *p = vrelapi_session_parameters_create(1);
    if (p == nullptr)
        return false;
    p->direction = VRELAPI_DIRECTION_SEND;
    p->host = strdup("127.0.0.1");
    p->user = strdup("nobody");
    p->destination = strdup("/tmp");
    p->paths[0] = strdup("/etc/hostname");
    int rc = vrelapi_session_init(p, "5c4b3a29-1807-f6e5-d4c3-b2a190817263");
    bool stats = vrelapi_session_current_high_level_stats() != nullptr;
    vrelapi_session_cleanup();
    return rc == 0 && stats;
}

const BindingCase kBindingCases[] = {
    {"zv_str_buf_to_base64", base64_of_hello},
    {"vrel_errno2str", engine_message},
    {"zv_log_init_function", library_start},
    {"parse_xml_initialize", library_start},
    {"conf_init", library_start},
    {"session_def_from_session_params", session_made},
    {"high_level_stats_create", session_made},
};

void PrintTo(const BindingCase &c, std::ostream *os) {
    *os << c.name;
}

// The program's functions that the library called, for a failure's message.
std::string called_list() {
    std::string out;
    for (const std::string &name : g_called)
        out += " " + name;
    return out.empty() ? " none" : out;
}

class OwnNames : public ::testing::TestWithParam<BindingCase> {};

TEST_P(OwnNames, TheLibraryCallsItsOwnDefinition) {
    const BindingCase &c = GetParam();
    EXPECT_TRUE(c.library()) << "the library's result is wrong; the program's functions it called:"
                             << called_list() << "\n"
                             << g_log_lines;
    EXPECT_EQ(g_called.count(c.name), 0u) << "the library called the program's " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnNames, ::testing::ValuesIn(kBindingCases), zvtest::CaseName());

// The program's own calls still reach its own definitions.
TEST(OwnNames, TheProgramCallsItsOwnDefinition) {
    bool before = g_called.count("parse_xml_initialize") != 0;
    EXPECT_EQ(parse_xml_initialize(), -1);
    EXPECT_EQ(g_called.count("parse_xml_initialize"), 1u);
    if (!before) // the record is the library's to fill
        g_called.erase("parse_xml_initialize");
}

// Exported data: the program uses a copy of the variable (a copy
// relocation), so the library must reach that same copy; a library that
// bound its data references at link time would write a second object.
TEST(ExportedData, TheProgramAndTheLibrarySeeOneObject) {
    vrelapi_set_log_level(3); // written by the library
    EXPECT_EQ(g_dbg_level, 3);
    vrelapi_set_log_level(0);
    EXPECT_EQ(g_dbg_level, 0);
}

// The library's own data: its references bind to its own objects, never to
// the program's of the same names. (Exported, they bound to the program's:
// the engine asked the program's management channel for an authorization,
// and the stop flag wrote 4 bytes into the program's 8.)
TEST(LibraryData, TheProgramsObjectsOfTheSameNamesAreLeftAlone) {
    // The program's management context, connected to a listener of its own.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    ASSERT_EQ(zv_mgmt_init(&mgmt_context), 0);
    ASSERT_GE(zv_mgmt_connect(&mgmt_context, nullptr, ntohs(a.sin_port), 0, 0), 0);
    const int conn = accept(ls, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(zv_mgmt_is_active(&mgmt_context), 1);

    // The engine's handler of an authorization query uses the engine's context, which
    // nothing connected: it writes nowhere.
    auto *s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
    ASSERT_NE(s, nullptr);
    char uuid[] = "5c4b3a29-1807-f6e5-d4c3-b2a190817263";
    s->head.uuid = uuid;
    EXPECT_EQ(vrel_event_basic_handler(VREL_EVENT_AUTH_QUERY, s), 0);
    EXPECT_EQ(s->error.code, 0) << s->error.message;
    free(s);
    // What the program's listener got before the program's own mark is what the library
    // wrote to the program's context.
    const char mark[] = "the program's mark\n";
    ASSERT_EQ(zv_mgmt_write(&mgmt_context, mark, static_cast<int>(strlen(mark))), 0);
    std::string got;
    while (got.find(mark) == std::string::npos) {
        pollfd p = {conn, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "got: " << got;
        char buf[4096];
        const ssize_t n = read(conn, buf, sizeof(buf));
        ASSERT_GT(n, 0) << "got: " << got;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, mark) << "the library wrote to the program's management channel";
    zv_mgmt_close(&mgmt_context);
    close(conn);
    close(ls);

    // The stop flag: the library's, read and written through its functions.
    zv_act_done_set(1);
    EXPECT_EQ(zv_act_done_get(), 1);
    zv_act_done_set(0);
    EXPECT_EQ(zv_act_done_get(), 0);
    EXPECT_EQ(zv_act_done, 0x5a5a5a5a5a5a5a5a) << "the library wrote the program's flag";
}

} // namespace
