/* Register banks with hooks. */
#include <ksim/hw/regbank.h>
#include <ksim/sim.h>

#include <stdio.h>
#include <stdlib.h>

/* Stores one value per table entry and finds entries by exact start offset. Init sorts the table's
   indexes, builds a direct lookup table when the offsets are small, and loads the power-on values.
   Driver reads and writes pass through checked and then a hook or the stored value; the model's
   get and set go straight to the stored value. Both sides resolve offsets with index_of, so they
   agree on which entry an offset means. */
static uint64_t width_mask(int width)
{
    /* Width 1 gives 0xFF. Width 8 needs its own case because shifting a 64-bit value by 64 is
       undefined in C. */
    return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
}

/* The name and the register table are kept by pointer, not copied, so they must outlive the bank. */
void ksim_regbank_init(struct ksim_regbank *bank, const char *name, const struct ksim_reg *regs, unsigned count,
                       void *ctx)
{
    bank->name = name;
    bank->regs = regs;
    bank->count = count;
    bank->ctx = ctx;
    /* An empty table still allocates one element, as calloc of zero may return NULL and would look
       like a failure. */
    bank->values = calloc(count ? count : 1, sizeof(*bank->values));
    bank->by_offset = calloc(count ? count : 1, sizeof(*bank->by_offset));
    if (!bank->values || !bank->by_offset)
        abort();
    /* Insertion sort, stable: of two registers at one offset the first in
     * the table is found, as a walk through it would. */
    for (unsigned i = 0; i < count; i++) {
        unsigned k = i;
        /* The strict comparison keeps equal offsets in table order: offsets 8, 4, 8 give the
           indexes 1, 0, 2. */
        while (k > 0 && regs[bank->by_offset[k - 1]].offset > regs[i].offset) {
            bank->by_offset[k] = bank->by_offset[k - 1];
            k--;
        }
        bank->by_offset[k] = i;
    }
    /* A bank of a few KB of registers also gets a table by offset, so the
     * GPIO reads of a bit-banged bus cost one load each. */
    bank->span = 0;
    bank->at = NULL;
    /* The table stores index + 1 in 16 bits, hence the limit on count. The last sorted entry has
       the highest offset, which sets the table's size. */
    if (count && count < 0xffff && regs[bank->by_offset[count - 1]].offset < 16384) {
        bank->span = regs[bank->by_offset[count - 1]].offset + 1;
        bank->at = calloc(bank->span, sizeof(*bank->at));
        if (!bank->at)
            abort();
        for (unsigned i = count; i-- > 0;)
            bank->at[regs[i].offset] = (uint16_t)(i + 1); /* downwards: of equal offsets the first wins */
    }
    ksim_regbank_reset(bank);
}

void ksim_regbank_destroy(struct ksim_regbank *bank)
{
    free(bank->values);
    free(bank->by_offset);
    free(bank->at);
    bank->values = NULL;
    bank->by_offset = NULL;
    bank->at = NULL;
}

/* Hooks are not called, so state that a model keeps outside the bank has to be reset by the model. */
void ksim_regbank_reset(struct ksim_regbank *bank)
{
    for (unsigned i = 0; i < bank->count; i++)
        bank->values[i] = bank->regs[i].reset & width_mask(bank->regs[i].width);
}

/* Every access looks its register up: in the table, or by bisection. */
static int index_of(const struct ksim_regbank *bank, uint64_t offset)
{
    /* An empty slot holds 0 and so becomes -1. An offset in the middle of a wider register is
       empty too. */
    if (bank->at)
        return offset < bank->span ? (int)bank->at[offset] - 1 : -1;
    unsigned lo = 0, hi = bank->count;
    /* Ends at the first sorted position whose offset is not below the wanted one. With the stable
       sort that is the earliest of equal entries, matching the direct table. */
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        if (bank->regs[bank->by_offset[mid]].offset < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < bank->count && bank->regs[bank->by_offset[lo]].offset == offset)
        return (int)bank->by_offset[lo];
    return -1;
}

const struct ksim_reg *ksim_regbank_find(const struct ksim_regbank *bank, uint64_t offset)
{
    int i = index_of(bank, offset);
    return i < 0 ? NULL : &bank->regs[i];
}

/* Reports at most one fault, in the order missing register, wrong width, refused direction. NULL
   tells the caller that the fault has been reported. */
static const struct ksim_reg *checked(struct ksim_regbank *bank, uint64_t offset, int width, int write)
{
    const struct ksim_reg *reg = ksim_regbank_find(bank, offset);
    if (!reg) {
        ksim_model_fault("%s: %s of %d bytes at %#llx, where there is no register", bank->name,
                         write ? "write" : "read", width, (unsigned long long)offset);
        return NULL;
    }
    if (reg->width != width) {
        ksim_model_fault("%s: %d-byte %s of the %d-byte register %s", bank->name, width, write ? "write" : "read",
                         reg->width, reg->name);
        return NULL;
    }
    if ((write && (reg->flags & KSIM_REG_RO)) || (!write && (reg->flags & KSIM_REG_WO))) {
        ksim_model_fault("%s: %s of the %s register %s", bank->name, write ? "write" : "read",
                         write ? "read-only" : "write-only", reg->name);
        return NULL;
    }
    return reg;
}

uint64_t ksim_regbank_read(struct ksim_regbank *bank, uint64_t offset, int width)
{
    const struct ksim_reg *reg = checked(bank, offset, width, 0);
    if (!reg)
        return width_mask(width);
    if (reg->read)
        return reg->read(bank, reg) & width_mask(width);
    /* The lookup returns a pointer into regs, so the difference is the index of the stored value. */
    return bank->values[reg - bank->regs];
}

void ksim_regbank_write(struct ksim_regbank *bank, uint64_t offset, int width, uint64_t value)
{
    const struct ksim_reg *reg = checked(bank, offset, width, 1);
    if (!reg)
        return;
    value &= width_mask(width);
    /* A write hook replaces the default storing altogether, W1C included. Without one, writing
       0x05 to a W1C register holding 0x0F leaves 0x0A. */
    if (reg->write)
        reg->write(bank, reg, value);
    else if (reg->flags & KSIM_REG_W1C)
        bank->values[reg - bank->regs] &= ~value;
    else
        bank->values[reg - bank->regs] = value;
}

static int model_index(const struct ksim_regbank *bank, uint32_t offset)
{
    int i = index_of(bank, offset);
    if (i < 0) {
        fprintf(stderr, "ksim: %s has no register at %#x\n", bank->name, offset);
        abort();
    }
    return i;
}

uint64_t ksim_regbank_get(const struct ksim_regbank *bank, uint32_t offset)
{
    return bank->values[model_index(bank, offset)];
}

/* The access flags are not consulted, so a model can update a register that is read-only to the
   driver. Bits beyond the width are cut: 0x1FF in a one-byte register is stored as 0xFF. */
void ksim_regbank_set(struct ksim_regbank *bank, uint32_t offset, uint64_t value)
{
    int i = model_index(bank, offset);
    bank->values[i] = value & width_mask(bank->regs[i].width);
}
