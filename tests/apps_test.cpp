// The agent in the applications people write in: Firefox and Chromium
// (<textarea>, <input>, a contenteditable editor, a role="textbox" editor
// made of paragraphs as CKEditor 5 builds it, a password field on a page
// served from 127.0.0.1), LibreOffice Writer and Calc (a cell's own editor,
// in front of a grid too large to walk), gedit, FeatherPad (Qt 5), GNOME Text
// Editor (GTK 4: no focus reports, character boxes in window coordinates
// only) and Thunderbird's compose window (a sentence on a line begun just
// before it).
// Each application starts once per process on a private desktop and serves
// all of its cases; each case gets a fresh agent with its own home, log and
// request log. Text before the sentence holds an emoji and CJK, so offset
// units that differ between toolkits show up as edits in the wrong place.
//
// What every case checks: one request per typed sentence or held selection
// (and none after Apply), the field read back over AT-SPI is the text before
// with only the sentence corrected, one undo restores the original, a bold
// word stays bold, and the clipboard holds what it held before Apply.
//
// ctest runs one application per process (see tests/CMakeLists.txt).
// On failure: the agent's log and the provider's requests on stderr, a
// screenshot under artifacts/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/agent_harness.hpp"
#include "desktop/atspi_reader.hpp"
#include "desktop/process.hpp"
#include "desktop/session.hpp"

using namespace mivra::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sentences the demo provider knows.
const std::string kTyped = "She go to school every days.";
const std::string kTypedFixed = "She goes to school every day.";
const std::string kHeld = "He don't like coffee.";
const std::string kHeldFixed = "He doesn't like coffee.";
const std::string kSecret = "I has a apple.";

// Before every sentence: an emoji (two UTF-16 units) and CJK, 8 characters
// the arrow keys step over one by one.
const std::string kPrefix = "🙂 你好，世界。";
const int kPrefixSteps = 8;
const std::string kBold = "世界";
const std::string kClipboardMark = "the user's clipboard, kept through Apply";

enum class Kind { Firefox, Chromium, Writer, Calc, Gedit, FeatherPad, TextEditor, Thunderbird };

struct AppDesc {
    std::string id;
    std::string busName;  // the application's name on the accessibility bus
    std::string window;   // its window's title, as an xdotool pattern
    bool web = false;
};

const std::map<Kind, AppDesc> kApps = {
    {Kind::Firefox, {"firefox", "Firefox", "mivra apps page", true}},
    {Kind::Chromium, {"chromium", "Chromium", "mivra apps page", true}},
    {Kind::Writer, {"writer", "soffice", "LibreOffice", false}},
    {Kind::Calc, {"calc", "soffice", "LibreOffice Calc", false}},
    {Kind::Gedit, {"gedit", "gedit", "doc\\.txt", false}},
    {Kind::FeatherPad, {"featherpad", "FeatherPad", "doc\\.txt", false}},
    {Kind::TextEditor, {"texteditor", "gnome-text-editor", "doc\\.txt", false}},
    {Kind::Thunderbird, {"thunderbird", "Thunderbird", "^Write: ", false}},
};

// How a case finds its field: by accessible name (the page's aria-label) or
// by a piece of the text it holds.
struct Locator {
    std::string name;
    std::string holds;
};

struct FieldCase {
    Kind app;
    std::string field;
    Locator typed;      // the field the sentence is typed at the end of
    Locator held;       // the field whose first of two copies of kHeld gets selected
    bool bold = false;  // the field shows kBold in bold
    // Typed right before the sentence, without a pause; a line feed is the
    // Return key, which starts a new paragraph (read back as a line feed).
    std::string lead{};
};

std::string caseName(const FieldCase& c) { return kApps.at(c.app).id + "_" + c.field; }
void PrintTo(const FieldCase& c, std::ostream* os) { *os << caseName(c); }

const std::vector<FieldCase> kCases = {
    {Kind::Firefox, "textarea", {"typed textarea", ""}, {"held textarea", ""}},
    {Kind::Firefox, "input", {"typed input", ""}, {"held input", ""}},
    {Kind::Firefox, "contenteditable", {"typed editor", ""}, {"held editor", ""}, true},
    {Kind::Firefox, "textbox", {"typed textbox", ""}, {"held textbox", ""}, true},
    {Kind::Chromium, "textarea", {"typed textarea", ""}, {"held textarea", ""}},
    {Kind::Chromium, "input", {"typed input", ""}, {"held input", ""}},
    {Kind::Chromium, "contenteditable", {"typed editor", ""}, {"held editor", ""}, true},
    {Kind::Chromium, "textbox", {"typed textbox", ""}, {"held textbox", ""}, true},
    // The last paragraph takes the typed sentence, the first the selection.
    {Kind::Writer, "paragraph", {"", "中文"}, {"", "coffee"}, true},
    {Kind::Gedit, "document", {"", "coffee"}, {"", "coffee"}},
    {Kind::FeatherPad, "document", {"", "coffee"}, {"", "coffee"}},
    {Kind::TextEditor, "document", {"", "coffee"}, {"", "coffee"}},
    // The sentence goes on a new line: a paragraph that did not exist a
    // moment before it was typed.
    {Kind::Thunderbird, "body", {"Message body", ""}, {"Message body", ""}, true, "Hello there.\n"},
};

// The held fields end in Chinese, as the documents do: a field whose text
// ends in an English sentence is judged by the typed trigger as soon as it
// takes the focus, and that request would race the held selection.
const std::string kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>mivra apps page</title>
<style>textarea, input, div { display: block; margin: 6px; width: 700px; font: 16px sans-serif; }
div { border: 1px solid #888; min-height: 24px; } div p { margin: 0; }</style></head>
<body>
<textarea aria-label="typed textarea" rows="3">🙂 你好，世界。</textarea>
<input aria-label="typed input" value="🙂 你好，世界。">
<div aria-label="typed editor" contenteditable="true">🙂 你好，<b>世界</b>。</div>
<textarea aria-label="held textarea" rows="3">🙂 你好，世界。He don't like coffee. He don't like coffee. 再见。</textarea>
<input aria-label="held input" value="🙂 你好，世界。He don't like coffee. He don't like coffee. 再见。">
<div aria-label="held editor" contenteditable="true">🙂 你好，<b>世界</b>。He don't like coffee. He don't like coffee. 再见。</div>
<div role="textbox" contenteditable="true" aria-label="typed textbox"><p>🙂 你好，<b>世界</b>。</p></div>
<div role="textbox" contenteditable="true" aria-label="held textbox"><p>🙂 你好，<b>世界</b>。He don't like coffee. He don't like coffee. 再见。</p><p>中文。</p></div>
<input aria-label="password" type="password">
</body></html>
)";

