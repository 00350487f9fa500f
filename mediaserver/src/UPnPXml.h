/* Minimal XML reader that indexes the tags of a text in place, a small map
 * from byte-string keys to values, and XML escaping. */
#ifndef UPNP_XML_H
#define UPNP_XML_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XmlNode {
    char *name;
    int nameLength;
    char *prefix; /* namespace prefix, or null */
    int prefixLength;
    int startTag;
    int emptyTag;
    struct XmlNode *next; /* document order */
    /* Start tag: the first character after its ">"; end tag: its "<". */
    char *position;
    /* Set by XmlProcessNodeList. */
    struct XmlNode *parent;
    struct XmlNode *peer; /* next sibling start node */
    struct XmlNode *closingTag;
} XmlNode;

/* The flat node list of text[offset, offset + length), or null. */
XmlNode *XmlParse(char *text, int offset, int length);
/* Links parents, siblings and closing tags: 0; -1 an end tag with nothing
 * open; -2 a mismatch that closes the outermost element; -3 any other
 * mismatch or an element left open. */
int XmlProcessNodeList(XmlNode *first);
/* The text between the start tag and its matching end tag (not copied, not
 * unescaped); 0 and null when it has none. */
int XmlReadInnerText(const XmlNode *start, char **text);
void XmlFreeNodeList(XmlNode *first);

typedef struct HashTreeEntry {
    struct HashTreeEntry *prev;
    struct HashTreeEntry *next;
    uint32_t hash;
    char *key;
    int keyLength;
    void *value;
} HashTreeEntry;

typedef struct HashTree {
    HashTreeEntry head; /* empty; the entries follow it */
} HashTree;

HashTree *HashTreeCreate(void);
/* Frees the entries and key copies, not the values. */
void HashTreeDestroy(HashTree *tree);
/* Sets the value of the key, adding an entry with a copy of the key when
 * it is new; -1 when memory runs out. */
int HashTreeAddEntry(HashTree *tree, const char *key, int keyLength, void *value);
void *HashTreeGetEntry(const HashTree *tree, const char *key, int keyLength);
void HashTreeDeleteEntry(HashTree *tree, const char *key, int keyLength);

size_t XmlEscapedLength(const char *text);
/* Writes the escaped text and its nul; returns the length written. */
size_t XmlEscape(char *destination, const char *text);
/* Turns the five entities back in one pass, in place; returns the new length. */
size_t XmlUnescape(char *text);

/* Replaces *field with a new escaped copy of value; -1 when memory runs out. */
int AssingXmlEscapedString(char **field, const char *value);
/* Replaces *field with the number's decimal text. */
int AssingXmlEscapedUInt(char **field, unsigned int number);

#ifdef __cplusplus
}
#endif

#endif
