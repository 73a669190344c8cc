/*
 * Shows a short setup guide, one page at a time, with dots for progress and buttons to move or
 * close. The constructor builds every page at once, and the builders put their labels, tiles,
 * glyphs and links into shared lists. applyTheme walks those lists to colour everything, so a
 * widget left out of them keeps its default look. setPage switches the visible page and recolours
 * the dots, while setServerFound changes the last page, whichever page is showing.
 */
#include "UI/DeviceList/SetupGuideSheet.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "UI/Overlays/InApp.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/IconHelpers.h"
#include "UI/Widgets/SpinnerWidget.h"
#include "Utils/DeploymentSettings.h"

const char* const SetupGuideSheet::kTvAppUrl = "https://apps.apple.com/app/id6450210417";

namespace {

// The constructor must build exactly this many pages, since setPage indexes both pages and dots up
// to it.
constexpr int kPages = 3;
// The glyphs' coordinates are written for this side; changing it alone would leave them cut or off
// centre.
constexpr int kGlyphSide = 36;

// A 36 × 36 line drawing at the screen's pixel ratio.
QPixmap glyphPixmap(const QColor& colour, const std::function<void(QPainter&)>& draw) {
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap = transparentPixmap(QSize(kGlyphSide, kGlyphSide), ratio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw(painter);
    return pixmap;
}

QPixmap computerGlyph(const QColor& colour) {
    return glyphPixmap(colour, [](QPainter& painter) {
        painter.drawRoundedRect(QRectF(4, 6, 28, 18), 3, 3);
        painter.drawLine(QPointF(18, 24), QPointF(18, 29));
        painter.drawLine(QPointF(11, 30), QPointF(25, 30));
    });
}

QPixmap tvBoxGlyph(const QColor& colour) {
    return glyphPixmap(colour, [&](QPainter& painter) {
        // Drawn before the brush is set, so the box stays an outline and only the small dot is
        // filled.
        painter.drawRoundedRect(QRectF(5, 12, 26, 13), 4, 4);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(26, 18.5), 1.2, 1.2);
    });
}

QPushButton* makeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    // Reachable with the Tab key, but a mouse click doesn't move the focus here.
    button->setFocusPolicy(Qt::TabFocus);
    button->setAccessibleName(text);
    return button;
}

}  // namespace

SetupGuideSheet::SetupGuideSheet(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("setupGuideSheet"));
    setAccessibleName(tr("Setup guide"));
    // A plain QWidget subclass paints its style sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // Closing destroys the sheet, so a pointer kept elsewhere is no longer valid after the close
    // button or Done.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(12);

    auto* top = new QHBoxLayout();
    top->setSpacing(6);
    for (int i = 0; i < kPages; ++i) {
        auto* dot = new QWidget(this);
        dot->setObjectName(QStringLiteral("setupGuideDot"));
        dot->setAttribute(Qt::WA_StyledBackground);
        dot->setFixedSize(i == 0 ? 18 : 6, 6);
        dots.append(dot);
        top->addWidget(dot, 0, Qt::AlignVCenter);
    }
    top->addStretch();
    closeButton = makeIconButton(this);
    closeButton->setText(QStringLiteral("\u2715"));
    closeButton->setAccessibleName(tr("Close"));
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    top->addWidget(closeButton);
    layout->addLayout(top);

    pages = {buildChoosePage(), buildSignInPage(), buildFoundPage()};
    // All pages share one layout. Hidden widgets take no space in it, so setPage needs only to
    // change visibility.
    for (QWidget* each : pages) layout->addWidget(each);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(10);
    backButton = makeButton(tr("Back"), this);
    nextButton = makeButton(tr("Next"), this);
    bottom->addWidget(backButton);
    bottom->addStretch();
    bottom->addWidget(nextButton);
    layout->addLayout(bottom);
    connect(backButton, &QPushButton::clicked, this, [this] { setPage(currentPage - 1); });
    connect(nextButton, &QPushButton::clicked, this, [this] {
        // On the last page the same button reads Done and closes the sheet.
        if (currentPage == kPages - 1)
            close();
        else
            setPage(currentPage + 1);
    });

    themeConnection = connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] { applyTheme(); });
    applyTheme();
    // Comes last because it touches the dots, the pages and both bottom buttons, which must all
    // exist by now.
    setPage(0);
}

// QObject would drop the connection too, but only after the label and button lists that applyTheme
// walks are gone.
SetupGuideSheet::~SetupGuideSheet() { disconnect(themeConnection); }

