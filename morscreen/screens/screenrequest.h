#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QVariant>

#include <functional>

class QThreadPool;
class QWidget;

// Work of a screen that must not hold the GUI thread: the REST tool, outside
// programs, configuration writes. One request runs at a time; a request
// submitted meanwhile waits and replaces any request already waiting. The
// answer reaches `done` on the GUI thread. With a watched screen, hiding it
// drops the answer of the running request and the waiting one: a screen
// never shows what it asked for before it was left.
class ScreenRequest : public QObject {
    Q_OBJECT
public:
    using Work = std::function<QVariant()>;
    using Done = std::function<void(const QVariant&)>;

    // pool null: Qt's global pool. watched null: answers are never dropped.
    ScreenRequest(QObject* parent, QWidget* watched, QThreadPool* pool = nullptr);
    ~ScreenRequest() override;

    void submit(Work work, Done done = Done());
    bool isBusy() const { return mRunning; }
    // Forgets the running request's answer and the waiting request.
    void drop();

signals:
    // After every request, its answer delivered or dropped.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startNext();
    void onFinished();

    QThreadPool* mPool;
    QFutureWatcher<QVariant> mWatcher;
    bool mRunning = false;
    bool mWanted = false;
    Done mDone;
    Work mNextWork;
    Done mNextDone;
};

// The one pool that writes the configuration and restarts services: its
// single thread keeps such writes in the order they were made.
QThreadPool* configurationWritePool();
