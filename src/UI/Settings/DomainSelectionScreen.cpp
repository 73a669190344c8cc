/*
 * Edits a working copy of website rules together with the allow-or-block default. ruleList is the
 * master and the table is drawn from it, so table row n shows ruleList[n]. Loading, adding and
 * removing change the list first and then rebuild the table; retyping a domain, flipping a type or
 * ticking Active writes one entry in place. The table reports changes made by code as well as by
 * hand, so refreshTable, onDomainEdited and onRuleToggled block its signals while they write. The
 * host receives the list and the default together, when Save is pressed.
 */
#include "UI/Settings/DomainSelectionScreen.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "UI/Overlays/InApp.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

namespace {

// Column numbers shared by the table's setup, its cells and the slots that check which column was
// touched; they must match the order of the header labels.
constexpr int kDomainColumn = 0;
constexpr int kRuleTypeColumn = 1;
constexpr int kActiveColumn = 2;
constexpr int kAllowId = 0;
constexpr int kBlockId = 1;

// The object name is what the QFrame#rulesPanel rule in applyTheme matches, so both panels get
// their card look through it.
QFrame* panel(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("rulesPanel");
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

}  // namespace

DomainSelectionScreen::DomainSelectionScreen(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("Quillmere - Website Rules"));
    setMinimumSize(520, 620);
    resize(560, 660);
    // Only matters while the editor is a window of its own; inside the screen stack it is a page.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground, false);
    setAutoFillBackground(true);
    // Centres the window by its own size: at 560 by 660 on a 1920 by 1080 screen it moves to 680,
    // 210. Without a primary screen the position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
    // The widgets must exist before applyTheme, which uses them without checks. Later theme
    // changes run the same function again.
    setupUI();
    applyTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &DomainSelectionScreen::applyTheme);
}

DomainSelectionScreen::~DomainSelectionScreen() = default;

