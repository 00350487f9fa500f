#include "standinscreens.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

MessageBoxScreen::MessageBoxScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    auto* layout = new QVBoxLayout(this);
    mCaption = new QLabel(this);
    mMessage = new QLabel(this);
    mOk = new QPushButton(QStringLiteral("OK"), this);
    mCancel = new QPushButton(QStringLiteral("Cancel"), this);
    for (QWidget* w : std::initializer_list<QWidget*>{mCaption, mMessage, mOk, mCancel})
        layout->addWidget(w);
    connect(mOk, &QPushButton::clicked, this, [this] { answer(0); });
    connect(mCancel, &QPushButton::clicked, this, [this] { answer(1); });
    resize(800, 480);
}

void MessageBoxScreen::setMessage(const QString& caption, const QString& message)
{
    mCaption->setText(caption);
    mMessage->setText(message);
}

void MessageBoxScreen::setButtons(int mode)
{
    if (mode < 0 || mode > 2)
        return;
    mOk->setVisible(mode >= 1);
    mCancel->setVisible(mode == 2);
}

void MessageBoxScreen::answer(int result)
{
    goBack();
    emit messageBoxResult(result);
}
