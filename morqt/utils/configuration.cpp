/*
 * Runs one external command per value, in list order, and then a single one that saves them.
 */
#include "configuration.h"

#include <QStringList>

#include "externalprocess_p.h"
#include "logger.h"

bool saveConfiguration(const QList<ConfigValue>& values, QString description)
{
    for (const ConfigValue& v : values) {
        logger::debug("Section: '%s'\nKey: '%s'\nValue: '%s'", qPrintable(v.section), qPrintable(v.key),
                      qPrintable(v.value));
        morqt::runProcess(QStringLiteral("configdb"), {QStringLiteral("set"), v.section, v.key, v.value});
    }
    // Nothing was set in this case, so saveconfig is not run and the description goes unused.
    if (values.isEmpty())
        return true;
    QStringList args;
    if (!description.isEmpty())
        args << QStringLiteral("-d") << description;
    morqt::runProcess(QStringLiteral("saveconfig"), args);
    return true;
}
