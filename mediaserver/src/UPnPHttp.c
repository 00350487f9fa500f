/* HTTP packet parsing and writing, and the token splitter. */
#define _GNU_SOURCE
#include "UPnPHttp.h"
#include "UPnPNetwork.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Turns received bytes into a packet record and a packet record back into message text.
   HTTPPacketParse cuts the buffer into lines with SplitString, hands the first to parse_start_line
   and the following ones to parse_header_line, and leaves the texts pointing into the caller's
   buffer. A packet built by hand starts at HTTPPacketCreate and receives heap copies from the
   setters instead. The owned bits of the packet and the owned flag of a header line record which
   case holds, and HTTPPacketDestroy frees texts by them. HTTPPacketToString works from the stored
   lengths, so it serves both kinds. */
static int token_append(TokenList *list, char *data, int length)
{
    if (list->count == list->capacity) {
        /* Capacity goes 0, 8, 16, 32 and so on; with no array yet, realloc acts as malloc. */
        int capacity = list->capacity ? list->capacity * 2 : 8;
        /* The result goes to its own pointer first: when realloc fails, the list still holds the
           old array, which FreeTokenList can free. */
        Token *bigger = realloc(list->tokens, (size_t)capacity * sizeof(Token));
        if (!bigger)
            return -1;
        list->tokens = bigger;
        list->capacity = capacity;
    }
    list->tokens[list->count].data = data;
    list->tokens[list->count].length = length;
    list->count++;
    return 0;
}

TokenList *SplitString(char *text, int offset, int end, const char *delimiter, int delimiterLength)
{
    TokenList *list = calloc(1, sizeof(*list));
    if (!list)
        return NULL;
    int start = offset;
    if (delimiterLength > 0) {
        /* Matches do not overlap, as the scan jumps past a delimiter it has found. "a", CR LF, CR
           LF, "b" gives "a", an empty piece and "b". */
        for (int i = offset; i + delimiterLength <= end;) {
            if (memcmp(text + i, delimiter, (size_t)delimiterLength) == 0) {
                if (token_append(list, text + start, i - start) < 0)
                    goto fail;
                i += delimiterLength;
                start = i;
            } else {
                i++;
            }
        }
    }
    /* The rest after the last delimiter is added even when empty, so a successful list has at
       least one token. HTTPPacketParse relies on this when it subtracts one from the count. */
    if (token_append(list, text + start, end > start ? end - start : 0) < 0)
        goto fail;
    return list;
fail:
    FreeTokenList(list);
    return NULL;
}

void FreeTokenList(TokenList *list)
{
    if (!list)
        return;
    free(list->tokens);
    free(list);
}

HTTPPacket *HTTPPacketCreate(void)
{
    HTTPPacket *packet = calloc(1, sizeof(*packet));
    if (!packet)
        return NULL;
    packet->statusCode = -1;
    /* The version is a heap copy, not the literal, because its owned bit makes set_text-style
       ownership apply and HTTPPacketDestroy frees it. */
    packet->version = strdup("1.0");
    if (!packet->version) {
        free(packet);
        return NULL;
    }
    packet->versionLength = 3;
    packet->owned = HTTP_OWNS_VERSION;
    return packet;
}

/* Replaces one text field with a copy; the old text is freed when owned. */
static int set_text(HTTPPacket *packet, char **field, int *length, int bit, const char *text, int len)
{
    /* The copy is made before the old text is freed, so a failed allocation leaves the field
       usable, and text may point into the very field being replaced. */
    char *copy = malloc((size_t)len + 1);
    if (!copy)
        return -1;
    memcpy(copy, text, (size_t)len);
    copy[len] = '\0';
    if (packet->owned & bit)
        free(*field);
    *field = copy;
    *length = len;
    packet->owned |= bit;
    return 0;
}

int HTTPPacketSetDirective(HTTPPacket *packet, const char *method, int methodLength,
                           const char *path, int pathLength)
{
    if (set_text(packet, &packet->method, &packet->methodLength, HTTP_OWNS_METHOD, method,
                 methodLength) < 0 ||
        set_text(packet, &packet->path, &packet->pathLength, HTTP_OWNS_PATH, path, pathLength) < 0)
        return -1;
    /* A negative status code is what makes HTTPPacketToString write the request form, so this
       undoes an earlier HTTPPacketSetStatus. */
    packet->statusCode = -1;
    return 0;
}