const std::string kPlainDocument =
    "🙂 你好，世界。He don't like coffee. He don't like coffee.\n🙂 中文。";

const std::string kWriterDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="B" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style></office:automatic-styles>
<office:body><office:text>
<text:p>🙂 你好，<text:span text:style-name="B">世界</text:span>。He don't like coffee. He don't like coffee.</text:p>
<text:p>中文：🙂 你好，<text:span text:style-name="B">世界</text:span>。</text:p>
</office:text></office:body></office:document>
)";

// A spreadsheet whose first cell holds the prefix: the sentence is typed
// after it in the cell's own editor.
const std::string kCalcDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles><style:style style:name="B" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style></office:automatic-styles>
<office:body><office:spreadsheet><table:table table:name="Sheet1">
<table:table-column table:number-columns-repeated="2"/>
<table:table-row><table:table-cell office:value-type="string"><text:p>🙂 你好，<text:span text:style-name="B">世界</text:span>。</text:p></table:table-cell><table:table-cell/></table:table-row>
</table:table></office:spreadsheet></office:body></office:document>
)";

// A compose window's body as Thunderbird loads it from a file: one
// paragraph, as the held fields elsewhere (it ends in Chinese).
const std::string kMailBody = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p>🙂 你好，<b>世界</b>。He don't like coffee. He don't like coffee. 再见。</p></body></html>
)";

// Thunderbird without network or first-run screens: -compose needs a
// default account, here a POP3 one on a dead loopback port.
const char* const kThunderbirdPrefs = R"(
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.socks", "127.0.0.1");
user_pref("network.proxy.socks_port", 9);
user_pref("network.proxy.no_proxies_on", "");
user_pref("network.proxy.allow_hijacking_localhost", true);
user_pref("offline.startup_state", 2);
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.provider.enabled", false);
user_pref("mail.rights.override", true);
user_pref("mail.rights.version", 1);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("mailnews.database.global.indexer.enabled", false);
user_pref("mail.inappnotifications.enabled", false);
user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account2");
user_pref("mail.accountmanager.localfoldersserver", "server1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.userName", "nobody");
user_pref("mail.server.server1.name", "Local Folders");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.account.account2.identities", "id1");
user_pref("mail.server.server2.type", "pop3");
user_pref("mail.server.server2.hostname", "127.0.0.1");
user_pref("mail.server.server2.port", 9);
user_pref("mail.server.server2.userName", "test");
user_pref("mail.server.server2.name", "Test");
user_pref("mail.server.server2.login_at_startup", false);
user_pref("mail.server.server2.check_new_mail", false);
user_pref("mail.server.server2.download_on_biff", false);
user_pref("mail.identity.id1.fullName", "Test User");
user_pref("mail.identity.id1.useremail", "test@example.invalid");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.hostname", "127.0.0.1");
user_pref("mail.smtpserver.smtp1.port", 9);
)";

void key(const std::string& keys, int repeat = 1) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "30"};
    if (repeat > 1) {
        argv.insert(argv.begin() + 2, {"--repeat", std::to_string(repeat)});
    }
    argv.push_back(keys);
    run(argv, 60s);
}

// The applications, the page server and the provider, shared by all cases of
// one process and stopped once at its end.
class Apps : public ::testing::Environment {
  public:
    static Apps& get() {
        static Apps* apps = [] {
            auto* a = new Apps;
            ::testing::AddGlobalTestEnvironment(a);  // gtest owns and tears it down
            return a;
        }();
        return *apps;
    }
    static inline Apps& registered = get();

    void TearDown() override {
        app_.stop();
        server_.stop();
        provider_.stop();
        session_.stop();
        if (!work_.empty()) fs::remove_all(work_);
    }

    // Starts the desktop on first use and `kind` unless it already runs
    // (another application is closed first). Returns a reason on failure.
    std::string ensure(Kind kind) {
        if (running_ == kind && app_.running() && !dirty_) return {};
        app_.stop();
        running_.reset();
        dirty_ = false;
        // A document killed while open leaves its lock behind, and Writer
        // would then ask whether to open it read-only.
        if (!work_.empty()) {
            fs::remove(work_ / ".~lock.doc.fodt#");
            fs::remove(work_ / ".~lock.sheet.fods#");
        }
        if (work_.empty()) {
            if (auto e = prepare(); !e.empty()) return e;
        }
        const bool qt = kind == Kind::FeatherPad;
        if (!desktopUp_) {
            if (!session_.startWithoutAccessibility()) return session_.error();
            // Qt 5.15 registers with the accessibility bus reliably only when
            // the bus appears after the editor started.
            if (qt) {
                if (auto e = launch(kind); !e.empty()) return e;
                std::this_thread::sleep_for(2s);
            }
            if (!session_.startAccessibility() || !session_.enableAccessibility())
                return session_.error();
            axInit();
            desktopUp_ = true;
            if (!qt) {
                if (auto e = launch(kind); !e.empty()) return e;
            }
        } else if (auto e = launch(kind); !e.empty()) {
            return e;
        }
        // Ready once the application shows its fields over AT-SPI.
        const AppDesc& desc = kApps.at(kind);
        if (!waitFor([&] { return ready(kind); }, 120s))
            return desc.id + " did not show its fields over AT-SPI";
        running_ = kind;
        std::this_thread::sleep_for(1s);
        return {};
    }

    AxObject field(const AppDesc& desc, const Locator& where) {
        AxObject app = axApplication(desc.busName);
        if (!app) return {};
        return axFind(app, [&](const AxInfo& i) {
            if (!i.editable || !i.text) return false;
            if (!where.name.empty()) return i.name == where.name;
            // The innermost object holding the text: the paragraph, not
            // the document around it.
            return i.role != "document text" && i.text->find(where.holds) != std::string::npos;
        });
    }

    // The spreadsheet's grid.
    AxObject grid() {
        return axFind(axApplication(kApps.at(Kind::Calc).busName),
                      [](const AxInfo& i) { return i.role == "table"; });
    }

    // A failed case may leave a document in any state (one undo too many
    // can empty it): the next case starts the application afresh.
    void markDirty() { dirty_ = true; }

    DemoProvider& provider() { return provider_; }
    const fs::path& work() const { return work_; }

