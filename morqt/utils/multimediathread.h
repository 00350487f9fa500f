#pragma once

#include <QObject>

class MultimediaThreadImpl;

// A high-priority thread that emits tick() once per period on an absolute
// monotonic schedule; ticks it falls behind on are skipped, not bursted.
class MultimediaThread : public QObject {
    Q_OBJECT
public:
    explicit MultimediaThread(QObject* parent = nullptr);
    ~MultimediaThread() override;

    // Period periodNum / periodDen seconds, first tick after initialDelay ns.
    // Does nothing while running, without a receiver of tick(), or for a
    // period that is not positive.
    void start(int periodNum, int periodDen, qint64 initialDelay = 0);
    // Waits up to timeout ns for the thread (0: two periods); true when it ended in time.
    bool stop(qint64 timeout = 0);
    bool isRunning() const { return mImpl != nullptr; }

signals:
    void tick();

private:
    MultimediaThreadImpl* mImpl = nullptr;
};
