#pragma once
// Conversions between the settings form's texts and the configuration's
// values. Pure functions: no widgets involved.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivra::settings {

// A seconds field as typed ("2.5", " 3 ", "1e1") in milliseconds, truncated
// toward zero, at most one day (config::kMaxMillis). nullopt when the text is
// not a finite decimal number (an overflowing exponent is not finite), is not
// greater than zero, or rounds down to 0 ms.
std::optional<std::int64_t> parseSeconds(std::string_view text);

// Milliseconds shown as seconds in the shortest form that reads back as the
// same number: 10000 gives "10", 1500 gives "1.5".
std::string formatSeconds(std::int64_t ms);

// "余额 12.34 元" for 1234 hundredths of a yuan.
std::string formatBalance(std::int64_t balance);

// The web portal for a built-in service base URL: one trailing "/v1" removed,
// then "/portal". An empty base stands for the built-in service's own
// address; the empty text only when there is no provider table at all.
std::string portalURLFor(std::string_view base);

// The excluded-applications field: names separated by commas (ASCII or
// full-width), each trimmed of white space, empty names and repeats
// dropped; and the list shown as "a, b".
std::vector<std::string> parseAppList(std::string_view text);
std::string formatAppList(const std::vector<std::string>& names);

}  // namespace mivra::settings
