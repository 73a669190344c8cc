#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class SpinnerWidget;

// Three pages that tell a client how to get a home server: pick the device that will serve, sign in there
// with the same account, and wait until it shows up. Deletes itself when closed.
class SetupGuideSheet : public QWidget {
public:
    explicit SetupGuideSheet(QWidget* parent = nullptr);
    ~SetupGuideSheet() override;

    void setPage(int index);
    void setServerFound(bool found);
    void applyTheme();

    int page() const { return currentPage; }
    bool showsServerFound() const { return serverFound; }

    // The desktop downloads page on the given help site.
    static QUrl downloadsAddress(const QUrl& helpSite);
    static const char* const kTvAppUrl;

private:
    QWidget* buildChoosePage();
    QWidget* buildSignInPage();
    QWidget* buildFoundPage();
    QWidget* buildTile(bool computer, const QString& title, const QString& body, const QString& button,
                       const QUrl& address);
    QLabel* makeGuideLabel(const QString& text, QWidget* parent, int pointSizeDelta, int weight,
                           Qt::Alignment alignment);

    QList<QWidget*> pages;
    int currentPage = 0;
    QList<QWidget*> dots;
    QPushButton* backButton = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* closeButton = nullptr;
    QList<QLabel*> titleLabels;
    QList<QLabel*> bodyLabels;
    QList<QWidget*> tiles;
    QList<QPushButton*> linkButtons;
    QList<QLabel*> iconLabels;
    SpinnerWidget* spinner = nullptr;
    QLabel* foundCheck = nullptr;
    QLabel* foundTitle = nullptr;
    QLabel* foundBody = nullptr;
    bool serverFound = false;
    QMetaObject::Connection themeConnection;
};
