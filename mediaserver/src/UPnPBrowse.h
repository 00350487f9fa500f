/* The query behind Browse and Search: all content directories joined under
 * one top root, the objects picked, sorted and paged, and the page written
 * as a DIDL-Lite document. */
#ifndef UPNP_BROWSE_H
#define UPNP_BROWSE_H

#include <stddef.h>

#include "UPnPContentDirectory.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_SEARCH 0
#define UPNP_BROWSE_METADATA 1
#define UPNP_BROWSE_DIRECT_CHILDREN 2

/* Result codes of the ContentDirectory service. */
#define UPNP_CD_OK 0
#define UPNP_CD_ACTION_FAILED 501
#define UPNP_CD_NO_SUCH_OBJECT 701
#define UPNP_CD_INVALID_SEARCH_CRITERIA 708
#define UPNP_CD_INVALID_SORT_CRITERIA 709

/* The buffer the actions pass for the document. */
#define UPNP_RESULT_SIZE 32767

#define DIDL_HEADER                                                                              \
    "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\""                                 \
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""                                 \
    " xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""                                 \
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
#define DIDL_FOOTER "</DIDL-Lite>"
#define DIDL_HEADER_SIZE (sizeof(DIDL_HEADER) - 1)
#define DIDL_FOOTER_SIZE (sizeof(DIDL_FOOTER) - 1)

/* The property bits a Filter text allows; 0 allows every property. */
unsigned int upnp_filter_mask(const char *filter);

/* Runs one query over the directories (each locked for the whole run, in
 * this order). Writes a nul-terminated DIDL-Lite document into result
 * unless the object is unknown (701) or memory runs out (501); with 708
 * and 709 a document is still written. update_id (may be null) receives
 * the update count of a container that a directory lists, for any object
 * but 0, and is left alone otherwise. */
int upnp_search(content_directory_t **directories, int count, int object_id, int starting_index,
                int requested_count, int mode, const char *search_criteria, const char *filter,
                const char *sort_criteria, char *result, size_t result_size, int *number_returned,
                int *total_matches, unsigned int *update_id);

/* The same query with the document escaped once more, as the text of a
 * SOAP argument, in a new text (free()) of *length bytes; the document's
 * own bytes are limited to result_size as above. Null, with the code in
 * *code, when no document is written. */
char *upnp_search_escaped(content_directory_t **directories, int count, int object_id, int starting_index,
                          int requested_count, int mode, const char *search_criteria, const char *filter,
                          const char *sort_criteria, size_t result_size, size_t *length, int *number_returned,
                          int *total_matches, unsigned int *update_id, int *code);

#ifdef __cplusplus
}
#endif

#endif
