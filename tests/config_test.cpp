/*
 * Checks how settings are located, decoded, saved and shared by running the real functions against
 * throwaway directories, then comparing return values, file bytes and modes. The filesystem tests
 * share a fixture that redirects the executable, working and home directories into a fresh tree.
 * Load settles on a path that Path and Save go on using, so a test that wants the search repeated
 * calls resetPathForTesting first. Failures that depend on file modes run in a forked child that
 * gives up root. Most tests are tables whose name or input is added to the failure message, and
 * the last one covers the choice of log path.
 */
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

#include "base/log.hpp"
#include "platform/os.hpp"

#include <sys/wait.h>

using namespace mivra::config;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process without root's privilege to ignore file
// modes, so permission failures are real even when the suite runs as root.
// Returns the child's exit status (body's result: 0 for true).
int asUnprivileged(const std::function<bool()>& body) {
    // The child gets a copy of the parent's memory, so it sees the same test locations and
    // prepared files, but only its exit status comes back. An assertion failing inside `body`
    // would not fail the parent's test, which is why `body` reports through its bool.
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to go first: once setuid has dropped root, setgid would be refused. Status
        // 2 keeps a failed drop apart from a false result (1). A process that is not root keeps
        // its own ids.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        // _exit skips exit handlers and stdio flushing, so the child neither runs the test
        // program's cleanup nor prints output the parent had buffered.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 3 stands for that, so a crash can't pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// A private home, working directory and executable directory per test.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mivra-config-test-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal.
        root = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700. The child of asUnprivileged may run under
        // another user id and needs the search bit to reach anything below.
        fs::permissions(root, fs::perms(0755));
        home = root / "home";
        cwd = root / "cwd";
        exe = root / "bin";
        fs::create_directories(home);
        fs::create_directories(cwd);
        fs::create_directories(exe);
        setLocationsForTesting(Locations{exe.string(), cwd.string(), home.string()});
        resetPathForTesting();
        // A key set in the shell that runs the suite would otherwise leak into what Load returns.
        unsetenv("DEEPSEEK_API_KEY");
    }
    void TearDown() override {
        setLocationsForTesting(std::nullopt);
        resetPathForTesting();
        unsetenv("DEEPSEEK_API_KEY");
        // Tests leave folders at 0555, where entries can't be deleted without root's privilege.
        // The root gets its owner bits back first so that the walk below can enter it.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        // The iterator yields a directory before descending into it, so each one is opened up in
        // time for its own contents to be listed.
        for (auto& p : fs::recursive_directory_iterator(root)) {
            // The error is dropped on purpose: one entry whose mode can't be changed should not
            // end the cleanup with an exception.
            std::error_code ec;
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root);
    }

    // The location of last resort, used when neither the executable's directory nor the working
    // directory holds a config.json that counts as ours.
    fs::path defaultFile() const { return home / ".mivra-grammar" / "config.json"; }

    // Creates missing parents and truncates an existing file. Rewriting keeps the file's mode; a
    // new file gets its mode from the umask, so tests that care about the mode set it afterwards.
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next Load reads it.
        std::ofstream(p, std::ios::binary) << text;
    }
    // Returns the raw bytes, so comparisons also notice changes in whitespace. A file that can't
    // be opened reads as an empty string.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Permission bits only. stat follows links, so a link reports its target's mode, and the
    // zeroed struct makes a missing file read as 0.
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
    // Must be an ASSERT: with fewer rows, rows[8] below would index past the end.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].Name, "内置 LLM（Velqo）");
    EXPECT_TRUE(rows[0].BaseURL.ends_with("/v1"));
    EXPECT_EQ(rows[0].Models, std::vector<std::string>{"mivra-grammar"});
    EXPECT_EQ(rows[1].BaseURL, "https://api.deepseek.com/v1");
    EXPECT_EQ(rows[2].Name, "豆包 Ark");
    EXPECT_EQ(rows[8].BaseURL, "http://localhost:11434/v1");
    for (const auto& r : rows) {
        // FindProvider matches after dropping the slashes at the end of its argument, so a stored
        // URL ending in one could not be found.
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
    // The token only decides when the URL matches no row: row 1 with "tok" is not built in, an
    // unknown URL with "tok" is. The first row is built in even without a token.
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
    // The file can hold API keys and tokens, so it is created readable by its owner alone.
    EXPECT_EQ(mode(defaultFile()), 0600u);
    EXPECT_EQ(read(defaultFile()), encode(Default()));
}

