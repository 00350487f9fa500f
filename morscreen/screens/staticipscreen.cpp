/*
 * Lets the user type an IPv4 address, mask, gateway and DNS server on a number pad and stores them
 * for one network interface. refresh fills the fields from the running system and remembers the
 * interface's name. Typing moves from octet to octet, and an octet is put in range when it loses
 * the focus. Apply sends the four texts through checkStaticAddress; a problem is shown in a
 * message box, otherwise the values are saved, the network service is restarted and the screen
 * closes.
 */
#include "staticipscreen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "configuration.h"
#include "controller/screenscontroller.h"
#include "controller/systeminfo.h"
#include "controller/systemutils.h"
#include "screenform.h"
#include "widgets/ipwidget.h"
#include "widgets/numpadwidget.h"
#include "widgets/settingsheaderwidget.h"

namespace {

const char Caption[] = "Static IP Address";

// Four decimal octets 0-255, none empty.
bool parseOctets(const QString& text, quint32& value)
{
    static const QRegularExpression form(
        QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    value = 0;
    for (int i = 1; i <= 4; ++i) {
        // Read as decimal, so leading zeros do no harm: "010" is 10, not octal 8.
        const uint octet = match.captured(i).toUInt();
        // The pattern lets three digits through up to 999, so the range needs its own test.
        if (octet > 255)
            return false;
        value = value << 8 | octet;
    }
    return true;
}

QString dotted(quint32 value)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value >> 24)
        .arg(value >> 16 & 0xff)
        .arg(value >> 8 & 0xff)
        .arg(value & 0xff);
}

bool isUnicastHost(quint32 address)
{
    const quint32 first = address >> 24;
    // "This network", loopback, multicast and the reserved block with the
    // limited broadcast are no host addresses.
    return first != 0 && first != 127 && first < 224;
}

} // namespace

// Returns the first problem found, or an empty string for success; normalized is written only on
// success. The order matters: the address test relies on a valid mask, and the gateway test on
// both. The DNS server only has to be well formed and may lie outside the network.
QString checkStaticAddress(const StaticAddress& typed, StaticAddress& normalized)
{
    const QString* texts[] = {&typed.address, &typed.netmask, &typed.gateway, &typed.dns};
    const char* const captions[] = {"IP Address", "Network Mask", "Default Gateway", "DNS Server"};
    quint32 values[4];
    for (int i = 0; i < 4; ++i) {
        if (!parseOctets(*texts[i], values[i]))
            return QStringLiteral("%1: every field needs a number from 0 to 255")
                .arg(QLatin1String(captions[i]));
    }
    const quint32 address = values[0];
    const quint32 mask = values[1];
    const quint32 gateway = values[2];
    // Ones followed by zeros, at least one of each: a /32 leaves no room
    // for a gateway.
    const quint32 hostBits = ~mask;
    if (mask == 0 || hostBits == 0 || (hostBits & (hostBits + 1)) != 0)
        return QStringLiteral("Network Mask: not a valid network mask");
    // In networks of more than two addresses the first and the last one
    // name the network and its broadcast.
    const bool hasEnds = hostBits > 1;
    auto isHostOfNetwork = [&](quint32 host) {
        if (!isUnicastHost(host))
            return false;
        const quint32 part = host & hostBits;
        return !hasEnds || (part != 0 && part != hostBits);
    };
    if (!isHostOfNetwork(address))
        return QStringLiteral("IP Address: not a usable host address");
    if ((gateway & mask) != (address & mask) || gateway == address || !isHostOfNetwork(gateway))
        return QStringLiteral("Default Gateway: not an address inside the network");
    normalized = {dotted(values[0]), dotted(values[1]), dotted(values[2]), dotted(values[3])};
    return QString();
}

void Ui::StaticIpForm::setupUi(QWidget* form)
{
    verticalLayout_2 = setupScreenForm(form, "StaticIpForm", "verticalLayout_2", widgetHeader);
    const KeypadRow row = addKeypadRow(form, verticalLayout_2, 0);
    horizontalLayout = row.horizontalLayout;
    verticalLayoutData = row.verticalLayoutData;
    verticalLayoutNumpad = row.verticalLayoutNumpad;
    widgetNumpad = row.widgetNumpad;
    // The fields are stacked in the order of the calls below.
    auto field = [&](const char* name) {
        auto* widget = new IPWidget(form);
        widget->setObjectName(QLatin1String(name));
        widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        verticalLayoutData->addWidget(widget);
        return widget;
    };
    widgetAddress = field("widgetAddress");
    widgetNetworkMask = field("widgetNetworkMask");
    widgetDefaultGateway = field("widgetDefaultGateway");
    widgetDnsServer = field("widgetDnsServer");
}

