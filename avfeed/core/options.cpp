#include "core/options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <libshm.h>

#include "core/avfeed_log.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/parseutils.h>
}

namespace {

AvfeedOptions g_options;

const char* const k_rotation_names[4] = {"r0", "r90", "r180", "r270"};
const char* const k_hw_dec_names[3] = {"auto", "off", "on"};
const char k_shm_prefix[] = "shm://";

// Seen counters of the rows that may be given once.
enum SeenRow {
    SEEN_INPUT, SEEN_USER, SEEN_PASSWORD, SEEN_ROTATION, SEEN_AUDIO_SIZE, SEEN_VIDEO_SIZE, SEEN_INSTANCE,
    SEEN_CONSUMERS, SEEN_LCT, SEEN_VERBOSE, SEEN_SAMPLE_RATE, SEEN_CLOCK_OFFSET, SEEN_STIMEOUT,
    SEEN_REALTIME_OFFSET, SEEN_SKIP_FRAMES, SEEN_HW_DEC, SEEN_AUDIO_THRESHOLD, SEEN_OUTPUT, SEEN_COUNT
};
int g_seen[SEEN_COUNT];

// True when the option may be handled now; reports repetitions.
bool first_use(SeenRow row, const char* field)
{
    int n = ++g_seen[row];
    if (n == 1)
        return true;
    if (n == 2) {
        fprintf(stderr, "Only one %s can be specified\n", field);
        g_options.option_error = 1;
    } else if (row == SEEN_INPUT) {
        g_options.option_error = 1;
    }
    return false;
}

void store_text(char** target, const char* text)
{
    av_free(*target);
    *target = av_strdup(text);
}

int parse_counted(const char* arg, const char* field, unsigned lowest, unsigned highest, unsigned* out)
{
    unsigned value;
    if (!arg || sscanf(arg, "%u", &value) != 1) {
        fprintf(stderr, "Unable to parse value '%s' of field %s\n", arg ? arg : "", field);
        g_options.option_error = 1;
        return 0;
    }
    if (value < lowest || value > highest) {
        fprintf(stderr, "Value of %s can be from %u to %u\n", field, lowest, highest);
        g_options.option_error = 1;
        return 0;
    }
    *out = value;
    return 0;
}

void report_unsafe_name(const char* field, const char* text)
{
    fprintf(stderr, "Invalid %s '%s': a name must not be empty, '.' or '..' and must not contain '/'\n", field,
            text);
    g_options.option_error = 1;
}

// Options that store their argument's text: -i, -u, -p, -in.
struct TextOption {
    SeenRow seen;
    const char* field;
    char* AvfeedOptions::*target;
    bool name; // becomes a status-board path and the syslog identity
};

template <const TextOption& O>
int opt_text(const char* arg)
{
    if (!first_use(O.seen, O.field))
        return 0;
    if (O.name && !is_safe_name(arg)) {
        report_unsafe_name(O.field, arg);
        return 0;
    }
    store_text(&(g_options.*O.target), arg);
    return 0;
}

// Options that take one of a list of names or its index: -vr, -v, -hw_dec.
struct ListedOption {
    SeenRow seen;
    const char* field;
    const char* const* names;
    unsigned count;
    void (*store)(unsigned index);
};

template <const ListedOption& O>
int opt_listed(const char* arg)
{
    unsigned index;
    if (first_use(O.seen, O.field) && parse_listed_value(arg, O.field, &index, O.names, O.count) == 0)
        O.store(index);
    return 0;
}

// Options that take an unsigned number within a range.
struct CountedOption {
    SeenRow seen;
    const char* field;
    unsigned lowest;
    unsigned highest;
    unsigned AvfeedOptions::*target;
};

template <const CountedOption& O>
int opt_counted(const char* arg)
{
    if (first_use(O.seen, O.field))
        parse_counted(arg, O.field, O.lowest, O.highest, &(g_options.*O.target));
    return 0;
}

// Delays and offsets in milliseconds go into microsecond timestamp
// arithmetic: a day either way is far beyond any real use and keeps every sum
// of a timestamp and an offset representable.
constexpr long long k_max_offset_ms = 86400000;

// A signed number of milliseconds at the start of *text, as "%ld" reads it
// (leading blanks, then digits; what follows is left). 1 and the value in *ms,
// 0 when there is no number, -1 when it lies beyond a day either way.
int read_offset_ms(const char** text, int64_t* ms)
{
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(*text, &end, 10);
    if (end == *text)
        return 0;
    *text = end;
    if (errno == ERANGE || v < -k_max_offset_ms || v > k_max_offset_ms)
        return -1;
    *ms = v;
    return 1;
}

// Options read by a parser of their own, without a seen counter (a later use
// replaces the value): -vdelay, -adelay, -max_frame_size, -camera_resolution,
// -camera_fps. The parser stores the value and returns null, or returns why
// the value is refused ("" when it is simply not understood).
struct ParsedOption {
    const char* key;
    const char* (*parse)(const char* arg);
};

template <const ParsedOption& O>
int opt_parsed(const char* arg)
{
    const char* why = arg ? O.parse(arg) : "";
    if (!why)
        return 0;
    if (*why)
        log_message(AVF_LOG_ERR, "'%s' key got invalid parameter (%s): %s\n", O.key, arg, why);
    else
        log_message(AVF_LOG_ERR, "'%s' key got invalid parameter (%s)\n", O.key, arg ? arg : "");
    g_options.option_error = 1;
    return 0;
}

const char* const k_offset_range = "the value must be from -86400000 to 86400000 (ms)";

const char* parse_delay(const char* arg, int64_t* out)
{
    int64_t ms;
    const int r = read_offset_ms(&arg, &ms);
    if (r <= 0)
        return r == 0 ? "" : k_offset_range;
    *out = ms * 1000;
    return nullptr;
}

// -clock_offset, -realtime_offset: "min,max" in milliseconds, kept in the
// option's own unit (`scale` units a millisecond).
struct RangeOption {
    SeenRow seen;
    const char* field;
    int64_t scale;
    int64_t AvfeedOptions::*min;
    int64_t AvfeedOptions::*max;
};

template <const RangeOption& O>
int opt_range(const char* arg)
{
    if (!first_use(O.seen, O.field))
        return 0;
    const char* p = arg ? arg : "";
    int64_t lo = 0, hi = 0;
    int r = read_offset_ms(&p, &lo);
    if (r > 0) {
        if (*p == ',') {
            ++p;
            r = read_offset_ms(&p, &hi);
        } else {
            r = 0;
        }
    }
    if (r == 0)
        log_message(AVF_LOG_ERR, "invalid parameter (%s)\n", arg ? arg : "");
    else if (r < 0)
        log_message(AVF_LOG_ERR, "invalid parameter (%s): %s values must be from -86400000 to 86400000 (ms)\n", arg,
                    O.field);
    if (r <= 0) {
        g_options.option_error = 1;
        return 0;
    }
    g_options.*O.min = lo * O.scale;
    g_options.*O.max = hi * O.scale;
    return 0;
}

constexpr TextOption k_input{SEEN_INPUT, "frame source url", &AvfeedOptions::input_url, false};
constexpr TextOption k_user{SEEN_USER, "user_name", &AvfeedOptions::user_name, false};
constexpr TextOption k_password{SEEN_PASSWORD, "password", &AvfeedOptions::password, false};
constexpr TextOption k_instance{SEEN_INSTANCE, "instance_name", &AvfeedOptions::instance_name, true};

constexpr ListedOption k_rotation{SEEN_ROTATION, "video_rotation", k_rotation_names, 4,
                                  [](unsigned i) { g_options.video_rotation = i; }};
constexpr ListedOption k_verbose{SEEN_VERBOSE, "verbose_level", log_level_names, 9,
                                 [](unsigned i) { g_options.verbose_level = AvfeedLogLevel(i); }};
constexpr ListedOption k_hw_dec{SEEN_HW_DEC, "hw_dec", k_hw_dec_names, 3,
                                [](unsigned i) { g_options.hw_dec = int(i) - 1; }};

constexpr CountedOption k_audio_size{SEEN_AUDIO_SIZE, "avfd_audio_out_size", 1, 100, &AvfeedOptions::audio_out_size};
constexpr CountedOption k_video_size{SEEN_VIDEO_SIZE, "avfd_video_out_size", 2, 40, &AvfeedOptions::video_out_size};
constexpr CountedOption k_consumers{SEEN_CONSUMERS, "avfd_consumer_count", 1, 32, &AvfeedOptions::consumer_count};
constexpr CountedOption k_lct{SEEN_LCT, "timeout", 0, 60000, &AvfeedOptions::last_consumer_timeout};
constexpr CountedOption k_sample_rate{SEEN_SAMPLE_RATE, "avfd_audio_sample_rate", 1, 48000,
                                      &AvfeedOptions::audio_sample_rate};
constexpr CountedOption k_stimeout{SEEN_STIMEOUT, "stimeout", 0, 60000, &AvfeedOptions::stimeout};
constexpr CountedOption k_skip_frames{SEEN_SKIP_FRAMES, "skip_frames", 0, 60000, &AvfeedOptions::skip_frames};
constexpr CountedOption k_audio_threshold{SEEN_AUDIO_THRESHOLD, "shm_audio_threshold", 0, 1000000,
                                          &AvfeedOptions::audio_threshold};

constexpr RangeOption k_clock_offset{SEEN_CLOCK_OFFSET, "clock_offset", 1, &AvfeedOptions::clock_offset_min,
                                     &AvfeedOptions::clock_offset_max};
constexpr RangeOption k_realtime_offset{SEEN_REALTIME_OFFSET, "realtime_offset", 1000,
                                        &AvfeedOptions::realtime_offset_min, &AvfeedOptions::realtime_offset_max};

constexpr ParsedOption k_vdelay{"vdelay", [](const char* arg) { return parse_delay(arg, &g_options.video_delay); }};
constexpr ParsedOption k_adelay{"adelay", [](const char* arg) { return parse_delay(arg, &g_options.audio_delay); }};
constexpr ParsedOption k_max_frame_size{"max_frame_size", [](const char* arg) -> const char* {
    long w, h;
    if (sscanf(arg, "%ldx%ld", &w, &h) != 2)
        return "";
    g_options.max_frame_width = w;
    g_options.max_frame_height = h;
    return nullptr;
}};
constexpr ParsedOption k_camera_resolution{"camera_resolution", [](const char* arg) -> const char* {
    return av_parse_video_size(&g_options.camera_width, &g_options.camera_height, arg) >= 0 ? nullptr : "";
}};
constexpr ParsedOption k_camera_fps{"camera_fps", [](const char* arg) -> const char* {
    AVRational rate;
    if (av_parse_video_rate(&rate, arg) < 0)
        return "";
    g_options.camera_fps = rate;
    return nullptr;
}};

#define OPT_HANDLER(fn) {.func_arg = fn}
#define OPT_TARGET(field) {.dst_ptr = &g_options.field}

} // namespace

