#pragma once

#include <QSettings>
#include <memory>

#include "Signalling/ITokenStore.h"

// Chooses the token store and moves tokens that older versions kept in the settings file.
class TokenStorage {
public:
    // The credential store, with the private file while it has not answered and when it refuses.
    static std::unique_ptr<ITokenStore> createDefault();
    // Moves "authToken" and "refreshToken" from the settings into the store, once: they are removed from
    // the settings only after the store took them. Returns true when anything was moved.
    static bool moveLegacyTokens(QSettings& settings, ITokenStore& store);
};
