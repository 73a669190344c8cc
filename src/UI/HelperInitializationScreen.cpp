#include "UI/HelperInitializationScreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

HelperInitializationScreen::HelperInitializationScreen(QWidget* parent)
    : QWidget(parent), status(new QLabel(this)), detail(new QLabel(this)), errorButtons(new QWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    detail->setWordWrap(true);
    layout->addStretch();
    layout->addWidget(status);
    layout->addWidget(detail);
    auto* buttons = new QHBoxLayout(errorButtons);
    const auto addButton = [&](const QString& label, void (HelperInitializationScreen::*signal)()) {
        auto* button = new QPushButton(label, errorButtons);
        connect(button, &QPushButton::clicked, this, signal);
        buttons->addWidget(button);
    };
    addButton(tr("Retry"), &HelperInitializationScreen::retryRequested);
    addButton(tr("Repair"), &HelperInitializationScreen::repairRequested);
    addButton(tr("Show Logs"), &HelperInitializationScreen::showLogsRequested);
    addButton(tr("Quit"), &HelperInitializationScreen::quitRequested);
    layout->addWidget(errorButtons);
    layout->addStretch();
    errorButtons->hide();
}

void HelperInitializationScreen::updateStatus(const QString& statusText, const QString& detailText) {
    status->setText(statusText);
    detail->setText(detailText);
    errorButtons->hide();
}

void HelperInitializationScreen::showError(const QString& detailText) {
    status->setText(tr("Quillmere could not reach its helper"));
    detail->setText(detailText);
    errorButtons->show();
}

QString HelperInitializationScreen::statusText() const { return status->text(); }

QString HelperInitializationScreen::detailText() const { return detail->text(); }

bool HelperInitializationScreen::isShowingError() const { return !errorButtons->isHidden(); }
