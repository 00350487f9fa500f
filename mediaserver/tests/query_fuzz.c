/* Fuzz target: a whole query over a small tree whose titles, creator and URL
 * come from the input, with search and sort criteria and Filter from it too.
 * Input: criteria, sort, filter and title separated by line feeds; in the
 * criteria a byte with the high bit set stands for one of the grammar's
 * words, so the fuzzer reaches deep expressions quickly. The
 * document must keep its shape: header, whole entries, footer, tags that
 * match (no text can open or close an element); written escaped for an
 * answer, it is the same document escaped. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "UPnPBrowse.h"
#include "UPnPXml.h"

typedef struct fuzz_cd {
    content_directory_t base;
    cd_item_t *root;
} fuzz_cd;

static cd_item_t *get_items(content_directory_t *cd)
{
    return ((fuzz_cd *)cd)->root;
}

static cd_update_state_t *get_update_state(content_directory_t *cd)
{
    static cd_update_state_t none;
    (void)cd;
    return &none;
}

static void destroy(content_directory_t *cd)
{
    cd_free_items(((fuzz_cd *)cd)->root);
}

static const char *const words[] = {
    "upnp:class", "dc:title", " and ", " or ", "(", ")", " contains ", " doesNotContain ", " derivedfrom ",
    " = ", " != ", " < ", " >= ", " exists ", "true", "false", "\"object.item\"", "\"^Lec\"", "\"", " ",
    "*", "dc:creator", "\"object.container.storageFolder\"", "\"\"",
};

/* The criteria with its word bytes spelled out. */
static char *expand(const char *field)
{
    size_t len = 0;
    for (const unsigned char *p = (const unsigned char *)field; *p; p++)
        len += *p & 0x80 ? strlen(words[(*p & 0x7F) % (sizeof(words) / sizeof(words[0]))]) : 1;
    char *out = malloc(len + 1), *o = out;
    for (const unsigned char *p = (const unsigned char *)field; *p; p++) {
        if (*p & 0x80) {
            const char *w = words[(*p & 0x7F) % (sizeof(words) / sizeof(words[0]))];
            memcpy(o, w, strlen(w));
            o += strlen(w);
        } else {
            *o++ = (char)*p;
        }
    }
    *o = '\0';
    return out;
}

static char *next_field(char **text)
{
    char *field = *text;
    char *end = strchr(field, '\n');
    if (end) {
        *end = '\0';
        *text = end + 1;
    } else {
        *text = field + strlen(field);
    }
    return field;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    char *text = malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    char *p = text;
    char *criteria = expand(next_field(&p));
    char *sort = next_field(&p), *filter = next_field(&p), *title = next_field(&p);

    fuzz_cd *cd = (fuzz_cd *)content_directory_create(NULL, sizeof(fuzz_cd));
    cd->base.get_items = get_items;
    cd->base.get_update_state = get_update_state;
    cd->base.destroy = destroy;
    cd->root = cd_create_container(100, title);
    cd->root->parent_id = 0;
    for (int i = 0; i < 3; i++) {
        cd_item_t *item = cd_create_item(110 + i, i == 1 ? "plain" : title, title);
        item->creator = strdup(title);
        item->mime_type = strdup(title);
        item->dlna_profile = strdup(title);
        item->date = i * 1000000000LL;
        item->size = i;
        item->duration = i * 3725;
        cd_add_item(cd->root, item);
    }

    static char result[4096];
    content_directory_t *directories[1] = {&cd->base};
    for (int mode = 0; mode < 3; mode++) {
        int returned = -1, total = -1;
        int code = upnp_search(directories, 1, mode == 0 ? 0 : 100, 0, 0, mode, criteria, filter, sort, result,
                               sizeof(result), &returned, &total, NULL);
        if (code != 0 && code != 708 && code != 709)
            abort();
        size_t len = strlen(result);
        if (len >= sizeof(result) || returned < 0 || returned > total ||
            strncmp(result, DIDL_HEADER, DIDL_HEADER_SIZE) != 0 ||
            strcmp(result + len - DIDL_FOOTER_SIZE, DIDL_FOOTER) != 0)
            abort();
        XmlNode *nodes = XmlParse(result, 0, (int)len);
        if (XmlProcessNodeList(nodes) != 0)
            abort();
        XmlFreeNodeList(nodes);
        /* The answer's escaped Result is this document escaped. */
        int escaped_returned = -1, escaped_total = -1, escaped_code = -1;
        size_t escaped_length = 0;
        char *escaped = upnp_search_escaped(directories, 1, mode == 0 ? 0 : 100, 0, 0, mode, criteria, filter, sort,
                                            sizeof(result), &escaped_length, &escaped_returned, &escaped_total,
                                            NULL, &escaped_code);
        char *expected = malloc(XmlEscapedLength(result) + 1);
        if (!escaped || !expected || escaped_code != code || escaped_returned != returned ||
            escaped_total != total || escaped_length != XmlEscape(expected, result) ||
            memcmp(escaped, expected, escaped_length) != 0)
            abort();
        free(expected);
        free(escaped);
    }
    content_directory_destroy(&cd->base);
    free(criteria);
    free(text);
    return 0;
}
