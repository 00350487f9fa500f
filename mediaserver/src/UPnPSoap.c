/* SOAP control: routing a POST to an action, reading and checking its
 * arguments, and the response and fault envelopes. */
#define _GNU_SOURCE
#include "UPnPMicroStackPrivate.h"
#include "UPnPNetwork.h"
#include "UPnPXml.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

/* Fault texts by code. The numbers have gaps, so the table is searched and not indexed. */
static const struct {
    int code;
    const char *description;
} error_names[] = {
    {401, "Invalid Action"},
    {402, "Invalid Value"},
    {501, "Action Failed"},
    {600, "Argument Value Invalid"},
    {601, "Argument Value Out of Range"},
    {602, "Optional Action Not Implemented"},
    {603, "Out of Memory"},
    {604, "Human Intervention Required"},
    {605, "String Argument Too Long"},
    {701, "No such object"},
    {702, "Invalid CurrentTagValue"},
    {703, "Invalid NewTagValue"},
    {704, "Required tag"},
    {705, "Read only tag"},
    {706, "Parameter Mismatch"},
    {708, "Unsupported or invalid search criteria"},
    {709, "Unsupported or invalid sort criteria"},
    {710, "No such container"},
    {711, "Restricted object"},
    {712, "Bad metadata"},
    {713, "Restricted parent object"},
    {714, "No such source resource"},
    {715, "Source resource access denied"},
    {716, "Transfer busy"},
    {717, "No such file transfer"},
    {718, "No such destination resource"},
    {719, "Destination resource access denied"},
    {720, "Cannot process the request"},
};

/* A string literal, so that it joins its neighbours at compile time; the fault and the normal
   envelope share it. */
#define ENVELOPE_NS "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
#define ENCODING_STYLE "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""

/* Never returns NULL, so the result can go straight into a format string. Code 701 gives "No such
   object", while 707 has no entry and gives "Unknown error". */
const char *UPnPErrorDescription(int code)
{
    for (size_t i = 0; i < sizeof(error_names) / sizeof(error_names[0]); i++)
        if (error_names[i].code == code)
            return error_names[i].description;
    return "Unknown error";
}

/* ---- answers ---- */

void UPnPSendSOAPFault(HTTPReader *connection, int code, const char *description)
{
    /* A fixed buffer on the stack: the fault needs no text_buf, so 603 can still be reported after
       building an answer failed for lack of memory. The description is inserted without escaping
       and must therefore hold no markup characters. */
    char body[1024];
    int n = snprintf(body, sizeof(body),
                     "<s:Envelope\r\n " ENVELOPE_NS " " ENCODING_STYLE "><s:Body><s:Fault>"
                     "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
                     "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>"
                     "</s:Envelope>",
                     code, description);
    /* snprintf returns the length it would have needed, so a value of 1024 or more means the text
       was cut. An empty body is then sent instead of half an envelope. */
    if (n < 0 || (size_t)n >= sizeof(body))
        n = 0;
    /* A fault goes out with HTTP status 500, as SOAP over HTTP asks; the UPnP code is only in the
       body. */
    HTTPSendGenericResponse(connection, 500, "Internal", HTTP_CONTENT_TYPE_XML, body, (size_t)n, 1);
}

/* For callers that have just the number; a code missing from the table is still sent, with the
   text "Unknown error". */
void UPnPSendSOAPErrorCode(HTTPReader *connection, int code)
{
    UPnPSendSOAPFault(connection, code, UPnPErrorDescription(code));
}

/* The envelope up to the start of the action's response element. */
static void envelope_open(text_buf *out, const char *serviceType, const char *action)
{
    /* Leaves the response element, the Body and the Envelope open. The caller has to append the
       three closing tags, with the same action name. */
    text_buf_printf(out,
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope " ENVELOPE_NS " " ENCODING_STYLE
                    "><s:Body><u:%sResponse xmlns:u=\"%s\">",
                    action, serviceType);
}

