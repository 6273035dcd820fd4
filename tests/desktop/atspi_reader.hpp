#pragma once
// The test's own view of other applications over AT-SPI: find an object,
// read its text and text attributes, focus it. Independent of the product's
// accessibility code, so a test can check what the product wrote.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _AtspiAccessible AtspiAccessible;

namespace mivra::testing {

// A counted reference to an accessible object.
using AxObject = std::shared_ptr<AtspiAccessible>;

struct AxInfo {
    std::string role;  // atspi_accessible_get_role_name: "entry", "section", ...
    std::string name;
    bool editable = false;
    bool focused = false;
    std::optional<std::string> text;  // when it has the text interface
};

// Connects to the accessibility bus of the current session (call after the
// bus is up) and lengthens libatspi's call timeout for loaded machines.
void axInit();

// The first application on the bus whose name is `name`.
AxObject axApplication(const std::string& name);
// Depth-first search under `root` for an object `match` accepts. No search
// goes below an object that manages more descendants than it could list (a
// spreadsheet's grid), nor past the first thousand children of an object.
AxObject axFind(const AxObject& root, const std::function<bool(const AxInfo&)>& match,
                int maxDepth = 40);

// Every object under `root` that `match` accepts, in document order (not
// searched below a match).
std::vector<AxObject> axFindAll(const AxObject& root,
                                const std::function<bool(const AxInfo&)>& match,
                                int maxDepth = 40);

std::optional<std::string> axText(const AxObject& o);
// The text as the user reads it: each embedded object's place (U+FFFC, as
// Gecko and Chromium give a field's paragraphs) holds that object's content,
// and paragraphs that follow each other are one a line.
std::optional<std::string> axContent(const AxObject& o);
// `root` when its own text holds `needle`, otherwise the first object under
// it whose text does (the paragraph of a field that is made of paragraphs).
AxObject axTextHolder(const AxObject& root, const std::string& needle);
// The cell of a table at `row`, `column` (counted from 0).
AxObject axTableCell(const AxObject& table, int row, int column);
// The process behind an application's object; -1 when unknown.
int axProcessId(const AxObject& o);
int axCharacterCount(const AxObject& o);
// The caret's offset in the application's own unit; -1 when unknown.
int axCaret(const AxObject& o);
bool axGrabFocus(const AxObject& o);
bool axFocused(const AxObject& o);

// Where `needle` sits in the object's text, in the offsets the application
// uses (characters for GTK, UTF-16 units for Qt, LibreOffice and Firefox's
// padded text): each candidate is confirmed by reading the range back.
std::optional<std::pair<int, int>> axFindRange(const AxObject& o, const std::string& needle);
// The screen box (x, y, width, height) of the character at `offset`;
// nullopt when the application gives none. An application that only gives
// window coordinates (GTK 4) has them placed by its X window.
struct AxBox {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<AxBox> axCharacterBox(const AxObject& o, int offset);
// The value of text attribute `key` (e.g. "weight") at `offset`.
std::optional<std::string> axAttributeAt(const AxObject& o, int offset, const std::string& key);

}  // namespace mivra::testing
