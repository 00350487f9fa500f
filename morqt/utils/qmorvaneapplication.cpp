/*
 * Turns Unix signals into Qt signals, routes Qt's messages to the log, tracks user inactivity and
 * saves screenshots. The signal handler writes the signal number into a socket pair; a notifier on
 * the other end wakes the event loop, where handleSignal() reads the number and emits the matching
 * Qt signal. Events pass through handleEvent(), which restarts the inactivity timer on user input
 * and swallows the event that ends an idle phase. The socket pair is static state shared by the
 * handler and the one application object.
 */
#include "qmorvaneapplication.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QKeyEvent>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appeventfilter.h"
#include "logger.h"

// Index 0 is the end the handler writes to, index 1 the end the notifier watches; -1 means not
// open.
int QMorvaneApplication::signalsFd[2] = {-1, -1};

namespace {

const int Signals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

// The write end as the handler sees it; -1 once the application is gone.
std::atomic<int> g_signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

void signalHandler(int signo)
{
    // Only async-signal-safe calls; the descriptor never blocks, so a full
    // pipe drops the signal instead of hanging the interrupted thread.
    const int saved = errno;
    const int fd = g_signalWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const int32_t value = signo;
        ssize_t n = ::write(fd, &value, sizeof value);
        (void)n;
    }
    // write() may have changed errno, which the interrupted code could be about to read.
    errno = saved;
}

// Qt itself ends the process after a fatal message, so here it only has to be logged as an error.
void messagesToLog(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    int level;
    switch (type) {
    case QtDebugMsg:
        level = logger::Debug;
        break;
    case QtWarningMsg:
        level = logger::Warning;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        level = logger::Error;
        break;
    case QtInfoMsg:
        level = logger::Info;
        break;
    default:
        return;
    }
    logger::print(level, "%s", message.toLocal8Bit().constData());
}

} // namespace

QMorvaneApplication::QMorvaneApplication(int& argc, char** argv)
    : QApplication(argc, argv), mBreakInactivityEventType(QEvent::registerEventType())
{
    // The handlers are installed last: once they can run, the write end is non-blocking and
    // published, and the notifier already watches the other end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalsFd) == 0) {
        ::fcntl(signalsFd[0], F_SETFL, ::fcntl(signalsFd[0], F_GETFL) | O_NONBLOCK);
        g_signalWriteFd.store(signalsFd[0]);
        mSignalNotifier = new QSocketNotifier(signalsFd[1], QSocketNotifier::Read, this);
        connect(mSignalNotifier, &QSocketNotifier::activated, this, &QMorvaneApplication::handleSignal);
        installSignalHandlers();
    } else {
        logger::error("cannot create the signal pipe: %s", strerror(errno));
    }
    installEventFilter(new AppEventFilter(this));
}

QMorvaneApplication::~QMorvaneApplication()
{
    // The handlers must not write into a descriptor number that is reused later.
    restoreSignalHandlers();
    g_signalWriteFd.store(-1);
    delete mSignalNotifier;
    mSignalNotifier = nullptr;
    for (int& fd : signalsFd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    logger::close();
}

void QMorvaneApplication::installSignalHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = signalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : Signals)
        sigaction(signo, &sa, nullptr);
}

// Sets the default action, not whatever was in force earlier, so a SIGTERM during the rest of the
// shutdown ends the process at once.
void QMorvaneApplication::restoreSignalHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int signo : Signals)
        sigaction(signo, &sa, nullptr);
}

void QMorvaneApplication::handleSignal()
{
    // A slot connected to one of the signals may run a nested event loop; with the notifier off,
    // that loop cannot enter this method again. One number is read per call, and numbers left in
    // the socket activate the notifier again once it is enabled.
    mSignalNotifier->setEnabled(false);
    int32_t signo = 0;
    ssize_t n;
    do {
        n = ::read(signalsFd[1], &signo, sizeof signo);
    } while (n < 0 && errno == EINTR);
    // A short or failed read is ignored. On Linux, SIGTERM is 15, the largest of the five numbers
    // handled here.
    if (n == ssize_t(sizeof signo) && signo <= 15) {
        switch (signo) {
        case SIGHUP:
            emit signalHUP();
            break;
        case SIGINT:
            emit signalINT();
            break;
        case SIGUSR1:
            emit signalUSR1();
            break;
        case SIGUSR2:
            emit signalUSR2();
            break;
        case SIGTERM:
            emit signalTERM();
            break;
        default:
            break;
        }
    }
    mSignalNotifier->setEnabled(true);
}

void QMorvaneApplication::openLog(const char* name, const char* level, bool toStdout)
{
    static std::string logName;
    if (level)
        logger::setLevel(level);
    if (name && *name) {
        // openlog keeps the pointer: the ident must outlive the log.
        if (logName.empty())
            logName = name;
        logger::openSyslog(logName.c_str(), true);
    }
    if (toStdout)
        logger::openStdout();
    qInstallMessageHandler(messagesToLog);
}

