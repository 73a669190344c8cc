#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class OnboardingFrame;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;

// Greets a first-time user over the globe: a hero card with Get Started, then a sliding carousel of five
// pages on how Quillmere is set up. Finishing or skipping marks the first run done ("appFirstRun") and
// emits continueClicked.
class WelcomeScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSlideMs = 250;

    explicit WelcomeScreen(QWidget* parent = nullptr);

    void applyTheme();
    void goToPage(int index);
    int currentPage() const { return current; }
    int pageCount() const { return int(pages.size()); }
    bool isShowingHero() const { return heroShown; }

signals:
    void continueClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Page {
        QString title;
        QString description;
        QString icon;
    };

    void onNextClicked();
    void onGetStartedClicked();
    void showSteps();
    void showCards();
    void styleDots();

    QList<Page> pages;
    OnboardingFrame* frame;
    QWidget* heroCard;
    QWidget* stepsCard;
    QLabel* welcomeLabel;
    QLabel* productLabel;
    QLabel* promiseLabel;
    QLabel* versionLabel;
    QPushButton* getStartedButton;
    QScrollArea* carousel;
    QWidget* row;
    QList<QWidget*> pageWidgets;
    QList<QLabel*> iconLabels;
    QList<QLabel*> titleLabels;
    QList<QLabel*> descriptionLabels;
    QList<QPushButton*> dots;
    QPushButton* skipButton;
    QPushButton* nextButton;
    QPropertyAnimation* slide = nullptr;
    int current = 0;
    bool heroShown = true;
};
