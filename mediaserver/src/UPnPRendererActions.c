/* The renderer action family: one table row per action, one request
 * builder and one response reader for all. */
#define _GNU_SOURCE
#include "UPnPRendererActions.h"
#include "UPnPControlPointPrivate.h"
#include "UPnPNetwork.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The size of the value and text arrays of one response. GetMediaInfo reaches it with nine
   outputs; a table row with more needs a larger number here, since read_outputs indexes the arrays
   by the row's outputs without a check. */
#define MAX_OUTPUTS 9

/* The type decides how invoke writes an input and how read_outputs reads an output. UPNP_TEXT uses
   the text member of UPnPValue, the others use number. */
typedef enum { UPNP_TEXT, UPNP_BOOL, UPNP_U16, UPNP_I16, UPNP_U32, UPNP_I32 } UPnPValueType;

/* One element of a request or response: name is the XML element name, sent and matched as it
   stands here. */
typedef struct UPnPArg {
    const char *name;
    UPnPValueType type;
} UPnPArg;

/* Only the member that the argument's type calls for has a meaning; the other stays 0 or null. The
   long long holds the full range of both 32-bit types, so signed and unsigned values share one
   field. */
typedef struct UPnPValue {
    const char *text;
    long long number;
} UPnPValue;

/* A common type to store callbacks of different signatures. Such a pointer must be cast back to
   its real type before the call, which is the work of the deliver functions. */
typedef void (*UPnPAnyCallback)(void);
/* Turns the value array into the typed arguments of one callback signature. It runs for failures
   as well, with an array of zeros, so it may read its entries without looking at the result. */
typedef void (*UPnPDeliver)(UPnPAnyCallback cb, UPnPService *s, int result, void *user, const UPnPValue *v);

/* One table row. The order of in is the order in which a builder lists its values, and the order
   of out is the order of the indexes in deliver; changing either means changing both sides. */
typedef struct UPnPActionDesc {
    const char *name;
    const UPnPArg *in;
    int inCount;
    const UPnPArg *out;
    int outCount;
    UPnPDeliver deliver;
} UPnPActionDesc;

/* The record a request owns until its response handler has run. */
typedef struct CPCall {
    /* release_call gets a pointer to this member and frees it as the whole record, which works
       only while it is at offset 0. */
    CPTracked link; /* first */
    const UPnPActionDesc *action;
    UPnPAnyCallback callback;
    void *user;
} CPCall;

/* ---- callbacks by the shape of their outputs ---- */

static void deliver_none(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    (void)v;
    ((UPnPActionCallback)cb)(s, r, u);
}

/* The text is lent: on_action_response frees it as soon as the callback has returned. */
static void deliver_text(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPTextCallback)cb)(s, r, u, v[0].text);
}

/* The texts follow the row's order of outputs, so for GetProtocolInfo v[0] is Source and v[1] is
   Sink, whatever order the renderer sent them in. */
static void deliver_text2(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPText2Callback)cb)(s, r, u, v[0].text, v[1].text);
}

/* Shared by GetTransportInfo and GetDeviceCapabilities, whose rows both have three text outputs. */
static void deliver_text3(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPText3Callback)cb)(s, r, u, v[0].text, v[1].text, v[2].text);
}

/* read_outputs keeps up to 32 bits, and the narrowing to 16 happens here: a response of 65537
   reaches the callback as 1. */
static void deliver_u16(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPU16Callback)cb)(s, r, u, (unsigned short)v[0].number);
}

/* Used for the keystone values and the dB volume, which may be negative. */
static void deliver_i16(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPI16Callback)cb)(s, r, u, (short)v[0].number);
}

/* The first number is MinValue and the second MaxValue, by the order in the GetVolumeDBRange row. */
static void deliver_i16_pair(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPI16PairCallback)cb)(s, r, u, (short)v[0].number, (short)v[1].number);
}

/* The number is already 0 or 1 from read_bool, or 0 after a failure. */
static void deliver_bool(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPBoolCallback)cb)(s, r, u, (int)v[0].number);
}

/* The indexes mirror the GetPositionInfo row: the track number, five texts, then the two signed
   counts. A new output in the middle of that row would shift every index after it. */
static void deliver_position(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPPositionInfoCallback)cb)(s, r, u, (unsigned int)v[0].number, v[1].text, v[2].text, v[3].text, v[4].text,
                                   v[5].text, (int)v[6].number, (int)v[7].number);
}

/* Entry 0 is the number of tracks and entries 1 to 8 are texts, which uses all MAX_OUTPUTS
   entries. */
static void deliver_media(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPMediaInfoCallback)cb)(s, r, u, (unsigned int)v[0].number, v[1].text, v[2].text, v[3].text, v[4].text,
                                v[5].text, v[6].text, v[7].text, v[8].text);
}

