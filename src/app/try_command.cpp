/*
 * Runs a single model request from the command line and prints the result as plain text.
 * Configuration is loaded first, then consent to the disclaimer is settled, and only after that is
 * a completer built and called, so nothing is sent without consent. The request takes one of two
 * paths: an analysis printed as it comes, or a correction with translation whose changed words are
 * listed. Each outcome maps to an exit status, with failed requests going through one shared
 * reporter.
 */
#include "app/try_command.hpp"

#include <memory>
#include <string_view>

#include "app/presenter.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/utf.hpp"
#include "bubble/diff.hpp"
#include "config/config.hpp"
#include "langdet/langdet.hpp"
#include "llm/deepseek.hpp"
#include "llm/velqo.hpp"

namespace mivra::app {

const char* const kDisclaimerTitle = "免责声明";
const char* const kDisclaimerMessage =
    "本软件免费提供，按“现状”提供，不附带任何明示或默示的担保。开发者不保证软件无错误或满足你的"
    "特定需求。在适用法律允许的最大范围内，开发者不对因使用本软件而产生的任何直接或间接损失承担责任"
    "，使用风险由你自行承担。";

namespace {

enum class Consent { Accepted, Declined, Unanswerable };

// Stored consent returns at once, before the terminal is looked at, so a non-interactive run works
// once consent has been saved.
Consent askDisclaimer(config::ConfigStore& store, const TryOptions& opts) {
    if (store.read([](const config::Config& c) { return c.DisclaimerAccepted; })) {
        return Consent::Accepted;
    }
    if (!opts.interactive || opts.input == nullptr) {
        base::print(
            "尚未同意免责声明：请在终端中运行本命令并输入 y 同意，或先启动 mivra-grammar "
            "在对话框中同意。\n");
        return Consent::Unanswerable;
    }
    base::printf("{}\n", kDisclaimerTitle);
    base::printf("{}\n", kDisclaimerMessage);
    base::print("输入 y 同意并继续，其他输入退出: ");
    std::string answer;
    // At end of input the answer stays empty, which counts as declining. Trailing carriage returns
    // and spaces are stripped next, so "y \r" is accepted while " y" is not.
    std::getline(*opts.input, answer);
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    if (answer != "y" && answer != "Y" && answer != "yes" && answer != "同意") {
        base::print("未同意免责声明，程序退出。\n");
        return Consent::Declined;
    }
    auto saved = store.update([](config::Config& c) { c.DisclaimerAccepted = true; });
    // A failed save is only logged; the consent still holds for this run.
    if (!saved) base::logf("保存免责声明同意状态失败: {}", saved.error().message());
    return Consent::Accepted;
}

// The built-in provider is given the store itself, the other one just values copied from a
// snapshot.
std::shared_ptr<llm::Completer> buildCompleter(config::ConfigStore& store) {
    config::Config cfg = store.snapshot();
    if (config::IsBuiltin(cfg)) return llm::NewGrammarClient(store, cfg.ProxyURL);
    return llm::New(cfg.APIKey, cfg.BaseURL, cfg.Model, cfg.ProxyURL);
}

int reportFailure(const base::Error& err) {
    base::printf("{}\n", llmErrText(err));
    base::printf("错误: {}\n", err.message());
    return 1;
}

}  // namespace

int runTry(const TryOptions& opts) {
    auto loaded = config::Load();
    if (!loaded) {
        base::logLine(loaded.error().message());
        return 1;
    }
    config::ConfigStore store(std::move(*loaded));
    switch (askDisclaimer(store, opts)) {
        case Consent::Accepted:
            break;
        case Consent::Declined:
            return 0;
        case Consent::Unanswerable:
            return 2;
    }

    auto completer = buildCompleter(store);
    // Started after the disclaimer, so time spent answering it does not use up the deadline.
    auto ctx = base::Context::background().withTimeout(opts.deadline);
    if (opts.analyze) {
        auto analysis = completer->Analyze(ctx, opts.text);
        if (!analysis) return reportFailure(analysis.error());
        // A successful call with no text is reported as a failure, giving status 1 rather than a
        // blank success.
        if (analysis->empty()) return reportFailure(base::Error("llm: 空响应"));
        // The analysis comes in paragraphs.
        base::printLines(*analysis + "\n");
        return 0;
    }

    auto both = completer->Both(ctx, opts.text);
    if (!both) return reportFailure(both.error());
    base::printf("原文: {}\n", opts.text);
    if (langdet::HasCJK(opts.text)) {
        // Chinese input: the answer is its English translation.
        base::printf("英文: {}\n", both->english);
        return 0;
    }
    base::printf("纠正: {}\n", both->english);
    base::printf("翻译: {}\n", both->chinese);
    if (both->english == opts.text) {
        base::print("改动: 无（原句正确）\n");
    } else {
        // The changed words themselves, as the bubble marks them in red.
        std::string words;
        for (const bubble::Span& span : bubble::DiffSpans(opts.text, both->english)) {
            // Spans count UTF-16 units while the string is UTF-8, so a plain substr would cut in
            // the wrong place after any non-ASCII character.
            auto word = base::utf16Slice(both->english, static_cast<int>(span.Start),
                                         static_cast<int>(span.Length));
            if (!word) continue;
            if (!words.empty()) words += "，";
            words += "“" + *word + "”";
        }
        base::printf("改动: {}\n", words.empty() ? std::string("无词语改动（仅标点或空白不同）") : words);
    }
    return 0;
}

bool wantsTry(const std::vector<std::string>& args) {
    // Starts at 1 to skip the program name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a(args[i]);
        if (a == "--try" || a == "-try" || a.starts_with("--try=")) return true;
    }
    return false;
}

}  // namespace mivra::app
