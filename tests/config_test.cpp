#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os.hpp"

#include <sys/wait.h>

using namespace mivra::config;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process without root's privilege to ignore file
// modes, so permission failures are real even when the suite runs as root.
// Returns the child's exit status (body's result: 0 for true).
int asUnprivileged(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// A private home, working directory and executable directory per test.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mivra-config-test-XXXXXX";
        root = mkdtemp(tmpl);
        fs::permissions(root, fs::perms(0755));
        home = root / "home";
        cwd = root / "cwd";
        exe = root / "bin";
        fs::create_directories(home);
        fs::create_directories(cwd);
        fs::create_directories(exe);
        setLocationsForTesting(Locations{exe.string(), cwd.string(), home.string()});
        resetPathForTesting();
        unsetenv("DEEPSEEK_API_KEY");
    }
    void TearDown() override {
        setLocationsForTesting(std::nullopt);
        resetPathForTesting();
        unsetenv("DEEPSEEK_API_KEY");
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        for (auto& p : fs::recursive_directory_iterator(root)) {
            std::error_code ec;
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root);
    }

    fs::path defaultFile() const { return home / ".mivra-grammar" / "config.json"; }

    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static unsigned mode(const fs::path& p) {
        struct stat st{};
        stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path root, home, cwd, exe;
};

}  // namespace

TEST(Providers, TableHasNineRowsWithBuiltinFirst) {
    const auto& rows = Providers();
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].Name, "内置 LLM（Velqo）");
    EXPECT_TRUE(rows[0].BaseURL.ends_with("/v1"));
    EXPECT_EQ(rows[0].Models, std::vector<std::string>{"mivra-grammar"});
    EXPECT_EQ(rows[1].BaseURL, "https://api.deepseek.com/v1");
    EXPECT_EQ(rows[2].Name, "豆包 Ark");
    EXPECT_EQ(rows[8].BaseURL, "http://localhost:11434/v1");
    for (const auto& r : rows) {
        EXPECT_FALSE(r.BaseURL.ends_with("/")) << r.Name;
        EXPECT_FALSE(r.Models.empty()) << r.Name;
    }
}

TEST(Providers, FindProviderTrimsSlashesAndIsCaseSensitive) {
    struct Case {
        std::string url;
        int index;
    } cases[] = {
        {"https://api.deepseek.com/v1", 1},
        {"https://api.deepseek.com/v1///", 1},
        {"https://API.deepseek.com/v1", -1},
        {"https://example.com/v1", -1},
        {"", -1},
        {Providers()[0].BaseURL + "/", 0},
    };
    for (const auto& c : cases) {
        ProviderMatch m = FindProvider(c.url);
        EXPECT_EQ(m.index, c.index) << c.url;
        EXPECT_EQ(m.found, c.index >= 0) << c.url;
        if (!m.found) {
            EXPECT_TRUE(m.row.Name.empty());
        }
    }
}

TEST(Providers, IsBuiltinFollowsRowOrRefreshToken) {
    struct Case {
        std::string url, refresh;
        bool builtin;
    } cases[] = {
        {Providers()[0].BaseURL, "", true},
        {"https://api.deepseek.com/v1", "tok", false},
        {"https://example.com/v1", "tok", true},
        {"https://example.com/v1", "", false},
    };
    for (const auto& c : cases) {
        Config cfg = Default();
        cfg.BaseURL = c.url;
        cfg.VelqoRefreshToken = c.refresh;
        EXPECT_EQ(IsBuiltin(cfg), c.builtin) << c.url << " " << c.refresh;
    }
}

TEST_F(ConfigFile, MissingFileIsCreatedWithDefaultsAtTheDefaultPath) {
    setenv("DEEPSEEK_API_KEY", "from-env", 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, Default());  // the environment is not consulted for a new file
    EXPECT_TRUE(IsBuiltin(*cfg));
    EXPECT_EQ(Path(), defaultFile().string());
    ASSERT_TRUE(fs::exists(defaultFile()));
    EXPECT_EQ(mode(defaultFile()), 0600u);
    EXPECT_EQ(read(defaultFile()), encode(Default()));
}

