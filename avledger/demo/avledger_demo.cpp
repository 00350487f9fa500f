// Shows the configuration store and the status board at work: a factory value
// read through the user profile, a value set and saved, status keys written
// and read back. Profiles and board come from FACTORY_PROFILE, CONFIG_PROFILE
// and SYSINFO_PROFILE.
#include <cfg/configdb.h>
#include <configdbapi.h>
#include <sysinfo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Returns the variable's value, or the fallback when it is unset or empty.
const char* env(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// Prints the file with each line indented. A file that cannot be opened prints nothing, as the
// first getline already fails.
void printFile(const char* path)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        std::cout << "    | " << line << "\n";
}

} // namespace

int main()
{
    // The path is used here for display and for printFile, and is not passed to configdb_open. The
    // fallback must therefore equal the library's own default for the right file to be shown.
    const char* userProfile = env("CONFIG_PROFILE", "/tmp/configdb/default.cf");
    std::cout << "factory profile: " << env("FACTORY_PROFILE", "/tmp/configdb/factory.cf") << "\n"
              << "user profile:    " << userProfile << "\n"
              << "status board:    " << env("SYSINFO_PROFILE", "/tmp/sysinfo") << "\n\n";

    configdb_handle* db = configdb_open();
    std::cout << "1. read eth0/IPADDR (only the factory profile has it): "
              << configdb_get(db, "eth0", "IPADDR") << "\n";

    std::cout << "2. set eth0/IPADDR=10.0.0.9 and morscreen/PIN=4711, then save\n";
    // The calls are chained by ||, so nothing is saved unless both values were accepted.
    if (!configdb_set(db, "eth0", "IPADDR", "10.0.0.9") || !configdb_set(db, "morscreen", "PIN", "4711")
        || !configdb_save(db)) {
        std::cerr << "saving the user profile failed\n";
        // This early return needs its own close, since the regular one comes further down.
        configdb_close(db);
        return 1;
    }
    std::cout << "   eth0/IPADDR now reads " << configdb_get(db, "eth0", "IPADDR") << "; saved user profile:\n";
    printFile(userProfile);
    std::cout << "   a value holding a newline is refused: configdb_set -> "
              << configdb_set(db, "eth0", "IPADDR", "1\n::x:y::z") << "\n";
    configdb_close(db);

    std::cout << "3. configuration tree (both profiles merged):\n";
    // The tree is first asked for after the save, when the user profile on disk already holds the
    // new values.
    const cfg::Node& root = cfg::Configdb::config().root;
    for (const auto& section : root.children)
        for (const auto& value : section->children)
            std::cout << "    " << section->name << "/" << value->name << " = " << value->value << "\n";

    std::cout << "4. status board: write inputs/demo/state=up and system/cpu_usage=17\n";
    if (!sysinfo_set_string("inputs/demo/state", "up") || !sysinfo_set_integer("system/cpu_usage", 17)) {
        std::cerr << "writing the status board failed\n";
        return 1;
    }
    // The variable must be a long to match "%ld"; starting at 0 gives it a defined value if the
    // read stores nothing.
    long cpu = 0;
    sysinfo_get_format("system/cpu_usage", "%ld", &cpu);
    std::cout << "   read back: state=" << sysinfo::get_string("inputs/demo/state", "?") << " cpu_usage=" << cpu
              << "\n   a key leaving the board is refused: sysinfo_set_string(\"../x\") -> "
              << sysinfo_set_string("../x", "1") << "\n   top-level folders of the board:\n";
    // Flushes the heading so that it comes out before anything sysinfo_list writes by itself.
    std::cout.flush();
    sysinfo_list("");
    // Removes the folder that held the state key written in step 4; system/cpu_usage stays on the
    // board.
    std::cout << "   remove inputs/demo -> " << sysinfo_remove("inputs/demo") << "\n";
    return 0;
}
