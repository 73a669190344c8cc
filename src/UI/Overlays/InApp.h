#pragma once

#include <QColor>
#include <QString>
#include <functional>

class QWidget;

// The one way a passing notice, a confirmation or a bottom sheet appears over a screen: child widgets drawn
// on top of a host, never separate windows. At most one banner and one open prompt exist per host.
namespace InApp {

// A sheet's gap to the host's edges, and how dark the backdrop behind it is at its darkest.
inline constexpr int kSheetMargin = 12;
inline constexpr int kBackdropAlpha = 120;

// The object name of the place, in a page's own layout, that a page keeps for its passing notices.
inline constexpr const char* kNoticePlaceName = "pageNoticePlace";

// Replaces the host's banner. Not sticky: gone after 5 s plus 45 ms per character beyond 60, at most 14 s, or as
// soon as its page is left. A host that keeps a notice place (a widget with a layout named kNoticePlaceName) has
// the banner there, taking room of its own; any other gets it over its top. Returns the banner (null without a
// host).
QWidget* showNoticeBanner(QWidget* host, const QString& message, bool info, bool sticky);
// Dropped, with onConfirm uncalled, while the host shows an open prompt.
void showPrompt(QWidget* host, const QString& title, const QString& message, const QString& confirmText,
                bool destructive, std::function<void()> onConfirm);
// The overlay follows the sheet's visibility and lives as long as the sheet; canDismiss may veto Escape
// or a press on the backdrop.
void presentSheet(QWidget* host, QWidget* sheet, std::function<bool()> canDismiss);

// Moves the focus to the next or previous tab-focusable control inside the overlay, wrapping around.
bool cycleFocus(QWidget* overlay, bool next);
int noticeBannerDurationMs(const QString& message);

QString buttonStyleSheetFor(const QColor& background, const QColor& text, const QColor& border);
QString sheetButtonStyleSheet(bool primary, bool destructive);
QString labelStyleSheetFor(const QColor& color);
QString sheetLabelStyleSheet(bool secondary);
QString sheetCardStyleSheet(const QString& objectName);

}  // namespace InApp