TEST_F(ConfigFile, DecodingAppliesDefaultsFallbacksAndEnvironment) {
    struct Case {
        const char* name;
        std::string json;
        const char* env;
        std::function<void(Config&)> expect;  // changes from Default()
    } cases[] = {
        {"empty object", "{}", nullptr, [](Config&) {}},
        {"empty object with env key", "{}", "sk-env", [](Config& c) { c.APIKey = "sk-env"; }},
        {"file key beats env", R"({"api_key":"sk-file"})", "sk-env",
         [](Config& c) { c.APIKey = "sk-file"; }},
        {"switch false stays false", R"({"typed_check":false,"clipboard_monitor":true})", nullptr,
         [](Config& c) {
             c.TypedCheck = false;
             c.ClipboardMonitor = true;
         }},
        {"zero integers and ratios fall back", R"({"max_words":0,"min_known_ratio":0,"debounce_ms":0})",
         nullptr, [](Config&) {}},
        {"negative values are kept", R"({"min_known_ratio":-1,"max_chars":-5})", nullptr,
         [](Config& c) {
             c.MinKnownRatio = -1;
             c.MaxChars = -5;
         }},
        {"empty base url and model fall back", R"({"base_url":"","model":""})", nullptr,
         [](Config&) {}},
        {"unknown keys and nulls are ignored", R"({"colour":"red","max_words":null})", nullptr,
         [](Config&) {}},
        {"integer accepted in a real field", R"({"min_lang_ratio":1})", nullptr,
         [](Config& c) { c.MinLangRatio = 1; }},
        {"values overwrite", R"({"base_url":"https://api.openai.com/v1/","model":"gpt-4o","proxy_url":"http://p:1","velqo_email":"a@b"})",
         nullptr, [](Config& c) {
             c.BaseURL = "https://api.openai.com/v1/";
             c.Model = "gpt-4o";
             c.ProxyURL = "http://p:1";
             c.VelqoEmail = "a@b";
         }},
    };
    for (const auto& c : cases) {
        resetPathForTesting();
        write(defaultFile(), c.json);
        if (c.env) {
            setenv("DEEPSEEK_API_KEY", c.env, 1);
        } else {
            unsetenv("DEEPSEEK_API_KEY");
        }
        auto got = Load();
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        Config want = Default();
        c.expect(want);
        EXPECT_EQ(*got, want) << c.name;
        EXPECT_EQ(read(defaultFile()), c.json) << c.name << ": loading must not write";
    }
}

TEST_F(ConfigFile, BadFilesGiveErrorsNamingThePathAndAreLeftAlone) {
    struct Case {
        const char* name;
        std::string content;
        const char* mention;
    } cases[] = {
        {"malformed", "{\"max_words\": 4", "line 1"},
        {"empty file", "", "parse error"},
        {"fraction in integer", R"({"max_words": 2.5})", "\"max_words\": expected integer"},
        {"huge integer", R"({"max_words": 99999999999999999999})", "max_words"},
        {"text in boolean", R"({"typed_check": "yes"})", "\"typed_check\": expected boolean"},
        {"number in text", R"({"api_key": 5})", "\"api_key\": expected string"},
        {"not an object", "[1,2]", "expected a JSON object"},
        {"invalid utf-8", "{\"api_key\": \"\xff\"}", "UTF-8"},
        {"ten megabytes", std::string(10 << 20, ' ') + "{}", "too large"},
    };
    for (const auto& c : cases) {
        resetPathForTesting();
        write(defaultFile(), c.content);
        auto got = Load();
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().message().find(defaultFile().string()), std::string::npos)
            << c.name << ": " << got.error().message();
        EXPECT_NE(got.error().message().find(c.mention), std::string::npos)
            << c.name << ": " << got.error().message();
        EXPECT_EQ(read(defaultFile()), c.content) << c.name;
    }
}

TEST_F(ConfigFile, DirectoryOrUnreadableFileIsAnError) {
    fs::create_directories(defaultFile());
    auto got = Load();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(defaultFile().string()), std::string::npos);
    fs::remove(defaultFile());

    resetPathForTesting();
    write(defaultFile(), "{}");
    fs::permissions(defaultFile(), fs::perms::none);
    EXPECT_EQ(asUnprivileged([] {
                  auto r = Load();
                  return !r && r.error().message().find("Permission denied") != std::string::npos;
              }),
              0);
}

