/*
 * Checks how the number-like types of the UAC layer are converted from text, validated and
 * printed. The conversion tests share a table format and run_cases, which starts from a known
 * value and compares the value and the number of warnings afterwards. The common rule is that
 * unusable text leaves the starting value in place and adds one warning. The separate check
 * functions judge the same kind of text without storing anything, and they are often stricter. A
 * last group reads values from XML elements, where the element name takes the place of the option
 * name in warnings.
 */
#include "type_handlers/impl/zv_uac_type_impl_numeric.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "support/zv_uac_type_impl_fixture.h"
#include "zv_errors.h"

namespace {

/* One text converted from a known starting value: the value after, and whether a warning was added.
 */
template <typename T> struct ConvertCase {
    const char *text;
    // The meaning depends on the type. For integers, octals and doubles it is a scale, optionally
    // followed by ";word:number" pairs; lookups have only the pairs; booleans take
    // "falseword:trueword".
    const char *format_text;
    // Plays the part of the default: a conversion that fails or has nothing to convert must leave
    // it as it is.
    T start;
    T expect;
    bool warns;
    const char *reason; /* part of the warning text, or NULL */
};

// The converter is passed as a function pointer, so T must match its output type exactly; an
// int32_t table does not compile against an int64_t converter. The return code is ignored here,
// since value and warnings show the outcome. NULL texts are replaced before streaming, because
// printing a null char pointer is undefined.
template <typename T>
void run_cases(const ConvertCase<T> *cases, size_t n,
               int (*convert)(const char *, const char *, const char *, T *, zv_uac_warning_t **)) {
    for (size_t i = 0; i < n; ++i) {
        const auto &c = cases[i];
        ZvUacWarnings w;
        T value = c.start;
        convert(c.text, "opt", c.format_text, &value, &w.list);
        EXPECT_EQ(c.expect, value) << "text '" << (c.text ? c.text : "NULL") << "' format_text "
                                   << (c.format_text ? c.format_text : "-");
        EXPECT_EQ(c.warns ? 1 : 0, w.count()) << (c.text ? c.text : "NULL");
        if (c.reason) {
            EXPECT_NE(nullptr, strstr(w.newest(), c.reason)) << w.newest();
        }
    }
}

// Words match without regard to case, and a number is accepted even when the list does not name
// it, so "7" gives 7 and "0x10" gives 16. A null text and "ZV_NULL" mean that nothing was given,
// so the value stays without a warning. 4294967297 is 2^32 + 1 and ends up as 1.
TEST(UacLookupType, Convert) {
    const ConvertCase<int32_t> cases[] = {
        {"ENABLE", "disable:0;enable:1", 5, 1, false, nullptr},
        {"7", "disable:0;enable:1", 5, 7, false, nullptr},
        {"0x10", "disable:0;enable:1", 5, 16, false, nullptr},
        {"maybe", "disable:0;enable:1", 5, 5, true,
         "(Unrecognized setting).  Using default of 5 instead"},
        {"12abc", "disable:0;enable:1", 5, 5, true, "Invalid characters after the number"},
        {"ZV_NULL", "disable:0;enable:1", 5, 5, false, nullptr},
        {nullptr, "disable:0;enable:1", 5, 5, false, nullptr},
        {"4294967297", "x:1", 0, 1, false, nullptr}, // low 32 bits
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]), zv_uac_convert_string_value_to_lookup);
}

TEST(UacLookupType, CheckAndStringize) {
    const char *message = nullptr;
    EXPECT_EQ(0, zv_uac_xml_check_lookup("Enable", "disable:0;enable:1", &message));
    EXPECT_EQ(0, zv_uac_xml_check_lookup("7", "disable:0;enable:1", &message));
    EXPECT_NE(0, zv_uac_xml_check_lookup("maybe", "disable:0;enable:1", &message));
    EXPECT_STREQ("Unrecognized setting", message);
    // A trailing ";" after a number is an error for the check.
    EXPECT_NE(0, zv_uac_xml_check_lookup("7;", "disable:0;enable:1", &message));

    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("enable", zv_uac_xml_stringize_lookup(1, buf, "disable:0;enable:1"));
    // A value that has no word in the list is printed as a number, which the converter can read
    // back.
    EXPECT_STREQ("9", zv_uac_xml_stringize_lookup(9, buf, "disable:0;enable:1"));
    EXPECT_STREQ("any", zv_uac_xml_stringize_lookup(-1, buf, "any:-1;none:0"));
    EXPECT_STREQ("\"disable\"", zv_uac_csv_stringize_lookup(0, buf, "disable:0;enable:1"));
}