/* The finished envelope, or fault 603 where it could not be built. */
static void send_envelope(HTTPReader *connection, text_buf *out)
{
    size_t length;
    /* The appending calls are not checked one by one; a failure while building shows here as NULL. */
    char *body = text_buf_take(out, &length);
    if (!body) {
        UPnPSendSOAPErrorCode(connection, 603);
        return;
    }
    /* The body is handed over with the call, so it is not freed here, unlike the texts in
       send_built and result_response. */
    HTTPSendResponseTaking(connection, 200, "OK", HTTP_CONTENT_TYPE_XML, body, length, 1);
}

/* The envelope grows with the arguments: a Browse result escapes to more
 * than its own 32767 bytes. */
void UPnPSendSOAPResponse(HTTPReader *connection, const char *serviceType, const char *action,
                          const char *args, size_t argsLength)
{
    /* args must already be XML, with its values escaped, because it is copied in unchanged. */
    text_buf out = TEXT_BUF_INIT;
    envelope_open(&out, serviceType, action);
    text_buf_bytes(&out, args, argsLength);
    text_buf_printf(&out, "</u:%sResponse></s:Body></s:Envelope>", action);
    send_envelope(connection, &out);
}

/* Ends the building of a list of argument elements: it empties args and sends either the response
   or fault 603, so the caller does nothing more with either. */
static void send_built(HTTPReader *connection, const char *serviceType, const char *action, text_buf *args)
{
    size_t length;
    char *text = text_buf_take(args, &length);
    if (!text) {
        UPnPSendSOAPErrorCode(connection, 603);
        return;
    }
    UPnPSendSOAPResponse(connection, serviceType, action, text, length);
    /* The response function copied the text into its own envelope, so this one still belongs here. */
    free(text);
}

/* Writes one element with its value escaped; a NULL value gives an empty element, so the argument
   is still present in the answer. The name is written as it stands. */
static void text_arg(text_buf *out, const char *name, const char *value)
{
    text_buf_printf(out, "<%s>", name);
    text_buf_xml(out, value ? value : "");
    text_buf_printf(out, "</%s>", name);
}

void UPnPResponse_ConnectionManager_GetCurrentConnectionInfo(HTTPReader *connection, int RcsID,
                                                             int AVTransportID, const char *ProtocolInfo,
                                                             const char *PeerConnectionManager,
                                                             int PeerConnectionID, const char *Direction,
                                                             const char *Status)
{
    /* Numbers are printed directly since digits need no escaping; texts go through text_arg. The
       elements follow the order of the output rows in the action's argument table. */
    text_buf out = TEXT_BUF_INIT;
    text_buf_printf(&out, "<RcsID>%d</RcsID><AVTransportID>%d</AVTransportID>", RcsID, AVTransportID);
    text_arg(&out, "ProtocolInfo", ProtocolInfo);
    text_arg(&out, "PeerConnectionManager", PeerConnectionManager);
    text_buf_printf(&out, "<PeerConnectionID>%d</PeerConnectionID>", PeerConnectionID);
    text_arg(&out, "Direction", Direction);
    text_arg(&out, "Status", Status);
    send_built(connection, UPNP_CMS_TYPE, "GetCurrentConnectionInfo", &out);
}

void UPnPResponse_ConnectionManager_PrepareForConnection(HTTPReader *connection, int ConnectionID,
                                                         int AVTransportID, int RcsID)
{
    text_buf out = TEXT_BUF_INIT;
    text_buf_printf(&out, "<ConnectionID>%d</ConnectionID><AVTransportID>%d</AVTransportID><RcsID>%d</RcsID>",
                    ConnectionID, AVTransportID, RcsID);
    send_built(connection, UPNP_CMS_TYPE, "PrepareForConnection", &out);
}

void UPnPResponse_ConnectionManager_ConnectionComplete(HTTPReader *connection)
{
    /* No outputs, hence zero bytes between the opening and closing tags of the response element. */
    UPnPSendSOAPResponse(connection, UPNP_CMS_TYPE, "ConnectionComplete", "", 0);
}

void UPnPResponse_ConnectionManager_GetProtocolInfo(HTTPReader *connection, const char *Source, const char *Sink)
{
    text_buf out = TEXT_BUF_INIT;
    text_arg(&out, "Source", Source);
    text_arg(&out, "Sink", Sink);
    send_built(connection, UPNP_CMS_TYPE, "GetProtocolInfo", &out);
}

