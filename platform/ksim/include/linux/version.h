/* Packs the kernel version into one comparable number: 262400 is (4 << 16) + (1 << 8), equal to
   KERNEL_VERSION(4, 1, 0). */
#define LINUX_VERSION_CODE 262400
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