TEST_F(ConfigFile, DecodingAppliesDefaultsFallbacksAndEnvironment) {
    struct Case {
        const char* name;
        std::string json;
        const char* env;
        // Each case edits a copy of Default() and the whole struct is compared, so an empty lambda
        // claims that no field differs from its default.
        std::function<void(Config&)> expect;  // changes from Default()
    } cases[] = {
        {"empty object", "{}", nullptr, [](Config&) {}},
        {"file key beats env", R"({"api_key":"sk-file"})", "sk-env",
         [](Config& c) { c.APIKey = "sk-file"; }},
        {"switch false stays false", R"({"typed_check":false,"clipboard_monitor":true})", nullptr,
         [](Config& c) {
             c.TypedCheck = false;
             c.ClipboardMonitor = true;
         }},
        {"zero integers and ratios fall back",
         R"({"max_words":0,"min_known_ratio":0,"debounce_ms":0})", nullptr, [](Config&) {}},
        {"negative values are kept", R"({"min_known_ratio":-1,"max_chars":-5})", nullptr,
         [](Config& c) {
             // Only zero falls back to the default; a negative number is a setting in its own
             // right and must survive decoding.
             c.MinKnownRatio = -1;
             c.MaxChars = -5;
         }},
        {"empty base url and model fall back", R"({"base_url":"","model":""})", nullptr,
         [](Config&) {}},
        {"unknown keys and nulls are ignored", R"({"colour":"red","max_words":null})", nullptr,
         [](Config&) {}},
        {"excluded apps are trimmed, blanks and repeats dropped",
         R"({"excluded_apps":[" gedit ","","Gedit","kitty","\u3000"]})", nullptr,
         [](Config& c) {
             c.ExcludedApps = {"gedit", "kitty"};
         }},
        {"integer accepted in a real field", R"({"min_lang_ratio":1})", nullptr,
         [](Config& c) { c.MinLangRatio = 1; }},
        {"values overwrite",
         R"({"base_url":"https://api.openai.com/v1/","model":"gpt-4o","proxy_url":"http://p:1","velqo_email":"a@b"})",
         nullptr,
         [](Config& c) {
             // The final slash stays in the stored value; it is ignored only when URLs are
             // compared.
             c.BaseURL = "https://api.openai.com/v1/";
             c.Model = "gpt-4o";
             c.ProxyURL = "http://p:1";
             c.VelqoEmail = "a@b";
         }},
    };
    for (const auto& c : cases) {
        // Every case starts a new search, as the first Load of a program run would.
        resetPathForTesting();
        write(defaultFile(), c.json);
        if (c.env) {
            setenv("DEEPSEEK_API_KEY", c.env, 1);
        } else {
            // Clears what an earlier case set, so the order of the rows doesn't matter.
            unsetenv("DEEPSEEK_API_KEY");
        }
        auto got = Load();
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        Config want = Default();
        c.expect(want);
        EXPECT_EQ(*got, want) << c.name;
        // Comparing bytes shows that defaults filled in memory are not written back to the user's
        // file.
        EXPECT_EQ(read(defaultFile()), c.json) << c.name << ": loading must not write";
    }
}

