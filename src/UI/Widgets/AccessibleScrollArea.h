#pragma once

#include <QAccessibleWidget>

class QAbstractScrollArea;

// A scroll area as assistive technology reads it: its viewport, then the containers of the scroll bars that show,
// then the corner widget when it shows. Qt 6.4's own reading takes a child by its index unchecked; a screen reader
// that counted the children just before a scroll bar hid (its screen left for another) then asks for one past the
// end, and Qt reads a widget pointer from beyond its list and crashes the program. Here such an index names no
// element.
class AccessibleScrollArea : public QAccessibleWidget {
public:
    explicit AccessibleScrollArea(QAbstractScrollArea* area);

    // Makes every scroll area of the program read this way; once is enough, later calls change nothing.
    static void install();

    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

private:
    QWidgetList parts() const;
};
