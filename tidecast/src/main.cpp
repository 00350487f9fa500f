#include <QCommandLineParser>
#include <QDebug>

#include <cstdio>
#include <stdexcept>

#include <sys/resource.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "qmorvaneapplication.h"
#include "epolldispatcher.h"
#include "readylist.h"
#include "server.h"
#include "serverconfig.h"

namespace {

// Every session holds a few descriptors (client socket, producer socket,
// process handles); the default soft limit would cap the sessions first.
void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "minimal");
    // Neither GLib's loop nor Qt's own: both look at every socket notifier at
    // every pass, so with hundreds of sessions each packet cost a look at all
    // of them. The threads' loops stay Qt's own, without GLib's bookkeeping.
    qputenv("QT_NO_GLIB", "1");
    auto* dispatcher = new tidecast::EpollEventDispatcher;
    // The readers' wakes are taken on every pass rather than as one posted event each.
    dispatcher->setPassHook([] { tidecast::ReadyList::instance().run(); });
    tidecast::ReadyList::instance().attach(dispatcher);
    QCoreApplication::setEventDispatcher(dispatcher);
    QMorvaneApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("TidecastServer"));

    QCommandLineParser parser;
    parser.addHelpOption();
    tidecast::ServerConfig::addOptions(parser);

    QMorvaneApplication::openLog();

    // The parser's own handling, without leaving through exit().
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(parser.errorText()));
        return 1;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }

    tidecast::ServerConfig config;
    try {
        config.parse(parser);
    } catch (const std::logic_error& e) {
        qCritical().noquote() << e.what();
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 1;
    } catch (...) {
        qCritical("Configuration check failed for unknown reason");
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 1;
    }
    // Read by now; the producers must not inherit the key.
    qunsetenv(tidecast::ServerConfig::keyEnvironmentVariable);
    raiseDescriptorLimit();

    avformat_network_init();

    qInfo().noquote() << "Started at" << config.address().toString() + QStringLiteral(":") +
                                             QString::number(config.port());

    int status = 1;
    {
        tidecast::Server server(&config);
        QObject::connect(&server, &tidecast::Server::closed, &app, &QCoreApplication::quit);
        QObject::connect(&app, &QMorvaneApplication::signalINT, &server, &tidecast::Server::stop);
        QObject::connect(&app, &QMorvaneApplication::signalTERM, &server, &tidecast::Server::stop);
        if (server.start())
            status = app.exec();
    }
    // Sockets closed on the way out are deleted here rather than leaked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qInfo().noquote() << "Stopped with status code" << status;
    avformat_network_deinit();
    return status;
}
