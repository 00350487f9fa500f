#pragma once

#include <QString>

#include "numpadscreenbase.h"
#include "screenrequest.h"

class IPWidget;
class NumpadWidget;
class QHBoxLayout;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

struct StaticIpForm {
    QVBoxLayout* verticalLayout_2;
    SettingsHeaderWidget* widgetHeader;
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayoutData;
    IPWidget* widgetAddress;
    IPWidget* widgetNetworkMask;
    IPWidget* widgetDefaultGateway;
    IPWidget* widgetDnsServer;
    QVBoxLayout* verticalLayoutNumpad;
    NumpadWidget* widgetNumpad;

    void setupUi(QWidget* form);
};

} // namespace Ui

// A static IPv4 setting of the wired interface as the operator typed it.
struct StaticAddress {
    QString address;
    QString netmask;
    QString gateway;
    QString dns;
};

// Checks the four fields as typed ("a.b.c.d" each) and gives them in their
// plain decimal form. Returns the problem to show the operator, or the
// empty text when the setting can be saved: four octets 0-255 in every
// field, a usable host address, a contiguous netmask and a gateway inside
// the address's network.
QString checkStaticAddress(const StaticAddress& typed, StaticAddress& normalized);

// The static address form, typed on the keypad.
class StaticIpScreen : public NumpadScreenBase {
    Q_OBJECT
public:
    StaticIpScreen(MainWindow* window, ScreensController* controller);

    void refresh() override;
    void editFocusChanged(QLineEdit* edit, bool gained) override;
    NumpadWidget* numpadWidget() override;
    IPWidget* firstIpWidget() override;

    ScreenRequest* writeRequest() { return &mWrite; }

    Ui::StaticIpForm ui;

private slots:
    void onApplyButton();
    void onBackButton();
    void onNextEdit();
    void onPrevEdit();
    void onNumpadInput();

private:
    QString mInterfaceName;
    // Back from the message about a wrong field: the typed values stay.
    bool mKeepTyped = false;
    ScreenRequest mWrite;
};
