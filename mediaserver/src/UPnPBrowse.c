/* The Browse and Search query and its DIDL-Lite writer. */
#define _GNU_SOURCE
#include "UPnPBrowse.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#define FILTER_ALL 0x2FF1Bu

#define P_DATE 0x1u
#define P_CREATOR 0x2u
#define P_WRITE_STATUS 0x4u
#define P_RES 0x100u
#define P_SIZE 0x200u
#define P_DURATION 0x400u
#define P_BITRATE 0x800u
#define P_SAMPLE_FREQUENCY 0x1000u
#define P_AUDIO_CHANNELS 0x4000u
#define P_RESOLUTION 0x8000u
#define P_PROTOCOL_INFO 0x20000u

#define PROTOCOL_INFO_MAX 254

static const struct {
    const char *name;
    unsigned int bits;
} filter_names[] = {
    {"dc:date", 0x1},
    {"dc:creator", 0x2},
    {"creator", 0x2},
    {"writeStatus", 0x4},
    {"container@searchable", 0x8},
    {"container@childCount", 0x10},
    {"searchClass", 0x20},
    {"searchClass@includeDerived", 0x40},
    {"searchClass@name", 0x80},
    {"res", 0x20100},
    {"res@size", 0x300},
    {"res@duration", 0x500},
    {"res@bitrate", 0x900},
    {"res@sampleFrequency", 0x1100},
    {"res@bitsPerSample", 0x2100},
    {"res@nrAudioChannels", 0x4100},
    {"res@resolution", 0x8100},
    {"res@colorDepth", 0x10100},
    {"res@protocolInfo", 0x20100},
};

unsigned int upnp_filter_mask(const char *filter)
{
    if (!filter)
        return 0;
    if (strcmp(filter, "*") == 0)
        return FILTER_ALL;
    unsigned int mask = 0;
    const char *p = filter;
    for (;;) {
        while (*p == ' ')
            p++;
        size_t len = strcspn(p, ",");
        size_t name_len = len;
        while (name_len > 0 && p[name_len - 1] == ' ')
            name_len--;
        for (size_t i = 0; i < sizeof(filter_names) / sizeof(filter_names[0]); i++)
            if (strlen(filter_names[i].name) == name_len && memcmp(filter_names[i].name, p, name_len) == 0)
                mask |= filter_names[i].bits;
        if (!p[len])
            return mask;
        p += len + 1;
    }
}

static int allowed(unsigned int mask, unsigned int property)
{
    return mask == 0 || (mask & property) == property;
}

/* What put_xml does with a byte below 0x80: 0 copy, 1 drop, else the index
 * of its entity. */
enum { XML_COPY, XML_DROP, XML_QUOT, XML_APOS, XML_LT, XML_GT, XML_AMP };
static const char *const xml_entities[] = {NULL, NULL, "&quot;", "&apos;", "&lt;", "&gt;", "&amp;"};
static const unsigned char xml_entity_length[] = {0, 0, 6, 6, 4, 4, 5};

static unsigned char xml_class(unsigned char c)
{
    switch (c) {
    case '"':
        return XML_QUOT;
    case '\'':
        return XML_APOS;
    case '<':
        return XML_LT;
    case '>':
        return XML_GT;
    case '&':
        return XML_AMP;
    case '\t':
    case '\n':
    case '\r':
        return XML_COPY;
    default:
        return c < 0x20 ? XML_DROP : XML_COPY;
    }
}

/* One escaping for text and attribute values alike. Bytes that XML cannot
 * carry at all (most control characters, broken UTF-8) become U+FFFD or
 * are dropped, so a strange title never spoils the whole document. Plain
 * runs are copied whole. */
static void put_xml(text_out *out, const char *text)
{
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    size_t left = strlen((const char *)p);
    while (left > 0 && !out->full) {
        size_t run = 0;
        while (run < left && p[run] < 0x80 && xml_class(p[run]) == XML_COPY)
            run++;
        if (run) {
            text_out_bytes(out, (const char *)p, run);
            p += run;
            left -= run;
            continue;
        }
        size_t n = 1;
        if (*p < 0x80) {
            unsigned char kind = xml_class(*p);
            if (kind != XML_DROP) /* a control character XML has no place for is dropped */
                text_out_bytes(out, xml_entities[kind], xml_entity_length[kind]);
        } else if ((n = utf8_char_length(p, left)) != 0) {
            text_out_bytes(out, (const char *)p, n);
        } else {
            text_out_bytes(out, "\xEF\xBF\xBD", 3);
            n = 1;
        }
        p += n;
        left -= n;
    }
}

static void put_literal(text_out *out, const char *text, size_t length)
{
    text_out_bytes(out, text, length);
}

#define PUT(out, literal) put_literal(out, literal, sizeof(literal) - 1)

/* Decimal digits of v (a sign when negative) at the end of buf; returns the
 * first. */
static char *format_decimal(char *end, long long v)
{
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    char *p = end;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';
    return p;
}

