/*
 * Shows one status line for network sharing with a button beside it: refresh() turns two
 * properties of the application object into text, and the button only emits a signal. The panel
 * doesn't watch those properties, so whoever changes them must call refresh() afterwards.
 */
#include "UI/NetworkSharingPanel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "Platform/WinNat.h"

NetworkSharingPanel::NetworkSharingPanel(QWidget* parent) : QWidget(parent) {
    state = new QLabel(this);
    recheckButton = new QPushButton(tr("Check"), this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(state, 1);
    layout->addWidget(recheckButton);
    connect(recheckButton, &QPushButton::clicked, this, &NetworkSharingPanel::winNatRecheckRequested);
    refresh();
}

QString NetworkSharingPanel::stateText() const { return state->text(); }

void NetworkSharingPanel::refresh() {
    const QCoreApplication* application = QCoreApplication::instance();
    const QVariant status = application ? application->property("WinNatStatus") : QVariant();
    const bool installing = application && application->property("WinNatInstallInProgress").toBool();
    QString shown = tr("not checked");
    // A running installation wins over a stored status; with neither, or without an application
    // object, the text stays "not checked".
    if (installing) {
        shown = tr("setting up…");
    } else if (status.isValid()) {
        shown = QString::fromLatin1(WinNat::statusName(status.toInt()));
    }
    state->setText(tr("Performance Mode: %1").arg(shown));
    recheckButton->setEnabled(!installing);
}
