/*
 * Text and JSON helpers for talking to the services: trimming by Unicode white space, parsing with
 * errors returned as values, reading optional string members and encoding request bodies.
 * Ill-formed UTF-8 is tolerated in both directions.
 */
#include "llm/wire.hpp"

#include <unicode/uchar.h>

#include "base/utf.hpp"

namespace mivra::llm {

namespace {

bool isWhite(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto d = base::decodeAt(s, start);
        // An invalid byte counts as content and ends the trimming.
        if (!d.valid || !isWhite(d.cp)) break;
        start += static_cast<std::size_t>(d.length);
    }
    // Walk forward remembering where the last non-space code point ends, so
    // that multi-byte spaces at the end are found without decoding backwards.
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        auto d = base::decodeAt(s, i);
        i += static_cast<std::size_t>(d.length);
        // For "a b " `end` goes to 1, stays there over the space, moves to 3 after "b" and ignores
        // the last space.
        if (!d.valid || !isWhite(d.cp)) end = i;
    }
    // A view into the caller's buffer, valid only as long as that is.
    return s.substr(start, end - start);
}

base::Result<nlohmann::json> parseJSON(std::string_view text) {
    try {
        // Sanitised first, since the parser throws on ill-formed UTF-8.
        return nlohmann::json::parse(base::sanitizeUtf8(text));
    } catch (const std::exception& e) {
        return base::fail(std::string(e.what()));
    }
}

std::string_view jsonKind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        default:
            return "number";
    }
}

base::Result<std::string> textMember(const nlohmann::json& obj, std::string_view key,
                                     std::string_view where) {
    auto it = obj.find(key);
    // Missing and null both read as empty; callers decide whether that is an error.
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return base::fail("json: cannot unmarshal " + std::string(jsonKind(*it)) + " into field " +
                          std::string(where) + " of type string");
    }
    return it->get<std::string>();
}

std::string encodeJSON(const nlohmann::ordered_json& v) {
    // Compact output with non-ASCII text unescaped; `replace` substitutes invalid bytes where the
    // default handler would throw.
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mivra::llm
