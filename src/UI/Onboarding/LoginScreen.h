#pragma once

#include <QUrl>
#include <QWidget>

class OnboardingFrame;
class QComboBox;
class QLabel;
class QPushButton;
class QSpacerItem;
class CopyButton;

// The sign-in page: one button asks for the service's sign-in form in the browser; the service answers
// through the quillmere://auth link, which the controller turns into a session, so this screen never sees a
// token. While the browser has the sign-in it says so, and offers the form's address to copy for a browser
// that cannot hand the link back; when no browser could be opened it says that instead. A hidden back-end
// selector appears after five releases on the title.
class LoginScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRevealReleases = 5;

    explicit LoginScreen(QWidget* parent = nullptr);

    void applyTheme();
    void showSessionExpiredMessage();
    void clearSessionExpiredMessage();
    // The browser was asked to open the form at this address.
    void showSignInInBrowser(const QUrl& form);
    // The browser could not be opened for the form at this address.
    void showBrowserUnavailable(const QUrl& form);
    void clearBrowserUnavailable();
    void setBackendSelectorVisible(bool visible);
    QString getSelectedBackend() const;

    QString sessionExpiredText() const;
    bool isShowingBrowserUnavailable() const;
    // What the screen says above the offered address ("" when none is offered).
    QString addressMessage() const;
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
    // The line that links the terms and the privacy policy on this help site.
    static QString termsText(const QUrl& helpSite);
    void onBackendSelectionChanged();
    void setBackendRowShown(bool shown);
    void offerAddress(const QUrl& form, const QString& message, bool browserFailed);

    OnboardingFrame* frame;
    QWidget* card;
    QLabel* title;
    QLabel* subtitle;
    QLabel* hint;
    QLabel* terms;
    QLabel* sessionExpired;
    QWidget* browserArea;
    QLabel* browserMessage;
    QLabel* browserAddress;
    CopyButton* copyAddress;
    QLabel* backendLabel;
    QSpacerItem* backendSpacing;
    QComboBox* backendSelector;
    QPushButton* loginButton;
    QLabel* versionLabel;
    int revealCount = 0;
    bool browserFailed = false;
};
