// The UTF-8/UTF-16 helpers on arbitrary bytes: lengths, offsets and slices
// agree with each other and with the sanitised text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "bubble/diff.hpp"
#include "fuzz_check.hpp"

using namespace mivra::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes choose a slice; the rest is the text.
    int a = size > 0 ? data[0] : 0;
    int b = size > 1 ? data[1] : 0;
    std::string_view s(reinterpret_cast<const char*>(data), size);
    s.remove_prefix(size < 2 ? size : 2);

    const int n = utf16Len(s);
    FUZZ_CHECK(mivra::bubble::utf16Len(s) == n);
    const std::string clean = sanitizeUtf8(s);
    FUZZ_CHECK(sanitizeUtf8(clean) == clean);
    FUZZ_CHECK(utf16Len(clean) == n);
    FUZZ_CHECK(utf16ToByte(s, n) == static_cast<int>(clean.size()));
    FUZZ_CHECK(!utf16ToByte(s, n + 1).has_value());
    FUZZ_CHECK(utf16Slice(s, 0, n) == clean);

    int loc = n == 0 ? 0 : a % (n + 1);
    int len = b % (n - loc + 2);  // one past the end now and then
    auto slice = utf16Slice(s, loc, len);
    FUZZ_CHECK(slice.has_value() == (loc + len <= n));
    if (slice) {
        // A surrogate cut off at an end becomes one U+FFFD: still one unit.
        FUZZ_CHECK(utf16Len(*slice) == len);
        auto head = utf16Slice(s, 0, loc);
        FUZZ_CHECK(head.has_value() && utf16ToByte(s, loc) == static_cast<int>(head->size()));
    }
    FUZZ_CHECK(!utf16Slice(s, -1, 0).has_value() && !utf16ToByte(s, -1).has_value());

    std::string q = quote(s);
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    FUZZ_CHECK(sanitizeUtf8(q) == q);  // ill-formed bytes come out escaped
    return 0;
}
