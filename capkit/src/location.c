/* Library set-up and the location texts of capkit_open_location. */
#include <ctype.h>
#include <pthread.h>
#include <string.h>

#include "capkit_backend.h"
#include "clib/parse.h"
#include "clib/str.h"
#include "clib/util.h"

/* The board registry is set up once, not counted: the first capkit_init sets
 * it up and the next capkit_deinit tears it down. */
static pthread_mutex_t registry_guard = PTHREAD_MUTEX_INITIALIZER;
static bool registry_up;

void capkit_init(void)
{
    util_init();
    pthread_mutex_lock(&registry_guard);
    if (!registry_up)
        registry_up = capkit_board_registry_init();
    pthread_mutex_unlock(&registry_guard);
    capkit_net_client_init();
    capkit_net_discovery_init();
}

void capkit_deinit(void)
{
    capkit_net_client_deinit();
    capkit_net_discovery_deinit();
    pthread_mutex_lock(&registry_guard);
    if (registry_up)
        capkit_board_registry_deinit();
    registry_up = false;
    pthread_mutex_unlock(&registry_guard);
    util_deinit();
}

static const char *skip_space(const char *s)
{
    while (isspace((unsigned char)*s))
        s++;
    return s;
}

bool capkit_trim_name(const char *text, char out[32])
{
    out[0] = '\0';
    if (!text)
        return true;
    const char *begin = skip_space(text);
    size_t n = strlen(begin);
    while (n > 0 && isspace((unsigned char)begin[n - 1]))
        n--;
    /* A cut name would be a prefix that can match another device's serial. */
    if (n > 31)
        return false;
    memcpy(out, begin, n);
    out[n] = '\0';
    return true;
}

/* The rest of text after prefix (any case), or null. */
static const char *after_prefix(const char *text, const char *prefix)
{
    return str_starts_with_nocase(text, prefix) ? text + strlen(prefix) : NULL;
}

static CapkitGrabber *open_serial_anywhere(const char *serial)
{
    CapkitGrabber *g = capkit_local_open_serial(serial);
    return g ? g : capkit_net_open_serial(serial);
}

static CapkitGrabber *open_node_number(const char *rest)
{
    int32_t n;
    if (!parse_i32(rest, &n, 0) || n < 0)
        return NULL;
    return capkit_local_open_index(n);
}

/* A text without a known prefix: a serial, else a network address. */
static CapkitGrabber *open_bare(const char *text)
{
    if (strchr(text, ':'))
        return NULL;
    char name[32];
    bool fits = capkit_trim_name(text, name);
    if (fits && !name[0])
        return NULL;
    CapkitGrabber *g = fits ? capkit_local_open_serial(name) : NULL;
    if (!g)
        g = capkit_net_open_text(text); /* untrimmed: the default port applies */
    if (!g && fits)
        g = capkit_net_open_serial(name);
    return g;
}

CapkitGrabber *capkit_open_location(const char *location)
{
    if (!location)
        return capkit_local_open_first();
    const char *text = skip_space(location);
    if (!*text)
        return capkit_local_open_first();

    char name[32];
    const char *rest;
    if ((rest = after_prefix(text, "local:"))) {
        if (!capkit_trim_name(rest, name))
            return NULL;
        return name[0] ? capkit_local_open_serial(name) : capkit_local_open_first();
    }
    if ((rest = after_prefix(text, "net://")) || (rest = after_prefix(text, "net:")))
        return capkit_net_open_text(rest);
    if ((rest = after_prefix(text, "sn:"))) {
        if (!capkit_trim_name(rest, name) || !name[0])
            return NULL;
        return open_serial_anywhere(name);
    }
    if ((rest = after_prefix(text, "id:")))
        return open_node_number(rest);
    if ((rest = after_prefix(text, "file:")))
        return capkit_file_open(rest);
    return open_bare(text);
}
