/* Link-time stand-in for the local backend until it is built: the board
 * registry has nothing to set up and no local grabber opens. */
#include "capkit_backend.h"

bool capkit_board_registry_init(void)
{
    return true;
}

void capkit_board_registry_deinit(void) {}

/* No board record can exist without the local backend. */
void capkit_board_release(CapkitBoard *board)
{
    (void)board;
}

CapkitGrabber *capkit_local_open_first(void)
{
    return NULL;
}

CapkitGrabber *capkit_local_open_serial(const char *serial)
{
    (void)serial;
    return NULL;
}

CapkitGrabber *capkit_local_open_index(int index)
{
    (void)index;
    return NULL;
}