  private:
    bool ready(Kind kind) {
        const AppDesc& desc = kApps.at(kind);
        switch (kind) {
            case Kind::Firefox:
            case Kind::Chromium:
                return bool(field(desc, {"password", ""}));
            case Kind::Calc:
                // The document loaded: its first cell holds the prefix.
                return axText(axTableCell(grid(), 0, 0)).value_or("").find("你好") !=
                       std::string::npos;
            case Kind::Thunderbird:
                return bool(field(desc, {"Message body", ""}));
            default:
                return bool(field(desc, {"", "coffee"}));
        }
    }

    std::string prepare() {
        work_ = fs::temp_directory_path() / ("mivra-apps-" + std::to_string(getpid()));
        fs::remove_all(work_);
        for (const char* d : {"site", "home", "config", "cache", "data", "state", "run"})
            fs::create_directories(work_ / d);
        fs::permissions(work_ / "run", fs::perms::owner_all);
        std::ofstream(work_ / "site" / "page.html") << kPage;
        std::ofstream(work_ / "doc.txt") << kPlainDocument;
        std::ofstream(work_ / "doc.fodt") << kWriterDocument;
        std::ofstream(work_ / "sheet.fods") << kCalcDocument;
        std::ofstream(work_ / "body.html") << kMailBody;
        std::string error;
        if (!provider_.start(work_ / "requests.jsonl", error)) return error;
        SpawnOptions so;
        so.pipeStdout = true;
        const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        if (!server_.start({python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                            "--directory", (work_ / "site").string()},
                           so))
            return "page server: " + server_.error();
        std::string line;
        if (!server_.readLine(line, 20s)) return "the page server did not start";
        // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
        const auto at = line.find("port ");
        if (at == std::string::npos) return "page server said: " + line;
        pageURL_ =
            "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 5))) + "/page.html";
        return {};
    }

    std::string launch(Kind kind) {
        // Every application gets a throw-away home: no first-run state, no
        // user settings, nothing of the user's touched.
        SpawnOptions o;
        o.extraEnv = {"HOME=" + (work_ / "home").string(),
                      "XDG_CONFIG_HOME=" + (work_ / "config").string(),
                      "XDG_CACHE_HOME=" + (work_ / "cache").string(),
                      "XDG_DATA_HOME=" + (work_ / "data").string(),
                      "XDG_STATE_HOME=" + (work_ / "state").string(),
                      "XDG_RUNTIME_DIR=" + (work_ / "run").string(),
                      "NO_AT_BRIDGE=0"};
        std::vector<std::string> argv;
        switch (kind) {
            case Kind::Firefox: {
                const fs::path profile = work_ / "firefox";
                fs::create_directories(profile);
                // No first-run pages, and no traffic beyond loopback: every
                // other address goes to a proxy that is not there.
                std::ofstream(profile / "user.js") << R"(
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("startup.homepage_welcome_url", "");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.search.update", false);
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.no_proxies_on", "127.0.0.1");
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("signon.rememberSignons", false);
)";
                argv = {
                    "firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                    "--width",     "1000",        "--height",       "700",       pageURL_};
                o.extraEnv.push_back("GNOME_ACCESSIBILITY=1");
                o.extraEnv.push_back("MOZ_CRASHREPORTER_DISABLE=1");
                break;
            }
            case Kind::Chromium:
                argv = {"chromium", "--user-data-dir=" + (work_ / "chromium").string(),
                        "--no-first-run", "--no-default-browser-check",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--disable-gpu", "--password-store=basic",
                        "--disable-features=Translate,MediaRouter",
                        // Loopback bypasses the proxy; everything else hits a dead port.
                        "--proxy-server=127.0.0.1:9", "--force-renderer-accessibility",
                        "--window-position=0,0", "--window-size=1000,700", pageURL_};
                // Its sandbox refuses to run as root and, without the
                // recommended chromium-sandbox helper, on machines without
                // user namespaces; the page is our own loopback page.
                argv.insert(argv.begin() + 1, "--no-sandbox");
                break;
            case Kind::Writer:
                argv = {"soffice",
                        "--writer",
                        "--norestore",
                        "--nologo",
                        "--nolockcheck",
                        "--nodefault",
                        "-env:UserInstallation=file://" + (work_ / "lo").string(),
                        (work_ / "doc.fodt").string()};
                o.extraEnv.push_back("SAL_USE_VCLPLUGIN=gtk3");
                break;
            case Kind::Calc:
                argv = {"soffice",
                        "--calc",
                        "--norestore",
                        "--nologo",
                        "--nolockcheck",
                        "--nodefault",
                        "-env:UserInstallation=file://" + (work_ / "lo").string(),
                        (work_ / "sheet.fods").string()};
                o.extraEnv.push_back("SAL_USE_VCLPLUGIN=gtk3");
                break;
            case Kind::Gedit:
                argv = {"gedit", "--standalone", (work_ / "doc.txt").string()};
                break;
            case Kind::TextEditor:
                // It brings back the last session's unsaved drafts: each
                // start begins without one, with doc.txt alone.
                for (const char* d : {"data", "state"}) {
                    fs::remove_all(work_ / d / "org.gnome.TextEditor");
                    fs::remove_all(work_ / d / "gnome-text-editor");
                }
                argv = {"gnome-text-editor", "--standalone", (work_ / "doc.txt").string()};
                break;
            case Kind::Thunderbird: {
                // A new profile each start: no drafts, no session, no lock.
                const fs::path profile = work_ / ("thunderbird-" + std::to_string(++launches_));
                fs::create_directories(profile);
                std::ofstream(profile / "user.js") << kThunderbirdPrefs;
                argv = {"thunderbird",
                        "--no-remote",
                        "--profile",
                        profile.string(),
                        "-compose",
                        "to=a@example.invalid,subject=Probe,format=html,message=" +
                            (work_ / "body.html").string()};
                o.extraEnv.push_back("GNOME_ACCESSIBILITY=1");
                o.extraEnv.push_back("MOZ_CRASHREPORTER_DISABLE=1");
                break;
            }
            case Kind::FeatherPad:
                argv = {"featherpad", "--standalone", (work_ / "doc.txt").string()};
                o.extraEnv.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
                o.extraEnv.push_back("QT_ACCESSIBILITY=1");
                break;
        }
        if (!app_.start(argv, o)) return argv[0] + ": " + app_.error();
        return {};
    }

    DesktopSession session_;
    bool desktopUp_ = false;
    DemoProvider provider_;
    Process server_, app_;
    std::optional<Kind> running_;
    bool dirty_ = false;
    int launches_ = 0;
    fs::path work_;
    std::string pageURL_;
};

