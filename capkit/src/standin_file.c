/* Link-time stand-in for the file backend until it is built: nothing opens. */
#include "capkit_backend.h"

CapkitGrabber *capkit_file_open(const char *path)
{
    (void)path;
    return NULL;
}
