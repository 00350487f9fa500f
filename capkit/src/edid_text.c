/* EDID bytes as text: a three-line header and rows of 16 hex bytes, in one
 * of three layouts (128 bytes with short or long row prefixes, 256 bytes
 * with long ones). The writer picks the layout by the byte count; the reader
 * finds it from the file's line count and its header lines. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capkit/capkit.h"

#define EDID_LAYOUTS 3
#define EDID_MAX_BYTES 256
#define EDID_ROW_BYTES 16
#define EDID_HEADER_LINES 3
/* Header lines are kept up to this many characters; a longer one matches none. */
#define EDID_HEADER_MAX 59
/* Longer than any layout's row, so an overlong row is seen as such. */
#define EDID_LINE_MAX 64

typedef struct EdidLayout {
    const char *header[EDID_HEADER_LINES];
    int prefix_digits; /* hex digits of the row's offset */
    int rows;
    int line_length;
} EdidLayout;

static const EdidLayout layouts[EDID_LAYOUTS] = {
    {{"EDID BYTES:", "0x   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
      "    ------------------------------------------------"},
     2, 8, 52},
    {{"EDID BYTES:", "0x     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
      "      ------------------------------------------------"},
     4, 8, 54},
    {{"EDID BYTES:", "0x     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
      "      ------------------------------------------------"},
     4, 16, 54},
};

static int row_prefix(char *out, size_t size, const EdidLayout *layout, int row)
{
    return snprintf(out, size, "%0*X |", layout->prefix_digits, (unsigned)row * EDID_ROW_BYTES);
}

bool capkit_edid_write_text(void *sink, CapkitTextWriteFunc write, const uint8_t *bytes, uint32_t count)
{
    if (count > EDID_MAX_BYTES)
        return true;
    if (!write || (count > 0 && !bytes))
        return false;
    const EdidLayout *layout = &layouts[count <= 128 ? 0 : 2];
    char line[EDID_LINE_MAX + 2];
    for (int i = 0; i < EDID_HEADER_LINES; i++) {
        snprintf(line, sizeof(line), "%s\n", layout->header[i]);
        if (write(line, sink) == -1)
            return false;
    }
    for (int row = 0; row < layout->rows; row++) {
        int pos = row_prefix(line, sizeof(line), layout, row);
        for (int i = 0; i < EDID_ROW_BYTES; i++) {
            uint32_t at = (uint32_t)row * EDID_ROW_BYTES + (uint32_t)i;
            pos += snprintf(line + pos, sizeof(line) - (size_t)pos, " %02X", at < count ? bytes[at] : 0xFFu);
        }
        snprintf(line + pos, sizeof(line) - (size_t)pos, "\n");
        if (write(line, sink) == -1)
            return false;
    }
    return true;
}

bool capkit_edid_write_text_128(void *sink, CapkitTextWriteFunc write, const uint8_t *bytes)
{
    return capkit_edid_write_text(sink, write, bytes, 128);
}

static int write_to_file(const char *text, void *sink)
{
    return fputs(text, (FILE *)sink) == EOF ? -1 : 0;
}

bool capkit_edid_print(FILE *file, const uint8_t *bytes, uint32_t count)
{
    if (!file)
        return false;
    return capkit_edid_write_text(file, write_to_file, bytes, count);
}

bool capkit_edid_print_128(FILE *file, const uint8_t *bytes)
{
    return capkit_edid_print(file, bytes, 128);
}

/* One line without its trailing CR and LF, keeping at most max characters;
 * false at the end of the file or when the line was longer than max. */
static bool read_line(FILE *file, char *out, size_t max)
{
    size_t n = 0;
    bool any = false, overlong = false;
    int c;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < max)
            out[n++] = (char)c;
        else
            overlong = true;
    }
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n'))
        n--;
    out[n] = '\0';
    return any && !overlong;
}

static bool parse_row(const char *line, const EdidLayout *layout, int row, uint8_t *out)
{
    char prefix[16];
    int plen = row_prefix(prefix, sizeof(prefix), layout, row);
    if ((int)strlen(line) != layout->line_length || strncmp(line, prefix, (size_t)plen) != 0)
        return false;
    const char *p = line + plen;
    for (int i = 0; i < EDID_ROW_BYTES; i++, p += 3) {
        if (p[0] != ' ' || !isxdigit((unsigned char)p[1]) || !isxdigit((unsigned char)p[2]))
            return false;
        char hex[3] = {p[1], p[2], '\0'};
        out[i] = (uint8_t)strtoul(hex, NULL, 16);
    }
    return true;
}

int capkit_edid_read_text(FILE *file, uint8_t *bytes, int last_layout)
{
    if (!file || !bytes || (last_layout != 1 && last_layout != 3))
        return 0;
    /* The whole file counts, wherever the caller left it. */
    if (fseek(file, 0, SEEK_SET) != 0)
        return 0;
    long lines = 0;
    int c;
    while ((c = getc(file)) != EOF)
        if (c == '\n')
            lines++;
    if (ferror(file) || fseek(file, 0, SEEK_SET) != 0)
        return 0;
    clearerr(file);

    /* Candidates: layouts up to the last one whose row count fits the file. */
    bool candidate[EDID_LAYOUTS] = {false};
    int candidates = 0;
    for (int i = 0; i < last_layout; i++)
        if (layouts[i].rows == lines - EDID_HEADER_LINES) {
            candidate[i] = true;
            candidates++;
        }
    char line[EDID_LINE_MAX + 1];
    for (int h = 0; h < EDID_HEADER_LINES; h++) {
        if (!read_line(file, line, EDID_HEADER_MAX))
            return 0;
        for (int i = 0; i < EDID_LAYOUTS; i++)
            if (candidate[i] && strcmp(line, layouts[i].header[h]) != 0) {
                candidate[i] = false;
                candidates--;
            }
        if (candidates == 0)
            return 0;
    }
    /* Layouts of one row count never share all three header lines, so one
     * candidate is left. */
    const EdidLayout *layout = NULL;
    for (int i = 0; i < EDID_LAYOUTS && !layout; i++)
        if (candidate[i])
            layout = &layouts[i];

    uint8_t parsed[EDID_MAX_BYTES];
    for (int row = 0; row < layout->rows; row++)
        if (!read_line(file, line, EDID_LINE_MAX) || !parse_row(line, layout, row, parsed + row * EDID_ROW_BYTES))
            return 0;
    int total = layout->rows * EDID_ROW_BYTES;
    memcpy(bytes, parsed, (size_t)total);
    return total;
}

bool capkit_edid_read_text_128(FILE *file, uint8_t *bytes)
{
    return capkit_edid_read_text(file, bytes, 1) == 128;
}

int capkit_edid_read_text_any(FILE *file, uint8_t *bytes)
{
    return capkit_edid_read_text(file, bytes, 3);
}
