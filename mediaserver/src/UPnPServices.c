/* The two services of the device: actions with their arguments, state
 * variables, URLs, and the glue from checked arguments to the handlers. */
#include "UPnPMicroStackPrivate.h"

/* Builds one row of an argument table; the second field is 0 for an argument the client sends and
   1 for one the server answers with. Rows marked 0 are numbered from 0 in table order, and
   UPnPReadActionArguments stores each value under that number. Moving or inserting an IN row
   therefore means changing the indexes in the matching glue function as well. The kind picks the
   check and whether the text is XML-unescaped first. */
#define IN(name, var, kind) {name, 0, var, kind}
/* Rows marked 1 are skipped when a request is read, so the kind given here plays no part in
   checking arguments. */
#define OUT(name, var) {name, 1, var, UPNP_ARG_TEXT}
/* Works on a true array only; given a pointer it would divide the pointer's size and yield a wrong
   count. The cast matches the int counters that loop over these tables. */
#define COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))

/* ---- ConnectionManager ---- */

static void cm_get_current_connection_info(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* check_argument has already limited the value to the signed 32-bit range, so narrowing the
       long to int loses nothing. */
    UPnPConnectionManager_GetCurrentConnectionInfo(c, (int)v->number[0]);
}

static void cm_prepare_for_connection(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* text and number share one index per input. PeerConnectionID is the third input and so
       number[2], which makes Direction text[3]; text[2] would be the digits of the ID as they were
       sent. Direction is already known to be Input or Output. */
    UPnPConnectionManager_PrepareForConnection(c, v->text[0], v->text[1], (int)v->number[2], v->text[3]);
}

static void cm_connection_complete(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPConnectionManager_ConnectionComplete(c, (int)v->number[0]);
}

/* An action without inputs is invoked with zeroed values and its request body is never parsed, so
   there is nothing to take from v. */
static void cm_get_protocol_info(HTTPReader *c, const UPnPArgumentValues *v)
{
    (void)v;
    UPnPConnectionManager_GetProtocolInfo(c);
}

static void cm_get_current_connection_ids(HTTPReader *c, const UPnPArgumentValues *v)
{
    (void)v;
    UPnPConnectionManager_GetCurrentConnectionIDs(c);
}

/* The outputs stand in the order in which UPnPResponse_ConnectionManager_GetCurrentConnectionInfo
   writes its elements; change both together. */
static const UPnPArgumentDef cm_get_current_connection_info_args[] = {
    IN("ConnectionID", "A_ARG_TYPE_ConnectionID", UPNP_ARG_INT),
    OUT("RcsID", "A_ARG_TYPE_RcsID"),
    OUT("AVTransportID", "A_ARG_TYPE_AVTransportID"),
    OUT("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"),
    OUT("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"),
    OUT("PeerConnectionID", "A_ARG_TYPE_ConnectionID"),
    OUT("Direction", "A_ARG_TYPE_Direction"),
    OUT("Status", "A_ARG_TYPE_ConnectionStatus"),
};
/* The inputs take the numbers 0 to 3. In the answer ConnectionID comes first and RcsID last,
   unlike GetCurrentConnectionInfo, where RcsID leads; the response function writes the same order. */
static const UPnPArgumentDef cm_prepare_for_connection_args[] = {
    IN("RemoteProtocolInfo", "A_ARG_TYPE_ProtocolInfo", UPNP_ARG_TEXT),
    IN("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager", UPNP_ARG_TEXT),
    IN("PeerConnectionID", "A_ARG_TYPE_ConnectionID", UPNP_ARG_INT),
    IN("Direction", "A_ARG_TYPE_Direction", UPNP_ARG_DIRECTION),
    OUT("ConnectionID", "A_ARG_TYPE_ConnectionID"),
    OUT("AVTransportID", "A_ARG_TYPE_AVTransportID"),
    OUT("RcsID", "A_ARG_TYPE_RcsID"),
};
/* With no outputs the answer is an empty response element. */
static const UPnPArgumentDef cm_connection_complete_args[] = {
    IN("ConnectionID", "A_ARG_TYPE_ConnectionID", UPNP_ARG_INT),
};
static const UPnPArgumentDef cm_get_protocol_info_args[] = {
    OUT("Source", "SourceProtocolInfo"),
    OUT("Sink", "SinkProtocolInfo"),
};
static const UPnPArgumentDef cm_get_current_connection_ids_args[] = {
    OUT("ConnectionIDs", "CurrentConnectionIDs"),
};