// The environment's key is a DeepSeek key: it goes to DeepSeek's own host
// over https and nowhere else, and the log says why it was left out.
TEST_F(ConfigFile, EnvironmentKeyOnlyForTheDeepSeekHost) {
    struct Case {
        std::string baseURL;  // empty: the key is absent (the default row)
        bool used;
    } cases[] = {
        {"", false},
        {"https://api.deepseek.com/v1", true},
        {"https://api.deepseek.com/v1/", true},
        {"https://API.DeepSeek.com/beta", true},
        {"https://api.deepseek.com:443/v1", true},
        {"http://api.deepseek.com/v1", false},  // the key would travel in the clear
        {"https://api.deepseek.com:8443/v1", false},
        {"https://api.deepseek.com.evil.example/v1", false},
        {"https://api.deepseek.com@127.0.0.1:9/v1", false},
        {"https://api.openai.com/v1", false},
        {"http://127.0.0.1:8080/v1", false},
        {"api.deepseek.com/v1", false},
    };
    setenv("DEEPSEEK_API_KEY", "sk-env-secret", 1);
    for (const auto& c : cases) {
        resetPathForTesting();
        write(defaultFile(), c.baseURL.empty() ? "{}" : R"({"base_url":")" + c.baseURL + R"("})");
        // A new capture per case holds only what this Load logs.
        mivra::base::OutputCapture out;
        auto got = Load();
        ASSERT_TRUE(got) << c.baseURL << ": " << got.error().message();
        EXPECT_EQ(got->APIKey, c.used ? "sk-env-secret" : "") << c.baseURL;
        // The notice has to appear exactly when the key is left out, so both a missing and a
        // needless message fail.
        EXPECT_EQ(out.contains("未使用环境变量 DEEPSEEK_API_KEY"), !c.used)
            << c.baseURL << out.text();
        EXPECT_FALSE(out.contains("sk-env-secret")) << "the key itself is never logged";
    }
    // Nothing to say when the variable is not set.
    unsetenv("DEEPSEEK_API_KEY");
    resetPathForTesting();
    write(defaultFile(), R"({"base_url":"https://api.openai.com/v1"})");
    mivra::base::OutputCapture out;
    ASSERT_TRUE(Load());
    EXPECT_EQ(out.text(), "");
}

TEST(Endpoints, HostSchemeAndPortOfABaseURL) {
    struct Case {
        const char* url;
        bool http;
        const char* host;  // DestinationHost
    } cases[] = {
        {"https://api.velqo.com/v1", true, "api.velqo.com"},
        {"http://localhost:11434/v1", true, "localhost:11434"},
        {"HTTPS://Api.OpenAI.com:443/v1", true, "api.openai.com"},
        {"http://[::1]:8080/v1", true, "[::1]:8080"},
        {"https://user:pw@host.example/v1", true, "host.example"},
        {"ftp://files.example/v1", false, "files.example"},
        {"api.deepseek.com/v1", false, "api.deepseek.com/v1"},
        {"https:///v1", false, "https:///v1"},
        {"http://host:99999/", false, "http://host:99999/"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHTTPURL(c.url), c.http) << c.url;
        EXPECT_EQ(DestinationHost(c.url), c.host) << c.url;
    }
    Config cfg = Default();
    cfg.BaseURL = "https://api.deepseek.com/v1/";
    cfg.ProxyURL = "socks5://127.0.0.1:1080";
    // The label comes from the matching provider row despite the final slash, and the proxy is
    // shown as host and port without its scheme.
    EXPECT_EQ(DescribeDestination(cfg), "api.deepseek.com（DeepSeek），经代理 127.0.0.1:1080");
    cfg.BaseURL = "http://127.0.0.1:5000/v1";
    cfg.ProxyURL.clear();
    EXPECT_EQ(DescribeDestination(cfg), "127.0.0.1:5000（自定义）");
    // The same unknown URL changes from custom to built in once a refresh token is present, the
    // rule IsBuiltin follows.
    cfg.VelqoRefreshToken = "r";
    EXPECT_EQ(DescribeDestination(cfg), "127.0.0.1:5000（内置 LLM（Velqo））");
}

// Type errors must name the key, and malformed text the line. The ten megabyte case is 10,485,760
// spaces followed by "{}", which is valid JSON, so only a size limit can reject it.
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
        {"one name for the list", R"({"excluded_apps": "gedit"})",
         "\"excluded_apps\": expected array of strings"},
        {"number in the list", R"({"excluded_apps": ["gedit", 3]})",
         "\"excluded_apps\": expected string"},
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
        // Load must not replace a broken file with defaults: the user's key may still be in it and
        // can be rescued by hand.
        EXPECT_EQ(read(defaultFile()), c.content) << c.name;
    }
}

