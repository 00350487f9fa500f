/*
 * Runs one recording thread that moves packets from the inputs into a file and changes to a new
 * file when asked to, or when a limit, a removed file or a newly live input calls for it. Other
 * threads steer it through atomic flags and the shared wakeup, while list_lock_ guards the input
 * lists. start() launches run(), which waits for inputs and then repeats step(): scan the inputs,
 * decide on a file change, write. stop() lets the thread drain the inputs, joins it and only then
 * closes the file.
 */
#include "streamrecorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <logger.h>
#include <sysinfo.h>

namespace {

// The thread calls into FFmpeg's muxers (header, trailer): give it room.
const size_t kRecordingStack = 1024 * 1024;
// Inputs wake the recording thread when they have news; this bound only
// serves inputs that wake no one.
const int64_t kIdleWaitUs = 250000;

} // namespace

void PacketsStat::onPacket(const Packet& packet)
{
    const unsigned i = packet.streamIndex();
    const int64_t s = packet.size();
    auto cur = current_.find(i);
    // A key frame starts a new group, so the sum restarts with it: 100 (key), 20 and 30 make 150,
    // and a next key frame of 120 brings it back to 120 while the maximum stays 150.
    if (packet.isKeyFrame() || cur == current_.end())
        current_[i] = s;
    else
        cur->second += s;

    auto max = maxima_.find(i);
    if (max == maxima_.end()) {
        maxima_[i] = current_[i];
    } else if (current_[i] > max->second) {
        max->second = current_[i];
        total_ = 0;
        for (const auto& m : maxima_)
            total_ += m.second;
    }
}

void PacketsStat::reset()
{
    current_.clear();
    maxima_.clear();
    total_ = 0;
}

// ---------------------------------------------------------------------------

StreamRecorder::StreamRecorder() : stats_(new PacketsStat), wakeup_(std::make_shared<Wakeup>()) {}

StreamRecorder::~StreamRecorder()
{
    // Also needed when the thread has ended by itself: thread_started_ stays true until stop() has
    // joined it.
    if (thread_started_)
        stop();
    // RecordingFile holds the CMS data by reference, and cms_data_, declared after file_, would be
    // destroyed before it.
    file_.reset();
}

void StreamRecorder::addInput(const std::string& url) { addInput(std::make_shared<InputStream>(url)); }

void StreamRecorder::addInput(std::shared_ptr<IInputStream> input)
{
    // Set before the input is listed, so its first news can already wake the recording thread.
    input->setWakeup(wakeup_);
    SimpleMutexLock hold(list_lock_);
    all_.push_back(input);
    // Every input begins as dead; scanInputs() moves it to alive_ once it reports itself alive.
    dead_.push_back(input);
}

void StreamRecorder::setWait(int32_t seconds)
{
    wait_ = seconds;
    // Zero or less means no waiting: recording starts with the first live input.
    wait_enabled_ = seconds > 0;
}

void StreamRecorder::setOutputDir(const std::string& dir)
{
    output_dir_ = dir;
    // The folder is only used when a file is named, so a running recorder has to change files for
    // it to take effect.
    reset();
}

void StreamRecorder::setFilePrefix(const std::string& prefix)
{
    prefix_ = prefix;
    reset();
}

void StreamRecorder::setFormat(const std::string& format, const std::string& extension)
{
    format_ = format;
    extension_ = extension;
    reset();
}

void StreamRecorder::setCmsData(const std::string& path)
{
    // The file is handed over to us: read it, then remove it, but only if the
    // name still is the regular file we read (never a link or a swapped file).
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            logger::warning("CMS metadata file %s is a symbolic link, ignored", path.c_str());
        return;
    }
    // Judges the open descriptor, so the check and the reads concern the same file even if the
    // name changes. O_NONBLOCK above keeps a FIFO from blocking the open before it is refused
    // here.
    struct stat read_st;
    if (fstat(fd, &read_st) != 0 || !S_ISREG(read_st.st_mode)) {
        logger::warning("CMS metadata file %s is not a regular file, ignored", path.c_str());
        ::close(fd);
        return;
    }
    std::string data;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        data.append(buffer, size_t(n));
    }
    ::close(fd);
    // A partial read is thrown away: earlier CMS data stays in place and the file is not removed.
    if (!ok) {
        logger::warning("CMS metadata file %s could not be read", path.c_str());
        return;
    }
    cms_data_ = data;
    struct stat now_st;
    if (lstat(path.c_str(), &now_st) == 0 && S_ISREG(now_st.st_mode) && now_st.st_dev == read_st.st_dev &&
        now_st.st_ino == read_st.st_ino)
        unlink(path.c_str());
}

