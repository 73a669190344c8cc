// The parts of item views as a screen reader asks for their place: a list with a widget placed in its row, as the
// device list and the server's client list have, and a table with headers and scroll bars, as the domain rules
// have, offscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "UI/Widgets/AccessibleItemViewPart.h"

namespace {

QStringList qtMessages;
void collectQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) { qtMessages << message; }

QAbstractItemView* listWithPlacedRow(QWidget* screen) {
    auto* list = new QListWidget(screen);
    auto* item = new QListWidgetItem(list);
    auto* row = new QWidget;
    row->setAccessibleName(QStringLiteral("Home server"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->addWidget(new QLabel(QStringLiteral("Home server")));
    rowLayout->addWidget(new QPushButton(QStringLiteral("Connect")));
    item->setSizeHint(row->sizeHint());
    list->setItemWidget(item, row);
    return list;
}

QAbstractItemView* tableWithHeadersAndScrollBars(QWidget* screen) {
    auto* table = new QTableWidget(60, 3, screen);
    table->setHorizontalHeaderLabels({QStringLiteral("Domain"), QStringLiteral("Rule Type"), QStringLiteral("Active")});
    for (int row = 0; row < table->rowCount(); ++row)
        table->setItem(row, 0, new QTableWidgetItem(QStringLiteral("example%1.org").arg(row)));
    table->setColumnWidth(0, 600);
    return table;
}

struct ViewCase {
    const char* name;
    std::function<QAbstractItemView*(QWidget*)> make;
};

class AccessibleItemViewPartTest : public testing::TestWithParam<ViewCase> {};

// Every widget inside the view names a parent that places it (at its own index, or nowhere) without Qt's
// complaint, and its parents lead up to the window, where places within the window are counted from. The view's
// cells still read out its rows.
TEST_P(AccessibleItemViewPartTest, EachPartsPlaceIsAnsweredWithoutComplaintAndLeadsToTheWindow) {
    AccessibleItemViewPart::install();
    QWidget screen;
    auto* layout = new QVBoxLayout(&screen);
    QAbstractItemView* view = GetParam().make(&screen);
    layout->addWidget(view);
    screen.resize(300, 200);
    screen.show();
    QApplication::processEvents();
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&screen);

    qtMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectQtMessage);
    const QList<QWidget*> parts = view->findChildren<QWidget*>();
    for (QWidget* part : parts) {
        SCOPED_TRACE(part->metaObject()->className() + (" " + part->objectName().toStdString()));
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(part);
        ASSERT_NE(element, nullptr);
        QAccessibleInterface* parent = element->parent();
        ASSERT_NE(parent, nullptr);
        const int index = parent->indexOfChild(element);
        if (index >= 0) {
            EXPECT_EQ(parent->child(index), element);
        }
        int levels = 0;
        while (parent && parent != window && levels++ < 20) parent = parent->parent();
        EXPECT_EQ(parent, window);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(qtMessages.isEmpty()) << qtMessages.size() << ": " << qtMessages.join(QStringLiteral(" / ")).toStdString();

    QAccessibleInterface* cells = QAccessible::queryAccessibleInterface(view);
    ASSERT_GT(cells->childCount(), 0);
    for (int index = 0; index < cells->childCount(); ++index) EXPECT_EQ(cells->indexOfChild(cells->child(index)), index);
}

INSTANTIATE_TEST_SUITE_P(Views, AccessibleItemViewPartTest,
                         testing::Values(ViewCase{"ListWithPlacedRow", listWithPlacedRow},
                                         ViewCase{"TableWithHeadersAndScrollBars", tableWithHeadersAndScrollBars}),
                         [](const testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

}  // namespace
