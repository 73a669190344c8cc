#pragma once

#include <QEvent>
#include <QObject>

namespace QuillmereTest {

// Counts the style changes of the widgets it watches: a style sheet set above a widget, even an unchanged one,
// polishes it anew and sends it one.
class StyleWatch : public QObject {
public:
    int restyles = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange) ++restyles;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace QuillmereTest
