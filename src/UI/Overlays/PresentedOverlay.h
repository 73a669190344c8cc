#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

// A dimmed backdrop over the whole host that carries a caller's sheet at the bottom while the sheet is
// visible; it goes when the sheet is destroyed.
class PresentedOverlay : public QWidget {
public:
    static constexpr const char* kObjectName = "inAppPresentedOverlay";

    PresentedOverlay(QWidget* host, QWidget* sheet, std::function<bool()> canDismiss);
    ~PresentedOverlay() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void layoutSheet();
    void dismiss();

    QPointer<QWidget> sheet;
    std::function<bool()> canDismiss;
    bool layingOut = false;
};