// Without custom words the first character after leading blanks decides, so "off" is refused
// although it looks like false. Custom words come first: with "off:on" the same text gives 0. A
// format without a colon offers no pair to match, and "whatever" then leaves the value at 1 with
// no warning.
TEST(UacBooleanType, Convert) {
    const ConvertCase<int32_t> cases[] = {
        {"  Yes", nullptr, 0, 1, false, nullptr},
        {"true", nullptr, 0, 1, false, nullptr},
        {"0", nullptr, 1, 0, false, nullptr},
        {"F", nullptr, 1, 0, false, nullptr},
        {"off", nullptr, 1, 1, true,
         "Unrecognized boolean value \"off\" (opt).  Reverting to default of true."},
        {"", nullptr, 0, 0, true, "Reverting to default of false."},
        {"NO", "no:yes", 1, 0, false, nullptr},
        {"YES", "no:yes", 0, 1, false, nullptr}, // not the exact word, but 'Y'
        {"off", "off:on", 1, 0, false, nullptr},
        {"on", "off:on", 0, 1, false, nullptr},
        {"whatever", "nocolon", 1, 1, false, nullptr},
        {nullptr, nullptr, 1, 1, false, nullptr},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]), zv_uac_convert_string_value_to_boolean);
}

TEST(UacBooleanType, CheckAndStringize) {
    const char *message = nullptr;
    EXPECT_EQ(0, zv_uac_xml_check_boolean(" yes", nullptr, &message));
    EXPECT_EQ(EINVAL, zv_uac_xml_check_boolean("off", nullptr, &message));
    EXPECT_STREQ("Not a recognizable boolean value (should start with yY1tT or nN0fF)", message);
    EXPECT_EQ(0, zv_uac_xml_check_boolean("off", "off:on", &message));
    // A custom list replaces the letter rule in the check, so even "yes" fails against "nocolon",
    // and the message quotes the list.
    EXPECT_EQ(EINVAL, zv_uac_xml_check_boolean("yes", "nocolon", &message));
    EXPECT_STREQ("Not in custom list of allowable values (nocolon)", message);

    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("true", zv_uac_xml_stringize_boolean(1, buf, nullptr));
    EXPECT_STREQ("false", zv_uac_xml_stringize_boolean(0, buf, nullptr));
    EXPECT_STREQ("off", zv_uac_xml_stringize_boolean(0, buf, "off:on"));
    // Any nonzero value counts as true, so 5 prints the second word.
    EXPECT_STREQ("on", zv_uac_xml_stringize_boolean(5, buf, "off:on"));
    EXPECT_STREQ("\"true\"", zv_uac_csv_stringize_boolean(1, buf, nullptr));
}

// The number is multiplied by the scale before it is stored: "5" with 1000 gives 5000. "%101" is
// binary and gives 5, and reading stops at a ";". 9223372036854776 fits an int64_t by itself, but
// times 1000 it passes the maximum by 193, so the product has to be tested too. The twenty nines
// already fail while being read, which gives the other message.
TEST(UacIntegerTypes, Int64) {
    const ConvertCase<int64_t> cases[] = {
        {"5", "1000", 1, 5000, false, nullptr},
        {"-5", "1000", 1, -5000, false, nullptr},
        {"%101", nullptr, 1, 5, false, nullptr},
        {"12;ignored", nullptr, 1, 12, false, nullptr},
        {"x", nullptr, 3, 3, true, "Using default of 3 instead"},
        // The scaled value leaves the type: the default stays.
        {"9223372036854776", "1000", 3, 3, true, "Value times its scale is out of range"},
        {"99999999999999999999", nullptr, 3, 3, true, "Malformed numeric.  Out of range"},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]), zv_uac_convert_string_value_to_int64_t);
}

