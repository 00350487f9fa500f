/*
 * Hands key and default to sysinfo as UTF-8 and decodes the answer by its length.
 */
#include "sysinfovalue.h"

#include "sysinfo.h"

QString getSysinfoValue(QString key, QString defaultValue)
{
    const std::string value = sysinfo::get_string(key.toUtf8().toStdString(), defaultValue.toUtf8().toStdString());
    return QString::fromUtf8(value.data(), int(value.size()));
}
