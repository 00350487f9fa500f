// Test helper: sets up the log from its own arguments the way every Qt
// program does, then logs one line per level through liblog and Qt.
#include <QtGlobal>

#include "logger.h"
#include "qmorvaneapplication.h"

int main(int argc, char** argv)
{
    QMorvaneApplication app(argc, argv);
    QMorvaneApplication::openLog();
    logger::debug("probe debug");
    logger::info("probe info");
    logger::warning("probe warning");
    qDebug("qt debug");
    qInfo("qt info");
    qWarning("qt warning");
    qCritical("qt critical");
    // A second set-up under another name keeps the first ident.
    QMorvaneApplication::openLog("othername", "info", false);
    logger::warning("after second open");
    return 0;
}
