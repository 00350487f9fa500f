/*
 * Runs a screen's slow work on a thread pool and brings the answer back through a future watcher.
 * submit fills the waiting slot, startNext moves it to the pool, and onFinished delivers the
 * answer and starts whatever waits next. The state is used without locks, as only the work itself
 * runs on the pool.
 */
#include "screenrequest.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>
#include <QWidget>
#include <QtConcurrent>

#include <utility>

ScreenRequest::ScreenRequest(QObject* parent, QWidget* watched, QThreadPool* pool)
    : QObject(parent), mPool(pool ? pool : QThreadPool::globalInstance())
{
    connect(&mWatcher, &QFutureWatcher<QVariant>::finished, this, &ScreenRequest::onFinished);
    if (watched)
        watched->installEventFilter(this);
}

// The running work keeps its own state; it ends on the pool unobserved.
ScreenRequest::~ScreenRequest() = default;

void ScreenRequest::submit(Work work, Done done)
{
    mNextWork = std::move(work);
    mNextDone = std::move(done);
    if (!mRunning)
        startNext();
}

void ScreenRequest::drop()
{
    // The running work cannot be stopped; only its answer is marked unwanted.
    mWanted = false;
    mNextWork = nullptr;
    mNextDone = nullptr;
}

bool ScreenRequest::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide)
        drop();
    return QObject::eventFilter(watched, event);
}

void ScreenRequest::startNext()
{
    if (!mNextWork)
        return;
    Work work = std::move(mNextWork);
    mDone = std::move(mNextDone);
    // A moved-from std::function has no specified content, and the test above relies on an empty
    // one.
    mNextWork = nullptr;
    mNextDone = nullptr;
    mRunning = true;
    mWanted = true;
    mWatcher.setFuture(QtConcurrent::run(mPool, std::move(work)));
}

void ScreenRequest::onFinished()
{
    const QVariant answer = mWatcher.future().result();
    // All state is taken out before the call, because done may submit again and so fill mDone and
    // set mRunning.
    Done done = std::move(mDone);
    mDone = nullptr;
    const bool wanted = mWanted;
    mRunning = false;
    mWanted = false;
    if (wanted && done)
        done(answer);
    // The answer may have submitted the next request itself.
    if (!mRunning)
        startNext();
    // The next request may already be running here, so isBusy() can be true in a slot of this
    // signal.
    emit finished();
}

QThreadPool* configurationWritePool()
{
    // Owned by the application object, whose end waits for the last write.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool(QCoreApplication::instance());
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}
