/*
 * Finds, reads and writes the JSON settings file and decides which service address an environment
 * key may go to. Load picks a path, remembers it, clears old temporary files, decodes the file
 * over the defaults and fills empty values. Save writes to the remembered path, or to the default
 * one when Load has not run, so Load comes first wherever an existing file is to be updated. A
 * save carries over keys it does not know, then swaps in a finished temporary file, or rewrites
 * the file in place where the folder takes no new one. The provider table supplies the default
 * address and model, and its row order has meaning.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.hpp"
#include "config/build_settings.hpp"
#include "platform/os.hpp"

namespace mivra::config {
namespace fs = std::filesystem;
using base::Error;
using base::fail;

namespace {

// A configuration file is a few hundred bytes; refusing huge files keeps a
// misplaced file from being read into memory whole.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// Not recursive, and currentLocations takes it, so it must be released before locateExisting or
// defaultPath is called. That is why the functions below copy the value in a small block and do
// their file work outside it.
std::mutex pathMu;
// Empty until Load sets it. Until then Path searches again at each call and Save uses defaultPath.
std::string rememberedPath;  // guarded by pathMu
std::optional<Locations> testLocations;  // guarded by pathMu

// Test locations replace the real ones as a whole, so a folder left unset there stays unset.
// locateExisting skips unset folders.
Locations currentLocations() {
    {
        std::lock_guard lock(pathMu);
        if (testLocations) return *testLocations;
    }
    Locations l;
    if (auto exe = platform::executablePath()) l.exeDir = fs::path(*exe).parent_path().string();
    l.workingDir = platform::workingDir();
    l.homeDir = platform::homeDir();
    return l;
}

// Takes the number as an argument because close or unlink may change errno; callers that clean up
// first pass a saved copy.
std::string errnoText(int err) {
    return std::strerror(err);
}

// Every key the record writes, in the order it writes them.
constexpr std::string_view kKeys[] = {
    "api_key",          "base_url",           "model",
    "proxy_url",        "max_words",          "max_chars",
    "web_max_words",    "web_max_chars",      "clipboard_max_words",
    "clipboard_max_chars", "clipboard_lang_ratio", "clipboard_monitor",
    "typed_check",      "selection_check",    "debounce_ms",
    "select_debounce_ms", "bubble_show_ms",   "poll_idle_ms",
    "min_known_ratio",  "min_lang_ratio",     "disclaimer_accepted",
    "velqo_email",      "velqo_refresh_token", "velqo_device_id",
    "excluded_apps",
};

// Used both to recognise a config.json as ours and to pick the keys a save carries over from disk.
// A key that encodeObject writes but kKeys lacks would count as foreign, and saveTo would then put
// the old value from disk over the new one.
bool isOurKey(std::string_view key) {
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

}  // namespace

// Positions matter: row 0 is the built-in service (Default, IsBuiltin) and row 1 is the one whose
// key the environment variable holds (EnvKeyMayGoTo). Inserting a row before them changes both.
// The first model of row 0 is also the default model. The static vector is built once, so
// references to it stay valid.
const std::vector<Provider>& Providers() {
    static const std::vector<Provider> rows = {
        {"内置 LLM（Velqo）", std::string(kVelqoHost) + "/v1", {"mivra-grammar"}},
        {"DeepSeek",
         "https://api.deepseek.com/v1",
         {"deepseek-chat", "deepseek-reasoner", "deepseek-flash"}},
        {"豆包 Ark",
         "https://ark.cn-beijing.volces.com/api/v3",
         {"doubao-seed-2-0-mini-260428", "doubao-seed-2-1-turbo-260628",
          "doubao-seed-2-1-lite-260915"}},
        {"通义千问",
         "https://dashscope.aliyuncs.com/compatible-mode/v1",
         {"qwen-plus", "qwen-turbo", "qwen-flash"}},
        {"OpenAI", "https://api.openai.com/v1", {"gpt-4o-mini", "gpt-4o"}},
        {"Gemini", "https://generativelanguage.googleapis.com/v1beta/openai", {"gemini-2.5-flash"}},
        {"Moonshot", "https://api.moonshot.ai/v1", {"moonshot-v1-8k", "moonshot-v1-32k", "kimi-k2"}},
        {"Groq", "https://api.groq.com/openai/v1", {"llama-3.3-70b-versatile", "llama-3.1-8b-instant"}},
        {"Ollama", "http://localhost:11434/v1", {"qwen3:8b", "deepseek-r1:7b"}},
    };
    return rows;
}

const std::string& UserGuideURL() {
    static const std::string url = kUserGuideURL;
    return url;
}

// Serves twice: as the content of a newly created file and, through applyFallbacks, as the
// replacement for empty or zero values in an existing one.
Config Default() {
    Config c;
    c.BaseURL = Providers()[0].BaseURL;
    c.Model = Providers()[0].Models[0];
    c.MaxWords = 40;
    c.MaxChars = 300;
    c.WebMaxWords = 400;
    c.WebMaxChars = 2000;
    c.ClipboardMaxWords = 400;
    c.ClipboardMaxChars = 2000;
    c.ClipboardLangRatio = 0.6;
    c.ClipboardMonitor = false;
    c.TypedCheck = true;
    c.SelectionCheck = true;
    c.DebounceMS = 300;
    c.SelectDebounceMS = 1000;
    c.BubbleShowMS = 10000;
    c.PollIdleMS = 1500;
    c.MinKnownRatio = 0.3;
    c.MinLangRatio = 0.6;
    return c;
}

namespace {

// ASCII blanks and the ideographic space a Chinese keyboard types.
std::string_view trimName(std::string_view s) {
    constexpr std::string_view kIdeographicSpace = "\u3000";
    // Repeats because the two kinds of blank can alternate. For an ideographic space, an ASCII
    // space and a name, the first round strips the one, the second the other, and the third
    // changes nothing and returns.
    for (;;) {
        const std::size_t before = s.size();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
            s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        // Compared as a whole string, since isspace looks at one byte and this character takes
        // three in UTF-8.
        if (s.starts_with(kIdeographicSpace)) s.remove_prefix(kIdeographicSpace.size());
        if (s.ends_with(kIdeographicSpace)) s.remove_suffix(kIdeographicSpace.size());
        if (s.size() == before) return s;
    }
}

}  // namespace

// Compares byte by byte, so names of different byte length are never equal, and letters outside
// ASCII must match exactly in the C locale. The casts are needed because tolower is undefined for
// negative char values.
bool SameAppName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// An empty name is not listed, even if the list itself holds an empty entry.
bool AppListed(const std::vector<std::string>& list, std::string_view app) {
    if (app.empty()) return false;
    return std::ranges::any_of(list, [&](const std::string& n) { return SameAppName(n, app); });
}

// Keeps the order and the first spelling of each name: {" Foo", "foo", ""} becomes {"Foo"}.
// Repeats are looked for in the output built so far, after trimming, so names that differ only in
// outer blanks or case also merge.
std::vector<std::string> CleanAppList(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& raw : names) {
        std::string_view name = trimName(raw);
        if (name.empty() || AppListed(out, name)) continue;
        out.emplace_back(name);
    }
    return out;
}

namespace {

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

// Trailing slashes are ignored on both sides, so a row's address with two slashes added still
// matches. The rest is compared byte for byte, including case and path. Callers must test found
// before they use the row or index.
ProviderMatch FindProvider(std::string_view baseURL) {
    std::string_view key = trimSlashes(baseURL);
    const auto& rows = Providers();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (trimSlashes(rows[i].BaseURL) == key) return {rows[i], static_cast<int>(i), true};
    }
    return {};
}

// A listed address decides alone: row 0 is built-in, and another row is not, even with a refresh
// token stored. The token counts only for an address outside the table.
bool IsBuiltin(const Config& cfg) {
    ProviderMatch m = FindProvider(cfg.BaseURL);
    if (m.found) return m.index == 0;
    return !cfg.VelqoRefreshToken.empty();
}

// Reduces a URL to scheme, host and port in a form that can be compared: both names in lower case
// and the usual port filled in for http and https. Path, query and login are left out. Anything
// without a scheme, a host or a valid port gives nullopt.
std::optional<Endpoint> ParseEndpoint(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Endpoint e;
    for (char c : url.substr(0, sep)) {
        const auto b = static_cast<unsigned char>(c);
        if (!std::isalnum(b) && c != '+' && c != '-' && c != '.') return std::nullopt;
        e.scheme.push_back(static_cast<char>(std::tolower(b)));
    }
    std::string_view authority = url.substr(sep + 3);
    // Cut before the search for @, so that an @ in the path or query cannot be mistaken for the
    // end of a login. Without a delimiter, npos keeps the whole rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // user:password@ goes before the host; the host is what follows the last @.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so its port is looked for only after the closing
    // bracket. The brackets stay in the host: [::1]:8080 gives [::1] and 8080.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon. A second one lands in the port text and fails the digit test
        // below, so an IPv6 address without brackets is refused.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        const auto b = static_cast<unsigned char>(c);
        // Blanks and control bytes refuse the whole URL; bytes above 0x7F are let through.
        if (b <= ' ' || b == 0x7F) return std::nullopt;
        e.host.push_back(static_cast<char>(std::tolower(b)));
    }
    // A colon with nothing after it counts as no port, so the scheme's default applies.
    if (!port.empty()) {
        // The length and digit tests come first so that stoi can neither throw nor overflow: 99999
        // is converted and then refused by the range check, 123456 does not get that far.
        if (port.size() > 5 ||
            !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        e.port = std::stoi(std::string(port));
        if (e.port > 65535) return std::nullopt;
    } else if (e.scheme == "http") {
        e.port = 80;
    } else if (e.scheme == "https") {
        e.port = 443;
    }
    return e;
}

bool IsHTTPURL(std::string_view url) {
    auto e = ParseEndpoint(url);
    return e && (e->scheme == "http" || e->scheme == "https");
}

// Text that does not parse comes back unchanged, so the user sees what was entered. The port is
// shown only when it is not the scheme's own: 443 is left out for https but shown for http.
std::string DestinationHost(std::string_view url) {
    auto e = ParseEndpoint(url);
    if (!e) return std::string(url);
    const bool defaultPort =
        (e->scheme == "http" && e->port == 80) || (e->scheme == "https" && e->port == 443);
    if (defaultPort || e->port == 0) return e->host;
    return e->host + ":" + std::to_string(e->port);
}

// The table is asked first because it gives the row's own name; an address outside it is named
// after row 0 when a refresh token is stored, and is called custom otherwise. For a proxy address
// that parses, DestinationHost also leaves out any user name and password.
std::string DescribeDestination(const Config& cfg) {
    std::string whose;
    if (ProviderMatch m = FindProvider(cfg.BaseURL); m.found) {
        whose = m.row.Name;
    } else if (IsBuiltin(cfg)) {
        whose = Providers()[0].Name;
    } else {
        whose = "自定义";
    }
    std::string line =
        (cfg.BaseURL.empty() ? std::string("(未设置)") : DestinationHost(cfg.BaseURL)) + "（" +
        whose + "）";
    if (!cfg.ProxyURL.empty()) line += "，经代理 " + DestinationHost(cfg.ProxyURL);
    return line;
}

// Compares parsed endpoints rather than strings, so another path or letter case on the same host
// passes, while another port or plain http does not. An address that does not parse is refused.
bool EnvKeyMayGoTo(std::string_view baseURL) {
    auto target = ParseEndpoint(baseURL);
    auto deepseek = ParseEndpoint(Providers()[1].BaseURL);
    return target && deepseek && target->scheme == "https" && *target == *deepseek;
}

// Where a file is created when the search finds none. Without a home folder the bare name is
// relative to the working directory.
std::string defaultPath() {
    auto home = currentLocations().homeDir;
    if (!home) return "config.json";
    return (fs::path(*home) / ".mivra-grammar" / "config.json").string();
}

namespace {
// Declared here because holdsOurKeys needs it before its definition.
base::Result<std::string> readFile(const std::string& path);
}  // namespace

// One known key at the top level is enough, whatever its value. A file that cannot be read, is too
// large or is not valid JSON counts as not ours, so the search goes on to the next folder.
bool holdsOurKeys(const std::string& path) {
    auto text = readFile(path);
    if (!text) return false;
    try {
        auto j = nlohmann::json::parse(*text);
        if (!j.is_object()) return false;
        for (const auto& [key, value] : j.items()) {
            if (isOurKey(key)) return true;
        }
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

// The first hit wins, in the order executable's folder, working directory, home folder. An empty
// result means that no candidate qualified, and the callers then turn to defaultPath.
std::string locateExisting() {
    Locations l = currentLocations();
    // A config.json beside the executable or in the working directory may
    // belong to some other program (a project folder has its own); it is
    // ours only when it holds at least one of our keys. The file in our own
    // folder is always ours.
    std::vector<std::pair<std::string, bool>> candidates;
    if (l.exeDir) candidates.emplace_back((fs::path(*l.exeDir) / "config.json").string(), true);
    if (l.workingDir) candidates.emplace_back((fs::path(*l.workingDir) / "config.json").string(), true);
    if (l.homeDir) {
        candidates.emplace_back((fs::path(*l.homeDir) / ".mivra-grammar" / "config.json").string(),
                                false);
    }
    for (const auto& [c, mayBeForeign] : candidates) {
        struct stat st{};
        // Follows links, so a link to a missing file is passed over. Any other stat failure also
        // moves on to the next candidate.
        if (::stat(c.c_str(), &st) != 0) continue;
        if (mayBeForeign && !holdsOurKeys(c)) continue;
        return c;
    }
    return "";
}

// Before Load the answer can change between calls as files appear or go; afterwards it stays
// fixed, even if the file is deleted.
std::string Path() {
    {
        std::lock_guard lock(pathMu);
        if (!rememberedPath.empty()) return rememberedPath;
    }
    std::string p = locateExisting();
    return p.empty() ? defaultPath() : p;
}

// Passing nullopt returns to the real folders. A path that Load has remembered is not affected, so
// a test that switches folders also needs resetPathForTesting.
void setLocationsForTesting(std::optional<Locations> locations) {
    std::lock_guard lock(pathMu);
    testLocations = std::move(locations);
}

void resetPathForTesting() {
    std::lock_guard lock(pathMu);
    rememberedPath.clear();
}

namespace {

// The ordered JSON type keeps insertion order, so this is the order in the file. A new setting
// needs its key here, in kKeys and in decodeInto, plus a line in applyFallbacks if empty or zero
// should mean the default.
nlohmann::ordered_json encodeObject(const Config& c) {
    nlohmann::ordered_json j;
    j["api_key"] = c.APIKey;
    j["base_url"] = c.BaseURL;
    j["model"] = c.Model;
    j["proxy_url"] = c.ProxyURL;
    j["max_words"] = c.MaxWords;
    j["max_chars"] = c.MaxChars;
    j["web_max_words"] = c.WebMaxWords;
    j["web_max_chars"] = c.WebMaxChars;
    j["clipboard_max_words"] = c.ClipboardMaxWords;
    j["clipboard_max_chars"] = c.ClipboardMaxChars;
    j["clipboard_lang_ratio"] = c.ClipboardLangRatio;
    j["clipboard_monitor"] = c.ClipboardMonitor;
    j["typed_check"] = c.TypedCheck;
    j["selection_check"] = c.SelectionCheck;
    j["debounce_ms"] = c.DebounceMS;
    j["select_debounce_ms"] = c.SelectDebounceMS;
    j["bubble_show_ms"] = c.BubbleShowMS;
    j["poll_idle_ms"] = c.PollIdleMS;
    j["min_known_ratio"] = c.MinKnownRatio;
    j["min_lang_ratio"] = c.MinLangRatio;
    j["disclaimer_accepted"] = c.DisclaimerAccepted;
    j["velqo_email"] = c.VelqoEmail;
    j["velqo_refresh_token"] = c.VelqoRefreshToken;
    j["velqo_device_id"] = c.VelqoDeviceID;
    j["excluded_apps"] = c.ExcludedApps;
    return j;
}

// Bytes that are not valid UTF-8 are replaced; the library's default would throw and the save
// would be lost. Other non-ASCII text is written as it is, not as escapes.
std::string dumpObject(const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string encode(const Config& c) { return dumpObject(encodeObject(c)); }

namespace {

// Decoding with the strictness of a typed record: a present key must hold its
// field's type exactly (null leaves the field alone); unknown keys are ignored.
class Decoder {
public:
    // Only a reference is kept, so the JSON value must outlive the decoder.
    explicit Decoder(const nlohmann::json& j) : j_(j) {}

    // The first error is the one kept. Once it is set, find returns null and the remaining calls
    // do nothing, so decodeInto can run them all in a row and test once at the end.
    std::optional<std::string> error;

    void text(const char* key, std::string& field) {
        const auto* v = find(key);
        if (!v) return;
        if (!v->is_string()) return wrongType(key, *v, "string");
        field = v->get<std::string>();
    }

    void integer(const char* key, std::int64_t& field) {
        const auto* v = find(key);
        if (!v) return;
        // The library parses a negative number as signed and a non-negative one as unsigned, and
        // is_number_integer is true for both. So -5 goes through here and 40 through the next
        // branch. 9223372036854775808 is one too large for the field, and 40.0 is a floating-point
        // value; both are reported as errors.
        if (v->is_number_integer() && !v->is_number_unsigned()) {
            field = v->get<std::int64_t>();
        } else if (v->is_number_unsigned() &&
                   v->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            field = static_cast<std::int64_t>(v->get<std::uint64_t>());
        } else {
            wrongType(key, *v, "integer");
        }
    }

    void real(const char* key, double& field) {
        const auto* v = find(key);
        if (!v) return;
        // Whole numbers count too, so 1 is as good as 1.0.
        if (!v->is_number()) return wrongType(key, *v, "number");
        field = v->get<double>();
    }

    void boolean(const char* key, bool& field) {
        const auto* v = find(key);
        if (!v) return;
        if (!v->is_boolean()) return wrongType(key, *v, "boolean");
        field = v->get<bool>();
    }

    void textList(const char* key, std::vector<std::string>& field) {
        const auto* v = find(key);
        if (!v) return;
        if (!v->is_array()) return wrongType(key, *v, "array of strings");
        // Filled on the side, so that a wrong item halfway leaves the field as it was.
        std::vector<std::string> out;
        for (const auto& item : *v) {
            if (!item.is_string()) return wrongType(key, item, "string in the array");
            out.push_back(item.get<std::string>());
        }
        field = std::move(out);
    }

    bool present(const char* key) const { return j_.contains(key) && !j_.at(key).is_null(); }

private:
    // Null stands for a missing key, a JSON null and an earlier error alike; in each case the
    // caller leaves its field alone.
    const nlohmann::json* find(const char* key) {
        if (error) return nullptr;
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    // Shows the value as JSON, limited to 40 bytes, so that a large array in the wrong place does
    // not flood the message.
    void wrongType(const char* key, const nlohmann::json& v, const char* want) {
        std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
        error = std::string("\"") + key + "\": expected " + want + ", got " + v.type_name() +
                " " + shown;
    }

    const nlohmann::json& j_;
};

std::string parserMessage(const nlohmann::json::exception& e) {
    std::string m = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!m.empty() && m[0] == '[') {
        auto close = m.find("] ");
        if (close != std::string::npos) m = m.substr(close + 2);
    }
    return m;
}

// cfg comes in holding the defaults, and a key missing from the text leaves its default in place.
// It is a copy, so a decoding error discards the fields already filled.
base::Result<Config> decodeInto(Config cfg, const std::string& text, const std::string& path) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail("config: " + path + ": " + parserMessage(e));
    }
    // Text such as [] or 3 is valid JSON but has no keys to look up.
    if (!j.is_object()) {
        return fail("config: " + path + ": expected a JSON object, got " + j.type_name());
    }
    Decoder d(j);
    d.text("api_key", cfg.APIKey);
    d.text("base_url", cfg.BaseURL);
    d.text("model", cfg.Model);
    d.text("proxy_url", cfg.ProxyURL);
    d.integer("max_words", cfg.MaxWords);
    d.integer("max_chars", cfg.MaxChars);
    d.integer("web_max_words", cfg.WebMaxWords);
    d.integer("web_max_chars", cfg.WebMaxChars);
    d.integer("clipboard_max_words", cfg.ClipboardMaxWords);
    d.integer("clipboard_max_chars", cfg.ClipboardMaxChars);
    d.real("clipboard_lang_ratio", cfg.ClipboardLangRatio);
    d.boolean("clipboard_monitor", cfg.ClipboardMonitor);
    d.boolean("typed_check", cfg.TypedCheck);
    d.boolean("selection_check", cfg.SelectionCheck);
    d.integer("debounce_ms", cfg.DebounceMS);
    d.integer("select_debounce_ms", cfg.SelectDebounceMS);
    d.integer("bubble_show_ms", cfg.BubbleShowMS);
    d.integer("poll_idle_ms", cfg.PollIdleMS);
    d.real("min_known_ratio", cfg.MinKnownRatio);
    d.real("min_lang_ratio", cfg.MinLangRatio);
    d.boolean("disclaimer_accepted", cfg.DisclaimerAccepted);
    d.text("velqo_email", cfg.VelqoEmail);
    d.text("velqo_refresh_token", cfg.VelqoRefreshToken);
    d.text("velqo_device_id", cfg.VelqoDeviceID);
    d.textList("excluded_apps", cfg.ExcludedApps);
    // A hand-edited list may hold blanks and repeats; matching wants neither.
    cfg.ExcludedApps = CleanAppList(cfg.ExcludedApps);
    if (d.error) return fail("config: " + path + ": " + *d.error);
    return cfg;
}

// Empty text and zero mean "use the default", so zero cannot switch a limit off, while negative
// numbers pass unchanged. Booleans are left out because false is a real choice, and the API key
// and proxy because they may be empty.
void applyFallbacks(Config& c) {
    const Config def = Default();
    if (c.BaseURL.empty()) c.BaseURL = def.BaseURL;
    if (c.Model.empty()) c.Model = def.Model;
    // The explicit std::pair in the first entry gives the list its element type; the braced
    // entries after it are converted to that.
    for (auto [field, fallback] : {std::pair{&c.MaxWords, def.MaxWords},
                                   {&c.MaxChars, def.MaxChars},
                                   {&c.WebMaxWords, def.WebMaxWords},
                                   {&c.WebMaxChars, def.WebMaxChars},
                                   {&c.ClipboardMaxWords, def.ClipboardMaxWords},
                                   {&c.ClipboardMaxChars, def.ClipboardMaxChars},
                                   {&c.DebounceMS, def.DebounceMS},
                                   {&c.SelectDebounceMS, def.SelectDebounceMS},
                                   {&c.BubbleShowMS, def.BubbleShowMS},
                                   {&c.PollIdleMS, def.PollIdleMS}}) {
        if (*field == 0) *field = fallback;
    }
    for (auto [field, fallback] : {std::pair{&c.ClipboardLangRatio, def.ClipboardLangRatio},
                                   {&c.MinKnownRatio, def.MinKnownRatio},
                                   {&c.MinLangRatio, def.MinLangRatio}}) {
        if (*field == 0) *field = fallback;
    }
}

// Gives the whole content or an error that names the path; the descriptor is closed on each way
// out.
base::Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("config: open " + path + ": " + errnoText(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail("config: stat " + path + ": " + errnoText(err));
    }
    // Opening a folder for reading succeeds, so it has to be told apart here to get a clear
    // message.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail("config: read " + path + ": is a directory");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return fail("config: " + path + ": file is too large (" + std::to_string(st.st_size) +
                    " bytes, limit " + std::to_string(kMaxFileSize) + ")");
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail("config: read " + path + ": " + errnoText(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The size from fstat is not enough: the file may grow while it is read, and a pipe or
        // device does not report its length there. At most one buffer beyond the limit is held.
        if (out.size() > kMaxFileSize) {
            ::close(fd);
            return fail("config: " + path + ": file is too large (limit " +
                        std::to_string(kMaxFileSize) + " bytes)");
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

namespace {

// Shared by writeAtomically, which creates such names, and removeStaleTemps, which recognises
// them.
constexpr std::string_view kTempMarker = ".tmp-";
// A save takes milliseconds; a temporary file this old was left by a save
// that never finished (the process was killed) and may hold secrets.
constexpr auto kStaleTempAge = std::chrono::seconds(30);

// Follows `path` through symbolic links to the file that holds the data,
// so a linked config.json (dotfiles kept elsewhere) stays a link.
std::string resolveLinks(const std::string& path) {
    fs::path p(path);
    // The limit ends a circle of links; the link reached by then is returned.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        auto st = fs::symlink_status(p, ec);
        // A missing file is not a link either, so a link to a file that does not exist yet leads
        // to that place, and a save creates it there.
        if (ec || !fs::is_symlink(st)) return p.string();
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return p.string();
        // A relative link counts from the folder that holds it, not from the working directory:
        // /a/config.json pointing to ../b/c.json becomes /a/../b/c.json.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p.string();
}

// Removes temporary files of our own name pattern (".config.json.tmp-" and
// mkstemp's six characters) next to `target` that are old enough to be
// left-overs.
void removeStaleTemps(const std::string& target) {
    fs::path t(target);
    fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
    const std::string prefix = "." + t.filename().string() + std::string(kTempMarker);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : it) {
        std::string name = e.path().filename().string();
        // For config.json the prefix has 17 characters, so only names of exactly 23 go further.
        // Together with the letter and digit test this leaves the user's similarly named files
        // alone.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; })) {
            continue;
        }
        std::error_code fe;
        // is_regular_file follows links, so links need their own test.
        if (!e.is_regular_file(fe) || e.is_symlink(fe)) continue;
        auto when = e.last_write_time(fe);
        // A younger file may belong to a save still under way, perhaps in another process. If the
        // age cannot be read, the file stays.
        if (fe || now - when < kStaleTempAge) continue;
        fs::remove(e.path(), fe);
    }
}

// Temporary files are created beside the file a link leads to, so that folder is searched as well,
// under that file's own name.
void sweepAround(const std::string& path) {
    removeStaleTemps(path);
    std::string target = resolveLinks(path);
    if (target != path) removeStaleTemps(target);
}

// Whether we may not change an existing file or directory: no write
// permission for us, or no write bit at all (which root would ignore).
bool readOnly(const std::string& path, const struct stat& st) {
    if ((st.st_mode & 0222) == 0) return true;
    // Only refusals for permission or a read-only file system count. On another error the answer
    // is no, and the write that follows reports the cause.
    return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
}

// One line per kind of failure, however often the program tries to save.
void logSaveFailureOnce(const std::string& message) {
    static std::mutex mu;
    static std::vector<std::string> seen;
    {
        // Held for the list alone and released before logging. The full message is the key, so
        // another path or cause gets a line of its own.
        std::lock_guard lock(mu);
        if (std::find(seen.begin(), seen.end(), message) != seen.end()) return;
        seen.push_back(message);
    }
    base::logf("配置无法保存（设置只在本次运行中有效）: {}", message);
}

}  // namespace

// The steps build on one another: defaults, path, clean-up, decoding, fallbacks, then the
// environment key. A file that exists but cannot be read or decoded gives an error and is left as
// it is.
base::Result<Config> Load() {
    Config cfg = Default();
    std::string path = locateExisting();
    if (path.empty()) path = defaultPath();
    {
        // Set before anything can fail, so that the Save below and later ones go to the file
        // chosen here even when reading it gives an error.
        std::lock_guard lock(pathMu);
        rememberedPath = path;
    }
    sweepAround(path);
    struct stat st{};
    // Only a missing file leads to writing the defaults. Other stat failures fall through to
    // readFile, which reports them, so an existing file is not replaced by defaults. If that first
    // save fails, its error is returned instead of the defaults.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (auto s = Save(cfg); !s) return std::unexpected(s.error());
        return cfg;
    }
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    auto decoded = decodeInto(std::move(cfg), *text, path);
    if (!decoded) return decoded;
    applyFallbacks(*decoded);
    // A key in the file wins over the environment. This comes after applyFallbacks so that the
    // check sees the address really in use, not an empty base_url.
    if (decoded->APIKey.empty()) {
        const char* env = std::getenv(kAPIKeyEnv);
        if (env && *env && EnvKeyMayGoTo(decoded->BaseURL)) {
            decoded->APIKey = env;
        } else if (env && *env) {
            // The scheme is shown because the host alone could look the same on both sides, as
            // when base_url has the right host but plain http.
            auto origin = [](std::string_view url) {
                auto e = ParseEndpoint(url);
                return e ? e->scheme + "://" + DestinationHost(url) : std::string(url);
            };
            base::logf(
                "未使用环境变量 {}：它是 DeepSeek 的密钥，只发往 {}，而 base_url 指向 {}。"
                "请在设置中填写该服务的 API Key。",
                kAPIKeyEnv, origin(Providers()[1].BaseURL), origin(decoded->BaseURL));
        }
    }
    return decoded;
}

namespace {

// write may take only part of the data, so the rest is offered again until nothing is left. The
// error holds only the system's text; callers add path and step.
base::Status writeAll(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoText(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Where the folder cannot take a new file but the file itself may be
// written: rewrite it where it is. Not atomic, but the only way to save.
base::Status writeInPlace(const std::string& shown, const std::string& target,
                          const std::string& content) {
    // The old content is not cut off on opening; that waits until the new one is written. The
    // links in target are already resolved, so O_NOFOLLOW refuses one that has since taken its
    // place.
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("config: save " + shown + ": open: " + errnoText(errno));
    // The message is put together before the call, so errno is read before close can change it.
    // The same holds for cleanup in writeAtomically.
    auto failWith = [&](const std::string& what) {
        ::close(fd);
        return fail("config: save " + shown + ": " + what);
    };
    if (auto w = writeAll(fd, content); !w) return failWith("write: " + w.error().message());
    // Needed when the new content is shorter: 900 bytes written over 1000 would leave the last 100
    // old ones behind and break the JSON.
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        return failWith("truncate: " + errnoText(errno));
    }
    if (::fsync(fd) != 0) return failWith("fsync: " + errnoText(errno));
    // close has already been called here, so failWith, which would close again, is not used.
    if (::close(fd) != 0) return fail("config: save " + shown + ": close: " + errnoText(errno));
    return {};
}

// Result of writeAtomically: done, failed, or the folder refused a new file.
struct AtomicOutcome {
    base::Status status;
    // Set only when the temporary file could not be created for lack of permission or on a
    // read-only file system. Later failures leave it false, so saveTo reports them and does not
    // turn to writeInPlace.
    bool folderRefused = false;
};

// Writes the full content to a temporary file and renames it over the target, so a reader finds
// either the old file or the new one, not half of each. The temporary file sits in the same folder
// because rename does not work across file systems. On failure the target is unchanged.
AtomicOutcome writeAtomically(const std::string& shown, const std::string& target,
                              const std::string& content) {
    fs::path t(target);
    fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
    std::string tmpl = dir.string() + "/." + t.filename().string() + std::string(kTempMarker) + "XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a changeable buffer that ends
    // in a zero byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        int err = errno;
        return {fail("config: save " + shown + ": " + errnoText(err)),
                err == EACCES || err == EPERM || err == EROFS};
    }
    auto cleanup = [&](const std::string& what) {
        ::close(fd);
        ::unlink(name.data());
        return AtomicOutcome{fail("config: save " + shown + ": " + what)};
    };
    // Done before any content is written, as the file may hold keys and tokens. The saved file
    // thus ends up readable by its owner alone, whatever mode the old one had.
    if (::fchmod(fd, 0600) != 0) return cleanup("chmod: " + errnoText(errno));
    if (auto w = writeAll(fd, content); !w) return cleanup("write: " + w.error().message());
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(fd) != 0) return cleanup("fsync: " + errnoText(errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.data());
        return {fail("config: save " + shown + ": close: " + errnoText(err))};
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(name.data());
        return {fail("config: save " + shown + ": rename: " + errnoText(err))};
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Errors here are ignored: the new file is already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// The keys of the file on disk that this version does not know, in their
// order, so that a file written by a newer version keeps its data.
nlohmann::ordered_json foreignKeys(const std::string& target) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    auto text = readFile(target);
    // A file that cannot be read or parsed has nothing to carry over, and the save goes on with
    // our own keys.
    if (!text) return extra;
    try {
        auto j = nlohmann::ordered_json::parse(*text);
        if (!j.is_object()) return extra;
        for (auto it = j.begin(); it != j.end(); ++it) {
            // Our keys are left out, so the values in the record being saved win over those on
            // disk.
            if (!isOurKey(it.key())) extra[it.key()] = it.value();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return extra;
}

// Checks what stands in the way, merges the unknown keys, then chooses how to write. Messages name
// the path as the caller gave it, while the work is done on the file behind any links.
base::Status saveTo(const std::string& path, const Config& cfg) {
    const std::string target = resolveLinks(path);
    fs::path dir = fs::path(target).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        // Also succeeds when the folder is already there; on a first save it creates the missing
        // ones.
        fs::create_directories(dir, ec);
        if (ec) return fail("config: mkdir " + dir.string() + ": " + ec.message());
    }
    struct stat st{};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail("config: save " + path + ": is a directory");
    // The user made the file read-only: respect that rather than replace it.
    if (exists && readOnly(target, st)) {
        return fail("config: save " + path + ": the file is read-only, settings are not saved");
    }

    nlohmann::ordered_json j = encodeObject(cfg);
    if (exists) {
        // Read again at each save, so unknown keys added to the file since Load are kept too. They
        // follow our own keys in the output.
        const auto extra = foreignKeys(target);
        for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    }
    const std::string content = dumpObject(j);

    struct stat dst{};
    const std::string dirText = dir.empty() ? "." : dir.string();
    // Tested before trying, because root could create a file even in a folder without write bits.
    if (exists && ::stat(dirText.c_str(), &dst) == 0 && readOnly(dirText, dst)) {
        return writeInPlace(path, target, content);
    }
    auto out = writeAtomically(path, target, content);
    // Covers refusals that the mode bits and access do not show. Without an existing file there is
    // nothing to rewrite, and the error stands.
    if (out.folderRefused && exists) return writeInPlace(path, target, content);
    return out.status;
}

}  // namespace

// Does not set the remembered path. A failure is both logged, once per message, and returned, so
// callers need not log it themselves.
base::Status Save(const Config& cfg) {
    std::string path;
    {
        std::lock_guard lock(pathMu);
        path = rememberedPath;
    }
    if (path.empty()) path = defaultPath();
    auto s = saveTo(path, cfg);
    if (!s) {
        // Load does this at the start; after a failed save it is repeated, and again only files of
        // at least 30 seconds are removed.
        sweepAround(path);
        logSaveFailureOnce(s.error().message());
    }
    return s;
}

}  // namespace mivra::config
