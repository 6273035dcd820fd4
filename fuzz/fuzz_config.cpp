// The configuration file as the user (or another program) may have left it.
// Loading never throws or crashes; what loads is saved, and the saved file
// loads back to the same settings, so no start-up ever changes them.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config/config.hpp"
#include "fuzz_check.hpp"

using namespace mivra;
namespace fs = std::filesystem;

namespace {

// A private home folder, in memory where possible: every input is written,
// loaded, saved (with its fsync) and loaded again.
struct Home {
    fs::path dir;
    fs::path file;
    Home() {
        std::error_code ec;
        fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "mivra-fuzz-config-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
        dir = tmpl;
        file = dir / ".mivra-grammar" / "config.json";
        fs::create_directories(file.parent_path());
        config::setLocationsForTesting(config::Locations{std::nullopt, std::nullopt, dir.string()});
        ::unsetenv("DEEPSEEK_API_KEY");
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Home home;
    {
        std::ofstream out(home.file, std::ios::binary | std::ios::trunc);
        if (size > 0)
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    try {
        config::resetPathForTesting();
        auto first = config::Load();
        if (!first) {
            FUZZ_CHECK(first.error().message().starts_with("config: "));
            return 0;
        }
        auto saved = config::Save(*first);
        if (!saved) std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        FUZZ_CHECK(saved.has_value());
        config::resetPathForTesting();
        auto second = config::Load();
        if (!second) std::fprintf(stderr, "%s\n", second.error().message().c_str());
        FUZZ_CHECK(second.has_value());
        FUZZ_CHECK(*second == *first);
    } catch (...) {
        FUZZ_CHECK(!"an exception escaped loading or saving the configuration");
    }
    return 0;
}
