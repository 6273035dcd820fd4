#pragma once
// Decoders of model answers, shared by both clients.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "llm/completer.hpp"

namespace mivra::llm {

// Reads a chat-completions answer body: the first choice's content with
// surrounding white space and quote characters removed, or the error.
base::Result<std::string> decodeChatAnswer(int status, std::string_view body);

// Reads the {"english", "chinese"} object out of a model answer, tolerating a
// fenced block or prose around it.
base::Result<BothResult> parseBothJSON(std::string_view answer);

}  // namespace mivra::llm
