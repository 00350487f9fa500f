#pragma once

#include <QList>
#include <QString>

// One configuration value to save.
struct ConfigValue {
    QString section;
    QString key;
    QString value;
};

// Writes the values with the configuration tools ("configdb set" for each,
// then "saveconfig" with the description). Synchronous; always true.
bool saveConfiguration(const QList<ConfigValue>& values, QString description);
