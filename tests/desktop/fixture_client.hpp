#pragma once
// Drives the fixture editor (mivra_fixture_editor) over its stdin commands.
#include <string>

#include "process.hpp"

namespace mivra::testing {

class FixtureEditor {
  public:
    // Starts the editor on the current DISPLAY and waits until its window is
    // up. The editor is visible to accessibility even when this process
    // hides itself.
    bool start(const std::string& path);
    // Sends one command and returns the editor's one-line answer.
    std::string command(const std::string& line);
    // The widget's text, unescaped newlines left as "\n".
    std::string text(const std::string& widget);
    // "selection START END" in characters.
    std::string selection(const std::string& widget) { return command("selection " + widget); }
    void stop();
    pid_t pid() const { return proc_.pid(); }
    ~FixtureEditor() { stop(); }

  private:
    Process proc_;
};

}  // namespace mivra::testing
