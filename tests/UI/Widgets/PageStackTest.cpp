// The window's stack of pages, offscreen: what the window holding it asks for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "UI/Widgets/PageStack.h"

namespace {

// Builds a page around a wrapping label, whose height depends on its width. A least size of 0 by 0
// sets no floor, leaving the size to the label.
QWidget* pageOfText(const QString& text, QSize least) {
    auto* page = new QWidget;
    auto* label = new QLabel(text, page);
    label->setWordWrap(true);
    (new QVBoxLayout(page))->addWidget(label);
    page->setMinimumSize(least);
    return page;
}

struct Window {
    QWidget shell;
    PageStack* stack = new PageStack;
    QWidget* shown;
    QWidget* hidden;

    Window() {
        (new QVBoxLayout(&shell))->addWidget(stack);
        // Without margins the shell's size hints equal those of the stack, so the tests can
        // compare plain page sizes.
        shell.layout()->setContentsMargins(0, 0, 0, 0);
        shown = pageOfText("A short line.", QSize(300, 200));
        // Far taller at a narrow width than the shown page needs at all.
        hidden = pageOfText(QString("A long paragraph that wraps. ").repeated(60), QSize(0, 0));
        stack->addWidget(shown);
        stack->addWidget(hidden);
        stack->addWidget(pageOfText("The widest.", QSize(520, 100)));
        stack->setCurrentWidget(shown);
    }
};

TEST(PageStackTest, TheWindowAsksForTheShownPagesHeightAndTheWidestPagesWidth) {
    Window window;
    EXPECT_EQ(window.shell.sizeHint().height(), 200);
    EXPECT_EQ(window.shell.minimumSizeHint().height(), 200);
    EXPECT_EQ(window.shell.sizeHint().width(), 520);
    // The wrapping labels do have a height for width; passing it on would let a hidden page's text
    // affect the window's height.
    EXPECT_FALSE(window.shell.layout()->hasHeightForWidth());

    window.stack->setCurrentWidget(window.hidden);
    // Makes the shell's layout drop its cached hints before they are read again. The height now
    // follows the long page, while the width stays at least 520.
    window.stack->updateGeometry();
    EXPECT_EQ(window.shell.sizeHint(), window.hidden->sizeHint().expandedTo(QSize(520, 0)));
}

}  // namespace
