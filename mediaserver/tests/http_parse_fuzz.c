/* Fuzz target: HTTP heads parsed in place, then written back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "UPnPHttp.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    /* Exactly the input: any write past it is caught. */
    char *buffer = malloc(size ? size : 1);
    memcpy(buffer, data, size);
    int offset = size > 0 ? data[0] % 4 : 0;
    if ((size_t)offset > size)
        offset = 0;
    HTTPPacket *packet = HTTPPacketParse(buffer, offset, (int)(size - (size_t)offset));
    if (packet) {
        char *text = NULL;
        int n = HTTPPacketToString(packet, &text);
        if (n >= 0 && text[n] != '\0')
            abort();
        free(text);
        unsigned long length;
        HTTPPacketContentLength(packet, &length);
        HTTPPacketFindHeader(packet, "soapaction");
        HTTPPacketDestroy(packet);
    }
    free(buffer);
    return 0;
}