void DomainSelectionScreen::setupUI() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    container = new QWidget(this);
    container->setObjectName("mainContainer");
    outer->addWidget(container);

    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(15);

    titleLabel = new QLabel(tr("Website Rules"), container);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(18);
    titleFont.setWeight(QFont::Bold);
    titleLabel->setFont(titleFont);
    column->addWidget(titleLabel);

    QFrame* defaultPanel = panel(container);
    auto* defaultColumn = new QVBoxLayout(defaultPanel);
    auto* defaultLabel = new QLabel(tr("Default"), defaultPanel);
    QFont boldFont = defaultLabel->font();
    boldFont.setWeight(QFont::Bold);
    defaultLabel->setFont(boldFont);
    defaultColumn->addWidget(defaultLabel);
    allowAllButton = new QRadioButton(tr("Allow all websites by default"), defaultPanel);
    allowAllButton->setAccessibleName(allowAllButton->text());
    blockAllButton = new QRadioButton(tr("Block all websites by default"), defaultPanel);
    blockAllButton->setAccessibleName(blockAllButton->text());
    policyGroup = new QButtonGroup(this);
    // Exclusive, so choosing one default clears the other and reading allowAllButton alone tells
    // which is set.
    policyGroup->setExclusive(true);
    policyGroup->addButton(allowAllButton, kAllowId);
    policyGroup->addButton(blockAllButton, kBlockId);
    (allowAll ? allowAllButton : blockAllButton)->setChecked(true);
    defaultColumn->addWidget(allowAllButton);
    defaultColumn->addWidget(blockAllButton);
    auto* hint = new QLabel(tr("Set the default for all websites, then add specific exceptions below."), defaultPanel);
    hint->setWordWrap(true);
    defaultColumn->addWidget(hint);
    column->addWidget(defaultPanel);

    QFrame* rulesPanel = panel(container);
    auto* rulesColumn = new QVBoxLayout(rulesPanel);
    auto* rulesLabel = new QLabel(tr("Website Rules"), rulesPanel);
    rulesLabel->setFont(boldFont);
    rulesColumn->addWidget(rulesLabel);
    rulesTable = new QTableWidget(0, 3, rulesPanel);
    rulesTable->setAccessibleName(tr("Website Rules"));
    rulesTable->setHorizontalHeaderLabels({tr("Domain"), tr("Rule Type"), tr("Active")});
    rulesTable->horizontalHeader()->setSectionResizeMode(kDomainColumn, QHeaderView::Stretch);
    rulesTable->horizontalHeader()->setSectionResizeMode(kRuleTypeColumn, QHeaderView::ResizeToContents);
    rulesTable->horizontalHeader()->setSectionResizeMode(kActiveColumn, QHeaderView::ResizeToContents);
    rulesTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    rulesTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // A double click opens the editor on a domain. On a rule type, whose cell is not editable, the
    // same gesture flips the type through onRuleToggled.
    rulesTable->setEditTriggers(QAbstractItemView::DoubleClicked);
    rulesColumn->addWidget(rulesTable);
    auto* addRow = new QHBoxLayout();
    addressInput = new QLineEdit(rulesPanel);
    addressInput->setPlaceholderText(tr("Enter website address (e.g. example.com)"));
    addressInput->setAccessibleName(tr("Website address"));
    addButton = new QPushButton(tr("Add"), rulesPanel);
    addButton->setAccessibleName(addButton->text());
    addRow->addWidget(addressInput);
    addRow->addWidget(addButton);
    rulesColumn->addLayout(addRow);
    removeButton = new QPushButton(tr("Remove Selected"), rulesPanel);
    removeButton->setAccessibleName(removeButton->text());
    // Nothing is selected yet. From here on the button follows the selection.
    removeButton->setEnabled(false);
    rulesColumn->addWidget(removeButton, 0, Qt::AlignLeft);
    column->addWidget(rulesPanel);

    auto* buttons = new QHBoxLayout();
    cancelButton = new QPushButton(tr("Cancel"), container);
    cancelButton->setAccessibleName(cancelButton->text());
    saveButton = new QPushButton(tr("Save Rules"), container);
    saveButton->setAccessibleName(saveButton->text());
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    buttons->addWidget(saveButton);
    column->addLayout(buttons);

    connect(addButton, &QPushButton::clicked, this, &DomainSelectionScreen::onAddDomainClicked);
    connect(removeButton, &QPushButton::clicked, this, &DomainSelectionScreen::onRemoveSelectedClicked);
    connect(saveButton, &QPushButton::clicked, this, &DomainSelectionScreen::onSaveClicked);
    connect(cancelButton, &QPushButton::clicked, this, &DomainSelectionScreen::onCancelClicked);
    // buttonClicked comes from a person's click, not from setChecked, so setAllowAllByDefault does
    // not run this slot.
    connect(policyGroup, &QButtonGroup::buttonClicked, this, &DomainSelectionScreen::onDefaultPolicyChanged);
    connect(rulesTable, &QTableWidget::itemSelectionChanged, this, &DomainSelectionScreen::onRuleSelectionChanged);
    // cellChanged also fires when code changes an item, which is why onDomainEdited checks the
    // column and blocks the table before writing.
    connect(rulesTable, &QTableWidget::cellChanged, this, &DomainSelectionScreen::onDomainEdited);
    // The type of a rule is fixed at its creation unless the user flips it here on purpose.
    connect(rulesTable, &QTableWidget::cellDoubleClicked, this, &DomainSelectionScreen::onRuleToggled);
    refreshTable();
}

