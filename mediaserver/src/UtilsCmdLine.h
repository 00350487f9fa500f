/* Table-driven command-line parser: options are words with one leading dash,
 * each described by one OptionDef row; the table ends with a null name. */
#ifndef UTILS_CMDLINE_H
#define UTILS_CMDLINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OPT_HAS_ARG = 0x1,   /* takes the next word as its argument */
    OPT_BOOL = 0x2,      /* int target set to 1 */
    OPT_INT = 0x4,       /* 32-bit int target */
    OPT_INT64 = 0x8,     /* 64-bit int target */
    OPT_FLOAT = 0x10,    /* float target */
    OPT_STRING = 0x20,   /* char * target receives a copy (an earlier copy is freed) */
    OPT_FUNC2 = 0x2000,  /* handler (name, arg); a negative result ends the parse */
    OPT_EXIT = 0x4000,   /* exit(0) once handled */
};

typedef struct OptionDef {
    const char *name;
    int flags;
    union {
        void *dst_ptr;
        int (*func_arg)(const char *arg);
        int (*func2_arg)(const char *name, const char *arg);
    } u;
    const char *help;
    const char *argname;
} OptionDef;

enum {
    OPT_ERR_MISSING_ARG = -1,
    OPT_ERR_UNRECOGNIZED = -2,
    OPT_ERR_HANDLER = -3,
    OPT_ERR_POSITIONAL = -4,
    OPT_ERR_NUMBER = -5,
};

int parse_options(int argc, char **argv, const OptionDef *options, int (*positional)(const char *arg));
void print_options(const OptionDef *options, const char *header, int mask, int value);

/* kind is OPT_INT, OPT_INT64 or OPT_FLOAT; *error is set on a bad value. */
double parse_number_value(const char *option, const char *text, int kind, int *error, double min,
                          double max);

/* Counts one more use; 0 after the "Maximum" message when limit is exceeded. */
int option_count_check(int *counter, int limit, const char *name);

/* A level given as a number in [min, end) or as a name of names[min..end);
 * 1 on success, 0 after the message (the level is then left at end). */
int parse_level_value(const char *value, const char *option, unsigned *level,
                      const char *const *names, unsigned min, unsigned end, const int *conflicting,
                      const char *conflicting_option, int *counter);

#ifdef __cplusplus
}
#endif

#endif
