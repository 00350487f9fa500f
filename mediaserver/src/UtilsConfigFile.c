/* Configuration-file reader. */
#include "UtilsConfigFile.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Fills caller-owned structures from text, guided by tables whose rows give each field's offset,
   type and rules. config_read_file treats a file as one record of key/value lines;
   config_read_list treats each line as a record of positional fields. Both load the file whole and
   go through walk_lines, and each value passes apply_row and store_value before complete_record
   deals with the rows not set. A nested record goes back through config_read_fields. Since strings
   are freed before being replaced and array counts are read before being written, a target must
   start with null strings and valid counts; config_release later frees what was stored. */
const ConfigSyntax config_syntax = {.comment = '#', .key_value_separator = '=', .field_separator = ','};

/* Indexed by the type bits of a row, so the order must follow the CONFIG_TYPE_ values, and the
   bound of 10 in store_value must follow the length. */
static const char *const type_names[] = {
    "", "handler", "record", "bool", "short", "int", "int64", "float", "double", "string",
};

/* One reading of one record: what the table has set so far. */
typedef struct ConfigRun {
    void *target;
    const ConfigParam *table;
    int count;
    /* One counter for each table row, in table order. run_init allocates it and the function that
       called run_init frees it. */
    int *uses;
    /* The line that messages refer to; file_step moves it on before each line is handled. */
    int line;
    config_error_cb error;
} ConfigRun;

