/* Fuzz target: the XML reader, its tree check, inner texts and unescaping. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "UPnPXml.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    /* malloc(0) may return null, so an empty input still asks for one byte. The copy carries no
       terminator, so the reader must go by size alone. */
    char *buffer = malloc(size ? size : 1);
    memcpy(buffer, data, size);
    XmlNode *first = XmlParse(buffer, 0, (int)size);
    int tree = XmlProcessNodeList(first);
    for (XmlNode *node = first; node; node = node->next) {
        if (node->name < buffer || node->name + node->nameLength > buffer + size)
            abort();
        char *inner = NULL;
        int length = XmlReadInnerText(node, &inner);
        if (inner && (length < 0 || inner < buffer || inner + length > buffer + size))
            abort();
        /* A tree result of 0 means that start tags have their closingTag set. */
        if (tree == 0 && node->startTag && !node->closingTag)
            abort();
    }
    XmlFreeNodeList(first);
    /* Unescaping never grows a text. */
    char *text = malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    /* Input may hold zero bytes, so the length before is strlen, not size, and it is taken first
       because the text is unescaped in place. */
    size_t before = strlen(text);
    if (XmlUnescape(text) > before)
        abort();
    free(text);
    free(buffer);
    return 0;
}