// A keyword's number is scaled as well: 0xFFFFFFFFFFFFF is 4503599627370495, and times 1000 it
// gives the stored 4503599627370495000. 18446744073709552 times 1000 is 385 above the largest
// uint64_t.
TEST(UacIntegerTypes, UInt64) {
    const ConvertCase<uint64_t> cases[] = {
        {"5", "1000;Unlimited:0xFFFFFFFFFFFFF", 1, 5000, false, nullptr},
        {"unlimited", "1000;Unlimited:0xFFFFFFFFFFFFF", 1, 4503599627370495000ull, false, nullptr},
        {"18446744073709552", "1000", 7, 7, true, "Using default of 7 instead"},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]), zv_uac_convert_string_value_to_u_int64_t);

    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("5", zv_uac_xml_stringize_u_int64_t(5000, buf, "1000;Unlimited:0xFFFFFFFFFFFFF"));
    // Printing reverses the scale: the value is divided by 1000 first and the quotient then
    // matches the keyword's number.
    EXPECT_STREQ("Unlimited", zv_uac_xml_stringize_u_int64_t(4503599627370495000ull, buf,
                                                             "1000;Unlimited:0xFFFFFFFFFFFFF"));
    EXPECT_STREQ("\"5\"", zv_uac_csv_stringize_u_int64_t(5000, buf, "1000"));
}

// 3000000 times 1000 is 3000000000, above the int32_t maximum of 2147483647, while "3000000000" is
// too large before any scaling. For the unsigned type 5000000 times 1000 passes 4294967295. "-1"
// is refused there instead of wrapping round to that maximum, which is the value of Unlimited.
TEST(UacIntegerTypes, Int32AndUInt32) {
    const ConvertCase<int32_t> signed_cases[] = {
        {"-7", nullptr, 0, -7, false, nullptr},
        {"3", "1;Disabled:0", 9, 3, false, nullptr},
        {"disabled", "1;Disabled:0", 9, 0, false, nullptr},
        {"3000000", "1000", 9, 9, true, "Value times its scale is out of range"},
        {"3000000000", nullptr, 9, 9, true, "Out of range"},
    };
    run_cases(signed_cases, sizeof(signed_cases) / sizeof(signed_cases[0]),
              zv_uac_convert_string_value_to_int32_t);

    const ConvertCase<uint32_t> unsigned_cases[] = {
        {"Unlimited", "0;Unlimited:0xFFFFFFFF", 0, 4294967295u, false, nullptr},
        {"-1", nullptr, 4, 4, true, "Malformed numeric.  Out of range"},
        {"12abc", nullptr, 4, 4, true, "Malformed numeric.  Invalid characters after the number"},
        {"12;", nullptr, 4, 12, false, nullptr},
        {"5000000", "1000", 4, 4, true, "Using default of 4 instead"},
    };
    run_cases(unsigned_cases, sizeof(unsigned_cases) / sizeof(unsigned_cases[0]),
              zv_uac_convert_string_value_to_u_int32_t);

    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    // The scale is 0 in this format. It acts as no scaling, both here and in the conversion above;
    // dividing or multiplying by it would lose the value.
    EXPECT_STREQ("Unlimited",
                 zv_uac_xml_stringize_u_int32_t(4294967295u, buf, "0;Unlimited:0xFFFFFFFF"));
    EXPECT_STREQ("-7", zv_uac_xml_stringize_int32_t(-7, buf, nullptr));
    EXPECT_STREQ("3", zv_uac_xml_stringize_int32_t(3000, buf, "1000"));
}

