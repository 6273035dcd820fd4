/*
 * Drives the real agent binary and a demo provider as child processes, and watches and clicks the
 * agent's bubble from outside. A test starts DemoProvider, passes its url() to AgentRun::start,
 * then gets the bubble's layout from waitForBubble and turns it into click positions with
 * applyRow0 or analyzeTab. What the agent did is read from its log, from the provider's request
 * log and from xdotool's output, so waiting for the agent means polling through waitFor.
 */
#include "desktop/agent_harness.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace mivra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string, so polling a log before its process has
// created it simply finds nothing yet.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output counts only if the command exits with status 0. The command reaches the shell as it
// stands, so arguments built from free text need shellQuote first.
std::optional<std::string> capture(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    if (status != 0) return std::nullopt;
    return out;
}

// Between single quotes the shell takes everything literally except the quote itself, so a quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep;
    // even a zero limit tests it once.
    return done();
}

std::optional<std::string> findWindow(const std::string& pattern) {
    auto out = capture("xdotool search --onlyvisible --name " + shellQuote(pattern));
    if (!out || out->empty()) return std::nullopt;
    return out->substr(0, out->find('\n'));
}

// A field missing from the output stays 0; only a failing command gives nullopt.
std::optional<WindowBox> geometry(const std::string& window) {
    auto out = capture("xdotool getwindowgeometry --shell " + window);
    if (!out) return std::nullopt;
    WindowBox b;
    std::smatch m;
    auto field = [&](const char* name, int& v) {
        std::regex re(std::string(name) + "=(-?\\d+)");
        if (std::regex_search(*out, m, re)) v = std::stoi(m[1]);
    };
    field("X", b.x);
    field("Y", b.y);
    field("WIDTH", b.width);
    field("HEIGHT", b.height);
    return b;
}

void clickAt(int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(100ms);
    run({"xdotool", "click", "1"});
}

void screenshot(const std::string& name) {
    fs::create_directories("artifacts");
    run({"import", "-window", "root", "artifacts/" + name});
}

std::optional<BubbleLayout> lastBubbleLayout(const std::string& log) {
    std::regex re(
        R"(\[dbg\] bubble root=\((-?\d+),(-?\d+)\) size=(\d+)x(\d+) upper=([\d.]+)x([\d.]+) lower=([\d.]+)x([\d.]+))");
    std::optional<BubbleLayout> last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        // Each match overwrites the one before, so the newest line in the log wins.
        last = BubbleLayout{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                            std::stod(m[5]), std::stod(m[6]), std::stod(m[7]), std::stod(m[8])};
    }
    return last;
}

namespace {

// Where the upper text starts: the gap between the rows counts only below a
// lower text.
double upperRow(const BubbleLayout& b) { return 38 + (b.lowerHeight > 0 ? b.lowerHeight + 4 : 0); }

}  // namespace

// Rows stack up from the bubble's bottom edge while the screen counts down from the top, hence the
// subtraction from b.height. With x=100, y=200, height=160, upper 300x40 and lower height 20,
// upperRow is 38+24=62, bottom is 62+8=70, and the result is (100+343, 200+160-70-12) = (443,
// 278).
std::pair<int, int> applyRow0(const BubbleLayout& b) {
    const double bottom = upperRow(b) + (b.upperHeight - 24) * 0.5;
    return {b.x + int(std::lround(b.upperWidth + 16 + 27)),
            b.y + int(std::lround(b.height - bottom - 12))};
}

// For the bubble traced at applyRow0, row is 62+40+6=108 and the point is (100+117,
// 200+160-108-11) = (217, 241).
std::pair<int, int> analyzeTab(const BubbleLayout& b) {
    const double row = upperRow(b) + b.upperHeight + 6;
    return {b.x + 82 + 35, b.y + int(std::lround(b.height - row - 11))};
}

bool DemoProvider::start(const fs::path& requestLog, std::string& error) {
    log_ = requestLog;
    SpawnOptions po;
    po.pipeStdout = true;
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (!proc_.start({python, MIVRA_DEMO_PROVIDER, "--log", log_.string()}, po)) {
        error = proc_.error();
        return false;
    }
    std::string line;
    if (!proc_.readLine(line, 20s)) {
        error = "demo provider did not start";
        return false;
    }
    if (line.rfind("listening ", 0) != 0) {
        error = "demo provider said: " + line;
        return false;
    }
    url_ = line.substr(10);
    return true;
}

