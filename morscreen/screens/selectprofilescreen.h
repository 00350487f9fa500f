#pragma once

#include <QHash>
#include <QStringList>

#include "screenrequest.h"
#include "settingsbasescreen.h"

// The paged list of presets: the configuration presets (with the built-in
// "Default") or the network presets. A tapped preset is applied after a
// confirmation.
class SelectProfileScreen : public SettingsBaseScreen {
    Q_OBJECT
public:
    SelectProfileScreen(MainWindow* window, ScreensController* controller, bool network);

    void refresh() override;
    // "Default" for the default preset in any letter case.
    static QString presetDisplayName(const QString& name);

    bool isNetwork() const { return mNetwork; }
    QString selectedName() const { return mSelectedName; }
    // Requests of the screen (tests wait for them).
    ScreenRequest* listRequest() { return &mList; }
    ScreenRequest* applyRequest() { return &mApply; }

protected:
    QStringList presetSections(const QString& name) override;

private slots:
    void onMenuItem();
    void onMessageBoxResult(int result);

private:
    QString caption() const;
    void addPresetEntry(const QString& name);
    void showPresets(const QVariant& answer);
    void showResult(const QString& message);
    bool requiresReboot(const QString& name) const;

    QString mSelectedName;
    // Decided at the tap: the list is read anew when the box goes back.
    bool mSelectedNeedsReboot = false;
    bool mNetwork;
    // The sections of each listed preset, read with the list.
    QHash<QString, QStringList> mSections;
    ScreenRequest mList;
    ScreenRequest mApply;
};
