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

// Whether `answer` is far longer than any correction or translation of
// `source` could be (over four times its UTF-8 length plus 200 bytes): a
// model that runs on, repeats itself or echoes something else. Bytes, not
// characters, so that an English translation of Chinese (three bytes a
// character, several letters a character) is measured fairly.
bool outgrows(std::string_view source, std::string_view answer);

// Reads the {"english", "chinese"} object out of a model answer, tolerating a
// fenced block or prose around it.
base::Result<BothResult> parseBothJSON(std::string_view answer);

}  // namespace mivra::llm
