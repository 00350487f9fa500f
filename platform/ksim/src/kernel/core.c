/* Reports, WARN and BUG, the printk ring, fault injection and accounting. */
#include <linux/kernel.h>
#include <linux/string.h>
#include "internal.h"

/* ---- reports */

#define MAX_REPORTS 256

/* Guards the stored reports, the printk ring and the fault-injection state. The counters at the
   end do without it and use atomics. */
static struct host_mutex *core_lock;
static char *reports[MAX_REPORTS];
static int report_count;

static void lock_core(void)
{
    host_mutex_lock_lazy(&core_lock);
}

/* Puts the text in the printk ring, the host log and reports[]. printk takes core_lock itself, so
   it runs before the lock is taken here. */
void ksim_report(const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    printk(KERN_ERR "BUG: %s\n", text);
    host_log("ksim: BUG: ");
    host_log(text);
    host_log("\n");
    lock_core();
    /* Past 256 reports the text is still logged but not stored, so ksim_reports stops rising at
       256. */
    if (report_count < MAX_REPORTS)
        reports[report_count++] = host_strdup(text);
    host_mutex_unlock(core_lock);
    if (host_env_flag("KSIM_ABORT_ON_BUG"))
        host_abort();
}

void ksim_model_fault(const char *fmt, ...)
{
    /* Smaller than the 512 bytes in ksim_report, so that the "model: " prefix fits without cutting
       the text: 479 characters and 7 more. */
    char text[480];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ksim_report("model: %s", text);
}

int ksim_reports(void)
{
    lock_core();
    int n = report_count;
    host_mutex_unlock(core_lock);
    return n;
}

int ksim_report_get(int index, char *buf, size_t size)
{
    int rc = -1;
    lock_core();
    if (index >= 0 && index < report_count) {
        strlcpy(buf, reports[index], size);
        rc = 0;
    }
    host_mutex_unlock(core_lock);
    return rc;
}

void ksim_reports_clear(void)
{
    lock_core();
    for (int i = 0; i < report_count; i++)
        host_free(reports[i]);
    report_count = 0;
    host_mutex_unlock(core_lock);
}

void ksim_warn_slowpath(const char *file, int line, const char *cond)
{
    ksim_report("WARNING at %s:%d: %s", file, line, cond);
}
EXPORT_SYMBOL(ksim_warn_slowpath);

void ksim_bug(const char *file, int line)
{
    ksim_report("kernel BUG at %s:%d", file, line);
    host_abort();
}
EXPORT_SYMBOL(ksim_bug);

void dump_stack(void)
{
    printk(KERN_DEFAULT "(stack trace not available in ksim)\n");
}
EXPORT_SYMBOL(dump_stack);

/* ---- the printk ring */

#define RING_SIZE 8192
#define LINE_MAX 1024

struct log_record {
    int level;
    char *text;
};

/* Indexes grow until a clear, and a record's slot is its index modulo RING_SIZE: record 8200 sits
   in slot 8. A caller's index thus keeps naming the same record while that record is kept. */
static struct log_record ring[RING_SIZE];
static int ring_first; /* index of the oldest record kept */
static int ring_next;  /* index the next record gets */

int vprintk(const char *fmt, va_list args)
{
    char text[LINE_MAX];
    int level = LOGLEVEL_DEFAULT;
    int n = vscnprintf(text, sizeof text, fmt, args);
    const char *body = text;

    /* The level marker is read from the formatted text, as 4.1 does. */
    while (body[0] == KERN_SOH_ASCII && body[1]) {
        /* A marker is two bytes, KERN_SOH_ASCII and a character. Markers in a row are all skipped
           and the last one that names a level wins; another character leaves the level as it was.
           A marker with '3' before "disk" gives level 3 and the body "disk". */
        if (body[1] >= '0' && body[1] <= '7')
            level = body[1] - '0';
        else if (body[1] == 'd')
            level = LOGLEVEL_DEFAULT;
        body += 2;
    }
    lock_core();
    /* The ring is full when the indexes are 8192 apart. The oldest text is freed first, as the new
       record is about to take over its slot. */
    if (ring_next - ring_first == RING_SIZE) {
        host_free(ring[ring_first % RING_SIZE].text);
        ring_first++;
    }
    ring[ring_next % RING_SIZE].level = level;
    ring[ring_next % RING_SIZE].text = host_strdup(body);
    ring_next++;
    host_mutex_unlock(core_lock);
    if (host_env_flag("KSIM_DMESG")) {
        char prefix[8];
        /* A negative level means none was given, and is shown as 4. */
        snprintf(prefix, sizeof prefix, "<%d>", level < 0 ? 4 : level);
        host_log(prefix);
        host_log(body);
        if (!*body || body[strlen(body) - 1] != '\n')
            host_log("\n");
    }
    /* Counted before the markers were stripped, so they are included. */
    return n;
}
EXPORT_SYMBOL(vprintk);

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(printk);

/* Counts the records since the last clear, dropped ones included. It is also the index of the next
   record, so a value taken now can be the start for a later ksim_printk_find. */
int ksim_printk_count(void)
{
    lock_core();
    int n = ring_next;
    host_mutex_unlock(core_lock);
    return n;
}

int ksim_printk_get(int index, int *level, char *buf, size_t size)
{
    int rc = -1;
    lock_core();
    if (index >= ring_first && index < ring_next) {
        if (level)
            *level = ring[index % RING_SIZE].level;
        if (buf)
            strlcpy(buf, ring[index % RING_SIZE].text, size);
        rc = 0;
    }
    host_mutex_unlock(core_lock);
    return rc;
}

