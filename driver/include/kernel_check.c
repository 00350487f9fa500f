/* Compiled with the kernel module's flags, so the shared header's layout
 * assertions hold in a kernel-style build too (freestanding, and with
 * __KERNEL__ against the kernel's types), and its codes work as the case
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
    case KESTREL_IOC_GRABFRAME_32:
    case KESTREL_IOC_GRABFRAME:
    case KESTREL_IOC_EEPROM_READ_32:
    case KESTREL_IOC_EEPROM_READ:
    case KESTREL_IOC_EEPROM_WRITE_32:
    case KESTREL_IOC_EEPROM_WRITE:
    case KESTREL_IOC_SENDPS2:
    case KESTREL_IOC_I2C:
    case KESTREL_IOC_GET_PROPERTY:
    case KESTREL_IOC_SET_PROPERTY:
    case KESTREL_IOC_GRABFRAME2_32:
    case KESTREL_IOC_GRABFRAME2:
    case KESTREL_IOC_EEPROM_ACCESS:
    case KESTREL_IOC_BAR_ACCESS:
    case KESTREL_IOC_GRABFRAME3:
    case KESTREL_IOC_GRABFRAME_GP:
    case KESTREL_IOC_GRABFRAME_GPX:
    case KESTREL_IOC_GET_VGAPARAMS:
    case KESTREL_IOC_SET_VGAPARAMS:
    case KESTREL_IOC_GET_RGBCALIB:
    case KESTREL_IOC_SET_RGBCALIB:
    case KESTREL_IOC_AUDIO_START:
    case KESTREL_IOC_AUDIO_STOP:
    case KESTREL_IOC_AUDIO_RESET:
    case KESTREL_IOC_GET_ADC_RANGES:
    case KESTREL_IOC_GET_PROTOCOL_INFO:
    case KESTREL_IOC_AUDIO_FORMATS:
    case KESTREL_IOC_GET_AUDIO_GRABBER_NAME:
    case KESTREL_IOC_GET_VIDEO_GRABBER_NAME:
    case KESTREL_IOC_GET_AUDIO_GRABBER_COUNT:
    case KESTREL_IOC_GET_VIDEO_GRABBER_COUNT:
    case KESTREL_IOC_GET_BOARD_STATUS:
    case KESTREL_IOC_UPGRADE_START:
    case KESTREL_IOC_UPGRADE_PROGRESS:
        return 1;
    default:
        return 0;
    }
}
