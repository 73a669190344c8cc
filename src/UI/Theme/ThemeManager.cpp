/*
 * Decides whether the program looks light or dark and pushes the result into the application's
 * palette, style sheet and font. The stored mode and the desktop's preference together select one
 * of two fixed colour sets. A change from either side runs applyTheme() first and emits
 * themeChanged() after, so listeners find the new palette in place. An event filter on the
 * application also styles message boxes and progress dialogs as they are polished.
 */
#include "UI/Theme/ThemeManager.h"

#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPalette>
#include <QProgressDialog>
#include <QSettings>
#include <QStyle>
#include <QTimer>

#include "Os/DesktopColorScheme.h"
#include "UI/Theme/DebugStyle.h"

namespace {

constexpr const char* kApplicationStyleSheet = "/* no application-wide rules */";
// Marks a dialog that already has its themeChanged connection.
constexpr const char* kDialogStyledProperty = "_quillmere_dialogButtonsStyled";
constexpr double kApplicationFontScale = 0.8;
constexpr double kFallbackSystemPointSize = 9.0;

ThemeManager* singleton = nullptr;
// -1 until the first sheet is applied, then 0 for light or 1 for dark.
int lastAppliedDarkness = -1;
bool debugStyleInstalled = false;

}  // namespace

ThemeManager* ThemeManager::instance() {
    // The pointer is set only after the constructor returns, so nothing run from the constructor
    // may call instance().
    if (!singleton) singleton = new ThemeManager(QCoreApplication::instance());
    return singleton;
}

// Both sets are filled by position in the order of ColourSet's fields, so a field added there
// needs a value at the same place in both lists. The mode and the desktop's preference must be
// read before applyTheme(), which picks its colours from them.
ThemeManager::ThemeManager(QObject* parent)
    : QObject(parent),
      lightSet{{52, 120, 246}, {45, 194, 168},      {242, 244, 247}, {220, 236, 245}, {31, 42, 54},
               {92, 102, 114}, {255, 255, 255, 90}, {244, 246, 249}, {250, 251, 253}, {225, 230, 238},
               {31, 42, 54},   {52, 120, 246},      {230, 233, 239}},
      darkSet{{52, 120, 246},  {45, 194, 168},      {28, 31, 38}, {32, 36, 45}, {230, 233, 237},
              {170, 179, 192}, {255, 255, 255, 25}, {32, 36, 45}, {37, 42, 52}, {24, 27, 34},
              {230, 233, 237}, {52, 120, 246},      {48, 54, 64}} {
    desktopScheme = new Os::DesktopColorScheme(QDBusConnection::sessionBus(), this);
    connect(desktopScheme, &Os::DesktopColorScheme::prefersDarkChanged, this, &ThemeManager::onSystemSchemeChanged);
    mode = loadThemeMode();
    readSystemTheme();
    startSystemThemeWatch();
    applyTheme();
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

// Outside FollowSystem only Dark counts as dark, so a stray stored number such as 7 gives the
// light set.
bool ThemeManager::isDarkMode() const { return mode == FollowSystem ? systemDark : mode == Dark; }

void ThemeManager::readSystemTheme() { systemDark = desktopScheme->readPrefersDark(); }

// The portal announces changes, so following the desktop needs no polling.
void ThemeManager::onSystemSchemeChanged(bool dark) {
    if (dark == systemDark) return;
    // Kept up to date even in a fixed mode, because systemPrefersDark() reports it whatever the
    // mode.
    systemDark = dark;
    if (mode != FollowSystem || !watchingSystem) return;
    applyTheme();
    emit themeChanged();
}

void ThemeManager::startSystemThemeWatch() {
    if (mode == FollowSystem) watchingSystem = true;
}

// Only the flag drops; the desktop signal stays connected and onSystemSchemeChanged() still
// records the value.
void ThemeManager::stopSystemThemeWatch() { watchingSystem = false; }

// A missing key means FollowSystem, while text that is no number converts to 0, which is Light.
int ThemeManager::loadThemeMode() const { return QSettings().value(kThemeSettingsKey, FollowSystem).toInt(); }

void ThemeManager::saveThemeMode() const { QSettings().setValue(kThemeSettingsKey, mode); }

void ThemeManager::setThemeMode(int requestedMode) {
    // Choosing FollowSystem again is let through, so the desktop's preference is read afresh.
    if (requestedMode == mode && mode != FollowSystem) return;
    const bool changed = requestedMode != mode;
    mode = requestedMode;
    if (mode == FollowSystem) {
        readSystemTheme();
        startSystemThemeWatch();
    } else {
        stopSystemThemeWatch();
    }
    applyTheme();
    emitThemeChangedLater();
    // The queued themeChanged runs after this write, so listeners already find the new mode
    // stored.
    if (changed) saveThemeMode();
}

// Listeners run on the next turn of the event loop, never inside the caller's setThemeMode.
void ThemeManager::emitThemeChangedLater() {
    QTimer::singleShot(0, this, [this] { emit themeChanged(); });
}

// Emits nothing itself; callers announce the change.
void ThemeManager::applyTheme() {
    const bool dark = isDarkMode();
    const ColourSet& colours = active();
    // Starting from the style's standard palette keeps roles not set below from carrying over the
    // previous theme.
    QPalette palette = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
    const auto setRole = [&palette](QPalette::ColorRole role, const QColor& colour) {
        palette.setBrush(QPalette::All, role, QBrush(colour));
    };
    setRole(QPalette::Window, colours.background);
    setRole(QPalette::WindowText, colours.text);
    setRole(QPalette::Base, colours.card);
    setRole(QPalette::AlternateBase, colours.background.darker(dark ? 110 : 105));
    setRole(QPalette::ToolTipBase, colours.card);
    setRole(QPalette::ToolTipText, colours.text);
    setRole(QPalette::Text, colours.text);
    setRole(QPalette::Button, colours.button);
    setRole(QPalette::ButtonText, colours.buttonText);
    setRole(QPalette::BrightText, Qt::white);
    setRole(QPalette::Link, colours.accent);
    setRole(QPalette::Highlight, colours.primary);
    setRole(QPalette::HighlightedText, Qt::white);
    // Must follow the setRole calls, which write every colour group and would overwrite these
    // disabled colours.
    palette.setBrush(QPalette::Disabled, QPalette::Text, QBrush(colours.secondaryText));
    palette.setBrush(QPalette::Disabled, QPalette::ButtonText, QBrush(colours.secondaryText));
    QGuiApplication::setPalette(palette);
    applyApplicationStyleSheet(dark);
    applyApplicationFont();
}

void ThemeManager::applyApplicationStyleSheet(bool dark) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Setting an application sheet restyles the widgets, so it is skipped when the darkness is
    // unchanged, as when going from Dark to FollowSystem on a dark desktop.
    if (!application || lastAppliedDarkness == static_cast<int>(dark)) return;
    application->setStyleSheet(QString());
    application->setStyleSheet(kApplicationStyleSheet);
    qDebug() << "[ThemeManager] Applied application stylesheet for" << (dark ? "dark" : "light") << "mode";
    // Only looks: the proxy style logs the metrics widgets ask for and answers exactly as the wrapped style.
    if (!debugStyleInstalled && qEnvironmentVariableIsSet("QUILLMERE_DEBUG_STYLE")) {
        QApplication::setStyle(new DebugStyle(QApplication::style()));
        debugStyleInstalled = true;
        qDebug() << "[ThemeManager] DebugStyle installed (QUILLMERE_DEBUG_STYLE set)";
    }
    lastAppliedDarkness = static_cast<int>(dark);
}