/* The name is compared with the one in the SOAPACTION header exactly, including case. Each entry
   must pair an argument table with the glue function that reads its indexes, since the compiler
   cannot notice a mismatch. */
static const UPnPActionDef cm_actions[] = {
    {"GetCurrentConnectionInfo", cm_get_current_connection_info_args, COUNT(cm_get_current_connection_info_args),
     cm_get_current_connection_info},
    {"PrepareForConnection", cm_prepare_for_connection_args, COUNT(cm_prepare_for_connection_args),
     cm_prepare_for_connection},
    {"ConnectionComplete", cm_connection_complete_args, COUNT(cm_connection_complete_args), cm_connection_complete},
    {"GetProtocolInfo", cm_get_protocol_info_args, COUNT(cm_get_protocol_info_args), cm_get_protocol_info},
    {"GetCurrentConnectionIDs", cm_get_current_connection_ids_args, COUNT(cm_get_current_connection_ids_args),
     cm_get_current_connection_ids},
};

/* These value lists carry no count, so the closing NULL is what marks their end. */
static const char *const connection_status_values[] = {"OK", "ContentFormatMismatch", "InsufficientBandwidth",
                                                       "UnreliableChannel", "Unknown", NULL};
/* check_argument accepts the same two words from its own literals; a new direction has to be added
   in both places. */
static const char *const direction_values[] = {"Input", "Output", NULL};

/* Argument rows refer to these variables by name, so a renamed variable must be renamed in the
   rows too. The three marked 1 are those whose values the service's entry in UPnPServices lists,
   in the same order. */
static const UPnPStateVariableDef cm_variables[] = {
    {"A_ARG_TYPE_ProtocolInfo", 0, "string", NULL},
    {"A_ARG_TYPE_ConnectionStatus", 0, "string", connection_status_values},
    {"A_ARG_TYPE_AVTransportID", 0, "i4", NULL},
    {"A_ARG_TYPE_RcsID", 0, "i4", NULL},
    {"A_ARG_TYPE_ConnectionID", 0, "i4", NULL},
    {"A_ARG_TYPE_ConnectionManager", 0, "string", NULL},
    {"SourceProtocolInfo", 1, "string", NULL},
    {"SinkProtocolInfo", 1, "string", NULL},
    {"A_ARG_TYPE_Direction", 0, "string", direction_values},
    {"CurrentConnectionIDs", 1, "string", NULL},
};

/* ---- ContentDirectory ---- */

static void cd_search(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* StartingIndex and RequestedCount are the inputs 3 and 4, after three texts. They were
       checked as unsigned 32-bit values, so the cast must be to unsigned int: 4294967295 is
       accepted and would not fit an int. */
    UPnPContentDirectory_Search(c, v->text[0], v->text[1], v->text[2], (unsigned int)v->number[3],
                                (unsigned int)v->number[4], v->text[5]);
}

static void cd_stop_transfer_resource(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPContentDirectory_StopTransferResource(c, (unsigned int)v->number[0]);
}

static void cd_destroy_object(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPContentDirectory_DestroyObject(c, v->text[0]);
}

static void cd_update_object(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* Both tag lists are unescaped by now, so the handler sees the tags themselves and not their
       escaped form. */
    UPnPContentDirectory_UpdateObject(c, v->text[0], v->text[1], v->text[2]);
}

static void cd_export_resource(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* Both URIs have passed the check for a single "://" but are handed on as they were sent,
       without XML unescaping. */
    UPnPContentDirectory_ExportResource(c, v->text[0], v->text[1]);
}

