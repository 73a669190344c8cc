#pragma once

#include <QWidget>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;

// The 44 px strip at the foot of the main screens: a hairline, the application icon and name, and on some
// screens a settings cog with a red badge dot for an available update.
class BottomBar : public QWidget {
    Q_OBJECT

public:
    explicit BottomBar(bool showSettingsButton, QWidget* parent = nullptr);

    void applyTheme();
    void setBadgeVisible(bool visible);
    bool isBadgeVisible() const;

signals:
    void settingsClicked();

private:
    void setupUI();

    QHBoxLayout* contentLayout = nullptr;
    QWidget* contentWidget = nullptr;
    QFrame* separator = nullptr;
    QLabel* iconLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QPushButton* settingsButton = nullptr;
    QLabel* badge = nullptr;
    const bool showSettingsButton;
};
