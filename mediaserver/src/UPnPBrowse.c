/* The Browse and Search query and its DIDL-Lite writer. */
#define _GNU_SOURCE
#include "UPnPBrowse.h"
#include "UPnPXml.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

/* Answers a Browse or Search over several content directories and writes the matching page as a
   DIDL-Lite document, either plain or already escaped for a SOAP argument. The two entry points at
   the end prepare the shared markup table, set up a didl_out with the footer's room held back and
   call search(). That locks the directories, hangs their roots under a temporary top container,
   lets the query pick a page, writes it entry by entry and closes it with the footer. Once the
   writer is marked full, nothing more is added until the unfinished entry has been rolled back. */
#define FILTER_ALL 0x2FF1Bu

/* Bits that allowed() tests for the optional parts of an item. filter_names also sets bits with no
   define here, such as 0x10 for container@childCount; they switch nothing on, but they do make the
   mask non-zero, which ends the "everything allowed" case. */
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

/* Bytes of the unescaped value, without its nul. The buffers of put_protocol_info and
   protocol_info_cache are sized from it. */
#define PROTOCOL_INFO_MAX 254

static const struct {
    const char *name;
    /* A res@ row carries 0x100 besides its own bit, since an attribute needs its element: res@size
       is 0x100 | 0x200 = 0x300. Plain res brings the protocol info along, 0x20100. */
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

/* Splits the text at commas, trims spaces around each name and ORs in the bits of the row that
   matches exactly, case included: "res@size, dc:date" gives 0x300 | 0x1 = 0x301. Unknown names add
   nothing, so a filter made up of them alone gives 0, which allowed() treats as no restriction,
   just like a null or empty text. */
unsigned int upnp_filter_mask(const char *filter)
{
    if (!filter)
        return 0;
    /* The star must be the whole text; within a list it counts as an unknown name. Its mask lacks
       0x4, so a star leaves out the write status that a mask of 0 lets through. */
    if (strcmp(filter, "*") == 0)
        return FILTER_ALL;
    unsigned int mask = 0;
    const char *p = filter;
    for (;;) {
        while (*p == ' ')
            p++;
        size_t len = strcspn(p, ",");
        /* Trimmed separately, because len must still reach the comma for the step to the next
           name. */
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

/* A mask of 0 passes every property, so it cannot be used to say that nothing is wanted. */
static int allowed(unsigned int mask, unsigned int property)
{
    return mask == 0 || (mask & property) == property;
}

/* The page is written as DIDL-Lite, or as that DIDL-Lite escaped once more
 * for the text of a SOAP argument: then every piece is written in its
 * escaped form at once, with no pass over the document afterwards. Either
 * way the room left counts the plain document's bytes. */
typedef struct didl_out {
    text_out out;
    int soap;
    size_t plain;      /* bytes of the plain document */
    size_t plain_size; /* its room, as text_out counts room */
} didl_out;

/* Appends a whole piece or nothing of it. The limit counts plain bytes even when the escaped form
   is written, so the output form does not change how many entries fit. The >= keeps one byte for
   the nul: with 10 bytes of room left, 9 fit. An accepted piece therefore leaves plain below
   plain_size, and the subtraction cannot wrap. */
static void put_piece(didl_out *w, const char *plain, size_t plain_length, const char *escaped,
                      size_t escaped_length)
{
    if (w->out.full || plain_length >= w->plain_size - w->plain) {
        /* The flag stays set, so that a shorter piece coming later cannot slip in behind the
           missing one. */
        w->out.full = 1;
        return;
    }
    if (w->soap)
        text_out_bytes(&w->out, escaped, escaped_length);
    else
        text_out_bytes(&w->out, plain, plain_length);
    w->plain += plain_length;
}

/* Text without any character XML escapes (digits, names). */
static void put_safe(didl_out *w, const char *text, size_t length)
{
    put_piece(w, text, length, text, length);
}

/* The markup of the document with its escaped forms, made once. */
enum {
    /* These values index both markup_text and markup. M_COUNT has to stay last, since it sizes the
       two tables. */
    M_HEADER, M_FOOTER, M_CONTAINER_ID, M_PARENT_ID, M_CONTAINER_REST, M_CONTAINER_TITLE,
    M_CONTAINER_END, M_ITEM_ID, M_ITEM_TITLE, M_ITEM_CLASS, M_WRITE_STATUS, M_DATE, M_DATE_END,
    M_CREATOR, M_CREATOR_END, M_ITEM_END, M_RES, M_SIZE, M_QUOTE, M_DURATION, M_BITRATE,
    M_SAMPLE_FREQUENCY, M_AUDIO_CHANNELS, M_RESOLUTION, M_PROTOCOL_INFO, M_RES_URL, M_RES_END,
    M_COUNT
};

static const char *const markup_text[M_COUNT] = {
    [M_HEADER] = DIDL_HEADER,
    [M_FOOTER] = DIDL_FOOTER,
    [M_CONTAINER_ID] = "<container id=\"",
    [M_PARENT_ID] = "\" parentID=\"",
    [M_CONTAINER_REST] = "\" restricted=\"1\" childCount=\"",
    [M_CONTAINER_TITLE] = "\"><dc:title>",
    [M_CONTAINER_END] = "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>",
    [M_ITEM_ID] = "<item id=\"",
    [M_ITEM_TITLE] = "\" restricted=\"1\"><dc:title>",
    [M_ITEM_CLASS] = "</dc:title><upnp:class>object.item.videoItem</upnp:class>",
    [M_WRITE_STATUS] = "<upnp:writeStatus>PROTECTED</upnp:writeStatus>",
    [M_DATE] = "<dc:date>",
    [M_DATE_END] = "</dc:date>",
    [M_CREATOR] = "<dc:creator>",
    [M_CREATOR_END] = "</dc:creator>",
    [M_ITEM_END] = "</item>",
    [M_RES] = "<res",
    [M_SIZE] = " size=\"",
    [M_QUOTE] = "\"",
    [M_DURATION] = " duration=\"",
    [M_BITRATE] = " bitrate=\"",
    [M_SAMPLE_FREQUENCY] = " sampleFrequency=\"",
    [M_AUDIO_CHANNELS] = " nrAudioChannels=\"",
    [M_RESOLUTION] = " resolution=\"",
    [M_PROTOCOL_INFO] = " protocolInfo=\"",
    [M_RES_URL] = ">",
    [M_RES_END] = "</res></item>",
};

/* Filled once by make_markup and only read afterwards, so concurrent queries share it without a
   lock. The escaped texts stay allocated for the life of the process. */
static struct {
    size_t length;
    char *escaped;
    size_t escaped_length;
} markup[M_COUNT];
static int markup_failed;

static void make_markup(void)
{
    for (int i = 0; i < M_COUNT; i++) {
        markup[i].length = strlen(markup_text[i]);
        markup[i].escaped = malloc(XmlEscapedLength(markup_text[i]) + 1);
        if (!markup[i].escaped) {
            /* pthread_once does not run this function again, so one failed allocation makes every
               later query in this process end with UPNP_CD_ACTION_FAILED. */
            markup_failed = 1;
            return;
        }
        markup[i].escaped_length = XmlEscape(markup[i].escaped, markup_text[i]);
    }
}

/* Has to succeed before put_markup is used, because until then the table holds zero lengths and
   null pointers. A thread that arrives during the first call waits in pthread_once until the table
   is complete. */
static int markup_ready(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, make_markup);
    return !markup_failed;
}

static void put_markup(didl_out *w, int which)
{
    put_piece(w, markup_text[which], markup[which].length, markup[which].escaped, markup[which].escaped_length);
}

/* What put_xml does with a byte below 0x80. */
enum { XML_COPY, XML_DROP, XML_QUOT, XML_APOS, XML_LT, XML_GT, XML_AMP };
/* Both entity tables are indexed by the XML_ values and must keep that order. The first two slots
   are null because put_xml looks up no entity for bytes it copies or drops. */
static const char *const xml_entities[] = {NULL, NULL, "&quot;", "&apos;", "&lt;", "&gt;", "&amp;"};
static const char *const xml_entities_escaped[] = {NULL, NULL, "&amp;quot;", "&amp;apos;", "&amp;lt;",
                                                   "&amp;gt;", "&amp;amp;"};

/* Bytes from 0x80 up would come out as XML_COPY too, so the caller has to test for ASCII first. */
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
static void put_xml(didl_out *w, const char *text)
{
    /* A null text is written as an empty one. */
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    size_t left = strlen((const char *)p);
    /* Each round handles one plain run, one ASCII special or one multi-byte character. "A&B" goes
       out as A, then "&amp;" (or "&amp;amp;" in the escaped form), then B, and counts 1 + 5 + 1 =
       7 plain bytes either way. */
    while (left > 0 && !w->out.full) {
        size_t run = 0;
        while (run < left && p[run] < 0x80 && xml_class(p[run]) == XML_COPY)
            run++;
        if (run) {
            put_safe(w, (const char *)p, run);
            p += run;
            left -= run;
            continue;
        }
        size_t n = 1;
        if (*p < 0x80) {
            /* The run above was empty, so this byte cannot be XML_COPY: it is either dropped or
               has an entry in both entity tables. */
            unsigned char kind = xml_class(*p);
            if (kind != XML_DROP) /* a control character XML has no place for is dropped */
                put_piece(w, xml_entities[kind], strlen(xml_entities[kind]), xml_entities_escaped[kind],
                          strlen(xml_entities_escaped[kind]));
        } else if ((n = utf8_char_length(p, left)) != 0) {
            put_safe(w, (const char *)p, n);
        } else {
            put_safe(w, "\xEF\xBF\xBD", 3);
            /* utf8_char_length left 0 here, which would keep the loop on this byte forever.
               Skipping a single byte lets decoding start afresh at the next one. */
            n = 1;
        }
        p += n;
        left -= n;
    }
}

/* Decimal digits of v (a sign when negative) at the end of buf; returns the
 * first. */
static char *format_decimal(char *end, long long v)
{
    /* Negated as an unsigned value, because -v would overflow for the lowest long long. */
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    char *p = end;
    /* Runs at least once, so 0 still gives a digit. For -42 it stores 2, then 4 before it, and the
       sign goes in front last. */
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';
    return p;
}

static void put_number(didl_out *w, long long v)
{
    /* A 64-bit value takes at most 20 characters with its sign. No nul is stored, as the length is
       passed on. */
    char digits[24];
    char *end = digits + sizeof(digits);
    char *first = format_decimal(end, v);
    put_safe(w, first, (size_t)(end - first));
}

/* Two digits of a value of 0-99. */
static void two_digits(char *p, int v)
{
    p[0] = (char)('0' + v / 10 % 10);
    p[1] = (char)('0' + v % 10);
}

/* Writes the date element in the local time of the process, without a zone offset. If the time
   cannot be converted, the element is left out as a whole, since no markup has been written by
   then. */
static void put_date(didl_out *w, int64_t date)
{
    time_t t = (time_t)date;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return;
    char text[64];
    long long year = (long long)tm.tm_year + 1900;
    size_t length;
    /* Four-digit years are filled into a fixed template by position: 2024 puts 20 at offset 0 and
       24 at offset 2. Other years would not fit those two pairs and go through strftime. */
    if (year >= 1000 && year <= 9999) {
        memcpy(text, "YYYY-MM-DDTHH:MM:SS", 20);
        two_digits(text, (int)(year / 100));
        two_digits(text + 2, (int)(year % 100));
        /* tm_mon counts from 0. */
        two_digits(text + 5, tm.tm_mon + 1);
        two_digits(text + 8, tm.tm_mday);
        two_digits(text + 11, tm.tm_hour);
        two_digits(text + 14, tm.tm_min);
        two_digits(text + 17, tm.tm_sec);
        length = 19;
    } else if ((length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm)) == 0) {
        return; /* strftime's own form beyond four digits */
    }
    put_markup(w, M_DATE);
    put_safe(w, text, length);
    put_markup(w, M_DATE_END);
}

/* Takes no filter mask: a container is written with all these fields whatever the Filter text
   says. */
static void write_container(didl_out *w, const cd_item_t *node)
{
    put_markup(w, M_CONTAINER_ID);
    put_number(w, node->id);
    put_markup(w, M_PARENT_ID);
    put_number(w, node->parent_id);
    put_markup(w, M_CONTAINER_REST);
    put_number(w, cd_child_count(node));
    put_markup(w, M_CONTAINER_TITLE);
    put_xml(w, node->title);
    put_markup(w, M_CONTAINER_END);
}

/* The markup named by which must end with the opening quote, which M_QUOTE then closes. */
static void put_attribute(didl_out *w, int which, long long value)
{
    put_markup(w, which);
    put_number(w, value);
    put_markup(w, M_QUOTE);
}

/* The most one byte of a value becomes: '"' written for the envelope is
 * "&amp;quot;". */
#define ESCAPED_BYTE_MAX 10

/* The protocol info attribute, cut at PROTOCOL_INFO_MAX before escaping.
 * Most items share one: the last one escaped is kept. */
typedef struct protocol_info_cache {
    /* Borrowed pointers, not copies. They hold while the directories are locked and their items
       exist, so a cache must not outlive the page it is used for. */
    const char *mime_type, *profile;
    didl_out piece; /* the attribute as written */
    /* The value at its longest escaped, and the attribute's markup. */
    char text[ESCAPED_BYTE_MAX * PROTOCOL_INFO_MAX + 64];
} protocol_info_cache;

/* Rebuilds the cached attribute when the type or profile differs from the previous item's, then
   appends the cached bytes. The texts are compared rather than the pointers, so equal strings held
   by different items still match. */
static void put_protocol_info(didl_out *w, protocol_info_cache *cache, const char *mime_type, const char *profile)
{
    if (!cache->mime_type || strcmp(cache->mime_type, mime_type) != 0 || strcmp(cache->profile, profile) != 0) {
        /* An empty profile leaves out the DLNA.ORG_PN piece. */
        int named = *profile != '\0';
        /* With the type video/mp4 and the profile X the value starts
           "http-get:*:video/mp4:DLNA.ORG_PN=X;DLNA.ORG_OP=00"; with an empty profile it starts
           "http-get:*:video/mp4:DLNA.ORG_OP=00". */
        const char *parts[] = {"http-get:*:", mime_type, ":", named ? "DLNA.ORG_PN=" : "", profile,
                               named ? ";" : "",
                               "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"};
        char info[PROTOCOL_INFO_MAX + 1];
        size_t len = 0;
        for (size_t i = 0; i < sizeof(parts) / sizeof(parts[0]) && len < PROTOCOL_INFO_MAX; i++) {
            size_t length = strlen(parts[i]);
            /* A part that is too long is cut to the room left. len then equals the limit, so the
               loop ends and the remaining parts are dropped. */
            if (length > PROTOCOL_INFO_MAX - len)
                length = PROTOCOL_INFO_MAX - len;
            memcpy(info + len, parts[i], length);
            len += length;
        }
        info[len] = '\0';
        /* The piece takes over the document's output form, so a cache belongs to one writer. It
           cannot fill up: 254 bytes at 10 each make 2540, and the escaped name, both quotes and
           the nul take 27 of the 64 extra bytes. */
        cache->piece = (didl_out){{cache->text, sizeof(cache->text), 0, 0}, w->soap, 0, sizeof(cache->text)};
        cache->text[0] = '\0';
        put_markup(&cache->piece, M_PROTOCOL_INFO);
        put_xml(&cache->piece, info);
        put_markup(&cache->piece, M_QUOTE);
        cache->mime_type = mime_type;
        cache->profile = profile;
    }
    /* Written as one piece: its plain length is what the piece counted. */
    if (w->out.full || cache->piece.plain >= w->plain_size - w->plain) {
        /* The same bound as in put_piece, needed here because the cached bytes bypass that
           function. */
        w->out.full = 1;
        return;
    }
    /* In the escaped form the two lengths differ: out.len bytes are copied, while the next line
       charges the document with the plain count. */
    text_out_bytes(&w->out, cache->text, cache->piece.out.len);
    w->plain += cache->piece.plain;
}

/* An optional part needs both a usable value in the item and its filter bit. Sizes, rates and the
   like count as missing at 0 or below, a date only at 0. */
static void write_item(didl_out *w, const cd_item_t *node, unsigned int mask, protocol_info_cache *cache)
{
    put_markup(w, M_ITEM_ID);
    put_number(w, node->id);
    put_markup(w, M_PARENT_ID);
    put_number(w, node->parent_id);
    put_markup(w, M_ITEM_TITLE);
    put_xml(w, node->title);
    put_markup(w, M_ITEM_CLASS);
    if (allowed(mask, P_WRITE_STATUS))
        put_markup(w, M_WRITE_STATUS);
    if (node->date != 0 && allowed(mask, P_DATE))
        put_date(w, node->date);
    if (node->creator && allowed(mask, P_CREATOR)) {
        put_markup(w, M_CREATOR);
        put_xml(w, node->creator);
        put_markup(w, M_CREATOR_END);
    }
    /* Without res the item must be closed here; on the other path M_RES_END closes both the res
       element and the item. */
    if (!allowed(mask, P_RES)) {
        put_markup(w, M_ITEM_END);
        return;
    }
    put_markup(w, M_RES);
    if (node->size > 0 && allowed(mask, P_SIZE))
        put_attribute(w, M_SIZE, node->size);
    if (node->duration > 0 && allowed(mask, P_DURATION)) {
        /* Hours are neither padded nor limited, minutes and seconds get two digits: 3725 seconds
           give 1, then 62 % 60 = 2 and 5, written "1:02:05". */
        put_markup(w, M_DURATION);
        put_number(w, node->duration / 3600);
        char rest[] = ":MM:SS";
        two_digits(rest + 1, node->duration / 60 % 60);
        two_digits(rest + 4, node->duration % 60);
        put_safe(w, rest, sizeof(rest) - 1);
        put_markup(w, M_QUOTE);
    }
    if (node->bitrate > 0 && allowed(mask, P_BITRATE))
        put_attribute(w, M_BITRATE, node->bitrate);
    if (node->sample_frequency > 0 && allowed(mask, P_SAMPLE_FREQUENCY))
        put_attribute(w, M_SAMPLE_FREQUENCY, node->sample_frequency);
    if (node->nr_audio_channels > 0 && allowed(mask, P_AUDIO_CHANNELS))
        put_attribute(w, M_AUDIO_CHANNELS, node->nr_audio_channels);
    if (node->width > 0 && node->height > 0 && allowed(mask, P_RESOLUTION)) {
        put_markup(w, M_RESOLUTION);
        put_number(w, node->width);
        put_safe(w, "x", 1);
        put_number(w, node->height);
        put_markup(w, M_QUOTE);
    }
    if (allowed(mask, P_PROTOCOL_INFO)) {
        /* Type and profile are used as a pair: if either is null, both defaults apply, so a known
           type is not combined with a default profile. An empty profile counts as known. */
        int known = node->mime_type && node->dlna_profile;
        put_protocol_info(w, cache, known ? node->mime_type : CD_DEFAULT_MIME_TYPE,
                          known ? node->dlna_profile : CD_DEFAULT_DLNA_PROFILE);
    }
    put_markup(w, M_RES_URL);
    put_xml(w, node->url);
    put_markup(w, M_RES_END);
}

/* Queries that run at the same time must pass the directories in the same order, or each could
   hold a lock the other is waiting for. */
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

/* To be called after the page has been written, since a page can contain the top container itself,
   for example when the root's metadata is browsed. */
static void free_top_root(cd_item_t *top)
{
    cd_detach_children(top); /* the directories keep their trees */
    cd_free_items(top);
}

/* The first directory that lists the id decides. A directory without a state is passed over, and
   with no match *update_id keeps the caller's value. */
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

/* The query behind both entry points; w writes the document. */
static int search(content_directory_t **directories, int count, int object_id, int starting_index,
                  int requested_count, int mode, const char *search_criteria, const char *filter,
                  const char *sort_criteria, didl_out *w, int *number_returned, int *total_matches,
                  unsigned int *update_id)
{
    *number_returned = 0;
    *total_matches = 0;
    /* Made before any lock is taken, so this failure can return without unlocking. */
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
    /* Mapped before the lookup and also before the root test near the end, so the alias behaves
       just like the root in both. */
    if (object_id == CD_ROOT_ALIAS_ID)
        object_id = CD_ROOT_ID;
    cd_item_t *object = cd_find_item_by_id(top, object_id);
    cd_item_t **page = NULL;
    int returned = 0, total = 0;
    if (!object) {
        code = UPNP_CD_NO_SUCH_OBJECT;
    } else {
        /* The criteria count in search mode alone; a browse passes null and so ignores whatever
           the caller gave. */
        cd_query_filter_t query = {mode == UPNP_SEARCH ? search_criteria : NULL, starting_index,
                                   requested_count, sort_criteria};
        /* Metadata looks at the object itself, at depth 0, and a search goes down to
           CD_SEARCH_DEPTH. Direct children of something that is no container are queried from a
           null item, so the page, counts and code still come from a query call. */
        if (mode == UPNP_BROWSE_METADATA)
            page = cd_filter_items(object, 0, &query, &returned, &total, &code);
        else if (mode == UPNP_BROWSE_DIRECT_CHILDREN)
            page = object->type == CD_ITEM_CONTAINER
                       ? cd_filter_children(object, &query, &returned, &total, &code)
                       : cd_filter_items(NULL, CD_DEPTH_SIBLINGS, &query, &returned, &total, &code);
        else
            page = cd_filter_items(object, CD_SEARCH_DEPTH, &query, &returned, &total, &code);
        /* A missing page overrides any code the query set. With a page, a code such as 708 or 709
           is kept and the document is still written. */
        if (!page)
            code = UPNP_CD_ACTION_FAILED;
    }

    int found = page != NULL;
    if (page) {
        unsigned int mask = upnp_filter_mask(filter);
        protocol_info_cache cache = {0};
        put_markup(w, M_HEADER);
        int written = 0;
        for (int i = 0; i < returned; i++) {
            /* Both lengths are noted, as the escaped form advances them by different amounts. */
            size_t mark = w->out.len, plain = w->plain;
            if (page[i]->type == CD_ITEM_CONTAINER)
                write_container(w, page[i]);
            else
                write_item(w, page[i], mask, &cache);
            if (w->out.full) {
                /* The incomplete entry is removed as a whole. put_piece refuses the footer while
                   the full flag is set, so this step must also clear that flag. */
                text_out_rollback(&w->out, mark);
                w->plain = plain;
                log_printf(LOG_DEBUG, "Error! Too small buffer for item. Skip last added item!");
                /* Stopping here instead of trying a smaller entry keeps the page free of gaps: a
                   client can go on at starting_index plus number_returned. total_matches still
                   counts all matches. */
                break;
            }
            written++;
        }
        /* Room for the footer was kept. */
        w->plain_size += DIDL_FOOTER_SIZE;
        /* Each limit grows by the footer in its own form, matching what the entry points held
           back: 12 plain bytes, or 18 for "&lt;/DIDL-Lite&gt;". */
        w->out.size += w->soap ? markup[M_FOOTER].escaped_length : DIDL_FOOTER_SIZE;
        put_markup(w, M_FOOTER);
        *number_returned = written;
        *total_matches = total;
        free(page);
    }
    /* The page array held pointers into this tree, so the tree is taken apart after the last use
       of them and while the directories are still locked. */
    free_top_root(top);
    /* Runs before the unlock, because the update states belong to the directories. Without a page,
       or for the root, *update_id is left alone. */
    if (found && update_id && object_id != CD_ROOT_ID)
        container_update_id(directories, count, object_id, update_id);
    unlock_all(directories, count);
    return code;
}

int upnp_search(content_directory_t **directories, int count, int object_id, int starting_index,
                int requested_count, int mode, const char *search_criteria, const char *filter,
                const char *sort_criteria, char *result, size_t result_size, int *number_returned,
                int *total_matches, unsigned int *update_id)
{
    /* Guarantees that the header fits: the smallest size allowed leaves one byte more than the
       header after the footer's room is taken off, and that byte holds the nul. */
    assert(result_size > (DIDL_HEADER_SIZE + DIDL_FOOTER_SIZE) &&
           "result_xml_size > (DIDL_HEADER_SIZE + DIDL_FOOTER_SIZE)");
    *number_returned = 0;
    *total_matches = 0;
    if (!markup_ready())
        return UPNP_CD_ACTION_FAILED;
    /* The buffer is written only once the object is known. */
    didl_out w = {{result, result_size - DIDL_FOOTER_SIZE, 0, 0}, 0, 0, result_size - DIDL_FOOTER_SIZE};
    return search(directories, count, object_id, starting_index, requested_count, mode, search_criteria, filter,
                  sort_criteria, &w, number_returned, total_matches, update_id);
}

char *upnp_search_escaped(content_directory_t **directories, int count, int object_id, int starting_index,
                          int requested_count, int mode, const char *search_criteria, const char *filter,
                          const char *sort_criteria, size_t result_size, size_t *length, int *number_returned,
                          int *total_matches, unsigned int *update_id, int *code)
{
    /* Here result_size limits the plain document; the buffer itself is allocated below and is
       larger. */
    assert(result_size > (DIDL_HEADER_SIZE + DIDL_FOOTER_SIZE) &&
           "result_xml_size > (DIDL_HEADER_SIZE + DIDL_FOOTER_SIZE)");
    *number_returned = 0;
    *total_matches = 0;
    *length = 0;
    /* No escaped form is longer than six times its text ("\"" is "&quot;"). */
    size_t size = 6 * result_size + 1;
    /* With six bytes for each plain byte, the plain limit is reached before the buffer runs out,
       so the escaping cannot cut a page short. */
    char *text = markup_ready() ? malloc(size) : NULL;
    if (!text) {
        *code = UPNP_CD_ACTION_FAILED;
        return NULL;
    }
    text[0] = '\0';
    /* Holds back the footer twice: in its escaped length from the buffer and in its plain length
       from the document's limit. search() gives both back before it writes the footer. */
    didl_out w = {{text, size - markup[M_FOOTER].escaped_length, 0, 0}, 1, 0, result_size - DIDL_FOOTER_SIZE};
    *code = search(directories, count, object_id, starting_index, requested_count, mode, search_criteria, filter,
                   sort_criteria, &w, number_returned, total_matches, update_id);
    /* Exactly these three codes come with a document. After any other the text holds nothing of
       use and is freed here, so the caller has nothing to release. */
    if (*code != UPNP_CD_OK && *code != UPNP_CD_INVALID_SEARCH_CRITERIA && *code != UPNP_CD_INVALID_SORT_CRITERIA) {
        free(text);
        return NULL;
    }
    *length = w.out.len;
    /* The caller now owns the text. *length counts its escaped bytes, not those of the plain
       document. */
    return text;
}