static void cd_get_transfer_progress(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPContentDirectory_GetTransferProgress(c, (unsigned int)v->number[0]);
}

static void cd_get_search_capabilities(HTTPReader *c, const UPnPArgumentValues *v)
{
    (void)v;
    UPnPContentDirectory_GetSearchCapabilities(c);
}

static void cd_get_system_update_id(HTTPReader *c, const UPnPArgumentValues *v)
{
    (void)v;
    UPnPContentDirectory_GetSystemUpdateID(c);
}

static void cd_create_object(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* Elements has been unescaped once, which turns the XML fragment carried inside the argument
       back into markup. */
    UPnPContentDirectory_CreateObject(c, v->text[0], v->text[1]);
}

static void cd_get_sort_capabilities(HTTPReader *c, const UPnPArgumentValues *v)
{
    (void)v;
    UPnPContentDirectory_GetSortCapabilities(c);
}

static void cd_browse(HTTPReader *c, const UPnPArgumentValues *v)
{
    /* The flag arrives as text, but only BrowseMetadata or BrowseDirectChildren gets this far;
       other requests were answered with fault 402. */
    UPnPContentDirectory_Browse(c, v->text[0], v->text[1], v->text[2], (unsigned int)v->number[3],
                                (unsigned int)v->number[4], v->text[5]);
}

static void cd_import_resource(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPContentDirectory_ImportResource(c, v->text[0], v->text[1]);
}

static void cd_create_reference(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPContentDirectory_CreateReference(c, v->text[0], v->text[1]);
}

static void cd_delete_resource(HTTPReader *c, const UPnPArgumentValues *v)
{
    UPnPContentDirectory_DeleteResource(c, v->text[0]);
}

/* Differs from the Browse table only in its first two inputs. Both actions answer through
   result_response, so their four outputs must keep the same order. */
