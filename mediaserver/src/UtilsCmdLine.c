/* Command-line option parser and its helpers. Messages go to standard error. */
#include "UtilsCmdLine.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads command-line words against a table of rows and stores or hands on what each row asks for.
   parse_options walks the words, find_option picks the row, and apply_option converts the argument
   and writes the target or calls the handler, while print_options prints the same table as help.
   Number parsing, use counting and level parsing are also open to option handlers. Errors are
   printed where they are found and travel up as a flag, a 0 or a negative code, and the walk stops
   at the first one, keeping the options already applied. */
double parse_number_value(const char *option, const char *text, int kind, int *error, double min,
                          double max)
{
    char *end;
    double value = strtod(text, &end);
    /* An empty text, or one with anything after the number such as "12x", is refused. */
    if (end == text || *end != '\0')
        fprintf(stderr, "Expected number for %s but found: %s\n", option, text);
    else if (value < min || value > max)
        fprintf(stderr, "The value for %s was %s which is not within %f - %f\n", option, text, min,
                max);
    else if ((kind == OPT_INT || kind == OPT_INT64) && value != floor(value))
        fprintf(stderr, "Expected int64 for %s but found %s\n", option, text);
    else {
        *error = 0;
        return value;
    }
    *error = 1;
    return 0;
}

int option_count_check(int *counter, int limit, const char *name)
{
    /* The use is counted before the test, so with limit 2 the third use is the first to fail. */
    if (++*counter > limit) {
        fprintf(stderr, "Maximum %d of %s can be specified\n", limit, name);
        return 0;
    }
    return 1;
}

static int level_from_text(const char *value, unsigned *level, const char *const *names,
                           unsigned min, unsigned end)
{
    char buffer[128];
    size_t len = strlen(value);
    if (len >= sizeof(buffer))
        return 0;
    memcpy(buffer, value, len + 1);
    /* Only the part before a slash counts: "4/high" is read as 4. The cut is made in the local
       copy because value is const. */
    char *slash = strchr(buffer, '/');
    if (slash)
        *slash = '\0';
    /* A text that starts with a digit is decided by its number alone; out of range, it is not
       tried as a name. */
    if (isdigit((unsigned char)buffer[0])) {
        char *rest;
        unsigned long number = strtoul(buffer, &rest, 10);
        if (number >= min && number < end) {
            *level = (unsigned)number;
            return 1;
        }
        return 0;
    }
    for (unsigned i = min; i < end; i++) {
        /* The name only has to occur somewhere in the text, and the lowest matching index wins. */
        if (strstr(buffer, names[i])) {
            *level = i;
            return 1;
        }
    }
    return 0;
}

int parse_level_value(const char *value, const char *option, unsigned *level,
                      const char *const *names, unsigned min, unsigned end, const int *conflicting,
                      const char *conflicting_option, int *counter)
{
    if (!option_count_check(counter, 2, option))
        return 0;
    /* This limit equals the buffer size in level_from_text, so an overlong value gets its own
       message instead of the list of names. */
    if (strlen(value) >= 128)
        fprintf(stderr, "Argument %s has very long parameter '%s'\n", option, value);
    else if (level_from_text(value, level, names, min, end)) {
        if (conflicting && *conflicting) {
            fprintf(stderr, "Something one should be set: %s or %s\n", option, conflicting_option);
            return 0;
        }
        return 1;
    }
    fprintf(stderr, "%s can have value 1...%u or", option, end - 1);
    for (unsigned i = min; i < end; i++)
        fprintf(stderr, "%c%s", i == min ? ' ' : ',', names[i]);
    fputc('\n', stderr);
    *level = end;
    return 0;
}

void print_options(const OptionDef *options, const char *header, int mask, int value)
{
    int first = 1;
    for (const OptionDef *po = options; po->name; po++) {
        /* With mask OPT_HAS_ARG and value 0 this lists just the rows without an argument; mask 0
           and value 0 lists them all. */
        if ((po->flags & mask) != value)
            continue;
        /* The header waits for the first matching row, so an empty group prints nothing. */
        if (first) {
            printf("%s\n", header);
            first = 0;
        }
        char buf[64];
        if (po->flags & OPT_HAS_ARG)
            snprintf(buf, sizeof(buf), "%s %s", po->name, po->argname ? po->argname : "");
        else
            snprintf(buf, sizeof(buf), "%s", po->name);
        printf("-%-17s  %s\n", buf, po->help ? po->help : "");
    }
}