const OptionDef avfeed_options[] = {
    {"h", OPT_EXIT, OPT_HANDLER(print_usage), "show help", nullptr},
    {"i", OPT_HAS_ARG, OPT_HANDLER(opt_text<k_input>), "use 'net://'kestrelnet device 'id:'kestrel or '/dev/video'",
     "input_name"},
    {"u", OPT_HAS_ARG, OPT_HANDLER(opt_text<k_user>), "username for input (net://)kestrelnet device", "user_name"},
    {"p", OPT_HAS_ARG, OPT_HANDLER(opt_text<k_password>), "password for input (net://)kestrelnet device", "password"},
    {"vr", OPT_HAS_ARG, OPT_HANDLER(opt_listed<k_rotation>), "rotation of video (0=r0 (default), 1=r90, 2=r180, 3=r270)",
     "video_rotation"},
    {"as", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_audio_size>), "audio output queue size in 1/10sec intervals",
     "avfd_audio_out_size"},
    {"vs", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_video_size>), "video output queue size in frames of raw images",
     "avfd_video_out_size"},
    {"in", OPT_HAS_ARG, OPT_HANDLER(opt_text<k_instance>), "name of this instance", "instance_name"},
    {"cn", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_consumers>), "max number of consumers of output", "avfd_consumer_count"},
    {"lct", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_lct>),
     "last consumer timeout (reducing fps for frame grabber, decode-on-demand for rtsp) ", "timeout"},
    {"force-in-format", OPT_STRING | OPT_HAS_ARG, OPT_TARGET(force_in_format),
     "force input format usage (when using stream input like http/rtsp/file)", "<format>"},
    {"deinterlace", OPT_BOOL, OPT_TARGET(deinterlace), "perform deinterlacing of input signal", nullptr},
    {"vstd", OPT_BOOL, OPT_TARGET(log_stdout), "use stdout for logging", nullptr},
    {"v", OPT_HAS_ARG, OPT_HANDLER(opt_listed<k_verbose>), "verbose level 0...8", "verbose_level"},
    {"e", OPT_BOOL, OPT_TARGET(show_parameters), "start only for show parameters and exit", nullptr},
    {"ar", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_sample_rate>), "audio sample rate", "avfd_audio_sample_rate"},
    {"vdelay", OPT_HAS_ARG, OPT_HANDLER(opt_parsed<k_vdelay>), "delay for video (ms)", "<# ms>"},
    {"adelay", OPT_HAS_ARG, OPT_HANDLER(opt_parsed<k_adelay>), "delay for audio (ms)", "<# ms>"},
    {"rtsp_prefer_tcp", OPT_BOOL, OPT_TARGET(rtsp_prefer_tcp), "set preffered transport TCP for RTSP", nullptr},
    {"clock_offset", OPT_HAS_ARG, OPT_HANDLER(opt_range<k_clock_offset>), "Allowed RTSP source clock offset range min,max (ms)",
     "clock_offset"},
    {"stimeout", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_stimeout>), "RTSP socket timeout (ms)", "stimeout"},
    {"realtime_offset", OPT_HAS_ARG, OPT_HANDLER(opt_range<k_realtime_offset>),
     "Allowed packet realtime offsets min,max  (ms)", "<min,max>"},
    {"max_frame_size", OPT_HAS_ARG, OPT_HANDLER(opt_parsed<k_max_frame_size>), "Maximum allowed frame size", "<WxH>"},
    {"camera_resolution", OPT_HAS_ARG, OPT_HANDLER(opt_parsed<k_camera_resolution>), "Preferred web camera resolution",
     "<WxH>"},
    {"camera_fps", OPT_HAS_ARG, OPT_HANDLER(opt_parsed<k_camera_fps>), "Preferred web camera fps", "<fps>"},
    {"v4l2_ignore_device_ts", OPT_BOOL, OPT_TARGET(v4l2_ignore_device_ts), "Ignore timestamps for V4L2 device",
     nullptr},
    {"skip_frames", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_skip_frames>), "Skip first video frames count", "<frames>"},
    {"handle_empty_frames", OPT_BOOL, OPT_TARGET(handle_empty_frames), "Handle frames with size 0 as normal frames",
     nullptr},
    {"hw_dec", OPT_HAS_ARG, OPT_HANDLER(opt_listed<k_hw_dec>), "Use hardware accelerated decoder (on|off|auto)", "hw_dec"},
    {"audio_threshold", OPT_HAS_ARG, OPT_HANDLER(opt_counted<k_audio_threshold>), "Shared memory audio threshold",
     "<threshold>"},
    {"csc", OPT_BOOL, OPT_TARGET(clock_skew_compensation), "Clock sckew compensation", nullptr},
    {"enable_pg_detection", OPT_BOOL, OPT_TARGET(enable_pg_detection),
     "NDI specific. Enable NewTek pattern generator detection alghoritm", nullptr},
    {"dump_ndi_frame", OPT_BOOL, OPT_TARGET(dump_ndi_frame), "NDI specific. Dump each video, audio and metadata frames.",
     nullptr},
    {"", 0, {nullptr}, nullptr, nullptr},
};

