#pragma once

#include <QWidget>

class OnboardingFrame;
class QLabel;
class QPushButton;

// The first page at start-up, while the helper is reached: over the globe, a card with the product's name,
// a status and a detail line; on failure an error area with Retry, Repair, Show Logs... and Quit; when an
// update is offered meanwhile, an update area with Install Update. It only shows what its callers decide.
class HelperInitializationScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHandOverDelayMs = 500;
    static constexpr int kCardHeight = 220;
    static constexpr int kCardHeightWithError = 380;
    static constexpr int kCardHeightWithUpdate = 320;
    static constexpr int kCardHeightWithErrorAndUpdate = 480;
    static constexpr int kCardHeightWithoutUpdate = 200;

    explicit HelperInitializationScreen(QWidget* parent = nullptr);

    void setStatus(const QString& status);
    void setStatusDetail(const QString& detail);
    void updateStatus(const QString& status, const QString& detail);
    void showError(const QString& message);
    void showUpdateAvailable(const QString& version, bool isCritical);
    void hideUpdateAvailable();
    void applyTheme();

    QString statusText() const;
    QString detailText() const;
    QString updateText() const;
    bool isShowingError() const;
    bool isShowingUpdate() const;
    int cardMinimumHeight() const;

public slots:
    // The ready look; helperConnectionEstablished follows once it has been seen.
    void onHelperInitialized();

signals:
    void retryRequested();
    void repairRequested();
    void showLogsRequested();
    void quitRequested();
    void installUpdateRequested();
    void helperConnectionEstablished();

private:
    void showProgressLook();
    void setCardMinimumHeight(int height);
    void fitCard();
    int cardWidth() const;

    OnboardingFrame* frame;
    QWidget* card;
    QLabel* glyph;
    QLabel* status;
    QLabel* detail;
    QWidget* updateArea;
    QLabel* updateLabel;
    QPushButton* installUpdateButton;
    QWidget* errorArea;
    QLabel* errorDescription;
    QPushButton* retryButton;
    QPushButton* repairButton;
    QPushButton* showLogsButton;
    QPushButton* quitButton;
    int stateMinimumHeight = kCardHeight;
};
