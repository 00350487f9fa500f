/* ksimd with the capture-card module (tools/ksim-run starts it). */
#include "ksimd.h"

int main(int argc, char **argv)
{
    static const char *const modules[] = { "merlin", NULL };
    return ksimd_main(argc, argv, modules);
}
