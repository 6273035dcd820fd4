/*
 * Checks the foundation the rest of the program stands on: errors, cancellation, queues, clocks,
 * text measuring and cleaning, and the log. The text tests are mostly tables whose rows pair an
 * input with an exact result, so a row documents one edge case. The threaded tests use long
 * timeouts only as upper bounds and join their threads before reading what those wrote. The log
 * tests read output back through an OutputCapture, except the rotation test, which forks and then
 * inspects the files the child left. Debug output and the time zone are set through global calls,
 * so their last values outlive the test that set them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/bounded_queue.hpp"
#include "base/clean_text.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf.hpp"

using namespace mivra::base;
using namespace std::chrono_literals;

TEST(Error, SentinelIsRecognisedThroughAnyDepthOfWrapping) {
    const Error sentinel = Error::sentinel("gate: superseded");
    Error wrapped = Error::wrap("llm: ", Error::wrap("call: ", sentinel));
    EXPECT_EQ(wrapped.message(), "llm: call: gate: superseded");
    EXPECT_TRUE(is(wrapped, sentinel));
    EXPECT_TRUE(is(sentinel, sentinel));

    // Identity, not text: an equal-looking error is a different error.
    EXPECT_FALSE(is(Error("gate: superseded"), sentinel));
    EXPECT_FALSE(is(wrapped, Error::sentinel("gate: superseded")));
    // The search runs one way, from the first argument inward through what it wraps, so a wrapper
    // is not found inside its own cause.
    EXPECT_FALSE(is(sentinel, wrapped));
}

TEST(Error, ResultCarriesValueOrError) {
    Result<int> ok = 3;
    Result<int> bad = fail("no");
    EXPECT_EQ(*ok, 3);
    // Asserted, not expected: the next line reads the error, so the test must stop if there is
    // none.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "no");
}

TEST(Context, CancelReachesChildrenButNotParent) {
    Context root = Context::background();
    Context child = root.withCancel();
    // One hour cannot pass during the test, so the grandchild can only end through its parent. The
    // check on err() below then shows that it reports the cancellation and not its own deadline.
    Context grandchild = child.withTimeout(1h);
    child.cancel();
    EXPECT_FALSE(root.done());
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(grandchild.done());
    ASSERT_TRUE(grandchild.err());
    EXPECT_TRUE(is(*grandchild.err(), ErrCanceled()));
}

TEST(Context, DeadlineEndsContextAndChildInheritsEarlierDeadline) {
    Context parent = Context::background().withTimeout(20ms);
    Context child = parent.withTimeout(1h);
    // Exact equality holds only if the child takes over the parent's time point; now + 1h is later
    // than the parent's 20 ms and must lose.
    EXPECT_EQ(child.deadline(), parent.deadline());
    EXPECT_TRUE(child.waitFor(5s));  // returns at the deadline, not after 5 s
    ASSERT_TRUE(child.err());
    EXPECT_TRUE(is(*child.err(), ErrDeadlineExceeded()));
}

TEST(Context, WaitReturnsEarlyWhenCancelledFromAnotherThread) {
    Context ctx = Context::background().withCancel();
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        ctx.cancel();
    });
    // waitFor returns true when the context ended and false when the time ran out. The 10 s are a
    // ceiling; the cancel comes after about 10 ms.
    EXPECT_TRUE(ctx.waitFor(10s));
    t.join();
    EXPECT_FALSE(Context::background().waitFor(1ms));
}

// The cancel happened before the child existed, so nothing will notify it later; withCancel has to
// look at the parent's state when it creates the child.
TEST(Context, ChildOfEndedParentIsBornEnded) {
    Context parent = Context::background().withCancel();
    parent.cancel();
    EXPECT_TRUE(parent.withCancel().done());
}

TEST(BoundedQueue, FifoWithCapacityAndNonBlockingPut) {
    BoundedQueue<std::string> q(2);
    EXPECT_TRUE(q.tryPut("a"));
    EXPECT_TRUE(q.tryPut("b"));
    EXPECT_FALSE(q.tryPut("c"));  // full: dropped
    EXPECT_EQ(q.tryTake(), "a");
    EXPECT_EQ(q.take(1ms), "b");
    EXPECT_EQ(q.tryTake(), std::nullopt);
    EXPECT_EQ(q.take(1ms), std::nullopt);
}

TEST(BoundedQueue, BlockingPutWaitsForRoomAndCloseWakesEveryone) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.put(1));
    std::atomic<bool> secondIn{false};
    std::thread producer([&] {
        secondIn = q.put(2);
    });
    // Gives the producer time to block on the full queue. If it is scheduled late, secondIn is
    // still false, so a slow machine cannot make the next check fail.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(secondIn);
    EXPECT_EQ(q.take(), 1);
    // The take above made the room that lets put(2) return; joining guarantees that its result is
    // stored before it is read.
    producer.join();
    EXPECT_TRUE(secondIn);
    EXPECT_EQ(q.take(), 2);

    // The queue is empty here, so only close() can end this take, and it ends with nullopt. A take
    // that starts after the close must give the same answer.
    std::thread consumer([&] { EXPECT_EQ(q.take(), std::nullopt); });
    std::this_thread::sleep_for(10ms);
    q.close();
    consumer.join();
    // The queue has room again, so these refusals come from the close and not from the capacity.
    EXPECT_FALSE(q.put(3));
    EXPECT_FALSE(q.tryPut(3));
}

TEST(BoundedQueue, PutRaisesTheConsumersSignal) {
    BoundedQueue<int> q(4);
    auto sig = std::make_shared<Signal>();
    q.setSignal(sig);
    // A deadline of now turns the wait into a poll: nothing has been put yet, so the signal is not
    // raised.
    EXPECT_FALSE(sig->waitUntil(std::chrono::steady_clock::now()));
    q.tryPut(1);
    // The put came before this wait began, so the signal must remember being raised; a bare
    // notification would be lost.
    EXPECT_TRUE(sig->waitUntil(std::chrono::steady_clock::now() + 1s));
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
    ManualClock c;
    Instant t0 = c.now();
    EXPECT_EQ(c.now(), t0);
    c.advance(250ms);
    EXPECT_EQ(c.now() - t0, 250ms);
}

TEST(Utf16, LengthCountsAstralCharactersTwiceAndInvalidBytesOnce) {
    // Some literals are split before a letter such as b because a \x escape swallows every hex
    // digit that follows: "\x82b" would be read as one escape.
    struct Case {
        std::string text;
        int units;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"é中", 2},
        {"a😀b", 4},
        {"\xff", 1},
        {"a\xe2\x82" "b", 3},  // a truncated sequence is one replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Len(c.text), c.units) << quote(c.text);
}

TEST(Utf16, SliceCases) {
    const std::string t = "a😀b";  // units 1 + 2 + 1
    // loc and n count UTF-16 units. In t the emoji holds units 1 and 2, so a one-unit slice at
    // either place gets half of it and yields U+FFFD. A range past the end (1 + 2 > 2 for "ab") or
    // a negative number gives nullopt, while an empty range inside the text gives an empty string.
    struct Case {
        std::string text;
        int loc, n;
        std::optional<std::string> want;
    } cases[] = {
        {t, 1, 2, "😀"},
        {t, 2, 1, "\xEF\xBF\xBD"},  // half a surrogate pair
        {t, 1, 1, "\xEF\xBF\xBD"},
        {t, 0, 0, ""},
        {"", 0, 0, ""},
        {t, 3, 1, "b"},
        {"ab", 1, 2, std::nullopt},
        {"ab", -1, 1, std::nullopt},
        {"ab", 0, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16Slice(c.text, c.loc, c.n), c.want) << c.loc << "," << c.n;
    }
}

TEST(Utf16, ToByteCases) {
    const std::string t = "aé😀b";  // bytes 1 + 2 + 4 + 1, units 1 + 1 + 2 + 1
    // Four units cover a, é and the emoji (1 + 1 + 2), which take 1 + 2 + 4 = 7 bytes.
    EXPECT_EQ(utf16ToByte(t, 4), 7);
    // The offset just past the last unit is valid and maps to the byte length; one further, as
    // with "ab" and 3, is nullopt.
    EXPECT_EQ(utf16ToByte(t, 5), 8);
    EXPECT_EQ(utf16ToByte(t, 0), 0);
    EXPECT_EQ(utf16ToByte("ab", 3), std::nullopt);
    EXPECT_EQ(utf16ToByte("ab", -1), std::nullopt);
}

TEST(Quote, EscapesLikeDebugLinesNeed) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"I has a apple.", "\"I has a apple.\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\tb\nc\r", "\"a\\tb\\nc\\r\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"中文 😀", "\"中文 😀\""},
        {"\xff", "\"\\xff\""},
        {"a\u00a0b", "\"a\\u00a0b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Quote, ClippedKeepsALogLineShort) {
    EXPECT_EQ(quoteClipped("short", 10), "\"short\"");
    EXPECT_EQ(clipped("short", 10), "short");
    // The limit counts bytes, and the suffix gives the length of the whole input before cutting or
    // quoting.
    EXPECT_EQ(clipped("abcdefghijkl", 10), "abcdefghij...(12 bytes)");
    // Cut where a character starts: 中 takes bytes 3 to 5.
    EXPECT_EQ(quoteClipped("ab 中文", 4), "\"ab \"...(9 bytes)");
    // Without a limit argument, 1000 bytes are kept.
    EXPECT_EQ(clipped(std::string(200000, 'a')).size(),
              1000 + std::string("...(200000 bytes)").size());
}

TEST(CleanModelText, RemovesWhatNoOneTypedAndKeepsTheRest) {
    using namespace std::string_literals;
    const auto likeSource = LineBreaks::likeSource;
    const std::string oneLine = "I has a apple.";
    // source decides two things: which bidi controls may stay, and, under likeSource, whether line
    // breaks do. With a one-line source a run of breaks becomes one space, or none beside an
    // existing space or at either end; spaces that touch no break are left alone, as in "a  b".
    // The s suffix on some texts keeps their NUL bytes, where a plain literal would end at the
    // first.
    struct Case {
        const char* what;
        std::string text, source;
        LineBreaks breaks;
        std::string want;
    } cases[] = {
        {"NUL inside a word", "I have an\0 apple."s, oneLine, likeSource, "I have an apple."},
        {"NUL, nothing else rewritten", "a\0\0  b"s, oneLine, likeSource, "a  b"},
        {"other C0 and DEL", "a\x01\x08\x0b\x0c\x1f\x7f" "b", oneLine, likeSource, "ab"},
        {"tab stays", "a\tb", oneLine, likeSource, "a\tb"},
        {"colour sequences whole", "\x1b[31mI have\x1b[0m an \x1b[1;4mapple\x1b[m.", oneLine,
         likeSource, "I have an apple."},
        {"CSI with private parameters", "\x1b[?25lHi\x1b[2J", oneLine, likeSource, "Hi"},
        {"OSC ended by BEL", "\x1b]0;title\aHi.", oneLine, likeSource, "Hi."},
        {"OSC hyperlink ended by ST", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", oneLine,
         likeSource, "link"},
        {"unterminated OSC loses its introducer only", "\x1b]Hi.", oneLine, likeSource, "Hi."},
        {"short escapes", "\x1b" "c\x1b(BHi\x1b" "7", oneLine, likeSource, "Hi"},
        {"broken-off CSI", "a\x1b[12", oneLine, likeSource, "a"},
        {"lone ESC", "Hi.\x1b", oneLine, likeSource, "Hi."},
        {"C1, and CSI in its C1 form", "a\u0085b\u009b31mc\u0090", oneLine, likeSource, "abc"},
        {"bidi override not in the source", "\u202eelppa na evah I", oneLine, likeSource,
         "elppa na evah I"},
        {"every bidi control", "a\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069b",
         oneLine, likeSource, "ab"},
        {"bidi controls the source has stay, others go", "\u2067abc\u2069\u200f", "\u2067abc\u2069",
         likeSource, "\u2067abc\u2069"},
        {"line feed becomes a space", "I have\nan apple.", oneLine, likeSource, "I have an apple."},
        {"a run of breaks is one space", "I have\r\n\r\nan\rapple.", oneLine, likeSource,
         "I have an apple."},
        {"no second space next to one", "I have \nan\n apple.", oneLine, likeSource,
         "I have an apple."},
        {"breaks at either end vanish", "\nI have an apple.\r\n", oneLine, likeSource,
         "I have an apple."},
        {"line separators are breaks too", "a\u2028b\u2029c", oneLine, likeSource, "a b c"},
        {"breaks stay where the source had some, CR dropped", "One.\r\nTwo.\rThree.\n",
         "one\ntwo", likeSource, "One.\nTwo.\nThree.\n"},
        {"an explanation keeps its paragraphs", "主语。\n\n动词\x1b[0m。", oneLine,
         LineBreaks::keep, "主语。\n\n动词。"},
        {"ill-formed UTF-8", "caf\xc3 a\xff\xfe" "b", oneLine, likeSource,
         "caf\uFFFD a\uFFFD\uFFFDb"},
        {"CJK and emoji untouched", "我有一个苹果。😀 👍🏽 👩‍💻", oneLine, likeSource,
         "我有一个苹果。😀 👍🏽 👩‍💻"},
        {"nothing but controls", "\x1b[0m\0"s, oneLine, likeSource, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanModelText(c.text, c.source, c.breaks), c.want) << c.what;
    }
}

TEST(Log, LoggerLinesCarryTimePrefixPlainPrintsDoNot) {
    OutputCapture cap;
    print("plain\n");
    logLine("logged");
    std::string out = cap.text();
    ASSERT_TRUE(out.starts_with("plain\n"));
    // Skips the 6 bytes of "plain\n"; the assertion above makes sure they are there.
    std::string line = out.substr(6);
    // "YYYY/MM/DD HH:MM:SS logged\n"
    ASSERT_EQ(line.size(), 20u + 7u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(19), " logged\n");
}

// A field's text or a model's answer can hold anything; the log must still
// read as the program's own lines and never drive the terminal.
TEST(Log, AnEntryIsOneLineWhateverTextItCarries) {
    OutputCapture cap;
    // Only the newline that ends the text ends the entry; the inner one is escaped, so FAKE cannot
    // start a line of its own.
    print("[gedit] a\nFAKE\x1b[31m red\n");
    logLine("said\tx\r\n2024/01/01 00:00:00 forged\u0085 \xff");
    // An entry may be printed in pieces: without a final newline the next print continues the same
    // line.
    print("answer: ");
    print("y\n");
    // printLines is for text meant to span lines: its newlines stay real and only the carriage
    // return is dropped.
    printLines("Usage: x\r\n  --help\n\nlast");
    const std::string out = cap.text();
    const std::size_t cut = out.find('\n') + 1;
    EXPECT_EQ(out.substr(0, cut), "[gedit] a\\nFAKE\\x1b[31m red\n");
    const std::string logged = out.substr(cut, out.find('\n', cut) + 1 - cut);
    ASSERT_GT(logged.size(), 20u);
    // The first 20 bytes are the time stamp, which differs on each run.
    EXPECT_EQ(logged.substr(20), "said\\tx\\r\\n2024/01/01 00:00:00 forged\\u0085 \\xff\n");
    EXPECT_EQ(out.substr(cut + logged.size()), "answer: y\nUsage: x\n  --help\n\nlast");
}

TEST(Log, DebugEntriesOnlyWhileAskedFor) {
    OutputCapture cap;
    setDebugOutput(false);
    print("[dbg] hidden\n");
    logLine("[dbg] hidden too");
    // The tag counts only at the start of an entry; further in, it is ordinary text.
    print("shown [dbg]\n");
    setDebugOutput(true);
    print("[dbg] back\n");
    EXPECT_EQ(cap.text(), "shown [dbg]\n[dbg] back\n");
}

TEST(Log, PrefixFormatsLocalTime) {
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ, so that local time is UTC and the expected strings
    // hold on any machine.
    tzset();
    EXPECT_EQ(logPrefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(logPrefix(1700000000), "2023/11/14 22:13:20 ");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
    OutputCapture cap;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logf("thread {} line {} {}", t, i, std::string(50, 'x'));
        });
    }
    for (auto& t : ts) t.join();
    std::string out = cap.text();
    std::size_t lines = 0, pos = 0;
    while ((pos = out.find('\n', pos)) != std::string::npos) {
        ++lines;
        ++pos;
    }
    EXPECT_EQ(lines, 800u);
    // Each body ends in x and begins with "thread", so "xthread" would mean that two bodies met
    // without a newline between them. The count alone would miss that.
    EXPECT_EQ(out.find("xthread"), std::string::npos);
}

TEST(Log, FileIsPrivateAndRotatesKeepingOnePreviousFile) {
    namespace fs = std::filesystem;
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/mivra-logfile-test-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path log = dir / "MivraGrammar.log";
    std::ofstream(log) << "from an older version\n";
    // Starting from 0644 shows that the redirect also tightens a file that already exists, not
    // just one it creates.
    fs::permissions(log, fs::perms(0644));
    // The redirect takes over the process's stdout: do it in a child.
    pid_t pid = fork();
    if (pid == 0) {
        if (!redirectLogToFile(log.string(), 1000)) _exit(1);
        // An entry is 40 bytes: 20 of time stamp, 19 of text and a newline. The 120 entries make
        // 4800 bytes against a limit of 1000, so the file rotates several times and the old
        // content is pushed out.
        for (int i = 0; i < 120; ++i) logf("line {:03} {}", i, std::string(10, 'x'));
        // _exit skips the exit handlers and stdio flushing inherited from the test process, so the
        // files hold only what logf had already written out.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto mode = [](const fs::path& p) {
        struct stat st{};
        stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const fs::path previous = dir / "MivraGrammar.log.1";
    EXPECT_EQ(mode(log), 0600u);
    EXPECT_EQ(mode(previous), 0600u);
    EXPECT_FALSE(fs::exists(dir / "MivraGrammar.log.2"));
    EXPECT_LE(fs::file_size(log), 1000u);
    EXPECT_LE(fs::file_size(previous), 1000u);
    // The newest lines are in the file, the ones just before in the previous
    // file, none lost at the seam.
    const std::string now = read(log), before = read(previous);
    EXPECT_NE(now.find("line 119"), std::string::npos);
    const auto first = std::stoi(now.substr(now.find("line ") + 5, 3));
    EXPECT_NE(before.find(fmt::format("line {:03}", first - 1)), std::string::npos) << before;
    EXPECT_EQ(before.find("from an older version"), std::string::npos);
    fs::remove_all(dir);
}
