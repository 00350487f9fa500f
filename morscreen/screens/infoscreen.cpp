/*
 * Builds the status page and keeps it up to date. The constructor lays out the widgets and creates
 * two timers, which showEvent starts and hideEvent stops: one ticks each second for date, time and
 * uptime, the other samples load, network and storage every ten seconds. The update methods read a
 * new sample and write it into labels and bars; just the load sample is kept, in mLoad, because
 * the uptime is counted on from it between samples. Taps come in through eventFilter, which
 * changes what the page displays and then runs the same updateStatus as the slow timer.
 */
#include "infoscreen.h"

#include <QDateTime>
#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "controller/screenscontroller.h"
#include "logger.h"
#include "screenform.h"
#include "widgets/settingsheaderwidget.h"

namespace {

const char ValueStyle[] = "color:#323232";
// Colours with eight digits are #AARRGGBB in Qt: the background #48000000 is black at 72 of 255,
// so the page behind shines through, while the chunk is opaque.
const char BarStyle[]
    = "QProgressBar { color:#ffffff; background-color: "
      "#48000000;border-width:3px;border-color:#323232;border-style:solid;} "
      "QProgressBar::chunk{background-color:#ff323232;};";

// The form becomes the parent and so owns the label. Name and text are read as Latin-1, so a
// literal with other characters would come out garbled.
QLabel* makeLabel(QWidget* form, const char* name, const char* text, bool value = false)
{
    auto* label = new QLabel(form);
    label->setObjectName(QLatin1String(name));
    label->setFont(QFont(QStringLiteral("DejaVu Sans"), 18));
    label->setText(QLatin1String(text));
    if (value) {
        label->setStyleSheet(QLatin1String(ValueStyle));
        // Texts from outside (an 802.1x state, a serial number) can be long:
        // they break at blanks instead of pushing the columns off the panel.
        label->setWordWrap(true);
    }
    return label;
}

// The fixed height keeps the section headings of both columns equally tall, whatever height the
// layout has to spare.
QLabel* makeCaption(QWidget* form, const char* name, const char* text)
{
    QLabel* label = makeLabel(form, name, text);
    label->setFixedHeight(50);
    return label;
}

QFont smallBold()
{
    QFont font(QStringLiteral("DejaVu Sans"), 14);
    font.setBold(true);
    return font;
}

QProgressBar* makeBar(QWidget* form, const char* name)
{
    auto* bar = new QProgressBar(form);
    bar->setObjectName(QLatin1String(name));
    bar->setFont(smallBold());
    bar->setStyleSheet(QLatin1String(BarStyle));
    bar->setMaximumHeight(32);
    bar->setAlignment(Qt::AlignCenter);
    return bar;
}

// Starts hidden because an address label uses the same place until the rates are asked for. The
// format %v prints the value itself and not a percentage, so the value has to be in Mbps already.
QProgressBar* makeNetworkBar(QWidget* form, const char* name)
{
    QProgressBar* bar = makeBar(form, name);
    bar->setMinimumWidth(240);
    bar->setFormat(QStringLiteral("%v Mbps"));
    bar->setValue(0);
    bar->hide();
    return bar;
}

// A bar refuses values outside its range and shows a busy indicator when
// the range is empty: the range is at least 1 and the value kept inside.
void setBar(QProgressBar* bar, qint64 maximum, qint64 value)
{
    // Both limits are applied in 64 bits, before the cast to int could cut off high bits. A
    // maximum of -1 becomes 1, and a value of 1200 on a maximum of 1000 becomes 1000.
    const int top = int(std::clamp<qint64>(maximum, 1, std::numeric_limits<int>::max()));
    // The maximum goes first: a value of 400 set while the maximum is still 100 would be refused
    // and the bar would keep its old reading.
    bar->setMaximum(top);
    bar->setValue(int(std::clamp<qint64>(value, 0, top)));
}

} // namespace

