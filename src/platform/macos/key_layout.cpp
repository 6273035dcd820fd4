/*
 * Finds a key by exact output; a later layout is consulted only when no key in the earlier ones
 * matches.
 */
#include "platform/macos/key_layout.hpp"

namespace mivra::platform::macos {

std::uint16_t keyCodeTyping(char16_t wanted, std::span<const KeyTranslator> layouts,
                            std::uint16_t fallback) {
    // A nullopt or a longer string never equals this one-unit string.
    const std::u16string target(1, wanted);
    for (const KeyTranslator& translate : layouts) {
        // Calling an empty std::function would throw.
        if (!translate) continue;
        if (translate(fallback) == target) return fallback;
        for (std::uint16_t code = 0; code < kKeyCodeCount; ++code) {
            if (code != fallback && translate(code) == target) return code;
        }
    }
    return fallback;
}

}  // namespace mivra::platform::macos
