/*
 * Maps the technical text of an update failure to a translated sentence by looking for fixed
 * English fragments; the first test that matches decides. The fragments must stay in step with the
 * messages they match, since a reworded message falls through and is shown as it is.
 */
#include "UI/Dialogs/UpdateErrorText.h"

#include <QCoreApplication>

#include "Update/UpdateFeedSource.h"

namespace {

// The context name and the exact sentence together form the lookup key, so editing a sentence
// loses its translation until the catalogue follows; an untranslated sentence comes back
// unchanged.
QString text(const char* sentence) { return QCoreApplication::translate("UpdateDialog", sentence); }

}  // namespace

QString updateErrorForPeople(const QString& technical) {
    const auto has = [&technical](const char* part) { return technical.contains(QLatin1String(part)); };
    if (has(UpdateFeedSource::kRefused)) {
        return text(
            "The downloaded update did not pass Quillmere's checks (it is not signed by Ombrel, or it was "
            "changed on the way), so it was not installed. This version keeps running.");
    }
    // Both parts are needed: "Downloading x failed: timeout" matches, while "Downloading x" alone
    // goes on to the later tests.
    if (technical.startsWith(QLatin1String("Downloading ")) && has(" failed: ")) {
        return text("The update could not be downloaded. Check the internet connection, then try again.");
    }
    if (technical.startsWith(QLatin1String("Could not write")) ||
        technical.startsWith(QLatin1String("Could not create"))) {
        return text(
            "The update could not be saved on this computer. Check that there is free disk space, then try "
            "again.");
    }
    if (technical.startsWith(QLatin1String("Could not start the updater"))) {
        return text(
            "Quillmere could not start its updater, so the update was not installed. This version keeps "
            "running.");
    }
    if (technical.startsWith(QLatin1String("Refusing ")) || has("Updates need the system TLS") ||
        has("UpdateManager not initialized")) {
        return text(
            "This copy of Quillmere cannot check for updates: its update address or its set-up does not "
            "allow it.");
    }
    // The manager's own refusals are sentences already ("Another update operation is in progress. ...").
    return technical;
}
