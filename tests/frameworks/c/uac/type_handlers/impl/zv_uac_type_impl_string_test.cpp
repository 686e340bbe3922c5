/*
 * Runs the string and string-list handlers on tables of small inputs and compares pointers as well
 * as text. A converter receives a value that already points at a default, so a row can tell a kept
 * default from NULL, a shared constant or a new copy. The free call then gets the same default,
 * which tells it what to leave alone. For lists, block_of lays out a block in memory and items_of
 * walks one back into a vector.
 */
#include "type_handlers/impl/zv_uac_type_impl_string.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/zv_uac_type_impl_fixture.h"
#include "uac_tag_index.h"
#include "zv_errors.h"

namespace {

const char kDefault[] = "class default";

// Turns a list block back into its items. The count is asked first because a list without items
// can be a non-null pointer to the terminator, and the loop would then store the terminator's own
// text as an item.
std::vector<std::string> items_of(const char *list) {
    std::vector<std::string> out;
    if (zv_uac_string_list_item_count(list) == 0)
        return out;
    for (const char *item = list; item; item = zv_uac_next_string_list_item(item))
        out.push_back(item);
    return out;
}

/* A string-list block built by hand: items end to end, then the terminator item. */
std::string block_of(const std::vector<std::string> &items) {
    // Example: {"a", "bc"} becomes the bytes a 0 b c 0 0x1A 0. The zeros sit inside the
    // std::string, so its size covers the whole block, while strlen() would stop after the first
    // item.
    std::string b;
    for (const auto &i : items) {
        b += i;
        // push_back is needed for the zero byte: += with the literal "\0" reads a C string of
        // length zero and adds nothing.
        b.push_back('\0');
    }
    b += "\x1A";
    b.push_back('\0');
    return b;
}

// The converters part ways on edge input. ZV_NULL clears the value for char_ptr but leaves the
// default for trimmed. An empty element keeps a non-null default for both of these, yet becomes ""
// for blankable. An element of blanks alone is trimmed to "" and does not fall back to the
// default.
TEST(UacStringTypes, ElementConversion) {
    ZvUacXmlDoc doc(
        "<CONF><path>  /data  </path><empty/><null>ZV_NULL</null><blank>   </blank></CONF>");
    struct {
        int (*convert)(xmlNodePtr, const char *, char **, zv_uac_warning_t **, zv_binary_tree_t *);
        const char *element;
        const char *start;
        const char *expect; /* NULL: value NULL; "=start": unchanged pointer */
        const char *shared; /* expected shared constant, or NULL */
    } cases[] = {
        {zv_uac_convert_xml_node_to_char_ptr, "path", nullptr, "  /data  ", nullptr},
        {zv_uac_convert_xml_node_to_char_ptr, "empty", nullptr, "", empty_string},
        {zv_uac_convert_xml_node_to_char_ptr, "empty", kDefault, "=start", nullptr},
        {zv_uac_convert_xml_node_to_char_ptr, "null", kDefault, nullptr, nullptr},
        {zv_uac_convert_xml_node_to_trimmed_char_ptr, "path", nullptr, "/data", nullptr},
        {zv_uac_convert_xml_node_to_trimmed_char_ptr, "null", kDefault, "=start", nullptr},
        {zv_uac_convert_xml_node_to_trimmed_char_ptr, "empty", kDefault, "=start", nullptr},
        {zv_uac_convert_xml_node_to_trimmed_char_ptr, "blank", kDefault, "", nullptr},
        {zv_uac_convert_xml_node_to_blankable_char_ptr, "empty", kDefault, "",
         zv_uac_detail::_global_empty_buffer},
        {zv_uac_convert_xml_node_to_blankable_char_ptr, "path", kDefault, "/data", nullptr},
    };
    for (const auto &c : cases) {
        char *value = (char *)c.start;
        c.convert(doc.child(c.element), nullptr, &value, nullptr, nullptr);
        if (!c.expect) {
            EXPECT_EQ(nullptr, value) << c.element;
        } else if (strcmp(c.expect, "=start") == 0) {
            EXPECT_EQ(c.start, value) << c.element;
        } else {
            ASSERT_NE(nullptr, value) << c.element;
            EXPECT_STREQ(c.expect, value) << c.element;
            // Equal text is not enough here: the address shows that the shared constant itself was
            // handed out and not a fresh copy of "".
            if (c.shared) {
                EXPECT_EQ(c.shared, value) << c.element;
            }
        }
        // One free call ends every row, whichever converter ran. c.start names the default, so a
        // value that still points at kDefault is left alone.
        zv_uac_free_blankable_char_ptr(&value, c.start);
    }
}

// Plain text follows other rules than an element. Blanks alone keep the default for trimmed here,
// where the element form gives "". Blankable turns both "" and a null text into NULL, so an
// override can clear a default.
TEST(UacStringTypes, TextConversion) {
    struct {
        int (*convert)(const char *, const char *, const char *, char **, zv_uac_warning_t **);
        const char *text;
        const char *expect; /* NULL: value NULL; "=start": unchanged */
    } cases[] = {
        {zv_uac_convert_string_value_to_char_ptr, " a ", " a "},
        {zv_uac_convert_string_value_to_char_ptr, "", "=start"},
        {zv_uac_convert_string_value_to_char_ptr, nullptr, "=start"},
        {zv_uac_convert_string_value_to_char_ptr, "ZV_NULL", nullptr},
        {zv_uac_convert_string_value_to_trimmed_char_ptr, "  /x  ", "/x"},
        {zv_uac_convert_string_value_to_trimmed_char_ptr, "   ", "=start"},
        {zv_uac_convert_string_value_to_blankable_char_ptr, "", nullptr},
        {zv_uac_convert_string_value_to_blankable_char_ptr, nullptr, nullptr},
        {zv_uac_convert_string_value_to_blankable_char_ptr, " y ", "y"},
    };
    for (const auto &c : cases) {
        char *value = (char *)kDefault;
        c.convert(c.text, "opt", nullptr, &value, nullptr);
        if (!c.expect) {
            EXPECT_EQ(nullptr, value) << (c.text ? c.text : "NULL");
        } else if (strcmp(c.expect, "=start") == 0) {
            EXPECT_EQ(kDefault, value) << (c.text ? c.text : "NULL");
        } else {
            EXPECT_STREQ(c.expect, value);
        }
        zv_uac_free_char_ptr(&value, kDefault);
    }
}

// XML output escapes <, & and the double quote. CSV output wraps the field in quotes and doubles a
// quote inside it. The free calls must keep the pointer to a shared constant or to the default,
// but release a heap copy and set its pointer to NULL.
TEST(UacStringTypes, StringizeAndFree) {
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("ZV_NULL", zv_uac_xml_stringize_char_ptr(nullptr, buf, nullptr));
    EXPECT_STREQ("\"ZV_NULL\"", zv_uac_csv_stringize_char_ptr(nullptr, buf, nullptr));
    EXPECT_STREQ("a&lt;b&amp;&quot;",
                 zv_uac_xml_stringize_trimmed_char_ptr("a<b&\"", buf, nullptr));
    EXPECT_STREQ("\"say \"\"hi\"\"\"",
                 zv_uac_csv_stringize_blankable_char_ptr("say \"hi\"", buf, nullptr));
    EXPECT_STREQ("", zv_uac_xml_stringize_blankable_char_ptr(zv_uac_detail::_global_empty_buffer,
                                                             buf, nullptr));
    const char *text = "x&y";
    EXPECT_STREQ("x&amp;y", zv_uac_csv_to_xml_char_ptr(&text, buf, nullptr));
    EXPECT_EQ(0, zv_uac_xml_check_char_ptr("<anything>", nullptr, nullptr));

    // Too long to escape within the buffer: no half-written text.
    std::string amps(3000, '&');
    // Each & grows to the five characters of &amp;, so 3000 of them need 15001 bytes with the
    // final zero. The answer is a null pointer, which a caller must test for before using the
    // text.
    EXPECT_EQ(nullptr, zv_uac_xml_stringize_char_ptr(amps.c_str(), buf, nullptr));

    char *shared = empty_string;
    zv_uac_free_char_ptr(&shared, nullptr);
    EXPECT_EQ(empty_string, shared);
    char *blank = zv_uac_detail::_global_empty_buffer;
    zv_uac_free_blankable_char_ptr(&blank, nullptr);
    EXPECT_EQ(zv_uac_detail::_global_empty_buffer, blank);
    char *def = (char *)kDefault;
    zv_uac_free_trimmed_char_ptr(&def, kDefault);
    EXPECT_EQ(kDefault, def);
    char *heap = strdup("x");
    zv_uac_free_char_ptr(&heap, kDefault);
    EXPECT_EQ(nullptr, heap);
}

// Items are trimmed (" a " gives "a"), an empty element still counts as the item "", and an item
// whose fitness does not apply is left out. The rows with tag 0 read <item> children; a nonzero
// tag names another child element.
TEST(UacStringList, ReadItemsWithFitness) {
    ZvUacXmlDoc doc(
        "<CONF>"
        "<restrictions><restriction> a </restriction><restriction/><restriction>bc</restriction>"
        "</restrictions>"
        "<excludes><item fitness=\"0-1\">skip</item><item>keep</item></excludes>"
        "<filter><item fitness=\"0-1\">x</item><item fitness=\"0-1\">y</item></filter>"
        "<port></port>"
        "</CONF>");
    struct {
        const char *element;
        int32_t tag;
        std::vector<std::string> items;
        bool changed;
    } cases[] = {
        {"restrictions", PHCN_TAG_restriction, {"a", "", "bc"}, true},
        {"excludes", 0, {"keep"}, true},
        // Items exist but none applies: the empty list, never the terminator as an item.
        {"filter", 0, {}, true},
        // No item at all: the value stays.
        {"port", 0, {"old"}, false},
    };
    for (const auto &c : cases) {
        std::string old = block_of({"old"});
        char *value = &old[0];
        EXPECT_EQ(0, zv_uac_convert_xml_node_to_string_list(
                         doc.child(c.element), ZV_UAC_TAG_FORMAT(c.tag), &value, nullptr, nullptr));
        EXPECT_EQ(c.items, items_of(value)) << c.element;
        EXPECT_EQ(c.changed, value != &old[0]) << c.element;
        EXPECT_EQ((int)c.items.size(), zv_uac_string_list_item_count(value)) << c.element;
        // Only a replaced value goes to the free call. One that still points into old belongs to
        // the std::string, whose destructor releases it.
        if (value != &old[0])
            zv_uac_free_string_list(&value, nullptr);
    }
    zv_uac_detail::_uac_stringlist_destroy_empty_tree();
}

TEST(UacStringList, WalkingAndArrays) {
    std::string three = block_of({"a", "bc", "d"});
    const char *list = three.c_str();
    EXPECT_EQ(3, zv_uac_string_list_item_count(list));
    EXPECT_EQ(0, zv_uac_string_list_item_count(nullptr));
    EXPECT_EQ(0, zv_uac_string_list_item_count(zv_uac_string_list_terminator));
    EXPECT_EQ(nullptr, zv_uac_next_string_list_item(zv_uac_string_list_terminator));

    struct {
        size_t slots;
        int rc;
        size_t stored;
    } cases[] = {{1, EBUFFER, 0}, {3, EBUFFER, 2}, {4, 0, 3}, {10, 0, 3}};
    // The slot count includes the closing NULL, so three items need four slots. With 3 slots the
    // copy stores a and bc, closes with NULL and returns EBUFFER; with 1 slot there is room for
    // the NULL alone.
    for (const auto &c : cases) {
        const char *array[10];
        EXPECT_EQ(c.rc, zv_uac_string_list_item_to_array(list, array, c.slots)) << c.slots;
        EXPECT_EQ(nullptr, array[c.stored]);
        // With one slot array[1] was not written and must not be read.
        if (c.stored >= 2) {
            EXPECT_STREQ("bc", array[1]);
        }
    }
    const char *array[2] = {"x", "y"};
    EXPECT_EQ(EINVAL, zv_uac_string_list_item_to_array(list, array, 0));
    EXPECT_EQ(0, zv_uac_string_list_item_to_array(nullptr, array, 2));
    EXPECT_EQ(nullptr, array[0]);
    EXPECT_EQ(0, zv_uac_string_list_item_to_array(zv_uac_string_list_terminator, array, 2));
    EXPECT_EQ(nullptr, array[0]);
}

// XML output escapes each item and wraps it in <item> or in the element the tag names. A CSV list
// starts with its separator, and reading takes the first character as the separator, so ",a,,b"
// splits at commas into a, an empty item and b.
TEST(UacStringList, XmlAndCsvForms) {
    std::string two = block_of({"a", "bc"});
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("<item>a</item><item>bc</item>",
                 zv_uac_xml_stringize_string_list(two.c_str(), buf, nullptr));
    EXPECT_STREQ("", zv_uac_xml_stringize_string_list(nullptr, buf, nullptr));
    EXPECT_STREQ("<restriction>a</restriction><restriction>bc</restriction>",
                 zv_uac_xml_stringize_string_list(two.c_str(), buf,
                                                  ZV_UAC_TAG_FORMAT(PHCN_TAG_restriction)));
    std::string amp = block_of({"x&y"});
    EXPECT_STREQ("<item>x&amp;y</item>",
                 zv_uac_xml_stringize_string_list(amp.c_str(), buf, nullptr));

    // The literal is split because a hex escape takes in every hex digit that follows: "\x1Ea"
    // would be read as one escape.
    EXPECT_STREQ("\"\x1E"
                 "a\x1E"
                 "bc\"",
                 zv_uac_csv_stringize_string_list(two.c_str(), buf, nullptr));
    EXPECT_STREQ("\"ZV_NULL\"", zv_uac_csv_stringize_string_list(nullptr, buf, nullptr));

    struct {
        const char *csv;
        const char *xml;
    } cases[] = {
        {"\x1E"
         "a\x1E"
         "bc",
         "<item>a</item><item>bc</item>"},
        {",a,,b", "<item>a</item><item></item><item>b</item>"},
        {"|x<y", "<item>x&lt;y</item>"},
        {"", ""},
        {"ZV_NULL", "ZV_NULL"},
    };
    for (const auto &c : cases) {
        const char *text = c.csv;
        EXPECT_STREQ(c.xml, zv_uac_csv_to_xml_string_list(&text, buf, nullptr)) << c.csv;
    }
}

// This check is stricter than the element converter: attributes are refused here, although the
// converter reads fitness. Blanks between items and before > are accepted, but not between / and >
// in a self-closing tag. An empty text is a valid list with no items.
TEST(UacStringList, CheckFlatItems) {
    struct {
        const char *text;
        int rc;
        const char *message;
    } cases[] = {
        {"<item>a</item> <item/> <item >b</item >", 0, nullptr},
        {"", 0, nullptr},
        {"x<item>a</item>", EINVAL, "Data needs to be inside XML tags."},
        {"<other>a</other>", EINVAL, "Unexpected XML tag"},
        {"<item/ >", EINVAL, "Malformed self-terminated XML tag"},
        {"<item a=1>x</item>", EINVAL, "Unexpected data in opening tag (No attributes allowed)"},
        {"<item>a", EINVAL, "Missing terminating XML tag."},
        {"<item><b/></item>", EINVAL,
         "Each opening XML tag must be followed by a matching closing tag (no nested tags "
         "allowed)"},
        {"<item>a</other>", EINVAL, "Mismatched closing tag."},
        {"<item>a</item x>", EINVAL, "Unexpected data in closing tag (No attributes allowed)"},
    };
    for (const auto &c : cases) {
        const char *message = nullptr;
        EXPECT_EQ(c.rc, zv_uac_xml_check_string_list(c.text, nullptr, &message)) << c.text;
        if (c.message) {
            EXPECT_STREQ(c.message, message) << c.text;
        }
    }
}

// Even a plain word is refused: the call returns nonzero, leaves value NULL and puts the reason in
// the warning list.
TEST(UacStringList, TextOverrideNotAvailable) {
    ZvUacWarnings w;
    char *value = nullptr;
    EXPECT_NE(0, zv_uac_convert_string_value_to_string_list("a", "opt", nullptr, &value, &w.list));
    EXPECT_EQ(nullptr, value);
    EXPECT_STREQ(
        "zv_uac_convert_string_value_to_string_list() not implemented.  Override not possible",
        w.newest());
}

} // namespace