TEST(UacIntegerTypes, Checks) {
    // The check functions have the same signature, so one table covers four types. ERANGE stands
    // for a number that does not fit, before or after scaling, and EINVAL for text that is not a
    // number.
    struct {
        int (*check)(const char *, const char *, const char **);
        const char *text;
        const char *format_text;
        int rc;
    } cases[] = {
        {zv_uac_xml_check_u_int32_t, "12", nullptr, 0},
        {zv_uac_xml_check_u_int32_t, "12;", nullptr, EINVAL},
        {zv_uac_xml_check_u_int32_t, "-1", nullptr, ERANGE},
        {zv_uac_xml_check_u_int32_t, "unlimited", "0;Unlimited:0xFFFFFFFF", 0},
        {zv_uac_xml_check_u_int32_t, "ZV_NULL", nullptr, 0},
        {zv_uac_xml_check_int32_t, "3000000", "1000", ERANGE},
        {zv_uac_xml_check_int64_t, "0x7F", nullptr, 0},
        {zv_uac_xml_check_u_int64_t, "abc", nullptr, EINVAL},
    };
    for (const auto &c : cases) {
        const char *message = nullptr;
        // "12;" fails here although the converter reads it as 12. The check wants the whole text
        // to be a number, while the converter takes ";" as the end.
        EXPECT_EQ(c.rc, c.check(c.text, c.format_text, &message)) << c.text;
        if (c.rc) {
            EXPECT_NE(nullptr, message) << c.text;
        }
    }
}

// Digits are read in base 8, in the keyword's number too: 37777777777 octal is 4294967295. That is
// why "8" is malformed. An empty text converts to 0 without a warning and so replaces the starting
// value 5, whereas the check below refuses it.
TEST(UacOctalType, ConvertCheckStringize) {
    const ConvertCase<uint32_t> cases[] = {
        {"644", "1;Undefined:37777777777", 1, 0644, false, nullptr},
        {"Undefined", "1;Undefined:37777777777", 1, 4294967295u, false, nullptr},
        {"8", "1;Undefined:37777777777", 1, 1, true, "Using default of 1 instead"},
        {"", "1", 5, 0, false, nullptr},
        {"x1", "1", 5, 5, true, nullptr},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]), zv_uac_convert_string_value_to_octal_32);

    const char *message = nullptr;
    EXPECT_EQ(0, zv_uac_xml_check_octal_32("755", nullptr, &message));
    EXPECT_EQ(EINVAL, zv_uac_xml_check_octal_32("", nullptr, &message));
    EXPECT_STREQ("Empty string", message);
    EXPECT_NE(0, zv_uac_xml_check_octal_32("x1F", nullptr, &message));
    EXPECT_NE(0, zv_uac_xml_check_octal_32("9", nullptr, &message));

    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("644", zv_uac_xml_stringize_octal_32(0644, buf, "1;Undefined:37777777777"));
    // Output has at least three digits, so 0 becomes "000", in the usual style of file modes.
    EXPECT_STREQ("000", zv_uac_xml_stringize_octal_32(0, buf, nullptr));
    EXPECT_STREQ("Undefined",
                 zv_uac_xml_stringize_octal_32(4294967295u, buf, "1;Undefined:37777777777"));
}

// "2" with a scale of 0.5 gives 1.0. "1e999" is beyond a double while being read; 1e308 can be
// held, but not after the scale of 10, so the two failures have different messages. "nan" is
// refused although C number parsing accepts it, since a stored NaN would not even compare equal to
// itself.
TEST(UacDoubleType, ConvertKeepsDefaultOnBadText) {
    const ConvertCase<double> cases[] = {
        {"2.5", nullptr, 1.0, 2.5, false, nullptr},
        {"-1", nullptr, 1.0, -1.0, false, nullptr},
        {"1e3", nullptr, 1.0, 1000.0, false, nullptr},
        {"2", "0.5", 1.0, 1.0, false, nullptr},
        {"3;x", nullptr, 1.0, 3.0, false, nullptr},
        {"abc", nullptr, 4.5, 4.5, true, "Using default of 4.5 instead"},
        {"1.2.3", nullptr, 4.5, 4.5, true, "Invalid characters after the number"},
        {"1e999", nullptr, 4.5, 4.5, true, "Out of range"},
        {"nan", nullptr, 4.5, 4.5, true, nullptr},
        {"1e308", "10", 4.5, 4.5, true, "Value times its scale is out of range"},
        {"ZV_NULL", nullptr, 4.5, 4.5, false, nullptr},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]), zv_uac_convert_string_value_to_double);
}

