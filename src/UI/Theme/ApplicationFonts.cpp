/*
 * Walks a table of bundled font files, registers each with Qt's font database, and reports whether
 * every one went in. UiStyle::dmSans asks for this family by name.
 */
#include "UI/Theme/ApplicationFonts.h"

#include <QFontDatabase>

#include "Utils/Logger.h"

namespace {

struct FontFace {
    // Used only in the warning text; Qt takes the real weight from the font file.
    const char* weight;
    const char* resource;
};

constexpr FontFace kFontFaces[] = {
    {"Regular", ":/resources/fonts/DMSans-Regular.ttf"},
    {"Medium", ":/resources/fonts/DMSans-Medium.ttf"},
    {"Bold", ":/resources/fonts/DMSans-Bold.ttf"},
    {"Light", ":/resources/fonts/DMSans-Light.ttf"},
    {"ExtraLight", ":/resources/fonts/DMSans-ExtraLight.ttf"},
    {"Black", ":/resources/fonts/DMSans-Black.ttf"},
    {"ExtraBold", ":/resources/fonts/DMSans-ExtraBold.ttf"},
    {"SemiBold", ":/resources/fonts/DMSans-SemiBold.ttf"},
    {"Thin", ":/resources/fonts/DMSans-Thin.ttf"},
};

}  // namespace

bool loadApplicationFonts() {
    Logger::info("Loading DM Sans fonts...", QString(), 0);
    bool allLoaded = true;
    for (const auto& face : kFontFaces) {
        // A negative id means failure. The loop carries on, so one bad face does not keep out the
        // rest.
        if (QFontDatabase::addApplicationFont(face.resource) < 0) {
            Logger::warning(QStringLiteral("Failed to load font: %1 from %2").arg(face.weight, face.resource),
                            QString(), 0);
            allLoaded = false;
        }
    }
    return allLoaded;
}
