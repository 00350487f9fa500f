/*
 * Shows the state of the automatic upload and refreshes it while the screen is visible. Showing
 * the screen asks for the status at once and starts a one-second timer; hiding it stops the timer.
 * Each poll fetches the status over REST, and the answer goes to showStatus(), which rewrites all
 * the values and shows or hides the groups that depend on them.
 */
#include "afustatusscreen.h"

#include <QGridLayout>
#include <QHideEvent>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "controller/screenscontroller.h"
#include "logger.h"
#include "restapi.h"
#include "screenform.h"
#include "widgets/settingsheaderwidget.h"

namespace {

// Normal colour of a value; showStatus() puts it back after an error.
const char ValueStyle[] = "color:#323232";

// Pairs a word used by the service with the text shown for it.
struct TextEntry {
    const char* key;
    const char* text;
};

const TextEntry StateTexts[] = {
    {"idle", "Waiting"},
    {"uploading", "In Progress"},
    {"error", "Error"},
    {"disabled", "Disabled"},
};

const TextEntry ProtocolTexts[] = {
    {"ftp", "FTP"},       {"usbcopy", "External USB"}, {"rsync", "RSync"},
    {"sftp", "SFTP"},     {"scp", "SCP"},              {"cifs", "CIFS"},
    {"s3", "AWS S3"},     {"webdav", "WebDAV"},        {"kaltura", "Kaltura"},
    {"panopto", "Panopto"},
};

template <size_t N> QString lookUp(const TextEntry (&table)[N], const QString& key)
{
    // The match is exact and case-sensitive. A missing key arrives as an empty string, matches no
    // entry and so reads "Unknown".
    for (const TextEntry& entry : table) {
        if (key == QLatin1String(entry.key))
            return QLatin1String(entry.text);
    }
    return QStringLiteral("Unknown");
}

QLabel* makeLabel(QWidget* parent, const char* name, const char* text, int pointSize,
                  bool value)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setFont(QFont(QStringLiteral("DejaVu Sans"), pointSize));
    label->setText(QLatin1String(text));
    // Captions keep the inherited colour; only values get the value style.
    if (value)
        label->setStyleSheet(QLatin1String(ValueStyle));
    return label;
}

} // namespace

// Reads a count from JSON, where numbers are doubles. Missing or non-numeric values, negative ones
// and those above 2 to the power of 53, beyond which a double no longer holds every whole number,
// give 0. A fraction is cut off: 12.7 becomes 12.
quint64 jsonUnsigned(const QJsonValue& value)
{
    const double number = value.toDouble(0);
    if (!std::isfinite(number) || number < 0 || number > 9007199254740992.0)
        return 0;
    return quint64(number);
}

// Builds the widgets from top to bottom. The waiting time and the queue each get a container
// widget of their own, so that showStatus() can hide a caption together with its value in one
// call.
void Ui::AfuStatusForm::setupUi(QWidget* form)
{
    verticalLayout = setupScreenForm(form, "AfuStatusForm", "verticalLayout", widgetHeader);

    auto* rows = new QGridLayout();
    rows->setObjectName(QStringLiteral("gridLayout"));
    rows->setContentsMargins(24, 12, 24, 12);
    label_4 = makeLabel(form, "label_4", "State", 22, false);
    labelState = makeLabel(form, "labelState", "", 22, true);
    addFormRow(rows, 0, label_4, labelState);
    label_6 = makeLabel(form, "label_6", "Protocol", 24, false);
    labelProtocol = makeLabel(form, "labelProtocol", "", 24, true);
    addFormRow(rows, 1, label_6, labelProtocol);
    verticalLayout->addLayout(rows);

    widgetTimeToUpload = new QWidget(form);
    widgetTimeToUpload->setObjectName(QStringLiteral("widgetTimeToUpload"));
    auto* timeRow = new QGridLayout(widgetTimeToUpload);
    timeRow->setContentsMargins(24, 0, 24, 0);
    label_3 = makeLabel(widgetTimeToUpload, "label_3", "Time to Upload", 24, false);
    labelTimeToUpload = makeLabel(widgetTimeToUpload, "labelTimeToUpload", "", 24, true);
    addFormRow(timeRow, 0, label_3, labelTimeToUpload);
    verticalLayout->addWidget(widgetTimeToUpload);

    widgetQueue = new QWidget(form);
    widgetQueue->setObjectName(QStringLiteral("widgetQueue"));
    auto* queue = new QGridLayout(widgetQueue);
    queue->setContentsMargins(24, 12, 24, 12);
    label = makeLabel(widgetQueue, "label", "Queue", 22, false);
    // The group's caption spans both columns, above the caption and value pairs.
    queue->addWidget(label, 0, 0, 1, 2);
    label_1 = makeLabel(widgetQueue, "label_1", "Number of Files", 22, false);
    labelFilesCount = makeLabel(widgetQueue, "labelFilesCount", "", 22, true);
    addFormRow(queue, 1, label_1, labelFilesCount);
    label_2 = makeLabel(widgetQueue, "label_2", "Total Size", 22, false);
    labelFilesSize = makeLabel(widgetQueue, "labelFilesSize", "", 22, true);
    addFormRow(queue, 2, label_2, labelFilesSize);
    verticalLayout->addWidget(widgetQueue);
    // Takes up the spare height, so the rows stay at the top when a group is hidden.
    verticalLayout->addStretch(1);
}

