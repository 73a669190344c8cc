/*
 * Builds one list row and rewrites its texts, rates and colours in place. The online flag drives
 * the icon, the name's colour and whether the rates show, so the client has to be set before its
 * rates. Colours go through label palettes and are applied again on a theme change, while the
 * selected look comes from a style sheet that reads the row's dynamic property.
 */
#include "UI/ServerOverview/ServerClientRow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>
#include <tuple>
#include <utility>

#include "Connection/RuntimeStatsManager.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/ElidedLabel.h"
#include "UI/Widgets/IconHelpers.h"
#include "UI/Widgets/ThroughputSparkline.h"

namespace {

// Labels that carry their own series colour; the theme's text colours pass them by.
constexpr const char* kRowTint = "rowTint";

// Plain text keeps a client's name from being read as markup, and the zero minimum width lets a
// long text be elided instead of widening the row.
ElidedLabel* rowText(const QFont& font, QWidget* row) {
    auto* label = new ElidedLabel(QString(), row);
    label->setTextFormat(Qt::PlainText);
    label->setElideMode(Qt::ElideRight);
    label->setZeroMinimumWidth(true);
    label->setFont(font);
    return label;
}

// Palette only: setting a style sheet on a label once polished would bring back the palette it first had.
void tint(QLabel* label, const QColor& colour) {
    // Skips labels that already have the colour, so a refresh that changes nothing triggers no
    // palette change.
    if (label->palette().color(QPalette::WindowText) == colour) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
}

}  // namespace

ServerClientRow::ServerClientRow(QWidget* parent) : QWidget(parent) {
    setProperty("rowRole", "listRow");
    setProperty("selected", false);
    // A plain QWidget subclass paints a style sheet's background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(12);
    icon = new QLabel(this);
    icon->setObjectName("clientDeviceIcon");
    icon->setFixedSize(24, 24);
    icon->setPixmap(deviceIconPixmap(online));
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout();
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    nameLabel = rowText(UiStyle::dmSans(13, QFont::Medium), this);
    nameLabel->setObjectName("clientNameLabel");
    detailLabel = rowText(UiStyle::dmSans(12, QFont::Normal), this);
    detailLabel->setObjectName("clientDetailLabel");
    methodLabel = rowText(UiStyle::dmSans(11, QFont::Normal), this);
    methodLabel->setObjectName("clientMethodLabel");
    // Starts hidden because there is no method text yet; setClient shows the line when it gets
    // one.
    methodLabel->hide();
    // The stretches above and below keep the lines centred vertically, whether two or three of
    // them show.
    texts->addStretch();
    texts->addWidget(nameLabel);
    texts->addWidget(detailLabel);
    texts->addWidget(methodLabel);
    texts->addStretch();
    layout->addLayout(texts, 1);

    rates = new QWidget(this);
    auto* grid = new QGridLayout(rates);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(1);
    const QFont font = UiStyle::dmSans(12, QFont::Medium);
    // Sized for a wide sample value plus 4 pixels, so the columns keep their place as the digits
    // change.
    const int valueWidth = QFontMetrics(font).horizontalAdvance(QStringLiteral("888.8 Mbps")) + 4;
    const auto addRate = [&](int line, const QString& arrow, const char* objectName) {
        auto* arrowLabel = new QLabel(arrow, rates);
        auto* value = new QLabel(rates);
        value->setObjectName(objectName);
        value->setFixedWidth(valueWidth);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        for (QLabel* label : {arrowLabel, value}) {
            label->setFont(font);
            // Marks both labels so that applyTheme's loop over all labels leaves their series
            // colour alone.
            label->setProperty(kRowTint, true);
            UiStyle::paintLabel(label, QColor(), QString());
        }
        grid->addWidget(arrowLabel, line, 0, Qt::AlignVCenter);
        grid->addWidget(value, line, 1, Qt::AlignVCenter);
        return std::pair{arrowLabel, value};
    };
    std::tie(rxArrow, rxValue) = addRate(0, QStringLiteral("↓"), "clientRxRate");
    std::tie(txArrow, txValue) = addRate(1, QStringLiteral("↑"), "clientTxRate");
    // Matches the initial offline state. setClient changes the visibility only when the state
    // changes, so the two must agree from the start.
    rates->hide();
    layout->addWidget(rates, 0, Qt::AlignVCenter);

    auto* chevron = new QLabel(QStringLiteral("›"), this);
    chevron->setObjectName("clientChevron");
    chevron->setFont(UiStyle::dmSans(18, QFont::Normal));
    chevron->setAlignment(Qt::AlignCenter);
    chevron->setFixedWidth(12);
    layout->addWidget(chevron, 0, Qt::AlignVCenter);
    // Must come last: it uses the icon, name and rate labels created above.
    applyTheme();
}

void ServerClientRow::setClient(const QString& name, const QString& detail, const QString& method, bool isOnline) {
    setAccessibleName(name);
    nameLabel->setText(name);
    detailLabel->setText(detail);
    methodLabel->setText(method);
    methodLabel->setVisible(!method.isEmpty());
    // The icon is redrawn and the rates are shown or hidden only on a change of state, not at each
    // refresh.
    if (isOnline != online) {
        online = isOnline;
        icon->setPixmap(deviceIconPixmap(online));
        rates->setVisible(online);
    }
    // Comes after the flag is updated, because nameColour reads it.
    tint(nameLabel, nameColour());
}

QColor ServerClientRow::nameColour() const {
    return online ? ThemeManager::instance()->textColor() : ThemeManager::instance()->secondaryTextColor();
}

void ServerClientRow::setSelected(bool isSelected) {
    if (isSelected == selected) return;
    selected = isSelected;
    setProperty("selected", selected);
    // Qt does not evaluate property selectors again by itself when a property changes; without
    // this pair the old border would stay.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void ServerClientRow::setRates(double rxRate, double txRate) {
    // An offline row ignores rates, so its hidden labels keep their last texts until rates arrive
    // after it is online again.
    if (!online) return;
    rxValue->setText(RuntimeStatsManager::formatRate(rxRate));
    txValue->setText(RuntimeStatsManager::formatRate(txRate));
}

void ServerClientRow::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, theme->cardColor());
    palette.setColor(QPalette::Base, theme->cardColor());
    setPalette(palette);
    // The icon is drawn in the theme's colours: kept from the other theme, a light glyph vanished on the dark card.
    icon->setPixmap(deviceIconPixmap(online));
    const bool dark = theme->isDarkMode();
    for (QLabel* label : {rxArrow, rxValue}) tint(label, ThroughputSparkline::downloadColor(dark));
    for (QLabel* label : {txArrow, txValue}) tint(label, ThroughputSparkline::uploadColor(dark));
    // Covers the labels without a member too, such as the chevron. The name is the exception, as
    // its colour depends on the online state.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->property(kRowTint).toBool()) continue;
        tint(label, label == nameLabel ? nameColour() : theme->secondaryTextColor());
    }
}
