#pragma once

#include "numpadscreenbase.h"

class IPWidget;
class NumpadWidget;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

struct PinForm {
    QVBoxLayout* verticalLayout_2;
    SettingsHeaderWidget* widgetHeader;
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayoutData;
    QSpacerItem* verticalSpacer;
    IPWidget* widgetPin;
    QLabel* labelMessage;
    QSpacerItem* verticalSpacer_2;
    QVBoxLayout* verticalLayoutNumpad;
    NumpadWidget* widgetNumpad;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The screen lock: covers the panel until the stored PIN is typed on the
// keypad. It offers no Back or Home. Neither the typed nor the stored PIN
// is ever logged or shown in clear.
class PinScreen : public NumpadScreenBase {
    Q_OBJECT
public:
    PinScreen(MainWindow* window, ScreensController* controller);

    void refresh() override;
    NumpadWidget* numpadWidget() override;
    IPWidget* firstIpWidget() override;

    void setErrorVisible(bool visible);
    bool isErrorVisible() const { return mErrorVisible; }

    Ui::PinForm ui;

private slots:
    void onPrevEdit();
    void onNumpadInput();

private:
    void checkEnteredPin();
    // Digits the entry takes: four, or the length of a stored PIN of
    // another number of digits.
    void updateExpectedLength(const QString& stored);
    QLineEdit* lastBox() const;

    int mExpectedLength = 4;
    bool mErrorVisible = false;
};
