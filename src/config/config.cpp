#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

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

std::mutex pathMu;
std::string rememberedPath;  // guarded by pathMu
std::optional<Locations> testLocations;  // guarded by pathMu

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

std::string errnoText(int err) {
    return std::strerror(err);
}

}  // namespace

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

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

ProviderMatch FindProvider(std::string_view baseURL) {
    std::string_view key = trimSlashes(baseURL);
    const auto& rows = Providers();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (trimSlashes(rows[i].BaseURL) == key) return {rows[i], static_cast<int>(i), true};
    }
    return {};
}

bool IsBuiltin(const Config& cfg) {
    ProviderMatch m = FindProvider(cfg.BaseURL);
    if (m.found) return m.index == 0;
    return !cfg.VelqoRefreshToken.empty();
}

std::string defaultPath() {
    auto home = currentLocations().homeDir;
    if (!home) return "config.json";
    return (fs::path(*home) / ".mivra-grammar" / "config.json").string();
}

std::string locateExisting() {
    Locations l = currentLocations();
    std::vector<std::string> candidates;
    if (l.exeDir) candidates.push_back((fs::path(*l.exeDir) / "config.json").string());
    if (l.workingDir) candidates.push_back((fs::path(*l.workingDir) / "config.json").string());
    if (l.homeDir) candidates.push_back((fs::path(*l.homeDir) / ".mivra-grammar" / "config.json").string());
    for (const auto& c : candidates) {
        struct stat st{};
        if (::stat(c.c_str(), &st) == 0) return c;
    }
    return "";
}

std::string Path() {
    {
        std::lock_guard lock(pathMu);
        if (!rememberedPath.empty()) return rememberedPath;
    }
    std::string p = locateExisting();
    return p.empty() ? defaultPath() : p;
}

void setLocationsForTesting(std::optional<Locations> locations) {
    std::lock_guard lock(pathMu);
    testLocations = std::move(locations);
}

void resetPathForTesting() {
    std::lock_guard lock(pathMu);
    rememberedPath.clear();
}

std::string encode(const Config& c) {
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
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Decoding with the strictness of a typed record: a present key must hold its
// field's type exactly (null leaves the field alone); unknown keys are ignored.
class Decoder {
public:
    explicit Decoder(const nlohmann::json& j) : j_(j) {}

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
        if (!v->is_number()) return wrongType(key, *v, "number");
        field = v->get<double>();
    }

    void boolean(const char* key, bool& field) {
        const auto* v = find(key);
        if (!v) return;
        if (!v->is_boolean()) return wrongType(key, *v, "boolean");
        field = v->get<bool>();
    }

    bool present(const char* key) const { return j_.contains(key) && !j_.at(key).is_null(); }

private:
    const nlohmann::json* find(const char* key) {
        if (error) return nullptr;
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) return nullptr;
        return &*it;
    }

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

base::Result<Config> decodeInto(Config cfg, const std::string& text, const std::string& path) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail("config: " + path + ": " + parserMessage(e));
    }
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
    if (d.error) return fail("config: " + path + ": " + *d.error);
    return cfg;
}

void applyFallbacks(Config& c) {
    const Config def = Default();
    if (c.BaseURL.empty()) c.BaseURL = def.BaseURL;
    if (c.Model.empty()) c.Model = def.Model;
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

base::Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("config: open " + path + ": " + errnoText(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail("config: stat " + path + ": " + errnoText(err));
    }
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
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail("config: read " + path + ": " + errnoText(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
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

base::Result<Config> Load() {
    Config cfg = Default();
    std::string path = locateExisting();
    if (path.empty()) path = defaultPath();
    {
        std::lock_guard lock(pathMu);
        rememberedPath = path;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (auto s = Save(cfg); !s) return std::unexpected(s.error());
        return cfg;
    }
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    auto decoded = decodeInto(std::move(cfg), *text, path);
    if (!decoded) return decoded;
    applyFallbacks(*decoded);
    if (decoded->APIKey.empty()) {
        if (const char* env = std::getenv("DEEPSEEK_API_KEY")) decoded->APIKey = env;
    }
    return decoded;
}

namespace {

base::Status writeAtomically(const std::string& path, const std::string& content) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                       target.filename().string() + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail("config: save " + path + ": " + errnoText(errno));
    auto cleanup = [&](int err, const char* what) {
        ::close(fd);
        ::unlink(name.data());
        return fail("config: save " + path + ": " + what + ": " + errnoText(err));
    };
    if (::fchmod(fd, 0600) != 0) return cleanup(errno, "chmod");
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(errno, "write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return cleanup(errno, "fsync");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.data());
        return fail("config: save " + path + ": close: " + errnoText(err));
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(name.data());
        return fail("config: save " + path + ": rename: " + errnoText(err));
    }
    // Make the rename itself durable.
    int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

base::Status Save(const Config& cfg) {
    std::string path;
    {
        std::lock_guard lock(pathMu);
        path = rememberedPath;
    }
    if (path.empty()) path = defaultPath();
    fs::path dir = fs::path(path).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail("config: mkdir " + dir.string() + ": " + ec.message());
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return fail("config: save " + path + ": is a directory");
    }
    return writeAtomically(path, encode(cfg));
}

}  // namespace mivra::config