void StreamRecorder::start()
{
    {
        SimpleMutexLock hold(list_lock_);
        for (auto& input : all_)
            input->start();
    }
    // With this false, checkOutputDir() only notes whether the folder exists and creates nothing.
    output_dir_seen_ = false;
    checkOutputDir();
    removeStaleMarkers(output_dir_, prefix_, extension_);
    rotate_.store(false);
    stop_.store(false);
    draining_ = false;
    failed_.store(false);
    // Set before the thread exists; afterwards it could overwrite the 1 of a thread that ended at
    // once.
    stopped_.store(0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRecordingStack);
    int rc = pthread_create(&thread_, &attr, threadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        stopped_.store(1);
        throw "can't create recording thread";
    }
    thread_started_ = true;
    logger::debug("recorder thread started");
}

void StreamRecorder::stop()
{
    logger::debug("recorder stopping...");
    // The flag comes before the notification, so that a thread woken by it finds the stop request.
    stop_.store(true);
    wakeup_->notify();
    if (thread_started_) {
        pthread_join(thread_, nullptr);
        thread_started_ = false;
    }
    {
        SimpleMutexLock hold(list_lock_);
        for (auto& input : alive_)
            input->stop();
        for (auto& input : dead_)
            input->stop();
    }
    // The thread is joined by now, so file_ has no other user. It is null when run() already
    // closed it after an error.
    if (file_ && !file_->close())
        failed_.store(true);
    file_.reset();
    // However the recording ended, nothing of it is live any more.
    if (!id_.empty())
        sysinfo_remove(streamCountKey().c_str());
    stopped_.store(1);
    logger::debug("recorder stopped");
}

void StreamRecorder::reset()
{
    // Only leaves a request; the recording thread does the change in step(), once the inputs have
    // reached key frames.
    if (!isRunning())
        return;
    rotate_.store(true);
    wakeup_->notify();
    logger::info("recorder reset\n");
}

bool StreamRecorder::stopTimeReached() const
{
    // A stop time of 0 means none. The recording thread does not look at it: the caller has to ask
    // and then call stop().
    return stop_time_ > 0 && int64_t(time(nullptr)) >= stop_time_;
}

void* StreamRecorder::threadMain(void* self)
{
    static_cast<StreamRecorder*>(self)->run();
    return nullptr;
}

void StreamRecorder::run()
{
    size_t n;
    {
        SimpleMutexLock hold(list_lock_);
        n = dead_.size();
    }
    const time_t t0 = time(nullptr);
    while (!stop_.load()) {
        long elapsed = long(time(nullptr) - t0);
        int alive = countAliveInputs();
        publishStreamCount();
        // With 3 inputs and a wait of 10, recording starts as soon as all 3 are alive, or with at
        // least one of them after 11 whole seconds. With none alive it goes on waiting until
        // stopped.
        if (alive > 0 && (!wait_enabled_ || size_t(alive) == n || elapsed > wait_))
            break;
        usleep(200000);
    }

    try {
        while (!stop_.load()) {
            // Read before step(), so that news arriving during the step makes the count differ and
            // waitFor() need not sleep through it.
            const uint64_t seen = wakeup_->count();
            if (step())
                continue;
            bool none;
            {
                SimpleMutexLock hold(list_lock_);
                none = alive_.empty();
            }
            // Not a failure: failed_ stays false, and the open file is left for stop() to close.
            if (none) {
                logger::warning("no alive streams - exiting");
                break;
            }
            wakeup_->waitFor(seen, kIdleWaitUs);
        }
        // Inside the try block, so an error while draining also marks the recording as failed.
        if (stop_.load())
            writeWhatIsLeft();
    } catch (const char* e) {
        logger::error("recording stopped due to error '%s'", e);
        failed_.store(true);
    } catch (const std::exception& e) {
        logger::error("recording stopped due to error '%s'", e.what());
        failed_.store(true);
    }
    if (failed_.load()) {
        stop_.store(true);
        // Close what can be closed now (trailer, marker), even on a full disk.
        file_.reset();
    }
    logger::debug("recording thread stopped");
    stopped_.store(1);
}

