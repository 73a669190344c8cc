#pragma once

#include <QFrame>
#include <QPointer>

class QTimer;

// A coloured strip that tells of an error or an information; it goes on a click or, unless sticky, after its
// time or when its page is left. The time runs only while the banner is visible. Over its host it lies across the
// host's top, below the signalling status strip when that starts there; in a layout it takes a place of its own
// and covers nothing.
class NoticeBanner : public QFrame {
public:
    enum class Placement { OverHost, InLayout };

    NoticeBanner(QWidget* host, const QString& message, bool info, bool sticky, Placement placement);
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