static void one_text_response(HTTPReader *connection, const char *serviceType, const char *action,
                              const char *name, const char *value)
{
    text_buf out = TEXT_BUF_INIT;
    text_arg(&out, name, value);
    send_built(connection, serviceType, action, &out);
}

void UPnPResponse_ConnectionManager_GetCurrentConnectionIDs(HTTPReader *connection, const char *ConnectionIDs)
{
    one_text_response(connection, UPNP_CMS_TYPE, "GetCurrentConnectionIDs", "ConnectionIDs", ConnectionIDs);
}

/* For a result that is escaped already: escaping it again would show the client escape sequences
   in place of markup. It writes straight into the envelope, which spares a second copy of a long
   result, and leaves escapedResult to the caller. */
void UPnPSendSOAPResultResponse(HTTPReader *connection, const char *action, const char *escapedResult,
                                size_t length, unsigned int NumberReturned, unsigned int TotalMatches,
                                unsigned int UpdateID)
{
    text_buf out = TEXT_BUF_INIT;
    envelope_open(&out, UPNP_CDS_TYPE, action);
    text_buf_printf(&out, "<Result>");
    text_buf_bytes(&out, escapedResult, length);
    text_buf_printf(&out,
                    "</Result><NumberReturned>%u</NumberReturned><TotalMatches>%u</TotalMatches>"
                    "<UpdateID>%u</UpdateID></u:%sResponse></s:Body></s:Envelope>",
                    NumberReturned, TotalMatches, UpdateID, action);
    send_envelope(connection, &out);
}

static void result_response(HTTPReader *connection, const char *action, const char *Result,
                            unsigned int NumberReturned, unsigned int TotalMatches, unsigned int UpdateID)
{
    text_buf escaped = TEXT_BUF_INIT;
    /* Result is an XML text carried as the value of an element, so its markup has to be escaped as
       a whole. NULL is sent as an empty result. */
    text_buf_xml(&escaped, Result ? Result : "");
    size_t length;
    char *text = text_buf_take(&escaped, &length);
    if (!text) {
        UPnPSendSOAPErrorCode(connection, 603);
        return;
    }
    UPnPSendSOAPResultResponse(connection, action, text, length, NumberReturned, TotalMatches, UpdateID);
    /* Only the envelope built from it was handed over, so the escaped text is released here. */
    free(text);
}

void UPnPResponse_ContentDirectory_Browse(HTTPReader *connection, const char *Result, unsigned int NumberReturned,
                                          unsigned int TotalMatches, unsigned int UpdateID)
{
    result_response(connection, "Browse", Result, NumberReturned, TotalMatches, UpdateID);
}

void UPnPResponse_ContentDirectory_Search(HTTPReader *connection, const char *Result, unsigned int NumberReturned,
                                          unsigned int TotalMatches, unsigned int UpdateID)
{
    result_response(connection, "Search", Result, NumberReturned, TotalMatches, UpdateID);
}

void UPnPResponse_ContentDirectory_GetSearchCapabilities(HTTPReader *connection, const char *SearchCaps)
{
    one_text_response(connection, UPNP_CDS_TYPE, "GetSearchCapabilities", "SearchCaps", SearchCaps);
}

void UPnPResponse_ContentDirectory_GetSortCapabilities(HTTPReader *connection, const char *SortCaps)
{
    one_text_response(connection, UPNP_CDS_TYPE, "GetSortCapabilities", "SortCaps", SortCaps);
}

void UPnPResponse_ContentDirectory_GetSystemUpdateID(HTTPReader *connection, unsigned int Id)
{
    text_buf out = TEXT_BUF_INIT;
    text_buf_printf(&out, "<Id>%u</Id>", Id);
    send_built(connection, UPNP_CDS_TYPE, "GetSystemUpdateID", &out);
}

