/* Search criteria of the ContentDirectory service: quoted texts, true and
 * false, the properties upnp:class and dc:title, the comparison operators,
 * and, or and parentheses. A criteria is parsed once and then evaluated per
 * candidate; the candidate's values are never pasted into the text. */
#ifndef UPNP_SEARCH_CRITERIA_H
#define UPNP_SEARCH_CRITERIA_H

#include "UPnPContentDirectory.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEARCH_CRITERIA_INVALID 708
/* Longer texts and deeper parentheses are refused as not parsable. */
#define SEARCH_CRITERIA_MAX_LENGTH 4096
#define SEARCH_CRITERIA_MAX_DEPTH 32

typedef struct search_criteria_t search_criteria_t;

/* 0 and *criteria (null for none, "" or "*": everything matches), or 708. */
int search_criteria_parse(const char *text, search_criteria_t **criteria);
/* 1 or 0; a null criteria matches. */
int search_criteria_match(const search_criteria_t *criteria, const cd_item_t *node);
void search_criteria_free(search_criteria_t *criteria);

/* The match test of one candidate: sets *error to 0, or to 708 (and no
 * match) when the criteria does not parse. */
int cd_search_match(const char *criteria, const cd_item_t *node, int *error);

#ifdef __cplusplus
}
#endif

#endif
