// The settings form's seconds fields: whatever is typed, the parser gives
// either nothing or a positive count of milliseconds; and a value shown in
// the form reads back as itself, so saving an untouched form changes no
// setting.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "settings/form.hpp"

using namespace mivra;

namespace {

// Milliseconds up to this shown as seconds have few enough digits to be
// written exactly.
constexpr std::int64_t kExactLimit = 1'000'000'000'000;

void checkShownReadsBack(std::int64_t ms) {
    std::optional<std::int64_t> back = settings::parseSeconds(settings::formatSeconds(ms));
    FUZZ_CHECK(back.has_value());
    // A form that caps long durations gives its cap instead.
    static const std::optional<std::int64_t> cap = settings::parseSeconds("1e12");
    FUZZ_CHECK(*back == ms || back == cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::int64_t> ms = settings::parseSeconds(input);
    if (ms) {
        FUZZ_CHECK(*ms >= 1);
        if (*ms <= kExactLimit) checkShownReadsBack(*ms);
    }

    // The same bytes read as a stored setting.
    std::uint64_t raw = 0;
    if (size > 0) std::memcpy(&raw, data, std::min(size, sizeof raw));
    checkShownReadsBack(static_cast<std::int64_t>(raw % kExactLimit) + 1);
    return 0;
}
