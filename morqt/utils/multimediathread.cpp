/*
 * Calls back at a fixed period from a worker thread. start() creates the worker, whose loop runs
 * the callback that emits tick() on that thread; stop() asks the loop to end, waits for it and
 * deletes the worker. The worker pointer doubles as the running flag and has no lock, so calls of
 * start() and stop() must not overlap.
 */
#include "multimediathread.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QThread>

#include <cerrno>
#include <ctime>
#include <functional>

#include "logger.h"

namespace {

void sleepNs(qint64 ns)
{
    // nanosleep writes the unslept remainder back into ts, so a sleep cut short by a signal goes
    // on for the rest only.
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

class MultimediaThreadImpl : public QThread {
public:
    MultimediaThreadImpl(std::function<void()> callback, int periodNum, int periodDen, qint64 initialDelay)
        : mCallback(std::move(callback)), mPeriodNum(periodNum), mPeriodDen(periodDen), mInitialDelay(initialDelay)
    {
    }

protected:
    void run() override
    {
        if (mInitialDelay > 0)
            sleepNs(mInitialDelay);
        using u128 = unsigned __int128;
        // Truncated to whole nanoseconds (1/30 s gives 33333333). It only serves to count missed
        // ticks; the deadlines use the exact fraction.
        const qint64 period = qint64(qint64(mPeriodNum) * 1000000000 / mPeriodDen);
        QElapsedTimer timer;
        timer.start();
        u128 n = 0;
        while (!isInterruptionRequested()) {
            mCallback();
            ++n;
            // Deadline of tick n from the start, so rounding never accumulates.
            const u128 deadline = n * 1000000000u * u128(mPeriodNum) / u128(mPeriodDen);
            const qint64 diff = qint64(deadline) - timer.nsecsElapsed();
            if (diff > 100) {
                sleepNs(diff);
            } else if (-diff > period && period > 0) {
                // At a period of 40 ms, a first callback that takes 130 ms is 90 ms late: n goes
                // from 1 to 3, the next callback runs at once, and the deadline after it is 160
                // ms.
                n += u128(-diff / period);
            }
        }
    }

public:
    int periodNum() const { return mPeriodNum; }
    int periodDen() const { return mPeriodDen; }

private:
    std::function<void()> mCallback;
    int mPeriodNum;
    int mPeriodDen;
    qint64 mInitialDelay;
};

MultimediaThread::MultimediaThread(QObject* parent) : QObject(parent)
{
}

MultimediaThread::~MultimediaThread()
{
    stop(0);
}

void MultimediaThread::start(int periodNum, int periodDen, qint64 initialDelay)
{
    if (mImpl || !isSignalConnected(QMetaMethod::fromSignal(&MultimediaThread::tick)))
        return;
    if (periodNum <= 0 || periodDen <= 0) {
        logger::warning("%s: no tick thread for a period of %d/%d s", qPrintable(objectName()), periodNum,
                        periodDen);
        return;
    }
    mImpl = new MultimediaThreadImpl([this] { emit tick(); }, periodNum, periodDen, initialDelay);
    mImpl->setObjectName(objectName());
    mImpl->start(QThread::HighPriority);
}

bool MultimediaThread::stop(qint64 timeout)
{
    if (!mImpl)
        return true;
    mImpl->requestInterruption();
    qint64 waitNs = timeout;
    // Two periods of 1/25 s make 80 ms.
    if (waitNs <= 0)
        waitNs = 2 * qint64(mImpl->periodNum()) * 1000000000 / mImpl->periodDen();
    bool ended = mImpl->wait(QDeadlineTimer(waitNs / 1000000));
    if (!ended) {
        // The callback overran its time; the worker must not be destroyed while it runs.
        logger::warning("%s: tick thread did not stop within %lld ms, waiting for it", qPrintable(objectName()),
                        static_cast<long long>(waitNs / 1000000));
        // Has no time limit, and the result stays false even though the thread has ended.
        mImpl->wait();
    }
    delete mImpl;
    mImpl = nullptr;
    return ended;
}
