#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "morscreenoptions.h"
#include "morscreenprogram.h"
#include "qmorscreenapplication.h"

namespace {

QtMessageHandler gPreviousHandler = nullptr;

// Qt ends a start without a usable display (no X server, no DRM device)
// with a fatal message, that is abort(): say what is missing and end with
// status 1, so that a supervisor sees a failed start and not a crash.
void startMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        if (gPreviousHandler)
            gPreviousHandler(type, context, text);
        return;
    }
    std::fprintf(
        stderr, "morscreen: cannot open the display (QT_QPA_PLATFORM \"%s\", DISPLAY \"%s\"): %s\n",
        qgetenv("QT_QPA_PLATFORM").constData(), qgetenv("DISPLAY").constData(),
        qPrintable(text.section(QLatin1Char('\n'), 0, 0)));
    // Nothing of the half-made application is cleaned up or checked.
    std::_Exit(EXIT_FAILURE);
}

} // namespace

int main(int argc, char** argv)
{
    gPreviousHandler = qInstallMessageHandler(startMessages);
    QMorScreenApplication app(argc, argv);
    // The application installs the program log's handler; without one the
    // previous handler comes back.
    const QtMessageHandler current = qInstallMessageHandler(gPreviousHandler);
    if (current != startMessages)
        qInstallMessageHandler(current);

    const MorScreenOptions options = MorScreenOptions::parse(QCoreApplication::arguments());
    int status;
    {
        MorScreenProgram program(app, options);
        program.start();
        status = app.exec();
    }
    return status;
}