// Offers `text` on the clipboard the way a copying application does, for as
// long as nobody else takes it.
class ClipboardOwner {
  public:
    bool offer(const fs::path& dir, const std::string& text) {
        const fs::path file = dir / "clipboard.txt";
        std::ofstream(file) << text;
        if (!proc_.start({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()}))
            return false;
        return waitFor([&] { return read() == text; }, 5s);
    }
    static std::optional<std::string> read() {
        return capture("timeout 5 xclip -o -selection clipboard");
    }
    ~ClipboardOwner() { proc_.stop(); }

  private:
    Process proc_;
};

// What every case in a real application shares: the application, a fresh
// agent, the field, the bubble and the clipboard.
class InApp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startApplication());
        ASSERT_NO_FATAL_FAILURE(startAgent());
    }

    void startApplication() {
        desc_ = &kApps.at(app());
        Apps& apps = Apps::get();
        const std::string error = apps.ensure(app());
        ASSERT_TRUE(error.empty()) << error;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(info->test_suite_name()) + "." + info->name();
        for (auto& c : name_)
            if (c == '/') c = '-';
        dir_ = apps.work() / ("case-" + std::to_string(++counter_));
        apps.provider().clearLog();
    }

    void startAgent(bool pollReading = false) {
        std::string agentError;
        // Pauses longer than the defaults: xdotool's keystrokes come late on
        // a loaded machine, and a half-typed sentence or a half-extended
        // selection must not count as finished.
        AgentOptions options{.typed = true,
                             .selection = true,
                             .typedDebounceMs = 1200,
                             .selectDebounceMs = 1500,
                             .pollReading = pollReading};
        ASSERT_TRUE(agent_.start(dir_, Apps::get().provider().url(), options, agentError))
            << agentError;
    }

    virtual Kind app() const = 0;

    void TearDown() override {
        if (HasFailure()) {
            screenshot("apps-" + name_ + ".png");
            std::cerr << "---- agent log (" << name_ << ") ----\n"
                      << agent_.log() << "---- provider requests ----\n"
                      << Apps::get().provider().rawLog() << "----\n";
            // Web cases each have fields of their own; documents are shared.
            if (!desc_->web) Apps::get().markDirty();
        }
        afterCase();
        agent_.stop();
        // Whatever the case left selected or pending in the application must
        // not leak into the next one.
        key("Escape");
    }

    AxObject locate(const Locator& where) {
        AxObject found;
        waitFor([&] { return bool(found = Apps::get().field(*desc_, where)); }, 30s);
        return found;
    }

    // What the field shows, its paragraphs included where it is made of them.
    std::string text(const AxObject& o) { return axContent(o).value_or("<unreadable>"); }

    // Keyboard focus to the application's window and the field.
    void focus(const AxObject& o) {
        if (auto w = findWindow(desc_->window)) run({"xdotool", "windowfocus", *w});
        std::this_thread::sleep_for(300ms);
        axGrabFocus(o);
        waitFor([&] { return axFocused(o); }, 3s);
    }

    std::vector<std::string> requests() { return Apps::get().provider().requests(); }

    void applyFromBubble(const std::string& corrected) {
        const auto bubble = agent_.waitForBubble(corrected, 20s);
        ASSERT_TRUE(bubble) << "no bubble showing \"" << corrected << "\"";
        const auto [x, y] = applyRow0(*bubble);
        clickAt(x, y);
    }

    // The bubble may cover the field, never the sentence it is about: its
    // first and last characters, where the application says they are.
    void expectBubbleBesideTheSentence(const AxObject& o) {
        const auto bubble = agent_.waitForBubble(kTypedFixed, 20s);
        ASSERT_TRUE(bubble) << "no bubble showing \"" << kTypedFixed << "\"";
        const AxObject holder = axTextHolder(o, kTyped);
        const auto range = axFindRange(holder, kTyped);
        ASSERT_TRUE(range) << "the typed sentence is not in " << text(o);
        for (const int offset : {range->first, range->second - 1}) {
            const auto c = axCharacterBox(holder, offset);
            // Every application here gives them; without one the check
            // below would pass for nothing.
            ASSERT_TRUE(c) << "no box for the character at " << offset;
            const int cx = c->x + c->width / 2, cy = c->y + c->height / 2;
            EXPECT_FALSE(cx >= bubble->x && cx < bubble->x + bubble->width && cy >= bubble->y &&
                         cy < bubble->y + bubble->height)
                << "the bubble (" << bubble->x << "," << bubble->y << " " << bubble->width << "x"
                << bubble->height << ") covers the character at " << offset << " (" << c->x << ","
                << c->y << ")";
        }
    }

    void expectBoldKept(const AxObject& o, bool bold) {
        if (!bold) return;
        const AxObject holder = axTextHolder(o, kBold);
        const auto range = axFindRange(holder, kBold);
        ASSERT_TRUE(range) << "\"" << kBold << "\" not found in " << text(o);
        const std::string weight = axAttributeAt(holder, range->first, "weight").value_or("");
        EXPECT_GE(weight.empty() ? 0 : std::stoi(weight), 600)
            << "\"" << kBold << "\" lost its bold (weight " << weight << ")";
    }

    void expectClipboardKept() {
        EXPECT_TRUE(waitFor([] { return ClipboardOwner::read() == kClipboardMark; }, 5s))
            << "the clipboard holds \"" << ClipboardOwner::read().value_or("<nothing>")
            << "\" instead of what the user had copied";
    }

    virtual void afterCase() {}

    const AppDesc* desc_ = nullptr;
    AgentRun agent_;
    fs::path dir_;
    std::string name_;
    static inline int counter_ = 0;
};

class AppCase : public InApp, public ::testing::WithParamInterface<FieldCase> {
  protected:
    Kind app() const override { return GetParam().app; }
    void expectBoldKept(const AxObject& o) { InApp::expectBoldKept(o, GetParam().bold); }
};

