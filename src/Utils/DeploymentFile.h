#pragma once

#include <map>
#include <optional>
#include <string>

// The deployment file: an INI file of service addresses and other values that differ between
// deployments. Keys are read as "Section/Key"; keys before any section header are top-level. A missing
// or unreadable file holds no values, so every caller keeps its built-in default.
class DeploymentFile {
public:
    static constexpr const char* kPathVariable = "QUILLMERE_DEPLOYMENT_FILE";
    static constexpr const char* kDefaultPath = "/etc/quillmere/deployment.ini";

    // The path in QUILLMERE_DEPLOYMENT_FILE, else the default.
    static std::string path();
    static DeploymentFile load(const std::string& path);
    static DeploymentFile parse(const std::string& text);

    // The value with blanks around it and one pair of enclosing double quotes removed.
    std::optional<std::string> value(const std::string& key) const;

private:
    std::map<std::string, std::string> values_;
};