const AvfeedOptions& options()
{
    return g_options;
}

bool is_safe_name(const char* name)
{
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strchr(name, '/') == nullptr;
}

void reset_options()
{
    av_freep(&g_options.input_url);
    av_freep(&g_options.user_name);
    av_freep(&g_options.password);
    av_freep(&g_options.instance_name);
    av_freep(&g_options.force_in_format);
    av_freep(&g_options.output_text);
    g_options = AvfeedOptions{};
    memset(g_seen, 0, sizeof g_seen);
}

int parse_listed_value(const char* text, const char* field, unsigned* index, const char* const* names,
                       unsigned count)
{
    char copy[128];
    if (!text)
        text = "";
    if (strlen(text) >= sizeof copy) {
        // Refused, not cut: a cut copy could name a different value.
        fprintf(stderr, "Argument %s has very long parameter '%s'\n", field, text);
        g_options.option_error = 1;
        return 1;
    }
    strcpy(copy, text);
    char* slash = strchr(copy, '/');
    if (slash)
        *slash = '\0';

    unsigned value;
    if (copy[0] >= '0' && copy[0] <= '9' && sscanf(copy, "%u", &value) == 1 && value < count) {
        *index = value;
        return 0;
    }
    for (unsigned i = 0; i < count; i++) {
        if (strcasecmp(copy, names[i]) == 0) {
            *index = i;
            return 0;
        }
    }
    fprintf(stderr, "%s can have value 1...%u or", field, count - 1);
    fflush(stderr);
    for (unsigned i = 0; i < count; i++)
        printf("%s%s", i == 0 ? " " : ",", names[i]);
    printf("\n");
    fflush(stdout);
    g_options.option_error = 1;
    return 1;
}

