/*
 * Feeds hand-built JSON to the release feed parser and checks which feeds it refuses and with what
 * reason, which release it then offers above a given version, and which notes count as critical.
 * The helpers nest: one writes a single asset object, another wraps it in the "Assets" array, so a
 * case can spoil one field and leave the rest well formed. Everything runs in memory, without
 * files or network.
 */
#include <gtest/gtest.h>

#include "Update/UpdateRelease.h"

namespace {

QByteArray feedWith(const QByteArray& asset) { return "{\"Assets\":[" + asset + "]}"; }

const QByteArray kDigest(64, 'a');

// The size goes in without quotes, so a caller can pass any JSON value: -1, 1.5, or "\"10\"" for a
// text.
QByteArray asset(const QByteArray& version, const QByteArray& type = "Full", const QByteArray& size = "10") {
    return "{\"PackageId\":\"Quillmere\",\"Version\":\"" + version + "\",\"Type\":\"" + type + "\",\"FileName\":\"Q-" +
           version + ".zip\",\"SHA256\":\"" + kDigest + "\",\"Size\":" + size + "}";
}

TEST(UpdateReleaseFeed, ReadsOnlyWellFormedAssets) {
    // Each feed is paired with a part of the error it must give, so a refusal for another reason
    // fails too. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    const std::vector<std::pair<QByteArray, const char*>> refused = {
        {"not json", "not JSON"},
        {"[]", "no \"Assets\""},
        {"{\"Assets\":{}}", "no \"Assets\""},
        {feedWith("1"), "not an object"},
        {feedWith(asset("2.0.1", "Full", "-1")), "not a whole number"},
        {feedWith(asset("2.0.1", "Full", "1.5")), "not a whole number"},
        {feedWith(asset("2.0.1", "Full", "\"10\"")), "not a whole number"},
        {feedWith(asset("2.0.1", "Full", "9223372036854775808")), "too large"},
        {feedWith(asset("2.0.1", "Full", "1e300")), "too large"},
        {feedWith(asset("two")), "not a version"},
        {feedWith(QByteArray(asset("2.0.1")).replace(kDigest, "abc")), "not 64 hex digits"},
        {feedWith(QByteArray(asset("2.0.1")).replace("\"FileName\"", "\"Name\"")), "\"FileName\" is not a text"},
    };
    for (const auto& [feed, reason] : refused) {
        QString error;
        EXPECT_FALSE(UpdateRelease::parseFeed(feed, error)) << feed.constData();
        EXPECT_TRUE(error.contains(QLatin1String(reason))) << feed.constData() << " " << error.toStdString();
    }
    QString error;
    // The replace runs before the wrapping, while the asset's own brace is the only one, so the
    // notes land inside the asset.
    const auto assets = UpdateRelease::parseFeed(
        feedWith(QByteArray(asset("2.0.1")).replace("}", ",\"NotesMarkdown\":\"CRITICAL: fix\"}")), error);
    ASSERT_TRUE(assets) << error.toStdString();
    EXPECT_EQ(assets->front().size, 10);
    EXPECT_EQ(assets->front().notesMarkdown, "CRITICAL: fix");
}

TEST(UpdateReleaseFeed, PicksTheNewestFullPackageAboveTheRunningVersion) {
    QString error;
    const auto assets = UpdateRelease::parseFeed("{\"Assets\":[" + asset("2.0.1") + "," + asset("2.0.10") + "," +
                                                     asset("2.1.0", "Delta") + "," + asset("2.0.2", "FULL") + "]}",
                                                 error);
    ASSERT_TRUE(assets) << error.toStdString();
    // Versions compare by number: as text, 2.0.2 would beat 2.0.10. The higher 2.1.0 is passed
    // over as a Delta.
    EXPECT_EQ(UpdateRelease::newestFullRelease(*assets, "2.0.0")->version, "2.0.10");
    // An equal version is not an update.
    EXPECT_FALSE(UpdateRelease::newestFullRelease(*assets, "2.0.10"));
    EXPECT_FALSE(UpdateRelease::newestFullRelease(*assets, "3.0"));
}

TEST(UpdateReleaseNotes, CriticalOnlyWhenTheNotesBeginWithAMarker) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"[CRITICAL] security fix", true},
        {"  critical: fix", true},
        {"Critical Update\nmore", true},
        {"Fixes. [CRITICAL]", false},
        {"", false},
        {"criticality", false},
    };
    for (const auto& [notes, critical] : cases) {
        EXPECT_EQ(UpdateRelease::isCriticalUpdate(QString::fromUtf8(notes)), critical) << notes;
    }
}

}  // namespace