int HTTPPacketSetStatus(HTTPPacket *packet, int status, const char *reason, int reasonLength)
{
    if (set_text(packet, &packet->reason, &packet->reasonLength, HTTP_OWNS_REASON, reason,
                 reasonLength) < 0)
        return -1;
    packet->statusCode = status;
    return 0;
}

static HTTPHeaderLine *append_line(HTTPPacket *packet)
{
    HTTPHeaderLine *line = calloc(1, sizeof(*line));
    if (!line)
        return NULL;
    if (packet->last)
        packet->last->next = line;
    else
        packet->first = line;
    packet->last = line;
    return line;
}

int HTTPPacketAddHeader(HTTPPacket *packet, const char *name, int nameLength, const char *value,
                        int valueLength)
{
    char *n = malloc((size_t)nameLength + 1);
    char *v = malloc((size_t)valueLength + 1);
    /* The line joins the list only once both copies exist, so no failure leaves a header without
       its texts there. After this nothing can fail. */
    HTTPHeaderLine *line = (n && v) ? append_line(packet) : NULL;
    if (!line) {
        free(n);
        free(v);
        return -1;
    }
    memcpy(n, name, (size_t)nameLength);
    n[nameLength] = '\0';
    memcpy(v, value, (size_t)valueLength);
    v[valueLength] = '\0';
    line->name = n;
    line->nameLength = nameLength;
    line->value = v;
    line->valueLength = valueLength;
    line->owned = 1;
    return 0;
}

void HTTPPacketDestroy(HTTPPacket *packet)
{
    if (!packet)
        return;
    HTTPHeaderLine *line = packet->first;
    while (line) {
        /* The link must be read before the line holding it is freed. */
        HTTPHeaderLine *next = line->next;
        if (line->owned) {
            free(line->name);
            free(line->value);
        }
        free(line);
        line = next;
    }
    if (packet->owned & HTTP_OWNS_METHOD)
        free(packet->method);
    if (packet->owned & HTTP_OWNS_PATH)
        free(packet->path);
    if (packet->owned & HTTP_OWNS_REASON)
        free(packet->reason);
    if (packet->owned & HTTP_OWNS_VERSION)
        free(packet->version);
    free(packet);
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* The non-empty words of a line split at blanks. */
#define MAX_WORDS 3
typedef struct Words {
    Token word[MAX_WORDS];
    Token lastWord;
    /* Counts all words, even past MAX_WORDS. Only the first min(count, 3) entries of word are set,
       and lastWord only when count is above 0, so callers check count first. */
    int count;
} Words;

static void split_words(char *line, int length, Words *words)
{
    words->count = 0;
    int i = 0;
    while (i < length) {
        while (i < length && line[i] == ' ')
            i++;
        if (i >= length)
            break;
        int start = i;
        while (i < length && line[i] != ' ')
            i++;
        Token t = {line + start, i - start};
        if (words->count < MAX_WORDS)
            words->word[words->count] = t;
        words->lastWord = t;
        words->count++;
    }
}

/* The text after the first "/" of a word, or an empty text at its end. */
static void after_slash(Token word, char **text, int *length)
{
    /* "HTTP/1.1" yields "1.1" with length 3. Without a slash the result points at the word's end,
       not null. */
    char *slash = memchr(word.data, '/', (size_t)word.length);
    if (slash) {
        *text = slash + 1;
        *length = (int)(word.data + word.length - (slash + 1));
    } else {
        *text = word.data + word.length;
        *length = 0;
    }
}

static int parse_start_line(HTTPPacket *packet, char *line, int length)
{
    Words words;
    split_words(line, length, &words);
    /* A response is told from a request by its first five bytes, in this exact case. */
    if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
        if (words.count < 3)
            return -1;
        after_slash(words.word[0], &packet->version, &packet->versionLength);
        Token code = words.word[1];
        int digits = 0;
        long status = 0;
        /* At most nine digits are read, so the value stays within 999999999 and fits an int.
           Reading stops at the first other character. */
        while (digits < code.length && digits < 9 && code.data[digits] >= '0' &&
               code.data[digits] <= '9')
            status = status * 10 + (code.data[digits++] - '0');
        if (digits == 0)
            return -1;
        packet->statusCode = (int)status;
        packet->reason = words.word[2].data;
        packet->reasonLength = words.word[2].length;
        return 0;
    }
    if (words.count < 2)
        return -1;
    packet->statusCode = -1;
    packet->method = words.word[0].data;
    packet->methodLength = words.word[0].length;
    packet->path = words.word[1].data;
    packet->pathLength = words.word[1].length;
    if (words.count >= 3) {
        /* The version comes from the last word, not the third: "GET /a b HTTP/1.1" has four words,
           the path becomes "/a" and the version "1.1". */
        after_slash(words.lastWord, &packet->version, &packet->versionLength);
    } else {
        /* With two words the version is an empty text at the path's end, where the terminator is
           written below. */
        packet->version = packet->path + packet->pathLength;
        packet->versionLength = 0;
    }
    /* A blank or the line's CR follows each of them inside the range. */
    packet->method[packet->methodLength] = '\0';
    packet->path[packet->pathLength] = '\0';
    return 0;
}

