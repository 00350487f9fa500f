#pragma once

#include <QApplication>
#include <QDateTime>
#include <QString>

class QSocketNotifier;
class QTimer;

// The application object of the system's Qt programs: Unix signals arrive
// as Qt signals on the main thread (through a self-pipe), the log is set up
// from the common options "v", "vstd" and "logname" with Qt's messages routed
// into it, user inactivity is tracked, and the main window can be saved as a
// screenshot. Created once, on the stack of main().
class QMorvaneApplication : public QApplication {
    Q_OBJECT
public:
    QMorvaneApplication(int& argc, char** argv);
    ~QMorvaneApplication() override;

    // May be called before the application object exists. The first non-empty
    // name becomes the syslog ident for the life of the process.
    static void openLog(const char* name, const char* level, bool toStdout);
    // The same from the options -v level, -vstd and -logname name.
    static void openLog();

    void setInactivityTimeout(int ms);
    void sendBreakInactivityEvent();
    void setScreenshotsDirectory(const QString& directory);
    QString screenshotsDirectory() const { return mScreenshotsDirectory; }
    void saveScreenshot();
    // "<application>-<yyyy.MM.dd-hh:mm:ss.zzz>.png"
    static QString screenshotFileName(const QString& application, const QDateTime& time);
    // The application-wide event filter's body; true swallows the event.
    bool handleEvent(QObject* object, QEvent* event);

signals:
    void signalTERM();
    void signalHUP();
    void signalINT();
    void signalUSR1();
    void signalUSR2();
    void inactivityTimeout();
    void active();

private slots:
    void handleSignal();
    void onInactivityTimeout();

private:
    static void installSignalHandlers();
    static void restoreSignalHandlers();

    QSocketNotifier* mSignalNotifier = nullptr;
    QTimer* mInactivityTimer = nullptr;
    bool mActive = false;
    QString mScreenshotsDirectory;
    int mBreakInactivityEventType;

    static int signalsFd[2];
};
