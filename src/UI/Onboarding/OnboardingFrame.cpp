#include "UI/Onboarding/OnboardingFrame.h"

#include <QCoreApplication>
#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/Globe/GlobeStage.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

#ifndef QUILLMERE_GIT_HASH
#define QUILLMERE_GIT_HASH "0000000"
#endif

OnboardingFrame::OnboardingFrame(const QString& stageName, const QString& overlayName, int minimumHeight,
                                 QWidget* parent)
    : QWidget(parent), leastHeight(minimumHeight), globeStage(new GlobeStage(this)), overlayWidget(new QWidget(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(true);
    if (!stageName.isEmpty()) globeStage->setObjectName(stageName);
    if (!overlayName.isEmpty()) overlayWidget->setObjectName(overlayName);
    overlayWidget->setAttribute(Qt::WA_TranslucentBackground, true);
    overlayWidget->setAutoFillBackground(false);
    overlayWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    overlayBox = new QVBoxLayout(overlayWidget);
    overlayBox->setAlignment(Qt::AlignCenter);
    // The globe and the card share the whole area; the card stays on top.
    auto* layers = new QStackedLayout(this);
    layers->setStackingMode(QStackedLayout::StackAll);
    layers->setContentsMargins(0, 0, 0, 0);
    layers->setSpacing(0);
    layers->addWidget(globeStage);
    layers->addWidget(overlayWidget);
    layers->setCurrentWidget(overlayWidget);
    overlayWidget->raise();
}

// A fixed minimum height would override the layout's and let a taller card be cut off.
QSize OnboardingFrame::minimumSizeHint() const {
    const QSize needed = QWidget::minimumSizeHint();
    return QSize(needed.width(), std::max(leastHeight, needed.height()));
}

namespace Onboarding {

void setLabelColor(QLabel* label, const QColor& color) {
    if (!label) return;
    label->setStyleSheet(QStringLiteral("color: %1; border: none; background-color: transparent;").arg(color.name()));
    QPalette palette = label->palette();
    palette.setBrush(QPalette::WindowText, color);
    palette.setBrush(QPalette::Text, color);
    label->setPalette(palette);
}

QVBoxLayout* makeScreenContainer(QWidget* screen, int margin, int spacing) {
    auto* outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(screen);
    container->setObjectName("mainContainer");
    container->setAutoFillBackground(true);
    outer->addWidget(container);
    auto* content = new QVBoxLayout(container);
    content->setContentsMargins(margin, margin, margin, margin);
    content->setSpacing(spacing);
    return content;
}

QString containerStyleSheet() {
    return QStringLiteral("background-color: %1; border-radius: 0px;")
        .arg(ThemeManager::toRgbaString(ThemeManager::instance()->backgroundColor()));
}

QLabel* makeLabel(const QString& text, double pointSize, int weight, bool wordWrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(UiStyle::dmSans(pointSize, weight));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wordWrap);
    return label;
}

QString versionText() {
    return QCoreApplication::translate("Onboarding", "Version: %1 (%2)")
        .arg(QCoreApplication::applicationVersion(), QStringLiteral(QUILLMERE_GIT_HASH).left(7));
}

}  // namespace Onboarding