TEST_F(ConfigFile, DirectoryOrUnreadableFileIsAnError) {
    fs::create_directories(defaultFile());
    auto got = Load();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(defaultFile().string()), std::string::npos);
    // The empty directory has to go before a regular file can take the same name.
    fs::remove(defaultFile());

    resetPathForTesting();
    write(defaultFile(), "{}");
    fs::permissions(defaultFile(), fs::perms::none);
    // Root reads a file of mode 0000 without trouble, so the refusal only shows in the child,
    // which inherits the redirected locations through fork.
    EXPECT_EQ(asUnprivileged([] {
                  auto r = Load();
                  return !r && r.error().message().find("Permission denied") != std::string::npos;
              }),
              0);
}

// The search order is executable directory, working directory, home. All three files exist with
// different models, so the model returned tells which one was read.
TEST_F(ConfigFile, FileBesideExecutableWinsAndSaveWritesBackThere) {
    write(exe / "config.json", R"({"model":"exe"})");
    write(cwd / "config.json", R"({"model":"cwd"})");
    write(defaultFile(), R"({"model":"home"})");
    auto cfg = Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Model, "exe");
    EXPECT_EQ(Path(), (exe / "config.json").string());

    cfg->Model = "saved";
    // Save has no path argument; it writes to the file Load chose.
    ASSERT_TRUE(Save(*cfg));
    EXPECT_NE(read(exe / "config.json").find("\"model\": \"saved\""), std::string::npos);
    EXPECT_EQ(read(cwd / "config.json"), R"({"model":"cwd"})");

    // Without the reset the path chosen earlier would still apply. With the first file gone, the
    // new search stops at the working directory and not at home.
    resetPathForTesting();
    fs::remove(exe / "config.json");
    EXPECT_EQ(Load()->Model, "cwd");
}

TEST_F(ConfigFile, RoundTripKeepsEveryFieldAndKeyOrder) {
    // Settles the path and creates the file before Save replaces it.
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
    c.ExcludedApps = {"gnome-terminal-server", "KeePassXC"};
    ASSERT_TRUE(Save(c));
    // Loading again makes the comparison run against what reached the disk.
    resetPathForTesting();
    auto back = Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);

    std::string text = read(defaultFile());
    // The text is checked as well as the values: keys keep a fixed order, indentation is two
    // spaces and no newline follows the closing brace.
    EXPECT_TRUE(text.starts_with("{\n  \"api_key\": \"sk-1\",\n  \"base_url\""));
    EXPECT_TRUE(text.ends_with("\"velqo_device_id\": \"" + std::string(32, 'a') +
                               "\",\n  \"excluded_apps\": [\n    \"gnome-terminal-server\",\n"
                               "    \"KeePassXC\"\n  ]\n}"))
        << text;
    EXPECT_LT(text.find("\"disclaimer_accepted\": true"), text.find("\"velqo_email\""));
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileIntact) {
    ASSERT_TRUE(Load());
    std::string before = read(defaultFile());
    // Mode 0555 still allows entering a folder but not creating or renaming in it. The file itself
    // is 0600 and belongs to whoever runs the suite, so a child that dropped from root can't write
    // it in place either.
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
    // The inner "keep" makes the directory non-empty, so its survival shows that Save didn't clear
    // the way by deleting.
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
    // The one entry is the directory named config.json itself.
    EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, SaveTightensPermissionsOfAnExistingFile) {
    write(defaultFile(), "{}");
    // Starts with a file others can read. Replacing it must bring the mode to 0600 instead of
    // copying the old one.
    fs::permissions(defaultFile(), fs::perms(0644));
    ASSERT_TRUE(Load());
    ASSERT_TRUE(Save(Default()));
    EXPECT_EQ(mode(defaultFile()), 0600u);
}

