/*
 * zv_uac_csv_4180.h - comma-separated tables (RFC 4180) and the CSV form of
 * option values.
 *
 * Option values are exchanged as single CSV fields: every field is written
 * in double quotes with each inner double quote doubled, the empty text as
 * two double quotes and the null marker "ZV_NULL" as "\"ZV_NULL\"". A table
 * of records can be read from a stream or from single lines, walked row by
 * row and written back; every field is quoted when written, so a table
 * written and read again gives the same texts.
 *
 * All memory of a table lives in an arena (zv_uac_memory_heap.h). A table
 * belongs to one thread; the functions keep no shared state.
 *
 * Error codes are errno values: EINVAL (22) malformed input or bad
 * arguments, ERANGE (34) no room / no further line / no further row, ENOMEM
 * (12) no memory.
 */
#ifndef ZV_UAC_CSV_4180_H
#define ZV_UAC_CSV_4180_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "zv_defs.h"
#include "zv_uac_memory_heap.h"

/* The text that means "no value" in option texts, XML and CSV exchange. */
#ifndef ZV_UAC_NULL_STRING
#define ZV_UAC_NULL_STRING "ZV_NULL"
#endif
/* The CSV field form of the null marker. */
#ifndef ZV_UAC_NULL_STRING_CSV
#define ZV_UAC_NULL_STRING_CSV "\"ZV_NULL\""
#endif

/* Bytes of the record buffer (one record, possibly over several lines). */
#define CSV_4180_LINE_SIZE 10240
/* Bytes of the field buffer. */
#define CSV_4180_FIELD_SIZE 10240
/* Most fields of one record. */
#define CSV_4180_MAX_FIELDS 64

ZV_BEGIN_DECLS

/* One record of a table; lives in the table's arena. */
typedef struct csv_4180_row {
    int32_t count;             /* number of fields */
    char **fields;             /* |count| terminated field texts (in the arena) */
    struct csv_4180_row *next; /* next row, or NULL for the last */
} csv_4180_row_t;

/* A table of rows. */
typedef struct csv_4180_table {
    int32_t owns_arena;    /* 1 when the table created |arena| and releases it */
    memory_heap_t *arena;  /* arena of the table, its rows and texts */
    csv_4180_row_t *first; /* first row, NULL for an empty table */
    csv_4180_row_t *last;  /* last row, NULL for an empty table */
    csv_4180_row_t **tail; /* where the next row is linked (&last->next, or &first) */
} csv_4180_table_t;

/*
 * A line source: returns the next input line (terminated; it stays valid
 * until the next call) or NULL when there is none. |arg| is the source's
 * own state.
 */
typedef const char *(*csv_4180_line_source_t)(void *arg);

/* State of _file_stream_line_data_source. */
typedef struct csv_4180_file_source {
    FILE *stream;                  /* stream read from (the caller's) */
    char line[CSV_4180_LINE_SIZE]; /* the last line read, with its line break */
} csv_4180_file_source_t;

/* State of _static_line_data_source. */
typedef struct csv_4180_static_source {
    const char *line; /* the one line (the caller's) */
    int32_t given;    /* 1 once the line was handed out */
} csv_4180_static_source_t;

/* ---- Escaping ---------------------------------------------------------- */

/*
 * Writes |text| into |dest| (|size| bytes) in double quotes with every inner
 * double quote doubled, terminated. |text| may be |dest| itself.
 * Returns 0; ERANGE when |size| is under 3 or the quoted text does not fit
 * (|dest| then holds an empty text when |size| > 0); ENOMEM when the work
 * buffer cannot be had; EINVAL for a NULL argument.
 */
int csv_4180_escape_to_dest(const char *text, char *dest, size_t size);

/*
 * The field form of |text| in |arena|: for the empty text the constant
 * "\"\"", for the null marker the constant "\"ZV_NULL\"" (neither is
 * allocated; never write to them), otherwise the quoted text allocated in
 * |arena|. NULL with |*error| (when |error| is not NULL) ENOMEM when the
 * arena refuses, EINVAL for a NULL arena or text; |*error| is 0 on success.
 */
const char *csv_4180_escape(memory_heap_t *arena, const char *text, int *error);

/*
 * Reads one field from |text| into |dest| (|size| bytes). Leading white
 * space is skipped. A text not starting with a double quote is copied
 * without surrounding white space (zv_trimmed_str_to, whose result is
 * returned). A quoted text yields its content with each doubled double
 * quote made single, up to the closing quote, after which only white space
 * may follow. |text| may be |dest| itself.
 * Returns 0; EINVAL when the closing quote is missing, when anything but
 * white space follows it, or for a NULL argument; ERANGE when the content
 * does not fit |dest| (the unquoted copy gives EBUFFER).
 */