// Has to run before anything else touches the form, since the widget pointers have no value until
// then. Each column is a grid with hints on the left and values on the right; captions span both
// grid columns.
void Ui::InfoForm::setupUi(QWidget* form)
{
    verticalLayout = setupScreenForm(form, "InfoForm", "verticalLayout", widgetHeader);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(32);
    horizontalLayout->setContentsMargins(24, 6, 24, 6);

    // The columns' own rows are set close: inherited from the row of
    // columns, 32 pixels between rows would push the storage off the panel.
    const int rowSpacing = 12;

    // Left column: the device, then the network.
    auto* left = new QGridLayout();
    left->setObjectName(QStringLiteral("gridLayoutLeft"));
    left->setVerticalSpacing(rowSpacing);
    labelDevice = makeCaption(form, "labelDevice", "Device");
    labelDevice->setMinimumWidth(403);
    QFont bold = labelDevice->font();
    bold.setBold(true);
    labelDevice->setFont(bold);
    left->addWidget(labelDevice, 0, 0, 1, 2);
    labelHintSerial = makeLabel(form, "labelHintSerial", "Serial");
    labelSerial = makeLabel(form, "labelSerial", "", true);
    addFormRow(left, 1, labelHintSerial, labelSerial);
    labelHintGrabber = makeLabel(form, "labelHintGrabber", "Grabber");
    labelGrabber = makeLabel(form, "labelGrabber", "", true);
    addFormRow(left, 2, labelHintGrabber, labelGrabber);
    labelHintFirmware = makeLabel(form, "labelHintFirmware", "Firmware");
    labelFirmware = makeLabel(form, "labelFirmware", "", true);
    addFormRow(left, 3, labelHintFirmware, labelFirmware);
    label = makeCaption(form, "label", "Network");
    left->addWidget(label, 4, 0, 1, 2);
    labelHintIp = makeLabel(form, "labelHintIp", "IP Address");
    labelHintIp->setMinimumWidth(126);
    labelIp = makeLabel(form, "labelIp", "", true);
    progressBarNetRx = makeNetworkBar(form, "progressBarNetRx");
    addFormRow(left, 5, labelHintIp, labelIp);
    // The bar goes into the same row as the IP label. The two are alternatives: the network
    // methods hide one when they show the other, so the row never holds both visibly. The MAC
    // label and the Tx bar share row 6 in the same way.
    left->addWidget(progressBarNetRx, 5, 1);
    labelHintMac = makeLabel(form, "labelHintMac", "MAC");
    labelMac = makeLabel(form, "labelMac", "", true);
    progressBarNetTx = makeNetworkBar(form, "progressBarNetTx");
    addFormRow(left, 6, labelHintMac, labelMac);
    left->addWidget(progressBarNetTx, 6, 1);
    // The empty row 7 takes the spare height, which keeps the rows above it together at the top. A
    // new row at the end of this column has to move the stretch down with it.
    left->setRowStretch(7, 1);
    horizontalLayout->addLayout(left);

    // Right column: the clock and load, then the storage.
    auto* right = new QGridLayout();
    right->setObjectName(QStringLiteral("gridLayoutRight"));
    right->setVerticalSpacing(rowSpacing);
    labelStatus = makeCaption(form, "labelStatus", "Status");
    right->addWidget(labelStatus, 0, 0, 1, 2);
    labelHintDate = makeLabel(form, "labelHintDate", "Date");
    labelDate = makeLabel(form, "labelDate", "", true);
    addFormRow(right, 1, labelHintDate, labelDate);
    labelHintTime = makeLabel(form, "labelHintTime", "Time");
    labelTime = makeLabel(form, "labelTime", "", true);
    addFormRow(right, 2, labelHintTime, labelTime);
    labelHintUptime = makeLabel(form, "labelHintUptime", "Uptime");
    labelUptime = makeLabel(form, "labelUptime", "", true);
    addFormRow(right, 3, labelHintUptime, labelUptime);
    labelHintTemp = makeLabel(form, "labelHintTemp", "CPU load");
    labelHintTemp->setMinimumWidth(120);
    labelTemp = makeLabel(form, "labelTemp", "", true);
    addFormRow(right, 4, labelHintTemp, labelTemp);
    labelInternalStorage = makeCaption(form, "labelInternalStorage", "Storage");
    right->addWidget(labelInternalStorage, 5, 0, 1, 2);
    labelDiskInfo = makeLabel(form, "labelDiskInfo", "", true);
    right->addWidget(labelDiskInfo, 6, 0, 1, 2);
    progressBarDisk = makeBar(form, "progressBarDisk");
    right->addWidget(progressBarDisk, 7, 0, 1, 2);
    // Row 8 stands in for rows 6 and 7: updateStorage shows either this notice or the size text
    // with its bar.
    labelDiskStatus = new QLabel(form);
    labelDiskStatus->setObjectName(QStringLiteral("labelDiskStatus"));
    labelDiskStatus->setMinimumHeight(64);
    labelDiskStatus->setFont(smallBold());
    labelDiskStatus->setStyleSheet(QStringLiteral("background-color:#990000;color:#ffffff; "));
    labelDiskStatus->setAlignment(Qt::AlignCenter);
    labelDiskStatus->setText(QStringLiteral("Not available"));
    right->addWidget(labelDiskStatus, 8, 0, 1, 2);
    right->setRowStretch(9, 1);
    // With stretch 4 against the left column's default of 0, spare width goes to the right column.
    horizontalLayout->addLayout(right, 4);
    verticalLayout->addLayout(horizontalLayout);
}

