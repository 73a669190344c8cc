#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

namespace Os {
class DesktopColorScheme;
}
class QWidget;

// The program's colours: a light and a dark set of thirteen named colours, the user's mode (light, dark or
// follow the desktop), the application palette and font, and the style sheets that widgets put on themselves.
// Everything that draws asks for colours when it styles and restyles on themeChanged().
class ThemeManager : public QObject {
    Q_OBJECT

public:
    enum Mode { Light = 0, Dark = 1, FollowSystem = 2 };
    static constexpr const char* kThemeSettingsKey = "ui/theme";

    // Created on first use, on the GUI thread, with the application object as parent.
    static ThemeManager* instance();

    int currentMode() const { return mode; }
    void setThemeMode(int requestedMode);
    bool isDarkMode() const;
    // What the desktop prefers, as last read; the tray's images follow it whatever the program's own mode.
    bool systemPrefersDark() const { return systemDark; }
    void applyTheme();

    QColor primaryColor() const { return active().primary; }
    QColor accentColor() const { return active().accent; }
    QColor backgroundColor() const { return active().background; }
    QColor cardColor() const { return active().card; }
    QColor textColor() const { return active().text; }
    QColor secondaryTextColor() const { return active().secondaryText; }
    QColor borderColor() const { return active().border; }
    QColor buttonColor() const { return active().button; }
    QColor buttonHoverColor() const { return active().buttonHover; }
    QColor buttonPressedColor() const { return active().buttonPressed; }
    QColor buttonTextColor() const { return active().buttonText; }
    QColor actionColor() const { return active().action; }
    QColor separatorColor() const { return active().separator; }
    QColor darkBackgroundColor() const { return darkSet.background; }
    QColor darkSecondaryTextColor() const { return darkSet.secondaryText; }

    QString themeStyleSheet() const;
    QString buttonStyleSheet() const;
    QString cardStyleSheet() const;
    QString dialogButtonStyleSheet() const;
    QString dialogStyleSheet(const QWidget* dialog) const;
    QString menuStyleSheet() const;
    QString listRowStyleSheet() const;
    // The same rows in both themes, for rows that carry the darkness (carryDarkness).
    QString listRowBothThemesStyleSheet() const;
    QString settingsSectionStyleSheet() const;
    QString statTilesStyleSheet() const;
    QString settingsHeaderStyleSheet() const;
    QString comboBoxStyleSheet() const;
    QString lineEditStyleSheet() const;
    QString listWidgetStyleSheet() const;
    // Every scroll bar of the program, set on the application once: slim, on a clear track, with the handle tinted
    // for each theme (the dark one under [quillmereDark="true"], see carryDarkness).
    QString scrollBarStyleSheet() const;

    // The dialog sheet now and after every theme change, with one connection per dialog however often called.
    void styleDialog(QWidget* dialog);

    // Restyling after a theme change: restyle runs at once for a widget on screen, and for a hidden one when it
    // next shows, before its first paint. A switch then repolishes what is seen, not every page of the window.
    void follow(QWidget* widget, std::function<void()> restyle);
    template <typename Widget>
    void follow(Widget* widget, void (Widget::*restyle)()) {
        follow(widget, [widget, restyle] { (widget->*restyle)(); });
    }
    // Restyles the followers of the widget and of those below it that missed a switch, one a turn of the event loop
    // from the next: a page the person is expected to come to then shows without its restyle in that showing's turn.
    void restyleSoon(QWidget* root);
    // A sheet set once that holds the rules of both themes, the dark ones under [quillmereDark="true"]: the widget
    // carries the property, and a switch flips it and repolishes that widget alone (when shown), where a sheet with
    // the other colours would repolish everything below it. Scroll bars carry it without being asked.
    static constexpr const char* kDarkProperty = "quillmereDark";
    void carryDarkness(QWidget* widget);
    // Carries the darkness and sets such a sheet unless the widget has it already.
    void holdBothThemesSheet(QWidget* widget, const QString& sheet);
    // "selector { light } selector[quillmereDark="true"] { dark }" with each set's declarations.
    struct Colours {
        QColor primary, accent, background, card, text, secondaryText, border, button, buttonHover, buttonPressed,
            buttonText, action, separator;
    };
    QString bothThemesRule(const QString& selector,
                           const std::function<QString(const Colours&, bool dark)>& body) const;
    // The same for the widget and every widget below it, which take the darkness the widget carries when they are
    // polished next.
    QString bothThemesRuleReachingBelow(const QString& selector,
                                        const std::function<QString(const Colours&, bool dark)>& body) const;
    static QString toRgbaString(const QColor& color);

    int loadThemeMode() const;
    void saveThemeMode() const;
    void startSystemThemeWatch();
    void stopSystemThemeWatch();

signals:
    void themeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using ColourSet = Colours;
    struct Follower {
        QWidget* widget;
        std::function<void()> restyle;
        bool stale;
    };

    explicit ThemeManager(QObject* parent);
    const ColourSet& active() const { return isDarkMode() ? darkSet : lightSet; }
    void readSystemTheme();
    void onSystemSchemeChanged(bool dark);
    void emitThemeChangedLater();
    void announceThemeChange();
    bool matchDarkness(QWidget* widget) const;
    void restyleIfStale(QWidget* widget);
    void restyleOneSoonLater();
    void followDialogTheme(QWidget* dialog);
    void applyApplicationStyleSheet(bool dark);
    void applyApplicationFont();

    const ColourSet lightSet;
    const ColourSet darkSet;
    int mode = FollowSystem;
    bool systemDark = false;
    bool watchingSystem = false;
    Os::DesktopColorScheme* desktopScheme = nullptr;
    std::vector<Follower> followers;
    std::vector<QPointer<QWidget>> restyleSoonRoots;
    bool restyleSoonQueued = false;
};
