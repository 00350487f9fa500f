/* A record and tables that use every kind of parameter of the reader. */
#ifndef CONFIG_FIXTURE_H
#define CONFIG_FIXTURE_H

#include <stdint.h>

#include "UtilsConfigFile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FixturePair {
    char *name;
    int32_t number;
    char *kind; /* optional, default "plain" */
} FixturePair;

typedef struct FixtureRecord {
    int32_t flag;
    int16_t small;
    int32_t number;
    int64_t big;
    float ratio;
    double precise;
    char *text;
    char *optional_text;  /* default "fallback" */
    int32_t optional_int; /* default 42 */
    char *tags[3];
    int32_t tag_count;
    FixturePair pairs[2];
    int32_t pair_count;
    int32_t handled;
    int32_t repeat_uses;
} FixtureRecord;

extern const ConfigParam fixture_table[];
extern const int fixture_table_rows;
extern const ConfigParam fixture_pair_table[];
extern const int fixture_pair_rows;

#ifdef __cplusplus
}
#endif

#endif