QLabel* SetupGuideSheet::makeGuideLabel(const QString& text, QWidget* parent, int pointSizeDelta, int weight,
                                        Qt::Alignment alignment) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // Relative to the label's own font, so the sizes follow the application's: from 13 points, a
    // delta of 3 gives 16 and -1 gives 12.
    font.setPointSizeF(font.pointSizeF() + pointSizeDelta);
    font.setWeight(static_cast<QFont::Weight>(weight));
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(alignment);
    return label;
}

// The help site may live under a path of its own; the page keeps it.
QUrl SetupGuideSheet::downloadsAddress(const QUrl& helpSite) {
    return DeploymentSettings::helpPage(helpSite, QStringLiteral("/category/downloads"));
}

// Builds one choice with glyph, title, text and link, and registers each part for applyTheme.
QWidget* SetupGuideSheet::buildTile(bool computer, const QString& title, const QString& body, const QString& button,
                                    const QUrl& address) {
    auto* tile = new QWidget(this);
    tile->setObjectName(QStringLiteral("setupGuideTile"));
    tile->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(6);
    auto* glyph = new QLabel(tile);
    glyph->setFixedSize(kGlyphSide, kGlyphSide);
    // Stored on the label because applyTheme draws the glyph again at each theme change and must
    // know which one belongs here.
    glyph->setProperty("computer", computer);
    iconLabels.append(glyph);
    layout->addWidget(glyph);
    auto* titleLabel = makeGuideLabel(title, tile, 1, 600, Qt::AlignLeft | Qt::AlignVCenter);
    titleLabels.append(titleLabel);
    layout->addWidget(titleLabel);
    auto* bodyLabel = makeGuideLabel(body, tile, -1, 400, Qt::AlignLeft | Qt::AlignTop);
    bodyLabels.append(bodyLabel);
    // The text takes the spare height, which keeps the buttons of both tiles at the bottom even
    // when one text is longer.
    layout->addWidget(bodyLabel, 1);
    auto* link = makeButton(button, tile);
    // The address is captured by value: the caller passes a temporary that is gone long before the
    // click.
    connect(link, &QPushButton::clicked, this, [address] { QDesktopServices::openUrl(address); });
    linkButtons.append(link);
    layout->addWidget(link);
    tiles.append(tile);
    return tile;
}

QWidget* SetupGuideSheet::buildChoosePage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* title = makeGuideLabel(tr("Pick your home server"), page, 3, 600, Qt::AlignLeft | Qt::AlignVCenter);
    titleLabels.append(title);
    layout->addWidget(title);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    // Both tiles get the same stretch, so they share the row's width evenly.
    row->addWidget(buildTile(true, tr("A computer"), tr("Install Quillmere Desktop on it and turn on server mode."),
                             tr("Download"), downloadsAddress(DeploymentSettings::instance().helpSite())),
                   1);
    row->addWidget(buildTile(false, tr("Apple TV"), tr("Find Quillmere in the App Store on your Apple TV."),
                             tr("App Store"), QUrl(QString::fromLatin1(kTvAppUrl))),
                   1);
    layout->addLayout(row);
    return page;
}

QWidget* SetupGuideSheet::buildSignInPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* title = makeGuideLabel(tr("Sign in with the same account"), page, 3, 600, Qt::AlignLeft | Qt::AlignVCenter);
    auto* body = makeGuideLabel(tr("On your home server, sign in with the account you use here."), page, 0, 400,
                                Qt::AlignLeft | Qt::AlignTop);
    titleLabels.append(title);
    bodyLabels.append(body);
    layout->addWidget(title);
    layout->addWidget(body);
    // Takes up spare height, so the text stays at the top of the page.
    layout->addStretch();
    return page;
}

QWidget* SetupGuideSheet::buildFoundPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    // Spinner and check mark have the same size and place; setServerFound shows one and hides the
    // other, so the title doesn't shift.
    spinner = new SpinnerWidget(page);
    spinner->setFixedSize(20, 20);
    foundCheck = new QLabel(page);
    foundCheck->setFixedSize(20, 20);
    foundCheck->hide();
    foundTitle = makeGuideLabel(QString(), page, 3, 600, Qt::AlignLeft | Qt::AlignVCenter);
    titleLabels.append(foundTitle);
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    row->addWidget(foundCheck, 0, Qt::AlignVCenter);
    row->addWidget(foundTitle, 1);
    layout->addLayout(row);
    foundBody = makeGuideLabel(QString(), page, 0, 400, Qt::AlignLeft | Qt::AlignTop);
    bodyLabels.append(foundBody);
    layout->addWidget(foundBody);
    layout->addStretch();
    // Fills in the empty title and body, so it must follow the creation of all four widgets it
    // changes.
    setServerFound(false);
    return page;
}

