/* The maker's models: a name per product id and the product id behind the
 * letters a model code starts with. */
#include <ctype.h>
#include <stddef.h>
#include <string.h>
#include <strings.h>

#include "capkit/capkit.h"

/* Translates product ids to display names and the leading letters of a model code to a product id,
   both by lookup in constant tables. An entry's position here is its product id, so the order must
   not change and the ids in model_codes must agree with it: "MRL" gives 19, and entry 19 is
   "Morvane Merlin". */
static const char *const product_names[CAPKIT_PRODUCT_ID_COUNT] = {
    "Kestrel",
    "Kestrel VGA USB",
    "Kestrel VGA USB 2",
    "Kestrel DVI USB 2",
    "Kestrel DVI Pro",
    "Kestrel VGA Net",
    "Kestrel DVI Net",
    "Kestrel HD Net",
    "Kestrel SDI Net",
    "Kestrel DVI Pro 2",
    "Kestrel VGA USB 3",
    "Kestrel DVI USB 3",
    "Kestrel HDMI USB 3",
    "Kestrel SDI USB 3",
    "Kestrel DVI Pro LR",
    "Kestrel DVI Net 2",
    "Kestrel HD Net 2",
    "Kestrel Dual DVI Net",
    "Kestrel VGA Built-in",
    "Morvane Merlin",
    "Kestrel Video Built-in",
    "Morvane Harrier",
    "Kestrel HDMI Net",
    "Kestrel 4K USB 3",
    "Morvane Harrier Std",
    "Kestrel DVI Net Pro",
    "Morvane Harrier Gen2",
    "Kestrel HD Net Pro",
    "Kestrel SDI Net Pro",
    "Morvane Lanner",
    "Kestrel Dual HD Net",
    "Kestrel 4K Net",
    "Morvane Kite",
    "Morvane Saker",
    "Kestrel HDMI USB 3 Pro",
    "Kestrel SDI USB 3 Pro",
    "Kestrel 4K Net Pro",
    "Kestrel Dual SDI Net",
    "Kestrel Quad HD Net",
    "Kestrel HDMI Net 2",
    "Kestrel SDI Net 2",
    "Kestrel 4K USB 3 Pro",
    "Kestrel Dual 4K Net",
    "Kestrel Quad SDI Net",
};

/* An id past the table returns fallback untouched, so a caller that passes null must expect null
   back. */
const char *capkit_product_id_name(uint32_t product_id, const char *fallback)
{
    return product_id < CAPKIT_PRODUCT_ID_COUNT ? product_names[product_id] : fallback;
}

typedef struct ModelCode {
    const char *letters;
    uint32_t product_id;
} ModelCode;

static const ModelCode model_codes[] = {
    {"KVU", 1},  {"KVG", 2},  {"KDU", 3},  {"KDP", 4},  {"KVN", 5},  {"KDN", 6},  {"KHN", 7},
    {"KSN", 8},  {"KVX", 10}, {"KDX", 11}, {"KHX", 12}, {"KSX", 13}, {"VGA", 18}, {"MRL", 19},
    {"VID", 20}, {"HRR", 21}, {"HRS", 24}, {"HRG", 26}, {"LNR", 29}, {"KTE", 32}, {"SKR", 33},
};

/* The whole run of leading letters must equal an entry, in any case: "mrl123" gives 19, but
   "MRLX1" has four letters and gives 0. Null and codes that start with a digit give 0 too. */
uint32_t capkit_model_code_product_id(const char *model_code)
{
    if (!model_code)
        return 0;
    size_t letters = 0;
    /* The cast keeps bytes above 127 from reaching isalpha as negative values, for which it is
       undefined. */
    while (isalpha((unsigned char)model_code[letters]))
        letters++;
    for (size_t i = 0; i < sizeof(model_codes) / sizeof(model_codes[0]); i++)
        if (strlen(model_codes[i].letters) == letters && strncasecmp(model_code, model_codes[i].letters, letters) == 0)
            return model_codes[i].product_id;
    return 0;
}