StaticIpScreen::StaticIpScreen(MainWindow* window, ScreensController* controller)
    : NumpadScreenBase(window, controller), mWrite(this, nullptr, configurationWritePool())
{
    ui.setupUi(this);
    ui.widgetHeader->setCaption(QLatin1String(Caption), false);
    ui.widgetHeader->setLeftButton(QStringLiteral("Back"), QStringLiteral("back_arrow"));
    ui.widgetHeader->setRightButton(QStringLiteral("Apply"), QString());
    ui.widgetAddress->setCaption(QStringLiteral("IP Address"));
    ui.widgetNetworkMask->setCaption(QStringLiteral("Network Mask"));
    ui.widgetDefaultGateway->setCaption(QStringLiteral("Default Gateway"));
    ui.widgetDnsServer->setCaption(QStringLiteral("DNS Server"));
    for (IPWidget* widget : {ui.widgetAddress, ui.widgetNetworkMask, ui.widgetDefaultGateway,
                             ui.widgetDnsServer})
        widget->setNumpadScreen(this);
    connect(ui.widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &StaticIpScreen::onApplyButton);
    connect(ui.widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this,
            &StaticIpScreen::onBackButton);
    connect(ui.widgetNumpad, &NumpadWidget::numpadPrevEdit, this, &StaticIpScreen::onPrevEdit);
    connect(ui.widgetNumpad, &NumpadWidget::numpadNextEdit, this, &StaticIpScreen::onNextEdit);
    connect(ui.widgetNumpad, &NumpadWidget::numpadInput, this, &StaticIpScreen::onNumpadInput);
    resize(800, 480);
}

NumpadWidget* StaticIpScreen::numpadWidget() { return ui.widgetNumpad; }

IPWidget* StaticIpScreen::firstIpWidget() { return ui.widgetAddress; }

void StaticIpScreen::refresh()
{
    // The flag spares what was typed for one refresh only; the one after that loads the system's
    // values again.
    if (mKeepTyped) {
        mKeepTyped = false;
        return;
    }
    NetworkInfo info;
    info.update();
    // Taken from the same reading as the values shown, so Apply writes to the interface they came
    // from.
    mInterfaceName = info.interfaceName;
    ui.widgetAddress->setText(info.ipAddress.toString());
    ui.widgetNetworkMask->setText(info.netmask.toString());
    ui.widgetDefaultGateway->setText(info.gateway.toString());
    ui.widgetDnsServer->setText(info.dns.toString());
}

void StaticIpScreen::editFocusChanged(QLineEdit* edit, bool gained)
{
    NumpadScreenBase::editFocusChanged(edit, gained);
    if (!edit)
        return;
    if (gained) {
        // The next digit replaces the whole octet.
        edit->selectAll();
        return;
    }
    bool ok = false;
    // Runs when an octet is left: "300" becomes 255, "007" becomes 7, and an empty field, which
    // does not convert, becomes 0.
    const uint value = edit->text().toUInt(&ok, 10);
    edit->setText(QString::number(ok ? qMin(value, 255u) : 0u));
}

void StaticIpScreen::onNumpadInput()
{
    QLineEdit* edit = ui.widgetNumpad->lineEdit();
    // Three digits complete an octet, so the focus moves on by itself; shorter ones need the pad's
    // next key.
    if (edit && edit->text().size() >= 3)
        onNextEdit();
}

void StaticIpScreen::onNextEdit() { focusField(nextLineEdit()); }

void StaticIpScreen::onPrevEdit()
{
    // The pad's previous key deletes instead of moving the focus. Just after an octet gains the
    // focus all of it is selected, so one press empties it.
    if (QLineEdit* edit = ui.widgetNumpad->lineEdit())
        edit->backspace();
}

void StaticIpScreen::onBackButton() { goBack(); }

void StaticIpScreen::onApplyButton()
{
    const StaticAddress typed{ui.widgetAddress->text(), ui.widgetNetworkMask->text(),
                              ui.widgetDefaultGateway->text(), ui.widgetDnsServer->text()};
    StaticAddress checked;
    const QString problem = checkStaticAddress(typed, checked);
    if (!problem.isEmpty()) {
        // Nothing is written; the form stays under the message for a fix.
        mKeepTyped = true;
        mController->showMessageBox(QLatin1String(Caption), problem, 1);
        return;
    }
    // A local copy, so that the job holds its own values and does not touch the screen's members
    // while it runs.
    const QString interface = mInterfaceName;
    if (!interface.isEmpty()) {
        mWrite.submit([interface, checked] {
            // BOOTPROTO "none" goes in together with the addresses, so the interface uses them
            // instead of asking DHCP.
            saveConfiguration({{interface, QStringLiteral("IPADDR"), checked.address},
                               {interface, QStringLiteral("NETMASK"), checked.netmask},
                               {interface, QStringLiteral("GATEWAY"), checked.gateway},
                               {interface, QStringLiteral("DNS"), checked.dns},
                               {interface, QStringLiteral("BOOTPROTO"), QStringLiteral("none")}},
                              QStringLiteral("Static IP address"));
            // Must follow the save, or the service would come up with the previous settings.
            restartNetworkService(interface);
            return QVariant();
        });
    }
    goBack();
}
