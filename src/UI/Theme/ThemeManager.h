#pragma once

#include <QColor>
#include <QObject>
#include <QString>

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
    QString settingsSectionStyleSheet() const;
    QString statTilesStyleSheet() const;
    QString settingsHeaderStyleSheet() const;
    QString comboBoxStyleSheet() const;
    QString lineEditStyleSheet() const;
    QString listWidgetStyleSheet() const;

    // The dialog sheet now and after every theme change, with one connection per dialog however often called.
    void styleDialog(QWidget* dialog);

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
    struct ColourSet {
        QColor primary, accent, background, card, text, secondaryText, border, button, buttonHover, buttonPressed,
            buttonText, action, separator;
    };

    explicit ThemeManager(QObject* parent);
    const ColourSet& active() const { return isDarkMode() ? darkSet : lightSet; }
    void readSystemTheme();
    void onSystemSchemeChanged(bool dark);
    void emitThemeChangedLater();
    void followDialogTheme(QWidget* dialog);
    void applyApplicationStyleSheet(bool dark);
    void applyApplicationFont();

    const ColourSet lightSet;
    const ColourSet darkSet;
    int mode = FollowSystem;
    bool systemDark = false;
    bool watchingSystem = false;
    Os::DesktopColorScheme* desktopScheme = nullptr;
};
