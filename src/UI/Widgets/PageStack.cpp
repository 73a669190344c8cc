#include "UI/Widgets/PageStack.h"

#include <algorithm>

QSize PageStack::sizeHint() const {
    const QWidget* page = currentWidget();
    return withFrame(page ? page->sizeHint() : QSize(0, 0)).expandedTo(minimumSizeHint());
}

QSize PageStack::minimumSizeHint() const {
    int width = 0;
    // Only the widths pages set themselves: asking a hidden page what it needs would lay it out.
    for (int index = 0; index < count(); ++index) width = std::max(width, widget(index)->minimumWidth());
    const QWidget* page = currentWidget();
    const QSize least = page ? page->minimumSizeHint().expandedTo(page->minimumSize()) : QSize(0, 0);
    return withFrame(least.expandedTo(QSize(width, 0)));
}

QSize PageStack::withFrame(QSize pageSize) const {
    const QMargins margins = contentsMargins();
    return pageSize.expandedTo(QSize(0, 0)) +
           QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}
