#pragma once

#include <memory>
#include <string>

#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"

// A helper object in namespaces of this process's own (see isolateInOwnNamespaces), with real
// quillmere-wireguard-go processes but no network configuration or packet services, asked as root.
class IsolatedHelper {
public:
    IsolatedHelper();

    // Empty when the helper stands, else why not.
    const std::string& problem() const { return problem_; }
    std::u16string request(const std::u16string& text);

private:
    std::string problem_;
    std::unique_ptr<WireGuardHelperWin> helper_;
};
