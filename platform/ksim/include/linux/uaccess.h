/* User memory. ksim copies through process_vm_readv/writev on the process a
 * task's mm names, so partial counts and faults are the real ones; user
 * addresses inside ksim's kernel region are refused under USER_DS. */
#ifndef _LINUX_UACCESS_H
#define _LINUX_UACCESS_H

#include <linux/kernel.h>
#include <linux/sched.h>
#include <asm/page.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

#define MAKE_MM_SEG(s) ((mm_segment_t){ (s) })
/* All ones, so the limit excludes no address; kernel pointers then pass through the user-copy
   functions. */
#define KERNEL_DS MAKE_MM_SEG(-1UL)
#define USER_DS MAKE_MM_SEG(TASK_SIZE_MAX)
#define get_ds() (KERNEL_DS)
#define get_fs() (current->addr_limit)
/* Stays in force for the task until changed again, so save get_fs() first and restore it on every
   path out. */
#define set_fs(x) (current->addr_limit = (x))
#define segment_eq(a, b) ((a).seg == (b).seg)
#define user_addr_max() (current->addr_limit.seg)

int ksim_access_ok(unsigned long addr, unsigned long size);
/* The type argument is discarded: reads and writes get the same range check. */
#define access_ok(type, addr, size) ksim_access_ok((unsigned long)(addr), (unsigned long)(size))

/* Returns the number of bytes that were not copied, so 0 is success; callers turn any other value
   into -EFAULT. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *str, long n);
/* The underscored names skip no check here, unlike the kernel's, which rely on an earlier
   access_ok(). */
#define __copy_from_user copy_from_user
#define __copy_to_user copy_to_user
#define __clear_user clear_user

int ksim_get_user(void *dst, const void __user *src, unsigned long size);
int ksim_put_user(const void *src, void __user *dst, unsigned long size);

/* Reads into a temporary of the pointed-to type, so the size follows from ptr. On a fault x is set
   to 0 and the expression yields the error, which leaves x defined either way. */
#define get_user(x, ptr) ({ \
    __typeof__(*(ptr)) __gu_val; \
    int __gu_err = ksim_get_user(&__gu_val, (ptr), sizeof(*(ptr))); \
    (x) = __gu_err ? (__typeof__(*(ptr)))0 : __gu_val; \
    __gu_err; })

/* x is converted to the target's type before the copy: put_user(300, p) with a u8 pointer stores
   44. */
#define put_user(x, ptr) ({ \
    __typeof__(*(ptr)) __pu_val = (x); \
    ksim_put_user(&__pu_val, (ptr), sizeof(*(ptr))); })

#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)

#endif
