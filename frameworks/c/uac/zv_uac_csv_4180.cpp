/*
 * zv_uac_csv_4180.cpp - comma-separated tables and CSV field escaping.
 */
#include "zv_uac_csv_4180.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_platform.h"
#include "zv_str.h"

namespace {

// These two constants are returned by csv_4180_escape without touching the arena, so callers must
// neither modify nor free the result.
const char kEmptyField[] = "\"\"";
const char kNullField[] = ZV_UAC_NULL_STRING_CSV;

bool is_null_marker(const char *text) {
    return strcmp(text, ZV_UAC_NULL_STRING) == 0;
}

/* Length of the quoted form of |text| without terminator. */
size_t quoted_length(const char *text) {
    // Starts at 2 for the enclosing quotes. The text a"b gives 2 + 1 + 2 + 1 = 6, and callers add
    // one for the terminator.
    size_t n = 2;
    for (const char *p = text; *p; ++p)
        n += (*p == '"') ? 2 : 1;
    return n;
}

// Needs quoted_length + 1 bytes at the destination, and source and destination must not overlap:
// a"b becomes "a""b", so writing runs ahead of reading.
void quote_into(const char *text, char *out) {
    size_t k = 0;
    out[k++] = '"';
    for (const char *p = text; *p; ++p) {
        if (*p == '"')
            out[k++] = '"';
        out[k++] = *p;
    }
    out[k++] = '"';
    out[k] = 0;
}

/*
 * Unescapes a quoted field starting at |text| (first character '"') into
 * |dest|. Writing never overtakes reading, so |dest| may be |text|.
 */
int unquote(const char *text, char *dest, size_t size) {
    const char *p = text + 1;
    size_t k = 0;
    for (;;) {
        // The text ended before a closing quote.
        if (*p == 0)
            return EINVAL;
        if (*p == '"') {
            if (p[1] == '"') {
                p += 2;
                // Keeps one byte free for the terminator, so a size of 3 takes two characters. The
                // destination is terminated only on success; after an error it may hold a partial
                // text.
                if (k + 1 >= size)
                    return ERANGE;
                dest[k++] = '"';
                continue;
            }
            ++p;
            break;
        }
        if (k + 1 >= size)
            return ERANGE;
        dest[k++] = *p++;
    }
    // After the closing quote only white space may follow: "a" with trailing blanks is accepted,
    // "a"x is EINVAL.
    while (*p && isspace((unsigned char)*p))
        ++p;
    if (*p)
        return EINVAL;
    dest[k] = 0;
    return 0;
}

char *arena_copy(memory_heap_t *arena, const char *text, size_t len) {
    char *copy = (char *)memory_heap_malloc(arena, len + 1, 1);
    if (copy) {
        memcpy(copy, text, len);
        copy[len] = 0;
    }
    return copy;
}

// Stores the text pointers without copying the characters, so the texts must live as long as the
// table. The row is linked only after both allocations succeed, so a failure leaves the table's
// rows as they were.
int add_row(csv_4180_table_t *table, char *const *texts, int count) {
    csv_4180_row_t *row = (csv_4180_row_t *)memory_heap_calloc(table->arena, sizeof(*row), 8);
    if (!row)
        return ENOMEM;
    // A count of 0 still asks for one pointer, so the request is never for zero bytes.
    row->fields =
        (char **)memory_heap_calloc(table->arena, sizeof(char *) * (count ? count : 1), 8);
    if (!row->fields)
        return ENOMEM;
    for (int i = 0; i < count; ++i)
        row->fields[i] = texts[i];
    row->count = count;
    *table->tail = row;
    // The tail is the address of the last link, and of the table's first pointer while it is
    // empty. That makes appending the same for the first row and later ones.
    table->tail = &row->next;
    table->last = row;
    return 0;
}

/*
 * Work area of one record read; heap-allocated because of its size. Field
 * texts go into the arena as soon as they are complete, so a record that
 * fails later leaves its finished fields in the arena until the table goes.
 */
struct record_work {
    // The line buffer holds the record text not yet finished, possibly joined from several source
    // lines, and field holds the raw text of the current field. The texts point into the arena, so
    // freeing this work area does not affect a stored row.
    char line[CSV_4180_LINE_SIZE];
    char field[CSV_4180_FIELD_SIZE];
    char *texts[CSV_4180_MAX_FIELDS];
};

/* Appends |text| to the record buffer; false when it does not fit. */
bool append_line(record_work *w, size_t *len, const char *text) {
    size_t n = strlen(text);
    // Counts the terminator as well; when the text does not fit, the buffer and its length stay
    // unchanged.
    if (*len + n + 1 > sizeof(w->line))
        return false;
    memcpy(w->line + *len, text, n + 1);
    *len += n;
    return true;
}

// Consumes the source to its end, which for a file means all the remaining lines, not just those
// of the current record.
void drain(csv_4180_line_source_t source, void *arg) {
    while (source(arg))
        ;
}

/* Internal result of read_record: the source had no line at all. */
const int kNoLine = -1;

// Reads one record, fetching more lines while a quoted field is open. For the lines a,"b and c",d
// the first field is a; the second is still open at the line end, so the buffer is cut down to "b
// plus its newline, the next line is appended and the field is scanned again from its opening
// quote. The result is three fields: a, then b and c with the newline between them, then d. A
// blank line gives a row with one empty field.
int read_record(csv_4180_table_t *table, csv_4180_line_source_t source, void *arg, record_work *w) {
    const char *first = source(arg);
    if (!first)
        return kNoLine;
    size_t len = 0;
    if (!append_line(w, &len, first))
        return ERANGE;

    int count = 0;
    size_t start = 0; /* where the field being extracted begins */
    for (;;) {
        size_t p = start;
        // The cast is needed because isspace is undefined for negative char values.
        while (w->line[p] && isspace((unsigned char)w->line[p]))
            ++p;
        // Quoting is decided by the first non-blank character. In a field that starts otherwise,
        // quotes are plain text and do not protect commas, so a"b,c splits into a"b and c.
        bool quoted = w->line[p] == '"';
        bool inside = false;
        bool incomplete = false;
        size_t k = 0;
        while (w->line[p]) {
            char c = w->line[p];
            // A doubled quote flips the state twice and so leaves it unchanged; the comma in
            // "a"",b" therefore stays inside the field.
            if (quoted && c == '"')
                inside = !inside;
            else if (!inside && c == ',')
                break;
            if (k + 1 >= sizeof(w->field)) {
                incomplete = true;
                break;
            }
            w->field[k++] = c;
            ++p;
        }
        w->field[k] = 0;
        if (inside && !w->line[p])
            incomplete = true;
        if (incomplete) {
            /* Keep the unread text from this field on and read on with the next line. */
            memmove(w->line, w->line + start, len - start + 1);
            // The line was moved down together with its terminator. Dropping the finished fields
            // leaves more of the buffer for the lines still to come.
            len -= start;
            start = 0;
            const char *more = source(arg);
            // A source that ends inside an open quote, or a record too long for the buffer, is
            // refused as a whole and adds no row.
            if (!more || !append_line(w, &len, more))
                return ERANGE;
            continue;
        }
        // Checked before the field is stored, so the index below stays within the texts array.
        if (count == CSV_4180_MAX_FIELDS) {
            drain(source, arg);
            return ERANGE;
        }
        if (quoted) {
            // Unescaped in place, which unquote allows because the result is never longer than its
            // input.
            int rc = unquote(w->field, w->field, sizeof(w->field));
            if (rc)
                return rc;
            k = strlen(w->field);
        } else {
            // Trailing white space is dropped from unquoted fields, which also removes the newline
            // left by fgets.
            while (k > 0 && isspace((unsigned char)w->field[k - 1]))
                --k;
        }
        // Copied now because the field buffer is reused for the next field.
        w->texts[count] = arena_copy(table->arena, w->field, k);
        if (!w->texts[count])
            return ENOMEM;
        ++count;
        // A comma promises another field even at the end of the line, so a, gives two fields, the
        // second one empty.
        if (w->line[p] == ',') {
            start = p + 1;
            continue;
        }
        break;
    }

    return add_row(table, w->texts, count);
}

} // namespace