int ksim_printk_find(const char *text, int from)
{
    int found = -1;
    lock_core();
    /* Slots of indexes below ring_first already hold newer records, and a negative index would
       fall outside the array. */
    if (from < ring_first)
        from = ring_first;
    for (int i = from; i < ring_next; i++) {
        if (strstr(ring[i % RING_SIZE].text, text)) {
            found = i;
            break;
        }
    }
    host_mutex_unlock(core_lock);
    return found;
}

void ksim_printk_clear(void)
{
    lock_core();
    for (int i = ring_first; i < ring_next; i++)
        host_free(ring[i % RING_SIZE].text);
    ring_first = ring_next = 0;
    host_mutex_unlock(core_lock);
}

/* ---- fault injection */

static unsigned fault_kinds;
/* Which matching call fails, counted from 1: with 3, two calls pass and the third fails. With 0
   none fails and the calls are just counted. */
static long fault_nth;
static long fault_calls;
static int fault_hit;
static unsigned fault_hit_kind;
static char fault_what[64];

void ksim_fault_arm(unsigned kinds, long nth)
{
    lock_core();
    fault_kinds = kinds;
    fault_nth = nth;
    fault_calls = 0;
    fault_hit = 0;
    fault_hit_kind = 0;
    fault_what[0] = 0;
    host_mutex_unlock(core_lock);
}

/* Clears the mask alone, so the call count and the details of the hit can still be read until the
   next arm. */
void ksim_fault_disarm(void)
{
    lock_core();
    fault_kinds = 0;
    host_mutex_unlock(core_lock);
}

long ksim_fault_calls(void)
{
    lock_core();
    long n = fault_calls;
    host_mutex_unlock(core_lock);
    return n;
}

int ksim_fault_hit(unsigned *kind, char *what, size_t size)
{
    lock_core();
    int hit = fault_hit;
    if (kind)
        *kind = fault_hit_kind;
    if (what)
        strlcpy(what, fault_what, size);
    host_mutex_unlock(core_lock);
    return hit;
}

int ksim_fault_should_fail(unsigned kind, const char *what)
{
    int fail = 0;
    /* A cheap way out without the lock while nothing is armed. The mask is tested again under the
       lock because it may change in between. */
    if (!__atomic_load_n(&fault_kinds, __ATOMIC_RELAXED))
        return 0;
    lock_core();
    if (fault_kinds & kind) {
        fault_calls++;
        /* One failure per arming: later matching calls are counted but pass. */
        if (fault_calls == fault_nth && !fault_hit) {
            fail = 1;
            fault_hit = 1;
            fault_hit_kind = kind;
            strlcpy(fault_what, what, sizeof fault_what);
        }
    }
    host_mutex_unlock(core_lock);
    return fail;
}

/* ---- accounting */

static long counters[KC_COUNT];

void ksim_count(enum ksim_counter c, long delta)
{
    __atomic_add_fetch(&counters[c], delta, __ATOMIC_SEQ_CST);
}

long ksim_counter(enum ksim_counter c)
{
    return __atomic_load_n(&counters[c], __ATOMIC_SEQ_CST);
}

void ksim_counts_get(struct ksim_counts *out)
{
    memset(out, 0, sizeof(*out));
    ksim_heap_counts(out);
    out->ioremaps = ksim_counter(KC_IOREMAPS);
    out->irqs = ksim_counter(KC_IRQS);
    out->regions = ksim_counter(KC_REGIONS);
    out->chrdevs = ksim_counter(KC_CHRDEVS);
    out->classes = ksim_counter(KC_CLASSES);
    out->devices = ksim_counter(KC_DEVICES);
    out->kthreads = ksim_counter(KC_KTHREADS);
    out->timers = ksim_counter(KC_TIMERS);
    out->dma_maps = ksim_counter(KC_DMA_MAPS);
    out->coherent = ksim_counter(KC_COHERENT);
    out->pinned_pages = ksim_counter(KC_PINNED);
    out->gpios = ksim_counter(KC_GPIOS);
    out->pci_enabled = ksim_counter(KC_PCI_ENABLED);
    out->pci_devs = ksim_counter(KC_PCI_DEVS);
    out->files = ksim_counter(KC_FILES);
    out->module_refs = ksim_counter(KC_MODULE_REFS);
}

int ksim_counts_diff(const struct ksim_counts *a, const struct ksim_counts *b, char *buf, size_t size)
{
    /* Must follow the field order of struct ksim_counts, which is read below as an array of longs.
       The size check stops the build when a field is added without a name, but cannot notice a
       changed order. */
    static const char *const names[] = {
        "kmalloc", "vmalloc", "pages", "kmalloc_bytes", "vmalloc_bytes", "pages_bytes",
        "ioremaps", "irqs", "regions", "chrdevs", "classes", "devices", "kthreads", "timers",
        "dma_maps", "coherent", "pinned_pages", "gpios", "pci_enabled", "pci_devs", "files", "module_refs",
    };
    const long *x = (const long *)a, *y = (const long *)b;
    int diffs = 0;
    size_t pos = 0;
    BUILD_BUG_ON(sizeof(struct ksim_counts) != ARRAY_SIZE(names) * sizeof(long));
    if (buf && size)
        buf[0] = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(names); i++) {
        if (x[i] == y[i])
            continue;
        diffs++;
        /* scnprintf returns the bytes really stored, so pos stays below size and a short buffer
           cuts the text while the differences are still counted. If just irqs goes from 0 to 2,
           the text is "irqs 0 -> 2". */
        if (buf && pos < size)
            pos += scnprintf(buf + pos, size - pos, "%s%s %ld -> %ld", diffs > 1 ? ", " : "", names[i], x[i], y[i]);
    }
    return diffs;
}
