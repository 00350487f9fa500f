// Per-frame cost of blending a 1920x1080 YUVA420P overlay onto a 1080p
// YUV420P picture and drawing a caption, with libmediacraft and with
// FFmpeg's overlay and drawtext filters, in one run. Every path starts each
// frame from a fresh copy of the background (FFmpeg copies the shared input
// frame before writing into it; we copy it ourselves).
//
//   mediacraft_overlay_bench [FRAMES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/drawutils.h>
#include <mmffmpeg/freetypetextrenderer.h>
#include <mmffmpeg/picture.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

using namespace mmffmpeg;
using detail::FFPtr;

namespace {

const int kWidth = 1920, kHeight = 1080;
const char kCaption[] = "Morvane channel 1  1080p50  12:34:56";
const int kFontSize = 48;
const point_t kCaptionAt{96, 960};

// A busy background and an overlay that is transparent at the top, opaque in
// a band and ramps in between, as lower thirds and logos are.
void makePictures(Picture& background, Picture& overlay)
{
    background = Picture(rect_size_t{kWidth, kHeight}, AV_PIX_FMT_YUV420P);
    overlay = Picture(rect_size_t{kWidth, kHeight}, AV_PIX_FMT_YUVA420P);
    for (int p = 0; p < 3; ++p) {
        // In 4:2:0 the two chroma planes have half the width and half the height of luma.
        const int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows are addressed through the line size, which may be larger than the visible
                // width. The cast wraps at 256, which gives a repeating gradient instead of a flat
                // area.
                background.getPlanes()[p][y * background.getLinesize()[p] + x]
                    = uint8_t(x * 3 + y * (p + 1));
                overlay.getPlanes()[p][y * overlay.getLinesize()[p] + x] = uint8_t(255 - x - y * p);
            }
    }
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Rows 0 to 539 are transparent, rows 540 to 809 ramp from left to right and rows from
            // 810 on are opaque. In the ramp, x = 960 gives 960 * 255 / 1920 = 127.
            int a = y < kHeight / 2 ? 0 : y < kHeight * 3 / 4 ? (x * 255) / kWidth : 255;
            overlay.getPlanes()[3][y * overlay.getLinesize()[3] + x] = uint8_t(a);
        }
}

FFPtr<AVFrame> toFrame(const Picture& picture)
{
    FFPtr<AVFrame> frame(av_frame_alloc());
    picture.fillAVFrame(frame.get());
    return frame;
}

// The graph owns the filter contexts, so freeing it releases them too and the other pointers must
// not be freed or used afterwards. The destructor also cleans up when buildGraph() throws halfway.
struct Graph {
    AVFilterGraph* graph = nullptr;
    AVFilterContext* main = nullptr;
    AVFilterContext* overlay = nullptr;
    AVFilterContext* sink = nullptr;
    ~Graph() { avfilter_graph_free(&graph); }
};

// FFmpeg calls report errors as negative values; this turns them into an exception that main()
// prints.
void check(int result, const char* what)
{
    if (result < 0)
        throw std::runtime_error(what);
}

AVFilterContext* addSource(Graph& g, const char* name, AVPixelFormat format)
{
    char args[160];
    // A time base of 1/25 makes one pts step one frame, matching the loop counter used as pts in
    // runFFmpeg().
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%s:time_base=1/25:pixel_aspect=1/1",
             kWidth, kHeight, av_get_pix_fmt_name(format));
    AVFilterContext* context = nullptr;
    check(avfilter_graph_create_filter(&context, avfilter_get_by_name("buffer"), name, args,
                                       nullptr, g.graph),
          "buffer source");
    return context;
}

// "main" (and "ovl" when the chain overlays) into `chain`, then "out".
void buildGraph(Graph& g, const std::string& chain, bool withOverlay, int threads)
{
    g.graph = avfilter_graph_alloc();
    // Has to be set before filters are added to the graph. 0 lets FFmpeg choose the number of
    // threads.
    g.graph->nb_threads = threads;
    g.main = addSource(g, "main", AV_PIX_FMT_YUV420P);
    if (withOverlay)
        g.overlay = addSource(g, "ovl", AV_PIX_FMT_YUVA420P);
    check(avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                       nullptr, g.graph),
          "buffer sink");
    // The names are seen from outside the chain: our sources are the open outputs that feed its
    // [main] and [ovl] labels, and the sink is the open input that takes its result.
    AVFilterInOut* outputs = avfilter_inout_alloc();
    outputs->name = av_strdup("main");
    outputs->filter_ctx = g.main;
    if (withOverlay) {
        outputs->next = avfilter_inout_alloc();
        outputs->next->name = av_strdup("ovl");
        outputs->next->filter_ctx = g.overlay;
    }
    AVFilterInOut* inputs = avfilter_inout_alloc();
    // The chains leave their last output unlabelled, and the parser treats such an output as
    // "out", so this name must stay as it is.
    inputs->name = av_strdup("out");
    inputs->filter_ctx = g.sink;
    int parsed = avfilter_graph_parse_ptr(g.graph, chain.c_str(), &inputs, &outputs, nullptr);
    // The parser leaves in these lists whatever it did not link. They are freed before its result
    // is checked, so a chain that fails to parse does not leak them.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    check(parsed, "filter chain");
    check(avfilter_graph_config(g.graph, nullptr), "graph configuration");
}