TEST_P(AppCase, TypedSentenceIsCorrectedInPlaceOnceAndUndoneByOneUndo) {
    const AxObject f = locate(GetParam().typed);
    ASSERT_TRUE(f) << "field not found";
    focus(f);
    key("ctrl+End");
    // Let the agent take the focused field and its text before typing.
    std::this_thread::sleep_for(1500ms);
    const std::string before = text(f);
    ASSERT_NE(before.find("你好"), std::string::npos) << before;
    const std::string& lead = GetParam().lead;
    for (std::size_t at = 0; at < lead.size();) {
        const std::size_t end = std::min(lead.find('\n', at), lead.size());
        if (end > at) {
            ASSERT_EQ(run({"xdotool", "type", "--delay", "60", lead.substr(at, end - at)}, 60s), 0);
        }
        if (end < lead.size()) key("Return");
        at = end + 1;
    }
    ASSERT_EQ(run({"xdotool", "type", "--delay", "60", kTyped}, 60s), 0);
    const std::string typed = before + lead + kTyped;
    ASSERT_TRUE(waitFor([&] { return text(f) == typed; }, 15s))
        << "the typing did not land at the end of the field: " << text(f);

    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& r : requests())
                if (r == kTyped) return true;
            return false;
        },
        20s))
        << "no request for the typed sentence";
    expectBubbleBesideTheSentence(f);
    ClipboardOwner clipboard;
    ASSERT_TRUE(clipboard.offer(dir_, kClipboardMark)) << "could not set the clipboard";
    ASSERT_NO_FATAL_FAILURE(applyFromBubble(kTypedFixed));

    EXPECT_TRUE(waitFor([&] { return text(f) == before + lead + kTypedFixed; }, 10s))
        << "after Apply the field holds:\n  " << text(f) << "\nexpected:\n  "
        << before + lead + kTypedFixed;
    expectBoldKept(f);
    expectClipboardKept();
    // Over twice the typed-sentence pause: an echo of the applied text
    // would have been sent by now.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(requests(), std::vector<std::string>{kTyped})
        << "one typed sentence must make exactly one request";

    if (auto w = findWindow(desc_->window)) run({"xdotool", "windowfocus", *w});
    std::this_thread::sleep_for(300ms);
    key("ctrl+z");
    ASSERT_TRUE(waitFor([&] { return text(f) == typed; }, 6s))
        << "one undo after Apply left:\n  " << text(f) << "\nexpected:\n  " << typed;

    // The next case's fresh agent would take a finished English sentence at
    // the end of a document it sees for the first time as just typed: take
    // the typing back out of the shared document.
    key("ctrl+End");
    key("BackSpace", int(lead.size() + kTyped.size()));
    if (!waitFor([&] { return text(f) == before; }, 6s)) Apps::get().markDirty();
}

TEST_P(AppCase, HeldSelectionIsSentOnceAndOnlyItsCopyIsCorrected) {
    const AxObject f = locate(GetParam().held);
    ASSERT_TRUE(f) << "field not found";
    focus(f);
    const std::string before = text(f);
    const auto at = before.find(kHeld);
    ASSERT_NE(at, std::string::npos) << before;
    ASSERT_NE(before.find(kHeld, at + 1), std::string::npos) << "needs two copies: " << before;
    // Select the first copy with the keyboard, as a user does: arrow keys
    // step over the emoji whatever unit the application counts in.
    key("ctrl+Home");
    key("Right", kPrefixSteps);
    key("shift+Right", int(kHeld.size()));

    ASSERT_TRUE(waitFor([&] { return !requests().empty(); }, 20s))
        << "no request for the held selection";
    ClipboardOwner clipboard;
    ASSERT_TRUE(clipboard.offer(dir_, kClipboardMark)) << "could not set the clipboard";
    ASSERT_NO_FATAL_FAILURE(applyFromBubble(kHeldFixed));

    std::string expected = before;
    expected.replace(at, kHeld.size(), kHeldFixed);
    EXPECT_TRUE(waitFor([&] { return text(f) == expected; }, 10s))
        << "after Apply the field holds:\n  " << text(f) << "\nexpected:\n  " << expected;
    expectBoldKept(f);
    expectClipboardKept();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(requests(), std::vector<std::string>{kHeld})
        << "a held selection must make exactly one request with exactly the selected text";

    if (auto w = findWindow(desc_->window)) run({"xdotool", "windowfocus", *w});
    std::this_thread::sleep_for(300ms);
    key("ctrl+z");
    EXPECT_TRUE(waitFor([&] { return text(f) == before; }, 6s))
        << "one undo after Apply left:\n  " << text(f) << "\nexpected:\n  " << before;
}

INSTANTIATE_TEST_SUITE_P(Apps, AppCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param); });

class PasswordField : public AppCase {};

// A sentence the provider knows, typed into a password field, is never read:
// neither a request nor the agent's log shows it.
TEST_P(PasswordField, IsNeverRead) {
    const AxObject f = locate({"password", ""});
    ASSERT_TRUE(f) << "password field not found";
    focus(f);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "60", kSecret}, 60s), 0);
    ASSERT_TRUE(waitFor([&] { return axCharacterCount(f) == int(kSecret.size()); }, 15s))
        << "the typing did not reach the password field";
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(requests().empty()) << Apps::get().provider().rawLog();
    EXPECT_EQ(agent_.log().find("has a apple"), std::string::npos)
        << "the password's text is in the agent's log";
    key("ctrl+a");
    key("BackSpace");
}

INSTANTIATE_TEST_SUITE_P(Apps, PasswordField,
                         ::testing::Values(FieldCase{Kind::Firefox, "password", {}, {}},
                                           FieldCase{Kind::Chromium, "password", {}, {}}),
                         [](const auto& info) { return caseName(info.param); });

// ---- LibreOffice Calc: the sentence is typed in a cell's own editor, a
// paragraph that exists only while the cell is being edited, in front of a
// grid with more cells than anyone could walk.

// Time a process has run (user and system), in clock ticks; -1 once it is gone.
long cpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: count from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long ticks = 0;
    for (int at = 3; at <= 15 && fields >> field; ++at)
        if (at >= 14) ticks += std::stol(field);  // utime, stime
    return ticks;
}

class CalcCell : public InApp, public ::testing::WithParamInterface<Kind> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startApplication()); }
    Kind app() const override { return Kind::Calc; }

    AxObject spreadsheet() {
        return axFind(axApplication(desc_->busName),
                      [](const AxInfo& i) { return i.role == "document spreadsheet"; });
    }

    // The editor of the cell being edited.
    static AxObject cellEditor(const AxObject& sheet) {
        return axFind(sheet, [](const AxInfo& i) {
            return i.role == "paragraph" && i.editable && i.focused;
        });
    }

    // The grid takes the keys, its first cell selected.
    void toFirstCell() {
        if (auto w = findWindow(desc_->window)) run({"xdotool", "windowfocus", *w});
        std::this_thread::sleep_for(300ms);
        key("ctrl+Home");
    }
};

