/* Levelled logging into the kernel log through a replaceable hook. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/log.h>

/* Formats messages into a stack buffer and hands the finished text to whichever function the hook
   holds, by default the printk one. Logging and dumping both pass the level test first, so levels
   below 1 or above the limit, or a null hook, produce nothing. With the initial limit of 2, only
   levels 1 and 2 get through. */
int kslcom_log_level = 2;
kslcom_log_proc_t kslcom_log_proc = kslcom_log_kernel_linux;

int kslcom_log_enabled(int level)
{
    return level >= 1 && level <= kslcom_log_level && kslcom_log_proc != NULL;
}

int kslcom_log_va(int level, const char *format, va_list args)
{
    char text[KSLCOM_LOG_BUFFER];
    int n;

    if (!kslcom_log_enabled(level) || !format)
        return 0;
    n = vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return 0;
    /* A cut line says so, and keeps the newline its format ends with. */
    if (n > KSLCOM_LOG_BUFFER - 2) {
        size_t flen = strlen(format);
        if (flen && format[flen - 1] == '\n')
            memcpy(text + 506, " ...\n", 6);
        else
            memcpy(text + 507, " ...", 5);
    }
    text[KSLCOM_LOG_BUFFER - 1] = 0;
    /* vsnprintf returns the length the whole text would have had, which can exceed the buffer, so
       the length really passed on is measured again. */
    n = (int)strlen(text);
    kslcom_log_proc(level, text);
    return n;
}

int kslcom_log(int level, const char *format, ...)
{
    va_list args;
    int n;
    va_start(args, format);
    n = kslcom_log_va(level, format, args);
    va_end(args);
    return n;
}

void kslcom_log_kernel_linux(int level, const char *text)
{
    switch (level) {
    case 2:
        printk(KERN_CRIT "MRL: %s", text);
        break;
    case 3:
        printk(KERN_ERR "MRL: %s", text);
        break;
    case 4:
        printk(KERN_WARNING "MRL: %s", text);
        break;
    case 5:
        printk(KERN_NOTICE "MRL: %s", text);
        break;
    case 6:
        printk(KERN_INFO "MRL: %s", text);
        break;
    case 7:
        printk(KERN_DEBUG "MRL: %s", text);
        break;
    /* Level 1 lands here, as does anything outside 2 to 7, and goes out without the prefix. */
    default:
        printk(KERN_DEFAULT "%s", text);
        break;
    }
}

void kslcom_dump(int level, const void *data, int length)
{
    const unsigned char *p = data;
    char line[80];

    if (!p || length < 1 || !kslcom_log_enabled(level))
        return;
    for (int off = 0; off < length; off += 16) {
        /* With a four-digit offset a full row takes 12 characters of heading, 48 of hex (16 pairs,
           15 gaps, one extra space before the ninth byte) and a newline: 61 plus the terminator,
           within the 80. */
        int pos = snprintf(line, sizeof line, "MRL: %04X:  ", off);
        for (int i = 0; i < 16 && off + i < length; i++)
            pos += snprintf(line + pos, sizeof line - (size_t)pos, "%s%02X", i == 0 ? "" : i == 8 ? "  " : " ",
                            p[off + i]);
        snprintf(line + pos, sizeof line - (size_t)pos, "\n");
        kslcom_log(level, "%s", line);
    }
}
