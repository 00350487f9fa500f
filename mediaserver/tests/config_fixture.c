/* Tables of the configuration-reader tests. */
#include "config_fixture.h"

#include <stddef.h>
#include <string.h>

/* Handlers and tables that tell the configuration reader how to fill a FixtureRecord. The main
   table finds its rows by key name, the pair table by position in a comma-separated line, and
   offsets say where a value lands. The "pair" row joins the two by reading its value through the
   nested table. Handlers get the record itself and count their calls there; count_handler refuses
   the value "refuse" with -1. */
static int count_handler(void *target, const char *key, const char *value)
{
    FixtureRecord *record = target;
    if (strcmp(value, "refuse") == 0)
        return -1;
    record->handled++;
    return 0;
}

/* Counts uses without looking at the value; the limit of 2 stands in the table row and is kept by
   the reader. */
static int repeat_handler(void *target, const char *key, const char *value)
{
    ((FixtureRecord *)target)->repeat_uses++;
    return 0;
}

/* Positions start at 1: "two,2,special" fills name, number and kind in that order. */
const ConfigParam fixture_pair_table[] = {
    {.position = 1, .flags = CONFIG_TYPE_STRING, .offset = offsetof(FixturePair, name)},
    {.position = 2, .flags = CONFIG_TYPE_INT, .offset = offsetof(FixturePair, number)},
    {.position = 3, .flags = CONFIG_TYPE_STRING | CONFIG_OPTIONAL, .offset = offsetof(FixturePair, kind),
     .def = {.s = "plain"}},
};
/* The "pair" row repeats this 3 as a literal, since a const int is no constant expression in a C
   initializer. Both numbers have to follow when a row is added. */
const int fixture_pair_rows = 3;

/* Missing mandatory rows are reported in this order. Each max_count of an array row equals the
   length of its array in FixtureRecord, so raising one alone would let values run past the array. */
const ConfigParam fixture_table[] = {
    {.name = "flag", .flags = CONFIG_TYPE_BOOL, .offset = offsetof(FixtureRecord, flag)},
    {.name = "small", .flags = CONFIG_TYPE_SHORT | CONFIG_OPTIONAL, .offset = offsetof(FixtureRecord, small)},
    {.name = "number", .flags = CONFIG_TYPE_INT, .offset = offsetof(FixtureRecord, number)},
    {.name = "big", .flags = CONFIG_TYPE_INT64 | CONFIG_OPTIONAL, .offset = offsetof(FixtureRecord, big)},
    {.name = "ratio", .flags = CONFIG_TYPE_FLOAT | CONFIG_OPTIONAL, .offset = offsetof(FixtureRecord, ratio),
     .def = {.d = 0.5}},
    {.name = "precise", .flags = CONFIG_TYPE_DOUBLE | CONFIG_OPTIONAL,
     .offset = offsetof(FixtureRecord, precise)},
    {.name = "text", .flags = CONFIG_TYPE_STRING, .offset = offsetof(FixtureRecord, text)},
    {.name = "optionalText", .flags = CONFIG_TYPE_STRING | CONFIG_OPTIONAL,
     .offset = offsetof(FixtureRecord, optional_text), .def = {.s = "fallback"}},
    {.name = "optionalInt", .flags = CONFIG_TYPE_INT | CONFIG_OPTIONAL,
     .offset = offsetof(FixtureRecord, optional_int), .def = {.i = 42}},
    {.name = "tag", .flags = CONFIG_TYPE_STRING | CONFIG_ARRAY | CONFIG_OPTIONAL,
     .offset = offsetof(FixtureRecord, tags), .max_count = 3,
     .count_offset = offsetof(FixtureRecord, tag_count), .element_size = sizeof(char *)},
    {.name = "pair", .flags = CONFIG_TYPE_RECORD | CONFIG_ARRAY | CONFIG_OPTIONAL,
     .offset = offsetof(FixtureRecord, pairs), .max_count = 2,
     .count_offset = offsetof(FixtureRecord, pair_count), .element_size = sizeof(FixturePair),
     .nested = fixture_pair_table, .nested_count = 3},
    {.name = "handled", .flags = CONFIG_TYPE_HANDLER | CONFIG_OPTIONAL, .handler = count_handler},
    {.name = "repeat", .flags = CONFIG_TYPE_HANDLER | CONFIG_MULTIPLE | CONFIG_OPTIONAL, .max_count = 2,
     .handler = repeat_handler},
};
/* Computed here, where the array's size is known; the header declares the table without one. */
const int fixture_table_rows = sizeof(fixture_table) / sizeof(fixture_table[0]);
