#pragma once

#include <QString>
#include <QStringList>

// The front panel's helpers that read the appliance's state and act on it
// outside the program. Synchronous; called on the GUI thread.

// "%02d:%02d:%02d" of hours (not wrapped), minutes and seconds; "00:00:00"
// below 1. Counts in 64 bits.
QString formatDuration(qint64 seconds);

// Configuration readers: each reloads the configuration store first.
QString readPin();
QString readSavedScreen();
QString readSavedChannelId();
float readSavedVolume(); // -1 when none is saved

bool isStorageReady();

// Short name of the first frame grabber: an id beginning with "HRR" whole,
// others up to their first "."; empty when there is none.
QString grabberName();

// Runs the service restart script for an interface and logs its exit code.
void restartNetworkService(const QString& interface);

// Degrees Celsius from the CPU's sensor file; -273.15 when unknown.
double readCpuTemperature();

extern const QStringList allProfileSections;
extern const QStringList rebootProfileSections;

QString defaultProfileName();
// "/sbin/profiles" "-q" command extraArgs... name; false (output emptied)
// unless it exits with 0.
bool runProfiles(const QString& command, const QString& name, const QStringList& extraArgs,
                 QStringList& output);
QString profileDescription(const QString& name);
bool loadProfile(const QString& name);
QStringList listProfiles(const QString& filter);
QStringList profileSections(const QString& name);
bool profileRequiresReboot(const QString& name);
// Whether presets of these sections need a reboot (any of system, network),
// and whether they make a network preset (network alone, in any case).
bool sectionsRequireReboot(const QStringList& sections);
bool isNetworkPresetSections(const QStringList& sections);
QStringList listNetworkPresets();
// Leaves the name for the outside program that applies presets needing a
// reboot. Creates the folder when missing; never follows a link there.
bool writeApplyProfile(const QString& name);
