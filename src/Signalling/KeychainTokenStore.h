#pragma once

#include <QObject>
#include <optional>

#include "Signalling/FileTokenStore.h"
#include "Signalling/ITokenStore.h"

namespace QKeychain {
class Job;
}

// Tokens in the user's credential store (Secret Service) through QtKeychain. The store may answer only once a
// person answered its dialog (create or unlock a keyring), however late, so nothing here waits for it: a session to
// keep goes into the private file at once and leaves it when the credential store has taken it; the file keeps it
// when the store refuses. Each job lives until the store answers it; an answer that comes after this object is gone
// is dropped. One operation on the credential store at a time, so that a late write never lands after a later clear.
class KeychainTokenStore : public QObject, public ITokenStore {
    Q_OBJECT

public:
    explicit KeychainTokenStore(QString filePath = FileTokenStore::defaultPath());

    SessionTokens load() override;
    bool save(const SessionTokens& tokens) override;
    bool clear() override;
    QString describe() const override;
    void onArrival(ArrivalHandler handler) override { arrival = std::move(handler); }

    // True while the credential store has not answered this store's last operation.
    bool isWaiting() const { return running.has_value(); }
    // What a person can do about entries the credential store would not delete.
    static QString removalAdvice();

signals:
    // The credential store answered the last operation asked; failure is empty when it did what was asked.
    void settled(const QString& failure);

private:
    enum class Kind { Read, Write, Remove };
    enum class Place { Undecided, CredentialStore, File };
    struct Operation {
        Kind kind = Kind::Read;
        SessionTokens tokens;
        int unanswered = 0;
        SessionTokens found;
        QString failure;
    };

    void request(Kind kind, const SessionTokens& tokens = {});
    void startNext();
    void startJob(QKeychain::Job* job, const QString& key);
    void jobFinished(QKeychain::Job* job, const QString& key);
    void operationFinished();
    // A warning where a credential store answered on the bus and failed; where none answers, a line once a run.
    void reportFailure(const QString& warning, const QString& failure) const;

    FileTokenStore file;
    ArrivalHandler arrival;
    Place place = Place::Undecided;
    std::optional<Operation> running;
    std::optional<Operation> next;
    // Counts saves and clears: a read's answer is taken only when none came since it was asked.
    int changes = 0;
    int changesWhenRead = 0;
};