AfuStatusScreen::AfuStatusScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller), mRequest(this, this)
{
    ui.setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    resize(800, 480);
    ui.widgetHeader->setCaption(QStringLiteral("Automatic File Upload"), false);
    setBackAndHome(ui.widgetHeader);
    connect(ui.widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this,
            &AfuStatusScreen::onBackButton);
    connect(ui.widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &AfuStatusScreen::onHomeButton);
    // Only created here; showEvent() starts it, so a screen that was built but not shown does not
    // poll.
    mTimer = new QTimer(this);
    connect(mTimer, &QTimer::timeout, this, &AfuStatusScreen::updateStatus);
    // Hidden until an answer brings a waiting time other than zero.
    ui.widgetTimeToUpload->hide();
}

AfuStatusScreen::~AfuStatusScreen() { logger::Call trace("~AfuStatusScreen"); }

void AfuStatusScreen::onBackButton() { goBack(); }

void AfuStatusScreen::onHomeButton()
{
    logger::Call trace("onHomeButton");
    mController->goHome();
}

void AfuStatusScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    // Polls right away, as the timer's first tick comes only after a second.
    updateStatus();
    // With no screen below this one there is nothing to go back to. This is checked on every show,
    // since the stack may have changed meanwhile.
    ui.widgetHeader->ui.pushButtonLeft->setVisible(!mController->isStackBottom());
    mTimer->start(1000);
}

void AfuStatusScreen::hideEvent(QHideEvent* event)
{
    MainWindowScreen::hideEvent(event);
    // Stops further polls only; a request already submitted is not cancelled here.
    mTimer->stop();
}

void AfuStatusScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }

void AfuStatusScreen::updateStatus()
{
    // A slow REST tool makes the poll skip beats instead of piling up calls.
    if (mRequest.isBusy())
        return;
    // The first function fetches and captures nothing of the screen; only the second, which
    // receives the answer, touches the widgets.
    mRequest.submit([] { return restAPI::get(QStringLiteral("/afu/0/status")); },
                    [this](const QVariant& answer) {
                        // An answer that is no JSON object ends up as an empty result, which shows
                        // "Unknown" for state and protocol, 0 files and "0.0 MB".
                        showStatus(answer.toJsonObject()
                                       .value(QStringLiteral("result"))
                                       .toObject());
                    });
}

void AfuStatusScreen::showStatus(const QJsonObject& result)
{
    const QString state = result.value(QStringLiteral("state")).toString();
    ui.labelState->setText(lookUp(StateTexts, state));
    // Set on every answer, so the red disappears once the error is over.
    ui.labelState->setStyleSheet(state == QLatin1String("error") ? QStringLiteral("color:#ee0000")
                                                                 : QLatin1String(ValueStyle));
    // Only "disabled" hides the queue; an unknown state still shows it.
    ui.widgetQueue->setVisible(state != QLatin1String("disabled"));
    ui.labelProtocol->setText(lookUp(ProtocolTexts, result.value(QStringLiteral("protocol")).toString()));

    const QJsonObject queue = result.value(QStringLiteral("queue")).toObject();
    const quint64 files = jsonUnsigned(queue.value(QStringLiteral("files")));
    ui.labelFilesCount->setText(QString::number(files));

    const quint64 wait = jsonUnsigned(result.value(QStringLiteral("waittime")));
    ui.widgetTimeToUpload->setVisible(wait != 0);
    if (wait != 0) {
        // The time is in milliseconds: 3725000 gives 1 hour, 2 minutes and 5 seconds, shown as
        // 01:02:05. Hours are not wrapped into days, so they can take more than two digits.
        const quint64 hours = wait / 3600000;
        const quint64 minutes = wait % 3600000 / 60000;
        const quint64 seconds = wait % 60000 / 1000;
        ui.labelTimeToUpload->setText(
            QString::asprintf("%02llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                              static_cast<unsigned long long>(minutes),
                              static_cast<unsigned long long>(seconds)));
    }

    // Bytes to units of 1048576: 1572864 gives "1.5 MB".
    float size = float(jsonUnsigned(queue.value(QStringLiteral("size")))) / 1048576.0f;
    const char* unit = "MB";
    // A queue with files shows at least 0.1, so 20000 bytes read "0.1 MB" and not "0.0 MB".
    if (files > 0 && size < 0.1f)
        size = 0.1f;
    else if (size >= 1000.0f) {
        // The unit changes at 1000 although the divisor is 1024, which avoids four-digit values
        // such as 1010.0 MB: 1048576000 bytes are 1000 MB and read "1.0 GB".
        size /= 1024.0f;
        unit = "GB";
    }
    ui.labelFilesSize->setText(QString::asprintf("%.1f %s", double(size), unit));
}
