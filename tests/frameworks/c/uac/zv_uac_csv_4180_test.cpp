/*
 * Checks the CSV code from single fields up to whole streams. Escaping and unescaping are tried
 * first, both into a caller's buffer and into an arena. The table tests then feed lines, printed
 * text, streams and a line source into a table and read the rows back through the row cursor. Rows
 * and their strings belong to the table's arena or to one shared with another table, so the order
 * of release matters.
 */
#include "zv_uac_csv_4180.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "zv_errors.h"

namespace {

struct EscapeCase {
    const char *text;
    const char *field;
};

TEST(CsvEscape, QuotesAndDoublesInnerQuotes) {
    const EscapeCase cases[] = {
        {"", "\"\""},       {"abc", "\"abc\""},       {"a\"b", "\"a\"\"b\""},
        {"\"", "\"\"\"\""}, {"a,b\nc", "\"a,b\nc\""}, {"ZV_NULL", "\"ZV_NULL\""},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(0, csv_4180_escape_to_dest(c.text, out, sizeof(out))) << c.text;
        EXPECT_STREQ(c.field, out) << c.text;
    }
}

TEST(CsvEscape, InPlaceAndTooSmall) {
    char buf[16] = "x\"y";
    // Source and destination are the same buffer, and the text grows from 3 to 6 characters, so
    // the function must not overwrite input it still has to read.
    EXPECT_EQ(0, csv_4180_escape_to_dest(buf, buf, sizeof(buf)));
    EXPECT_STREQ("\"x\"\"y\"", buf);

    char small[8];
    EXPECT_EQ(ERANGE, csv_4180_escape_to_dest("abc", small, 2));
    EXPECT_EQ(ERANGE, csv_4180_escape_to_dest("abcdef", small, 8)); // needs 9
    // Five characters, two quotes and the terminator make exactly 8 bytes, the largest text that
    // fits.
    EXPECT_EQ(0, csv_4180_escape_to_dest("abcde", small, 8));
}

TEST(CsvEscape, ArenaFormsAndConstants) {
    memory_heap_t *arena = nullptr;
    ASSERT_EQ(0, memory_heap_create(&arena, nullptr, nullptr));
    int err = -1;
    EXPECT_STREQ("\"\"", csv_4180_escape(arena, "", &err));
    EXPECT_EQ(0, err);
    EXPECT_STREQ("\"ZV_NULL\"", csv_4180_escape(arena, ZV_UAC_NULL_STRING, &err));
    EXPECT_STREQ("\"a\"\"b\"", csv_4180_escape(arena, "a\"b", &err));
    // Null is an error, unlike the empty text above, which gives a pair of quotes.
    EXPECT_EQ(nullptr, csv_4180_escape(arena, nullptr, &err));
    EXPECT_EQ(EINVAL, err);
    memory_heap_release(&arena);
}

struct UnescapeCase {
    const char *field;
    int rc;
    const char *text;
};

// Blanks around a field are dropped, whether it is quoted or not. In the last case the two final
// quotes read as one literal quote, so the field never closes and is refused.
TEST(CsvUnescape, Vectors) {
    const UnescapeCase cases[] = {
        {"\"abc\"", 0, "abc"},
        {"  \"a\"\"b\"  ", 0, "a\"b"},
        {"\"\"", 0, ""},
        {"\"\"\"x\"\"\"", 0, "\"x\""},
        {"  plain text  ", 0, "plain text"},
        {"\"line\nbreak\"", 0, "line\nbreak"},
        {"\"open", EINVAL, nullptr},
        {"\"x\" y", EINVAL, nullptr},
        {"\"x\"\"", EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(c.rc, csv_4180_unescape_to_dest(c.field, out, sizeof(out))) << c.field;
        // On failure the content of out is not defined by these cases, so only the return code is
        // checked.
        if (c.text) {
            EXPECT_STREQ(c.text, out) << c.field;
        }
    }
}

// Three characters and the terminator fill the 4 bytes. One more is refused with ERANGE for a
// quoted field but EBUFFER for a plain one, so callers have to expect both codes.
TEST(CsvUnescape, ContentThatFillsTheDestinationIsRefused) {
    char out[4];
    EXPECT_EQ(0, csv_4180_unescape_to_dest("\"abc\"", out, sizeof(out)));
    EXPECT_EQ(ERANGE, csv_4180_unescape_to_dest("\"abcd\"", out, sizeof(out)));
    EXPECT_EQ(EBUFFER, csv_4180_unescape_to_dest("abcd", out, sizeof(out)));
}

TEST(CsvUnescape, ArenaCopyRoundTripsEscape) {
    memory_heap_t *arena = nullptr;
    ASSERT_EQ(0, memory_heap_create(&arena, nullptr, nullptr));
    const char *texts[] = {"", "a", "say \"hi\"", "x,y", "ZV_NULL"};
    for (const char *t : texts) {
        int err = -1;
        const char *field = csv_4180_escape(arena, t, &err);
        ASSERT_NE(nullptr, field);
        char *back = csv_4180_unescape(arena, field, &err);
        ASSERT_NE(nullptr, back) << t;
        EXPECT_STREQ(t, back);
    }
    int err = 0;
    EXPECT_EQ(nullptr, csv_4180_unescape(arena, "\"bad", &err));
    EXPECT_EQ(EINVAL, err);
    memory_heap_release(&arena);
}

/* A table with its own arena, released at the end of the test. */
class CsvTable : public ::testing::Test {
protected:
    // A null arena makes the table create its own, which goes away with the table in TearDown.
    void SetUp() override { ASSERT_EQ(0, csv_4180_create_table(nullptr, &table_)); }
    void TearDown() override {
        EXPECT_EQ(0, csv_4180_release_table(&table_));
        EXPECT_EQ(nullptr, table_);
    }

    // Copies the rows into strings, so the result does not depend on the arena.
    std::vector<std::vector<std::string>> rows() {
        std::vector<std::vector<std::string>> out;
        csv_4180_row_t *row = nullptr;
        EXPECT_EQ(0, csv_4180_get_first_table_row(table_, &row));
        while (row) {
            std::vector<std::string> fields;
            for (int i = 0; i < csv_4180_get_row_column_count(row); ++i)
                fields.push_back(csv_4180_get_row_column(row, i));
            out.push_back(fields);
            // Stepping past the last row returns ERANGE and sets the row to null, so either this
            // check or the loop condition ends the walk.
            if (csv_4180_get_next_table_row(&row) != 0)
                break;
        }
        return out;
    }

    csv_4180_table_t *table_ = nullptr;
};

struct LineCase {
    const char *line;
    std::vector<std::string> fields;
};

// A trailing comma adds an empty last field, and an empty line is one empty field rather than
// none. A quote inside an unquoted field, as in x"y, is ordinary text.
TEST_F(CsvTable, SingleLineRecords) {
    const LineCase cases[] = {
        {"a,\"\"\"x\"\"\" ,c", {"a", "\"x\"", "c"}},
        {"a,b,", {"a", "b", ""}},
        {"", {""}},
        {"  a  ,  b  ", {"a", "b"}},
        {"\"a,b\",\"\"", {"a,b", ""}},
        {"x\"y,z", {"x\"y", "z"}},
        {"\"ZV_NULL\"", {"ZV_NULL"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(0, csv_4180_add_line_to_table(table_, c.line)) << c.line;
    auto got = rows();
    // Must stop the test on a mismatch, since the loop indexes cases by row number.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(cases[i].fields, got[i]) << cases[i].line;
}

// A line that ends inside quotes gives ERANGE here, while unescaping a single field gives EINVAL
// for the same fault. Junk after a closing quote is EINVAL in both.
TEST_F(CsvTable, BadLinesAddNoRow) {
    struct {
        const char *line;
        int rc;
    } cases[] = {
        {"a,\"x\" junk,c", EINVAL},
        {"\"open field", ERANGE},
        {"\"x\"\"", ERANGE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, csv_4180_add_line_to_table(table_, c.line)) << c.line;
    EXPECT_TRUE(rows().empty());
}

TEST_F(CsvTable, SixtyFourFieldsFitAndSixtyFiveDoNot) {
    std::string line = "f";
    // Starts at 1 because the line already holds one field, so the loop ends with exactly
    // CSV_4180_MAX_FIELDS of them.
    for (int i = 1; i < CSV_4180_MAX_FIELDS; ++i)
        line += ",f";
    EXPECT_EQ(0, csv_4180_add_line_to_table(table_, line.c_str()));
    EXPECT_EQ(ERANGE, csv_4180_add_line_to_table(table_, (line + ",f").c_str()));
    auto got = rows();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(64u, got[0].size());
}

TEST_F(CsvTable, ColumnAccessBounds) {
    ASSERT_EQ(0, csv_4180_add_line_to_table(table_, "a,b,c"));
    csv_4180_row_t *row = nullptr;
    ASSERT_EQ(0, csv_4180_get_first_table_row(table_, &row));
    EXPECT_EQ(3, csv_4180_get_row_column_count(row));
    EXPECT_EQ(nullptr, csv_4180_get_row_column(row, 64));
    // With three fields, index 3 is the first one out of range.
    EXPECT_EQ(nullptr, csv_4180_get_row_column(row, 3));
    EXPECT_EQ(nullptr, csv_4180_get_row_column(row, -1));
    EXPECT_STREQ("c", csv_4180_get_row_column(row, 2));
    EXPECT_EQ(-1, csv_4180_get_row_column_count(nullptr));
    EXPECT_EQ(ERANGE, csv_4180_get_next_table_row(&row));
    EXPECT_EQ(nullptr, row);
}

TEST_F(CsvTable, PrintLine) {
    EXPECT_EQ(0, csv_4180_print_line_to_table(table_, "%s,%d", "n", 42));
    auto got = rows();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ((std::vector<std::string>{"n", "42"}), got[0]);
}

TEST_F(CsvTable, StreamRecordsSpanLinesAndRoundTrip) {
    const char input[] = "a,\"multi\nline\",c\n"
                         "\"q\"\"uote\",,\"ZV_NULL\"\n";
    // The size leaves out the literal's terminator, which would otherwise be read as a byte of
    // data.
    FILE *in = fmemopen((void *)input, sizeof(input) - 1, "r");
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(0, csv_4180_deserialize_stream_to_table(in, table_));
    fclose(in);
    auto got = rows();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ((std::vector<std::string>{"a", "multi\nline", "c"}), got[0]);
    EXPECT_EQ((std::vector<std::string>{"q\"uote", "", "ZV_NULL"}), got[1]);

    char *out = nullptr;
    size_t out_len = 0;
    FILE *sink = open_memstream(&out, &out_len);
    ASSERT_NE(nullptr, sink);
    EXPECT_EQ(0, csv_4180_serialize_table_to_stream(sink, table_));
    // Closing flushes the memory stream, and only then are out and out_len reliable. The buffer
    // belongs to the test, which frees it at the end.
    fclose(sink);
    EXPECT_STREQ("\"a\",\"multi\nline\",\"c\"\n\"q\"\"uote\",\"\",\"ZV_NULL\"\n", out);

    // Read what was written: the same texts come back.
    csv_4180_table_t *again = nullptr;
    // The second table borrows the arena of table_, so owns_arena is 0 and its release leaves the
    // arena alone. It has to be released before TearDown destroys that arena.
    ASSERT_EQ(0, csv_4180_create_table(table_->arena, &again));
    FILE *back = fmemopen(out, out_len, "r");
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, csv_4180_deserialize_stream_to_table(back, again));
    fclose(back);
    csv_4180_row_t *row = nullptr;
    csv_4180_get_first_table_row(again, &row);
    ASSERT_NE(nullptr, row);
    EXPECT_STREQ("multi\nline", csv_4180_get_row_column(row, 1));
    ASSERT_EQ(0, csv_4180_get_next_table_row(&row));
    EXPECT_STREQ("q\"uote", csv_4180_get_row_column(row, 0));
    EXPECT_EQ(0, again->owns_arena);
    csv_4180_release_table(&again);
    free(out);
}

// The record completed before the fault stays in the table. The open one is dropped and reported
// with ERANGE.
TEST_F(CsvTable, StreamEndingInsideQuotesIsReportedAndAddsNoRow) {
    const char input[] = "ok\n\"never closed\n";
    FILE *in = fmemopen((void *)input, sizeof(input) - 1, "r");
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(ERANGE, csv_4180_deserialize_stream_to_table(in, table_));
    fclose(in);
    auto got = rows();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ((std::vector<std::string>{"ok"}), got[0]);
}

TEST_F(CsvTable, StaticSourceGivesItsLineOnce) {
    // The zero marks the line as not yet delivered. The second call finds the source used up,
    // returns ERANGE and adds no row.
    csv_4180_static_source_t src = {"x,y", 0};
    EXPECT_EQ(0,
              csv_4180_stream_line_to_table(table_, zv_uac_detail::_static_line_data_source, &src));
    EXPECT_EQ(ERANGE,
              csv_4180_stream_line_to_table(table_, zv_uac_detail::_static_line_data_source, &src));
    EXPECT_EQ(1u, rows().size());
}

} // namespace