InfoScreen::InfoScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    ui.setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    ui.widgetHeader->setCaption(QStringLiteral("System Status"), false);
    setBackAndHome(ui.widgetHeader);
    connect(ui.widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this,
            &InfoScreen::onBackButton);
    connect(ui.widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &InfoScreen::onHomeButton);

    ui.progressBarNetRx->hide();
    ui.progressBarNetTx->hide();
    // Both timers are only created here. They are started in showEvent, so a page that was built
    // but not yet shown samples nothing by timer.
    mTimeTimer = new QTimer(this);
    connect(mTimeTimer, &QTimer::timeout, this, &InfoScreen::updateTime);
    mStatusTimer = new QTimer(this);
    connect(mStatusTimer, &QTimer::timeout, this, &InfoScreen::updateStatus);
    resize(800, 480);

    // Labels do not report clicks by themselves, so eventFilter watches these for presses. The
    // value label of the load is not in the list: a press there does not switch to the
    // temperatures.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             ui.labelHintTemp, ui.labelHintIp, ui.labelHintMac, ui.labelIp, ui.progressBarNetRx,
             ui.labelMac, ui.progressBarNetTx})
        widget->installEventFilter(this);

    VersionInfo version;
    version.update();
    // Decided once, at construction. updateVersion goes on writing the grabber text but does not
    // show the two labels again.
    if (version.grabber.startsWith(QLatin1String("HRR0"))) {
        ui.labelGrabber->hide();
        ui.labelHintGrabber->hide();
    }

    // Gives the bars the link speed as their scale before the first rates arrive. A failed read
    // does no harm here, because showNetworkRates sets the scale again with each sample.
    NetworkInfo network;
    if (network.update()) {
        setBar(ui.progressBarNetRx, network.speed, 0);
        setBar(ui.progressBarNetTx, network.speed, 0);
        qDebug().nospace() << "Network interface " << network.interfaceName << " speed is "
                           << network.speed << " Mbps";
    }
}

InfoScreen::~InfoScreen() { logger::Call trace("~InfoScreen"); }

void InfoScreen::onBackButton() { goBack(); }

void InfoScreen::onHomeButton()
{
    logger::Call trace("onHomeButton");
    mController->goHome();
}

// On the bottom of the screen stack there is nothing to go back to, so both header buttons are
// hidden. The stack can differ from one showing to the next, hence the check each time.
void InfoScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    const bool bottom = mController->isStackBottom();
    ui.widgetHeader->ui.pushButtonLeft->setVisible(!bottom);
    ui.widgetHeader->ui.pushButtonRight->setVisible(!bottom);
    // The first slow tick is ten seconds away, so the page is filled at once. A spontaneous event
    // comes from the window system and not from a screen change; then the old values stay until
    // the next tick.
    if (!event->spontaneous()) {
        updateVersion();
        updateLoad();
        updateNetwork();
        updateStorage();
    }
    // Outside the condition above because hideEvent stops the timers for spontaneous events too;
    // otherwise the page would come back with a clock that stands still.
    mTimeTimer->start(1000);
    mStatusTimer->start(10000);
}

