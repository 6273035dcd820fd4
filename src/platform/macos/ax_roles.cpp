#include "platform/macos/ax_roles.hpp"

#include <array>
#include <utility>

namespace mivra::platform::macos {
namespace {

// Search fields (subrole AXSearchField) and editable combo boxes' text are
// AXTextField too; AXComboBox itself is a container and stays Other.
constexpr std::array<std::pair<std::string_view, Role>, 5> kRoles{{
    {"AXTextField", Role::TextField},
    {"AXTextArea", Role::TextArea},
    {"AXSecureTextField", Role::SecureTextField},
    {"AXWebArea", Role::WebArea},
    {"AXApplication", Role::Application},
}};

}  // namespace

Role roleFromAx(std::string_view axRole) {
    if (axRole.empty()) return Role::None;
    for (const auto& [name, role] : kRoles) {
        if (name == axRole) return role;
    }
    return Role::Other;
}

Role subroleFromAx(std::string_view axSubrole) {
    if (axSubrole.empty()) return Role::None;
    return axSubrole == "AXSecureTextField" ? Role::SecureTextField : Role::Other;
}

}  // namespace mivra::platform::macos
