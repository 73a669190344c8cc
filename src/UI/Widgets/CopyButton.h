#pragma once

#include <QPushButton>

class QLabel;

// Copies its label's text to the clipboard and shows a green check mark for 1.4 s. The label is owned by the
// hosting screen and outlives the button.
class CopyButton : public QPushButton {
public:
    static constexpr int kConfirmationMs = 1400;

    CopyButton(QLabel* target, QWidget* parent = nullptr);

    // Icon, style and visibility; hosts call it on theme changes and after changing the label.
    void applyTheme();

private:
    void copyTarget();
    void showCopyIcon();

    QLabel* target;
};