static void put_number(text_out *out, long long v)
{
    char digits[24];
    char *end = digits + sizeof(digits);
    char *first = format_decimal(end, v);
    text_out_bytes(out, first, (size_t)(end - first));
}

/* Two digits of a value of 0-99. */
static void two_digits(char *p, int v)
{
    p[0] = (char)('0' + v / 10 % 10);
    p[1] = (char)('0' + v % 10);
}

static void put_date(text_out *out, int64_t date)
{
    time_t t = (time_t)date;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return;
    long long year = (long long)tm.tm_year + 1900;
    if (year < 1000 || year > 9999) { /* strftime's own form beyond four digits */
        char text[64];
        if (strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm) > 0) {
            PUT(out, "<dc:date>");
            text_out_string(out, text);
            PUT(out, "</dc:date>");
        }
        return;
    }
    char text[] = "<dc:date>YYYY-MM-DDTHH:MM:SS</dc:date>";
    char *d = text + sizeof("<dc:date>") - 1;
    two_digits(d, (int)(year / 100));
    two_digits(d + 2, (int)(year % 100));
    two_digits(d + 5, tm.tm_mon + 1);
    two_digits(d + 8, tm.tm_mday);
    two_digits(d + 11, tm.tm_hour);
    two_digits(d + 14, tm.tm_min);
    two_digits(d + 17, tm.tm_sec);
    put_literal(out, text, sizeof(text) - 1);
}

