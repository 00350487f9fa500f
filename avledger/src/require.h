/* Checks on the callers' arguments of the configuration store. */
#ifndef AVLEDGER_REQUIRE_H
#define AVLEDGER_REQUIRE_H

#include <stdio.h>
#include <stdlib.h>

/* Not assert(): these must stop the process in release builds too. */
#define REQUIRE(expr)                                                        \
    do {                                                                     \
        if (!(expr)) {                                                       \
            fprintf(stderr, "%s: assertion '%s' failed\n", __func__, #expr); \
            abort();                                                         \
        }                                                                    \
    } while (0)

#endif
