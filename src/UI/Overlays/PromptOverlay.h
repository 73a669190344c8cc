#pragma once

#include <QWidget>
#include <functional>

class QFrame;
class QVariantAnimation;

// A confirmation sheet that slides up from the bottom of its host over a dimmed backdrop; Cancel, Escape or a
// press outside the buttons closes it, the confirm button runs onConfirm once.
class PromptOverlay : public QWidget {
public:
    static constexpr const char* kOpenName = "inAppPromptOverlay";
    static constexpr const char* kClosingName = "inAppPromptClosing";
    static constexpr int kSlideMs = 180;

    PromptOverlay(QWidget* host, const QString& title, const QString& message, const QString& confirmText,
                  bool destructive, std::function<void()> onConfirm);
    ~PromptOverlay() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void finish(bool confirmed);
    void animateTo(double target);
    void layoutSheet();

    QFrame* sheet = nullptr;
    QVariantAnimation* animation = nullptr;
    std::function<void()> onConfirm;
    double progress = 0.0;
    bool closing = false;
};
