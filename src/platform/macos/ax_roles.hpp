#pragma once
// macOS accessibility role names on the portable vocabulary. A password
// field is an AXTextField whose subrole is AXSecureTextField; some
// applications put the secure name in the role itself, so both places count.
#include <string_view>

#include "platform/accessibility.hpp"

namespace mivra::platform::macos {

// AXRole to Role: "" is Role::None, an unknown name Role::Other.
Role roleFromAx(std::string_view axRole);
// AXSubrole to Role: only the secure text field is named, "" is Role::None.
Role subroleFromAx(std::string_view axSubrole);

}  // namespace mivra::platform::macos