TEST_F(ConfigFile, StoreSerialisesConcurrentChangeAndSave) {
    ASSERT_TRUE(Load());
    // The store starts from Default(), whose MaxWords is 40. Four threads add 1 twenty-five times
    // each, so 140 is right only if no update reads a value that another is about to overwrite.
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
    // The file must agree with memory: if changing and saving were separate steps, an older value
    // could be written last and leave less than 140 on disk.
    EXPECT_EQ(Load()->MaxWords, 140);
}

namespace {

// Continues one character after each hit, so overlapping matches are counted too.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Tells the two ways of saving apart: a file written in place keeps its inode number, one renamed
// over the old name brings its own.
ino_t inode(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST_F(ConfigFile, StaleTemporaryFilesAreRemovedAtStartAndAfterAFailedSave) {
    const fs::path dir = defaultFile().parent_path();
    write(defaultFile(), "{}");
    // Sets the modification time back, by which the sweep judges age: 31 seconds is old enough to
    // remove, zero is not.
    auto age = [](const fs::path& p, std::chrono::seconds by) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - by);
    };
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool kept;
    } cases[] = {
        {".config.json.tmp-aB3xY9", std::chrono::hours(1), false},
        {".config.json.tmp-Zz0000", std::chrono::seconds(31), false},
        // A save in progress right now (another instance) is left alone.
        {".config.json.tmp-fresh1", std::chrono::seconds(0), true},
        // Not our pattern.
        {".config.json.tmp-toolong", std::chrono::hours(1), true},
        {".config.json.tmp-ab.c12", std::chrono::hours(1), true},
        {".other.json.tmp-aB3xY9", std::chrono::hours(1), true},
        {"config.json.tmp-aB3xY9", std::chrono::hours(1), true},
    };
    for (const auto& c : cases) {
        // Leftovers can contain a key, which is why they must not stay behind. The names to remove
        // have a leading dot and exactly six letters or digits at the end; "toolong" has seven and
        // "ab.c12" contains a dot.
        write(dir / c.name, "{\"api_key\":\"secret\"}");
        age(dir / c.name, c.age);
    }
    // Load alone does the sweep here; nothing has been saved yet.
    ASSERT_TRUE(Load());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;

    // A failed save sweeps too.
    write(dir / ".config.json.tmp-k1ll3d", "{\"api_key\":\"secret\"}");
    age(dir / ".config.json.tmp-k1ll3d", std::chrono::minutes(5));
    // A read-only file is a simple way to make Save fail. The leftover is five minutes old, well
    // past the age limit.
    fs::permissions(defaultFile(), fs::perms(0400));
    ASSERT_FALSE(Save(Default()));
    EXPECT_FALSE(fs::exists(dir / ".config.json.tmp-k1ll3d"));
}

TEST_F(ConfigFile, LinkedFileStaysALinkAndItsTargetIsReplaced) {
    // The relative link is resolved from the folder holding it, so "../../dotfiles" climbs from
    // .mivra-grammar through home to root. In the chain, defaultFile() leads to current.json,
    // which leads to config.json beside it.
    const fs::path dots = root / "dotfiles";
    struct Case {
        const char* name;
        std::function<void()> link;
    } cases[] = {
        {"relative link", [&] { fs::create_symlink("../../dotfiles/config.json", defaultFile()); }},
        {"absolute link", [&] { fs::create_symlink(dots / "config.json", defaultFile()); }},
        {"chain of links",
         [&] {
             fs::create_symlink("config.json", dots / "current.json");
             fs::create_symlink(dots / "current.json", defaultFile());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dots);
        // Removes the link of the previous case; creating a link where one exists would throw.
        fs::remove_all(defaultFile().parent_path());
        fs::create_directories(defaultFile().parent_path());
        write(dots / "config.json", R"({"model":"linked"})");
        c.link();
        resetPathForTesting();
        auto cfg = Load();
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->Model, "linked");
        cfg->Model = "saved";
        ASSERT_TRUE(Save(*cfg));
        // Renaming a new file over the link would turn it into a regular file and leave the target
        // with the old text, so Save has to resolve the whole chain first.
        EXPECT_TRUE(fs::is_symlink(defaultFile()));
        EXPECT_NE(read(dots / "config.json").find("\"model\": \"saved\""), std::string::npos);
        EXPECT_EQ(mode(dots / "config.json"), 0600u);
        // The replacement was made beside the target, not beside the link.
        for (const auto& d : {dots, defaultFile().parent_path()}) {
            for (auto& e : fs::directory_iterator(d)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
            }
        }
    }
}

