// Membership of configured groups from the system's user and group
// databases. The cases use accounts every Debian system has (root, daemon,
// sync, nobody) and, where a supplementary membership is needed, one found on
// the machine or created for the test when running as root.
#include "linux_groups/uac_linux_groups.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "uac.h"
#include "uac_resolve.h"
#include "uac_tag_index.h"

namespace {

// A group table over |names| (no elements) and the built-in enumerator told about it.
struct Table {
    // The set and its entries share one zeroed block, sized as the header plus one group per name.
    // Names too long for the field are cut by snprintf(). The constructor only creates the
    // enumerator; a test must call declare_known_groups() before members() can find anything.
    explicit Table(const std::vector<std::string> &names) {
        size_t bytes =
            sizeof(zv_uac_master_group_set_t) + names.size() * sizeof(zv_uac_master_group_t);
        table = static_cast<zv_uac_master_group_set_t *>(calloc(1, bytes));
        table->count = static_cast<int32_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            snprintf(table->groups[i].name, sizeof(table->groups[i].name), "%s", names[i].c_str());
        zv_uac_group_enumerator_t *head = nullptr;
        zv_uac_get_external_group_objects(&head);
        enumerator = head;
    }
    ~Table() {
        // Released before the table it was told about, so the order is right even if it keeps
        // pointers into that table.
        if (enumerator)
            enumerator->release(enumerator);
        free(table);
    }
    // Names of the entries marked for |user|, and the enumerator's answer.
    std::set<std::string> members(const char *user, int32_t *result = nullptr) {
        // One bit per entry, rounded up to whole words, plus a spare word so that data() is usable
        // for an empty table: 3 entries give (3 + 31) / 32 + 1 = 2 words.
        std::vector<uint32_t> bitmap((static_cast<size_t>(table->count) + 31) / 32 + 1, 0);
        int32_t r = enumerator->find_user_groups(nullptr, user, bitmap.data(), enumerator);
        if (result)
            *result = r;
        // Entry i is bit i % 32 of word i / 32, so entry 33 is bit 1 of word 1. The index is added
        // to the name because a set would otherwise merge two entries of the same group.
        std::set<std::string> out;
        for (int32_t i = 0; i < table->count; ++i)
            if ((bitmap[i / 32] >> (i % 32)) & 1u)
                out.insert(table->groups[i].name + std::string("#") + std::to_string(i));
        return out;
    }
    zv_uac_master_group_set_t *table = nullptr;
    zv_uac_group_enumerator_t *enumerator = nullptr;
};

bool user_exists(const char *name) {
    return getpwnam(name) != nullptr;
}

int run(const std::string &cmd) {
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    // Gives the exit status of the shell, or -1 if it was killed by a signal or system() itself
    // failed.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A user with a supplementary group that is not its primary group: found on
// the machine, or made for the test (root only) and removed afterwards.
class Supplementary {
public:
    // Takes the first suitable pair on the machine and creates accounts only if there is none and
    // the process is root. If both ways fail, user stays empty and the test has to skip.
    Supplementary() {
        setgrent();
        for (struct group *g; (g = getgrent()) != nullptr;) {
            for (char **m = g->gr_mem; m && *m; ++m) {
                struct passwd *pw = getpwnam(*m);
                // A group may list names without an account, hence the null check. A user listed
                // in its own primary group is passed over, as it would not exercise the
                // supplementary lookup.
                if (pw && pw->pw_gid != g->gr_gid) {
                    // Copied at once, because the group record lives in static storage that later
                    // getgrent() calls may overwrite.
                    user = *m;
                    group = g->gr_name;
                    break;
                }
            }
            // The break above leaves only the member loop; this one ends the walk over the groups.
            if (!user.empty())
                break;
        }
        endgrent();
        if (!user.empty() || geteuid() != 0)
            return;
        // The process id keeps parallel runs apart: process 4242 makes zvtu4242 and zvtg4242.
        std::string tag = std::to_string(getpid());
        std::string u = "zvtu" + tag, g = "zvtg" + tag;
        if (run("groupadd " + g) != 0)
            return;
        // Recorded before useradd runs, so the destructor removes the group even if creating the
        // user fails.
        made_group_ = g;
        // The primary group is set to nogroup and -N prevents a group named after the user, which
        // leaves the new group as a purely supplementary one.
        if (run("useradd -M -N -g nogroup -G " + g + " -s /usr/sbin/nologin " + u) != 0)
            return;
        made_user_ = u;
        user = u;
        group = g;
    }
    // Undoes only what the constructor made: for a pair found on the machine both names are empty
    // and nothing is deleted.
    ~Supplementary() {
        if (!made_user_.empty())
            run("userdel " + made_user_);
        if (!made_group_.empty())
            run("groupdel " + made_group_);
    }
    // Either both are set or both are empty.
    std::string user, group;

private:
    std::string made_user_, made_group_;
};

TEST(UacLinuxGroups, MembershipComesFromTheSystemOnly) {
    for (const char *u : {"root", "daemon", "sync"})
        if (!user_exists(u))
            GTEST_SKIP() << "system account " << u << " missing";
    struct Case {
        const char *name;
        const char *user;
        std::vector<std::string> groups;
        std::set<std::string> expected;
        int32_t result;
    };
    // The result tells whether something matched, not how many entries were marked: the repeated
    // daemon group marks two and still returns 1. On Debian the primary group of sync is nogroup,
    // so neither name in its case applies.
    const Case cases[] = {
        {"primary group", "daemon", {"daemon"}, {"daemon#0"}, 1},
        {"root's group is not everyone's group", "daemon", {"root", "daemon"}, {"daemon#1"}, 1},
        {"root is in root", "root", {"daemon", "root"}, {"root#1"}, 1},
        {"a group named like the user grants nothing by its name", "sync", {"sync", "root"}, {}, 0},
        {"every entry of the same group is marked",
         "daemon",
         {"daemon", "root", "daemon"},
         {"daemon#0", "daemon#2"},
         1},
        {"unknown user", "zv-no-such-user", {"root", "nogroup", "zv-no-such-user"}, {}, 0},
        {"unknown group", "daemon", {"zv-no-such-group"}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Table t(c.groups);
        ASSERT_NE(t.enumerator, nullptr);
        ASSERT_EQ(t.enumerator->declare_known_groups(t.table, t.enumerator), 0);
        int32_t result = -1;
        EXPECT_EQ(t.members(c.user, &result), c.expected);
        EXPECT_EQ(result, c.result);
    }
}

TEST(UacLinuxGroups, SupplementaryMembership) {
    // Declared before the table so that it is destroyed last and the accounts exist during the
    // whole lookup.
    Supplementary s;
    if (s.user.empty())
        GTEST_SKIP() << "no user with a supplementary group, and not root";
    Table t({"root", s.group});
    ASSERT_EQ(t.enumerator->declare_known_groups(t.table, t.enumerator), 0);
    EXPECT_EQ(t.members(s.user.c_str()), (std::set<std::string>{s.group + "#1"}));
}

TEST(UacLinuxGroups, KnownGroupsAreLookedUpOncePerDeclaration) {
    zvtest::LogCapture logs;
    Table t({"zv-no-such-group", "root", "daemon"});
    ASSERT_EQ(t.enumerator->declare_known_groups(t.table, t.enumerator), 0);
    EXPECT_EQ(logs.count("Group zv-no-such-group is listed in zevora.conf, but doesn't appear to "
                         "exist on the machine"),
              1u);
    // The cast relies on the enumerator object beginning with the general part that the pointer
    // refers to. The count is asserted first because the entries are indexed below.
    auto *e = reinterpret_cast<uac_linux_groups_enumerator_t *>(t.enumerator);
    ASSERT_EQ(e->known_count, 3);
    // Sorted by name; each keeps its table index.
    EXPECT_STREQ(e->known[0].name, "daemon");
    // daemon was third in the table and sorts first. Its index must survive the sort, since bits
    // are set by table position.
    EXPECT_EQ(e->known[0].index, 2);
    EXPECT_STREQ(e->known[1].name, "root");
    EXPECT_EQ(e->known[1].gid, 0);
    EXPECT_STREQ(e->known[2].name, "zv-no-such-group");
    // An unknown group keeps its entry with -1, which cannot be confused with 0, the id of the
    // root group.
    EXPECT_EQ(e->known[2].gid, -1);
    // Resolving users asks nothing more of the unknown group.
    t.members("daemon");
    EXPECT_EQ(logs.count("zv-no-such-group is listed"), 1u);
    // An empty or cleared table leaves nothing to mark.
    ASSERT_EQ(t.enumerator->declare_known_groups(nullptr, t.enumerator), 0);
    EXPECT_EQ(e->known, nullptr);
    // The table still has three entries, so members() sizes its bitmap as before; the empty answer
    // comes from the enumerator having forgotten them.
    EXPECT_EQ(t.members("root"), std::set<std::string>{});
}

TEST(UacLinuxGroups, ChainAppendAndArguments) {
    zv_uac_group_enumerator_t *head = nullptr;
    // The function stores a new object in the slot it is given and returns the address of that
    // object's next field, so the result can be passed on to append another.
    zv_uac_group_enumerator_t **tail = zv_uac_get_external_group_objects(&head);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(tail, &head->next);
    zv_uac_group_enumerator_t **tail2 = zv_uac_get_external_group_objects(tail);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(tail2, &head->next->next);
    EXPECT_EQ(zv_uac_get_external_group_objects(nullptr), nullptr);
    uint32_t bitmap[1] = {0};
    EXPECT_EQ(zv_uac_detail::_uac_linux_groups_find_user_groups(nullptr, nullptr, bitmap, head), 0);
    EXPECT_EQ(zv_uac_detail::_uac_linux_groups_find_user_groups(nullptr, "root", bitmap, head),
              0); // nothing declared
    // It is the missing enumerator that is refused: a null table with a valid enumerator returns 0
    // and clears the declaration.
    EXPECT_EQ(zv_uac_detail::_uac_linux_groups_declare_known_groups(nullptr, nullptr), EINVAL);
    // Read before head is released, as its next field is gone afterwards. Releasing an object does
    // not release the rest of the chain.
    zv_uac_group_enumerator_t *second = head->next;
    head->release(head);
    second->release(second);
    zv_uac_detail::_uac_linux_groups_release_group_object(nullptr);
}

// End to end: the framework's own enumerator over a configuration whose groups
// are system groups.
TEST(UacLinuxGroups, ResolutionWithSystemGroups) {
    if (!user_exists("daemon") || !user_exists("root"))
        GTEST_SKIP() << "system accounts missing";
    ASSERT_EQ(zv_uac_initialize(), 0);
    // The * user matches everyone, so each result starts with "anyone". The groups reuse system
    // names, and sync is there to show that a user does not get a group merely by sharing its
    // name.
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(
        "<CONF version=\"1\"><aaa><realms><realm><name>r</name>"
        "<users><user><name>*</name><description>anyone</description></user></users>"
        "<groups>"
        "<group><name>root</name><precedence>1</precedence><description>root-group</description></"
        "group>"
        "<group><name>daemon</name><precedence>5</precedence><description>daemon-group</"
        "description></group>"
        "<group><name>sync</name><precedence>2</precedence><description>sync-group</description></"
        "group>"
        "</groups></realm></realms></aaa>"
        "<default><description>default</description></default></CONF>",
        0);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(zv_uac_select_master_conf_file_set(set), 0);
    struct Case {
        const char *user;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"daemon", {"anyone", "daemon-group", "default"}},
        {"root", {"anyone", "root-group", "default"}},
        {"sync", {"anyone", "default"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        zv_uac_node_array_t a = zv_uac_get_user(set, c.user, "*");
        std::vector<std::string> got;
        for (int i = 0; a && a[i]; ++i) {
            // The lookup takes a null-terminated node array, so each node is wrapped on its own to
            // read its description and not that of a neighbour.
            xmlNodePtr one[2] = {a[i], nullptr};
            const char *d = parse_xml_get_string_value(one, PHCN_TAG_description, PHCN_PATH_END);
            // A null cannot be turned into a std::string; an empty one makes the missing
            // description show up in the comparison.
            got.emplace_back(d ? d : "");
        }
        EXPECT_EQ(got, c.expected);
        // The descriptions were copied into got, so the nodes are no longer needed.
        zv_uac_release_conf_node(a);
    }
    // Deselected before the set is released, so the framework does not keep a freed set as its
    // master.
    zv_uac_select_master_conf_file_set(nullptr);
    zv_uac_release_conf_file_set(set);
    zv_uac_deinitialize();
}

} // namespace
