#pragma once

#include <QString>
#include <optional>

// A version the updater has just put in place is on trial until it has started and reached its first screen: until
// then the old version stays in ROOT/previous/ (and the old updater as ROOT/Update.previous), and the record
// ROOT/update-trial names the version on trial and counts its starts. A start that finds the record after
// kStartsAllowed unconfirmed starts goes back to the old version; a confirmed start removes what the update left.
class UpdateTrial {
public:
    static constexpr int kStartsAllowed = 2;
    static constexpr const char* kRecordName = "update-trial";
    static constexpr const char* kPreviousUpdaterName = "Update.previous";

    struct Record {
        QString version;
        int starts = 0;
    };

    enum class StartVerdict { NotOnTrial, OnTrial, GoBack };

    explicit UpdateTrial(QString installRoot);

    std::optional<Record> record() const;
    // The updater, before the new version goes live: the record is on disk before the swap.
    QString begin(const QString& version);
    // A start of the program of that version: counted, or, after too many unconfirmed starts, time to go back.
    // A record of another version (the swap never happened, or was undone) is dropped.
    StartVerdict recordStart(const QString& runningVersion);
    // The version on trial started cleanly: the old version, the updater's work folder and every package but the
    // newest go, then the record.
    QString confirm();
    // The trial is over without confirmation (the old version is back, or there is none to go back to).
    QString end();

    QString recordPath() const;

private:
    QString write(const Record& record);
    QString removeLeftovers();

    QString root_;
};
