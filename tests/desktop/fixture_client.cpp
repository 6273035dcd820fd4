/*
 * Runs the editor as a child process and talks to it in lockstep, one line out and one line back,
 * so replies pair with commands by order alone.
 */
#include "fixture_client.hpp"

#include <chrono>

namespace mivra::testing {

using namespace std::chrono_literals;

bool FixtureEditor::start(const std::string& path) {
    SpawnOptions o;
    o.pipeStdin = o.pipeStdout = true;
    o.extraEnv = {"NO_AT_BRIDGE=0", "ASAN_OPTIONS=detect_leaks=0"};
    if (!proc_.start({path}, o)) return false;
    // The greeting must be consumed here, or the first command would read it as its reply.
    std::string line;
    return proc_.readLine(line, 20s) && line == "ready";
}

std::string FixtureEditor::command(const std::string& line) {
    std::string reply;
    if (!proc_.writeLine(line) || !proc_.readLine(reply, 10s)) return "error no answer";
    return reply;
}

std::string FixtureEditor::text(const std::string& widget) {
    std::string r = command("get " + widget);
    // "text abc" gives "abc"; a failure stays visible in brackets, as "<error unknown widget>".
    return r.rfind("text ", 0) == 0 ? r.substr(5) : "<" + r + ">";
}

void FixtureEditor::stop() {
    if (proc_.running()) command("quit");
    proc_.stop();
}

}  // namespace mivra::testing