/* ---- arguments ---- */

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The element name of the piece after a "<": [*name, *name + length). */
static void piece_name(char *piece, const char *end, char **name, int *length)
{
    /* The name ends at the first blank at the latest, which keeps the colons of attributes such as
       xmlns:u out of the prefix search. */
    const char *stop = piece;
    while (stop < end && !is_blank(*stop))
        stop++;
    char *start = piece;
    /* Drops a namespace prefix: "u:Browse" gives "Browse". The search ends at the closing bracket,
       so a colon in the value, as in "ObjectID>a:b", is not taken for a prefix. */
    for (char *p = piece; p < stop && *p != '>'; p++) {
        if (*p == ':') {
            start = p + 1;
            break;
        }
    }
    char *cut = start;
    if (cut < stop)
        cut++;
    /* Stops at a slash too, so the self-closed "Filter/>" gives "Filter" with length 6. */
    while (cut < stop && *cut != '/' && *cut != '>')
        cut++;
    *name = start;
    *length = (int)(cut - start);
}

/* Compares a counted text, which need not be terminated, with a whole string. Comparing the
   lengths first refuses mere prefixes and keeps memcmp within both texts. */
static int exact(const char *text, int length, const char *expected)
{
    return (size_t)length == strlen(expected) && memcmp(text, expected, (size_t)length) == 0;
}

/* Returns 0 or -1. Only the two numeric kinds write *number; for the others it keeps the zero set
   by the caller's memset. */
static int check_argument(const UPnPArgumentDef *arg, char *value, long *number)
{
    size_t length = strlen(value);
    switch (arg->kind) {
    case UPNP_ARG_UINT: {
        unsigned long v;
        /* An empty element is refused, not read as 0. With a 64-bit long, 4294967295 passes and
           4294967296 does not. */
        if (length == 0 || ParseULong(value, (int)length, &v) < 0 || v > UINT32_MAX)
            return -1;
        *number = (long)v;
        return 0;
    }
    case UPNP_ARG_INT: {
        long v;
        if (length == 0 || ParseLong(value, (int)length, &v) < 0 || v < INT32_MIN || v > INT32_MAX)
            return -1;
        *number = v;
        return 0;
    }
    case UPNP_ARG_BROWSE_FLAG:
        return strcmp(value, "BrowseMetadata") == 0 || strcmp(value, "BrowseDirectChildren") == 0 ? 0 : -1;
    case UPNP_ARG_DIRECTION:
        return strcmp(value, "Input") == 0 || strcmp(value, "Output") == 0 ? 0 : -1;
    case UPNP_ARG_URI: {
        const char *first = strstr(value, "://");
        return first && !strstr(first + 3, "://") ? 0 : -1;
    }
    default:
        /* Plain text is accepted whatever it holds, even when empty. */
        return 0;
    }
}

/* Works in two passes over a writable, terminated body: the first finds the inputs by element
   name, the second unescapes and checks them. The texts in values point into body, so body must
   outlive them. Returns -1 when an input is missing or invalid; a NULL body counts as all inputs
   missing. */
int UPnPReadActionArguments(char *body, const UPnPActionDef *action, UPnPArgumentValues *values)
{
    memset(values, 0, sizeof(*values));
    char *p = body ? strchr(body, '<') : NULL;
    while (p) {
        char *piece = p + 1;
        /* A piece runs from behind one opening bracket to the next one, or to the end of the text. */
        char *next = strchr(piece, '<');
        char *end = next ? next : piece + strlen(piece);
        p = next;
        /* Skips the XML declaration and closing tags; what follows a closing tag is never an
           argument value. */
        if (piece == end || *piece == '?' || *piece == '/')
            continue;
        char *name;
        int nameLength;
        piece_name(piece, end, &name, &nameLength);
        /* The value starts behind the last closing bracket of the piece, past any attributes. For
           "ObjectID>0" it is "0"; an empty element gives "", which is not the same as a missing
           one. */
        const char *close = memrchr(piece, '>', (size_t)(end - piece));
        if (!close)
            continue;
        for (int i = 0, in = 0; i < action->argumentCount; i++) {
            const UPnPArgumentDef *arg = &action->arguments[i];
            if (arg->out)
                continue;
            /* Elements are recognised by name alone, in whatever order they come; the envelope,
               body and action elements simply match no input. If a name is repeated, the last one
               counts. */
            if (exact(name, nameLength, arg->name)) {
                *end = '\0';
                values->text[in] = (char *)close + 1;
                break;
            }
            /* Counts the inputs passed over, so that in is the position among the inputs and not
               the row in the table. */
            in++;
        }
    }
    for (int i = 0, in = 0; i < action->argumentCount; i++) {
        const UPnPArgumentDef *arg = &action->arguments[i];
        if (arg->out)
            continue;
        char *value = values->text[in];
        if (!value)
            return -1;
        /* Unescaping waits until the body has been split, since an escaped opening bracket inside
           a value would otherwise look like a new element. It comes before the check, so flags and
           directions are compared in their plain form. */
        if (arg->kind != UPNP_ARG_URI && arg->kind != UPNP_ARG_UINT && arg->kind != UPNP_ARG_INT)
            XmlUnescape(value);
        if (check_argument(arg, value, &values->number[in]) < 0)
            return -1;
        in++;
    }
    return 0;
}

