// The application class: signals through the self-pipe, the log set-up from
// the common options, inactivity and screenshots.
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_devlog.h"
#include "qmorvaneapplication.h"

extern char** environ;

namespace {

QMorvaneApplication* app()
{
    static int argc = 1;
    static char arg0[] = "morqt_application_test";
    static char* argv[] = {arg0, nullptr};
    static QMorvaneApplication* instance = new QMorvaneApplication(argc, argv);
    return instance;
}

TEST(QMorvaneApplication, UnixSignalsArriveAsQtSignalsOnTheMainThread)
{
    QMorvaneApplication* a = app();
    struct Case {
        int signo;
        void (QMorvaneApplication::*signal)();
    };
    const Case cases[] = {
        {SIGTERM, &QMorvaneApplication::signalTERM}, {SIGINT, &QMorvaneApplication::signalINT},
        {SIGHUP, &QMorvaneApplication::signalHUP},   {SIGUSR1, &QMorvaneApplication::signalUSR1},
        {SIGUSR2, &QMorvaneApplication::signalUSR2},
    };
    for (const Case& c : cases) {
        QSignalSpy spy(a, c.signal);
        bool onMainThread = false;
        auto conn = QObject::connect(a, c.signal, a, [&] { onMainThread = QThread::currentThread() == a->thread(); },
                                     Qt::DirectConnection);
        // Sent to another thread of the process: it still reaches the main thread.
        std::thread([&] { kill(getpid(), c.signo); }).join();
        EXPECT_TRUE(spy.wait(2000)) << strsignal(c.signo);
        QTest::qWait(50);
        EXPECT_EQ(spy.count(), 1) << strsignal(c.signo);
        EXPECT_TRUE(onMainThread) << strsignal(c.signo);
        QObject::disconnect(conn);
    }
    // Others are left alone.
    struct sigaction sa = {};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_TRUE(sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN);
}

TEST(QMorvaneApplication, InterruptedCallsRestart)
{
    QMorvaneApplication* a = app();
    // A blocking read interrupted by a signal goes on (SA_RESTART).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        kill(getpid(), SIGUSR2);
        usleep(100000);
        ASSERT_EQ(write(fds[1], "x", 1), 1);
    });
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    writer.join();
    close(fds[0]);
    close(fds[1]);
    QSignalSpy spy(a, &QMorvaneApplication::signalUSR2);
    EXPECT_TRUE(spy.wait(2000));
}

class InputCounter : public QWidget {
public:
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent*) override { keys++; }
};

void pressKey(QWidget* w, int key = Qt::Key_A)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
}

// The timer is a coarse one, which may fire up to 5% early, reckoned in
// whole milliseconds.
constexpr qint64 kEarliestTimeoutNs = 94 * 1000 * 1000;

TEST(QMorvaneApplication, InactivityAndTheWakingInput)
{
    QMorvaneApplication* a = app();
    InputCounter widget;
    QSignalSpy timeout(a, &QMorvaneApplication::inactivityTimeout);
    QSignalSpy active(a, &QMorvaneApplication::active);
    // Each timeout's distance from the last activity before it (or the
    // timer's start), read before the activity restarts the timer: load
    // can only make it longer.
    QElapsedTimer clock;
    clock.start();
    qint64 lastActivity = 0;
    std::vector<qint64> sinceActivity;
    QObject context;
    QObject::connect(a, &QMorvaneApplication::inactivityTimeout, &context,
                     [&] { sinceActivity.push_back(clock.nsecsElapsed() - lastActivity); });
    auto act = [&](const std::function<void()>& activity) {
        lastActivity = clock.nsecsElapsed();
        activity();
    };

    act([&] { a->setInactivityTimeout(100); });
    EXPECT_TRUE(timeout.wait(2000));
    // The first input after the timeout wakes the panel and goes nowhere else.
    act([&] { pressKey(&widget); });
    EXPECT_EQ(active.count(), 1);
    EXPECT_EQ(widget.keys, 0);
    act([&] { pressKey(&widget); });
    EXPECT_EQ(widget.keys, 1);
    EXPECT_EQ(active.count(), 1);

    // Activity restarts the timer: breaks 50 ms apart hold the timeout off
    // (a loaded machine may space them further, and the timer may then
    // run out between them), and it comes once they stop.
    for (int i = 0; i < 5; i++) {
        QTest::qWait(50);
        act([&] { a->sendBreakInactivityEvent(); });
    }
    const int timeouts = timeout.count();
    EXPECT_TRUE(QTest::qWaitFor([&] { return timeout.count() > timeouts; }, 2000));
    const int wakings = active.count();
    a->sendBreakInactivityEvent();
    EXPECT_EQ(active.count(), wakings + 1) << "the break event counts as activity";

    // 0 stops the timer; input does not start it again.
    a->setInactivityTimeout(0);
    pressKey(&widget);
    EXPECT_FALSE(timeout.wait(300));
    EXPECT_EQ(widget.keys, 2);
    act([&] { a->setInactivityTimeout(100); });
    EXPECT_TRUE(timeout.wait(2000));
    a->setInactivityTimeout(0);
    for (qint64 ns : sinceActivity)
        EXPECT_GE(ns, kEarliestTimeoutNs) << "a timeout " << ns / 1000 << " us after activity";
}