/* Numbers and texts are mixed here: entries 0, 1 and 4 are numbers, the rest texts. Reading the
   wrong member would give 0 or null rather than a compile error. */
static void deliver_connection(UPnPAnyCallback cb, UPnPService *s, int r, void *u, const UPnPValue *v)
{
    ((UPnPConnectionInfoCallback)cb)(s, r, u, (int)v[0].number, (int)v[1].number, v[2].text, v[3].text,
                                     (int)v[4].number, v[5].text, v[6].text);
}

/* ---- the table ---- */

#define ARGS(...) ((const UPnPArg[]){__VA_ARGS__}), (int)(sizeof((const UPnPArg[]){__VA_ARGS__}) / sizeof(UPnPArg))
/* Like ARGS, this expands to two initializers, the pointer and its count, so one macro argument
   fills two fields of UPnPActionDesc. The arrays of ARGS are compound literals at file scope and
   therefore last as long as the program. */
#define NO_ARGS NULL, 0
/* The first input of every AVTransport and RenderingControl row; the ConnectionManager rows do
   without it. */
#define INSTANCE {"InstanceID", UPNP_U32}
/* The name serves three times: as the variable A_name that CALL refers to, as the element name in
   the request, and with "Response" added as the element looked for in the answer. */
#define ACTION(name, in, out, deliver) static const UPnPActionDesc A_##name = {#name, in, out, deliver};

/* The deliver function must fit the callback type in the action's builder. The compiler cannot
   check this, because the builder casts the callback to UPnPAnyCallback. */
ACTION(GetCurrentConnectionInfo, ARGS({"ConnectionID", UPNP_I32}),
       ARGS({"RcsID", UPNP_I32}, {"AVTransportID", UPNP_I32}, {"ProtocolInfo", UPNP_TEXT},
            {"PeerConnectionManager", UPNP_TEXT}, {"PeerConnectionID", UPNP_I32}, {"Direction", UPNP_TEXT},
            {"Status", UPNP_TEXT}),
       deliver_connection)
ACTION(GetProtocolInfo, NO_ARGS, ARGS({"Source", UPNP_TEXT}, {"Sink", UPNP_TEXT}), deliver_text2)
ACTION(GetCurrentConnectionIDs, NO_ARGS, ARGS({"ConnectionIDs", UPNP_TEXT}), deliver_text)

ACTION(GetCurrentTransportActions, ARGS(INSTANCE), ARGS({"Actions", UPNP_TEXT}), deliver_text)
ACTION(Play, ARGS(INSTANCE, {"Speed", UPNP_TEXT}), NO_ARGS, deliver_none)
ACTION(Previous, ARGS(INSTANCE), NO_ARGS, deliver_none)
ACTION(Next, ARGS(INSTANCE), NO_ARGS, deliver_none)
ACTION(Stop, ARGS(INSTANCE), NO_ARGS, deliver_none)
ACTION(GetTransportSettings, ARGS(INSTANCE), ARGS({"PlayMode", UPNP_TEXT}, {"RecQualityMode", UPNP_TEXT}),
       deliver_text2)
ACTION(Seek, ARGS(INSTANCE, {"Unit", UPNP_TEXT}, {"Target", UPNP_TEXT}), NO_ARGS, deliver_none)
ACTION(Pause, ARGS(INSTANCE), NO_ARGS, deliver_none)
ACTION(GetPositionInfo, ARGS(INSTANCE),
       ARGS({"Track", UPNP_U32}, {"TrackDuration", UPNP_TEXT}, {"TrackMetaData", UPNP_TEXT}, {"TrackURI", UPNP_TEXT},
            {"RelTime", UPNP_TEXT}, {"AbsTime", UPNP_TEXT}, {"RelCount", UPNP_I32}, {"AbsCount", UPNP_I32}),
       deliver_position)
ACTION(GetTransportInfo, ARGS(INSTANCE),
       ARGS({"CurrentTransportState", UPNP_TEXT}, {"CurrentTransportStatus", UPNP_TEXT},
            {"CurrentSpeed", UPNP_TEXT}),
       deliver_text3)
ACTION(SetAVTransportURI, ARGS(INSTANCE, {"CurrentURI", UPNP_TEXT}, {"CurrentURIMetaData", UPNP_TEXT}), NO_ARGS,
       deliver_none)
ACTION(GetDeviceCapabilities, ARGS(INSTANCE),
       ARGS({"PlayMedia", UPNP_TEXT}, {"RecMedia", UPNP_TEXT}, {"RecQualityModes", UPNP_TEXT}), deliver_text3)
