/* Compiler attributes and annotations of the kernel's C dialect. */
#ifndef _LINUX_COMPILER_H
#define _LINUX_COMPILER_H

#define __user
#define __iomem
#define __kernel
#define __force
#define __must_check __attribute__((warn_unused_result))
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __maybe_unused __attribute__((unused))
#define __always_unused __attribute__((unused))
#define __used __attribute__((used))
#define __weak __attribute__((weak))
#define __section(s) __attribute__((section(#s)))
#define __cold __attribute__((cold))
#define __pure __attribute__((pure))
#define __deprecated

/* The double negation turns any non-zero value or pointer into 1, the value the hint compares
   with. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* Stops the compiler from moving or caching memory accesses across it; it emits no CPU fence. */
#define barrier() __asm__ __volatile__("" : : : "memory")

#define ___PASTE(a, b) a##b
/* The extra level lets arguments such as __COUNTER__ expand before ## joins them; ___PASTE() alone
   would join the unexpanded names. */
#define __PASTE(a, b) ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
/* The volatile access makes the compiler load once, neither repeating nor dropping it; it gives no
   ordering between CPUs. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) (*(volatile __typeof__(x) *)&(x) = (val))

#define __same_type(a, b) __builtin_types_compatible_p(__typeof__(a), __typeof__(b))

#endif