static const OptionDef *find_option(const OptionDef *options, const char *name)
{
    const OptionDef *fallback = NULL;
    for (const OptionDef *po = options; po->name; po++) {
        if (strcmp(po->name, name) == 0)
            return po;
        /* The scan goes on after the "default" row, so an exact name wins wherever it stands in
           the table. */
        if (strcmp(po->name, "default") == 0)
            fallback = po;
    }
    return fallback;
}

/* Applies one row; 0, or a negative parse result. */
static int apply_option(const char *program, const char *word, const OptionDef *po, const char *arg)
{
    int error = 0;
    /* The type bits are tested in this order and the first match decides. A row with none of them
       is a plain func_arg handler, whose result is not used. Number rows must also carry
       OPT_HAS_ARG, since arg is null without it and strtod needs a text. */
    if (po->flags & OPT_STRING) {
        char **target = (char **)po->u.dst_ptr;
        free(*target);
        *target = arg ? strdup(arg) : NULL;
    } else if (po->flags & OPT_BOOL) {
        *(int *)po->u.dst_ptr = 1;
    } else if (po->flags & OPT_INT) {
        double v = parse_number_value(po->name, arg, OPT_INT, &error, -2147483648.0, 2147483647.0);
        if (error)
            return OPT_ERR_NUMBER;
        *(int *)po->u.dst_ptr = (int)v;
    } else if (po->flags & OPT_INT64) {
        /* A double holds whole numbers exactly only up to 2^53, so larger arguments may be
           rounded. 9223372036854775807 becomes 2^63, which passes this range and is then stored as
           INT64_MAX. */
        double v = parse_number_value(po->name, arg, OPT_INT64, &error, -9223372036854775808.0,
                                      9223372036854775808.0);
        if (error)
            return OPT_ERR_NUMBER;
        /* 2^63 itself is in range as written; keep it representable. */
        *(int64_t *)po->u.dst_ptr = v >= 9223372036854775807.0 ? INT64_MAX : (int64_t)v;
    } else if (po->flags & OPT_FLOAT) {
        double v = parse_number_value(po->name, arg, OPT_FLOAT, &error, -INFINITY, INFINITY);
        if (error)
            return OPT_ERR_NUMBER;
        *(float *)po->u.dst_ptr = (float)v;
    } else if (po->flags & OPT_FUNC2) {
        if (po->u.func2_arg(po->name, arg) < 0) {
            fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
            return OPT_ERR_HANDLER;
        }
    } else if (po->u.func_arg) {
        po->u.func_arg(arg);
    }
    return 0;
}

int parse_options(int argc, char **argv, const OptionDef *options, int (*positional)(const char *arg))
{
    const char *program = argc > 0 ? argv[0] : "";
    int options_allowed = 1;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (options_allowed && strcmp(word, "--") == 0) {
            options_allowed = 0;
            continue;
        }
        /* A lone "-" is a positional word, and so is everything after "--", even with a leading
           dash. */
        if (!options_allowed || word[0] != '-' || word[1] == '\0') {
            if (positional && positional(word) < 0)
                return OPT_ERR_POSITIONAL;
            continue;
        }
        const OptionDef *po = find_option(options, word + 1);
        if (!po) {
            fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
            return OPT_ERR_UNRECOGNIZED;
        }
        const char *arg = NULL;
        if (po->flags & OPT_HAS_ARG) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: missing argument for option '%s'\n", program, word);
                return OPT_ERR_MISSING_ARG;
            }
            /* The next word is taken whatever it looks like, so an argument may start with a dash;
               moving i keeps it from being read as an option. */
            arg = argv[++i];
        }
        int result = apply_option(program, word, po, arg);
        if (result < 0)
            return result;
        if (po->flags & OPT_EXIT)
            exit(0);
    }
    return 0;
}
