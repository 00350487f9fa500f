/*
 * Builds a row of four line edits with separators between them and treats their contents as one
 * dotted text. Reading joins the fields from left to right, and writing splits an address over
 * them in the same order. Focus changes come back from the fields, tint the whole widget and go on
 * to the numpad screen once one has been set. PIN mode restyles the same fields, so the text
 * methods work unchanged in it.
 */
#include "ipwidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "iplineedit.h"
#include "screens/numpadscreenbase.h"

void Ui::IPWidgetForm::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("IPWidgetForm"));
    form->resize(874, 101);
    form->setWindowTitle(QStringLiteral("Form"));
    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    widget = new QWidget(form);
    widget->setObjectName(QStringLiteral("widget"));
    verticalLayout = new QVBoxLayout(widget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    int left, top, right, bottom;
    // Only the left margin is replaced by 24; the other three keep the values the style gave them.
    verticalLayout->getContentsMargins(&left, &top, &right, &bottom);
    verticalLayout->setContentsMargins(24, top, right, bottom);

    labelCaption = new QLabel(widget);
    labelCaption->setObjectName(QStringLiteral("labelCaption"));
    QFont captionFont(QStringLiteral("DejaVu Sans"), 18);
    captionFont.setBold(true);
    labelCaption->setFont(captionFont);
    labelCaption->setText(QStringLiteral("TextLabel"));
    verticalLayout->addWidget(labelCaption);

    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    // Creates one octet field and appends it to the row, so the order of the calls below is the
    // order on the screen.
    auto field = [&](const char* name) {
        auto* edit = new IPLineEdit(widget);
        edit->setObjectName(QLatin1String(name));
        // A fixed policy makes the layout use the field's own sizeHint(), which is three digits
        // wide.
        edit->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        edit->setFont(QFont(QStringLiteral("DejaVu Sans"), 28));
        edit->setStyleSheet(QStringLiteral("background-color: #00000000;border-style:none;"));
        edit->setAlignment(Qt::AlignCenter);
        horizontalLayout_3->addWidget(edit);
        return edit;
    };
    // Same pattern for the dots. They are separate labels and not part of any field's text.
    auto separator = [&](const char* name) {
        auto* label = new QLabel(widget);
        label->setObjectName(QLatin1String(name));
        QFont font(QStringLiteral("DejaVu Sans"), 24);
        font.setBold(true);
        label->setFont(font);
        label->setText(QStringLiteral("."));
        horizontalLayout_3->addWidget(label);
        return label;
    };
    lineEdit1 = field("lineEdit1");
    label1 = separator("label1");
    lineEdit2 = field("lineEdit2");
    label2 = separator("label2");
    lineEdit3 = field("lineEdit3");
    label3 = separator("label3");
    lineEdit4 = field("lineEdit4");
    verticalLayout->addLayout(horizontalLayout_3);
    horizontalLayout->addWidget(widget);
}

// The fields exist only after setupUi(), so it has to run before fields() is used. Each field
// starts at "0", which makes a new widget count as empty.
IPWidget::IPWidget(QWidget* parent) : QWidget(parent)
{
    ui.setupUi(this);
    for (IPLineEdit* field : fields()) {
        field->setText(QStringLiteral("0"));
        field->setIPWidget(this);
    }
}

// The single place that fixes the octet order; reading, writing and clearing rely on it running
// from left to right.
QList<IPLineEdit*> IPWidget::fields() const
{
    return {ui.lineEdit1, ui.lineEdit2, ui.lineEdit3, ui.lineEdit4};
}

void IPWidget::setNumpadScreen(NumpadScreenBase* screen) { mNumpadScreen = screen; }

void IPWidget::setCaption(const QString& caption) { ui.labelCaption->setText(caption); }

QString IPWidget::text() const
{
    QStringList parts;
    for (IPLineEdit* field : fields())
        parts << field->text();
    return parts.join(QLatin1Char('.'));
}

// No separators are added, so the field borders are lost: "1", "0", "25" and "3" give "10253".
QString IPWidget::digits() const
{
    QString result;
    for (IPLineEdit* field : fields())
        result += field->text();
    return result;
}

void IPWidget::setText(const QString& address)
{
    const QList<IPLineEdit*> all = fields();
    if (address.isEmpty()) {
        for (IPLineEdit* field : all)
            field->setText(QStringLiteral("0"));
        return;
    }
    const QStringList parts = address.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != all.size())
        return;
    for (int i = 0; i < all.size(); ++i)
        all[i]->setText(parts[i]);
}

// Leaves the fields blank, unlike setText() with an empty address, which puts "0" into each.
void IPWidget::clear()
{
    for (IPLineEdit* field : fields())
        field->clear();
}

bool IPWidget::isEmpty() const
{
    const QString joined = text();
    return joined == QLatin1String("...") || joined == QLatin1String("0.0.0.0");
}

void IPWidget::setPinMode()
{
    for (IPLineEdit* field : fields()) {
        // Read-only and never focused by the user: always shown masked.
        field->setEchoMode(QLineEdit::PasswordEchoOnEdit);
        field->setFocusPolicy(Qt::NoFocus);
        // Read-only blocks typing by the user; setText() and clear() still change the field from
        // code.
        field->setReadOnly(true);
        field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoAutoUppercase
                                   | Qt::ImhNoPredictiveText);
        field->setStyleSheet(QStringLiteral("background-color:#FFCDCDCD;border-style:none;"));
        QFont font = field->font();
        font.setPointSize(18);
        field->setFont(font);
    }
    ui.labelCaption->hide();
    for (QLabel* label : {ui.label1, ui.label2, ui.label3})
        label->setText(QString());
}

QLineEdit* IPWidget::firstLineEdit() const { return ui.lineEdit1; }

// Called by the fields from their focus events. When the focus moves from one octet to another, Qt
// delivers the loss before the gain, so the widget ends up with the focused colour.
void IPWidget::lineEditFocusChanged(IPLineEdit* field, bool focused)
{
    // Without a numpad screen there is neither a tint nor a report; the QPointer also turns null
    // when the screen is destroyed.
    if (!mNumpadScreen)
        return;
    setStyleSheet(QStringLiteral("background-color:%1;")
                      .arg(focused ? QStringLiteral("#FFACACAC") : QStringLiteral("#00000000")));
    mNumpadScreen->editFocusChanged(field, focused);
}
