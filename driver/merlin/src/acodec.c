/* Audio formats, the input kinds and lists, the codec object and the
 * dispatchers over a codec io's operation table. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/acodec.h>

/* Holds what the codecs share: the input lists of the variants, format comparison and choice, a
   default codec object, and dispatchers that call through a codec io's operation table. A codec
   made here owns its io, and acodec_default_free releases both. The dispatchers check the io and
   its type first; a missing operation gives an error or, for some, a fixed default. This table is
   indexed by input kind, not by an input's position in a codec's list. */
const char *const acodec_input_names[] = { "Line", "Balanced", "Microphone", "HDMI", "SDI", "Unbalanced" };

/* The count is taken from the array itself, so adding a kind needs no second edit. */
#define INPUT_LIST(sym, ...) \
    static const u32 sym##_kinds[] = { __VA_ARGS__ }; \
    const struct ainput_list sym = { ARRAY_SIZE(sym##_kinds), sym##_kinds }

/* Order matters, as the position is the input index: AINPUT_BALANCED is index 2 here but index 0
   in ainputs_tlv320_bi. */
INPUT_LIST(ainputs_tlv320, AINPUT_LINE, AINPUT_MICROPHONE, AINPUT_BALANCED);
INPUT_LIST(ainputs_tlv320_bi, AINPUT_BALANCED, AINPUT_UNBALANCED);
INPUT_LIST(ainputs_tlv320_nb, AINPUT_LINE, AINPUT_MICROPHONE);
INPUT_LIST(ainputs_tlv320_binb, AINPUT_LINE);
INPUT_LIST(ainputs_tlv320_ubo, AINPUT_UNBALANCED);
INPUT_LIST(ainputs_tlv320_bo, AINPUT_BALANCED);
INPUT_LIST(ainputs_adv761x, AINPUT_HDMI);
INPUT_LIST(ainputs_osprey, AINPUT_SDI);

/* ---- formats */

int aformat_equal(const struct aformat *a, const struct aformat *b)
{
    /* Also makes two NULL formats equal; a single NULL equals nothing. */
    if (a == b)
        return 1;
    if (!a || !b)
        return 0;
    return a->channels == b->channels && a->rate == b->rate && a->format == b->format;
}

/* Returns the index of the first match, or -1 when there is none or an argument is unusable. */
int aformat_find(const struct aformat *format, const struct aformat *list, int count)
{
    if (!format || !list || count < 1)
        return -1;
    for (int i = 0; i < count; i++)
        if (aformat_equal(format, &list[i]))
            return i;
    return -1;
}

/* The first entry of 2 channels, 48000 Hz, 16 bits; else the one closest
 * to it by score, the earliest on a tie. */
int aformat_pick_default(const struct aformat *list, int count)
{
    /* Starting at 0 means an entry that matches in nothing is not picked: several such entries
       give -1, while a single-entry list gives 0 whatever it holds. */
    int best = -1, best_score = 0;

    if (!list || count < 1)
        return -1;
    if (count == 1)
        return 0;
    for (int i = 0; i < count; i++) {
        const struct aformat *f = &list[i];
        /* Sample format outweighs rate, and rate outweighs channels: stereo 16-bit at 44100 scores
           1 + 3 = 4 and beats stereo 24-bit at 48000 with 1 + 2 = 3. */
        int score = (f->channels == 2) + (f->rate == 48000) * 2 + (f->format == AFORMAT_S16_LE) * 3;
        if (score == 6)
            return i;
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return best;
}

/* Code 7 gives 24, for example. Codes outside 1 to 18 give 0, so check the result before dividing
   by it. */
int aformat_bits_per_sample(u32 code)
{
    if (code >= 1 && code <= 2)
        return 8;
    if (code >= 3 && code <= 6)
        return 16;
    if (code >= 7 && code <= 10)
        return 24;
    if (code >= 11 && code <= 16)
        return 32;
    if (code >= 17 && code <= 18)
        return 64;
    return 0;
}

/* ---- codec objects */

const char *acodec_input_name(const struct acodec *codec, int index)
{
    u32 kind;
    if (!codec || !codec->inputs || index < 0 || index >= codec->input_count)
        return "<none>";
    kind = codec->inputs[index];
    /* The kind comes from the codec's list and is checked separately from the index, so a kind
       without a name cannot read past the table. */
    return kind < ARRAY_SIZE(acodec_input_names) ? acodec_input_names[kind] : "<none>";
}

void acodec_default_free(struct acodec *codec)
{
    if (!codec)
        return;
    /* The io goes first because its pointer lives in the codec. desc and the input kinds are
       borrowed and not freed. */
    acodec_io_free(codec->io);
    kfree(codec);
}

struct acodec *acodec_default_create(struct agrabber *grabber, const struct acodec_desc *desc,
                                     const struct ainput_list *inputs, struct acodec_io *io)
{
    struct acodec *codec = kzalloc(sizeof(*codec), GFP_KERNEL);
    /* On failure io is left untouched and still belongs to the caller; on success the codec owns
       it. */
    if (!codec)
        return NULL;
    codec->desc = desc;
    codec->io = io;
    codec->grabber = grabber;
    if (inputs) {
        codec->input_count = inputs->count;
        /* Only the pointer is kept, so the list must outlive the codec. Without a list, kzalloc
           leaves a count of 0. */
        codec->inputs = inputs->kinds;
    }
    codec->free = acodec_default_free;
    return codec;
}

/* Takes over io whatever the outcome: each failure path frees it, so the caller must not free it
   after a NULL return. desc and inputs come in the opposite order to acodec_default_create. */
struct acodec *acodec_default_create_locked(struct agrabber *grabber, struct acodec_io *io,
                                            const struct ainput_list *inputs, const struct acodec_desc *desc)
{
    struct acodec_io *locked;
    struct acodec *codec;

    if (!io)
        return NULL;
    locked = acodec_io_lock_create(grabber, io);
    if (!locked) {
        acodec_io_free(io);
        return NULL;
    }
    codec = acodec_default_create(grabber, desc, inputs, locked);
    if (!codec)
        acodec_io_free(locked); /* and io with it */
    return codec;
}

/* Takes the same arguments as the desc->get_formats operation that acodec_supports_format calls,
   and passes the io's result through unchanged. */
int acodec_get_formats_from_io(struct acodec *codec, struct aformat **list)
{
    if (!codec || !codec->io || !codec->io->type || !codec->io->type->get_formats)
        return -EFAULT;
    return codec->io->type->get_formats(codec->io, list);
}

int acodec_supports_format(struct acodec *codec, const struct aformat *format)
{
    struct aformat *list = NULL;
    int n, found;

    if (!codec || !codec->desc || !codec->desc->get_formats)
        return 0;
    n = codec->desc->get_formats(codec, &list);
    /* A failed query counts as not supported, and list is not freed on this path. */
    if (n < 0)
        return 0;
    found = aformat_find(format, list, n) >= 0;
    /* The list belongs to the caller of get_formats, so that operation must hand out memory kfree
       accepts. */
    kfree(list);
    return found;
}

/* ---- control-name lists */

int acodec_ids_count(const char *const *list)
{
    /* Lists end with a NULL entry, which is not counted; a NULL list counts as empty. */
    int n = 0;
    if (!list)
        return 0;
    while (list[n])
        n++;
    return n;
}

const char **acodec_ids_concat(const char *const *a, const char *const *b)
{
    int na = acodec_ids_count(a), nb = acodec_ids_count(b);
    /* The extra zeroed slot is the terminator: 2 and 3 names take 6 slots. The strings are shared
       with a and b, so they must outlive the new list. */
    const char **list = kcalloc((size_t)(na + nb + 1), sizeof(*list), GFP_KERNEL);

    if (!list)
        return NULL;
    for (int i = 0; i < na; i++)
        list[i] = a[i];
    for (int i = 0; i < nb; i++)
        list[na + i] = b[i];
    return list;
}

void acodec_ids_free(const char **list)
{
    /* Frees the array only, since the names belong to the source lists. */
    kfree(list);
}

/* ---- dispatchers */

static const struct acodec_io_type *type_of(const struct acodec_io *io)
{
    return io ? io->type : NULL;
}

const char *acodec_io_name(const struct acodec_io *io)
{
    const struct acodec_io_type *t = type_of(io);
    return t && t->name ? t->name : "";
}

int acodec_io_init(struct acodec_io *io)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t)
        return -EFAULT;
    /* An io without init needs no setup, which counts as success. */
    return t->init ? t->init(io) : 0;
}

int acodec_io_get_jack_state(struct acodec_io *io, int input)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t)
        return -EFAULT;
    return t->get_jack_state ? t->get_jack_state(io, input) : ACODEC_JACK_UNKNOWN;
}