static int parse_header_line(HTTPPacket *packet, char *line, int length)
{
    char *colon = memchr(line, ':', (size_t)length);
    /* A single line without a colon makes HTTPPacketParse reject the whole head. */
    if (!colon)
        return -1;
    /* The new line comes zeroed, so owned stays 0 and its texts, which lie in the buffer, are not
       freed with it. */
    HTTPHeaderLine *header = append_line(packet);
    if (!header)
        return -1;
    header->name = line;
    header->nameLength = (int)(colon - line);
    char *value = colon + 1;
    char *end = line + length;
    char *v = value, *e = end;
    while (v < e && is_blank(*v))
        v++;
    /* For "Host: x " the value shrinks to "x", and the terminator then lands on the trailing blank
       instead of the CR. */
    while (e > v && is_blank(e[-1]))
        e--;
    if (v == e) { /* blanks only: kept as they are */
        v = value;
        e = end;
    }
    header->value = v;
    header->valueLength = (int)(e - v);
    /* The line's CR follows it inside the range. */
    *colon = '\0';
    *e = '\0';
    return 0;
}

/* The buffer must outlive the packet and is changed by the call: colons and some CRs become
   terminators, so the same bytes cannot simply be parsed again. The body fields stay zero. */
HTTPPacket *HTTPPacketParse(char *buffer, int offset, int length)
{
    if (!buffer || length <= 0)
        return NULL;
    TokenList *lines = SplitString(buffer, offset, offset + length, "\r\n", 2);
    if (!lines)
        return NULL;
    HTTPPacket *packet = calloc(1, sizeof(*packet));
    /* The last piece has no CR LF after it: it is not a complete line. */
    int complete = lines->count - 1;
    /* A start line, one header and the blank line, each with CR LF, split into four pieces, of
       which three are complete. The packet is checked first because parse_start_line writes to it. */
    if (!packet || complete < 1 ||
        parse_start_line(packet, lines->tokens[0].data, lines->tokens[0].length) < 0)
        goto fail;
    for (int i = 1; i < complete; i++) {
        Token *t = &lines->tokens[i];
        /* The blank line ends the head. Body bytes after it were split too but must not be read as
           headers. A head without a blank line is accepted as well. */
        if (t->length == 0)
            break;
        if (parse_header_line(packet, t->data, t->length) < 0)
            goto fail;
    }
    FreeTokenList(lines);
    return packet;
fail:
    FreeTokenList(lines);
    /* Works for a null packet and for one filled halfway, since the lines added so far are already
       linked. */
    HTTPPacketDestroy(packet);
    return NULL;
}

