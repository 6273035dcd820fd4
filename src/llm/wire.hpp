#pragma once
// Small pieces shared by the clients: white-space trimming as the answers
// need it, and JSON decoding that never throws and reads members with the
// strictness of a typed decoder (null leaves a member empty, a wrong type is
// an error).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mivra::llm {

// Removes Unicode White_Space from both ends.
std::string_view trimSpace(std::string_view s);

// Parses `text` (ill-formed UTF-8 replaced by U+FFFD first). Errors carry the
// parser's explanation.
base::Result<nlohmann::json> parseJSON(std::string_view text);

// Reads an optional text member of an object: absent or null gives empty.
base::Result<std::string> textMember(const nlohmann::json& obj, std::string_view key,
                                     std::string_view where);

// Compact JSON; ill-formed UTF-8 in texts is sent as U+FFFD.
std::string encodeJSON(const nlohmann::ordered_json& v);

// The JSON type name used in decoding errors.
std::string_view jsonKind(const nlohmann::json& v);

}  // namespace mivra::llm