TEST(UacDoubleType, CheckAndStringize) {
    // The check takes no sign, so "-1" fails here although the converter gives -1.0. Blanks around
    // a number are fine, but not between digits. Messages are compared letter by letter, spelling
    // included.
    struct {
        const char *text;
        int rc;
        const char *message;
    } cases[] = {
        {"2.5", 0, nullptr},
        {" 3 ", 0, nullptr},
        {"ZV_NULL", 0, nullptr},
        {"-1", EINVAL, "Invalid char"},
        {"1.2.3", EINVAL, "Mutiple decimal points"},
        {"", EINVAL, "Empty value"},
        {".", EINVAL, "Just a period with no numeric digits"},
        {"1 2", EINVAL, "Invalid characters after the number"},
    };
    for (const auto &c : cases) {
        const char *message = nullptr;
        EXPECT_EQ(c.rc, zv_uac_xml_check_double(c.text, nullptr, &message)) << c.text;
        if (c.message) {
            EXPECT_STREQ(c.message, message);
        }
    }
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    // The double functions take the buffer and format first and the value last, unlike the integer
    // ones.
    EXPECT_STREQ("2.5", zv_uac_xml_stringize_double(buf, nullptr, 2.5));
    // Printing divides by the scale: 2.0 / 0.5 = 4.
    EXPECT_STREQ("4", zv_uac_xml_stringize_double(buf, "0.5", 2.0));
    EXPECT_STREQ("off", zv_uac_xml_stringize_double(buf, "1;off:0", 0.0));
    EXPECT_STREQ("\"2.5\"", zv_uac_csv_stringize_double(buf, nullptr, 2.5));
}

// Elements are converted with the blanks around their text removed, so "  8080  " gives 8080. This
// matters for numbers, because text after the digits would otherwise count as malformed.
TEST(UacNumericElements, ReadTrimmedTextNamedAfterElement) {
    ZvUacXmlDoc doc("<CONF><port>  8080  </port><flag>  yes</flag><mode>enable</mode><bad>x</bad>"
                    "<empty/><ratio> 0.25 </ratio></CONF>");
    ZvUacWarnings w;
    int32_t port = 0;
    zv_uac_convert_xml_node_to_int32_t(doc.child("port"), nullptr, &port, &w.list, nullptr);
    EXPECT_EQ(8080, port);
    int32_t flag = 0;
    zv_uac_convert_xml_node_to_boolean(doc.child("flag"), nullptr, &flag, &w.list, nullptr);
    EXPECT_EQ(1, flag);
    int32_t mode = 0;
    zv_uac_convert_xml_node_to_lookup(doc.child("mode"), "disable:0;enable:1", &mode, &w.list,
                                      nullptr);
    EXPECT_EQ(1, mode);
    double ratio = 0;
    zv_uac_convert_xml_node_to_double(doc.child("ratio"), nullptr, &ratio, &w.list, nullptr);
    EXPECT_DOUBLE_EQ(0.25, ratio);
    // The conversions above and the two below share one list. Confirming that it is empty at both
    // points ties the single warning at the end to the bad element.
    EXPECT_EQ(0, w.count());

    int64_t kept = 42;
    // An empty element and a missing node both mean that nothing was given: 42 stays and no
    // warning is added.
    zv_uac_convert_xml_node_to_int64_t(doc.child("empty"), nullptr, &kept, &w.list, nullptr);
    zv_uac_convert_xml_node_to_int64_t(nullptr, nullptr, &kept, &w.list, nullptr);
    EXPECT_EQ(42, kept);
    EXPECT_EQ(0, w.count());
    zv_uac_convert_xml_node_to_int64_t(doc.child("bad"), nullptr, &kept, &w.list, nullptr);
    EXPECT_EQ(42, kept);
    ASSERT_EQ(1, w.count());
    // No option name is passed for an element, so the warning uses the tag, "bad", together with
    // the rejected text.
    EXPECT_NE(nullptr, strstr(w.newest(), "Invalid value passed to bad: \"x\""));
    EXPECT_EQ(EUACPARSE, w.list->code);
    EXPECT_EQ(1, w.list->severity);
}

// Without a list to write to, the return code is the only sign of failure. The value must stay at
// 3 just as it does with a list.
TEST(UacNumericElements, NullWarningListLeavesNoTrace) {
    int32_t value = 3;
    EXPECT_NE(0, zv_uac_convert_string_value_to_int32_t("bad", "opt", nullptr, &value, nullptr));
    EXPECT_EQ(3, value);
}

} // namespace
