// The elided label against what a plain label shows for the elided text, offscreen.
#include <gmock/gmock.h>

#include <QApplication>
#include <QHBoxLayout>

#include "UI/Widgets/ElidedLabel.h"

namespace {

const QString kLongName = "Living-room media server behind the second router on the ground floor";

// Gives both labels the same width and a filled background, so that comparing the images compares
// their size and text on equal ground.
QImage render(QLabel& label, int width) {
    label.setFixedWidth(width);
    label.setAutoFillBackground(true);
    return label.grab().toImage();
}

TEST(ElidedLabelTest, DrawsTheTextShortenedWhereItsModeSays) {
    const struct {
        const char* name;
        Qt::TextElideMode mode;
        QString text;
    } cases[] = {
        {"right", Qt::ElideRight, kLongName},
        {"middle", Qt::ElideMiddle, kLongName},
        {"fits", Qt::ElideRight, "Home-PC"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ElidedLabel elided(each.text);
        elided.setElideMode(each.mode);
        // The expected text is shortened with the elided label's own font metrics at the width
        // both are drawn at, 120. "Home-PC" should come back whole, which checks that a fitting
        // text gets no ellipsis.
        QLabel plain(elided.fontMetrics().elidedText(each.text, each.mode, 120));
        EXPECT_EQ(render(elided, 120), render(plain, 120));
    }
}

TEST(ElidedLabelTest, ZeroMinimumWidthLetsALayoutSqueezeIt) {
    for (const bool zero : {false, true}) {
        SCOPED_TRACE(zero);
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        auto* label = new ElidedLabel(kLongName);
        label->setZeroMinimumWidth(zero);
        layout->addWidget(label);
        row.resize(80, 30);
        row.show();
        // Comparing with zero tests both directions: without the setting the layout's minimum
        // keeps the label at least as wide as its text, although the row was resized to 80.
        EXPECT_EQ(label->minimumSizeHint().width() == 0, zero);
        EXPECT_EQ(label->width() < label->fontMetrics().horizontalAdvance(kLongName), zero);
    }
}

}  // namespace
