/*
 * Shows one update message in a strip and reports clicks on it. The setters store the version and
 * the critical, progress and ready state, from which refresh derives the glyph, text, button and
 * accessible description. applyColours follows just the critical flag and the theme. One signal
 * carries the clicks and says whether the button or the strip was hit.
 */
#include "UI/Widgets/UpdateBanner.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

namespace {

const QString kDownGlyph = QStringLiteral("\u2193");

// The texts the banner shares with the update dialog are translated there.
QString dialogText(const char* text) { return QCoreApplication::translate("UpdateDialog", text); }

}  // namespace

UpdateBanner::UpdateBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("UpdateBanner"));
    // A plain QWidget subclass does not paint the background from its style sheet without this
    // attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setAccessibleName(tr("Update banner"));
    layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);

    glyphLabel = new QLabel(this);
    glyphLabel->setFixedSize(16, 16);
    glyphLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(glyphLabel, 0, Qt::AlignVCenter);

    textLabel = new QLabel(this);
    textLabel->setFont(UiStyle::bodyFont());
    textLabel->setWordWrap(true);
    layout->addWidget(textLabel, 1);

    updateButton = new QPushButton(tr("Update Now"), this);
    updateButton->setAccessibleName(tr("Update Now"));
    updateButton->setCursor(Qt::PointingHandCursor);
    updateButton->setFixedHeight(24);
    updateButton->setMinimumWidth(70);
    updateButton->setFont(UiStyle::captionFont());
    layout->addWidget(updateButton);
    connect(updateButton, &QPushButton::clicked, this, [this] { emit clicked(ClickSource::Button); });

    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setCursor(Qt::PointingHandCursor);
    // The banner filters its own events. Its labels ignore mouse buttons, so a click on them
    // travels up and is seen here too.
    installEventFilter(this);

    // Both calls need the labels and the button above, and the card style takes the object name
    // set at the start.
    applyColours();
    refresh();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &UpdateBanner::applyColours);
}

void UpdateBanner::setUpdateInfo(const QString& version, bool isCritical) {
    version_ = version;
    criticalUpdate = isCritical;
    refresh();
    // The tint depends on the critical flag, which may just have changed. The download state is
    // left as it was.
    applyColours();
}

void UpdateBanner::setDownloadProgress(int percentage) {
    // A late progress report must not take the banner back from ready; clearDownloadState lifts
    // this.
    if (readyToInstall) return;
    // A negative percentage becomes 0, since -1 stands for no download.
    progress_ = qBound(0, percentage, 100);
    refresh();
}

void UpdateBanner::setReadyToInstall() {
    readyToInstall = true;
    progress_ = -1;
    refresh();
}

void UpdateBanner::clearDownloadState() {
    readyToInstall = false;
    progress_ = -1;
    refresh();
}

QString UpdateBanner::text() const { return textLabel->text(); }

void UpdateBanner::refresh() {
    updateButton->setVisible(progress_ < 0 || readyToInstall);
    QString glyph = kDownGlyph;
    QString text;
    // Ready wins over progress and progress over the announcement, so a critical update being
    // downloaded shows its progress but keeps the error tint.
    if (readyToInstall) {
        text = dialogText("Update Ready");
    } else if (progress_ >= 0) {
        // Version 2.1.0 at 40 reads "Downloading version 2.1.0... 40%" in English; the last
        // percent sign has no number after it and stays literal.
        text = QStringLiteral("%1 %2%").arg(dialogText("Downloading version %1...").arg(version_)).arg(progress_);
    } else if (criticalUpdate) {
        glyph = UiStyle::warningGlyph();
        text = tr("Critical update available: %1 - Update required for security").arg(version_);
    } else {
        text = tr("Update available: %1 - Click to install").arg(version_);
    }
    glyphLabel->setText(glyph);
    textLabel->setText(text);
    setAccessibleDescription(text);
}

void UpdateBanner::applyColours() {
    const QColor tint = criticalUpdate ? UiStyle::errorColor() : UiStyle::infoColor();
    setStyleSheet(UiStyle::cardStyleSheet(objectName(), tint));
    textLabel->setStyleSheet(UiStyle::labelStyleSheet(tint));
    glyphLabel->setStyleSheet(UiStyle::titleLabelStyleSheet(tint));
    updateButton->setStyleSheet(UiStyle::primaryButtonStyleSheet());
}

bool UpdateBanner::eventFilter(QObject* watched, QEvent* event) {
    // The button reports its own clicks; this catches a click anywhere else on the strip.
    if (watched == this && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        emit clicked(ClickSource::Strip);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
