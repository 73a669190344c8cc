// After a failed connection attempt the support logs go to the service by themselves, at most once an hour per
// server; the connection views then say whether the report went out.
#include <QCoreApplication>
#include <QPointer>
#include <QtConcurrent>
#include <memory>

#include "ISession.h"
#include "MainApp.h"
#include "Signalling/AuthManager.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/UIController.h"
#include "Update/LogReportUploader.h"
#include "Utils/BlockingWork.h"
#include "Utils/Logger.h"

namespace {

// Packages the logs on a worker thread, returns to the application's thread to upload them, then
// tells the connection views the outcome. A FailureReport carries the server, the message and a
// generation number along this path. The generation is compared with failureReportGeneration at
// the end, so a report that was overtaken leaves the views alone. The package on disk passes from
// PackageCleanup to the uploader once the upload has been started.
const QString kFailureTrigger = QStringLiteral("vpn_failure");

// Removes the package unless an uploader took it over; shared by every copy of the queued call, so the package
// goes when the last copy does, also when the call never runs.
class PackageCleanup {
public:
    explicit PackageCleanup(QString path) : path(std::move(path)) {}
    ~PackageCleanup() {
        if (armed) Logger::removeTemporaryLogPackage(path);
    }
    void disarm() { armed = false; }

private:
    QString path;
    bool armed = true;
};

struct FailureReport {
    QString serverId;
    QString message;
    // Becomes null if the controller is destroyed while the worker packages the logs, so both
    // queued calls test it before use.
    QPointer<UIController> controller;
    quint64 generation = 0;
};

}  // namespace

void UIController::startAutomaticFailureReport(const QString& serverId, const QString& message) {
    if (!LogReportUploader::canUploadNow(kFailureTrigger, serverId)) {
        Logger::info(QStringLiteral("UIController: Auto log upload throttled for server ") + serverId, QString(), 0);
        return;
    }
    // What the worker needs is copied on the caller's thread, the runtime configuration in the
    // capture below included; the worker reads no controller member.
    FailureReport report{serverId, message, this, failureReportGeneration};
    (void)QtConcurrent::run(BlockingWork::pool(), [report, runtimeConfig = Logger::runtimeConfigReport()] {
        QString path;
        if (!Logger::packageLogsForSupport(path, true, {}, false, Logger::LogReports, runtimeConfig)) {
            Logger::warning(QStringLiteral("UIController: Auto log upload skipped \u2014 could not package logs"),
                            QString(), 0);
            // The context is the application object and not the controller, which may be gone by
            // now; the call runs on that object's thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [report] {
                    if (report.controller) report.controller->onFailureLogPackagingFailed(report.generation);
                },
                Qt::QueuedConnection);
            return;
        }
        auto cleanup = std::make_shared<PackageCleanup>(path);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [report, path, cleanup] {
                if (!report.controller) return;
                report.controller->uploadFailureLogs(report.serverId, report.message, report.generation, path);
                // The uploader now deletes the package itself; left armed, the cleanup would
                // remove the file when this call is destroyed, perhaps in mid-upload.
                cleanup->disarm();
            },
            Qt::QueuedConnection);
    });
}

void UIController::uploadFailureLogs(const QString& serverId, const QString& message, quint64 generation,
                                     const QString& packagePath) {
    QString token;
    if (mainApp && mainApp->getSession()) {
        if (AuthManager* holder = mainApp->getSession()->tokenHolder(); holder && holder->isJWTValid())
            token = holder->getAuthToken();
    }
    // It has no parent: completion or the application's quitting deletes it, so it can outlive the
    // controller.
    auto* uploader = new LogReportUploader(token);
    uploader->setDeletePackageAfterUpload(true);
    if (mainApp && mainApp->serviceEndpointSource()) uploader->setEndpointSource(mainApp->serviceEndpointSource());
    connect(uploader, &LogReportUploader::uploadCompleted, this,
            [this, serverId, generation](bool success, const QString&) {
                onFailureLogUploadFinished(serverId, generation, success);
            });
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, uploader, &QObject::deleteLater);
    connect(uploader, &LogReportUploader::uploadCompleted, uploader, &QObject::deleteLater);
    // Both values go into one arg() call, so a message that itself contains %1 is kept as it is.
    uploader->upload(packagePath, kFailureTrigger, QStringLiteral("Server: %1 \u2014 %2").arg(serverId, message));
    Logger::info(QStringLiteral("UIController: Auto log report upload started for server ") + serverId, QString(), 0);
}

void UIController::onFailureLogUploadFinished(const QString& serverId, quint64 generation, bool success) {
    // Recorded before the generation check, because a late success still counts for the throttle;
    // a failure records nothing.
    if (success) LogReportUploader::recordUploadTime(kFailureTrigger, serverId);
    // A report started at generation 4 that ends when the counter is at 5 stops here.
    if (generation != failureReportGeneration) return;
    for (ServerDetailsScreen* view : connectionViews()) view->setIssueReportSent(success);
}

void UIController::onFailureLogPackagingFailed(quint64 generation) {
    if (generation != failureReportGeneration) return;
    for (ServerDetailsScreen* view : connectionViews()) view->setIssueReportSent(false);
}
