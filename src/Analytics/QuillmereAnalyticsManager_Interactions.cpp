/*
 * Records what a user does in the interface, such as toggles, dialogs, forms, menus, searches and
 * features, as one event per call. The methods are independent of each other and of call order;
 * each one packs its arguments into properties and hands them to trackEvent. Optional details are
 * dropped when absent.
 */
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

void QuillmereAnalyticsManager::trackToggleAction(const QString& toggleName, bool newState, const QString& screenName) {
    trackEvent(QStringLiteral("toggle_action"),
               {{"toggleName", toggleName}, {"newState", newState}, {"screenName", screenName}});
}

void QuillmereAnalyticsManager::trackDialogInteraction(const QString& dialogName, const QString& action,
                                                       const QString& result) {
    QJsonObject properties{{"dialogName", dialogName}, {"action", action}};
    // An empty result means the dialog gave none, and the key is then missing from the event.
    if (!result.isEmpty()) properties.insert("result", result);
    trackEvent(QStringLiteral("dialog_interaction"), properties);
}

void QuillmereAnalyticsManager::trackFormSubmission(const QString& formName, const QString& screenName,
                                                    bool successful) {
    trackEvent(QStringLiteral("form_submission"),
               {{"formName", formName}, {"screenName", screenName}, {"successful", successful}});
}

void QuillmereAnalyticsManager::trackMenuAction(const QString& actionName, const QString& menuName) {
    trackEvent(QStringLiteral("menu_action"), {{"actionName", actionName}, {"menuName", menuName}});
}

void QuillmereAnalyticsManager::trackSearchAction(const QString& query, const QString& screenName, qint32 resultCount) {
    QJsonObject properties{{"query", query}, {"screenName", screenName}};
    // A negative count stands for unknown and is left out. Zero is sent, so a search that found
    // nothing stays distinct from one whose count was not available.
    if (resultCount >= 0) properties.insert("resultCount", resultCount);
    trackEvent(QStringLiteral("search_action"), properties);
}

void QuillmereAnalyticsManager::trackFeatureUsed(const QString& feature, const QVariantMap& extra) {
    Logger::debug(QStringLiteral("QuillmereAnalyticsManager: Feature used: %1").arg(feature), QString(), 0);
    QJsonObject properties{{"feature", feature}};
    // Runs after the feature name is set, so an extra entry called "feature" would replace it in
    // the event, though not in the log line above.
    addEntries(properties, extra);
    trackEvent(QStringLiteral("feature_used"), properties);
}

}  // namespace Quillmere::Analytics
