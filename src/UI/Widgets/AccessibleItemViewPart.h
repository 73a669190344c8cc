#pragma once

#include <QAccessibleWidget>

// A widget an item view makes for itself (its viewport, which holds the widgets placed in its rows, the
// containers of its scroll bars, its header views, a table's corner button) as assistive technology reads it. Qt reads an item view as a
// table of cells and disowns every other child that names the view as its parent: each question about such a
// child's place, and each report that one came or showed (a list's rows come and go with every refresh), logs
// "QAccessibleTable::indexOfChild Fix my children..." and names no place. The cells read out the rows; these
// parts stand beside the view, under the view's own parent, which answers for them without complaint.
class AccessibleItemViewPart : public QAccessibleWidget {
public:
    AccessibleItemViewPart(QWidget* part, QAccessible::Role role);

    // Makes the parts of every item view of the program read this way; once is enough, later calls change nothing.
    static void install();

    QAccessibleInterface* parent() const override;
};
