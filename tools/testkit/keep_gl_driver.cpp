// Linked into every GUI test by morvane_gtest (cmake/Testing.cmake). Under
// the sanitizers the tests' environment names Mesa's GL driver: opened here
// for good, it is still loaded when the leak check runs, after the X
// display's closing has let go of it. Unloaded, what its globals held would
// count as leaked. Opened in the test alone, not preloaded: the programs a
// test starts need none of it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[maybe_unused]] void* const keptDriver = [] {
    const char* path = std::getenv("MORVANE_GL_DRIVER");
    if (!path || !*path)
        return static_cast<void*>(nullptr);
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    if (!handle)
        std::fprintf(stderr, "cannot keep the GL driver loaded: %s\n", ::dlerror());
    return handle;
}();

} // namespace
