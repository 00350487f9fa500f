/*
 * Passes the command line to avfeed_main and exits with its result.
 */
#include "supervisor/avfeed.h"

int main(int argc, char** argv)
{
    return avfeed_main(argc, argv);
}