TEST_P(CalcCell, SentenceTypedInACellIsCorrectedWhileTheCellIsBeingEdited) {
    const AxObject sheet = spreadsheet();
    const AxObject grid = Apps::get().grid();
    ASSERT_TRUE(sheet && grid) << "spreadsheet not found";
    toFirstCell();
    const std::string before = text(axTableCell(grid, 0, 0));
    ASSERT_NE(before.find("你好"), std::string::npos) << before;
    ASSERT_NO_FATAL_FAILURE(startAgent());
    std::this_thread::sleep_for(1500ms);
    // F2 edits the cell with the caret after its text, as if the user went
    // on writing in it.
    key("F2");
    AxObject editor;
    ASSERT_TRUE(waitFor([&] { return bool(editor = cellEditor(sheet)); }, 10s))
        << "no editor in the cell";
    ASSERT_EQ(text(editor), before);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "60", kTyped}, 60s), 0);
    const std::string typed = before + kTyped, fixed = before + kTypedFixed;
    ASSERT_TRUE(waitFor([&] { return text(editor) == typed; }, 15s))
        << "the typing did not land in the cell: " << text(editor);
    ASSERT_TRUE(waitFor([&] { return requests() == std::vector<std::string>{kTyped}; }, 20s))
        << "no request for the typed sentence";
    expectBubbleBesideTheSentence(editor);
    ClipboardOwner clipboard;
    ASSERT_TRUE(clipboard.offer(dir_, kClipboardMark)) << "could not set the clipboard";
    ASSERT_NO_FATAL_FAILURE(applyFromBubble(kTypedFixed));

    EXPECT_TRUE(waitFor([&] { return text(editor) == fixed; }, 10s))
        << "after Apply the cell's editor holds:\n  " << text(editor) << "\nexpected:\n  " << fixed;
    EXPECT_TRUE(axFocused(editor)) << "Apply ended the cell's editing";
    expectBoldKept(editor, true);
    expectClipboardKept();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(requests(), std::vector<std::string>{kTyped})
        << "one typed sentence must make exactly one request";

    if (auto w = findWindow(desc_->window)) run({"xdotool", "windowfocus", *w});
    std::this_thread::sleep_for(300ms);
    key("ctrl+z");
    ASSERT_TRUE(waitFor([&] { return text(editor) == typed; }, 6s))
        << "one undo after Apply left:\n  " << text(editor) << "\nexpected:\n  " << typed;
    // Redone and committed, the correction is what the cell holds.
    key("ctrl+y");
    ASSERT_TRUE(waitFor([&] { return text(editor) == fixed; }, 6s))
        << "the redo left:\n  " << text(editor);
    key("Return");
    EXPECT_TRUE(waitFor([&] { return text(axTableCell(grid, 0, 0)) == fixed; }, 10s))
        << "the committed cell holds:\n  " << text(axTableCell(grid, 0, 0)) << "\nexpected:\n  "
        << fixed;

    // The cell's input undone in the grid: the next case finds the prefix.
    key("ctrl+z");
    if (!waitFor([&] { return text(axTableCell(grid, 0, 0)) == before; }, 6s))
        Apps::get().markDirty();
}

// The agent's search for the focused element must leave the grid alone:
// Calc answers a key as quickly as without the agent. The CPU Calc spends
// meanwhile is printed for comparison, not judged.
TEST_P(CalcCell, AnswersTheKeyboardWhileTheAgentWatchesTheGrid) {
    const AxObject sheet = spreadsheet();
    ASSERT_TRUE(sheet) << "spreadsheet not found";
    toFirstCell();
    key("Right");  // an empty cell
    const int calc = axProcessId(axApplication(desc_->busName));
    ASSERT_GT(calc, 0) << "no process behind the application";
    const auto busy = [](int pid) {
        const long start = cpuTicks(pid);
        std::this_thread::sleep_for(10s);
        return cpuTicks(pid) - start;
    };
    const long alone = busy(calc);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const int agent = agent_.process().pid();
    const long agentStart = cpuTicks(agent);
    const long watched = busy(calc);
    const long agentTicks = cpuTicks(agent) - agentStart;
    std::cerr << "[ note ] calc: soffice.bin CPU over 10 s with the grid focused: " << alone
              << " ticks without the agent, " << watched << " with it (the agent: " << agentTicks
              << "; " << sysconf(_SC_CLK_TCK) << " ticks a second)\n";

    ASSERT_EQ(run({"xdotool", "type", "--delay", "60", "Z"}, 60s), 0);
    EXPECT_TRUE(waitFor(
        [&] {
            const AxObject editor = cellEditor(sheet);
            return editor && text(editor) == "Z";
        },
        5s))
        << "the key typed did not show in the cell";
    key("Escape");
    EXPECT_TRUE(agent_.process().running()) << "the agent ended";
    EXPECT_TRUE(requests().empty()) << Apps::get().provider().rawLog();
}

INSTANTIATE_TEST_SUITE_P(Apps, CalcCell, ::testing::Values(Kind::Calc),
                         [](const auto&) { return std::string("calc_cell"); });

// ---- The user keeps working: typing through Apply, focus moved, identical
// copies, the caret mid-document, a model answer with control characters.
// Each row prepares the field, starts a fresh agent, types a sentence and
// applies its bubble, then checks the whole field byte for byte, where the
// caret ended and what was sent.

enum class Race {
    TypingThrough,     // keys still arriving while Apply is clicked
    TypingRightAfter,  // keys typed a moment after the click
    TypedOnBefore,     // more typed after the sentence before the click, more after it
    OtherElement,      // the focus moved to another field holding the same sentence
    OlderCopyBelow,    // an identical older copy is the document's last line
    MiddleOfDocument,  // the sentence typed between two other lines
    ControlCharacters  // the model's answer holds a NUL and an escape sequence
};

struct RaceCase {
    Kind app;
    Race race;
    Locator field;
    Locator other;      // a second field of the same application (OtherElement)
    bool poll = false;  // the agent reads at intervals, not on reported changes
};

std::string raceName(Race r) {
    switch (r) {
        case Race::TypingThrough:
            return "typing_through";
        case Race::TypingRightAfter:
            return "typing_right_after";
        case Race::TypedOnBefore:
            return "typed_on_before";
        case Race::OtherElement:
            return "other_element";
        case Race::OlderCopyBelow:
            return "older_copy_below";
        case Race::MiddleOfDocument:
            return "middle_of_document";
        case Race::ControlCharacters:
            return "control_characters";
    }
    return "?";
}

const std::string kDirty = "We was late again.";
const std::string kDirtyFixed = "We were late again.";