extern "C" {

int csv_4180_escape_to_dest(const char *text, char *dest, size_t size) {
    if (!text || !dest) {
        ZV_ASSERT_ARG(text && dest);
        return EINVAL;
    }
    // The shortest result, for an empty text, is two quotes and the terminator, hence 3 bytes.
    if (size < 3) {
        if (size > 0)
            dest[0] = 0;
        return ERANGE;
    }
    size_t need = quoted_length(text) + 1;
    if (need > size) {
        dest[0] = 0;
        return ERANGE;
    }
    // The quoted form is built in a work buffer and copied over at the end, so the destination may
    // be the source itself. Each later exit has to release this work area.
    ZV_AUTOSTACK_TABLE(1);
    char *work = (char *)ZV_AUTOSTACK_ALLOC(need);
    if (!work) {
        ZV_AUTOSTACK_RELEASE();
        return ENOMEM;
    }
    quote_into(text, work);
    memcpy(dest, work, need);
    ZV_AUTOSTACK_RELEASE();
    return 0;
}

const char *csv_4180_escape(memory_heap_t *arena, const char *text, int *error) {
    int dummy;
    int *err = error ? error : &dummy;
    *err = 0;
    if (!arena || !text) {
        *err = EINVAL;
        return NULL;
    }
    // The empty text and the null marker get fixed results from static storage; other texts are
    // allocated in the arena.
    if (text[0] == 0)
        return kEmptyField;
    if (is_null_marker(text))
        return kNullField;
    size_t need = quoted_length(text) + 1;
    char *out = (char *)memory_heap_malloc(arena, need, 1);
    if (!out) {
        *err = ENOMEM;
        return NULL;
    }
    quote_into(text, out);
    return out;
}

int csv_4180_unescape_to_dest(const char *text, char *dest, size_t size) {
    if (!text || !dest || size == 0) {
        ZV_ASSERT_ARG(text && dest && size);
        return EINVAL;
    }
    while (*text && isspace((unsigned char)*text))
        ++text;
    if (*text != '"')
        return zv_trimmed_str_to(dest, text, size,
                                 NULL); /* moves with memmove: |text| may be |dest| */
    return unquote(text, dest, size);
}

char *csv_4180_unescape(memory_heap_t *arena, const char *text, int *error) {
    int dummy;
    int *err = error ? error : &dummy;
    *err = 0;
    if (!arena || !text) {
        *err = EINVAL;
        return NULL;
    }
    // Unescaping never lengthens a text, so the input length plus the terminator is enough.
    size_t size = strlen(text) + 1;
    char *out = (char *)memory_heap_malloc(arena, size, 1);
    if (!out) {
        *err = ENOMEM;
        return NULL;
    }
    int rc = csv_4180_unescape_to_dest(text, out, size);
    if (rc) {
        /* Give the block back; it is the arena's last allocation. */
        memory_heap_reduce_last_alloc(arena, 0, out);
        *err = rc;
        return NULL;
    }
    memory_heap_trim_string_allocation(arena, out);
    return out;
}

int csv_4180_create_table(memory_heap_t *arena, csv_4180_table_t **table) {
    if (!table) {
        ZV_ASSERT_ARG(table);
        return EINVAL;
    }
    *table = NULL;
    // Remembers whether the arena was made here, because only such an arena is released together
    // with the table.
    int owns = 0;
    if (!arena) {
        int rc = memory_heap_create(&arena, NULL, NULL);
        if (rc)
            return rc;
        owns = 1;
    }
    csv_4180_table_t *t = (csv_4180_table_t *)memory_heap_calloc(arena, sizeof(*t), 8);
    if (!t) {
        if (owns)
            memory_heap_release(&arena);
        return ENOMEM;
    }
    t->owns_arena = owns;
    t->arena = arena;
    // The tail points into the table record itself, so the record must not be copied or moved by
    // value.
    t->tail = &t->first;
    *table = t;
    return 0;
}

int csv_4180_release_table(csv_4180_table_t **table) {
    if (!table || !*table)
        return 0;
    csv_4180_table_t *t = *table;
    *table = NULL;
    if (t->owns_arena) {
        // The table lies inside its own arena, so the pointer is copied to a local before the
        // release destroys the record. With a caller's arena nothing is freed here, and the memory
        // stays until that arena goes.
        memory_heap_t *arena = t->arena;
        memory_heap_release(&arena);
    }
    return 0;
}

namespace {

int stream_record(csv_4180_table_t *table, csv_4180_line_source_t source, void *arg) {
    record_work *w = (record_work *)malloc(sizeof(record_work));
    if (!w)
        return ENOMEM;
    int rc = read_record(table, source, arg, w);
    free(w);
    return rc;
}

} // namespace

int csv_4180_stream_line_to_table(csv_4180_table_t *table, csv_4180_line_source_t source,
                                  void *arg) {
    if (!table || !source) {
        ZV_ASSERT_ARG(table && source);
        return EINVAL;
    }
    int rc = stream_record(table, source, arg);
    // The internal no-line result must not reach callers. Here a missing line is an error, while
    // the stream reader below treats it as the normal end.
    return rc == kNoLine ? ERANGE : rc;
}

int csv_4180_add_line_to_table(csv_4180_table_t *table, const char *line) {
    if (!line) {
        ZV_ASSERT_ARG(line);
        return EINVAL;
    }
    // The source gives its line once, so a field with an unclosed quote finds no continuation and
    // ends in ERANGE.
    csv_4180_static_source_t src = {line, 0};
    return csv_4180_stream_line_to_table(table, zv_uac_detail::_static_line_data_source, &src);
}

// The formatted text is parsed as CSV, so inserted values holding commas or quotes must already be
// escaped or they change the fields.
int csv_4180_print_line_to_table(csv_4180_table_t *table, const char *fmt, ...) {
    if (!table || !fmt) {
        ZV_ASSERT_ARG(table && fmt);
        return EINVAL;
    }
    ZV_AUTOSTACK_TABLE(1);
    char *work = (char *)ZV_AUTOSTACK_ALLOC(CSV_4180_LINE_SIZE);
    if (!work) {
        ZV_AUTOSTACK_RELEASE();
        return ENOMEM;
    }
    va_list ap;
    va_start(ap, fmt);
    size_t pos = 0;
    int rc = zv_str_vprintf_to(work, CSV_4180_LINE_SIZE, &pos, fmt, ap);
    va_end(ap);
    // A text that does not fit the line buffer is reported like any other overlong record.
    if (rc == EBUFFER)
        rc = ERANGE;
    if (!rc)
        rc = csv_4180_add_line_to_table(table, work);
    ZV_AUTOSTACK_RELEASE();
    return rc;
}

int csv_4180_deserialize_stream_to_table(FILE *stream, csv_4180_table_t *table) {
    if (!stream || !table) {
        ZV_ASSERT_ARG(stream && table);
        return EINVAL;
    }
    csv_4180_file_source_t *src = (csv_4180_file_source_t *)malloc(sizeof(*src));
    if (!src)
        return ENOMEM;
    src->stream = stream;
    src->line[0] = 0;
    int rc;
    for (;;) {
        /* Only a stream without a further line ends cleanly; a record cut off by the end is an
         * error. */
        rc = stream_record(table, zv_uac_detail::_file_stream_line_data_source, src);
        if (rc == kNoLine) {
            // The line source returns NULL both at the end and on a read error; ferror tells them
            // apart.
            rc = ferror(stream) ? EIO : 0;
            break;
        }
        // Rows added before the failing record stay in the table.
        if (rc)
            break;
        if (table->last && table->last->count == 0)
            break;
    }
    free(src);
    return rc;
}

int csv_4180_serialize_table_to_stream(FILE *stream, csv_4180_table_t *table) {
    if (!stream || !table) {
        ZV_ASSERT_ARG(stream && table);
        return EINVAL;
    }
    // Each field is quoted, whatever it contains, so commas, quotes and newlines inside a field
    // survive being read back. A NULL field is written as "" and reads back as an empty text.
    for (csv_4180_row_t *row = table->first; row; row = row->next) {
        for (int i = 0; i < row->count; ++i) {
            if (i > 0 && fputc(',', stream) == EOF)
                return EIO;
            const char *text = row->fields[i] ? row->fields[i] : "";
            if (fputc('"', stream) == EOF)
                return EIO;
            for (const char *p = text; *p; ++p) {
                if (*p == '"' && fputc('"', stream) == EOF)
                    return EIO;
                if (fputc(*p, stream) == EOF)
                    return EIO;
            }
            if (fputc('"', stream) == EOF)
                return EIO;
        }
        if (fputc('\n', stream) == EOF)
            return EIO;
    }
    // Nothing is flushed here, so a write error in buffered data may show only when the caller
    // flushes or closes the stream.
    return ferror(stream) ? EIO : 0;
}

// An empty table returns 0 with a NULL row, so callers test the row. The next-row function instead
// returns ERANGE when it runs past the last row.
int csv_4180_get_first_table_row(csv_4180_table_t *table, csv_4180_row_t **row) {
    if (!table || !row) {
        ZV_ASSERT_ARG(table && row);
        return EINVAL;
    }
    *row = table->first;
    return 0;
}

int csv_4180_get_next_table_row(csv_4180_row_t **row) {
    if (!row) {
        ZV_ASSERT_ARG(row);
        return EINVAL;
    }
    *row = *row ? (*row)->next : NULL;
    return *row ? 0 : ERANGE;
}

const char *csv_4180_get_row_column(const csv_4180_row_t *row, int index) {
    // NULL covers both a missing row and an index outside 0 to count - 1.
    if (!row || index < 0 || index >= row->count)
        return NULL;
    return row->fields[index];
}

int csv_4180_get_row_column_count(const csv_4180_row_t *row) {
    // The value -1 tells a missing row from one without columns.
    return row ? row->count : -1;
}

} // extern "C"

const char *zv_uac_detail::_file_stream_line_data_source(void *arg) {
    csv_4180_file_source_t *src = (csv_4180_file_source_t *)arg;
    if (!src || !src->stream)
        return NULL;
    if (!fgets(src->line, sizeof(src->line), src->stream))
        return NULL;
    // The buffer is overwritten by the next call; read_record copies each line before asking for
    // more.
    return src->line;
}

const char *zv_uac_detail::_static_line_data_source(void *arg) {
    csv_4180_static_source_t *src = (csv_4180_static_source_t *)arg;
    if (!src || src->given)
        return NULL;
    // Set on the first call, so the second one reports the end of the source.
    src->given = 1;
    return src->line;
}
