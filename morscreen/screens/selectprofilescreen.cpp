/*
 * Lists presets, asks before applying the tapped one and reports the outcome in the controller's
 * message box. refresh starts the listing on a pool thread, and showPresets turns the answer into
 * menu entries and a map of sections. A tap stores the name and the need for a reboot, and the
 * box's result then starts the apply request. Depending on that need, the preset is either loaded
 * at once or written down for after the program has quit.
 */
#include "selectprofilescreen.h"

#include <QCoreApplication>
#include <QVariant>

#include "controller/screenscontroller.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "messageboxscreen.h"

namespace {

// Must equal the prefix in the base screen's source, which recognises by it the entries that get
// section icons.
const QString PresetTagPrefix = QStringLiteral("profile_");

// Runs "/sbin/profiles" on a pool thread: each entry is a preset's name
// followed by its sections.
QVariant readPresets(bool network)
{
    QVariantList presets;
    for (const QString& name : listProfiles(QString())) {
        const QStringList sections = profileSections(name);
        // Only the network list is filtered; the configuration list keeps the network presets too.
        if (network && !isNetworkPresetSections(sections))
            continue;
        presets << QVariant(QStringList{name} + sections);
    }
    return presets;
}

} // namespace

// mList watches this screen, so hiding it drops the list. mApply watches nothing, so the outcome
// of an apply is still handled when this screen is hidden meanwhile.
SelectProfileScreen::SelectProfileScreen(MainWindow* window, ScreensController* controller,
                                         bool network)
    : SettingsBaseScreen(window, controller,
                         network ? QStringLiteral("Network Presets")
                                 : QStringLiteral("Configuration Presets")),
      mNetwork(network), mList(this, this), mApply(this, nullptr)
{
}

// The constructor spells the same titles out itself, because mNetwork is not set yet while the
// base class is being built.
QString SelectProfileScreen::caption() const
{
    return mNetwork ? QStringLiteral("Network Presets") : QStringLiteral("Configuration Presets");
}

QString SelectProfileScreen::presetDisplayName(const QString& name)
{
    return name.compare(defaultProfileName(), Qt::CaseInsensitive) == 0 ? defaultProfileName()
                                                                        : name;
}

void SelectProfileScreen::refresh()
{
    clearMenuItems();
    // Emptied together with the menu, since the base screen asks presetSections for each entry it
    // draws.
    mSections.clear();
    if (!mNetwork) {
        mSections.insert(defaultProfileName(), profileSections(defaultProfileName()));
        addPresetEntry(defaultProfileName());
    }
    SettingsBaseScreen::refresh();
    // The list comes from an outside program: the menu fills in when it
    // answers, unless the screen was left meanwhile.
    const bool network = mNetwork;
    // The flag is captured by value, so the pool thread does not touch the screen.
    mList.submit([network] { return readPresets(network); },
                 [this](const QVariant& answer) { showPresets(answer); });
}

void SelectProfileScreen::addPresetEntry(const QString& name)
{
    addMenuItem(name, this, SLOT(onMenuItem()), QString(), false, PresetTagPrefix + name, 18);
}

void SelectProfileScreen::showPresets(const QVariant& answer)
{
    for (const QVariant& entry : answer.toList()) {
        // An entry such as {"Office", "network"} splits into the name "Office" and the sections
        // {"network"}. readPresets puts the name first in each entry, so takeFirst has something
        // to take.
        QStringList fields = entry.toStringList();
        const QString name = fields.takeFirst();
        mSections.insert(name, fields);
        addPresetEntry(name);
    }
    // The base version only redraws the page; this class's own refresh would clear the list and
    // request it again.
    SettingsBaseScreen::refresh();
}

// Answers from the map filled with the list, so drawing a page or turning it does not run the
// outside program again. An unknown name gives no sections.
QStringList SelectProfileScreen::presetSections(const QString& name)
{
    return mSections.value(name);
}

bool SelectProfileScreen::requiresReboot(const QString& name) const
{
    // The default preset needs a reboot whatever its sections are; others are judged by the
    // sections read with the list.
    return name == defaultProfileName() || sectionsRequireReboot(mSections.value(name));
}

void SelectProfileScreen::onMenuItem()
{
    const QObject* button = sender();
    if (!button)
        return;
    // The tag "profile_Office" gives "Office".
    mSelectedName = button->property("tag").toString().mid(PresetTagPrefix.size());
    mSelectedNeedsReboot = requiresReboot(mSelectedName);
    // The message box is shared, so this screen listens only while its own question is open. The
    // unique connection keeps a repeated tap from handling one result twice.
    connect(mController->messageBoxScreen(), &MessageBoxScreen::messageBoxResult, this,
            &SelectProfileScreen::onMessageBoxResult, Qt::UniqueConnection);
    QString message = QStringLiteral("Apply preset\n\"") + presetDisplayName(mSelectedName)
                      + QStringLiteral("\"?");
    if (mSelectedNeedsReboot)
        message += QStringLiteral("\n\nWarning, reboot required!");
    mController->showMessageBox(caption(), message, 2);
}

void SelectProfileScreen::onMessageBoxResult(int result)
{
    disconnect(mController->messageBoxScreen(), &MessageBoxScreen::messageBoxResult, this,
               &SelectProfileScreen::onMessageBoxResult);
    logger::debug("MessageBox result: '%d'", result);
    const QString name = mSelectedName;
    // Only result 0 goes on to apply; any other leaves the configuration untouched.
    if (result != 0 || name.isEmpty())
        return;
    mController->showMessageBox(caption(), QStringLiteral("Applying configuration preset\u2026"),
                                0);
    // The program quits only once the file is written; if writing fails it keeps running and says
    // so.
    if (mSelectedNeedsReboot) {
        // The preset is loaded and the appliance rebooted by programs
        // outside: they find the name in the apply file once we are gone.
        mApply.submit([name] { return QVariant(writeApplyProfile(name)); },
                      [this](const QVariant& written) {
                          if (written.toBool()) {
                              QCoreApplication::quit();
                              return;
                          }
                          showResult(QStringLiteral("Failed to apply the configuration preset"));
                      });
        return;
    }
    mApply.submit([name] { return QVariant(loadProfile(name)); },
                  [this](const QVariant& loaded) {
                      showResult(loaded.toBool()
                                     ? QStringLiteral("The configuration preset is successfully "
                                                      "applied")
                                     : QStringLiteral("Failed to apply the configuration preset"));
                  });
}

void SelectProfileScreen::showResult(const QString& message)
{
    MessageBoxScreen* box = mController->messageBoxScreen();
    if (box->isVisible()) {
        mController->showMessageBox(caption(), message, 1);
        return;
    }
    // The box lies under the lock or the screen saver now: it shows the
    // result when the operator comes back to it.
    box->setMessage(caption(), message);
    box->setButtons(1);
}
