/* The device stack: the UPnP MediaServer:1 device on the select loop. It
 * owns the HTTP port (descriptions, SOAP control, GENA), the SSDP sockets,
 * the subscriber lists and the evented values. What an action does is up
 * to the media server object, which implements the action handlers below. */
#ifndef UPNP_MICRO_STACK_H
#define UPNP_MICRO_STACK_H

#include <stddef.h>

#include "UPnPChain.h"
#include "UPnPConfig.h"
#include "UPnPHttpServer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_DEVICE_TYPE "urn:schemas-upnp-org:device:MediaServer:1"
#define UPNP_CDS_TYPE "urn:schemas-upnp-org:service:ContentDirectory:1"
#define UPNP_CMS_TYPE "urn:schemas-upnp-org:service:ConnectionManager:1"

typedef struct MicroStack MicroStack;

/* Creates the stack on the chain (null after logging why); server is the
 * user object that UPnPGetServer returns. Writes the first interface's
 * address into the configuration's actualIP. */
MicroStack *UPnPCreateMicroStack(Chain *chain, UPnPConf *conf, void *server);
int UPnPGetHTTPPort(const MicroStack *stack);
/* The addresses of the interfaces the device serves and their netmasks
 * (network order); returns their count. */
int UPnPGetInterfaceNetworks(const MicroStack *stack, const uint32_t **addresses, const uint32_t **masks);

/* Evented values: stored (escaped) and sent to the service's subscribers.
 * Any thread. */
void UPnPSetState_SourceProtocolInfo(MicroStack *stack, const char *value);
void UPnPSetState_SinkProtocolInfo(MicroStack *stack, const char *value);
void UPnPSetState_CurrentConnectionIDs(MicroStack *stack, const char *value);
void UPnPSetState_TransferIDs(MicroStack *stack, const char *value);
void UPnPSetState_ContainerUpdateIDs(MicroStack *stack, const char *value);
void UPnPSetState_SystemUpdateID(MicroStack *stack, unsigned int value);

/* SOAP answers; each closes the connection. */
const char *UPnPErrorDescription(int code);
void UPnPSendSOAPFault(HTTPReader *connection, int code, const char *description);
void UPnPSendSOAPErrorCode(HTTPReader *connection, int code);
/* args: the out-argument elements, already escaped. */
void UPnPSendSOAPResponse(HTTPReader *connection, const char *serviceType, const char *action,
                          const char *args, size_t argsLength);

void UPnPResponse_ConnectionManager_GetCurrentConnectionInfo(HTTPReader *connection, int RcsID,
                                                             int AVTransportID, const char *ProtocolInfo,
                                                             const char *PeerConnectionManager,
                                                             int PeerConnectionID, const char *Direction,
                                                             const char *Status);
void UPnPResponse_ConnectionManager_PrepareForConnection(HTTPReader *connection, int ConnectionID,
                                                         int AVTransportID, int RcsID);
void UPnPResponse_ConnectionManager_ConnectionComplete(HTTPReader *connection);
void UPnPResponse_ConnectionManager_GetProtocolInfo(HTTPReader *connection, const char *Source,
                                                    const char *Sink);
void UPnPResponse_ConnectionManager_GetCurrentConnectionIDs(HTTPReader *connection, const char *ConnectionIDs);
/* The Browse or Search answer with its Result already escaped. */
void UPnPSendSOAPResultResponse(HTTPReader *connection, const char *action, const char *escapedResult,
                                size_t length, unsigned int NumberReturned, unsigned int TotalMatches,
                                unsigned int UpdateID);
void UPnPResponse_ContentDirectory_Browse(HTTPReader *connection, const char *Result, unsigned int NumberReturned,
                                          unsigned int TotalMatches, unsigned int UpdateID);
void UPnPResponse_ContentDirectory_Search(HTTPReader *connection, const char *Result, unsigned int NumberReturned,
                                          unsigned int TotalMatches, unsigned int UpdateID);
void UPnPResponse_ContentDirectory_GetSearchCapabilities(HTTPReader *connection, const char *SearchCaps);
void UPnPResponse_ContentDirectory_GetSortCapabilities(HTTPReader *connection, const char *SortCaps);
void UPnPResponse_ContentDirectory_GetSystemUpdateID(HTTPReader *connection, unsigned int Id);

/* The action handlers (the media server object), called with the checked
 * and unescaped input arguments; each answers on the connection. */
void UPnPConnectionManager_GetCurrentConnectionInfo(HTTPReader *connection, int ConnectionID);
void UPnPConnectionManager_PrepareForConnection(HTTPReader *connection, char *RemoteProtocolInfo,
                                                char *PeerConnectionManager, int PeerConnectionID,
                                                char *Direction);
void UPnPConnectionManager_ConnectionComplete(HTTPReader *connection, int ConnectionID);
void UPnPConnectionManager_GetProtocolInfo(HTTPReader *connection);
void UPnPConnectionManager_GetCurrentConnectionIDs(HTTPReader *connection);
void UPnPContentDirectory_Search(HTTPReader *connection, char *ContainerID, char *SearchCriteria, char *Filter,
                                 unsigned int StartingIndex, unsigned int RequestedCount, char *SortCriteria);
void UPnPContentDirectory_StopTransferResource(HTTPReader *connection, unsigned int TransferID);
void UPnPContentDirectory_DestroyObject(HTTPReader *connection, char *ObjectID);
void UPnPContentDirectory_UpdateObject(HTTPReader *connection, char *ObjectID, char *CurrentTagValue,
                                       char *NewTagValue);
void UPnPContentDirectory_ExportResource(HTTPReader *connection, char *SourceURI, char *DestinationURI);
void UPnPContentDirectory_GetTransferProgress(HTTPReader *connection, unsigned int TransferID);
void UPnPContentDirectory_GetSearchCapabilities(HTTPReader *connection);
void UPnPContentDirectory_GetSystemUpdateID(HTTPReader *connection);
void UPnPContentDirectory_CreateObject(HTTPReader *connection, char *ContainerID, char *Elements);
void UPnPContentDirectory_GetSortCapabilities(HTTPReader *connection);
void UPnPContentDirectory_Browse(HTTPReader *connection, char *ObjectID, char *BrowseFlag, char *Filter,
                                 unsigned int StartingIndex, unsigned int RequestedCount, char *SortCriteria);
void UPnPContentDirectory_ImportResource(HTTPReader *connection, char *SourceURI, char *DestinationURI);
void UPnPContentDirectory_CreateReference(HTTPReader *connection, char *ContainerID, char *ObjectID);
void UPnPContentDirectory_DeleteResource(HTTPReader *connection, char *ResourceURI);

/* The web API's turn at a GET nothing else serves: 1 when it took the
 * request. Implemented by the media server object. */
int UPnPProcessJSONRequest(HTTPPacket *request, HTTPReader *connection);

#ifdef __cplusplus
}
#endif

#endif
