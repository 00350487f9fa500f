// avledger_list_grabbers [FILTER]: the frame grabber ids the media inventory
// finds, one a line (a test tool: the inventory as a program sees it).
#include <sysinfo/audio_source.h>

#include <cstdio>

int main(int argc, char** argv)
{
    for (const auto& id : sysinfo::CapkitVideoSource::getAllSources(argc > 1 ? argv[1] : ""))
        printf("%s\n", id.c_str());
    return 0;
}
