#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;

// The one-line strip above the screens that tells of an update: announced (critical or not), downloading with
// its progress, or ready to install, with an "Update Now" button. The window decides when it is visible and
// what a click does.
class UpdateBanner : public QWidget {
    Q_OBJECT

public:
    explicit UpdateBanner(QWidget* parent = nullptr);

    void setUpdateInfo(const QString& version, bool isCritical);
    void setDownloadProgress(int percentage);
    void setReadyToInstall();
    void clearDownloadState();

    QString version() const { return version_; }
    bool isCritical() const { return criticalUpdate; }
    // -1 while no download is shown.
    int progress() const { return progress_; }
    bool isReadyToInstall() const { return readyToInstall; }
    QString text() const;

    // Where a click landed: on the strip or on its button.
    enum class ClickSource { Strip, Button };
    Q_ENUM(ClickSource)

signals:
    void clicked(UpdateBanner::ClickSource source);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void applyColours();

    QHBoxLayout* layout = nullptr;
    QLabel* glyphLabel = nullptr;
    QLabel* textLabel = nullptr;
    QPushButton* updateButton = nullptr;
    QString version_;
    bool criticalUpdate = false;
    int progress_ = -1;
    bool readyToInstall = false;
};
