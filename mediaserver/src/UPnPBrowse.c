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

/* One escaping for text and attribute values alike. Bytes that XML cannot
 * carry at all (most control characters, broken UTF-8) become U+FFFD or
 * are dropped, so a strange title never spoils the whole document. */
static void put_xml(text_out *out, const char *text)
{
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    size_t left = strlen((const char *)p);
    while (left > 0 && !out->full) {
        const char *entity = NULL;
        switch (*p) {
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&apos;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '&':
            entity = "&amp;";
            break;
        default:
            break;
        }
        if (entity) {
            text_out_string(out, entity);
            p++;
            left--;
            continue;
        }
        if (*p < 0x80) {
            size_t run = 0;
            while (run < left && p[run] < 0x80 && !strchr("\"'<>&", p[run]) &&
                   (p[run] >= 0x20 || p[run] == '\t' || p[run] == '\n' || p[run] == '\r'))
                run++;
            if (run == 0) { /* a control character XML has no place for */
                p++;
                left--;
                continue;
            }
            text_out_bytes(out, (const char *)p, run);
            p += run;
            left -= run;
            continue;
        }
        size_t n = utf8_char_length(p, left);
        if (n) {
            text_out_bytes(out, (const char *)p, n);
        } else {
            text_out_string(out, "\xEF\xBF\xBD");
            n = 1;
        }
        p += n;
        left -= n;
    }
}

static void write_container(text_out *out, const cd_item_t *node)
{
    text_out_printf(out, "<container id=\"%d\" parentID=\"%d\" restricted=\"%d\" childCount=\"%d\"><dc:title>",
                    node->id, node->parent_id, 1, cd_child_count(node));
    put_xml(out, node->title);
    text_out_string(out, "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
}

static void write_item(text_out *out, const cd_item_t *node, unsigned int mask)
{
    text_out_printf(out, "<item id=\"%d\"", node->id);
    text_out_printf(out, " parentID=\"%d\"", node->parent_id);
    text_out_printf(out, " restricted=\"%d\">", 1);
    text_out_string(out, "<dc:title>");
    put_xml(out, node->title);
    text_out_string(out, "</dc:title><upnp:class>object.item.videoItem</upnp:class>");
    if (allowed(mask, P_WRITE_STATUS))
        text_out_string(out, "<upnp:writeStatus>PROTECTED</upnp:writeStatus>");
    if (node->date != 0 && allowed(mask, P_DATE)) {
        time_t t = (time_t)node->date;
        struct tm tm;
        char date[64];
        if (localtime_r(&t, &tm) && strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm) > 0)
            text_out_printf(out, "<dc:date>%s</dc:date>", date);
    }
    if (node->creator && allowed(mask, P_CREATOR)) {
        text_out_string(out, "<dc:creator>");
        put_xml(out, node->creator);
        text_out_string(out, "</dc:creator>");
    }
    if (!allowed(mask, P_RES)) {
        text_out_string(out, "</item>");
        return;
    }
    text_out_string(out, "<res");
    if (node->size > 0 && allowed(mask, P_SIZE))
        text_out_printf(out, " size=\"%lld\"", (long long)node->size);
    if (node->duration > 0 && allowed(mask, P_DURATION))
        text_out_printf(out, " duration=\"%d:%02d:%02d\"", node->duration / 3600, node->duration / 60 % 60,
                        node->duration % 60);
    if (node->bitrate > 0 && allowed(mask, P_BITRATE))
        text_out_printf(out, " bitrate=\"%d\"", node->bitrate);
    if (node->sample_frequency > 0 && allowed(mask, P_SAMPLE_FREQUENCY))
        text_out_printf(out, " sampleFrequency=\"%d\"", node->sample_frequency);
    if (node->nr_audio_channels > 0 && allowed(mask, P_AUDIO_CHANNELS))
        text_out_printf(out, " nrAudioChannels=\"%d\"", node->nr_audio_channels);
    if (node->width > 0 && node->height > 0 && allowed(mask, P_RESOLUTION))
        text_out_printf(out, " resolution=\"%dx%d\"", node->width, node->height);
    if (allowed(mask, P_PROTOCOL_INFO)) {
        int known = node->mime_type && node->dlna_profile;
        char info[PROTOCOL_INFO_MAX + 1];
        snprintf(info, sizeof(info),
                 "http-get:*:%s:DLNA.ORG_PN=%s;DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
                 "DLNA.ORG_FLAGS=01700000000000000000000000000000",
                 known ? node->mime_type : CD_DEFAULT_MIME_TYPE,
                 known ? node->dlna_profile : CD_DEFAULT_DLNA_PROFILE);
        text_out_string(out, " protocolInfo=\"");
        put_xml(out, info);
        text_out_string(out, "\"");
    }
    text_out_string(out, ">");
    put_xml(out, node->url);
    text_out_string(out, "</res></item>");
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
            page = cd_filter_items(object->children, CD_DEPTH_SIBLINGS, &query, &returned, &total, &code);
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