static void report(const ConfigRun *run, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void report(const ConfigRun *run, const char *format, ...)
{
    /* Without a callback errors are silent, but the results still tell of the failure. */
    if (!run->error)
        return;
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    run->error(run->line, message);
}

static int is_blank(char c)
{
    /* The carriage return counts as blank, so lines ending in CR LF read like those ending in LF. */
    return c == ' ' || c == '\t' || c == '\r';
}

/* Trims blanks off both ends, in place. */
static char *trim(char *text)
{
    /* The result may point past the start of text, so a caller that owns the block must keep the
       original pointer for free. */
    while (is_blank(*text))
        text++;
    size_t len = strlen(text);
    while (len > 0 && is_blank(text[len - 1]))
        text[--len] = '\0';
    return text;
}

static int parse_integer(const char *text, int64_t min, int64_t max, int64_t *out)
{
    /* strtoll would turn an empty text into 0 without complaint, so it is refused here. */
    if (!*text)
        return -1;
    char *end;
    /* strtoll sets errno on overflow but does not clear it, so an older ERANGE would otherwise
       reject a good number. */
    errno = 0;
    long long v = strtoll(text, &end, 10);
    /* "12x" stops at the x and is refused; 40000 is refused for a short, whose maximum is 32767. */
    if (*end != '\0' || errno == ERANGE || v < min || v > max)
        return -1;
    *out = v;
    return 0;
}

static int parse_real(const char *text, double *out)
{
    /* As with integers, an empty text would otherwise pass as 0. */
    if (!*text)
        return -1;
    char *end;
    double v = strtod(text, &end);
    if (*end != '\0')
        return -1;
    *out = v;
    return 0;
}

static int parse_bool(const char *text, int *out)
{
    static const char *const yes[] = {"1", "y", "yes", "on", "true"};
    static const char *const no[] = {"0", "n", "no", "off", "false"};
    /* One index runs over both lists, so they must keep equal lengths. */
    for (size_t i = 0; i < sizeof(yes) / sizeof(yes[0]); i++) {
        if (strcasecmp(text, yes[i]) == 0) {
            *out = 1;
            return 0;
        }
        if (strcasecmp(text, no[i]) == 0) {
            *out = 0;
            return 0;
        }
    }
    return -1;
}

static void *field_of(void *target, int32_t offset)
{
    /* Offsets are in bytes, hence the char pointer. */
    return (char *)target + offset;
}

static int *array_count(const ConfigRun *run, const ConfigParam *row)
{
    /* The element count is an int inside the target structure itself, so the caller reads it there
       after the parse. */
    return (int *)field_of(run->target, row->count_offset);
}

/* Where the value of this use goes: the field, or the next array element. */
static void *value_place(const ConfigRun *run, const ConfigParam *row)
{
    /* With two elements stored and an element_size of 16, the next one goes 32 bytes past the
       field. The place depends on the count, so apply_row raises the count only after the store. */
    void *place = field_of(run->target, row->offset);
    if (row->flags & CONFIG_ARRAY)
        place = (char *)place + (size_t)*array_count(run, row) * (size_t)row->element_size;
    return place;
}

static int store_value(const ConfigRun *run, const ConfigParam *row, const char *key, const char *value)
{
    void *place = value_place(run, row);
    int type = row->flags & CONFIG_TYPE_MASK;
    int64_t i;
    double d;
    int b;
    int ok = 0;
    switch (type) {
    case CONFIG_TYPE_HANDLER:
        /* A handler receives the whole target rather than the field's place. A row without a
           handler, or a negative result, counts as an invalid value. */
        ok = row->handler && row->handler(run->target, key, value) >= 0;
        break;
    case CONFIG_TYPE_RECORD:
        /* The nested reading reports its own problems. */
        return config_read_fields(run->line, value, place, row->nested, row->nested_count, run->error);
    case CONFIG_TYPE_BOOL:
        /* The field is written only after the text has parsed, so a bad value leaves the earlier
           one in place. The number cases below do the same. */
        if ((ok = parse_bool(value, &b) == 0))
            *(int32_t *)place = b;
        break;
    case CONFIG_TYPE_SHORT:
        if ((ok = parse_integer(value, INT16_MIN, INT16_MAX, &i) == 0))
            *(int16_t *)place = (int16_t)i;
        break;
    case CONFIG_TYPE_INT:
        if ((ok = parse_integer(value, INT32_MIN, INT32_MAX, &i) == 0))
            *(int32_t *)place = (int32_t)i;
        break;
    case CONFIG_TYPE_INT64:
        if ((ok = parse_integer(value, INT64_MIN, INT64_MAX, &i) == 0))
            *(int64_t *)place = i;
        break;
    case CONFIG_TYPE_FLOAT:
        if ((ok = parse_real(value, &d) == 0))
            *(float *)place = (float)d;
        break;
    case CONFIG_TYPE_DOUBLE:
        if ((ok = parse_real(value, &d) == 0))
            *(double *)place = d;
        break;
    case CONFIG_TYPE_STRING: {
        /* The copy comes first, so the old string survives when memory runs out. */
        char *copy = strdup(value);
        if ((ok = copy != NULL)) {
            free(*(char **)place);
            *(char **)place = copy;
        }
        break;
    }
    default:
        break;
    }
    if (!ok) {
        report(run, "invalid value of type '%s' : %s", type < 10 ? type_names[type] : "", value);
        return -1;
    }
    return 0;
}

/* Steps 4 and 5 of a use of a row: repetition rules, then the value. The
 * name is the key, or null for a positional value (messages then give the
 * position). */
static int apply_row(ConfigRun *run, int index, const char *key, const char *value)
{
    const ConfigParam *row = &run->table[index];
    int flags = row->flags;
    if (flags & CONFIG_ARRAY) {
        /* An array needs a positive max_count; with 0 it takes no elements at all. */
        if (row->max_count <= 0 || *array_count(run, row) >= row->max_count) {
            if (key)
                report(run, "too many items in array: %s", key);
            else
                report(run, "too many items in array at position %d", row->position);
            return -1;
        }
    } else if (run->uses[index] > 0) {
        if (flags & CONFIG_MULTIPLE) {
            /* Here a max_count of 0 or less means no limit, unlike for arrays. */
            if (row->max_count > 0 && run->uses[index] >= row->max_count) {
                if (key)
                    report(run, "too many instances: %s", key);
                else
                    report(run, "too many instances at position %d", row->position);
                return -1;
            }
        } else if (key) {
            /* A repeated single value is reported but not refused: the code goes on and the later
               value replaces the earlier one. */
            report(run, "multiple definition: %s", key);
        } else {
            report(run, "multiple definition at position %d", row->position);
        }
    }
    /* Handlers get an empty key for positional values instead of null. */
    if (store_value(run, row, key ? key : "", value) < 0) {
        /* A failed element is not counted: drop what it holds already. */
        if ((flags & CONFIG_ARRAY) && (flags & CONFIG_TYPE_MASK) == CONFIG_TYPE_RECORD)
            config_release(value_place(run, row), row->nested, row->nested_count);
        return -1;
    }
    /* Only a successful store counts as a use, and complete_record relies on this to find the rows
       still unset. */
    run->uses[index]++;
    if (flags & CONFIG_ARRAY)
        (*array_count(run, row))++;
    return 0;
}

static void set_default(ConfigRun *run, const ConfigParam *row)
{
    void *place = field_of(run->target, row->offset);
    /* Handler and record rows have no default and are left as they are. */
    switch (row->flags & CONFIG_TYPE_MASK) {
    case CONFIG_TYPE_BOOL:
    case CONFIG_TYPE_INT:
        *(int32_t *)place = (int32_t)row->def.i;
        break;
    case CONFIG_TYPE_SHORT:
        *(int16_t *)place = (int16_t)row->def.i;
        break;
    case CONFIG_TYPE_INT64:
        *(int64_t *)place = row->def.i;
        break;
    case CONFIG_TYPE_FLOAT:
        *(float *)place = (float)row->def.d;
        break;
    case CONFIG_TYPE_DOUBLE:
        *(double *)place = row->def.d;
        break;
    case CONFIG_TYPE_STRING:
        /* The default is copied, so the field always holds heap memory that a later store or
           config_release can free. */
        free(*(char **)place);
        *(char **)place = row->def.s ? strdup(row->def.s) : NULL;
        break;
    default:
        break;
    }
}

/* Mandatory rows never set fail the record; optional ones get defaults. */
static int complete_record(ConfigRun *run, int positional)
{
    int result = 0;
    /* The loop does not stop at the first missing row, so one reading reports all of them. */
    for (int i = 0; i < run->count; i++) {
        const ConfigParam *row = &run->table[i];
        if (run->uses[i] > 0)
            continue;
        if (!(row->flags & CONFIG_OPTIONAL)) {
            if (positional)
                report(run, "missing mandatory parameter at position %d", row->position);
            else
                report(run, "missing mandatory parameter '%s'", row->name ? row->name : "");
            result = -1;
        } else if (!(row->flags & CONFIG_ARRAY)) {
            /* An optional array with no elements keeps its count as the caller set it. */
            set_default(run, row);
        }
    }
    return result;
}

static int run_init(ConfigRun *run, void *target, const ConfigParam *table, int count, int line,
                    config_error_cb error)
{
    run->target = target;
    run->table = table;
    run->count = count;
    run->line = line;
    run->error = error;
    /* calloc may return null for zero elements, so an empty table still asks for one; null then
       means only that memory ran out. */
    run->uses = calloc((size_t)(count > 0 ? count : 1), sizeof(int));
    return run->uses ? 0 : -1;
}

int config_read_fields(int line, const char *text, void *target, const ConfigParam *table, int count,
                       config_error_cb error)
{
    ConfigRun run;
    if (run_init(&run, target, table, count, line, error) < 0)
        return -1;
    /* The fields are cut in place, and the caller's text is const. */
    char *copy = strdup(text);
    if (!copy) {
        free(run.uses);
        return -1;
    }
    int result = 0;
    int position = 0;
    char *p = copy;
    for (;;) {
        char *sep = strchr(p, config_syntax.field_separator);
        if (sep)
            *sep = '\0';
        /* Positions start at 1 and advance for empty fields too. In "5,,7" the values have
           positions 1 and 3, and the row for position 2 gets its default or is reported as
           missing. */
        position++;
        char *field = trim(p);
        if (*field) {
            for (int i = 0; i < count; i++) {
                /* The first row with this position takes the field; a field whose position is in
                   no row is ignored. */
                if (table[i].position == position) {
                    result = apply_row(&run, i, NULL, field);
                    break;
                }
            }
        }
        /* The first bad field ends the record. Fields stored before it stay in the target, so the
           caller still has to release them. */
        if (result < 0 || !sep)
            break;
        p = sep + 1;
    }
    if (result == 0)
        result = complete_record(&run, 1);
    free(copy);
    free(run.uses);
    return result;
}

static int key_value_line(ConfigRun *run, char *line)
{
    /* Only the first separator splits, so a value may contain more of them: "url = a=b" gives the
       key "url" and the value "a=b". */
    char *sep = strchr(line, config_syntax.key_value_separator);
    if (!sep) {
        report(run, "missing key/value delimiter");
        return -1;
    }
    *sep = '\0';
    char *key = trim(line);
    char *value = trim(sep + 1);
    for (int i = 0; i < run->count; i++) {
        /* Keys match without regard to case. An empty value is passed on, unlike an empty
           positional field: a string becomes "", a number is refused. */
        if (run->table[i].name && strcasecmp(run->table[i].name, key) == 0)
            return apply_row(run, i, key, value);
    }
    report(run, "unknown parameter: %s", key);
    return -1;
}

/* Whole file in memory, nul-terminated; null when it cannot be read. */
static char *read_whole(const char *path)
{
    /* Binary mode keeps the bytes as they are; line endings are handled by walk_lines and
       is_blank. */
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    size_t size = 0, capacity = 4096;
    char *data = malloc(capacity);
    while (data) {
        /* One byte is held back for the nul. Growing here also keeps the fread request above zero,
           so a result of 0 can only mean end of file or an error. */
        if (size + 1 >= capacity) {
            char *bigger = realloc(data, capacity * 2);
            if (!bigger) {
                /* A failed realloc leaves the old block allocated, so it has to be freed here. */
                free(data);
                data = NULL;
                break;
            }
            data = bigger;
            capacity *= 2;
        }
        size_t n = fread(data + size, 1, capacity - size - 1, f);
        if (n == 0)
            break;
        size += n;
    }
    /* fread returns 0 for both end of file and failure; ferror tells them apart, so a partly read
       file is not taken for a whole one. */
    if (data && ferror(f)) {
        free(data);
        data = NULL;
    }
    fclose(f);
    if (data)
        data[size] = '\0';
    return data;
}

/* Calls step(line text) for every line that is not empty or a comment;
 * the first failing step ends the walk. */
typedef int (*line_step)(void *context, int line_number, char *line);
static int walk_lines(char *data, line_step step, void *context, int *last_line)
{
    int number = 0;
    char *p = data;
    /* The walk ends at the first nul, which is also how a file ending in a newline stops without
       an extra empty line. */
    while (*p) {
        char *end = strchr(p, '\n');
        if (end)
            *end = '\0';
        /* Blank and comment lines are counted too, so numbers match what an editor shows. */
        number++;
        char *text = p;
        while (is_blank(*text))
            text++;
        /* A comment character counts only as the first non-blank one; later in the line it belongs
           to the value. */
        if (*text && *text != config_syntax.comment) {
            int result = step(context, number, text);
            if (result < 0) {
                *last_line = number;
                return result;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    *last_line = number;
    return 0;
}

static int file_step(void *context, int line_number, char *line)
{
    ConfigRun *run = context;
    run->line = line_number;
    return key_value_line(run, line);
}

int config_read_file(const char *path, void *target, const ConfigParam *table, int count,
                     config_error_cb error)
{
    ConfigRun run;
    if (run_init(&run, target, table, count, 0, error) < 0)
        return -1;
    char *data = read_whole(path);
    if (!data) {
        report(&run, "failed to open file '%s'", path);
        free(run.uses);
        return -1;
    }
    int result = walk_lines(data, file_step, &run, &run.line);
    if (result == 0)
        result = complete_record(&run, 0);
    free(data);
    free(run.uses);
    return result;
}

typedef struct ListContext {
    const ConfigParam *table;
    int count;
    /* Called once for each record line, before it is parsed, to supply the structure to fill; null
       ends the reading with -1. */
    config_record_cb record;
    void *user;
    config_error_cb error;
} ListContext;

static int list_step(void *context, int line_number, char *line)
{
    ListContext *list = context;
    void *target = list->record(list->user, line);
    if (!target)
        return -1;
    /* Each line gets a fresh ConfigRun inside this call, so use counts and mandatory checks start
       again for every record. */
    return config_read_fields(line_number, line, target, list->table, list->count, list->error);
}

int config_read_list(const char *path, const ConfigParam *table, int count, config_record_cb record,
                     void *user, config_error_cb error)
{
    char *data = read_whole(path);
    /* Unlike config_read_file, this failure is not reported through the callback; the caller sees
       only -1. */
    if (!data)
        return -1;
    ListContext list = {table, count, record, user, error};
    int last;
    /* On failure, the targets supplied for earlier lines and for the failing one stay with the
       caller. */
    int result = walk_lines(data, list_step, &list, &last);
    free(data);
    return result;
}

int config_file_exists(const char *path)
{
    /* The test is whether the file opens for reading, so one without read permission counts as
       absent. */
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

void config_release(void *target, const ConfigParam *table, int count)
{
    for (int i = 0; i < count; i++) {
        const ConfigParam *row = &table[i];
        int type = row->flags & CONFIG_TYPE_MASK;
        /* Only strings own memory, directly or inside nested records. Whatever a handler stored is
           left to the caller, as is the target itself. */
        if (type != CONFIG_TYPE_STRING && type != CONFIG_TYPE_RECORD)
            continue;
        int elements = 1;
        /* The stored count decides how many elements are visited, so it must still be valid here;
           with 3 strings, elements 0 to 2 are freed. */
        if (row->flags & CONFIG_ARRAY)
            elements = *(int *)field_of(target, row->count_offset);
        for (int e = 0; e < elements; e++) {
            char *place = (char *)field_of(target, row->offset) + (size_t)e * (size_t)row->element_size;
            if (type == CONFIG_TYPE_STRING) {
                /* The pointer is cleared afterwards, so a second release, or a new reading into
                   the same target, does not free it twice. */
                free(*(char **)place);
                *(char **)place = NULL;
            } else {
                config_release(place, row->nested, row->nested_count);
            }
        }
    }
}