std::vector<RaceCase> raceCases() {
    std::vector<RaceCase> out;
    const Locator doc{"", "coffee"};
    const Locator area{"typed textarea", ""};
    const Locator other{"held textarea", ""};
    for (Race r :
         {Race::TypingThrough, Race::TypingRightAfter, Race::TypedOnBefore, Race::OtherElement,
          Race::OlderCopyBelow, Race::MiddleOfDocument, Race::ControlCharacters}) {
        out.push_back({Kind::Gedit, r, doc, {}});
        out.push_back({Kind::Firefox, r, area, other});
        out.push_back({Kind::Chromium, r, area, other});
        out.push_back({Kind::FeatherPad, r, doc, {}});
        // Writer's paragraphs are elements of their own: the focus moved to
        // another one is the same as another document's.
        if (r != Race::OtherElement) out.push_back({Kind::Writer, r, {"", "中文"}, {}});
    }
    // The other reader: the same text handling whichever way it reads.
    for (Race r : {Race::TypingThrough, Race::TypingRightAfter, Race::TypedOnBefore,
                   Race::OlderCopyBelow, Race::MiddleOfDocument}) {
        out.push_back({Kind::Gedit, r, doc, {}, true});
        out.push_back({Kind::Firefox, r, area, other, true});
    }
    // GNOME Text Editor reports no focus changes at all: each row's agent
    // starts with the document focused already and has to find it.
    for (Race r : {Race::TypingThrough, Race::OlderCopyBelow, Race::MiddleOfDocument})
        out.push_back({Kind::TextEditor, r, doc, {}});
    for (Race r : {Race::TypingThrough, Race::MiddleOfDocument}) {
        out.push_back({Kind::Chromium, r, area, other, true});
        out.push_back({Kind::FeatherPad, r, doc, {}, true});
        out.push_back({Kind::Writer, r, {"", "中文"}, {}, true});
    }
    return out;
}

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << kApps.at(c.app).id << "_" << raceName(c.race) << (c.poll ? "_polled" : "");
}

