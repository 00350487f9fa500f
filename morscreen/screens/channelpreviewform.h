/*
 * Holds the pointers to the widgets and layouts that setupUi creates, so that the screen code can
 * reach them; the forward declarations spare its users the widgets' headers.
 */
#pragma once

class AudioMeterWidget;
class ChannelPreviewWidget;
class CmsButton;
class ImageButton;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class StateButton;

// The widget tree of the channel preview screen.
struct ChannelPreviewForm {
    // Call this before any pointer below is read: they have no initial value. The struct owns
    // nothing, so deleting it leaves the widgets to their Qt parents.
    void setupUi(QWidget* form);

    QVBoxLayout* verticalLayout;
    ChannelPreviewWidget* widgetImage;
    QVBoxLayout* verticalLayout_2;
    QWidget* widgetHeader;
    QHBoxLayout* horizontalLayout_2;
    QPushButton* pushButtonPub;
    StateButton* pushButtonPubTime;
    QLabel* labelPubWarning;
    QLabel* labelChannelName;
    QPushButton* pushButtonRec;
    QPushButton* pushButtonRecTime;
    QHBoxLayout* horizontalLayout_12;
    ImageButton* pushButtonPrev;
    ImageButton* pushButtonNext;
    QWidget* widgetFooter;
    QHBoxLayout* horizontalLayout;
    AudioMeterWidget* widgetAudioMeter;
    StateButton* pushButtonVolume;
    QPushButton* pushButtonLayout;
    CmsButton* pushButtonEvents;
    QPushButton* pushButtonGrid;
    QPushButton* pushButtonLauncher;
    QPushButton* pushButtonSettings;
};
