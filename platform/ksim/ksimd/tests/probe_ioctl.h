/* The probe device's interface, shared by the module (kernel build) and the
 * test client (user space): calls that show what reaches a driver through
 * ksimd, where the capture-card module has none yet. */
#ifndef PROBE_IOCTL_H
#define PROBE_IOCTL_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define PROBE_NODE "ksimdprobe0"

/* Who the driver saw calling. */
struct probe_identity {
    __s32 pid, tgid;
    __u32 uid, euid, gid, egid;
    __u32 admin; /* capable(CAP_SYS_ADMIN) */
    __u32 pad;
};

/* A record with user pointers: len bytes from src come back reversed at dst,
 * their byte sum in sum. */
struct probe_xfer {
    __u64 src, dst;
    __u32 len;
    __u32 sum;
};

/* Pins the pages of [addr, addr + len) and writes value at every stride-th
 * byte through the kernel mapping; PROBE_IOC_UNPIN marks them dirty and
 * lets go. */
struct probe_pin {
    __u64 addr;
    __u32 len, stride;
    __u32 value;
};

struct probe_stats {
    __u32 open_files;
    __u32 pinned_pages;
    __u32 waiters;
    __u32 releases;
};

#define PROBE_IOC_IDENTITY _IOR('P', 1, struct probe_identity)
#define PROBE_IOC_ADMIN _IO('P', 2)                       /* -EPERM without CAP_SYS_ADMIN */
#define PROBE_IOC_XFER _IOWR('P', 3, struct probe_xfer)
#define PROBE_IOC_WAIT _IO('P', 4)                        /* until the next WAKE, interruptibly */
#define PROBE_IOC_WAKE _IO('P', 5)                        /* the waiters it woke */
#define PROBE_IOC_PIN _IOW('P', 6, struct probe_pin)
#define PROBE_IOC_UNPIN _IO('P', 7)
#define PROBE_IOC_STATS _IOR('P', 8, struct probe_stats)
#define PROBE_IOC_FLAGS _IOR('P', 9, __u32) /* the file's f_flags as the driver sees them */
/* FLAGS once another file of the probe was released (10 s at most, then
 * ETIMEDOUT), interruptibly; a waiter meanwhile. */
#define PROBE_IOC_LATE_FLAGS _IOR('P', 10, __u32)

#define PROBE_XFER_MAX 65536
#define PROBE_PIN_PAGES 16
#define PROBE_DATA_SIZE 4096

#endif