class RaceRow : public InApp, public ::testing::WithParamInterface<RaceCase> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startApplication()); }
    Kind app() const override { return GetParam().app; }
    // Documents were rewritten: the next case opens them afresh.
    void afterCase() override {
        if (!desc_->web) Apps::get().markDirty();
    }

    // The field holds `initial` and nothing else, the caret where `caretKeys`
    // put it.
    void prepare(const AxObject& f, const std::string& initial, const std::string& caretKeys) {
        focus(f);
        key("ctrl+a");
        key("BackSpace");
        // Line by line: xdotool types a line feed as nothing in some editors.
        for (std::size_t at = 0; at <= initial.size();) {
            const std::size_t end = std::min(initial.find('\n', at), initial.size());
            if (end > at)
                ASSERT_EQ(
                    run({"xdotool", "type", "--delay", "20", initial.substr(at, end - at)}, 60s),
                    0);
            if (end < initial.size()) key("Return");
            at = end + 1;
        }
        ASSERT_TRUE(waitFor([&] { return seen(f).first == initial; }, 10s))
            << "could not prepare the field: " << seen(f).first;
        for (std::size_t at = 0; at < caretKeys.size();) {
            const std::size_t end = caretKeys.find(' ', at);
            key(caretKeys.substr(at, end - at));
            at = end == std::string::npos ? caretKeys.size() : end + 1;
        }
    }

    void type(const std::string& t) {
        ASSERT_EQ(run({"xdotool", "type", "--delay", "60", t}, 60s), 0);
    }

    // The field prepared (unless `initial` is nullopt), a fresh agent,
    // `sentence` typed and its bubble up: the Apply button's centre.
    std::optional<std::pair<int, int>> startRow(const AxObject& f,
                                                const std::optional<std::string>& initial,
                                                const std::string& caretKeys,
                                                const std::string& sentence,
                                                const std::string& fixed) {
        if (initial) prepare(f, *initial, caretKeys);
        if (HasFatalFailure()) return std::nullopt;
        startAgent(GetParam().poll);
        if (HasFatalFailure()) return std::nullopt;
        // The agent takes the field as it is before anything is typed.
        std::this_thread::sleep_for(1500ms);
        type(sentence);
        EXPECT_TRUE(waitFor([&] { return sent(sentence) == 1; }, 20s))
            << "no request for \"" << sentence << "\"";
        const auto bubble = agent_.waitForBubble(fixed, 20s);
        EXPECT_TRUE(bubble) << "no bubble showing \"" << fixed << "\"";
        if (!bubble) return std::nullopt;
        return applyRow0(*bubble);
    }

    int sent(const std::string& t) {
        int n = 0;
        for (const auto& r : requests())
            if (r == t) ++n;
        return n;
    }

    // To the first document or the one opened after it: gedit opens it in
    // a window of its own, FeatherPad in a tab.
    void toDocument(int n) {
        if (app() == Kind::FeatherPad) {
            key(n == 1 ? "alt+Left" : "alt+Right");
        } else if (auto w = findWindow(n == 1 ? desc_->window : "Untitled")) {
            run({"xdotool", "windowfocus", *w});
        }
    }

    // The pointer on the bubble: keys then leave it up. Given time for the
    // agent to see the pointer come in, or the first key fades it.
    void hover(std::pair<int, int> at) {
        run({"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second)});
        std::this_thread::sleep_for(600ms);
    }

    // The whole field byte for byte and the caret at `caret` (offsets of
    // ASCII text, the same in every application's unit).
    // The text as the user sees it and the caret in it. Writer names each
    // paragraph apart (and makes new ones as they are typed): there it is
    // every paragraph, one a line, the caret counted across them.
    std::pair<std::string, int> seen(const AxObject& f) {
        if (app() != Kind::Writer) return {text(f), axCaret(f)};
        const auto paragraphs = axFindAll(axApplication(desc_->busName), [](const AxInfo& i) {
            return i.editable && i.text && i.role == "paragraph";
        });
        std::string all;
        int caret = -1;
        for (const auto& p : paragraphs) {
            if (!all.empty() || &p != &paragraphs.front()) all += '\n';
            const int at = axFocused(p) ? axCaret(p) : -1;
            if (at >= 0) caret = int(all.size()) + at;
            all += text(p);
        }
        return {all, caret};
    }

    void expectField(const AxObject& f, const std::string& want, int caret) {
        EXPECT_TRUE(waitFor(
            [&] {
                return seen(f) == std::pair{want, caret};
            },
            10s))
            << "the field holds:\n  " << seen(f).first << "\nexpected:\n  " << want << "\ncaret at "
            << seen(f).second << ", expected " << caret;
    }

    void expectSentOnceNeverEchoed(const std::string& sentence, const std::string& fixed) {
        // Over twice the typed-sentence pause: an echo would have been sent.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(sent(sentence), 1) << Apps::get().provider().rawLog();
        EXPECT_EQ(sent(fixed), 0) << "the applied text came back as typing";
    }
};

TEST_P(RaceRow, TheUsersTextIsRightOrUntouched) {
    const RaceCase& rc = GetParam();
    const AxObject f = locate(rc.field);
    ASSERT_TRUE(f) << "field not found";
    std::string want;
    int caret = 0;
    switch (rc.race) {
        case Race::TypingThrough: {
            const auto apply = startRow(f, "", "", kTyped, kTypedFixed);
            ASSERT_TRUE(apply);
            // The pointer rests on the button, so the typing does not fade
            // the bubble; the click comes while keys are still arriving.
            hover(*apply);
            const std::string more = " More words here and here.";
            Process typer;
            ASSERT_TRUE(typer.start({"xdotool", "type", "--delay", "80", more}));
            std::this_thread::sleep_for(400ms);
            run({"xdotool", "click", "1"});
            ASSERT_EQ(typer.wait(60s), 0);
            want = kTypedFixed + more;
            caret = int(want.size());
            break;
        }
        case Race::TypingRightAfter: {
            const auto apply = startRow(f, "", "", kTyped, kTypedFixed);
            ASSERT_TRUE(apply);
            clickAt(apply->first, apply->second);
            std::this_thread::sleep_for(300ms);
            type(" Next words.");
            want = kTypedFixed + " Next words.";
            caret = int(want.size());
            break;
        }
        case Race::TypedOnBefore: {
            const auto apply = startRow(f, "", "", kTyped, kTypedFixed);
            ASSERT_TRUE(apply);
            hover(*apply);
            ASSERT_EQ(run({"xdotool", "type", "--delay", "40", " More words here."}, 60s), 0);
            run({"xdotool", "click", "1"});
            std::this_thread::sleep_for(200ms);
            type(" Then more.");
            want = kTypedFixed + " More words here. Then more.";
            caret = int(want.size());
            break;
        }
        case Race::OtherElement: {
            AxObject other;
            if (desc_->web) {
                other = locate(rc.other);
                ASSERT_TRUE(other) << "second field not found";
                ASSERT_NO_FATAL_FAILURE(prepare(other, kTyped, "ctrl+End"));
                ASSERT_NO_FATAL_FAILURE(prepare(f, "", ""));
            } else {
                // A second document, in a window of its own (gedit) or a tab
                // (FeatherPad), holds the same sentence.
                ASSERT_NO_FATAL_FAILURE(prepare(f, "", ""));
                key("ctrl+n");
                std::this_thread::sleep_for(1s);
                type(kTyped);
                ASSERT_TRUE(waitFor(
                    [&] {
                        return bool(other = Apps::get().field(*desc_, {"", kTyped}));
                    },
                    10s));
                toDocument(1);
                ASSERT_TRUE(waitFor([&] { return axFocused(f); }, 5s))
                    << "back in the first document";
            }
            const auto apply = startRow(f, std::nullopt, "", kTyped, kTypedFixed);
            ASSERT_TRUE(apply);
            hover(*apply);
            // No key or click: the bubble stays while the focus moves.
            if (desc_->web) {
                axGrabFocus(other);
            } else {
                toDocument(2);
            }
            ASSERT_TRUE(waitFor([&] { return axFocused(other); }, 5s)) << "focus did not move";
            run({"xdotool", "click", "1"});
            // The other field is never written; the first one is corrected in
            // place, or the bubble says why not and it is left as typed.
            std::this_thread::sleep_for(1s);
            // What the user sees then: the correction, or the bubble's reason.
            screenshot("apps-" + name_ + "-after-apply.png");
            std::this_thread::sleep_for(2s);
            EXPECT_EQ(text(other), kTyped) << "the correction went into the focused field";
            const std::string log = agent_.log();
            const bool written = log.find("已应用") != std::string::npos;
            std::cerr << "[ note ] " << desc_->id
                      << " other_element: " << (written ? "written in place" : "refused") << "\n";
            if (written) {
                EXPECT_EQ(text(f), kTypedFixed);
            } else {
                EXPECT_EQ(text(f), kTyped);
                EXPECT_NE(log.find("应用失败："), std::string::npos) << log;
            }
            expectSentOnceNeverEchoed(kTyped, kTypedFixed);
            return;
        }
        case Race::OlderCopyBelow: {
            const auto apply = startRow(f, "\n" + kTyped, "ctrl+Home", kTyped, kTypedFixed);
            ASSERT_TRUE(apply);
            clickAt(apply->first, apply->second);
            want = kTypedFixed + "\n" + kTyped;
            caret = int(kTypedFixed.size());
            break;
        }
        case Race::MiddleOfDocument: {
            const std::string first = "First line here.\n", last = "\nLast sentence is here.";
            const auto apply = startRow(f, first + last, "ctrl+Home Down", kTyped, kTypedFixed);
            ASSERT_TRUE(apply);
            clickAt(apply->first, apply->second);
            want = first + kTypedFixed + last;
            caret = int(first.size() + kTypedFixed.size());
            EXPECT_EQ(sent("Last sentence is here."), 0) << "a sentence nobody typed was sent";
            break;
        }
        case Race::ControlCharacters: {
            const auto apply = startRow(f, "", "", kDirty, kDirtyFixed);
            ASSERT_TRUE(apply);
            clickAt(apply->first, apply->second);
            expectField(f, kDirtyFixed, int(kDirtyFixed.size()));
            expectSentOnceNeverEchoed(kDirty, kDirtyFixed);
            return;
        }
    }
    expectField(f, want, caret);
    const std::string log = agent_.log();
    if (rc.race == Race::TypingThrough)
        std::cerr << "[ note ] " << desc_->id << (rc.poll ? " (polled)" : "") << ": "
                  << (log.find("改用辅助功能写回") != std::string::npos ? "written in place"
                                                                        : "pasted")
                  << " with the keys held\n";
    EXPECT_EQ(log.find("应用失败"), std::string::npos) << "a write that landed reported as failed";
    expectSentOnceNeverEchoed(kTyped, kTypedFixed);
}

INSTANTIATE_TEST_SUITE_P(Apps, RaceRow, ::testing::ValuesIn(raceCases()), [](const auto& info) {
    return kApps.at(info.param.app).id + "_" + raceName(info.param.race) +
           (info.param.poll ? "_polled" : "");
});

}  // namespace
