/* Reader of the program's configuration files: key-value files and list
 * files of one positional record per line, driven by constant tables of
 * typed parameter descriptors. */
#ifndef UTILS_CONFIG_FILE_H
#define UTILS_CONFIG_FILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CONFIG_TYPE_HANDLER = 1, /* handler(target, key, value); negative fails */
    CONFIG_TYPE_RECORD = 2,  /* value split at "," into a nested positional record */
    CONFIG_TYPE_BOOL = 3,    /* stored as int */
    CONFIG_TYPE_SHORT = 4,
    CONFIG_TYPE_INT = 5,
    CONFIG_TYPE_INT64 = 6,
    CONFIG_TYPE_FLOAT = 7,
    CONFIG_TYPE_DOUBLE = 8,
    CONFIG_TYPE_STRING = 9,  /* owned copy, replacing an earlier one */
    CONFIG_TYPE_MASK = 0xff,
    CONFIG_OPTIONAL = 0x1000, /* may be missing; then it gets its default */
    CONFIG_MULTIPLE = 0x2000, /* may be given up to max_count times (0: unlimited) */
    CONFIG_ARRAY = 0x4000,    /* elements of max_count, counted at count_offset */
};

/* The file syntax shared by every file of the program. */
typedef struct ConfigSyntax {
    char comment;
    char key_value_separator;
    char field_separator;
} ConfigSyntax;
extern const ConfigSyntax config_syntax;

typedef struct ConfigParam ConfigParam;
struct ConfigParam {
    const char *name;  /* key; none in positional tables */
    int32_t position;  /* 1-based, positional tables */
    int32_t flags;
    int32_t offset;    /* of the target field in the target record */
    int64_t max_count;
    int32_t count_offset;
    int32_t element_size;
    int (*handler)(void *target, const char *key, const char *value);
    const ConfigParam *nested;
    int32_t nested_count;
    union {
        int64_t i;
        double d;
        const char *s;
    } def;
};

/* Receives the 1-based line number (0 when no line is concerned) and the message. */
typedef void (*config_error_cb)(int line, const char *message);
/* Returns the record to fill from this list line, or null to stop reading. */
typedef void *(*config_record_cb)(void *user, const char *line);

int config_read_file(const char *path, void *target, const ConfigParam *table, int count,
                     config_error_cb error);
int config_read_list(const char *path, const ConfigParam *table, int count, config_record_cb record,
                     void *user, config_error_cb error);
int config_read_fields(int line, const char *text, void *target, const ConfigParam *table, int count,
                       config_error_cb error);
int config_file_exists(const char *path);

/* Frees the owned texts a table put into a record (nested records and text
 * arrays included); the record itself stays. */
void config_release(void *target, const ConfigParam *table, int count);

#ifdef __cplusplus
}
#endif

#endif
