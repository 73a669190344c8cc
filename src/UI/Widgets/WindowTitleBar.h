#pragma once

#include <QPoint>
#include <QWidget>

class QLabel;
class QToolButton;

// A title bar for a frameless window: icon, title, minimise and close buttons, dragging the window by the
// bar within the screen's available area. It only asks to minimise or close; the window decides.
class WindowTitleBar : public QWidget {
    Q_OBJECT

public:
    explicit WindowTitleBar(QWidget* parent = nullptr);

    void setTitle(const QString& title);

signals:
    void minimizeRequested();
    void closeRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private slots:
    void applyTheme();

private:
    QLabel* iconLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QToolButton* minimizeButton = nullptr;
    QToolButton* closeButton = nullptr;
    QPoint dragStartGlobalPos;
    QPoint windowStartPos;
    bool dragging = false;
};
