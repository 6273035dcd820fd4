// Prints the text of an application's editable text object, read over
// AT-SPI independently of the agent, for bench/soak.sh to check what an
// Apply wrote. Usage: mivra_ax_text APPLICATION-NAME
#include <cstdio>
#include <string>

#include "desktop/atspi_reader.hpp"

using namespace mivra::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s APPLICATION-NAME\n", argv[0]);
        return 2;
    }
    axInit();
    AxObject app = axApplication(argv[1]);
    if (!app) {
        std::fprintf(stderr, "no application %s on the accessibility bus\n", argv[1]);
        return 1;
    }
    // The focused editable text first: a second, unfocused one (a search
    // field) must not be read instead.
    AxObject field = axFind(app, [](const AxInfo& i) { return i.editable && i.focused && i.text; });
    if (!field) field = axFind(app, [](const AxInfo& i) { return i.editable && i.text; });
    if (!field) {
        std::fprintf(stderr, "no editable text in %s\n", argv[1]);
        return 1;
    }
    const auto text = axText(field);
    if (!text) return 1;
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
}
