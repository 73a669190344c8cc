#pragma once

#include <optional>

#include "Signalling/ITokenStore.h"

// Tokens in the user's credential store (Secret Service) through QtKeychain. The jobs are asynchronous;
// each call waits for its job with a time limit, so a credential service that hangs cannot stall start-up.
class KeychainTokenStore : public ITokenStore {
public:
    // True when a credential service answers a read (with the entry or "not found").
    static bool isAvailable();

    SessionTokens load() override;
    bool save(const SessionTokens& tokens) override;
    bool clear() override;
    QString describe() const override;

private:
    static std::optional<QString> read(const QString& key, bool* serviceAnswered = nullptr);
    static bool write(const QString& key, const QString& value);
    static bool remove(const QString& key);
};