double secondsOf(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Frames through FFmpeg; returns the seconds and keeps the last output.
double runFFmpeg(const std::string& chain, bool withOverlay, int threads, int frames,
                 const Picture& background, const Picture& overlay, Picture* last)
{
    Graph g;
    buildGraph(g, chain, withOverlay, threads);
    FFPtr<AVFrame> main = toFrame(background), ovl = toFrame(overlay), out(av_frame_alloc());
    int received = 0;
    // Takes every frame the sink has ready. A negative result means that more input is needed or
    // the stream has ended, and both simply stop the loop.
    auto drain = [&] {
        while (av_buffersink_get_frame(g.sink, out.get()) >= 0) {
            ++received;
            // `received` is already counted up, so with 200 frames this matches the 200th. If
            // fewer arrive, `last` is left untouched.
            if (received == frames && last)
                *last = Picture(out.get());
            // The same AVFrame is reused for the next fetch, so its references must be dropped
            // first or the buffers would leak.
            av_frame_unref(out.get());
        }
    };
    double seconds = secondsOf([&] {
        for (int i = 0; i < frames; ++i) {
            main->pts = i;
            // KEEP_REF leaves our reference in place, so the same picture can be pushed again in
            // the next round. Without it the source would take the reference over and leave `main`
            // empty after the first push.
            check(av_buffersrc_add_frame_flags(g.main, main.get(), AV_BUFFERSRC_FLAG_KEEP_REF),
                  "push");
            if (withOverlay) {
                // Both inputs carry the same pts, so the overlay filter pairs picture i with
                // overlay i.
                ovl->pts = i;
                check(
                    av_buffersrc_add_frame_flags(g.overlay, ovl.get(), AV_BUFFERSRC_FLAG_KEEP_REF),
                    "push");
            }
            drain();
        }
        // A null frame marks the end of the stream. Filters may hold frames back until they see
        // it, so a last drain is needed to get the full count, and it belongs in the measured
        // time.
        check(av_buffersrc_add_frame(g.main, nullptr), "end of stream");
        if (withOverlay)
            check(av_buffersrc_add_frame(g.overlay, nullptr), "end of stream");
        drain();
    });
    // The time is still returned, and row() divides it by the requested count, so this note tells
    // the reader that the figures cover fewer frames.
    if (received != frames)
        fprintf(stderr, "  (%s: %d frames out of %d)\n", chain.c_str(), received, frames);
    return seconds;
}

// With `blend` and `text` both false only the background copy is timed, which gives the baseline
// row.
double runOurs(bool blend, bool text, int frames, const Picture& background, const Picture& overlay,
               FreeTypeTextRenderer& renderer, Picture* last)
{
    // Allocated once, outside the timed part. It has the size and format of the background, so one
    // memcpy() of the whole buffer restores every plane.
    Picture work(background.size(), background.format());
    const size_t bytes = size_t(background.getVideoBufferSize());
    double seconds = secondsOf([&] {
        for (int i = 0; i < frames; ++i) {
            // Needed in each round: otherwise the overlay would be blended onto the previous
            // result, and the picture kept at the end would depend on the number of frames.
            std::memcpy(work.data()->data(), background.data()->data(), bytes);
            if (blend)
                DrawUtils::compose(work, overlay, point_t{0, 0});
            if (text)
                renderer.drawTo(work, kCaption, kCaptionAt);
        }
    });
    if (last)
        *last = work;
    return seconds;
}

// Largest absolute difference between two samples at the same place. `width` and `height` are
// those of the plane, so chroma needs the halved values. Each picture is indexed by its own line
// size, as the two may differ.
int maxDifference(const Picture& a, const Picture& b, int plane, int width, int height)
{
    int worst = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            worst = std::max(worst,
                             std::abs(a.getPlanes()[plane][y * a.getLinesize()[plane] + x]
                                      - b.getPlanes()[plane][y * b.getLinesize()[plane] + x]));
    return worst;
}

void row(const char* what, double seconds, int frames)
{
    // For example, 0.5 seconds for 200 frames prints 2.500 ms/frame and 400.0 frames/s.
    printf("  %-44s %8.3f ms/frame %8.1f frames/s\n", what, 1000.0 * seconds / frames,
           frames / seconds);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi() gives 0 for text that is not a number, and the lower bound turns that or a negative
    // count into 1, so no row divides by zero.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    try {
        Picture background, overlay;
        makePictures(background, overlay);
        // The same font file and size go into the drawtext options below, and white on opaque
        // black matches its fontcolor and boxcolor, so both sides draw a comparable caption.
        FreeTypeTextRenderer renderer(MC_FONT, kFontSize);
        renderer.setFontColor(Color(255, 255, 255, 255));
        renderer.setBackgroundColor(Color(0, 0, 0, 255));

        // The caption's colons escaped for the filter's options, the whole
        // quoted for the graph.
        std::string caption;
        // A bare colon would end the text option, so "12:34:56" becomes "12\:34\:56".
        for (const char* c = kCaption; *c; ++c)
            caption += *c == ':' ? std::string("\\:") : std::string(1, *c);
        char drawtext[512];
        snprintf(drawtext, sizeof drawtext,
                 "drawtext=fontfile=%s:text='%s':fontsize=%d:fontcolor=white:box=1:boxcolor=black:"
                 "boxborderw=0:x=%d:y=%d",
                 MC_FONT, caption.c_str(), kFontSize, kCaptionAt.x, kCaptionAt.y);
        // The first label is the picture underneath and the second the one laid on top.
        // format=yuv420 keeps the blending in 4:2:0, the format our own path works in.
        const std::string overlayChain = "[main][ovl]overlay=0:0:format=yuv420";
        const std::string textChain = std::string("[main]") + drawtext;
        // The comma feeds the overlay's output straight into drawtext, so the second filter needs
        // no [main] label here.
        const std::string bothChain = overlayChain + "," + drawtext;
        // hardware_concurrency() may return 0 when the count is unknown. The number only labels
        // the rows; the threaded runs pass 0 and leave the choice to FFmpeg.
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));

        printf(
            "1920x1080 YUVA420P overlay onto 1080p YUV420P, caption \"%s\" at %d px, %d frames\n",
            kCaption, kFontSize, frames);
        // Filled only by our blend run and the single-threaded FFmpeg one, which are then
        // compared.
        Picture ours, theirs;
        // Every later row includes such a copy, so this time is the part that is not blending or
        // drawing.
        row("copy of the background alone (in every row below)",
            runOurs(false, false, frames, background, overlay, renderer, nullptr), frames);
        printf("blend\n");
        row("libmediacraft DrawUtils::compose",
            runOurs(true, false, frames, background, overlay, renderer, &ours), frames);
        row("FFmpeg overlay (1 thread)",
            runFFmpeg(overlayChain, true, 1, frames, background, overlay, &theirs), frames);
        row(("FFmpeg overlay (" + std::to_string(cores) + " threads)").c_str(),
            runFFmpeg(overlayChain, true, 0, frames, background, overlay, nullptr), frames);
        // `theirs` stays empty when FFmpeg delivered fewer frames than asked, and then there is
        // nothing to compare.
        if (!theirs.empty())
            printf("  largest difference to FFmpeg: luma %d, chroma %d\n",
                   maxDifference(ours, theirs, 0, kWidth, kHeight),
                   std::max(maxDifference(ours, theirs, 1, kWidth / 2, kHeight / 2),
                            maxDifference(ours, theirs, 2, kWidth / 2, kHeight / 2)));
        printf("text\n");
        row("libmediacraft FreeTypeTextRenderer::drawTo",
            runOurs(false, true, frames, background, overlay, renderer, nullptr), frames);
        row("FFmpeg drawtext (1 thread)",
            runFFmpeg(textChain, false, 1, frames, background, overlay, nullptr), frames);
        printf("blend and text\n");
        row("libmediacraft", runOurs(true, true, frames, background, overlay, renderer, nullptr),
            frames);
        row("FFmpeg overlay,drawtext (1 thread)",
            runFFmpeg(bothChain, true, 1, frames, background, overlay, nullptr), frames);
        row(("FFmpeg overlay,drawtext (" + std::to_string(cores) + " threads)").c_str(),
            runFFmpeg(bothChain, true, 0, frames, background, overlay, nullptr), frames);
    } catch (const std::exception& e) {
        // Rows printed before the failure stay on stdout; the error goes to stderr and the exit
        // status is 1.
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
