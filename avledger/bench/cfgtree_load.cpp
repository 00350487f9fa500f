// The configuration tree's share of configdb_bench: the same profile loaded
// through cfg::Configdb, every value then looked up by its node path.
#include <cfg/configdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

extern "C" int cfgtree_load(const char* factory, const char* user, long keys, double* load, double* readAll)
{
    setenv("FACTORY_PROFILE", factory, 1);
    setenv("CONFIG_PROFILE", user, 1);
    double t0 = seconds();
    cfg::Configdb& db = cfg::Configdb::config();
    db.reload(); // the first call loads, later ones load again
    double t1 = seconds();
    const cfg::Node& root = db.root;
    char path[48];
    long found = 0;
    for (long i = 0; i < keys; i++) {
        snprintf(path, sizeof(path), "section/KEY_%07ld", i);
        found += !root[path].value.empty();
    }
    double t2 = seconds();
    *load = t1 - t0;
    *readAll = t2 - t0;
    return found == keys ? 0 : -1;
}
