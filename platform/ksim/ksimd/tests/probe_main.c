/* ksimd for its tests: the capture-card module and the probe device. */
#include "ksimd.h"

int main(int argc, char **argv)
{
    static const char *const modules[] = { "merlin", "ksimdprobe", NULL };
    return ksimd_main(argc, argv, modules);
}
