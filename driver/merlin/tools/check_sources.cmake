# Fails when a kernel-style source of the module uses 128-bit integers: the
# module computes in 64 bits at most (wider products are split or
# pre-shifted, 64-bit quotients go through linux/math64.h).
string(REPLACE "|" ";" FILES "${FILES}")
set(bad "")
foreach(f IN LISTS FILES)
    file(STRINGS ${f} hits REGEX "__int128|_BitInt")
    if(hits)
        list(APPEND bad ${f})
    endif()
endforeach()
if(bad)
    message(FATAL_ERROR "kernel-style code uses 128-bit integers: ${bad}")
endif()
