/* Link-time stand-ins for the entry points of the layers still to come:
 * the receiver's field operations. Each goes when the real one lands;
 * none is kept beside it. */
#ifndef STANDIN_H
#define STANDIN_H

#include <linux/types.h>

#endif