int set_output_channel(const char* text)
{
    if (!first_use(SEEN_OUTPUT, "output_name"))
        return 0;
    const size_t plen = sizeof k_shm_prefix - 1;
    if (strncasecmp(text, k_shm_prefix, plen) != 0) {
        fprintf(stderr, "Only shared memory can be in %s as output, f.e. %s%s\n", "avfeed", k_shm_prefix,
                "output_name");
        g_options.option_error = 1;
        return 0;
    }
    const char* name = text + plen;
    if (!*name) {
        fprintf(stderr, "Wrong %s as name of shared memory, there is no basename in '%s'\n", "output_name", text);
        g_options.option_error = 1;
        return 0;
    }
    if (!is_safe_name(name)) {
        report_unsafe_name("output_name", text);
        return 0;
    }
    if (strlen(name) > SHM_MAX_NAME_LENGTH) {
        fprintf(stderr, "Wrong %s as name of shared memory, '%s' is longer than %d characters\n", "output_name",
                text, SHM_MAX_NAME_LENGTH);
        g_options.option_error = 1;
        return 0;
    }
    store_text(&g_options.output_text, text);
    g_options.output_length = int(strlen(text));
    g_options.channel_name = g_options.output_text + plen;
    return 0;
}

void print_option_rows(const OptionDef* table, const char* title, unsigned mask, unsigned value)
{
    bool first = true;
    for (const OptionDef* row = table; row->name && row->name[0]; row++) {
        if ((row->flags & mask) != value)
            continue;
        if (first) {
            printf("%s", title);
            first = false;
        }
        char buf[64];
        if ((row->flags & OPT_HAS_ARG) && row->argname)
            snprintf(buf, sizeof buf, "%s %s", row->name, row->argname);
        else
            snprintf(buf, sizeof buf, "%s", row->name);
        printf("-%-17s  %s\n", buf, row->help);
    }
}

