/* Link-time stand-ins for the entry points of the grabber layers (video
 * and audio grabber initialisation, the grabber base's locked io), the
 * board ioctl and property layer, the node layer, the sysfs attributes and
 * the sound card. Each goes when the real one lands; none is kept beside
 * it. */
#ifndef STANDIN_H
#define STANDIN_H

#include <linux/types.h>

struct os_grabber;

void standin_grabber_unregister(struct os_grabber *og);

#endif