int acodec_io_get_formats(struct acodec_io *io, struct aformat **list)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t || !t->get_formats)
        return -EFAULT;
    return t->get_formats(io, list);
}

int acodec_io_set_format(struct acodec_io *io, const struct aformat *format)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t || !t->set_format)
        return -EFAULT;
    return t->set_format(io, format);
}

int acodec_io_set_input(struct acodec_io *io, int index)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t)
        return -EFAULT;
    /* Without a selector the io has one fixed input, so choosing index 0 succeeds and any other is
       refused. */
    if (!t->set_input)
        return index == 0 ? 0 : -EINVAL;
    return t->set_input(io, index);
}

int acodec_io_set_volume(struct acodec_io *io, int channel, int value)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t)
        return -EFAULT;
    /* With no volume control, only 0 can be honoured. */
    if (!t->set_volume)
        return value == 0 ? 0 : -EINVAL;
    return t->set_volume(io, channel, value);
}

int acodec_io_set_mute(struct acodec_io *io, int channel, int on)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t)
        return -EFAULT;
    /* Likewise, unmuting succeeds but a mute that cannot be carried out is reported. */
    if (!t->set_mute)
        return on == 0 ? 0 : -EINVAL;
    return t->set_mute(io, channel, on);
}

int acodec_io_detect_mode(struct acodec_io *io, int input, struct amode *mode)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t || !t->detect_mode)
        return -EFAULT;
    return t->detect_mode(io, input, mode);
}

