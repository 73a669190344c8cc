#pragma once

#include <QString>
#include <chrono>

#include "Signalling/FileTokenStore.h"

// Takes the account's session off this machine when the program is removed: the private file and the entries in
// the user's credential store. A keyring that waits for its password, or does not answer, is waited for only so
// long: the removal goes on, and the log says what the person can do.
namespace SessionRemoval {

inline constexpr std::chrono::milliseconds kKeyringLimit = std::chrono::seconds(10);

// True when neither the file nor the credential store holds the session any more.
bool removeFromThisMachine(std::chrono::milliseconds keyringLimit = kKeyringLimit,
                           const QString& filePath = FileTokenStore::defaultPath());

}  // namespace SessionRemoval
