/* Compiled with the kernel module's flags, so the shared header's layout
 * assertions hold in a kernel-style build too, and its codes work as the case
 * labels of an ioctl switch (a clash would not compile). */
#include "kestrel_ioctl.h"

int kestrel_ioctl_known(uint32_t code);

int kestrel_ioctl_known(uint32_t code)
{
    switch (code) {
    case KESTREL_IOC_GETPARAMS:
    case KESTREL_IOC_GET_SN:
    case KESTREL_IOC_SETPARAMS:
    case KESTREL_IOC_VIDEOMODE:
    case KESTREL_IOC_GRABFRAME:
    case KESTREL_IOC_SENDPS2:
    case KESTREL_IOC_GET_PROPERTY:
    case KESTREL_IOC_SET_PROPERTY:
    case KESTREL_IOC_GRABFRAME2:
    case KESTREL_IOC_GRABFRAME3:
    case KESTREL_IOC_GET_AUDIO_GRABBER_NAME:
    case KESTREL_IOC_GET_VIDEO_GRABBER_NAME:
    case KESTREL_IOC_GET_AUDIO_GRABBER_COUNT:
    case KESTREL_IOC_GET_VIDEO_GRABBER_COUNT:
    case KESTREL_IOC_GET_BOARD_STATUS:
        return 1;
    default:
        return 0;
    }
}