void DomainSelectionScreen::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    setStyleSheet(QStringLiteral("background-color: transparent;"));
    // Follows the theme, so the editor never keeps the colours of the theme it was made in.
    container->setStyleSheet(
        QStringLiteral("QWidget#mainContainer { background-color: %1; border-radius: 12px; }"
                       "QFrame#rulesPanel { background-color: %2; border: 1px solid %3; border-radius: 10px; }"
                       "QLabel, QRadioButton { color: %4; background: transparent; border: none; }"
                       "QTableWidget { background-color: %1; color: %4; gridline-color: %3; border: 1px solid %3; }"
                       "QHeaderView::section { background-color: %2; color: %5; border: none; padding: 4px; }"
                       "QRadioButton::indicator { width: 14px; height: 14px; background-color: %1; border: 1px "
                       "solid %5; border-radius: 8px; }"
                       "QRadioButton::indicator:checked { background-color: %6; border: 1px solid %6; }")
            .arg(ThemeManager::toRgbaString(theme->backgroundColor()), ThemeManager::toRgbaString(theme->cardColor()),
                 ThemeManager::toRgbaString(theme->borderColor()), theme->textColor().name(),
                 theme->secondaryTextColor().name(), theme->accentColor().name()));
    // Kept in a member because rows are made later too: makeActiveCell gives this sheet to new
    // check boxes, while the loop below restyles the existing ones.
    checkBoxSheet = UiStyle::checkBoxStyleSheet(theme->textColor(), theme->backgroundColor(), theme->accentColor());
    for (QCheckBox* active : rulesTable->findChildren<QCheckBox*>()) active->setStyleSheet(checkBoxSheet);
    addressInput->setStyleSheet(theme->lineEditStyleSheet());
    titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(theme->textColor().name()));
    const QString buttonSheet = theme->dialogButtonStyleSheet();
    for (QPushButton* button : {addButton, removeButton, cancelButton, saveButton}) button->setStyleSheet(buttonSheet);
}

// Replaces the whole working copy, including edits that were not saved.
void DomainSelectionScreen::setRules(const QList<DomainRule>& newRules) {
    ruleList = newRules;
    refreshTable();
}

// Changes the default only. Existing rules keep their types, and later additions become exceptions
// to the new value.
void DomainSelectionScreen::setAllowAllByDefault(bool value) {
    allowAll = value;
    (allowAll ? allowAllButton : blockAllButton)->setChecked(true);
}

// Rebuilds the table from ruleList, which must already hold the new state. Signals are blocked
// because filling the cells would otherwise call onDomainEdited for each domain. The selection
// does not survive a rebuild.
void DomainSelectionScreen::refreshTable() {
    const QSignalBlocker blocker(rulesTable);
    rulesTable->setRowCount(0);
    for (int row = 0; row < ruleList.size(); ++row) {
        rulesTable->insertRow(row);
        rulesTable->setItem(row, kDomainColumn, new QTableWidgetItem(ruleList[row].domain));
        auto* type = new QTableWidgetItem();
        // Without the edit flag a double click cannot open a text editor over the type, so the
        // text stays one of the two words set by showRuleTypeCell.
        type->setFlags(type->flags() & ~Qt::ItemIsEditable);
        rulesTable->setItem(row, kRuleTypeColumn, type);
        // Needs the item to be in the table already, because it looks it up by row.
        showRuleTypeCell(row);
        rulesTable->setCellWidget(row, kActiveColumn, makeActiveCell(row));
    }
    // Rows are rebuilt without selection signals, so the button follows the (now empty) selection here.
    removeButton->setEnabled(!rulesTable->selectedItems().isEmpty());
}

// Wraps the check box in a widget with a centring layout. The caller passes the cell to the table,
// which takes ownership of it.
QWidget* DomainSelectionScreen::makeActiveCell(int row) {
    auto* cell = new QWidget();
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    auto* active = new QCheckBox(cell);
    // Set before the signal is connected, so building a row does not write to the list.
    active->setChecked(ruleList[row].isActive);
    active->setStyleSheet(checkBoxSheet);
    active->setAccessibleName(tr("Active: %1").arg(ruleList[row].domain));
    layout->addWidget(active);
    // The row index stays right: every change of the list's order or length rebuilds the table.
    connect(active, &QCheckBox::toggled, this, [this, row](bool checked) {
        // The check covers a toggle from a cell whose row is no longer in the list.
        if (row < ruleList.size()) ruleList[row].isActive = checked;
    });
    return cell;
}

// Derives the text from the rule's own flag and does nothing when the cell does not exist.
void DomainSelectionScreen::showRuleTypeCell(int row) {
    if (QTableWidgetItem* type = rulesTable->item(row, kRuleTypeColumn))
        type->setText(ruleList[row].isAllowed ? tr("Allow") : tr("Block"));
}