void ThemeManager::applyApplicationFont() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    double systemPointSize = QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF();
    // pointSizeF() is -1 for a font sized in pixels. The fallback then gives 9 × 0.8 = 7.2 points,
    // where a 10 point desktop font gives 8.
    if (systemPointSize <= 0) systemPointSize = kFallbackSystemPointSize;
    QFont font;
    font.setPointSizeF(systemPointSize * kApplicationFontScale);
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Arial")});
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif, QFont::PreferMatch);
    font.setKerning(true);
    // QApplication's own setter also drops the desktop theme's fonts for buttons, message boxes and tables,
    // which would otherwise keep the desktop's family.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setFont(font);
    else
        QGuiApplication::setFont(font);
}

bool ThemeManager::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the application and sees events of its objects, so the cheap type test
    // comes before the casts.
    if (event->type() == QEvent::Polish) {
        QWidget* dialog = qobject_cast<QMessageBox*>(watched);
        if (!dialog) dialog = qobject_cast<QProgressDialog*>(watched);
        // A dialog that brought its own sheet keeps it, whereas styleDialog() replaces whatever is
        // there.
        if (dialog && dialog->styleSheet().isEmpty()) {
            dialog->setStyleSheet(dialogStyleSheet(dialog));
            followDialogTheme(dialog);
        }
    }
    return QObject::eventFilter(watched, event);
}

void ThemeManager::styleDialog(QWidget* dialog) {
    if (!dialog) return;
    dialog->setStyleSheet(dialogStyleSheet(dialog));
    followDialogTheme(dialog);
}

void ThemeManager::followDialogTheme(QWidget* dialog) {
    if (dialog->property(kDialogStyledProperty).toBool()) return;
    dialog->setProperty(kDialogStyledProperty, true);
    // With the dialog as context object, Qt drops the connection when the dialog is destroyed, so
    // the captured pointer is not used afterwards.
    connect(this, &ThemeManager::themeChanged, dialog,
            [this, dialog] { dialog->setStyleSheet(dialogStyleSheet(dialog)); });
}

QString ThemeManager::toRgbaString(const QColor& color) {
    // Opaque colours become #rrggbb. The light border, with alpha 90, becomes "rgba(255, 255, 255,
    // 90)", since name() would lose the alpha.
    if (color.alpha() == 255) return color.name();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}