TEST_F(ConfigFile, ReadOnlyFileIsReportedOnceAndLeftAsItIs) {
    write(defaultFile(), R"({"model":"mine"})");
    fs::permissions(defaultFile(), fs::perms(0400));
    ASSERT_TRUE(Load());
    // Starts after Load, so the captured text comes from the saves alone.
    mivra::base::OutputCapture out;
    Config c = Default();
    c.APIKey = "new";
    for (int i = 0; i < 3; ++i) {
        auto s = Save(c);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message().find("read-only"), std::string::npos) << s.error().message();
    }
    EXPECT_EQ(read(defaultFile()), R"({"model":"mine"})");
    EXPECT_EQ(mode(defaultFile()), 0400u);
    // Each of the three saves returns the error, but the log mentions it once, so repeated saves
    // don't fill the log.
    EXPECT_EQ(occurrences(out.text(), "read-only"), 1u) << out.text();
}

TEST_F(ConfigFile, ReadOnlyFolderWithWritableFileIsWrittenInPlace) {
    write(defaultFile(), R"({"model":"before","zz_later":1})");
    fs::permissions(defaultFile(), fs::perms(0640));
    const fs::path dir = defaultFile().parent_path();
    ASSERT_TRUE(Load());
    // Taken before the save, to compare with afterwards.
    const ino_t before = inode(defaultFile());
    // As the file's owner without root's privilege, so the folder really
    // refuses a new file.
    ASSERT_EQ(chown(defaultFile().c_str(), 65534, 65534), 0);
    fs::permissions(dir, fs::perms(0555));
    EXPECT_EQ(asUnprivileged([] {
                  Config c = Default();
                  c.Model = "after";
                  // The result's conversion to bool is requested explicitly because the lambda's
                  // return type is deduced from this expression.
                  return static_cast<bool>(Save(c));
              }),
              0);
    const std::string text = read(defaultFile());
    EXPECT_NE(text.find("\"model\": \"after\""), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\"zz_later\": 1\n}")) << text;
    // The same inode and the same 0640 mode show that the contents were rewritten in the existing
    // file; a replacement would have come out as 0600.
    EXPECT_EQ(inode(defaultFile()), before);
    EXPECT_EQ(mode(defaultFile()), 0640u);
    resetPathForTesting();
    EXPECT_EQ(Load()->Model, "after");
}

TEST_F(ConfigFile, UnknownKeysAreKeptAfterOursInTheirOrder) {
    write(defaultFile(), R"({"zeta":[1,2],"model":"m1","future":{"a":"b"},"api_key":"k"})");
    auto cfg = Load();
    ASSERT_TRUE(cfg);
    cfg->Model = "m2";
    ASSERT_TRUE(Save(*cfg));
    const std::string text = read(defaultFile());
    EXPECT_TRUE(text.starts_with("{\n  \"api_key\": \"k\",\n  \"base_url\"")) << text;
    const auto device = text.find("\"velqo_device_id\"");
    const auto zeta = text.find("\"zeta\": [");
    const auto future = text.find("\"future\": {");
    ASSERT_NE(zeta, std::string::npos) << text;
    ASSERT_NE(future, std::string::npos) << text;
    // The expected order is velqo_device_id, excluded_apps, zeta, future: our keys in their fixed
    // order, then foreign ones as they stood in the file, although zeta came first there.
    EXPECT_LT(device, text.find("\"excluded_apps\": []"));
    EXPECT_LT(text.find("\"excluded_apps\""), zeta) << "a key of ours, not a foreign one";
    EXPECT_LT(zeta, future);
    // Our keys must not also be carried over as unknown ones, or the old "m1" would appear beside
    // "m2".
    EXPECT_EQ(occurrences(text, "\"model\""), 1u);
    EXPECT_NE(text.find("\"model\": \"m2\""), std::string::npos);
    // Saved again, still there once.
    ASSERT_TRUE(Save(*cfg));
    // Saving again must give identical bytes, otherwise the file would change or grow with every
    // save.
    EXPECT_EQ(read(defaultFile()), text);
}

