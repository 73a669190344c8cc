#pragma once

#include <QUrl>
#include <QWidget>

class OnboardingFrame;
class QComboBox;
class QLabel;
class QPushButton;
class CopyButton;

// The sign-in page: one button asks for the service's sign-in form in the browser; the service answers
// through the quillmere://auth link, which the controller turns into a session, so this screen never sees a
// token. When no browser could be opened it says so and offers the address to copy. A hidden back-end
// selector appears after five releases on the title.
class LoginScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRevealReleases = 5;

    explicit LoginScreen(QWidget* parent = nullptr);

    void applyTheme();
    void showSessionExpiredMessage();
    void clearSessionExpiredMessage();
    // The browser could not be opened for the form at this address.
    void showBrowserUnavailable(const QUrl& form);
    void clearBrowserUnavailable();
    void setBackendSelectorVisible(bool visible);
    QString getSelectedBackend() const;

    QString sessionExpiredText() const;
    bool isShowingBrowserUnavailable() const;
    QString offeredAddress() const;
    bool isBackendSelectorVisible() const;

signals:
    void signInRequested();
    void backendChanged(QString backend);
    void secretBackendRevealed();
    // Declared for the controller; sign-in completes through the quillmere://auth link instead.
    void loginCompleted(QString token, QString refreshToken);
    void loginCancelled();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onBackendSelectionChanged();

    OnboardingFrame* frame;
    QWidget* card;
    QLabel* title;
    QLabel* subtitle;
    QLabel* hint;
    QLabel* sessionExpired;
    QWidget* browserArea;
    QLabel* browserMessage;
    QLabel* browserAddress;
    CopyButton* copyAddress;
    QLabel* backendLabel;
    QComboBox* backendSelector;
    QPushButton* loginButton;
    QLabel* versionLabel;
    int revealCount = 0;
};
