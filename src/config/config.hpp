#pragma once
// The user's settings: one record, one JSON file, and the fixed table of model
// providers that decides which back-end serves requests.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mivra::config {

struct Provider {
    std::string Name;
    std::string BaseURL;  // without a trailing slash
    std::vector<std::string> Models;  // the first is the row's default
};

// Nine rows; row 0 is the built-in Velqo service.
const std::vector<Provider>& Providers();

// The user-guide page opened from the status menu.
const std::string& UserGuideURL();

struct Config {
    std::string APIKey;
    std::string BaseURL;
    std::string Model;
    std::string ProxyURL;
    std::int64_t MaxWords = 0;
    std::int64_t MaxChars = 0;
    std::int64_t WebMaxWords = 0;
    std::int64_t WebMaxChars = 0;
    std::int64_t ClipboardMaxWords = 0;
    std::int64_t ClipboardMaxChars = 0;
    double ClipboardLangRatio = 0;
    bool ClipboardMonitor = false;
    bool TypedCheck = false;
    bool SelectionCheck = false;
    std::int64_t DebounceMS = 0;
    std::int64_t SelectDebounceMS = 0;
    std::int64_t BubbleShowMS = 0;
    std::int64_t PollIdleMS = 0;
    double MinKnownRatio = 0;
    double MinLangRatio = 0;
    bool DisclaimerAccepted = false;
    std::string VelqoEmail;
    std::string VelqoRefreshToken;
    std::string VelqoDeviceID;
    // Applications whose text the program leaves alone, by the name the
    // accessibility service gives them.
    std::vector<std::string> ExcludedApps;

    bool operator==(const Config&) const = default;
};

Config Default();

// Application names match without regard to ASCII case: a name typed by
// hand as "Gedit" still means "gedit".
bool SameAppName(std::string_view a, std::string_view b);
// Whether `app` (non-empty) is on the list.
bool AppListed(const std::vector<std::string>& list, std::string_view app);
// An application list as kept: each name trimmed, empty names and repeats
// (the later ones) dropped, order kept.
std::vector<std::string> CleanAppList(const std::vector<std::string>& names);

// The longest time a millisecond setting ("debounce_ms", "bubble_show_ms", ...)
// stands for: one day. A larger value (a slip of the finger, a hand-edited
// file) would overflow the clock arithmetic; a negative one means no wait.
inline constexpr std::int64_t kMaxMillis = 24LL * 60 * 60 * 1000;

// A millisecond setting as a duration, clamped to [0, kMaxMillis].
inline std::chrono::milliseconds Millis(std::int64_t ms) {
    return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kMaxMillis));
}

struct ProviderMatch {
    Provider row;
    int index = -1;
    bool found = false;
};

// Matches by base URL with trailing slashes removed on both sides, exactly
// and case-sensitively.
ProviderMatch FindProvider(std::string_view baseURL);

bool IsBuiltin(const Config& cfg);

// The parts of a base URL that say where requests go. Scheme and host are
// lower-cased; the port is the scheme's default when none is written.
struct Endpoint {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Endpoint&) const = default;
};
// nullopt for text with no "scheme://host" at its start.
std::optional<Endpoint> ParseEndpoint(std::string_view url);
// Whether requests to `url` can be made at all: an http:// or https://
// address with a host.
bool IsHTTPURL(std::string_view url);
// The host requests to `url` reach, with the port when it is not the
// scheme's default ("api.deepseek.com", "localhost:11434"); `url` itself
// when it has no host.
std::string DestinationHost(std::string_view url);
// One line for the user: which host the configuration's requests go to and
// whose it is ("api.velqo.com（内置 LLM（Velqo））"), with the proxy when
// one is set.
std::string DescribeDestination(const Config& cfg);

// The environment variable that stands in for an empty "api_key".
inline constexpr const char* kAPIKeyEnv = "DEEPSEEK_API_KEY";
// Whether a key from kAPIKeyEnv may be sent to `baseURL`: only to the
// DeepSeek row's own host, over https. The variable holds a DeepSeek key;
// any other party would receive someone else's secret.
bool EnvKeyMayGoTo(std::string_view baseURL);

// Finds (or creates with defaults) the configuration file and reads it. The
// path used is remembered for Save and Path.
base::Result<Config> Load();

// Replaces the remembered file (or the default one) with `cfg`, atomically:
// a failed save leaves the previous file as it was. The file is 0600.
base::Status Save(const Config& cfg);

// The file in use: the remembered path, else the first existing candidate,
// else the default path.
std::string Path();

std::string locateExisting();
std::string defaultPath();

// The JSON text Save writes, exposed for tests.
std::string encode(const Config& cfg);

// Where the file search looks. Tests replace the real locations; nullopt
// for a location means it cannot be determined.
struct Locations {
    std::optional<std::string> exeDir;
    std::optional<std::string> workingDir;
    std::optional<std::string> homeDir;
};
void setLocationsForTesting(std::optional<Locations> locations);
// Forgets the remembered path.
void resetPathForTesting();

// The one record shared by the main thread and the grammar client's worker.
// Every change-and-save, and every read of the sign-in fields from another
// thread, goes through it.
class ConfigStore {
public:
    explicit ConfigStore(Config initial = Default()) : cfg_(std::move(initial)) {}
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    Config snapshot() const {
        std::lock_guard lock(mu_);
        return cfg_;
    }

    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mu_);
        return f(static_cast<const Config&>(cfg_));
    }

    // Applies `f` and saves, all under the lock. The change stays in memory
    // when the save fails; the save's error is returned.
    template <class F>
    base::Status update(F&& f) {
        std::lock_guard lock(mu_);
        f(cfg_);
        return save_(cfg_);
    }

    // Applies `f` without saving.
    template <class F>
    void modify(F&& f) {
        std::lock_guard lock(mu_);
        f(cfg_);
    }

    // Tests swap the writer to simulate failures or count saves.
    using Saver = base::Status (*)(const Config&);
    void setSaverForTesting(Saver s) {
        std::lock_guard lock(mu_);
        save_ = s;
    }

private:
    mutable std::mutex mu_;
    Config cfg_;
    Saver save_ = &Save;
};

}  // namespace mivra::config
