/* XML reader, hash tree and escaping. */
#define _GNU_SOURCE
#include "UPnPXml.h"
#include "UPnPHttp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A name also ends at "/" or ">", as in "br/", while the word around it ends only at a blank. */
static int is_name_end(char c)
{
    return c == ' ' || c == '/' || c == '>' || c == '\r' || c == '\n' || c == '\t';
}

/* Bounds the search for a prefix to the tag's first word, so the colon of an attribute such as
   xmlns:a is not taken for one. */
static int is_word_end(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Appends a copy of the model in constant time: tail points to the link to fill next, at first the
   list's head. When memory runs out the list is left as it was. */
static XmlNode *append_node(XmlNode ***tail, const XmlNode *model)
{
    XmlNode *node = calloc(1, sizeof(*node));
    if (!node)
        return NULL;
    *node = *model;
    node->next = NULL;
    **tail = node;
    *tail = &node->next;
    return node;
}

/* Builds a flat list of start and end nodes in document order. Names, prefixes and positions point
   into the caller's text, which must outlive the list, and they are counted, not terminated. Null
   also means that no element was found or memory ran out. */
XmlNode *XmlParse(char *text, int offset, int length)
{
    if (!text || length <= 0)
        return NULL;
    TokenList *pieces = SplitString(text, offset, offset + length, "<", 1);
    if (!pieces)
        return NULL;
    XmlNode *first = NULL;
    XmlNode **tail = &first;
    /* The first piece is the text before any "<". */
    for (int i = 1; i < pieces->count; i++) {
        char *piece = pieces->tokens[i].data;
        int len = pieces->tokens[i].length;
        /* Declarations, processing instructions and comments carry no element. */
        if (len == 0 || piece[0] == '?' || piece[0] == '!')
            continue;
        XmlNode node;
        memset(&node, 0, sizeof(node));
        node.startTag = piece[0] != '/';
        char *close = memchr(piece, '>', (size_t)len);
        int tagLength = close ? (int)(close - piece) : len;
        char *name = node.startTag ? piece : piece + 1;
        /* An end tag's leading "/" is not part of the name. */
        int nameSpan = tagLength - (node.startTag ? 0 : 1);
        if (node.startTag && tagLength > 0 && piece[tagLength - 1] == '/')
            node.emptyTag = 1;
        int word = 0;
        while (word < nameSpan && !is_word_end(name[word]))
            word++;
        char *colon = memchr(name, ':', (size_t)word);
        if (colon) {
            node.prefix = name;
            node.prefixLength = (int)(colon - name);
            /* "s:Envelope" gives the prefix "s" and the name "Envelope": the word shrinks from 10
               to 8. */
            word -= (int)(colon + 1 - name);
            name = colon + 1;
        }
        int n = 0;
        while (n < word && !(n > 0 && is_name_end(name[n])))
            n++;
        if (n < word && name[n] == '/' && node.startTag)
            node.emptyTag = 1;
        if (n == 0)
            continue;
        node.name = name;
        node.nameLength = n;
        /* A start node points just behind its ">", an end node at its own "<", so the text between
           the two positions is the element's content. */
        node.position = node.startTag ? (close ? close + 1 : piece + len) : piece - 1;
        XmlNode *added = append_node(&tail, &node);
        /* An empty element gets an end node too, so every start has its match in the later passes.
           Both have the same position, which makes its content zero bytes long. */
        if (added && node.startTag && node.emptyTag) {
            node.startTag = 0;
            node.emptyTag = 0;
            added = append_node(&tail, &node);
        }
        if (!added) {
            XmlFreeNodeList(first);
            first = NULL;
            break;
        }
    }
    FreeTokenList(pieces);
    return first;
}

/* The lengths are compared first, as the names are not terminated; prefixes play no part. */
static int same_name(const XmlNode *a, const XmlNode *b)
{
    return a->nameLength == b->nameLength && memcmp(a->name, b->name, (size_t)a->nameLength) == 0;
}

/* Links the flat list into a tree, with the parent links of open elements serving as the stack.
   Returns 0 when all tags match, -1 for an end tag with nothing open, -2 for a mismatch on the
   outermost element, and -3 for one further in or for elements left open. */
int XmlProcessNodeList(XmlNode *first)
{
    XmlNode *open = NULL; /* the stack of open start nodes, linked through parent */
    for (XmlNode *node = first; node; node = node->next) {
        if (node->startTag) {
            node->parent = open;
            node->peer = NULL;
            node->closingTag = NULL;
            open = node;
            continue;
        }
        if (!open)
            return -1;
        XmlNode *start = open;
        open = open->parent;
        if (!same_name(start, node))
            return open ? -3 : -2;
        start->closingTag = node;
        /* A start right after this end is the next sibling: in "<a><b></b><c></c></a>" c becomes
           the peer of b. Another end would close the parent. */
        if (node->next && node->next->startTag)
            start->peer = node->next;
    }
    return open ? -3 : 0;
}

/* Finds the matching end by counting depth, so it does not need XmlProcessNodeList first. The text
   is not copied or terminated: "<a>hi</a>" gives a pointer to "hi" and returns 2. */
int XmlReadInnerText(const XmlNode *start, char **text)
{
    *text = NULL;
    if (!start || !start->startTag)
        return 0;
    int depth = 0;
    for (const XmlNode *node = start; node; node = node->next) {
        depth += node->startTag ? 1 : -1;
        if (depth == 0) {
            if (node->position < start->position)
                return 0;
            *text = start->position;
            return (int)(node->position - start->position);
        }
    }
    return 0;
}

void XmlFreeNodeList(XmlNode *first)
{
    while (first) {
        XmlNode *next = first->next;
        free(first);
        first = next;
    }
}

/* ---- HashTree ---- */

static uint32_t le32(const unsigned char *p, int n)
{
    /* The lowest byte comes first whatever the machine's byte order; fewer than 4 bytes leave the
       upper ones zero. */
    uint32_t v = 0;
    for (int i = 0; i < n && i < 4; i++)
        v |= (uint32_t)p[i] << (8 * i);
    return v;
}

/* Reads at most 12 bytes of a key: the first and last four, and above 9 bytes four from the
   middle. Different keys can share a hash, so find_entry compares the bytes as well. */
static uint32_t key_hash(const char *key, int length)
{
    const unsigned char *k = (const unsigned char *)key;
    if (length <= 4)
        return le32(k, length);
    uint32_t h = le32(k, 4) ^ le32(k + length - 4, 4);
    if (length > 9)
        h ^= le32(k + length / 2, 4);
    return h;
}

HashTree *HashTreeCreate(void)
{
    return calloc(1, sizeof(HashTree));
}

/* Frees the entries and their key copies; the values stay with the caller. */
void HashTreeDestroy(HashTree *tree)
{
    if (!tree)
        return;
    HashTreeEntry *e = tree->head.next;
    while (e) {
        HashTreeEntry *next = e->next;
        free(e->key);
        free(e);
        e = next;
    }
    free(tree);
}

/* Walks one linked list; the hash only spares most of the byte comparisons. */
static HashTreeEntry *find_entry(const HashTree *tree, const char *key, int keyLength)
{
    uint32_t hash = key_hash(key, keyLength);
    for (HashTreeEntry *e = tree->head.next; e; e = e->next)
        if (e->hash == hash && e->keyLength == keyLength &&
            memcmp(e->key, key, (size_t)keyLength) == 0)
            return e;
    return NULL;
}

int HashTreeAddEntry(HashTree *tree, const char *key, int keyLength, void *value)
{
    HashTreeEntry *e = find_entry(tree, key, keyLength);
    if (e) {
        /* A known key keeps its place and gets the new value; the old value is not freed. */
        e->value = value;
        return 0;
    }
    e = calloc(1, sizeof(*e));
    char *copy = malloc((size_t)keyLength + 1);
    if (!e || !copy) {
        free(e);
        free(copy);
        return -1;
    }
    memcpy(copy, key, (size_t)keyLength);
    copy[keyLength] = '\0';
    e->key = copy;
    e->keyLength = keyLength;
    e->hash = key_hash(key, keyLength);
    e->value = value;
    /* The head is an entry without a key, so an empty tree needs no case of its own, and entries
       stay in the order they were added. */
    HashTreeEntry *last = &tree->head;
    while (last->next)
        last = last->next;
    last->next = e;
    e->prev = last;
    return 0;
}

void *HashTreeGetEntry(const HashTree *tree, const char *key, int keyLength)
{
    /* Null also comes back for a key that was stored with a null value. */
    HashTreeEntry *e = find_entry(tree, key, keyLength);
    return e ? e->value : NULL;
}

void HashTreeDeleteEntry(HashTree *tree, const char *key, int keyLength)
{
    HashTreeEntry *e = find_entry(tree, key, keyLength);
    if (!e)
        return;
    /* There is always a previous entry, as the first real one points back to the head. */
    e->prev->next = e->next;
    if (e->next)
        e->next->prev = e->prev;
    free(e->key);
    free(e);
}

/* ---- escaping ---- */

static const char *entity_of(char c)
{
    switch (c) {
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    default:
        return NULL;
    }
}

/* Must list exactly the characters entity_of knows: for any other one strlen would be given null. */
#define XML_SPECIAL "\"'<>&"

/* Plain runs are measured and copied whole: a Browse result is tens of
 * kilobytes with few characters to replace. */
size_t XmlEscapedLength(const char *text)
{
    size_t len = 0;
    for (const char *p = text;;) {
        size_t run = strcspn(p, XML_SPECIAL);
        len += run;
        p += run;
        if (!*p)
            return len;
        /* "a<b" counts 1 + 4 + 1 = 6. */
        len += strlen(entity_of(*p++));
    }
}

/* The destination needs XmlEscapedLength(text) + 1 bytes and must not overlap the text. */
size_t XmlEscape(char *destination, const char *text)
{
    char *o = destination;
    for (const char *p = text;;) {
        size_t run = strcspn(p, XML_SPECIAL);
        memcpy(o, p, run);
        o += run;
        p += run;
        if (!*p)
            break;
        const char *entity = entity_of(*p++);
        size_t n = strlen(entity);
        memcpy(o, entity, n);
        o += n;
    }
    *o = '\0';
    return (size_t)(o - destination);
}

/* Works in place, as each entity is longer than its character and writing never overtakes reading.
   One pass only, so "&amp;lt;" becomes "&lt;" and not "<"; an entity outside the table is copied
   unchanged. */
size_t XmlUnescape(char *text)
{
    static const struct {
        const char *entity;
        size_t length;
        char c;
    } entities[] = {
        {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'},
    };
    char *o = text;
    const char *p = text;
    while (*p) {
        if (*p == '&') {
            size_t i;
            for (i = 0; i < sizeof(entities) / sizeof(entities[0]); i++)
                if (strncmp(p, entities[i].entity, entities[i].length) == 0)
                    break;
            if (i < sizeof(entities) / sizeof(entities[0])) {
                *o++ = entities[i].c;
                p += entities[i].length;
                continue;
            }
        }
        *o++ = *p++;
    }
    *o = '\0';
    return (size_t)(o - text);
}

int AssingXmlEscapedString(char **field, const char *value)
{
    char *escaped = malloc(XmlEscapedLength(value) + 1);
    if (!escaped)
        return -1;
    /* The old text is freed only after the new one is built, so value may be the field's own text,
       and on failure the field keeps what it had. */
    XmlEscape(escaped, value);
    free(*field);
    *field = escaped;
    return 0;
}

int AssingXmlEscapedUInt(char **field, unsigned int number)
{
    /* Digits need no escaping, and 16 bytes hold the 10 digits of a 32-bit number with the
       terminator. */
    char text[16];
    snprintf(text, sizeof(text), "%u", number);
    char *copy = strdup(text);
    if (!copy)
        return -1;
    free(*field);
    *field = copy;
    return 0;
}
