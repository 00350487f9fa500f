#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

#include <functional>
#include <utility>

// An answer that takes seconds to get (an outside program, the REST tool),
// fetched on Qt's global thread pool so that the GUI thread never waits for
// it: request() starts the job unless one is under way, latest() hands out
// the last answer that came back. The object must outlive its jobs; process-
// wide statics do, as the application waits for the global pool at exit.
template <typename T> class BackgroundQuery {
public:
    void request(std::function<T()> job)
    {
        QMutexLocker lock(&mMutex);
        if (mRunning)
            return;
        mRunning = true;
        QThreadPool::globalInstance()->start([this, job = std::move(job)] {
            T value = job();
            QMutexLocker lock(&mMutex);
            mValue = std::move(value);
            mAnswered = true;
            mRunning = false;
        });
    }

    // False while no answer came back yet.
    bool latest(T& out) const
    {
        QMutexLocker lock(&mMutex);
        if (mAnswered)
            out = mValue;
        return mAnswered;
    }

private:
    mutable QMutex mMutex;
    T mValue{};
    bool mAnswered = false;
    bool mRunning = false;
};