/* Returns a pointer into the header, not terminated, so it is valid only together with *length.
   Without the header or a "#" it returns NULL and leaves *length alone. */
char *UPnPSoapActionName(const HTTPPacket *request, int *length)
{
    const HTTPHeaderLine *found = NULL;
    /* Header names are compared without regard to case. The loop runs on, so the last of several
       such headers is used. */
    for (const HTTPHeaderLine *h = request->first; h; h = h->next)
        if (h->nameLength == 10 && strncasecmp(h->name, "SOAPACTION", 10) == 0)
            found = h;
    if (!found)
        return NULL;
    /* The action follows the last "#". For a value ending in #Browse and a quote, seven characters
       follow and six remain as the name. */
    char *hash = memrchr(found->value, '#', (size_t)found->valueLength);
    if (!hash)
        return NULL;
    char *name = hash + 1;
    int n = (int)(found->value + found->valueLength - name) - 1; /* less the closing quote */
    *length = n > 0 ? n : 0;
    return name;
}

/* Counts the rows not marked as outputs: 6 for Browse, 0 for GetProtocolInfo. */
static int in_argument_count(const UPnPActionDef *action)
{
    int n = 0;
    for (int i = 0; i < action->argumentCount; i++)
        n += !action->arguments[i].out;
    return n;
}

/* The path selects the service and the header selects the action within it; the service type in
   the header is not compared. An unknown path gets a plain HTTP 404, while later failures are
   answered as SOAP faults. */
void UPnPProcessSOAPRequest(HTTPPacket *request, HTTPReader *connection)
{
    const UPnPServiceDef *service = NULL;
    /* The length test comes first, as the comparison skips the leading slash and would otherwise
       work with a length of -1. */
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++)
        if (request->pathLength > 0 && exact(request->path + 1, request->pathLength - 1, UPnPServices[i].controlURL))
            service = &UPnPServices[i];
    if (!service) {
        HTTPSendError(connection, 404, "File Not Found", 1);
        return;
    }
    int nameLength = 0;
    const char *name = UPnPSoapActionName(request, &nameLength);
    const UPnPActionDef *action = NULL;
    for (int i = 0; name && i < service->actionCount; i++)
        if (exact(name, nameLength, service->actions[i].name))
            action = &service->actions[i];
    if (!action) {
        UPnPSendSOAPFault(connection, 401, "Invalid Action");
        return;
    }
    UPnPArgumentValues values;
    /* Needed because the reader, which clears values itself, is not called for actions without
       inputs. */
    memset(&values, 0, sizeof(values));
    /* Every input has to be present and valid before the handler runs; one bad argument ends the
       request with fault 402. Reading writes into request->body, so the body cannot be parsed a
       second time. */
    if (in_argument_count(action) > 0 && UPnPReadActionArguments(request->body, action, &values) < 0) {
        UPnPSendSOAPFault(connection, 402, "Illegal value");
        return;
    }
    /* The handler sends the answer itself. The values live on this stack frame and in the request
       body, so they must not be kept after the call. */
    action->invoke(connection, &values);
}
