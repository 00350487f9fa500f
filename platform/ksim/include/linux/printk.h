/* The kernel log. Messages start with an optional level marker. */
#ifndef _LINUX_PRINTK_H
#define _LINUX_PRINTK_H

#include <linux/compiler.h>
#include <linux/stdarg.h>

/* A level marker is this byte followed by one level character, joined to the format by literal
   concatenation: pr_err("x") passes the three characters \001, 3 and x. Escapes are resolved
   before joining, so the 3 is not taken into the octal escape. */
#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT ""

#define LOGLEVEL_DEFAULT -1

int printk(const char *fmt, ...) __printf(1, 2) __cold;
/* The 0 tells the compiler to check the format string alone, since the arguments arrive as a
   va_list. */
int vprintk(const char *fmt, va_list args) __printf(1, 0);

#ifndef pr_fmt
/* A source file that wants a prefix on its messages must define pr_fmt before this header is first
   included. */
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn pr_warning
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
/* Leaves out pr_fmt so that a continued line does not get the prefix a second time. */
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
/* The arguments are dropped unevaluated, so they must not carry side effects the caller needs. */
#define pr_debug(fmt, ...) do { } while (0)

#endif