int print_usage(const char*)
{
    printf("usage: avfeed %s\nAudio and(or) Video source for one or several encworkers\n", "output_name");
    print_option_rows(avfeed_options, "Options:\n", 0, 0);
    printf("\n");
    return 0;
}

void parse_options(int argc, char** argv, const OptionDef* table, int (*positional)(const char* text))
{
    const char* program = argc > 0 ? argv[0] : "avfeed";
    bool recognise = true;
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (recognise && strcmp(word, "--") == 0) {
            recognise = false;
            continue;
        }
        if (!recognise || word[0] != '-' || word[1] == '\0') {
            if (positional)
                positional(word);
            continue;
        }
        const char* name = word + 1;
        const OptionDef* row = nullptr;
        const OptionDef* fallback = nullptr;
        for (const OptionDef* r = table; r->name && r->name[0]; r++) {
            if (strcmp(r->name, name) == 0) {
                row = r;
                break;
            }
            if (strcmp(r->name, "default") == 0)
                fallback = r;
        }
        if (!row)
            row = fallback;
        if (!row) {
            fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
            exit(1);
        }
        const char* arg = nullptr;
        if (row->flags & OPT_HAS_ARG) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: missing argument for option '%s'\n", program, word);
                exit(1);
            }
            arg = argv[++i];
        }

        if (row->flags & OPT_STRING) {
            char** target = static_cast<char**>(row->u.dst_ptr);
            av_free(*target);
            *target = av_strdup(arg ? arg : "");
        } else if (row->flags & OPT_BOOL) {
            *static_cast<int*>(row->u.dst_ptr) = 1;
        } else if (row->flags & (OPT_INT | OPT_INT64 | OPT_FLOAT)) {
            char* end = nullptr;
            double d = strtod(arg ? arg : "", &end);
            if (!arg || *end) {
                fprintf(stderr, "Expected number for %s but found: %s\n", row->name, arg ? arg : "");
                exit(1);
            }
            if (row->flags & OPT_INT) {
                if (d < INT_MIN || d > INT_MAX) {
                    fprintf(stderr, "The value for %s was %s which is not within %f - %f\n", row->name, arg,
                            double(INT_MIN), double(INT_MAX));
                    exit(1);
                }
                if (d != std::floor(d)) {
                    fprintf(stderr, "Expected int64 for %s but found %s\n", row->name, arg);
                    exit(1);
                }
                *static_cast<int*>(row->u.dst_ptr) = int(d);
            } else if (row->flags & OPT_INT64) {
                if (d != std::floor(d) || d < double(INT64_MIN) || d >= double(INT64_MAX)) {
                    fprintf(stderr, "Expected int64 for %s but found %s\n", row->name, arg);
                    exit(1);
                }
                *static_cast<int64_t*>(row->u.dst_ptr) = int64_t(d);
            } else {
                *static_cast<float*>(row->u.dst_ptr) = float(d);
            }
        } else if (row->flags & OPT_FUNC2) {
            if (row->u.func2_arg(name, arg) < 0) {
                fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
                exit(1);
            }
        } else if (row->u.func_arg) {
            row->u.func_arg(arg);
        }

        if (row->flags & OPT_EXIT)
            exit(0);
        recognise = true;
    }
}