TEST_F(ConfigFile, FileBesideExecutableWinsAndSaveWritesBackThere) {
    write(exe / "config.json", R"({"model":"exe"})");
    write(cwd / "config.json", R"({"model":"cwd"})");
    write(defaultFile(), R"({"model":"home"})");
    auto cfg = Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Model, "exe");
    EXPECT_EQ(Path(), (exe / "config.json").string());

    cfg->Model = "saved";
    ASSERT_TRUE(Save(*cfg));
    EXPECT_NE(read(exe / "config.json").find("\"model\": \"saved\""), std::string::npos);
    EXPECT_EQ(read(cwd / "config.json"), R"({"model":"cwd"})");

    resetPathForTesting();
    fs::remove(exe / "config.json");
    EXPECT_EQ(Load()->Model, "cwd");
}

TEST_F(ConfigFile, RoundTripKeepsEveryFieldAndKeyOrder) {
    ASSERT_TRUE(Load());
    Config c = Default();
    c.APIKey = "sk-1";
    c.BaseURL = "https://api.deepseek.com/v1";
    c.Model = "deepseek-chat";
    c.ProxyURL = "http://127.0.0.1:8888";
    c.MaxWords = 12;
    c.ClipboardLangRatio = 0.75;
    c.ClipboardMonitor = true;
    c.TypedCheck = false;
    c.SelectionCheck = false;
    c.SelectDebounceMS = 1500;
    c.MinKnownRatio = -1;
    c.DisclaimerAccepted = true;
    c.VelqoEmail = "u@example.com";
    c.VelqoRefreshToken = "rt";
    c.VelqoDeviceID = std::string(32, 'a');
    ASSERT_TRUE(Save(c));
    resetPathForTesting();
    auto back = Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);

    std::string text = read(defaultFile());
    EXPECT_TRUE(text.starts_with("{\n  \"api_key\": \"sk-1\",\n  \"base_url\""));
    EXPECT_TRUE(text.ends_with("\"velqo_device_id\": \"" + std::string(32, 'a') + "\"\n}"));
    EXPECT_LT(text.find("\"disclaimer_accepted\": true"), text.find("\"velqo_email\""));
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileIntact) {
    ASSERT_TRUE(Load());
    std::string before = read(defaultFile());
    for (const auto& d : {root, home, defaultFile().parent_path()}) fs::permissions(d, fs::perms(0555));
    std::string file = defaultFile().string();
    EXPECT_EQ(asUnprivileged([&] {
                  Config c = Default();
                  c.APIKey = "new";
                  auto s = Save(c);
                  return !s && s.error().message().find(file) != std::string::npos;
              }),
              0);
    EXPECT_EQ(read(defaultFile()), before);
}

TEST_F(ConfigFile, SaveOverDirectoryFailsWithoutTouchingIt) {
    ASSERT_TRUE(Load());
    fs::remove(defaultFile());
    fs::create_directories(defaultFile() / "keep");
    auto s = Save(Default());
    ASSERT_FALSE(s);
    EXPECT_TRUE(fs::exists(defaultFile() / "keep"));
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : fs::directory_iterator(defaultFile().parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, SaveTightensPermissionsOfAnExistingFile) {
    write(defaultFile(), "{}");
    fs::permissions(defaultFile(), fs::perms(0644));
    ASSERT_TRUE(Load());
    ASSERT_TRUE(Save(Default()));
    EXPECT_EQ(mode(defaultFile()), 0600u);
}

TEST_F(ConfigFile, StoreSerialisesConcurrentChangeAndSave) {
    ASSERT_TRUE(Load());
    ConfigStore store(Default());
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ASSERT_TRUE(store.update([](Config& c) { c.MaxWords += 1; }));
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(store.snapshot().MaxWords, 40 + 100);
    resetPathForTesting();
    EXPECT_EQ(Load()->MaxWords, 140);
}

TEST(LogFilePath, FollowsHomeXdgAndTmpdirRules) {
    using mivra::platform::logFilePathFor;
    char tmpl[] = "/tmp/mivra-log-test-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    std::string home = (root / "h").string();
    EXPECT_EQ(logFilePathFor(home, "", "/x"), home + "/.local/state/mivra-grammar/MivraGrammar.log");
    EXPECT_TRUE(fs::is_directory(home + "/.local/state/mivra-grammar"));
    std::string xdg = (root / "state").string();
    EXPECT_EQ(logFilePathFor(home, xdg, ""), xdg + "/mivra-grammar/MivraGrammar.log");
    EXPECT_EQ(logFilePathFor(std::nullopt, "", ""), "/tmp/mivra-grammar.log");
    EXPECT_EQ(logFilePathFor(std::nullopt, "", "/var/tmp"), "/var/tmp/mivra-grammar.log");
    fs::remove_all(root);
}