void InfoScreen::hideEvent(QHideEvent* event)
{
    MainWindowScreen::hideEvent(event);
    mTimeTimer->stop();
    mStatusTimer->stop();
}

void InfoScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }

// Slot of the slow timer, also called after a tap. The version is left out: it is read when the
// page is shown.
void InfoScreen::updateStatus()
{
    updateLoad();
    updateNetwork();
    updateStorage();
}

void InfoScreen::updateVersion()
{
    VersionInfo version;
    version.update();
    ui.labelSerial->setText(version.serialNumber);
    ui.labelGrabber->setText(version.grabber);
    ui.labelFirmware->setText(version.firmwareVersion);
}

// Runs each second and takes no sample of its own. If the system clock is changed between two
// samples, the uptime moves with it until updateLoad brings a new one; the lower limit of 0 keeps
// a clock set back from giving a negative time.
void InfoScreen::updateTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    ui.labelDate->setText(now.toString(QStringLiteral("d-MMM-yyyy")));
    ui.labelTime->setText(now.toString(QStringLiteral("hh:mm:ss")));
    // The uptime counts on from the last sample.
    const qint64 s = std::max<qint64>(0, mLoad.uptime + mLoad.updated.secsTo(now));
    // Hours are not turned into days. For s = 93784 the hours are 26, the minutes 1563 - 60 * 26 =
    // 3 and the seconds 4, printed as 26:03:04.
    ui.labelUptime->setText(QString::asprintf("%lld:%02d:%02d", static_cast<long long>(s / 3600),
                                              int(s / 60 - 60 * (s / 3600)), int(s % 60)));
}

// One pair of labels serves both the load and the temperatures, so each branch sets hint, text and
// colour anew and leaves nothing of the other behind.
void InfoScreen::updateLoad()
{
    mLoad.update();
    if (mShowTemperatures) {
        ui.labelTemp->setText(
            QString::asprintf("%.1f / %.1f", mLoad.cpuTemperature, mLoad.grabberTemperature));
        // Needed for the raised "o" of the degree sign; as plain text the tags would be printed.
        // The format may stay when the hint goes back to "CPU load", which looks the same either
        // way.
        ui.labelHintTemp->setTextFormat(Qt::RichText);
        ui.labelHintTemp->setText(QStringLiteral("t,<sup>o</sup>C"));
        ui.labelTemp->setStyleSheet(QLatin1String(ValueStyle));
    } else {
        ui.labelHintTemp->setText(QStringLiteral("CPU load"));
        // A board value that is no number reads 0; none can overflow.
        const double usage = std::isfinite(mLoad.cpuUsage)
                                 ? std::clamp(std::ceil(mLoad.cpuUsage), -1e9, 1e9)
                                 : 0.0;
        // The load is rounded up: 12.1 reads 13% and 0.3 reads 1%.
        ui.labelTemp->setText(QString::asprintf("%d%%", int(usage)));
        ui.labelTemp->setStyleSheet(mLoad.cpuHighLoad ? QStringLiteral("color:#ee0000")
                                                      : QLatin1String(ValueStyle));
    }
    // Shows the uptime of the new sample right away instead of at the next tick.
    updateTime();
}

void InfoScreen::updateNetwork()
{
    NetworkInfo info;
    // Without a sample the page falls back to the address labels. mShowRates is not touched, so
    // the rates return with the next good sample if the link is up by then.
    if (!info.update()) {
        ui.labelMac->setText(QStringLiteral("N/A"));
        ui.labelIp->setText(QStringLiteral("N/A"));
        ui.labelMac->show();
        ui.labelIp->show();
        ui.progressBarNetRx->hide();
        ui.progressBarNetTx->hide();
        return;
    }
    // A link that is not up turns the rates off until the next tap.
    mShowRates = mShowRates && info.state == QLatin1String("up");
    if (mShowRates)
        showNetworkRates(info);
    else
        showNetworkAddresses(info);
}