void print_parameters()
{
    const AvfeedOptions& o = g_options;
    const char* unset = "not specified";
    printf("Parameters:\n");
    if (o.input_url)
        printf("Capture video from: %s\n", masked_url(o.input_url).c_str());
    printf("%s: %s\n", "user_name", o.user_name ? o.user_name : unset);
    // Neither the password nor its length is shown.
    printf("%s: %s\n", "password", o.password ? "********" : unset);
    printf("%s: %u=%s\n", "video_rotation", o.video_rotation, k_rotation_names[o.video_rotation & 3]);
    printf("%s: %u 1/10sec\n", "avfd_audio_out_size", o.audio_out_size);
    printf("%s: %u samples/sec\n", "avfd_audio_sample_rate", o.audio_sample_rate);
    printf("%s: %u frames\n", "avfd_video_out_size", o.video_out_size);
    printf("%s: %s\n", "instance_name", o.instance_name ? o.instance_name : unset);
    printf("%s: %u\n", "avfd_consumer_count", o.consumer_count);
    printf("%s: %u\n", "timeout", o.last_consumer_timeout);
    printf("%s: %u=%s\n", "verbose_level", unsigned(o.verbose_level), log_level_names[o.verbose_level]);
    printf("realtime offset: %ld .. %ld\n", long(o.realtime_offset_min), long(o.realtime_offset_max));
    fflush(stdout);
}
