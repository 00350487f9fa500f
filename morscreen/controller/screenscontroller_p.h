#pragma once

#include <QtGlobal>

// A violated precondition is a programming error: stop, naming the condition.
#define MORSCREEN_REQUIRE(condition)                                                               \
    do {                                                                                           \
        if (!(condition))                                                                          \
            qFatal("assertion \"%s\" failed in %s", #condition, Q_FUNC_INFO);                      \
    } while (0)
