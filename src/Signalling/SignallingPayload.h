#pragma once

#include <QString>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

// Readers of the members of signalling payloads. Each throws the JSON library's errors for a missing member
// or one of another type, so the handler can log the parser's text.
namespace SignallingPayload {

inline QString text(const nlohmann::json& payload, const char* key) {
    return QString::fromStdString(payload.at(key).get<std::string>());
}

// A JSON number as an integer; one outside the int range reads -1, which no port check accepts.
inline int integer(const nlohmann::json& payload, const char* key) {
    const auto& value = payload.at(key);
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, std::string(key) + " must be a number, but is " + value.type_name(), &value);
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(number);
}

}  // namespace SignallingPayload
