#pragma once

#include <QPushButton>

// The events button: shown only while a content-management system is
// configured ("cms/TYPE" not empty), re-checked at every configuration
// reload.
class CmsButton : public QPushButton {
    Q_OBJECT
public:
    explicit CmsButton(QWidget* parent);

    // The visibility the screen wants; the button shows only with a CMS.
    void setVisible(bool visible) override;

public slots:
    void onConfigReloaded();

private:
    void applyVisibility();

    bool mWanted;
};