std::vector<std::string> DemoProvider::requests(const std::string& kind) const {
    // One JSON object a line, written by json.dumps with ensure_ascii=False:
    // the text is the "text" member, escaped the JSON way.
    std::vector<std::string> out;
    std::istringstream in(readFile(log_));
    std::string line;
    const std::regex re(R"re("kind": "([a-z]+)", "text": "((?:[^"\\]|\\.)*)")re");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, re) || m[1] != kind) continue;
        std::string raw = m[2], text;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\' || i + 1 == raw.size()) {
                text += raw[i];
                continue;
            }
            const char e = raw[++i];
            switch (e) {
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                case 'r': text += '\r'; break;
                case 'u': {
                    // Only control and lone-surrogate characters come escaped.
                    const unsigned cp = unsigned(std::stoul(raw.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    if (cp < 0x80) text += char(cp);
                    else text += "\\u" + raw.substr(i - 3, 4);
                    break;
                }
                default: text += e;
            }
        }
        out.push_back(std::move(text));
    }
    return out;
}

void DemoProvider::clearLog() const { std::ofstream(log_, std::ios::trunc); }

bool AgentRun::start(const fs::path& dir, const std::string& providerURL, const AgentOptions& o,
                     std::string& error) {
    dir_ = dir;
    for (const char* d : {"home", "config", "state", "cache"}) fs::create_directories(dir_ / d);
    fs::create_directories(configPath().parent_path());
    {
        // The stream has a block of its own so that the file is flushed and closed before the
        // agent starts.
        std::ofstream cfg(configPath());
        cfg << "{\n"
            << "  \"api_key\": \"e2e-key\",\n"
            << "  \"base_url\": \"" << providerURL << "\",\n"
            << "  \"model\": \"demo\",\n"
            << "  \"disclaimer_accepted\": true,\n"
            << "  \"typed_check\": " << (o.typed ? "true" : "false") << ",\n"
            << "  \"selection_check\": " << (o.selection ? "true" : "false") << ",\n"
            << "  \"clipboard_monitor\": " << (o.clipboard ? "true" : "false") << ",\n";
        if (o.typedDebounceMs > 0) cfg << "  \"debounce_ms\": " << o.typedDebounceMs << ",\n";
        cfg << "  \"select_debounce_ms\": " << o.selectDebounceMs << ",\n"
            << "  \"bubble_show_ms\": 60000\n"
            << "}\n";
    }
    fs::permissions(configPath(), fs::perms::owner_read | fs::perms::owner_write);
    SpawnOptions ao;
    ao.keepStderr = true;
    ao.extraEnv = environment();
    if (o.pollReading) ao.extraEnv.push_back("MIVRA_READ=poll");
    if (!proc_.start({MIVRA_AGENT_BINARY}, ao)) {
        error = proc_.error();
        return false;
    }
    // The line is looked for anywhere in the log, so it proves a new start only when dir holds no
    // log from an earlier run.
    if (!waitFor([&] { return log().find("已启动") != std::string::npos; }, 30s)) {
        error = "the agent did not start";
        return false;
    }
    return true;
}

// Shared by start and runAgain so that both use the same folders, which must stay in step with
// configPath and logPath. dir_ has to be set first.
std::vector<std::string> AgentRun::environment() const {
    return {"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            // The tests read the bubble's own report of where it drew.
            "MIVRA_DEBUG=1",
            // Leaks are checked by the unit tests; here the exit status must
            // be the program's own.
            "ASAN_OPTIONS=detect_leaks=0"};
}

// Builds one shell line, env NAME=value ... timeout 60 binary args, whose output goes to files
// read back once it has ended and overwritten by the next call. proc_ is left alone, so the agent
// begun by start may still be running.
AgentRun::Finished AgentRun::runAgain(const std::vector<std::string>& args) const {
    const fs::path out = dir_ / "again.out", err = dir_ / "again.err";
    std::string cmd = "env";
    for (const std::string& v : environment()) cmd += " " + shellQuote(v);
    cmd += " timeout 60 " + shellQuote(MIVRA_AGENT_BINARY);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    cmd += " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string()) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    Finished f;
    f.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    f.out = readFile(out);
    f.err = readFile(err);
    return f;
}

std::optional<BubbleLayout> AgentRun::waitForBubble(const std::string& upper,
                                                    std::chrono::milliseconds limit) const {
    const std::string line = "[bubble] Show en=\"" + upper + "\"";
    // An earlier bubble with the same text satisfies this at once, and upper must be spelled as
    // the agent logs it.
    if (!waitFor([&] { return log().find(line) != std::string::npos; }, limit)) return {};
    // The log line alone does not prove that the window is up, so the window gets up to 5 seconds
    // on top of limit.
    if (!waitFor([&] { return findWindow("^mivra-grammar bubble$").has_value(); }, 5s)) return {};
    std::this_thread::sleep_for(300ms);  // let it paint before a click or a screenshot
    return lastBubbleLayout(log());
}

}  // namespace mivra::testing