void SetupGuideSheet::setPage(int index) {
    // Out-of-range pages are pulled to the nearest end: -1 gives 0 and 3 gives 2.
    currentPage = std::clamp(index, 0, kPages - 1);
    for (int i = 0; i < kPages; ++i) {
        pages[i]->setVisible(i == currentPage);
        dots[i]->setFixedSize(i == currentPage ? 18 : 6, 6);
        dots[i]->setProperty("current", i == currentPage);
    }
    backButton->setVisible(currentPage > 0);
    nextButton->setText(currentPage < kPages - 1 ? tr("Next") : tr("Done"));
    // The accessible name was fixed when the button was made, so it has to follow the text or a
    // screen reader would still say Next on the last page.
    nextButton->setAccessibleName(nextButton->text());
    // The dots' colours depend on currentPage and are set only there.
    applyTheme();
}

// May be called repeatedly and in both directions, so the page returns to waiting if the server
// goes away. It changes only texts and visibility, so no restyling is needed.
void SetupGuideSheet::setServerFound(bool found) {
    serverFound = found;
    spinner->setVisible(!found);
    foundCheck->setVisible(found);
    foundTitle->setText(found ? tr("Your server is here") : tr("Waiting for your server\u2026"));
    foundBody->setText(found ? tr("Close this and connect to it.") : tr("It shows up here as soon as it is online."));
}

// Safe to repeat, as it replaces each style instead of adding to it. It runs on a theme change and
// on every page change.
void SetupGuideSheet::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    // The style is built from the object name, which the constructor therefore sets before
    // anything else.
    setStyleSheet(InApp::sheetCardStyleSheet(objectName()));
    for (int i = 0; i < dots.size(); ++i) {
        const QString colour = i == currentPage ? theme->accentColor().name()
                               : dark           ? QStringLiteral("rgba(255,255,255,0.20)")
                                                : QStringLiteral("rgba(0,52,74,0.22)");
        // A radius of 3 is half the dot's height of 6, so small dots are circles and the wide
        // current one has round ends.
        dots[i]->setStyleSheet(
            QStringLiteral("QWidget#setupGuideDot { background-color: %1; border-radius: 3px; }").arg(colour));
    }
    for (QLabel* label : titleLabels) label->setStyleSheet(InApp::sheetLabelStyleSheet(false));
    for (QLabel* label : bodyLabels) label->setStyleSheet(InApp::sheetLabelStyleSheet(true));
    // lighter() takes a percentage: in dark mode a brightness of 40 becomes 50, while a light
    // background is raised by only 3 percent.
    const QColor tileColour = theme->backgroundColor().lighter(dark ? 125 : 103);
    // The object name in the selector confines the border to the tile; a bare rule would also
    // reach the labels and button inside it.
    for (QWidget* tile : tiles)
        tile->setStyleSheet(
            QStringLiteral(
                "QWidget#setupGuideTile { background-color: %1; border: 1px solid %2; border-radius: 12px; }")
                .arg(tileColour.name(), ThemeManager::toRgbaString(theme->borderColor())));
    for (QLabel* glyph : iconLabels) {
        glyph->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; }"));
        // The colour is drawn into the pixmap, where a style sheet can't change it, so each glyph
        // is drawn anew.
        glyph->setPixmap(glyph->property("computer").toBool() ? computerGlyph(theme->textColor())
                                                              : tvBoxGlyph(theme->textColor()));
    }
    for (QPushButton* button : linkButtons) button->setStyleSheet(InApp::sheetButtonStyleSheet(false, false));
    backButton->setStyleSheet(InApp::sheetButtonStyleSheet(false, false));
    nextButton->setStyleSheet(InApp::sheetButtonStyleSheet(true, false));
    closeButton->setStyleSheet(iconButtonStyleSheet(theme->secondaryTextColor()) +
                               QStringLiteral("QPushButton { color: %1; }").arg(theme->secondaryTextColor().name()));
    spinner->setColor(theme->accentColor());
    foundCheck->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; }"));
    // The check mark keeps its own green in both themes.
    foundCheck->setPixmap(tintedIcon(QStringLiteral("check"), QColor(33, 189, 135)).pixmap(16, 16));
}