int HTTPPacketToString(const HTTPPacket *packet, char **text)
{
    /* The 64 spare bytes cover the fixed parts: a response needs at most 22, being "HTTP/", two
       blanks, ten status digits, two CR LF and the terminator. Each header adds 4 for the colon,
       blank and CR LF. Anything new written below must be counted here. */
    size_t size = 64 + (size_t)packet->methodLength + (size_t)packet->pathLength +
                  (size_t)packet->reasonLength + (size_t)packet->versionLength +
                  (size_t)(packet->body ? packet->bodyLength : 0);
    for (const HTTPHeaderLine *h = packet->first; h; h = h->next)
        size += (size_t)h->nameLength + (size_t)h->valueLength + 4;
    char *out = malloc(size);
    if (!out) {
        *text = NULL;
        return -1;
    }
    size_t pos = 0;
    if (packet->statusCode < 0) {
        memcpy(out + pos, packet->method, (size_t)packet->methodLength);
        pos += (size_t)packet->methodLength;
        out[pos++] = ' ';
        memcpy(out + pos, packet->path, (size_t)packet->pathLength);
        pos += (size_t)packet->pathLength;
        memcpy(out + pos, " HTTP/", 6);
        pos += 6;
        memcpy(out + pos, packet->version, (size_t)packet->versionLength);
        pos += (size_t)packet->versionLength;
    } else {
        memcpy(out + pos, "HTTP/", 5);
        pos += 5;
        memcpy(out + pos, packet->version, (size_t)packet->versionLength);
        pos += (size_t)packet->versionLength;
        /* sprintf returns 5 for " 200 ", leaving out its terminator, which the reason or the CR
           then overwrites. */
        pos += (size_t)sprintf(out + pos, " %d ", packet->statusCode);
        memcpy(out + pos, packet->reason, (size_t)packet->reasonLength);
        pos += (size_t)packet->reasonLength;
    }
    out[pos++] = '\r';
    out[pos++] = '\n';
    for (const HTTPHeaderLine *h = packet->first; h; h = h->next) {
        /* Headers go out as stored and in list order. No Content-Length is added for the body, so
           the caller has to supply it. */
        memcpy(out + pos, h->name, (size_t)h->nameLength);
        pos += (size_t)h->nameLength;
        out[pos++] = ':';
        out[pos++] = ' ';
        memcpy(out + pos, h->value, (size_t)h->valueLength);
        pos += (size_t)h->valueLength;
        out[pos++] = '\r';
        out[pos++] = '\n';
    }
    out[pos++] = '\r';
    out[pos++] = '\n';
    if (packet->body && packet->bodyLength > 0) {
        memcpy(out + pos, packet->body, (size_t)packet->bodyLength);
        pos += (size_t)packet->bodyLength;
    }
    /* The terminator is not part of the returned length. A body may hold zero bytes itself, so the
       length, not strlen, tells where the message ends. */
    out[pos] = '\0';
    *text = out;
    return (int)pos;
}

HTTPHeaderLine *HTTPPacketFindHeader(const HTTPPacket *packet, const char *name)
{
    int len = (int)strlen(name);
    /* Comparing lengths first keeps a name that is only a prefix of the other from matching. */
    for (HTTPHeaderLine *h = packet->first; h; h = h->next)
        if (h->nameLength == len && strncasecmp(h->name, name, (size_t)len) == 0)
            return h;
    return NULL;
}

char *HTTPFindHeadEnd(char *data, int length)
{
    /* The length test also stops a negative length from turning into a huge size_t. The result
       points at the first CR, so the head with its blank line takes result - data + 4 bytes. */
    return length >= 4 ? memmem(data, (size_t)length, "\r\n\r\n", 4) : NULL;
}

int HTTPPacketContentLength(const HTTPPacket *packet, unsigned long *length)
{
    *length = 0;
    for (const HTTPHeaderLine *h = packet->first; h; h = h->next) {
        /* The whole name: "Content-LengthX" frames nothing. */
        if (h->nameLength == 14 && strncasecmp(h->name, "content-length", 14) == 0) {
            /* The first matching header decides, and later ones of the same name are not looked
               at. An empty value is an error, not zero. */
            if (h->valueLength == 0 || ParseULong(h->value, h->valueLength, length) < 0)
                return -1;
            return 1;
        }
    }
    return 0;
}