// At the default path a list or broken JSON is an error; in the other two places the same content
// only means the file belongs to someone else, so the search moves on and leaves it alone.
TEST_F(ConfigFile, AForeignConfigJsonIsNotAdopted) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"another program's settings", R"({"name":"my-project","version":"1.0.0"})"},
        {"empty object", "{}"},
        {"a list", "[1, 2]"},
        {"not JSON", "name = my-project\n"},
    };
    for (const auto& where : {cwd, exe}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + where.string());
            // Removes the file the previous round saved, so that its existence at the end of this
            // round proves something.
            fs::remove_all(home / ".mivra-grammar");
            write(where / "config.json", c.content);
            resetPathForTesting();
            auto cfg = Load();
            ASSERT_TRUE(cfg) << cfg.error().message();
            EXPECT_EQ(Path(), defaultFile().string());
            ASSERT_TRUE(Save(*cfg));
            EXPECT_EQ(read(where / "config.json"), c.content);
            EXPECT_TRUE(fs::exists(defaultFile()));
            fs::remove(where / "config.json");
        }
    }
    // One of our keys is enough to be ours.
    write(cwd / "config.json", R"({"name":"x","typed_check":false})");
    resetPathForTesting();
    auto cfg = Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(Path(), (cwd / "config.json").string());
    // The value shows that the file was really read, not only chosen as the path.
    EXPECT_FALSE(cfg->TypedCheck);
}

TEST(LogFilePath, FollowsHomeXdgAndTmpdirRules) {
    using mivra::platform::logFilePathFor;
    char tmpl[] = "/tmp/mivra-log-test-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    std::string home = (root / "h").string();
    // The arguments are home, state directory and temporary directory. An empty state directory
    // counts as unset, so the home-based path wins over "/x". The call also creates the folder.
    EXPECT_EQ(logFilePathFor(home, "", "/x"), home + "/.local/state/mivra-grammar/MivraGrammar.log");
    EXPECT_TRUE(fs::is_directory(home + "/.local/state/mivra-grammar"));
    // The folder is the user's alone, also one an older version left open.
    auto dirMode = [](const std::string& d) {
        struct stat st{};
        stat(d.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(dirMode(home + "/.local/state/mivra-grammar"), 0700u);
    fs::permissions(home + "/.local/state/mivra-grammar", fs::perms(0755));
    // Called only for its effect on the existing folder, which must go from 0755 back to 0700.
    logFilePathFor(home, "", "/x");
    EXPECT_EQ(dirMode(home + "/.local/state/mivra-grammar"), 0700u);
    std::string xdg = (root / "state").string();
    // A state directory takes precedence over home.
    EXPECT_EQ(logFilePathFor(home, xdg, ""), xdg + "/mivra-grammar/MivraGrammar.log");
    // With neither a home nor a state directory, the log goes to the temporary directory, and an
    // empty one of those means /tmp.
    EXPECT_EQ(logFilePathFor(std::nullopt, "", ""), "/tmp/mivra-grammar.log");
    EXPECT_EQ(logFilePathFor(std::nullopt, "", "/var/tmp"), "/var/tmp/mivra-grammar.log");
    fs::remove_all(root);
}
