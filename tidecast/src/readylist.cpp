#include "readylist.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <utility>

namespace tidecast {

ReadyList& ReadyList::instance()
{
    static ReadyList list;
    return list;
}

void ReadyList::attach(QAbstractEventDispatcher* loop)
{
    dispatcher.store(loop);
}

void ReadyList::post(const std::shared_ptr<Target>& target)
{
    bool first;
    {
        std::lock_guard<std::mutex> hold(lock);
        first = posted.empty();
        posted.push_back(target);
        pending.store(true);
    }
    // Later ones ride on the wake already on its way.
    if (!first)
        return;
    if (QAbstractEventDispatcher* loop = dispatcher.load())
        loop->wakeUp();
    else if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [this] { run(); }, Qt::QueuedConnection);
}

void ReadyList::run()
{
    if (inRun || !pending.load())
        return;
    inRun = true;
    {
        std::lock_guard<std::mutex> hold(lock);
        running.swap(posted);
        pending.store(false);
    }
    for (const auto& target : running) {
        // Disarmed by an owner that went since, also by an earlier wake of this pass.
        // A copy: the wake may disarm its own target.
        if (const Wake wake = target->wake)
            wake();
    }
    running.clear();
    inRun = false;
}

} // namespace tidecast
