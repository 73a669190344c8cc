#pragma once

#include "Signalling/ITokenStore.h"

// Tokens in a 0600 file inside a 0700 folder of the user's private data directory: the store when no
// credential service answers, and the one the tests use.
class FileTokenStore : public ITokenStore {
public:
    // The file's place in the program's data directory.
    static constexpr const char* kFolderName = "session";
    static constexpr const char* kFileName = "tokens.json";
    // The file in the program's data directory.
    static QString defaultPath();

    explicit FileTokenStore(QString path = defaultPath());

    SessionTokens load() override;
    bool save(const SessionTokens& tokens) override;
    bool clear() override;
    QString describe() const override;

private:
    QString path;
};