void QMorvaneApplication::openLog()
{
    QCommandLineParser parser;
    const QCommandLineOption level(QStringLiteral("v"), QStringLiteral("Log level"), QStringLiteral("level"),
                                   QStringLiteral("info"));
    const QCommandLineOption vstd(QStringLiteral("vstd"), QStringLiteral("Also log to standard output"));
    const QCommandLineOption logname(QStringLiteral("logname"), QStringLiteral("Syslog ident"),
                                     QStringLiteral("name"), QCoreApplication::applicationName());
    parser.addOption(level);
    parser.addOption(vstd);
    parser.addOption(logname);
    // parse() leaves unknown options alone, whereas process() would end the program on them, so a
    // program can have options of its own. arguments() needs the application object to exist.
    parser.parse(QCoreApplication::arguments());
    // Named copies keep the bytes alive behind the pointers passed on below.
    const QByteArray name = parser.value(logname).toLocal8Bit();
    const QByteArray levelText = parser.value(level).toLocal8Bit();
    openLog(name.constData(), levelText.constData(), parser.isSet(vstd));
}

void QMorvaneApplication::setInactivityTimeout(int ms)
{
    if (!mInactivityTimer) {
        mInactivityTimer = new QTimer(this);
        mInactivityTimer->setSingleShot(true);
        connect(mInactivityTimer, &QTimer::timeout, this, &QMorvaneApplication::onInactivityTimeout);
    }
    // Begins a new active phase without emitting active(), even when the user was idle.
    mActive = true;
    // Interval 0 also keeps user events from restarting a stopped timer.
    mInactivityTimer->setInterval(qMax(ms, 0));
    if (ms < 1)
        mInactivityTimer->stop();
    else
        mInactivityTimer->start();
}

void QMorvaneApplication::sendBreakInactivityEvent()
{
    // sendEvent() delivers before it returns, so the event can live on the stack. It passes the
    // application's event filter on the way and counts there like a touch.
    QEvent event(static_cast<QEvent::Type>(mBreakInactivityEventType));
    QCoreApplication::sendEvent(this, &event);
}

void QMorvaneApplication::setScreenshotsDirectory(const QString& directory)
{
    mScreenshotsDirectory = directory;
}

bool QMorvaneApplication::handleEvent(QObject* object, QEvent* event)
{
    const QEvent::Type type = event->type();
    // Only a key press delivered to a main window counts, so the same press seen earlier at a
    // child widget does not save another picture. This comes before the idle handling, so a key
    // that ends an idle phase can still save a screenshot.
    if (type == QEvent::KeyPress && !mScreenshotsDirectory.isEmpty() && qobject_cast<QMainWindow*>(object)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Backslash || key == Qt::Key_Print)
            saveScreenshot();
    }
    if (mInactivityTimer && (type == QEvent::MouseMove || type == QEvent::KeyPress || type == QEvent::TouchBegin ||
                             type == QEvent::Type(mBreakInactivityEventType))) {
        if (mInactivityTimer->interval() > 0)
            mInactivityTimer->start();
        if (!mActive) {
            // The touch or key that wakes the screen does nothing else.
            mActive = true;
            emit active();
            return true;
        }
    }
    return false;
}

void QMorvaneApplication::onInactivityTimeout()
{
    // The timer fires once per start, and handleEvent() makes the state active again when it
    // restarts the timer, so the other branch is not expected.
    if (mActive) {
        mActive = false;
        emit inactivityTimeout();
    } else {
        logger::warning("inactivity timeout while not active\n");
    }
}

QString QMorvaneApplication::screenshotFileName(const QString& application, const QDateTime& time)
{
    return QStringLiteral("%1-%2.png").arg(application, time.toString(QStringLiteral("yyyy.MM.dd-hh:mm:ss.zzz")));
}

void QMorvaneApplication::saveScreenshot()
{
    if (mScreenshotsDirectory.isEmpty())
        return;
    QMainWindow* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Assigned anew on each pass, so it is null after the loop unless the last cast succeeded.
        window = qobject_cast<QMainWindow*>(widget);
        if (window)
            break;
    }
    if (!window) {
        logger::warning("screenshot: main window not found");
        return;
    }
    if (!QDir().mkpath(mScreenshotsDirectory)) {
        logger::error("screenshot: cannot make path %s\n", qPrintable(mScreenshotsDirectory));
        return;
    }
    const QString path = QDir(mScreenshotsDirectory)
                             .filePath(screenshotFileName(QCoreApplication::applicationName(),
                                                          QDateTime::currentDateTime()));
    // grab() renders the widget and its children into a pixmap instead of reading the screen, so
    // other windows on top of it are not in the picture.
    if (window->grab().save(path, "png"))
        logger::info("screenshot: saved %s\n", qPrintable(path));
    else
        logger::error("screenshot: failed to save %s\n", qPrintable(path));
}
