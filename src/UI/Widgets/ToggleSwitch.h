#pragma once

#include <QCheckBox>
#include <functional>

class QVariantAnimation;

// An on/off switch with a sliding knob. With a request handler a click only asks: the handler decides and
// sets the switch later through setChecked, so a change can wait for a confirmation.
class ToggleSwitch : public QCheckBox {
public:
    using ToggleRequestHandler = std::function<void(bool requested)>;

    explicit ToggleSwitch(QWidget* parent = nullptr);

    void setToggleRequestHandler(ToggleRequestHandler handler);
    double knobPosition() const { return knob; }
    bool isKnobMoving() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void nextCheckState() override;

private:
    void animateKnob(bool checked);

    ToggleRequestHandler requestHandler;
    QVariantAnimation* animation = nullptr;
    double knob = 0.0;
};
