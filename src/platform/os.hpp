#pragma once
// Facts about the running process and the user's directories. The only place
// that knows which operating system it runs on for file locations.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivra::platform {

// The user's home directory, or nullopt when it cannot be determined.
std::optional<std::string> homeDir();

// Absolute path of the running executable, or nullopt.
std::optional<std::string> executablePath();

// The process's working directory, or nullopt.
std::optional<std::string> workingDir();

// Where the log file goes. With a home directory: ~/Library/Logs/MivraGrammar.log
// on macOS, $XDG_STATE_HOME/mivra-grammar/MivraGrammar.log elsewhere (that
// folder is created, or tightened, to 0700; failure ignored). Without one:
// "mivra-grammar.log" in $TMPDIR, or /tmp when that is empty.
std::string logFilePath();

// The same decision with the inputs given, for tests.
std::string logFilePathFor(const std::optional<std::string>& home, const std::string& xdgStateHome,
                           const std::string& tmpdir);

// What start-up prints when the accessibility permission is missing: how to
// grant it on this desktop.
std::vector<std::string> accessibilityHintLines();
// The same for the desktop named by `desktop` (XDG_CURRENT_DESKTOP, a
// colon-separated list): each desktop keeps the switch somewhere else.
std::vector<std::string> accessibilityHintLinesFor(std::string_view desktop);
// How to keep accessibility on for later logins, once the agent switched it
// on for this one; empty on macOS, where the permission stays granted.
std::string accessibilityKeepOnHint(std::string_view desktop);

// Where a running agent is found by a later start, as users know it
// ("D-Bus 会话总线"); empty where the shell has no such place yet (macOS).
std::string instanceBusName();

// The name the build targets, as the account service expects it.
const char* platformName();

}  // namespace mivra::platform
