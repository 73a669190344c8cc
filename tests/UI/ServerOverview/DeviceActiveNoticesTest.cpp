// When a client device coming up is announced: after 5 seconds up, once per appearance, not again after a short
// absence.
#include <gmock/gmock.h>

#include "UI/ServerOverview/DeviceActiveNotices.h"

namespace {

using Outcome = DeviceActiveNotices::Outcome;

// Feeds timed up and down reports of one device to DeviceActiveNotices and compares what comes
// back. run() plays a list of reports in order and keeps the seconds at which something other than
// Nothing was returned; upFrom() and operator+ build such lists from stretches of uptime and
// single drops.
struct Report {
    qint64 second;
    bool connected;
};

// The outcomes of a device's reports, as the seconds at which something other than Nothing happened.
std::vector<std::pair<qint64, Outcome>> run(const std::vector<Report>& reports, bool wanted = true) {
    // Made anew for each run, so no uptime or earlier notice carries over between cases.
    DeviceActiveNotices notices;
    const QDateTime start(QDate(2026, 1, 1), QTime(8, 0));
    std::vector<std::pair<qint64, Outcome>> outcomes;
    for (const Report& each : reports) {
        const Outcome outcome = notices.report("dev", each.connected, start.addSecs(each.second), wanted);
        if (outcome != Outcome::Nothing) outcomes.emplace_back(each.second, outcome);
    }
    return outcomes;
}

std::vector<Report> upFrom(qint64 first, qint64 last) {
    std::vector<Report> reports;
    // One report a second, with both ends included.
    for (qint64 s = first; s <= last; ++s) reports.push_back({s, true});
    return reports;
}

std::vector<Report> operator+(std::vector<Report> a, const std::vector<Report>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DeviceActiveNoticesTest, AnnouncesOncePerAppearance) {
    // A drop at second 4 restarts the count, and seconds 5 to 8 are too short. An absence from 11
    // to 611 is 600 s and brings no second notice; one from 11 to 2411 is 2400 s, so the device is
    // announced again at 2411 + 5 = 2416.
    const struct {
        const char* what;
        std::vector<Report> reports;
        std::vector<std::pair<qint64, Outcome>> expected;
    } cases[] = {
        {"up from the first report", upFrom(0, 20), {{5, Outcome::Announce}}},
        {"drops within 5 s", upFrom(0, 3) + std::vector<Report>{{4, false}} + upFrom(5, 8), {}},
        {"back after 10 minutes",
         upFrom(0, 10) + std::vector<Report>{{11, false}} + upFrom(611, 630),
         {{5, Outcome::Announce}}},
        {"back after 40 minutes",
         upFrom(0, 10) + std::vector<Report>{{11, false}} + upFrom(2411, 2420),
         {{5, Outcome::Announce}, {2416, Outcome::Announce}}},
        {"offline reports only", {{0, false}, {1, false}, {9, false}}, {}},
    };
    for (const auto& each : cases) EXPECT_EQ(run(each.reports), each.expected) << each.what;
}

TEST(DeviceActiveNoticesTest, UnwantedNoticeIsDroppedOnceDue) {
    // Reports go on to second 20, yet Drop comes once, at the second an announcement would have
    // come.
    EXPECT_EQ(run(upFrom(0, 20), false), (std::vector<std::pair<qint64, Outcome>>{{5, Outcome::Drop}}));
}

}  // namespace