ACTION(SetPlayMode, ARGS(INSTANCE, {"NewPlayMode", UPNP_TEXT}), NO_ARGS, deliver_none)
ACTION(GetMediaInfo, ARGS(INSTANCE),
       ARGS({"NrTracks", UPNP_U32}, {"MediaDuration", UPNP_TEXT}, {"CurrentURI", UPNP_TEXT},
            {"CurrentURIMetaData", UPNP_TEXT}, {"NextURI", UPNP_TEXT}, {"NextURIMetaData", UPNP_TEXT},
            {"PlayMedium", UPNP_TEXT}, {"RecordMedium", UPNP_TEXT}, {"WriteStatus", UPNP_TEXT}),
       deliver_media)

ACTION(GetHorizontalKeystone, ARGS(INSTANCE), ARGS({"CurrentHorizontalKeystone", UPNP_I16}), deliver_i16)
ACTION(GetVolume, ARGS(INSTANCE, {"Channel", UPNP_TEXT}), ARGS({"CurrentVolume", UPNP_U16}), deliver_u16)
ACTION(SelectPreset, ARGS(INSTANCE, {"PresetName", UPNP_TEXT}), NO_ARGS, deliver_none)
ACTION(SetVolume, ARGS(INSTANCE, {"Channel", UPNP_TEXT}, {"DesiredVolume", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(ListPresets, ARGS(INSTANCE), ARGS({"CurrentPresetNameList", UPNP_TEXT}), deliver_text)
ACTION(SetVolumeDB, ARGS(INSTANCE, {"Channel", UPNP_TEXT}, {"DesiredVolume", UPNP_I16}), NO_ARGS, deliver_none)
ACTION(SetRedVideoBlackLevel, ARGS(INSTANCE, {"DesiredRedVideoBlackLevel", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(SetContrast, ARGS(INSTANCE, {"DesiredContrast", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(SetLoudness, ARGS(INSTANCE, {"Channel", UPNP_TEXT}, {"DesiredLoudness", UPNP_BOOL}), NO_ARGS, deliver_none)
ACTION(SetBrightness, ARGS(INSTANCE, {"DesiredBrightness", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(GetLoudness, ARGS(INSTANCE, {"Channel", UPNP_TEXT}), ARGS({"CurrentLoudness", UPNP_BOOL}), deliver_bool)
ACTION(GetColorTemperature, ARGS(INSTANCE), ARGS({"CurrentColorTemperature", UPNP_U16}), deliver_u16)
ACTION(GetSharpness, ARGS(INSTANCE), ARGS({"CurrentSharpness", UPNP_U16}), deliver_u16)
ACTION(GetContrast, ARGS(INSTANCE), ARGS({"CurrentContrast", UPNP_U16}), deliver_u16)
ACTION(GetGreenVideoGain, ARGS(INSTANCE), ARGS({"CurrentGreenVideoGain", UPNP_U16}), deliver_u16)
ACTION(SetRedVideoGain, ARGS(INSTANCE, {"DesiredRedVideoGain", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(SetGreenVideoBlackLevel, ARGS(INSTANCE, {"DesiredGreenVideoBlackLevel", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(GetVolumeDBRange, ARGS(INSTANCE, {"Channel", UPNP_TEXT}), ARGS({"MinValue", UPNP_I16}, {"MaxValue", UPNP_I16}),
       deliver_i16_pair)
ACTION(GetRedVideoBlackLevel, ARGS(INSTANCE), ARGS({"CurrentRedVideoBlackLevel", UPNP_U16}), deliver_u16)
ACTION(GetBlueVideoBlackLevel, ARGS(INSTANCE), ARGS({"CurrentBlueVideoBlackLevel", UPNP_U16}), deliver_u16)
ACTION(GetBlueVideoGain, ARGS(INSTANCE), ARGS({"CurrentBlueVideoGain", UPNP_U16}), deliver_u16)
ACTION(SetBlueVideoBlackLevel, ARGS(INSTANCE, {"DesiredBlueVideoBlackLevel", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(GetMute, ARGS(INSTANCE, {"Channel", UPNP_TEXT}), ARGS({"CurrentMute", UPNP_BOOL}), deliver_bool)
ACTION(SetBlueVideoGain, ARGS(INSTANCE, {"DesiredBlueVideoGain", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(GetVerticalKeystone, ARGS(INSTANCE), ARGS({"CurrentVerticalKeystone", UPNP_I16}), deliver_i16)
ACTION(SetVerticalKeystone, ARGS(INSTANCE, {"DesiredVerticalKeystone", UPNP_I16}), NO_ARGS, deliver_none)
ACTION(GetBrightness, ARGS(INSTANCE), ARGS({"CurrentBrightness", UPNP_U16}), deliver_u16)
ACTION(GetVolumeDB, ARGS(INSTANCE, {"Channel", UPNP_TEXT}), ARGS({"CurrentVolume", UPNP_I16}), deliver_i16)
ACTION(GetGreenVideoBlackLevel, ARGS(INSTANCE), ARGS({"CurrentGreenVideoBlackLevel", UPNP_U16}), deliver_u16)
ACTION(GetRedVideoGain, ARGS(INSTANCE), ARGS({"CurrentRedVideoGain", UPNP_U16}), deliver_u16)
ACTION(SetMute, ARGS(INSTANCE, {"Channel", UPNP_TEXT}, {"DesiredMute", UPNP_BOOL}), NO_ARGS, deliver_none)
ACTION(SetGreenVideoGain, ARGS(INSTANCE, {"DesiredGreenVideoGain", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(SetSharpness, ARGS(INSTANCE, {"DesiredSharpness", UPNP_U16}), NO_ARGS, deliver_none)
ACTION(SetHorizontalKeystone, ARGS(INSTANCE, {"DesiredHorizontalKeystone", UPNP_I16}), NO_ARGS, deliver_none)
ACTION(SetColorTemperature, ARGS(INSTANCE, {"DesiredColorTemperature", UPNP_U16}), NO_ARGS, deliver_none)

/* ---- reading responses ---- */

static XmlNode *find_path(XmlNode *level, const char *const *names, int count)
{
    /* Each round looks for one name among the peers of a level, and the loop step then goes down
       to the children of the node found. For the path Envelope, Body, Fault the third round
       searches the children of Body. */
    XmlNode *node = NULL;
    for (int i = 0; i < count; i++, level = UPnPXmlFirstChild(node)) {
        node = NULL;
        /* The first peer of that name is taken and there is no going back: if its children lack
           the next name, the search fails even when a later peer of the same name has it. */
        for (XmlNode *c = level; c && !node; c = c->peer)
            if (UPnPXmlNameIs(c, names[i]))
                node = c;
        if (!node)
            return NULL;
    }
    return node;
}

/* A text such as "701" gives 701. An empty or unreadable body, a missing element or a text that is
   not a number leaves the 500 set at the start. */
int UPnPGetErrorCode(char *body, int length)
{
    static const char *const path[] = {"Envelope", "Body", "Fault", "detail", "UPnPError", "errorCode"};
    int code = 500;
    XmlNode *nodes = body && length > 0 ? XmlParse(body, 0, length) : NULL;
    if (nodes && XmlProcessNodeList(nodes) == 0) {
        XmlNode *found = find_path(nodes, path, 6);
        char *text = found ? UPnPXmlText(found) : NULL;
        long value;
        /* A long may be wider than an int, so the range is checked before the cast; a number
           outside it keeps 500. */
        if (text && ParseLong(text, (int)strlen(text), &value) == 0 && value >= -2147483647L && value <= 2147483647L)
            code = (int)value;
        free(text);
    }
    XmlFreeNodeList(nodes);
    return code;
}

/* Only the beginning is compared, without regard to case: "0", "False" and "no" give 0, and so
   does "none". Everything else gives 1, the empty text included. */
static int read_bool(const char *text)
{
    if (!text)
        return 1;
    return !(strncasecmp(text, "false", 5) == 0 || text[0] == '0' || strncasecmp(text, "no", 2) == 0);
}

/* The outputs of a 200 response: 0, or -2 when the elements named after
 * outputs do not match them in number. texts receive owned copies. */
static int read_outputs(const UPnPActionDesc *action, char *body, int length, UPnPValue *values, char **texts)
{
    XmlNode *nodes = body && length > 0 ? XmlParse(body, 0, length) : NULL;
    int found = 0;
    if (nodes && XmlProcessNodeList(nodes) == 0) {
        char response[64];
        /* The longest name in the table, GetCurrentTransportActions, makes 34 characters with the
           suffix, so 64 bytes are enough. */
        snprintf(response, sizeof(response), "%sResponse", action->name);
        XmlNode *element = NULL;
        /* This follows next through the whole node list instead of going down level by level as
           find_path does, so the elements around the response are not checked. Nodes without
           startTag are passed over. */
        for (XmlNode *n = nodes; n && !element; n = n->next)
            if (n->startTag && UPnPXmlNameIs(n, response))
                element = n;
        /* Only direct children count as outputs. The renderer may send them in any order, and
           elements with names not in the row are ignored. */
        for (XmlNode *c = UPnPXmlFirstChild(element); c; c = c->peer) {
            for (int i = 0; i < action->outCount; i++) {
                if (!UPnPXmlNameIs(c, action->out[i].name))
                    continue;
                /* Repeated elements are counted too: for an action with two outputs, three
                   matching elements give -2. */
                found++;
                char *text = UPnPXmlText(c);
                if (action->out[i].type == UPNP_TEXT) {
                    /* A repeated element replaces the earlier text, which would otherwise leak.
                       values only borrows the pointer; texts owns it. */
                    free(texts[i]);
                    texts[i] = text;
                    values[i].text = text;
                    break;
                }
                int n = text ? (int)strlen(text) : 0;
                long s = 0;
                unsigned long u = 0;
                switch (action->out[i].type) {
                case UPNP_BOOL:
                    values[i].number = read_bool(text);
                    break;
                case UPNP_U16:
                case UPNP_U32:
                    /* A text that is not a number gives 0 and still counts as found. The mask
                       keeps the low 32 bits where unsigned long is wider, so 4294967297 becomes 1. */
                    values[i].number = text && ParseULong(text, n, &u) == 0 ? (long long)(u & 0xffffffffUL) : 0;
                    break;
                default:
                    /* Covers UPNP_I16 and UPNP_I32; the deliver function narrows the number to its
                       final type. */
                    values[i].number = text && ParseLong(text, n, &s) == 0 ? s : 0;
                    break;
                }
                free(text);
                /* Leaves the loop over the outputs, not the switch, because the element has been
                   matched. The text branch above does the same with its own break. */
                break;
            }
        }
    }
    XmlFreeNodeList(nodes);
    /* A body that cannot be parsed leaves found at 0, which is -2 as well, since this is called
       only for actions that have outputs. */
    return found == action->outCount ? 0 : -2;
}

/* The end of every tracked call, whether answered, lost or never sent. The callback runs first,
   while the device reference is still held; then the record is untracked before it is freed, and
   the reference goes last. Neither call nor service may be used by this function's callers
   afterwards. */
static void finish_call(CPCall *call, UPnPService *service, int result, const UPnPValue *values)
{
    /* Stands in for the values when the result is not 0, so outputs read before a mismatch was
       noticed never reach the callback. It also lets invoke pass null for values. */
    UPnPValue none[MAX_OUTPUTS];
    memset(none, 0, sizeof(none));
    if (call->callback)
        call->action->deliver(call->callback, service, result, call->user, result == 0 ? values : none);
    /* Fetched before the release below, after which the device may no longer exist. */
    UPnPControlPoint *cp = service->device->cp;
    cp_untrack(cp, &call->link);
    free(call);
    UPnPRelease(service->device);
}

/* Turns the outcome of the request into one result code: -1 without a response, the fault's code
   for any status but 200, and otherwise 0 or -2 from the outputs. user1 and user2 are the service
   and record that invoke queued with the request. */
static void on_action_response(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end, int done,
                               void *user1, void *user2)
{
    (void)slot;
    if (done != -1)
        return; /* the whole body is read at the end */
    UPnPService *service = user1;
    CPCall *call = user2;
    UPnPValue values[MAX_OUTPUTS];
    char *texts[MAX_OUTPUTS];
    memset(values, 0, sizeof(values));
    memset(texts, 0, sizeof(texts));
    /* The body lies between *begin and end in data. Without data both readers get null and 0,
       which they treat as an empty body. */
    char *body = data ? data + *begin : NULL;
    int length = data ? end - *begin : 0;
    int result;
    if (!response)
        result = -1;
    else if (response->statusCode != 200)
        result = UPnPGetErrorCode(body, length);
    else if (call->action->outCount == 0)
        result = 0;
    else
        result = read_outputs(call->action, body, length, values, texts);
    finish_call(call, service, result, values);
    /* Must come after finish_call, because the callback reads these texts through values. Unused
       entries are null, which free ignores. */
    for (int i = 0; i < MAX_OUTPUTS; i++)
        free(texts[i]);
}

/* Just before it goes out: an action whose caller stopped waiting is
 * dropped (its callback hears -1). */
static int action_wanted(void *user1, void *user2)
{
    UPnPService *service = user1;
    CPCall *call = user2;
    /* The question is asked with the caller's user pointer alone; which action is waiting plays no
       part. */
    return cp_request_wanted(service->device->cp, call->user);
}

/* Requests whose clients are gone would be dropped unsent in their turn:
 * at the bound they go first, and only the rest count. */
static int queue_full(UPnPControlPoint *cp, const struct sockaddr_in *destination)
{
    /* Below the bound nothing is dropped, so the queue is cleaned only when the room is needed. */
    if (WebClientQueuedTo(cp->client, destination) < UPNP_CP_ACTION_QUEUE)
        return 0;
    WebClientDropUnwanted(cp->client, destination);
    /* Counted again after the drop: with 8 waiting and 3 of them unwanted, 5 remain and the new
       request may go in. */
    return WebClientQueuedTo(cp->client, destination) >= UPNP_CP_ACTION_QUEUE;
}

/* Gives 0 for a null service and for a control URL without a usable destination, so 0 does not
   promise that the request can be sent. Asking may also drop unwanted requests, as queue_full
   does. */
int UPnPActionQueueFull(UPnPService *service)
{
    struct sockaddr_in destination;
    const char *path;
    return service && UPnPURLDestination(service->controlURL, &destination, &path) == 0 &&
           queue_full(service->device->cp, &destination);
}

/* The release hook of the tracked record. It frees the whole CPCall through its first member and
   does not run the callback. */
static void release_call(CPTracked *record)
{
    free(record);
}

/* The service type is placed inside the quoted SOAPACTION header. A line break there would begin
   another header line and a quote would end the value early, so control characters, DEL and quotes
   are refused. Reading bytes as unsigned lets those from 0x80 up pass instead of looking like
   negative control characters. */
static int header_safe(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p < ' ' || *p == 0x7f || *p == '"')
            return 0;
    return 1;
}

/* Builds the SOAP body from the action's row, then the HTTP header, and queues both for the
   renderer. in must hold inCount values in the order of the row; it is read only during this call.
   When the request cannot be queued the callback runs with -1 before this returns, so callers must
   have their state ready beforehand. */
static void invoke(UPnPService *service, const UPnPActionDesc *action, UPnPAnyCallback callback, void *user,
                   const UPnPValue *in)
{
    if (!service)
        return;
    CPCall *call = calloc(1, sizeof(*call));
    if (!call)
        return;
    UPnPControlPoint *cp = service->device->cp;
    call->action = action;
    call->callback = callback;
    call->user = user;
    call->link.release = release_call;
    cp_track(cp, &call->link);
    /* Keeps the device, and with it the service pointer handed to the callback, alive until
       finish_call releases it. */
    UPnPAddRef(service->device);

    /* Every text goes in escaped, the service type too: it comes from the
     * renderer's description. */
    text_buf body = TEXT_BUF_INIT;
    text_buf_string(&body, "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>");
    /* The action name needs no escaping, as it is a constant of the table. */
    text_buf_printf(&body, "<u:%s xmlns:u=\"", action->name);
    text_buf_xml(&body, service->serviceType);
    text_buf_string(&body, "\">");
    /* The inputs go out in the order of the row, with element names from the table and values from
       the same index of in. */
    for (int i = 0; i < action->inCount; i++) {
        text_buf_printf(&body, "<%s>", action->in[i].name);
        switch (action->in[i].type) {
        case UPNP_TEXT:
            /* A null text is sent as an empty element; the element itself is never left out. */
            text_buf_xml(&body, in[i].text ? in[i].text : "");
            break;
        case UPNP_BOOL:
            text_buf_string(&body, in[i].number ? "true" : "false");
            break;
        case UPNP_U16:
            /* The inner cast cuts the number to 16 bits and the outer one fits it to %u. */
            text_buf_printf(&body, "%u", (unsigned)(unsigned short)in[i].number);
            break;
        case UPNP_I16:
            /* Cast to short first so that the sign survives: -256 is written as "-256". */
            text_buf_printf(&body, "%d", (int)(short)in[i].number);
            break;
        case UPNP_U32:
            text_buf_printf(&body, "%u", (unsigned)in[i].number);
            break;
        case UPNP_I32:
            text_buf_printf(&body, "%d", (int)in[i].number);
            break;
        }
        text_buf_printf(&body, "</%s>", action->in[i].name);
    }
    text_buf_printf(&body, "</u:%s></s:Body></s:Envelope>", action->name);
    size_t bodyLength = 0;
    /* The text is now owned here, and its length goes into Content-Length. The null check below
       covers a body that could not be built. */
    char *bodyText = text_buf_take(&body, &bodyLength);

    char host[64];
    unsigned short port;
    const char *path = NULL;
    struct sockaddr_in destination;
    char *header = NULL;
    /* Stays -1 when any condition below fails, and asprintf returns -1 as well when it fails, so
       one test covers all these cases. */
    int headerLength = -1;
    /* The conditions run from left to right, and host, port and destination are used only after
       both URL calls have succeeded. An empty path is sent as "/". */
    if (bodyText && header_safe(service->serviceType) && UPnPParseURL(service->controlURL, host, &port, &path) == 0 &&
        UPnPURLDestination(service->controlURL, &destination, &path) == 0)
        headerLength = asprintf(&header,
                                "POST %s HTTP/1.0\r\nHost: %s:%u\r\nUser-Agent: " UPNP_CP_USER_AGENT
                                "\r\nSOAPACTION: \"%s#%s\"\r\nContent-Type: text/xml\r\nContent-Length: %zu\r\n\r\n",
                                *path ? path : "/", host, (unsigned)port, service->serviceType, action->name,
                                bodyLength);
    /* Asked only when the header exists, since destination is not filled in otherwise. */
    int full = headerLength >= 0 && queue_full(cp, &destination);
    if (full)
        log_debug("RND %s to %s refused: %d requests wait for it already\n", action->name, host,
                  UPNP_CP_ACTION_QUEUE);
    /* The order of the tests matters: the request is queued only with a complete header and a free
       place. Once the queue function has been called, header and body are no longer freed here,
       even when it reports failure. */
    if (headerLength < 0 || full ||
        WebClientQueueCheckedRequest(cp->client, header, headerLength, bodyText, (int)bodyLength, &destination,
                                     on_action_response, action_wanted, service, call) < 0) {
        /* Freed only in the full case: the header is known to exist then, while after a failed
           asprintf the pointer may hold anything. */
        if (full)
            free(header);
        /* Covers both ways of not reaching the queue function; bodyText may be null here. */
        if (headerLength < 0 || full)
            free(bodyText);
        /* Nothing went out: the caller hears so at once. */
        finish_call(call, service, -1, NULL);
    }
}

/* ---- the builders ---- */

#define NUM(v) {.number = (long long)(v)}
/* The designated initializer leaves the member not named at 0 or null, as NUM does for text. */
#define TXT(v) {.text = (v)}
/* Relies on the names s, cb and user of the surrounding builder. The array lives only until invoke
   returns, which is enough because the values are written into the body there. It needs at least
   one value, so builders without inputs call invoke directly. */
#define CALL(name, ...)                                      \
    do {                                                     \
        const UPnPValue in[] = {__VA_ARGS__};                \
        invoke(s, &A_##name, (UPnPAnyCallback)cb, user, in); \
    } while (0)

/* The only action whose input is a signed connection number rather than InstanceID. */
void UPnPInvoke_ConnectionManager_GetCurrentConnectionInfo(UPnPService *s, UPnPConnectionInfoCallback cb, void *user,
                                                           int ConnectionID)
{
    CALL(GetCurrentConnectionInfo, NUM(ConnectionID));
}

/* The row has no inputs, so invoke never reads the null array. */
void UPnPInvoke_ConnectionManager_GetProtocolInfo(UPnPService *s, UPnPText2Callback cb, void *user)
{
    invoke(s, &A_GetProtocolInfo, (UPnPAnyCallback)cb, user, NULL);
}

void UPnPInvoke_ConnectionManager_GetCurrentConnectionIDs(UPnPService *s, UPnPTextCallback cb, void *user)
{
    invoke(s, &A_GetCurrentConnectionIDs, (UPnPAnyCallback)cb, user, NULL);
}

/* Builders of the actions whose inputs are InstanceID alone, then one or
 * two more of the same kinds. */
#define BUILD0(service, name, Callback)                                                              \
    void UPnPInvoke_##service##_##name(UPnPService *s, Callback cb, void *user, unsigned int InstanceID) \
    {                                                                                                \
        CALL(name, NUM(InstanceID));                                                                 \
    }
/* The parameter has the neutral name a because the element name comes from the row: Speed for
   Play, Channel for GetVolume. */
#define BUILD_TEXT(service, name, Callback)                                                            \
    void UPnPInvoke_##service##_##name(UPnPService *s, Callback cb, void *user, unsigned int InstanceID, \
                                       const char *a)                                                  \
    {                                                                                                  \
        CALL(name, NUM(InstanceID), TXT(a));                                                           \
    }
/* For setters only, so the callback type is fixed. Type should match the row's type, since invoke
   converts the number by the row. */
#define BUILD_NUMBER(service, name, Type)                                                                        \
    void UPnPInvoke_##service##_##name(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID, \
                                       Type value)                                                               \
    {                                                                                                            \
        CALL(name, NUM(InstanceID), NUM(value));                                                                 \
    }
/* Channel comes before the value, as in the rows of SetVolume, SetVolumeDB, SetLoudness and
   SetMute. */
#define BUILD_TEXT_NUMBER(service, name, Type)                                                                   \
    void UPnPInvoke_##service##_##name(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID, \
                                       const char *Channel, Type value)                                          \
    {                                                                                                            \
        CALL(name, NUM(InstanceID), TXT(Channel), NUM(value));                                                   \
    }

/* The callback type named here must be the one that the row's deliver function casts to.
   GetTransportSettings, for example, uses deliver_text2 and so needs UPnPText2Callback; a mismatch
   compiles but calls the function through the wrong type. */
BUILD0(AVTransport, GetCurrentTransportActions, UPnPTextCallback)
BUILD_TEXT(AVTransport, Play, UPnPActionCallback)
BUILD0(AVTransport, Previous, UPnPActionCallback)
BUILD0(AVTransport, Next, UPnPActionCallback)
BUILD0(AVTransport, Stop, UPnPActionCallback)
BUILD0(AVTransport, GetTransportSettings, UPnPText2Callback)
BUILD0(AVTransport, Pause, UPnPActionCallback)
BUILD0(AVTransport, GetPositionInfo, UPnPPositionInfoCallback)
BUILD0(AVTransport, GetTransportInfo, UPnPText3Callback)
BUILD0(AVTransport, GetDeviceCapabilities, UPnPText3Callback)
BUILD_TEXT(AVTransport, SetPlayMode, UPnPActionCallback)
BUILD0(AVTransport, GetMediaInfo, UPnPMediaInfoCallback)

void UPnPInvoke_AVTransport_Seek(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID,
                                 const char *Unit, const char *Target)
{
    /* Written out because it has two texts, which none of the macros cover. */
    CALL(Seek, NUM(InstanceID), TXT(Unit), TXT(Target));
}

void UPnPInvoke_AVTransport_SetAVTransportURI(UPnPService *s, UPnPActionCallback cb, void *user,
                                              unsigned int InstanceID, const char *CurrentURI,
                                              const char *CurrentURIMetaData)
{
    /* invoke escapes both texts, so metadata that is itself XML is passed in plain form; escaping
       it beforehand would escape it twice. */
    CALL(SetAVTransportURI, NUM(InstanceID), TXT(CurrentURI), TXT(CurrentURIMetaData));
}

/* The numeric types follow the rows: short for the keystones and the dB volume, unsigned short for
   the other levels, and int for the switches SetLoudness and SetMute. */
BUILD0(RenderingControl, GetHorizontalKeystone, UPnPI16Callback)
BUILD_TEXT(RenderingControl, GetVolume, UPnPU16Callback)
BUILD_TEXT(RenderingControl, SelectPreset, UPnPActionCallback)
BUILD_TEXT_NUMBER(RenderingControl, SetVolume, unsigned short)
BUILD0(RenderingControl, ListPresets, UPnPTextCallback)
BUILD_TEXT_NUMBER(RenderingControl, SetVolumeDB, short)
BUILD_NUMBER(RenderingControl, SetRedVideoBlackLevel, unsigned short)
BUILD_NUMBER(RenderingControl, SetContrast, unsigned short)
BUILD_TEXT_NUMBER(RenderingControl, SetLoudness, int)
BUILD_NUMBER(RenderingControl, SetBrightness, unsigned short)
BUILD_TEXT(RenderingControl, GetLoudness, UPnPBoolCallback)
BUILD0(RenderingControl, GetColorTemperature, UPnPU16Callback)
BUILD0(RenderingControl, GetSharpness, UPnPU16Callback)
BUILD0(RenderingControl, GetContrast, UPnPU16Callback)
BUILD0(RenderingControl, GetGreenVideoGain, UPnPU16Callback)
BUILD_NUMBER(RenderingControl, SetRedVideoGain, unsigned short)
BUILD_NUMBER(RenderingControl, SetGreenVideoBlackLevel, unsigned short)
BUILD_TEXT(RenderingControl, GetVolumeDBRange, UPnPI16PairCallback)
BUILD0(RenderingControl, GetRedVideoBlackLevel, UPnPU16Callback)
BUILD0(RenderingControl, GetBlueVideoBlackLevel, UPnPU16Callback)
BUILD0(RenderingControl, GetBlueVideoGain, UPnPU16Callback)
BUILD_NUMBER(RenderingControl, SetBlueVideoBlackLevel, unsigned short)
BUILD_TEXT(RenderingControl, GetMute, UPnPBoolCallback)
BUILD_NUMBER(RenderingControl, SetBlueVideoGain, unsigned short)
BUILD0(RenderingControl, GetVerticalKeystone, UPnPI16Callback)
BUILD_NUMBER(RenderingControl, SetVerticalKeystone, short)
BUILD0(RenderingControl, GetBrightness, UPnPU16Callback)
BUILD_TEXT(RenderingControl, GetVolumeDB, UPnPI16Callback)
BUILD0(RenderingControl, GetGreenVideoBlackLevel, UPnPU16Callback)
BUILD0(RenderingControl, GetRedVideoGain, UPnPU16Callback)
BUILD_TEXT_NUMBER(RenderingControl, SetMute, int)
BUILD_NUMBER(RenderingControl, SetGreenVideoGain, unsigned short)
BUILD_NUMBER(RenderingControl, SetSharpness, unsigned short)
BUILD_NUMBER(RenderingControl, SetHorizontalKeystone, short)
BUILD_NUMBER(RenderingControl, SetColorTemperature, unsigned short)