const char *const *acodec_io_control_ids(struct acodec_io *io)
{
    const struct acodec_io_type *t = type_of(io);
    /* NULL here works as an empty list for acodec_ids_count and acodec_ids_concat. */
    return t && t->control_ids ? t->control_ids(io) : NULL;
}

int acodec_io_control_info(struct acodec_io *io, int index, struct acodec_control_info *info)
{
    const struct acodec_io_type *t = type_of(io);
    /* Without the operation no index is valid, hence -EINVAL even for a NULL io, unlike the
       -EFAULT above. */
    if (!t || !t->control_info)
        return -EINVAL;
    return t->control_info(io, index, info);
}

int acodec_io_control_get(struct acodec_io *io, int index, u64 *value)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t || !t->control_get)
        return -EINVAL;
    return t->control_get(io, index, value);
}

int acodec_io_control_set(struct acodec_io *io, int index, u64 value)
{
    const struct acodec_io_type *t = type_of(io);
    if (!t || !t->control_set)
        return -EINVAL;
    return t->control_set(io, index, value);
}

void acodec_io_free(struct acodec_io *io)
{
    /* free is a member of the io itself, not of its type table, so this works without a type. NULL
       is accepted, which the cleanup paths may rely on. */
    if (io && io->free)
        io->free(io);
}
