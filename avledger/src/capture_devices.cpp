// Capture devices present: ALSA capture PCMs and frame grabbers in sysfs.
#include <sysinfo/audio_source.h>

#include "model_util.h"

#include <logger.h>

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace sysinfo {

namespace alsa {

namespace {

std::vector<DeviceInfo> gDevices;

const char kAltAnalog[] = " Alt Analog";

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size()
        && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct CtlCloser {
    void operator()(snd_ctl_t* ctl) const { snd_ctl_close(ctl); }
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

std::vector<DeviceInfo> loadCaptureDevices()
{
    std::vector<DeviceInfo> devices;
    std::unique_ptr<void, FreeDeleter> record(std::calloc(1, snd_pcm_info_sizeof()));
    if (!record)
        return devices;
    auto* info = static_cast<snd_pcm_info_t*>(record.get());

    int card = -1;
    while (snd_card_next(&card) >= 0 && card >= 0) {
        char name[32];
        std::snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t* raw = nullptr;
        if (snd_ctl_open(&raw, name, 0) < 0)
            continue;
        std::unique_ptr<snd_ctl_t, CtlCloser> ctl(raw);

        int device = -1;
        while (snd_ctl_pcm_next_device(ctl.get(), &device) >= 0 && device >= 0) {
            snd_pcm_info_set_device(info, static_cast<unsigned int>(device));
            snd_pcm_info_set_subdevice(info, 0);
            snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
            if (snd_ctl_pcm_info(ctl.get(), info) < 0)
                continue;
            if (snd_pcm_info_get_subdevices_count(info) != 1)
                continue;
            const char* id = snd_pcm_info_get_id(info);
            const char* pcmName = snd_pcm_info_get_name(info);
            DeviceInfo entry{card, device, id ? id : "", pcmName ? pcmName : ""};
            if (endsWith(entry.id, kAltAnalog))
                continue;
            devices.push_back(std::move(entry));
        }
    }
    return devices;
}

void updateCaptureDevices() { gDevices = loadCaptureDevices(); }

const std::vector<DeviceInfo>& getCaptureDevices() { return gDevices; }

} // namespace alsa

std::vector<std::string> ALSASource::getAllSources()
{
    alsa::updateCaptureDevices();
    std::vector<std::string> ids;
    for (const auto& dev : alsa::getCaptureDevices()) {
        if (dev.id.compare(0, 3, "HRR") == 0)
            ids.push_back(dev.id);
    }
    return ids;
}

namespace {

// The USB grabber driver's class first, then the capture-card module's.
const char* const dirs[] = {"/sys/class/kestrel", "/sys/class/merlin"};

// The first line of the entry's "id" file; empty when it is not a regular
// file or cannot be read.
std::string grabberId(const fs::path& entry)
{
    fs::path idFile = entry / "id";
    std::error_code ec;
    if (!fs::is_regular_file(idFile, ec))
        return {};
    std::ifstream in(idFile);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    return line;
}

// The grabber ids of one class, in listing order. Throws the file-system
// error when the listing or a status query fails.
void scanClass(const fs::path& dir, const detail::FullMatch* filter, std::vector<std::string>& ids)
{
    std::error_code listError;
    fs::directory_iterator it(dir, listError);
    if (listError)
        return; // class absent: its driver is not loaded
    for (const fs::directory_iterator end; it != end; it.increment(listError)) {
        const fs::path& path = it->path();
        std::error_code statError;
        fs::file_status st = fs::status(path, statError);
        if (statError && st.type() != fs::file_type::not_found)
            throw fs::filesystem_error("cannot query grabber entry", path, statError);
        if (st.type() != fs::file_type::directory)
            continue;
        if (path.filename().string().compare(0, 7, "kestrel") != 0)
            continue;
        std::string id = grabberId(path);
        if (id.empty())
            continue;
        if (!filter || filter->test(id) != detail::FullMatch::NoMatch)
            ids.push_back(id);
    }
    if (listError)
        throw fs::filesystem_error("cannot list grabber class", dir, listError);
}

} // namespace

std::vector<std::string> CapkitVideoSource::getAllSources(std::string filter)
{
    // A filter that cannot be compiled, or that is too complex for an id,
    // does not filter.
    std::unique_ptr<detail::FullMatch> match;
    if (!filter.empty())
        match.reset(new detail::FullMatch(filter));
    std::vector<std::string> ids;
    for (const char* dir : dirs) {
        std::vector<std::string> found;
        try {
            scanClass(dir, match.get(), found);
        } catch (const fs::filesystem_error& e) {
            logger::warning("grabber scan: skipping %s: %s", dir, e.what());
            continue;
        }
        ids.insert(ids.end(), found.begin(), found.end());
    }
    return ids;
}

} // namespace sysinfo