static const UPnPArgumentDef cd_search_args[] = {
    IN("ContainerID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
    IN("SearchCriteria", "A_ARG_TYPE_SearchCriteria", UPNP_ARG_TEXT),
    IN("Filter", "A_ARG_TYPE_Filter", UPNP_ARG_TEXT),
    IN("StartingIndex", "A_ARG_TYPE_Index", UPNP_ARG_UINT),
    IN("RequestedCount", "A_ARG_TYPE_Count", UPNP_ARG_UINT),
    IN("SortCriteria", "A_ARG_TYPE_SortCriteria", UPNP_ARG_TEXT),
    OUT("Result", "A_ARG_TYPE_Result"),
    OUT("NumberReturned", "A_ARG_TYPE_Count"),
    OUT("TotalMatches", "A_ARG_TYPE_Count"),
    OUT("UpdateID", "A_ARG_TYPE_UpdateID"),
};
static const UPnPArgumentDef cd_stop_transfer_resource_args[] = {
    IN("TransferID", "A_ARG_TYPE_TransferID", UPNP_ARG_UINT),
};
static const UPnPArgumentDef cd_destroy_object_args[] = {
    IN("ObjectID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
};
static const UPnPArgumentDef cd_update_object_args[] = {
    IN("ObjectID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
    IN("CurrentTagValue", "A_ARG_TYPE_TagValueList", UPNP_ARG_TEXT),
    IN("NewTagValue", "A_ARG_TYPE_TagValueList", UPNP_ARG_TEXT),
};
/* The transfer is started with two URIs, and the TransferID in the answer has the same state
   variable as the ID that StopTransferResource and GetTransferProgress take. */
static const UPnPArgumentDef cd_export_resource_args[] = {
    IN("SourceURI", "A_ARG_TYPE_URI", UPNP_ARG_URI),
    IN("DestinationURI", "A_ARG_TYPE_URI", UPNP_ARG_URI),
    OUT("TransferID", "A_ARG_TYPE_TransferID"),
};
/* TransferLength and TransferTotal are declared as strings in cd_variables, whereas the ID is a
   ui4. */
static const UPnPArgumentDef cd_get_transfer_progress_args[] = {
    IN("TransferID", "A_ARG_TYPE_TransferID", UPNP_ARG_UINT),
    OUT("TransferStatus", "A_ARG_TYPE_TransferStatus"),
    OUT("TransferLength", "A_ARG_TYPE_TransferLength"),
    OUT("TransferTotal", "A_ARG_TYPE_TransferTotal"),
};
static const UPnPArgumentDef cd_get_search_capabilities_args[] = {
    OUT("SearchCaps", "SearchCapabilities"),
};
static const UPnPArgumentDef cd_get_system_update_id_args[] = {
    OUT("Id", "SystemUpdateID"),
};
/* Result appears as the type of an input too: Elements shares its state variable, as both are
   declared as plain strings. */
static const UPnPArgumentDef cd_create_object_args[] = {
    IN("ContainerID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
    IN("Elements", "A_ARG_TYPE_Result", UPNP_ARG_TEXT),
    OUT("ObjectID", "A_ARG_TYPE_ObjectID"),
    OUT("Result", "A_ARG_TYPE_Result"),
};
static const UPnPArgumentDef cd_get_sort_capabilities_args[] = {
    OUT("SortCaps", "SortCapabilities"),
};
static const UPnPArgumentDef cd_browse_args[] = {
    IN("ObjectID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
    IN("BrowseFlag", "A_ARG_TYPE_BrowseFlag", UPNP_ARG_BROWSE_FLAG),
    IN("Filter", "A_ARG_TYPE_Filter", UPNP_ARG_TEXT),
    IN("StartingIndex", "A_ARG_TYPE_Index", UPNP_ARG_UINT),
    IN("RequestedCount", "A_ARG_TYPE_Count", UPNP_ARG_UINT),
    IN("SortCriteria", "A_ARG_TYPE_SortCriteria", UPNP_ARG_TEXT),
    OUT("Result", "A_ARG_TYPE_Result"),
    OUT("NumberReturned", "A_ARG_TYPE_Count"),
    OUT("TotalMatches", "A_ARG_TYPE_Count"),
    OUT("UpdateID", "A_ARG_TYPE_UpdateID"),
};
static const UPnPArgumentDef cd_import_resource_args[] = {
    IN("SourceURI", "A_ARG_TYPE_URI", UPNP_ARG_URI),
    IN("DestinationURI", "A_ARG_TYPE_URI", UPNP_ARG_URI),
    OUT("TransferID", "A_ARG_TYPE_TransferID"),
};
/* All three arguments are object IDs, so only the position tells them apart: the container is
   input 0, the object input 1. */
static const UPnPArgumentDef cd_create_reference_args[] = {
    IN("ContainerID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
    IN("ObjectID", "A_ARG_TYPE_ObjectID", UPNP_ARG_TEXT),
    OUT("NewID", "A_ARG_TYPE_ObjectID"),
};
static const UPnPArgumentDef cd_delete_resource_args[] = {
    IN("ResourceURI", "A_ARG_TYPE_URI", UPNP_ARG_URI),
};

/* args must be the name of the array itself, because COUNT takes its size. */
#define ACTION(name, args, invoke) {name, args, COUNT(args), invoke}

/* The action is looked up by name in a loop over the table, so the order of the entries does not
   affect the dispatch. */
static const UPnPActionDef cd_actions[] = {
    ACTION("Search", cd_search_args, cd_search),
    ACTION("StopTransferResource", cd_stop_transfer_resource_args, cd_stop_transfer_resource),
    ACTION("DestroyObject", cd_destroy_object_args, cd_destroy_object),
    ACTION("UpdateObject", cd_update_object_args, cd_update_object),
    ACTION("ExportResource", cd_export_resource_args, cd_export_resource),
    ACTION("GetTransferProgress", cd_get_transfer_progress_args, cd_get_transfer_progress),
    ACTION("GetSearchCapabilities", cd_get_search_capabilities_args, cd_get_search_capabilities),
    ACTION("GetSystemUpdateID", cd_get_system_update_id_args, cd_get_system_update_id),
    ACTION("CreateObject", cd_create_object_args, cd_create_object),
    ACTION("GetSortCapabilities", cd_get_sort_capabilities_args, cd_get_sort_capabilities),
    ACTION("Browse", cd_browse_args, cd_browse),
    ACTION("ImportResource", cd_import_resource_args, cd_import_resource),
    ACTION("CreateReference", cd_create_reference_args, cd_create_reference),
    ACTION("DeleteResource", cd_delete_resource_args, cd_delete_resource),
};

/* The words must stay the same as those check_argument compares with; a value added only here
   would still be refused with 402. */
static const char *const browse_flag_values[] = {"BrowseMetadata", "BrowseDirectChildren", NULL};
static const char *const transfer_status_values[] = {"COMPLETED", "ERROR", "IN_PROGRESS", "STOPPED", NULL};

/* Every variable named in a ContentDirectory argument row has its entry here. TransferIDs,
   ContainerUpdateIDs and SystemUpdateID carry the mark 1 and return, in that order, in the value
   list of the service below. */
static const UPnPStateVariableDef cd_variables[] = {
    {"A_ARG_TYPE_SortCriteria", 0, "string", NULL},
    {"A_ARG_TYPE_TransferLength", 0, "string", NULL},
    {"TransferIDs", 1, "string", NULL},
    {"A_ARG_TYPE_UpdateID", 0, "ui4", NULL},
    {"A_ARG_TYPE_SearchCriteria", 0, "string", NULL},
    {"A_ARG_TYPE_Filter", 0, "string", NULL},
    {"ContainerUpdateIDs", 1, "string", NULL},
    {"A_ARG_TYPE_Result", 0, "string", NULL},
    {"A_ARG_TYPE_Index", 0, "ui4", NULL},
    {"A_ARG_TYPE_TransferID", 0, "ui4", NULL},
    {"A_ARG_TYPE_TagValueList", 0, "string", NULL},
    {"A_ARG_TYPE_URI", 0, "uri", NULL},
    {"A_ARG_TYPE_BrowseFlag", 0, "string", browse_flag_values},
    {"A_ARG_TYPE_ObjectID", 0, "string", NULL},
    {"SortCapabilities", 0, "string", NULL},
    {"A_ARG_TYPE_Count", 0, "ui4", NULL},
    {"SearchCapabilities", 0, "string", NULL},
    {"SystemUpdateID", 1, "ui4", NULL},
    {"A_ARG_TYPE_TransferStatus", 0, "string", transfer_status_values},
    {"A_ARG_TYPE_TransferTotal", 0, "string", NULL},
};

/* The designated indexes tie each entry to its service constant, whatever the order here. Control
   URLs have no leading slash because the request path is compared from its second character:
   "/ContentDirectory/control" selects the first entry. The counts come from the arrays, so a new
   action or variable needs no change here. */
const UPnPServiceDef UPnPServices[UPNP_SERVICE_COUNT] = {
    [UPNP_SERVICE_CDS] = {UPNP_CDS_TYPE, "urn:upnp-org:serviceId:CDS_0-99", "ContentDirectory/control",
                          "ContentDirectory/event", "ContentDir.xml", cd_actions, COUNT(cd_actions), cd_variables,
                          COUNT(cd_variables),
                          {UPNP_VALUE_TRANSFER_IDS, UPNP_VALUE_CONTAINER_UPDATE_IDS, UPNP_VALUE_SYSTEM_UPDATE_ID}},
    [UPNP_SERVICE_CMS] = {UPNP_CMS_TYPE, "urn:upnp-org:serviceId:CMGR_0-99", "ConnectionManager/control",
                          "ConnectionManager/event", "ConnectionMgr.xml", cm_actions, COUNT(cm_actions),
                          cm_variables, COUNT(cm_variables),
                          {UPNP_VALUE_SOURCE_PROTOCOL_INFO, UPNP_VALUE_SINK_PROTOCOL_INFO,
                           UPNP_VALUE_CURRENT_CONNECTION_IDS}},
};