void StreamRecorder::writeWhatIsLeft()
{
    // The inputs stop first and queue what their demuxers still hold; then
    // all that was received goes into the file, for as long as it moves.
    std::vector<std::shared_ptr<IInputStream>> inputs;
    {
        // Works on a copy because step() takes list_lock_ itself.
        SimpleMutexLock hold(list_lock_);
        inputs = all_;
    }
    draining_ = true;
    for (auto& input : inputs)
        input->stop();
    auto heads = [&inputs] {
        std::vector<std::shared_ptr<Packet>> list;
        for (auto& input : inputs)
            list.push_back(input->peekPacket());
        return list;
    };
    for (;;) {
        // A step may take no packet and still change the queues, so draining ends only when the
        // heads are the same too. Holding the old heads keeps their packets allocated, so a new
        // packet cannot appear at the same address and pass for an old one.
        const auto before = heads();
        if (!step() && heads() == before)
            break;
    }
}

int StreamRecorder::countAliveInputs()
{
    // Asks the inputs directly instead of counting alive_, which only scanInputs() updates and
    // which is not refreshed during the wait in run().
    SimpleMutexLock hold(list_lock_);
    int count = 0;
    for (auto& input : dead_)
        count += input->isAlive();
    for (auto& input : alive_)
        count += input->isAlive();
    return count;
}

bool StreamRecorder::scanInputs()
{
    bool changed = false, became_alive = false;
    {
        SimpleMutexLock hold(list_lock_);
        // Each input is asked once per scan and the answer kept: if it changed between the loops
        // below, an input could land in both lists or in neither.
        judged_.resize(all_.size());
        for (size_t i = 0; i < all_.size(); ++i)
            judged_[i] = all_[i]->isAlive();
        auto judged = [this](const std::shared_ptr<IInputStream>& input) {
            for (size_t i = 0; i < all_.size(); ++i) {
                if (all_[i] == input)
                    return judged_[i] != 0;
            }
            return false;
        };

        for (auto& input : dead_) {
            if (judged(input)) {
                logger::print(logger::Debug, "input stream %s became alive", input->name().c_str());
                changed = became_alive = true;
            }
        }
        for (auto& input : alive_) {
            if (!judged(input)) {
                logger::print(logger::Debug, "input stream %s became dead", input->name().c_str());
                changed = true;
            }
        }
        // Unchanged lists stay as they are: this runs at every step.
        if (changed) {
            std::vector<std::shared_ptr<IInputStream>> dead;
            for (auto& input : dead_) {
                if (!judged(input))
                    dead.push_back(input);
            }
            for (auto& input : alive_) {
                if (!judged(input))
                    dead.push_back(input);
            }
            // Cleared only after the loop above has picked out the newly dead. The refill follows
            // all_, so live inputs keep the order in which they were added.
            alive_.clear();
            for (size_t i = 0; i < all_.size(); ++i) {
                if (judged_[i])
                    alive_.push_back(all_[i]);
            }
            dead_ = std::move(dead);
        }
    }
    // Outside the block above, since publishStreamCount() locks list_lock_ again and the mutex is
    // not recursive.
    if (changed)
        publishStreamCount();
    // Only a newly live input counts; one that died does not by itself call for a new file.
    return became_alive;
}

void StreamRecorder::publishStreamCount()
{
    // Inputs ended by the stop are not inputs gone dead.
    if (id_.empty() || draining_)
        return;
    size_t alive, dead;
    {
        SimpleMutexLock hold(list_lock_);
        alive = alive_.size();
        dead = dead_.size();
    }
    char text[63];
    // Live inputs over all inputs: 2 alive and 1 dead give "2/3".
    snprintf(text, sizeof(text), "%d/%d", int(alive), int(alive + dead));
    sysinfo_set_string(streamCountKey().c_str(), text);
}

std::string StreamRecorder::streamCountKey() const { return "channels/" + id_ + "/recorder/streams"; }

void StreamRecorder::checkOutputDir()
{
    struct stat st;
    if (lstat(output_dir_.c_str(), &st) == 0) {
        // lstat() does not follow links, so a path that is itself a link to a folder does not
        // count as seen and is not created again.
        output_dir_seen_ = S_ISDIR(st.st_mode);
        return;
    }
    // Only a folder that was there before: a misspelt one is still an error.
    if (errno != ENOENT || !output_dir_seen_)
        return;
    if (mkdir(output_dir_.c_str(), 0777) == 0)
        logger::warning("output folder %s was removed, created it again", output_dir_.c_str());
    else
        logger::error("output folder %s was removed and cannot be created again: %s", output_dir_.c_str(),
                      strerror(errno));
}

