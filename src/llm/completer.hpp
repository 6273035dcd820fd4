#pragma once
// The model interface the workers know, and the model errors they tell apart.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mivra::llm {

// Recognised by identity, also when wrapped.
const base::Error& ErrSuperseded();
const base::Error& ErrInsufficientBalance();
const base::Error& ErrRateLimited();
const base::Error& ErrLoginExpired();
// Errors only a change of the settings mends: the provider refused the key
// (HTTP 401 or 403), no key is set, the base URL is no http(s) address.
const base::Error& ErrKeyRejected();
const base::Error& ErrNoAPIKey();
const base::Error& ErrBadBaseURL();

struct BothResult {
    // For English input: the corrected sentence and its translation. For
    // Chinese input: the English translation and the input.
    std::string english;
    std::string chinese;
};

class Completer {
  public:
    virtual ~Completer() = default;
    virtual base::Result<std::string> Analyze(const base::Context& ctx, std::string_view text) = 0;
    virtual base::Result<BothResult> Both(const base::Context& ctx, std::string_view text) = 0;
};

}  // namespace mivra::llm
