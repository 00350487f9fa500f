/* Fuzz target: reading the in arguments of every action from a SOAP body,
 * and the action name of a SOAPACTION header. Every value must lie inside
 * the body and pass its check. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "UPnPMicroStackPrivate.h"

/* The handlers are never called here. */
void UPnPConnectionManager_GetCurrentConnectionInfo(HTTPReader *c, int a) { (void)c; (void)a; abort(); }
void UPnPConnectionManager_PrepareForConnection(HTTPReader *c, char *a, char *b, int d, char *e)
{ (void)c; (void)a; (void)b; (void)d; (void)e; abort(); }
void UPnPConnectionManager_ConnectionComplete(HTTPReader *c, int a) { (void)c; (void)a; abort(); }
void UPnPConnectionManager_GetProtocolInfo(HTTPReader *c) { (void)c; abort(); }
void UPnPConnectionManager_GetCurrentConnectionIDs(HTTPReader *c) { (void)c; abort(); }
void UPnPContentDirectory_Search(HTTPReader *c, char *a, char *b, char *d, unsigned e, unsigned f, char *g)
{ (void)c; (void)a; (void)b; (void)d; (void)e; (void)f; (void)g; abort(); }
void UPnPContentDirectory_StopTransferResource(HTTPReader *c, unsigned a) { (void)c; (void)a; abort(); }
void UPnPContentDirectory_DestroyObject(HTTPReader *c, char *a) { (void)c; (void)a; abort(); }
void UPnPContentDirectory_UpdateObject(HTTPReader *c, char *a, char *b, char *d)
{ (void)c; (void)a; (void)b; (void)d; abort(); }
void UPnPContentDirectory_ExportResource(HTTPReader *c, char *a, char *b) { (void)c; (void)a; (void)b; abort(); }
void UPnPContentDirectory_GetTransferProgress(HTTPReader *c, unsigned a) { (void)c; (void)a; abort(); }
void UPnPContentDirectory_GetSearchCapabilities(HTTPReader *c) { (void)c; abort(); }
void UPnPContentDirectory_GetSystemUpdateID(HTTPReader *c) { (void)c; abort(); }
void UPnPContentDirectory_CreateObject(HTTPReader *c, char *a, char *b) { (void)c; (void)a; (void)b; abort(); }
void UPnPContentDirectory_GetSortCapabilities(HTTPReader *c) { (void)c; abort(); }
void UPnPContentDirectory_Browse(HTTPReader *c, char *a, char *b, char *d, unsigned e, unsigned f, char *g)
{ (void)c; (void)a; (void)b; (void)d; (void)e; (void)f; (void)g; abort(); }
void UPnPContentDirectory_ImportResource(HTTPReader *c, char *a, char *b) { (void)c; (void)a; (void)b; abort(); }
void UPnPContentDirectory_CreateReference(HTTPReader *c, char *a, char *b) { (void)c; (void)a; (void)b; abort(); }
void UPnPContentDirectory_DeleteResource(HTTPReader *c, char *a) { (void)c; (void)a; abort(); }

/* Byte 0 picks the service and the action, and the remaining size - 1 bytes serve as input twice:
   first as a SOAP body, then as a header value. Both buffers are fresh heap blocks, because the
   functions under test take writable text and the fuzzer's data must not be changed. */
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* At least one byte is needed for the selector; without this check size - 1 would wrap around
       for an empty input. */
    if (size < 1 || size > 16384)
        return 0;
    const UPnPServiceDef *service = &UPnPServices[data[0] & 1];
    /* The lowest bit has already chosen the service, so it is shifted out here. Byte 5, for
       example, gives service 1 and action 2 % actionCount; the modulo keeps every byte value
       inside the table. */
    const UPnPActionDef *action = &service->actions[(data[0] >> 1) % service->actionCount];
    /* The block holds exactly the size - 1 text bytes and their terminator, so a read past the end
       leaves the allocation, where a memory checker can notice it. */
    char *body = malloc(size);
    memcpy(body, data + 1, size - 1);
    body[size - 1] = '\0';
    UPnPArgumentValues values;
    if (UPnPReadActionArguments(body, action, &values) == 0) {
        /* values.text is packed: it has entries for in arguments only. So i walks the declared
           arguments while in advances only for those that are not out. */
        for (int i = 0, in = 0; i < action->argumentCount; i++) {
            if (action->arguments[i].out)
                continue;
            const char *value = values.text[in++];
            /* The terminator of the value must lie in the body too, hence >= rather than >. */
            if (!value || value < body || value + strlen(value) >= body + size)
                abort();
        }
    }
    free(body);

    /* The same bytes as a request head with a SOAPACTION header. */
    char *head = malloc(size + 64);
    /* The fixed start is 29 bytes and the end 4, so the head takes size + 32 bytes of the size +
       64 allocated. */
    int n = (int)(size - 1);
    memcpy(head, "POST / HTTP/1.1\r\nSOAPACTION: ", 29);
    memcpy(head + 29, data + 1, (size_t)n);
    memcpy(head + 29 + n, "\r\n\r\n", 4);
    HTTPPacket *packet = HTTPPacketParse(head, 0, 29 + n + 4);
    if (packet) {
        int length = 0;
        char *name = UPnPSoapActionName(packet, &length);
        /* The name is counted, not terminated. Its end may touch the end of the header value but
           not reach into the closing line breaks. */
        if (name && (length < 0 || name < head || name + length > head + 29 + n))
            abort();
        HTTPPacketDestroy(packet);
    }
    free(head);
    return 0;
}