std::string StreamRecorder::nextFileName()
{
    // Two files started within one second, or a name left by an earlier
    // run, must not collide: the later file moves its start forward.
    uint64_t start = uint64_t(time(nullptr));
    // If the last file was named 1000 and the clock still says 1000, or was set back, this one
    // tries 1001, then moves on past names that exist.
    if (start <= last_start_)
        start = last_start_ + 1;
    char name[256];
    for (;;) {
        snprintf(name, sizeof(name), "VGA.%lu.%s.%s", (unsigned long)start, prefix_.c_str(), extension_.c_str());
        struct stat st;
        const std::string path = output_dir_ + "/" + name;
        // Any failure but "exists" ends the search (a folder that is not
        // one gives ENOTDIR for every name): opening the file reports it.
        if (lstat(path.c_str(), &st) != 0)
            break;
        ++start;
    }
    last_start_ = start;
    return name;
}

bool StreamRecorder::step()
{
    // A file is built from the inputs alive when it opens, so a newly live input needs a new one.
    // For freshly added inputs this also opens the first file.
    if (scanInputs())
        rotate_.store(true);

    if (file_ && !rotate_.load()) {
        if (max_size_ != 0) {
            // Keeps room for the largest key frame groups plus 40 percent, as the file grows on
            // while inputs wait for their key frames. With a limit of 10000000 and a total of
            // 1000000, the change is requested above 8600000 bytes.
            const uint64_t margin = uint64_t(double(uint64_t(stats_->total())) * 1.4);
            const uint64_t size = uint64_t(file_->size());
            if (size + margin > max_size_) {
                logger::info("file reached size limit of %lld (%lld + %lld), will be reopened", (long long)max_size_,
                             (long long)size, (long long)margin);
                rotate_.store(true);
            }
        }
        // Compares whole seconds: a limit of 60 is passed once the file holds 61 seconds.
        if (max_time_ > 0 && file_->durationSeconds() > max_time_) {
            logger::info("file reached time limit of %d (%d), will be reopened", int(max_time_),
                         int(file_->durationSeconds()));
            rotate_.store(true);
        }
        // Writing on into a removed file would lose the recording unseen.
        const time_t now = time(nullptr);
        // At most one check per clock second, as this runs at every step.
        if (!rotate_.load() && now != last_removal_check_) {
            last_removal_check_ = now;
            if (file_->removed()) {
                logger::warning("%s was removed while being recorded, continuing in a new file",
                                file_->path().c_str());
                rotate_.store(true);
            }
        }
    }

    {
        SimpleMutexLock hold(list_lock_);
        if (alive_.empty())
            return false;
    }

    // The request stays set until the new file is open, so each step comes back here. An input
    // whose next packet is a video key frame leaves the old file, and the others are written until
    // theirs comes; each video input thus starts the new file on a key frame.
    if (rotate_.load()) {
        if (file_) {
            size_t left;
            {
                SimpleMutexLock hold(list_lock_);
                left = file_->dropInputsAtKeyFrame();
            }
            if (left > 0) {
                logger::debug("waiting for keyframe on %d streams", int(left));
                return file_->write(stats_.get(), true);
            }
        }
        // Before naming and opening, so that a removed folder is back in time for the new file.
        checkOutputDir();
        const std::string name = nextFileName();
        // Read while the old file object still exists; 0 when times are not continued or there is
        // no earlier file.
        const int64_t group = (continuous_ && file_) ? file_->groupTimestamp() : 0;
        // The old object is destroyed only after the new one is built, so this call is what
        // finishes the old file first. The throw is caught in run() and ends the recording.
        if (file_ && !file_->close())
            throw "av_write_trailer failed";
        std::vector<std::shared_ptr<IInputStream>> alive;
        {
            SimpleMutexLock hold(list_lock_);
            alive = alive_;
        }
        file_.reset(new RecordingFile(output_dir_, name, format_, metadata_, cms_data_, alive, group));
        file_->setPostFlightScript(script_);
        // The sums are kept per output stream index, and those indexes belong to the file just
        // replaced.
        stats_->reset();
        rotate_.store(false);
    }
    return file_->write(stats_.get());
}
