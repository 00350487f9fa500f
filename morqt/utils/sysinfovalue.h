#pragma once

#include <QString>

// The whole stored text of a status-board key (not trimmed), or the default
// when the key cannot be read.
QString getSysinfoValue(QString key, QString defaultValue);
