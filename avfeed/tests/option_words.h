// Sets the program's options the way its command line does.
#pragma once

#include <string>
#include <vector>

#include "core/options.h"

// Resets every option, then parses `words` (options only, no output channel).
inline void use_options(std::vector<std::string> words)
{
    reset_options();
    words.insert(words.begin(), "avfeed");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    parse_options(int(argv.size()), argv.data(), avfeed_options, set_output_channel);
}
