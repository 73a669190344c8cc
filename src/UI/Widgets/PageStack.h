#pragma once

#include <QStackedWidget>

// A stack of pages whose height is what the page it shows asks for. A plain stacked widget answers with the
// greatest height of all its pages, and the greatest height for a width of all of them, hidden ones too: a page far
// taller at a narrow width sized the window it first showed in, and every question about the window's size laid
// out the text of every page. Its width is the most any page has to have, so the window keeps one width from page
// to page; the window's height is the shown page's own, so the stack gives no height for a width.
class PageStack : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

private:
    QSize withFrame(QSize pageSize) const;
};
