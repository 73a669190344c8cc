#pragma once

#include <QFrame>
#include <QPointer>

class QTimer;

// A coloured strip at the top of its host that tells of an error or an information; it goes on a click or,
// unless sticky, after its time. The time runs only while the banner is visible.
class NoticeBanner : public QFrame {
public:
    NoticeBanner(QWidget* host, const QString& message, bool info, bool sticky);
    ~NoticeBanner() override;

    static constexpr const char* kObjectName = "inAppNoticeBanner";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reposition();

    QTimer* autoHideTimer = nullptr;
    QPointer<QWidget> host;
    QPointer<QWidget> statusWidget;
};
