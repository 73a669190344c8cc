#include "UI/Theme/ThemeManager.h"

#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressDialog>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTimer>

#include "Os/DesktopColorScheme.h"
#include "UI/Theme/DebugStyle.h"

namespace {

constexpr const char* kDialogStyledProperty = "_quillmere_dialogButtonsStyled";
constexpr double kApplicationFontScale = 0.8;
constexpr double kFallbackSystemPointSize = 9.0;

ThemeManager* singleton = nullptr;
int lastAppliedDarkness = -1;
bool debugStyleInstalled = false;

}  // namespace

ThemeManager* ThemeManager::instance() {
    if (!singleton) singleton = new ThemeManager(QCoreApplication::instance());
    return singleton;
}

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

bool ThemeManager::isDarkMode() const { return mode == FollowSystem ? systemDark : mode == Dark; }

void ThemeManager::readSystemTheme() { systemDark = desktopScheme->readPrefersDark(); }

// The portal announces changes, so following the desktop needs no polling.
void ThemeManager::onSystemSchemeChanged(bool dark) {
    if (dark == systemDark) return;
    systemDark = dark;
    if (mode != FollowSystem || !watchingSystem) return;
    applyTheme();
    announceThemeChange();
}

void ThemeManager::startSystemThemeWatch() {
    if (mode == FollowSystem) watchingSystem = true;
}

void ThemeManager::stopSystemThemeWatch() { watchingSystem = false; }

int ThemeManager::loadThemeMode() const { return QSettings().value(kThemeSettingsKey, FollowSystem).toInt(); }

void ThemeManager::saveThemeMode() const { QSettings().setValue(kThemeSettingsKey, mode); }

void ThemeManager::setThemeMode(int requestedMode) {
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
    if (changed) saveThemeMode();
}

// Listeners run on the next turn of the event loop, never inside the caller's setThemeMode.
void ThemeManager::emitThemeChangedLater() {
    QTimer::singleShot(0, this, [this] { announceThemeChange(); });
}

// What is on screen takes the new theme now; the rest when it shows (see follow and eventFilter).
void ThemeManager::announceThemeChange() {
    const QWidgetList widgets = QApplication::allWidgets();
    std::vector<QPointer<QWidget>> shown;
    for (QWidget* widget : widgets)
        if (widget->isVisible()) matchDarkness(widget);
    for (Follower& follower : followers) {
        follower.stale = true;
        if (follower.widget->isVisible()) shown.emplace_back(follower.widget);
    }
    for (const QPointer<QWidget>& widget : shown)
        if (widget) restyleIfStale(widget);
    emit themeChanged();
}

void ThemeManager::follow(QWidget* widget, std::function<void()> restyle) {
    followers.push_back({widget, std::move(restyle), false});
    connect(widget, &QObject::destroyed, this, [this, widget] {
        std::erase_if(followers, [widget](const Follower& follower) { return follower.widget == widget; });
    });
}

void ThemeManager::restyleSoon(QWidget* root) {
    restyleSoonRoots.emplace_back(root);
    restyleOneSoonLater();
}

void ThemeManager::restyleOneSoonLater() {
    if (restyleSoonQueued) return;
    restyleSoonQueued = true;
    QTimer::singleShot(0, this, [this] {
        restyleSoonQueued = false;
        std::erase_if(restyleSoonRoots, [](const QPointer<QWidget>& root) { return root.isNull(); });
        const auto below = [this](const QWidget* widget) {
            return std::any_of(
                restyleSoonRoots.begin(), restyleSoonRoots.end(),
                [widget](const QPointer<QWidget>& root) { return root == widget || root->isAncestorOf(widget); });
        };
        const auto stale = std::find_if(followers.begin(), followers.end(), [&](const Follower& follower) {
            return follower.stale && below(follower.widget);
        });
        if (stale == followers.end()) {
            restyleSoonRoots.clear();
            return;
        }
        restyleIfStale(stale->widget);
        restyleOneSoonLater();
    });
}

// Looked up anew after each restyle: one may make, follow or delete widgets.
void ThemeManager::restyleIfStale(QWidget* widget) {
    for (;;) {
        const auto found = std::find_if(followers.begin(), followers.end(), [widget](const Follower& follower) {
            return follower.widget == widget && follower.stale;
        });
        if (found == followers.end()) return;
        found->stale = false;
        const std::function<void()> restyle = found->restyle;
        restyle();
    }
}

void ThemeManager::carryDarkness(QWidget* widget) {
    if (!widget->property(kDarkProperty).isValid()) widget->setProperty(kDarkProperty, false);
    matchDarkness(widget);
}

void ThemeManager::holdBothThemesSheet(QWidget* widget, const QString& sheet) {
    carryDarkness(widget);
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// Only widgets that carry the darkness (and every scroll bar, which has no property until dark) are repolished.
bool ThemeManager::matchDarkness(QWidget* widget) const {
    const QVariant carried = widget->property(kDarkProperty);
    if (!carried.isValid() && !qobject_cast<QScrollBar*>(widget)) return false;
    const bool dark = isDarkMode();
    if (carried.toBool() == dark) return false;
    widget->setProperty(kDarkProperty, dark);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
    return true;
}

QString ThemeManager::bothThemesRule(const QString& selector,
                                     const std::function<QString(const Colours&, bool dark)>& body) const {
    return QStringLiteral("%1 { %2 } %1[%3=\"true\"] { %4 }")
        .arg(selector, body(lightSet, false), QLatin1String(kDarkProperty), body(darkSet, true));
}

QString ThemeManager::bothThemesRuleReachingBelow(const QString& selector,
                                                  const std::function<QString(const Colours&, bool dark)>& body) const {
    const QString dark = QStringLiteral("%1[%2=\"true\"]").arg(selector, QLatin1String(kDarkProperty));
    return QStringLiteral("%1, %1 QWidget { %2 } %3, %3 QWidget { %4 }")
        .arg(selector, body(lightSet, false), dark, body(darkSet, true));
}

void ThemeManager::applyTheme() {
    const bool dark = isDarkMode();
    const ColourSet& colours = active();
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
    palette.setBrush(QPalette::Disabled, QPalette::Text, QBrush(colours.secondaryText));
    palette.setBrush(QPalette::Disabled, QPalette::ButtonText, QBrush(colours.secondaryText));
    QGuiApplication::setPalette(palette);
    applyApplicationStyleSheet(dark);
    applyApplicationFont();
}

void ThemeManager::applyApplicationStyleSheet(bool dark) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || lastAppliedDarkness == static_cast<int>(dark)) return;
    // Set once: it holds both themes' rules, since any change of it repolishes every widget of every page.
    if (lastAppliedDarkness < 0) application->setStyleSheet(scrollBarStyleSheet());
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
    // A widget that missed a switch while hidden takes the theme as it shows, before its first paint.
    if (event->type() == QEvent::Show) {
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            matchDarkness(widget);
            restyleIfStale(widget);
        }
    }
    if (event->type() == QEvent::Polish) {
        QWidget* dialog = qobject_cast<QMessageBox*>(watched);
        if (!dialog) dialog = qobject_cast<QProgressDialog*>(watched);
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
    connect(this, &ThemeManager::themeChanged, dialog,
            [this, dialog] { dialog->setStyleSheet(dialogStyleSheet(dialog)); });
}

QString ThemeManager::toRgbaString(const QColor& color) {
    if (color.alpha() == 255) return color.name();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}
