#pragma once

#include <QObject>

class QMorvaneApplication;

// Sees the events of every object of the application and hands them to it.
class AppEventFilter : public QObject {
    Q_OBJECT
public:
    explicit AppEventFilter(QMorvaneApplication* application);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    QMorvaneApplication* mApplication;
};
