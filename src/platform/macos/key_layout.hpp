#pragma once
// Which physical key types a character in the user's keyboard layout. A
// synthetic Cmd+V is sent by key code, and key codes name positions on an
// ANSI keyboard: on Dvorak, AZERTY-like or other layouts the "V" position
// types another letter, and Cmd plus that letter is another shortcut.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace mivra::platform::macos {

// What a key (virtual key code) types in one layout with the modifiers the
// caller chose; nullopt when the layout cannot say.
using KeyTranslator = std::function<std::optional<std::u16string>(std::uint16_t keyCode)>;

// Key codes the layouts are searched over (ADB virtual key codes).
inline constexpr std::uint16_t kKeyCodeCount = 128;

// The key code that types `wanted` alone, asking each layout in turn
// (`fallback` itself first, then every code in order); `fallback` when no
// layout has such a key.
std::uint16_t keyCodeTyping(char16_t wanted, std::span<const KeyTranslator> layouts,
                            std::uint16_t fallback);

}  // namespace mivra::platform::macos