// Returns the reason an address cannot be used, or an empty string when it can. Only blank and
// repeated addresses are refused; the form of the address is not examined. Case is ignored, so
// "Example.com" is refused when "example.com" is listed.
QString DomainSelectionScreen::refusalFor(const QString& address, int ignoredRow) const {
    if (address.isEmpty()) return tr("Enter a website address.");
    const QString lowered = address.toLower();
    for (int row = 0; row < ruleList.size(); ++row) {
        // Skips the rule being edited, which would otherwise count as a duplicate of itself.
        if (row != ignoredRow && ruleList[row].domain.toLower() == lowered)
            return tr("This website is already in the list.");
    }
    return {};
}

void DomainSelectionScreen::onAddDomainClicked() {
    const QString address = addressInput->text().trimmed();
    // An empty field is ignored without a notice, so the message about a missing address appears
    // only for an edit that blanks a domain.
    if (address.isEmpty()) return;
    // No row has index -1, so a new address is compared with the whole list.
    const QString refusal = refusalFor(address, -1);
    if (!refusal.isEmpty()) {
        // The typed address stays in the field after a refusal and can be corrected.
        InApp::showNoticeBanner(this, refusal, false, false);
        return;
    }
    // A new entry is always an exception to the current default.
    ruleList.append({address, !allowAll, true});
    // The rebuild follows the append so that the new row gets a check box bound to its own index.
    refreshTable();
    addressInput->clear();
}

void DomainSelectionScreen::onRemoveSelectedClicked() {
    // currentRow is -1 when the table has no current cell, which the range check below turns into
    // no action.
    const int row = rulesTable->currentRow();
    if (row < 0 || row >= ruleList.size()) return;
    ruleList.removeAt(row);
    // Rows after the removed one move up, so their check boxes must be made again with the new
    // indexes.
    refreshTable();
}

// Sends inactive rules too; isActive goes along with each entry.
void DomainSelectionScreen::onSaveClicked() { emit saveRequested(ruleList, allowAll); }

// Leaves ruleList and allowAll as edited. They keep those values until setRules and
// setAllowAllByDefault load others.
void DomainSelectionScreen::onCancelClicked() { emit cancelRequested(); }

// Rules are not flipped with the default: a Block rule made while everything was allowed still
// says Block after the default becomes block.
void DomainSelectionScreen::onDefaultPolicyChanged() {
    allowAll = allowAllButton->isChecked();
    // Signals are not blocked here, but only the type column is written, and onDomainEdited
    // returns at once for that column.
    for (int row = 0; row < ruleList.size(); ++row) showRuleTypeCell(row);
}

void DomainSelectionScreen::onRuleSelectionChanged() {
    removeButton->setEnabled(!rulesTable->selectedItems().isEmpty());
}

// Runs after a domain cell has changed, when the table already shows the new text and ruleList
// still holds the old one. That order is what makes restoring a refused edit possible.
void DomainSelectionScreen::onDomainEdited(int row, int column) {
    if (column != kDomainColumn || row < 0 || row >= ruleList.size()) return;
    QTableWidgetItem* cell = rulesTable->item(row, column);
    const QString address = cell->text().trimmed();
    // Passing the row lets a domain be saved unchanged or with different capitals, such as
    // "example.com" to "Example.com".
    const QString refusal = refusalFor(address, row);
    // Both branches below write to the cell, and each write would otherwise call this slot again.
    const QSignalBlocker blocker(rulesTable);
    if (!refusal.isEmpty()) {
        // An edit obeys the same rules as an addition; a refused one leaves the rule as it was.
        cell->setText(ruleList[row].domain);
        InApp::showNoticeBanner(this, refusal, false, false);
        return;
    }
    ruleList[row].domain = address;
    // Shows the trimmed text, so the cell matches what is stored.
    cell->setText(address);
    // The row is not rebuilt after an edit, so the check box would go on announcing the old domain
    // to assistive tools.
    if (auto* active = rulesTable->cellWidget(row, kActiveColumn)->findChild<QCheckBox*>())
        active->setAccessibleName(tr("Active: %1").arg(address));
}

// Double clicks in other columns are left to their own handling, so opening a domain for editing
// does not flip its type.
void DomainSelectionScreen::onRuleToggled(int row, int column) {
    if (column != kRuleTypeColumn || row < 0 || row >= ruleList.size()) return;
    ruleList[row].isAllowed = !ruleList[row].isAllowed;
    const QSignalBlocker blocker(rulesTable);
    showRuleTypeCell(row);
}
