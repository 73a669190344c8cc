/*
 * Builds a small modal box with a heading, a message and an OK button that accepts it. The
 * constructor creates the widgets, hooks the box up to the theme and styles it once; later
 * stylings run through the same method, which reads the palette afresh.
 */
#include "UI/Dialogs/SupportMessageBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "UI/Dialogs/SupportDialogStyle.h"
#include "UI/Theme/ThemeManager.h"

SupportMessageBox::SupportMessageBox(const QString& title, const QString& text, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("supportMessageBox"));
    setWindowTitle(title);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(14);
    heading = new QLabel(title, this);
    QFont headingFont = heading->font();
    headingFont.setPointSize(14);
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    layout->addWidget(heading);
    message = new QLabel(text, this);
    // Plain text keeps a path or message holding "<" or "&" from being read as markup.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    message->setMinimumWidth(360);
    layout->addWidget(message);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    okButton = new QPushButton(tr("OK"), this);
    okButton->setAccessibleName(okButton->text());
    okButton->setCursor(Qt::PointingHandCursor);
    okButton->setDefault(true);
    actions->addWidget(okButton);
    layout->addLayout(actions);
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
    ThemeManager::instance()->follow(this, &SupportMessageBox::applyCurrentTheme);
    // Must come after okButton is created, since the styling dereferences it.
    applyCurrentTheme();
}

QString SupportMessageBox::text() const { return message->text(); }

// Can run any number of times: both sheets are replaced whole, and so is the button's shadow.
void SupportMessageBox::applyCurrentTheme() {
    const SupportDialogPalette colours = SupportDialogPalette::current();
    setStyleSheet(SupportDialogStyle::surfaceSheet(colours));
    okButton->setStyleSheet(SupportDialogStyle::primaryButtonSheet(colours));
    SupportDialogStyle::setShadow(okButton, 18, 5, colours.shadow);
}