TEST(QMorvaneApplication, Screenshots)
{
    QMorvaneApplication* a = app();
    EXPECT_EQ(QMorvaneApplication::screenshotFileName(
                  "app", QDateTime(QDate(2024, 3, 5), QTime(14, 3, 7, 250), Qt::LocalTime)),
              "app-2024.03.05-14:03:07.250.png");

    QTemporaryDir tmp;
    const QString dir = tmp.filePath("shots/new");
    QMainWindow window;
    auto* central = new InputCounter;
    central->setAutoFillBackground(true);
    QPalette p = central->palette();
    p.setColor(QPalette::Window, QColor(10, 200, 30));
    central->setPalette(p);
    window.setCentralWidget(central);
    window.resize(160, 120);
    window.show();

    pressKey(&window, Qt::Key_Backslash);
    EXPECT_FALSE(QDir(dir).exists()) << "screenshots are off";

    a->setScreenshotsDirectory(dir);
    pressKey(central, Qt::Key_Backslash);
    EXPECT_FALSE(QDir(dir).exists()) << "only keys delivered to the main window count";
    pressKey(&window, Qt::Key_Backslash);
    QStringList files = QDir(dir).entryList({"*.png"});
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith(QCoreApplication::applicationName() + "-")) << files[0].toStdString();
    const QImage shot(QDir(dir).filePath(files[0]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), window.size() * window.devicePixelRatio());
    EXPECT_EQ(shot.pixelColor(80, 60), QColor(10, 200, 30));

    QTest::qWait(5); // a new millisecond, a new name
    pressKey(&window, Qt::Key_Print);
    EXPECT_EQ(QDir(dir).entryList({"*.png"}).size(), 2);

    // A directory that cannot be made is logged, nothing else.
    a->setScreenshotsDirectory("/proc/no/such/dir");
    pressKey(&window, Qt::Key_Print);
    a->setScreenshotsDirectory("");
}

// Runs the log probe in a private mount namespace whose /dev/log is a
// socket of ours; returns the syslog datagrams and fills the probe's stdout.
std::vector<std::string> runLogProbe(const std::vector<std::string>& args, std::string* stdoutText)
{
    char outPath[] = "/tmp/morqt-logprobe-XXXXXX";
    int outFd = mkstemp(outPath);
    EXPECT_GE(outFd, 0);
    std::vector<std::string> argv{LOGPROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& s : argv)
        cargv.push_back(&s[0]);
    cargv.push_back(nullptr);
    // The program needs no display.
    std::vector<std::string> env{"QT_QPA_PLATFORM=minimal"};
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.push_back(*e);
    std::vector<char*> cenv;
    for (auto& s : env)
        cenv.push_back(&s[0]);
    cenv.push_back(nullptr);
    int pfd[2];
    EXPECT_EQ(pipe(pfd), 0);

    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        auto fail = [&](const char* what) {
            dprintf(pfd[1], "FAIL %s: %s\x1e", what, strerror(errno));
            _exit(1);
        };
        const char* failed = "";
        const int s = testkit::privateDevLog(&failed);
        if (s < 0)
            fail(failed);
        pid_t probe = fork();
        if (probe == 0) {
            close(s);
            dup2(outFd, STDOUT_FILENO);
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(probe, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("probe");
        char buf[2048];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            ssize_t w = write(pfd[1], buf, size_t(n));
            w = write(pfd[1], "\x1e", 1);
            (void)w;
        }
        _exit(0);
    }
    close(pfd[1]);
    int status = 0;
    const std::string got = testkit::drainAndReap(pfd[0], pid, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;

    std::ifstream out(outPath);
    std::stringstream text;
    text << out.rdbuf();
    *stdoutText = text.str();
    close(outFd);
    unlink(outPath);

    std::vector<std::string> messages;
    std::stringstream in(got);
    std::string m;
    while (std::getline(in, m, '\x1e'))
        messages.push_back(m);
    return messages;
}

// The message whose text ends with `text`, or "".
std::string find(const std::vector<std::string>& messages, const std::string& text)
{
    for (const auto& m : messages)
        if (m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0)
            return m;
    return "";
}

TEST(QMorvaneApplicationLog, CommonOptionsSetUpTheLog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    std::string out;

    // -v debug --vstd: everything, to syslog and standard output, under the application name.
    auto messages = runLogProbe({"-v", "debug", "--vstd"}, &out);
    struct Case {
        const char* text;
        const char* priority; // user facility
    };
    const Case cases[] = {{"probe debug", "<15>"}, {"probe info", "<14>"},  {"probe warning", "<12>"},
                          {"qt debug", "<15>"},    {"qt info", "<14>"},     {"qt warning", "<12>"},
                          {"qt critical", "<11>"}, {"after second open", "<12>"}};
    for (const Case& c : cases) {
        const std::string m = find(messages, std::string(": ") + c.text);
        ASSERT_FALSE(m.empty()) << c.text;
        EXPECT_EQ(m.rfind(c.priority, 0), 0u) << m;
        EXPECT_NE(m.find(" morqt_logprobe["), std::string::npos) << m;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.text << " on standard output";
    }

    // --logname renames the ident; the level drops less severe lines; other options are ignored.
    messages = runLogProbe({"--unknown", "--logname", "custom", "-v", "warning", "-x", "stray"}, &out);
    EXPECT_EQ(find(messages, ": probe info"), "");
    EXPECT_EQ(find(messages, ": qt info"), "");
    EXPECT_NE(find(messages, ": probe warning").find(" custom["), std::string::npos);
    EXPECT_NE(find(messages, ": qt critical").find(" custom["), std::string::npos);
    EXPECT_NE(find(messages, ": after second open").find(" custom["), std::string::npos);
    EXPECT_EQ(out.find("probe warning"), std::string::npos) << "no --vstd: " << out;

    // Defaults: level info under the application name.
    messages = runLogProbe({}, &out);
    EXPECT_EQ(find(messages, ": probe debug"), "");
    EXPECT_EQ(find(messages, ": qt debug"), "");
    EXPECT_NE(find(messages, ": probe info").find(" morqt_logprobe["), std::string::npos);
}

} // namespace