static void write_container(text_out *out, const cd_item_t *node)
{
    PUT(out, "<container id=\"");
    put_number(out, node->id);
    PUT(out, "\" parentID=\"");
    put_number(out, node->parent_id);
    PUT(out, "\" restricted=\"1\" childCount=\"");
    put_number(out, cd_child_count(node));
    PUT(out, "\"><dc:title>");
    put_xml(out, node->title);
    PUT(out, "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
}

static void put_attribute(text_out *out, const char *name, size_t length, long long value)
{
    put_literal(out, name, length);
    put_number(out, value);
    PUT(out, "\"");
}

#define PUT_ATTRIBUTE(out, name, value) put_attribute(out, name, sizeof(name) - 1, value)

/* The protocol info as one text cut at PROTOCOL_INFO_MAX, then escaped. */
static void put_protocol_info(text_out *out, const char *mime_type, const char *profile)
{
    const char *parts[] = {"http-get:*:", mime_type, ":DLNA.ORG_PN=", profile,
                           ";DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"};
    char info[PROTOCOL_INFO_MAX + 1];
    size_t len = 0;
    for (size_t i = 0; i < sizeof(parts) / sizeof(parts[0]) && len < PROTOCOL_INFO_MAX; i++) {
        size_t length = strlen(parts[i]);
        if (length > PROTOCOL_INFO_MAX - len)
            length = PROTOCOL_INFO_MAX - len;
        memcpy(info + len, parts[i], length);
        len += length;
    }
    info[len] = '\0';
    PUT(out, " protocolInfo=\"");
    put_xml(out, info);
    PUT(out, "\"");
}

static void write_item(text_out *out, const cd_item_t *node, unsigned int mask)
{
    PUT(out, "<item id=\"");
    put_number(out, node->id);
    PUT(out, "\" parentID=\"");
    put_number(out, node->parent_id);
    PUT(out, "\" restricted=\"1\"><dc:title>");
    put_xml(out, node->title);
    PUT(out, "</dc:title><upnp:class>object.item.videoItem</upnp:class>");
    if (allowed(mask, P_WRITE_STATUS))
        PUT(out, "<upnp:writeStatus>PROTECTED</upnp:writeStatus>");
    if (node->date != 0 && allowed(mask, P_DATE))
        put_date(out, node->date);
    if (node->creator && allowed(mask, P_CREATOR)) {
        PUT(out, "<dc:creator>");
        put_xml(out, node->creator);
        PUT(out, "</dc:creator>");
    }
    if (!allowed(mask, P_RES)) {
        PUT(out, "</item>");
        return;
    }
    PUT(out, "<res");
    if (node->size > 0 && allowed(mask, P_SIZE))
        PUT_ATTRIBUTE(out, " size=\"", node->size);
    if (node->duration > 0 && allowed(mask, P_DURATION)) {
        PUT(out, " duration=\"");
        put_number(out, node->duration / 3600);
        char rest[] = ":MM:SS\"";
        two_digits(rest + 1, node->duration / 60 % 60);
        two_digits(rest + 4, node->duration % 60);
        put_literal(out, rest, sizeof(rest) - 1);
    }
    if (node->bitrate > 0 && allowed(mask, P_BITRATE))
        PUT_ATTRIBUTE(out, " bitrate=\"", node->bitrate);
    if (node->sample_frequency > 0 && allowed(mask, P_SAMPLE_FREQUENCY))
        PUT_ATTRIBUTE(out, " sampleFrequency=\"", node->sample_frequency);
    if (node->nr_audio_channels > 0 && allowed(mask, P_AUDIO_CHANNELS))
        PUT_ATTRIBUTE(out, " nrAudioChannels=\"", node->nr_audio_channels);
    if (node->width > 0 && node->height > 0 && allowed(mask, P_RESOLUTION)) {
        PUT(out, " resolution=\"");
        put_number(out, node->width);
        PUT_ATTRIBUTE(out, "x", node->height);
    }
    if (allowed(mask, P_PROTOCOL_INFO)) {
        int known = node->mime_type && node->dlna_profile;
        put_protocol_info(out, known ? node->mime_type : CD_DEFAULT_MIME_TYPE,
                          known ? node->dlna_profile : CD_DEFAULT_DLNA_PROFILE);
    }
    PUT(out, ">");
    put_xml(out, node->url);
    PUT(out, "</res></item>");
}

static void lock_all(content_directory_t **directories, int count)
{
    for (int i = 0; i < count; i++)
        directories[i]->lock(directories[i]);
}

static void unlock_all(content_directory_t **directories, int count)
{
    for (int i = 0; i < count; i++)
        directories[i]->unlock(directories[i]);
}

static void free_top_root(cd_item_t *top)
{
    cd_detach_children(top); /* the directories keep their trees */
    cd_free_items(top);
}

static void container_update_id(content_directory_t **directories, int count, int object_id,
                                unsigned int *update_id)
{
    for (int i = 0; i < count; i++) {
        const cd_update_state_t *state = directories[i]->get_update_state(directories[i]);
        for (int c = 0; state && c < state->count; c++) {
            if (state->containers[c].id == object_id) {
                *update_id = state->containers[c].update_id;
                return;
            }
        }
    }
}

int upnp_search(content_directory_t **directories, int count, int object_id, int starting_index,
                int requested_count, int mode, const char *search_criteria, const char *filter,
                const char *sort_criteria, char *result, size_t result_size, int *number_returned,
                int *total_matches, unsigned int *update_id)
{
    assert(result_size > (DIDL_HEADER_SIZE + DIDL_FOOTER_SIZE) &&
           "result_xml_size > (DIDL_HEADER_SIZE + DIDL_FOOTER_SIZE)");
    *number_returned = 0;
    *total_matches = 0;
    cd_item_t *top = cd_create_container(CD_ROOT_ID, "root");
    if (!top)
        return UPNP_CD_ACTION_FAILED;
    lock_all(directories, count);
    for (int i = 0; i < count; i++) {
        cd_item_t *root = directories[i]->get_items(directories[i]);
        if (root)
            cd_add_item(top, root);
    }

    int code = UPNP_CD_OK;
    if (object_id == CD_ROOT_ALIAS_ID)
        object_id = CD_ROOT_ID;
    cd_item_t *object = cd_find_item_by_id(top, object_id);
    cd_item_t **page = NULL;
    int returned = 0, total = 0;
    if (!object) {
        code = UPNP_CD_NO_SUCH_OBJECT;
    } else {
        cd_query_filter_t query = {mode == UPNP_SEARCH ? search_criteria : NULL, starting_index,
                                   requested_count, sort_criteria};
        if (mode == UPNP_BROWSE_METADATA)
            page = cd_filter_items(object, 0, &query, &returned, &total, &code);
        else if (mode == UPNP_BROWSE_DIRECT_CHILDREN)
            page = object->type == CD_ITEM_CONTAINER
                       ? cd_filter_children(object, &query, &returned, &total, &code)
                       : cd_filter_items(NULL, CD_DEPTH_SIBLINGS, &query, &returned, &total, &code);
        else
            page = cd_filter_items(object, CD_SEARCH_DEPTH, &query, &returned, &total, &code);
        if (!page)
            code = UPNP_CD_ACTION_FAILED;
    }

    int found = page != NULL;
    if (page) {
        unsigned int mask = upnp_filter_mask(filter);
        memcpy(result, DIDL_HEADER, DIDL_HEADER_SIZE + 1);
        /* Room for the footer stays free while the entries are written. */
        text_out out = {result, result_size - DIDL_FOOTER_SIZE, DIDL_HEADER_SIZE, 0};
        int written = 0;
        for (int i = 0; i < returned; i++) {
            size_t mark = out.len;
            if (page[i]->type == CD_ITEM_CONTAINER)
                write_container(&out, page[i]);
            else
                write_item(&out, page[i], mask);
            if (out.full) {
                text_out_rollback(&out, mark);
                log_printf(LOG_DEBUG, "Error! Too small buffer for item. Skip last added item!");
                break;
            }
            written++;
        }
        memcpy(result + out.len, DIDL_FOOTER, DIDL_FOOTER_SIZE + 1);
        *number_returned = written;
        *total_matches = total;
        free(page);
    }
    free_top_root(top);
    if (found && update_id && object_id != CD_ROOT_ID)
        container_update_id(directories, count, object_id, update_id);
    unlock_all(directories, count);
    return code;
}
