#pragma once

#include <QWidget>

class FlowLabel;
class OnboardingFrame;
class QCheckBox;
class QLabel;
class QPushButton;

// Where a signed-in person decides what this computer is: a home server the other devices connect to, or a
// client of one of their servers. The server choice may carry "start fresh" (a new server identity), offered
// only when a server configuration exists.
class ModeSelectionScreen : public QWidget {
    Q_OBJECT

public:
    explicit ModeSelectionScreen(QWidget* parent = nullptr);

    void applyTheme();
    void setResetOptionVisible(bool visible);
    bool isResetOptionVisible() const;

signals:
    void serverModeSelected(bool regenerate);
    void clientModeSelected();
    // Declared for the controller; the screen has no control that goes back.
    void backRequested();

private slots:
    void onSetupAsServerClicked();
    void onConnectClicked();

private:
    struct Panel {
        QWidget* widget;
        QLabel* title;
        FlowLabel* description;
        QPushButton* button;
    };
    Panel makePanel(const QString& icon, const QString& title, const QString& description, QWidget* parent);

    OnboardingFrame* frame;
    QWidget* box;
    Panel server;
    Panel client;
    QCheckBox* startFresh;
};