int csv_4180_unescape_to_dest(const char *text, char *dest, size_t size);

/*
 * The unescaped |text| (as csv_4180_unescape_to_dest) allocated in |arena|,
 * the allocation shrunk to fit. NULL with |*error| set to the unescaping
 * error, ENOMEM when the arena refuses, EINVAL for NULL arguments.
 */
char *csv_4180_unescape(memory_heap_t *arena, const char *text, int *error);

/* ---- Tables ------------------------------------------------------------ */

/*
 * Creates an empty table in |arena|, or, when |arena| is NULL, in a new
 * arena that the table owns. |*table| receives it; release it with
 * csv_4180_release_table.
 * Returns 0; EINVAL for a NULL |table|; the arena's error (ENOMEM).
 */
int csv_4180_create_table(memory_heap_t *arena, csv_4180_table_t **table);

/*
 * Releases the table's own arena (a table in a caller's arena is left to
 * that arena, which keeps its memory until it is released) and sets
 * |*table| to NULL. Returns 0 (also for NULL).
 */
int csv_4180_release_table(csv_4180_table_t **table);

/*
 * Parses one record from |line| and appends it as a row.
 * Returns 0; ERANGE when the record needs a further line (a quoted field
 * with a line break) or has more than 64 fields; EINVAL for a malformed
 * quoted field or NULL arguments; ENOMEM. No row is added on error.
 */
int csv_4180_add_line_to_table(csv_4180_table_t *table, const char *line);

/*
 * Formats a line of at most 10239 bytes from |fmt| and adds it as with
 * csv_4180_add_line_to_table. ENOMEM when the work buffer cannot be had;
 * ERANGE when the formatted line does not fit.
 */
int csv_4180_print_line_to_table(csv_4180_table_t *table, const char *fmt, ...) ZV_PRINTF(2, 3);

/*
 * Reads one record from the line source |source| (with |arg|) and appends
 * it as a row. A quoted field may span several lines and keeps their line
 * breaks.
 * Returns 0 when a row was added; ERANGE when the source had no line, ended
 * inside a record, or the record has more than 64 fields (the rest of the
 * source is then consumed) or does not fit the 10240-byte record buffer;
 * EINVAL for a malformed quoted field (the rest of that record is dropped)
 * or NULL arguments; ENOMEM.
 */
int csv_4180_stream_line_to_table(csv_4180_table_t *table, csv_4180_line_source_t source,
                                  void *arg);

/*
 * Adds rows read from |stream| until it ends.
 * Returns 0; the first error other than the end of the stream, which
 * includes ERANGE for a last record cut off by the end (a quoted field
 * never closed; that record is not added); EIO when the stream reports a
 * read error.
 */
int csv_4180_deserialize_stream_to_table(FILE *stream, csv_4180_table_t *table);

/*
 * Writes every row as one line of quoted fields separated by commas.
 * Returns 0; EINVAL for NULL arguments; EIO when the stream reports a write
 * error.
 */
int csv_4180_serialize_table_to_stream(FILE *stream, csv_4180_table_t *table);

/* Stores the first row of |table| (NULL for an empty table) in |*row|. Returns 0; EINVAL for NULL.
 */
int csv_4180_get_first_table_row(csv_4180_table_t *table, csv_4180_row_t **row);

/*
 * Moves |*row| to the next row. Returns 0; ERANGE when there is none (|*row|
 * becomes NULL); EINVAL for NULL.
 */
int csv_4180_get_next_table_row(csv_4180_row_t **row);

/* The text of field |index| of |row|; NULL for a NULL row or an index outside 0..count-1. */
const char *csv_4180_get_row_column(const csv_4180_row_t *row, int index);

/* The field count of |row|; -1 for NULL. */
int csv_4180_get_row_column_count(const csv_4180_row_t *row);

/*
 * Line sources. _file_stream_line_data_source reads the next line (at most
 * 10239 characters, line break kept) of the csv_4180_file_source_t |arg|;
 * NULL at the end of the stream or on a read error. _static_line_data_source
 * gives the line of the csv_4180_static_source_t |arg| once, then NULL.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
const char *_file_stream_line_data_source(void *arg);
const char *_static_line_data_source(void *arg);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* ZV_UAC_CSV_4180_H */