void InfoScreen::showNetworkRates(const NetworkInfo& info)
{
    ui.labelHintIp->setText(QStringLiteral("Rx"));
    ui.labelHintMac->setText(QStringLiteral("Tx"));
    ui.labelMac->hide();
    ui.labelIp->hide();
    ui.progressBarNetRx->show();
    ui.progressBarNetTx->show();
    // Whole megabits, cut off and not rounded: 94500000 gives 94, and anything below 1000000 gives
    // 0. On a link of 1000 Mbps the bar then stands at 94 of 1000.
    setBar(ui.progressBarNetRx, info.speed, info.rx / 1000000);
    setBar(ui.progressBarNetTx, info.speed, info.tx / 1000000);
}

void InfoScreen::showNetworkAddresses(const NetworkInfo& info)
{
    ui.labelHintIp->setText(QStringLiteral("IP Address"));
    ui.labelHintMac->setText(QStringLiteral("MAC"));
    ui.labelMac->setText(info.macAddress);
    ui.labelMac->show();
    ui.labelIp->show();
    ui.progressBarNetRx->hide();
    ui.progressBarNetTx->hide();
    // An address wins over the rest. Without one, an 802.1x state such as CONNECTING reads
    // "802.1x: CONNECTING", which tells a login under way or refused from a missing link; an empty
    // or DISABLED state reads DISCONNECTED.
    if (!info.address.isNull())
        ui.labelIp->setText(info.address.toString());
    else if (!info.dot1xStatus.isEmpty() && info.dot1xStatus != QLatin1String("DISABLED"))
        ui.labelIp->setText(QStringLiteral("802.1x: ") + info.dot1xStatus);
    else
        ui.labelIp->setText(QStringLiteral("DISCONNECTED"));
}

void InfoScreen::updateStorage()
{
    StorageStatus storage;
    storage.update();
    const bool ready = storage.valid;
    ui.labelDiskInfo->setVisible(ready);
    ui.progressBarDisk->setVisible(ready);
    ui.labelDiskStatus->setVisible(!ready);
    if (ready) {
        // A GB on this page is 1024 * 1024 * 1024 bytes, so a card of 64000000000 bytes reads
        // 59.6.
        const double gib = 1024.0 * 1024.0 * 1024.0;
        ui.labelDiskInfo->setText(QString::asprintf("%.1f free of %.1f GB",
                                                    storage.availableBytes / gib,
                                                    storage.totalBytes / gib));
        const double usedShare = double(storage.usedBytes) * 100.0 / double(storage.totalBytes);
        // The bar shows the free share, matching the "free of" text above it, and shrinks as the
        // storage fills. With 259 of 1000 bytes used, 25.9 is cut to 25 and the bar stands at 75.
        ui.progressBarDisk->setValue(100 - int(std::clamp(usedShare, 0.0, 100.0)));
        return;
    }
    QString text = QStringLiteral("Not available");
    // Only removable storage gets a more exact reason. A state that is not in the table keeps the
    // general text.
    if (storage.removable) {
        static const struct {
            const char* status;
            const char* text;
        } removableTexts[] = {{"nodev", "No card detected"},
                              {"dev", "Card is not formatted"},
                              {"devro", "Card is write protected"},
                              {"formatting", "Formatting"}};
        for (const auto& entry : removableTexts) {
            if (storage.status == QLatin1String(entry.status))
                text = QLatin1String(entry.text);
        }
    }
    ui.labelDiskStatus->setText(text);
}

bool InfoScreen::eventFilter(QObject* watched, QEvent* event)
{
    // Everything but a press goes on to the base class. The second press of a quick double tap
    // arrives as MouseButtonDblClick and so switches nothing.
    if (event->type() != QEvent::MouseButtonPress)
        return MainWindowScreen::eventFilter(watched, event);
    if (watched == ui.labelHintTemp) {
        mShowTemperatures = !mShowTemperatures;
    } else if (watched != ui.labelHintIp) {
        const QPoint position = static_cast<QMouseEvent*>(event)->localPos().toPoint();
        qDebug() << "Mouse press event position " << position;
        mShowRates = !mShowRates;
    }
    // Redraws at once instead of at the next slow tick. With the link not up, updateNetwork clears
    // mShowRates again within this call, so the addresses stay.
    updateStatus();
    // The press is used up here and does not reach the label or the page beneath it.
    return true;
}
