/*
 * Drives the request gate, the HTTP transport, the chat client and the signed-in grammar client
 * against servers on the loopback interface. A request passes through a client's gate to the
 * transport and on to a FakeServer, whose record of what arrived, in order, is what many tests
 * then check. Clients are mostly built with a gate interval of zero; the gate tests choose their
 * own and measure real time. Holds after a 429 run on a manual clock and a retry book owned by the
 * test. Account tests count configuration saves in the global gSaves, which each new Account
 * resets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <set>
#include "base/clock.hpp"
#include "base/context.hpp"
#include "llm/auth.hpp"
#include "llm/completer.hpp"
#include "llm/deepseek.hpp"
#include "llm/gate.hpp"
#include "llm/http.hpp"
#include "llm/retry_after.hpp"
#include "llm/velqo.hpp"
#include "platform/os.hpp"
#include "support/fake_server.hpp"
#include "support/socks_peer.hpp"
#include "support/tinyproxy.hpp"

using namespace mivra;
using namespace mivra::llm;
using namespace std::chrono_literals;
using base::Context;
using mivra::testing::FakeServer;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the smallest chat answer the client accepts. In the nested braces a list of name and
// value pairs becomes an object, and the extra level around "message" makes the array with one
// choice. The content must be valid UTF-8, since dump() throws on anything else.
std::string chatAnswer(const std::string& content) {
    return nlohmann::json{
        {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}
        .dump();
}

// Without the interval, requests made one after another in a test start at once. The remaining
// options keep their defaults; a test that needs a timeout, a clock or a retry book sets it on the
// returned value.
ClientOptions fastClient() {
    ClientOptions o;
    o.gateInterval = 0ms;
    return o;
}

std::string errText(const base::Error& e) { return e.message(); }

}  // namespace

// ---------------------------------------------------------------- gate

namespace {

// Both times begin at the clock's epoch, so a start that still equals a default time_point means
// that the job has not run yet.
struct Stamp {
    Clock::time_point start, end;
};

// The stamp is captured by reference and must outlive the job; the answer is copied into it. The
// end time is written before the result is returned, so it is there to read once submit() has come
// back with the answer.
GateJob timedJob(Stamp& s, std::chrono::milliseconds runFor, std::string answer) {
    return [&s, runFor, answer](const Context&) {
        s.start = Clock::now();
        std::this_thread::sleep_for(runFor);
        s.end = Clock::now();
        return GateResult{answer, {}, std::nullopt};
    };
}

}  // namespace

// The gate runs one job and keeps one waiting. Job one starts and blocks, job two takes the
// waiting slot, and job three pushes it out 50 ms later. Two is answered with ErrSuperseded and
// never runs; three starts after one has ended and no sooner than 300 ms after one started.
TEST(RequestGate, BurstOfThreeRunsFirstAndNewestAndSupersedesTheMiddle) {
    const auto interval = 300ms;
    Gate g(interval);
    auto ctx = Context::background();
    // The promise keeps job one running until the test has the second answer, so the order of
    // events does not depend on how long a sleep really takes.
    std::promise<void> bothSubmitted;
    auto submittedFuture = bothSubmitted.get_future().share();
    Stamp s1, s3;
    std::atomic<bool> secondRan{false};

    auto first = std::async(std::launch::async, [&] {
        return g.submit(ctx, [&](const Context&) {
            s1.start = Clock::now();
            submittedFuture.wait();
            s1.end = Clock::now();
            return GateResult{"one", {}, std::nullopt};
        });
    });
    while (s1.start == Clock::time_point{}) std::this_thread::sleep_for(1ms);
    auto second = std::async(std::launch::async, [&] {
        return g.submit(ctx, [&](const Context&) {
            secondRan = true;
            return GateResult{"two", {}, std::nullopt};
        });
    });
    // The third arrives while the second still waits in the slot.
    std::this_thread::sleep_for(50ms);
    auto third =
        std::async(std::launch::async, [&] { return g.submit(ctx, timedJob(s3, 0ms, "three")); });
    // The second answer has to arrive while job one is still running, because only the next line
    // lets that job finish. A gate that told the superseded caller only after the running job
    // would hang here.
    auto r2 = second.get();
    bothSubmitted.set_value();

    ASSERT_TRUE(r2.err);
    EXPECT_TRUE(is(*r2.err, ErrSuperseded()));
    EXPECT_EQ(r2.err->message(), "llm: 请求已被更新请求替换");
    EXPECT_EQ(first.get().a, "one");
    auto r3 = third.get();
    EXPECT_FALSE(r3.err);
    EXPECT_EQ(r3.a, "three");
    EXPECT_FALSE(secondRan);
    EXPECT_GE(s3.start, s1.end);
    EXPECT_GE(s3.start - s1.start, interval);
}

// The second job starts at the later of two moments: the interval after the first start, or the
// end of the first job. With 40 ms of work that is 400 ms after the first start; with 1200 ms the
// interval is long over and the end of the job decides.
TEST(RequestGate, SecondStartWaitsForIntervalOrForALongFirstJob) {
    const auto interval = 400ms;
    struct Case {
        std::chrono::milliseconds firstRuns;
    };
    for (Case c : {Case{40ms}, Case{1200ms}}) {
        Gate g(interval);
        auto ctx = Context::background();
        Stamp s1, s2;
        auto first = std::async(std::launch::async,
                                [&] { return g.submit(ctx, timedJob(s1, c.firstRuns, "a")); });
        while (s1.start == Clock::time_point{}) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(80ms);  // 0.2 of the interval after the first started
        auto r2 = g.submit(ctx, timedJob(s2, 0ms, "b"));
        first.get();
        EXPECT_FALSE(r2.err);
        EXPECT_GE(s2.start - s1.start, interval) << c.firstRuns.count();
        EXPECT_GE(s2.start, s1.end);
        if (c.firstRuns > interval) {
            // Follows the long job at once rather than a further interval later.
            EXPECT_LT(s2.start - s1.end, interval) << c.firstRuns.count();
        }
    }
}

TEST(RequestGate, ExpiredWaitingRequestIsAnsweredWithoutRunningAndDoesNotDelayTheNext) {
    const auto interval = 1000ms;
    Gate g(interval);
    Stamp s1, s3;
    auto first = std::async(std::launch::async, [&] {
        return g.submit(Context::background(), timedJob(s1, 100ms, "a"));
    });
    while (s1.start == Clock::time_point{}) std::this_thread::sleep_for(1ms);
    std::atomic<bool> ran{false};
    // The wait ahead is close to a second, so the 30 ms deadline passes while this request is
    // still in the slot. It must come back with the context's own error and without its job having
    // run.
    auto r2 = g.submit(Context::background().withTimeout(30ms), [&](const Context&) {
        ran = true;
        return GateResult{};
    });
    first.get();
    ASSERT_TRUE(r2.err);
    EXPECT_TRUE(is(*r2.err, base::ErrDeadlineExceeded()));
    EXPECT_FALSE(ran);
    // The expired request did not count as a start: the next one only waits
    // out what is left since the first job started.
    auto submitted = Clock::now();
    auto r3 = g.submit(Context::background(), timedJob(s3, 0ms, "c"));
    EXPECT_FALSE(r3.err);
    EXPECT_GE(s3.start - s1.start, interval);
    // The first job took at least 100 ms and has been collected before the third request is
    // submitted, so at most 900 ms of the interval are left. Had the expired request counted as a
    // start, the wait would be counted from that later moment.
    EXPECT_LT(s3.start - submitted, interval - 100ms);
}

// The time of the last start belongs to the gate and not to its worker. The second submit comes
// about 50 ms after the first job and must still wait until 300 ms after that job's start,
// although a new worker serves it.
TEST(RequestGate, AfterTheWorkerEndsANewSubmitStartsAWorkerThatWaitsOutTheInterval) {
    const auto interval = 300ms;
    Gate g(interval);
    Stamp s1, s2;
    EXPECT_EQ(g.submit(Context::background(), timedJob(s1, 0ms, "a")).a, "a");
    std::this_thread::sleep_for(50ms);  // the worker has found the slot empty and ended
    EXPECT_EQ(g.submit(Context::background(), timedJob(s2, 0ms, "b")).a, "b");
    EXPECT_GE(s2.start - s1.start, interval);
    // Well past the interval, the next one starts without waiting.
    std::this_thread::sleep_for(interval);
    Stamp s3;
    auto before = Clock::now();
    g.submit(Context::background(), timedJob(s3, 0ms, "c"));
    EXPECT_LT(s3.start - before, interval);
}

// An error made by the job comes back in the result and still matches the job's own error with
// is(), so callers can tell it from the gate's errors for superseded and expired requests.
TEST(RequestGate, JobErrorsPassThroughUnchanged) {
    Gate g(0ms);
    const base::Error own("job failed");
    auto r = g.submit(Context::background(), [&](const Context&) {
        return GateResult{{}, {}, own};
    });
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(is(*r.err, own));
}

namespace {

// Counts the threads of this process: Linux keeps one entry in /proc/self/task for each. Comparing
// with an earlier count shows whether a thread has been left behind.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST(RequestGate, DestroyingTheGateEndsItsWorker) {
    // The worker lets go of the job (and whatever it holds) only after the
    // answer is delivered; a slow release keeps it busy past submit().
    struct SlowRelease {
        ~SlowRelease() { std::this_thread::sleep_for(100ms); }
    };
    const auto baseline = threadCount();
    for (int i = 0; i < 3; ++i) {
        auto g = std::make_unique<Gate>(0ms);
        auto held = std::make_shared<SlowRelease>();
        auto r = g->submit(Context::background(), [held](const Context&) {
            return GateResult{"a", {}, std::nullopt};
        });
        EXPECT_EQ(r.a, "a");
        // The test gives up its share, so the last one is in the job that the worker holds. The
        // 100 ms destructor then runs on the worker, and reset() on the gate has to wait for it. A
        // gate that left its worker running would show one thread more than the baseline.
        held.reset();
        g.reset();
        EXPECT_EQ(threadCount(), baseline) << "cycle " << i;
    }
}

TEST(RequestGate, ClientsStartedAndDroppedWithRequestsInFlightLeaveNoThread) {
    FakeServer srv;
    srv.on("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(30ms);
        res.set_content(chatAnswer("ok"), "application/json");
    });
    // One exchange first, so the server's own threads are all running.
    ASSERT_TRUE(New("key", srv.url("/v1"), "m", "", fastClient())->Analyze(Context::background(), "w"));
    const auto baseline = threadCount();
    // The server needs 30 ms for an answer. Odd cycles cancel after 5 ms, with a request probably
    // still on its way, and even ones after 60 ms. Three callers share one gate, so some may be
    // superseded; their results are ignored, as only the threads count here.
    for (int cycle = 0; cycle < 20; ++cycle) {
        auto client = New("key", srv.url("/v1"), "m", "", fastClient());
        auto root = Context::background().withCancel();
        std::vector<std::thread> callers;
        for (int k = 0; k < 3; ++k) {
            callers.emplace_back([&client, &root, k] { (void)client->Analyze(root, std::to_string(k)); });
        }
        // Half the cycles end with the exchanges still running, as at exit.
        std::this_thread::sleep_for(cycle % 2 ? 5ms : 60ms);
        // The order matters: cancelling frees callers that still wait, joining makes sure that
        // none of them uses the client any more, and only then is the client destroyed. Its
        // destructor must have ended the worker by the time the threads are counted.
        root.cancel();
        for (auto& t : callers) t.join();
        client.reset();
        EXPECT_EQ(threadCount(), baseline) << "cycle " << cycle;
    }
}

// ---------------------------------------------------------------- HTTP layer

TEST(HttpLayer, AnswerLongerThanTheCapIsCutAndTheTransferStopped) {
    FakeServer srv;
    // 64 MiB, against a cap of 1048576 bytes, so a client that read the whole answer would be easy
    // to tell from one that stopped.
    const std::size_t total = 64u << 20;
    std::atomic<std::size_t> pushed{0};
    srv.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
        // The library calls this again and again with the offset reached so far. Each call sends
        // at most 64 KiB and counts it only once written; returning false when the write fails
        // ends the transfer.
        res.set_content_provider(total, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string chunk(std::min<size_t>(length, 64 << 10), 'x');
                                     if (!sink.write(chunk.data(), chunk.size())) return false;
                                     pushed += chunk.size();
                                     (void)offset;
                                     return true;
                                 });
    });
    http::HttpClient hc;
    auto req = http::newRequest("GET", srv.url("/big"));
    ASSERT_TRUE(req);
    auto resp = hc.send(Context::background(), *req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    // The body holds exactly the cap, not the piece that crossed it, and truncated tells the
    // caller that more was to come.
    EXPECT_EQ(resp->body.size(), 1048576u);
    EXPECT_TRUE(resp->truncated);
    // The client hung up instead of draining 64 MiB.
    std::this_thread::sleep_for(100ms);
    // The server may have pushed more than the client kept, because socket buffers on both sides
    // take data ahead of the reader. Half the total, 32 MiB, leaves room for that and still rules
    // out a full transfer.
    EXPECT_LT(pushed.load(), total / 2);
}

// The client's source port identifies the TCP connection: two requests from the same port came
// over one connection that was kept open, while another client shows a port of its own.
TEST(HttpLayer, TwoExchangesOfOneClientShareOneConnection) {
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200, chatAnswer("hi"));
    auto client = New("key", srv.url("/v1"), "m", "", fastClient());
    ASSERT_TRUE(client->Analyze(Context::background(), "a"));
    ASSERT_TRUE(client->Analyze(Context::background(), "b"));
    auto got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].remotePort, got[1].remotePort);

    // A different client opens its own connection.
    auto other = New("key", srv.url("/v1"), "m", "", fastClient());
    ASSERT_TRUE(other->Analyze(Context::background(), "c"));
    EXPECT_NE(srv.received()[2].remotePort, got[0].remotePort);
}

// The status text joins the number and the phrase. A code without a standard phrase, such as 799,
// gives an empty string and not an error.
TEST(HttpLayer, StatusTextCarriesThePhraseAndFallsBackToTheStandardOne) {
    FakeServer srv;
    srv.reply("GET", "/down", 503, "");
    http::HttpClient hc;
    auto resp = hc.send(Context::background(), *http::newRequest("GET", srv.url("/down")));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusText, "503 Service Unavailable");
    EXPECT_EQ(http::reasonPhrase(429), "Too Many Requests");
    EXPECT_EQ(http::reasonPhrase(799), "");
}

// The route never answers, so each exchange ends on the client's side: by its own 300 ms timeout,
// by a cancel from another thread after 150 ms, or by the context's 200 ms deadline. The last two
// must still match the context errors through the "请求失败" wrapper, since callers tell them apart
// with is().
TEST(HttpLayer, TimeoutCancellationAndDeadlineAbortTheExchange) {
    FakeServer srv;
    srv.stall("POST", "/v1/chat/completions");
    ClientOptions opts = fastClient();
    opts.http.timeout = 300ms;
    auto client = New("key", srv.url("/v1"), "m", "", opts);

    auto timedOut = client->Analyze(Context::background(), "x");
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().message().starts_with("llm: 请求失败: "))
        << errText(timedOut.error());

    // A second client without the 300 ms limit, so that the cancel and the deadline are what end
    // the exchanges below.
    auto slow = New("key", srv.url("/v1"), "m", "", fastClient());
    auto ctx = Context::background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        ctx.cancel();
    });
    auto cancelled = slow->Analyze(ctx, "x");
    auto cancelledAt = Clock::now();
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(is(cancelled.error(), base::ErrCanceled())) << errText(cancelled.error());
    EXPECT_TRUE(cancelled.error().message().starts_with("llm: 请求失败: "));
    (void)cancelledAt;

    auto expired = slow->Analyze(Context::background().withTimeout(200ms), "x");
    ASSERT_FALSE(expired);
    EXPECT_TRUE(is(expired.error(), base::ErrDeadlineExceeded())) << errText(expired.error());
}

TEST(HttpLayer, RefusedConnectionAndMalformedURL) {
    // A port that nothing listens on makes the connection fail at once. This is reported as a
    // failed request, while an unusable address below gets an error of its own that can be matched
    // with is().
    int port = mivra::testing::freeLoopbackPort();
    auto refused = New("key", "http://127.0.0.1:" + std::to_string(port), "m", "", fastClient());
    auto r = refused->Analyze(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("llm: 请求失败: ")) << errText(r.error());

    // A base URL that is not a URL is refused before anything is built.
    auto bad = New("key", "::not a url", "m", "", fastClient());
    auto b = bad->Analyze(Context::background(), "x");
    ASSERT_FALSE(b);
    EXPECT_TRUE(is(b.error(), ErrBadBaseURL())) << errText(b.error());
}

// Failures only the settings can mend carry their own error; the service's
// words stay in the text.
TEST(ChatClient, RejectedKeyMissingKeyAndBaseURLsThatAreNotHTTP) {
    FakeServer srv;
    // The status decides the kind of error and the body only its text. A 401 with an HTML page is
    // ErrKeyRejected although the page cannot be decoded, and a 403 that carries a well-formed
    // answer is refused as well.
    struct Case {
        int status;
        std::string body;
        const char* text;
    } cases[] = {
        {401, R"({"error":{"message":"Incorrect API key"}})", "llm: 服务错误: Incorrect API key"},
        {403, R"({"error":{"message":"no access to model m"}})",
         "llm: 服务错误: no access to model m"},
        {401, "<html>401</html>", "llm: 解析响应失败(401): "},
        {403, chatAnswer("odd"), "llm: 服务错误(403)"},
    };
    for (const auto& c : cases) {
        srv.reply("POST", "/v1/chat/completions", c.status, c.body);
        // Each pass builds a new client, so nothing that one refusal leaves behind in a client can
        // affect the next case.
        auto r =
            New("sk-x", srv.url("/v1"), "m", "", fastClient())->Both(Context::background(), "x");
        ASSERT_FALSE(r) << c.status << c.body;
        EXPECT_TRUE(is(r.error(), ErrKeyRejected())) << errText(r.error());
        EXPECT_TRUE(r.error().message().starts_with(c.text)) << errText(r.error());
    }
    // Taken after the refused requests above. The calls that follow must fail before anything is
    // sent, so the count may not grow.
    const std::size_t sent = srv.count();
    auto noKey = New("", srv.url("/v1"), "m", "", fastClient())->Both(Context::background(), "x");
    ASSERT_FALSE(noKey);
    EXPECT_TRUE(is(noKey.error(), ErrNoAPIKey()));
    // Another scheme and a missing one are refused alike. The error repeats the address, so the
    // message names the setting that has to be changed.
    for (const char* url : {"ftp://127.0.0.1/v1", "127.0.0.1/v1", "file:///etc/passwd"}) {
        auto r = New("sk-x", url, "m", "", fastClient())->Both(Context::background(), "x");
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(is(r.error(), ErrBadBaseURL())) << url << errText(r.error());
        EXPECT_NE(r.error().message().find(url), std::string::npos) << errText(r.error());
    }
    EXPECT_EQ(srv.count(), sent) << "nothing is sent for a missing key or a non-http address";
}

// A 429 is ErrRateLimited; the wait it names (seconds or a date, at most ten
// minutes) keeps every client of that provider from sending before it ends,
// a client built anew by a settings save included. Other providers and an
// answer without Retry-After are not held.
TEST(ChatClient, TooManyRequestsHoldsThatProviderForItsRetryAfter) {
    // Writes the date form HTTP headers use, in GMT. strftime takes the day and month names from
    // the current locale, so this gives English names only while the process stays in the default
    // "C" locale.
    auto httpDate = [](std::time_t t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(buf);
    };
    // Both times count from the 429: at heldAtLeast the provider is still held, at freeAfter it no
    // longer is. Date rows get more slack because real seconds pass between building the table and
    // parsing the header, so 90 s ahead is checked at 80 and 92. An hour and a day are both cut to
    // 600 s, checked at 599 and 601.
    struct Case {
        std::string retryAfter;  // empty: no header
        std::chrono::seconds heldAtLeast, freeAfter;
    } cases[] = {
        {"", 0s, 0s},
        {"30", 29s, 31s},
        {httpDate(std::time(nullptr) + 90), 80s, 92s},
        {"3600", 599s, 601s},
        {httpDate(std::time(nullptr) + 86400), 599s, 601s},
        {httpDate(std::time(nullptr) - 60), 0s, 0s},
        {"soon", 0s, 0s},
    };
    for (const auto& c : cases) {
        FakeServer srv;
        FakeServer other;
        other.reply("POST", "/v1/chat/completions", 200, chatAnswer(R"({"english":"B."})"));
        // The manual clock moves only through advance(), so a hold of ten minutes costs no
        // waiting. Each case has its own retry book, which keeps a hold from reaching the next
        // case. The clients built below share that book, and through it a new client learns of a
        // hold it did not cause.
        base::ManualClock clock;
        RetryBook book;
        ClientOptions opts = fastClient();
        opts.clock = &clock;
        opts.retryBook = &book;
        std::atomic<int> calls{0};
        srv.on(
            "POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
                // Only the first request is refused; later ones succeed. The counter therefore
                // shows whether a request reached the server, and not just whether the caller got
                // an error.
                if (calls++ == 0) {
                    res.status = 429;
                    if (!c.retryAfter.empty()) res.set_header("Retry-After", c.retryAfter);
                    res.set_content(R"({"error":{"message":"rate limited"}})", "application/json");
                    return;
                }
                res.set_content(chatAnswer(R"({"english":"A."})"), "application/json");
            });
        auto first = New("sk-x", srv.url("/v1"), "m", "", opts)->Both(Context::background(), "x");
        ASSERT_FALSE(first) << c.retryAfter;
        EXPECT_TRUE(is(first.error(), ErrRateLimited())) << errText(first.error());

        // Key, model, clock and book are the same as before and only the address differs, so the
        // hold must belong to the service's address.
        EXPECT_TRUE(New("sk-x", other.url("/v1"), "m", "", opts)->Both(Context::background(), "x"))
            << "another provider is not held";
        if (c.heldAtLeast > 0s) {
            // For "30" the clock now stands at 29 s. The new client must refuse by itself, with
            // the added words that nothing was sent, and the server's count stays at 1.
            clock.advance(c.heldAtLeast);
            auto held =
                New("sk-x", srv.url("/v1"), "m", "", opts)->Both(Context::background(), "x");
            ASSERT_FALSE(held) << c.retryAfter;
            EXPECT_TRUE(is(held.error(), ErrRateLimited()));
            EXPECT_NE(held.error().message().find("本次未发送"), std::string::npos)
                << errText(held.error());
            EXPECT_EQ(calls.load(), 1) << c.retryAfter << ": sent while held";
        }
        // Adds only the rest: 31 s less the 29 already passed is 2. Rows without a hold add
        // nothing, and their next request goes through straight away.
        clock.advance(c.freeAfter - c.heldAtLeast);
        auto later = New("sk-x", srv.url("/v1"), "m", "", opts)->Both(Context::background(), "x");
        EXPECT_TRUE(later) << c.retryAfter << ": " << (later ? "" : errText(later.error()));
        EXPECT_EQ(calls.load(), 2) << c.retryAfter;
    }
}

TEST(RetryAfter, SecondsDatesAndNonsense) {
    const std::time_t now = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
    // A number counts as seconds, and the three HTTP date forms are measured against now: 08:01:00
    // less 08:00:00 gives 60 s. A date in the past gives 0 and not a negative wait. nullopt means
    // that the header names no usable wait, as with a sign, a fraction or a bare time of day.
    struct Case {
        const char* value;
        std::optional<std::chrono::seconds> want;
    } cases[] = {
        {"0", 0s},
        {" 120 ", 120s},
        {"Fri, 15 Jan 2027 08:01:00 GMT", 60s},
        {"Friday, 15-Jan-27 08:00:30 GMT", 30s},
        {"Fri Jan 15 08:00:10 2027", 10s},
        {"Thu, 14 Jan 2027 08:00:00 GMT", 0s},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"08:00:30", std::nullopt},
        {"later", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(HttpLayer, ProxySettingRoutesModelRequestsThroughTheProxy) {
    mivra::testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200, chatAnswer("via"));

    auto proxied = New("key", srv.url("/v1"), "m", proxy.url(), fastClient());
    auto r = proxied->Analyze(Context::background(), "x");
    ASSERT_TRUE(r) << errText(r.error());
    EXPECT_EQ(*r, "via");
    // Two independent signs of the route: the proxy adds a Via header to what it forwards, and its
    // log names the full URL that an HTTP proxy is asked for. A client that ignored the setting
    // would still get its answer but show neither.
    EXPECT_TRUE(srv.received().back().hasHeader("Via"));
    EXPECT_NE(proxy.log().find("POST " + srv.url("/v1/chat/completions")), std::string::npos)
        << proxy.log();

}

TEST(HttpLayer, SocksProxiesCarryTheRequest) {
    struct Case {
        const char* scheme;
        const char* host;  // in the request URL
        const char* seen;  // what the proxy was asked for
    };
    // The last column tells who resolves the name. The socks4 and socks5 rows hand over an IPv4
    // address, socks4a and socks5h hand over "localhost" as a name. The upper-case row shows that
    // the scheme is matched without regard to case.
    const Case cases[] = {
        {"socks4", "127.0.0.1", "socks4 ipv4 127.0.0.1"},
        {"socks4a", "localhost", "socks4 domain localhost"},
        {"socks5", "127.0.0.1", "socks5 ipv4 127.0.0.1"},
        // The h forms leave the name to the proxy.
        {"socks5h", "localhost", "socks5 domain localhost"},
        {"SOCKS5H", "localhost", "socks5 domain localhost"},
    };
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200, chatAnswer("via socks"));
    const std::string port = std::to_string(srv.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        // A new peer for each case, so served() must hold exactly one entry. A second one would
        // mean that the client had connected again.
        mivra::testing::SocksPeer peer;
        std::string proxy = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port());
        auto client =
            New("key", "http://" + std::string(c.host) + ":" + port + "/v1", "m", proxy, fastClient());
        auto before = srv.received().size();
        auto r = client->Analyze(Context::background(), "x");
        ASSERT_TRUE(r) << errText(r.error());
        EXPECT_EQ(*r, "via socks");
        EXPECT_EQ(srv.received().size(), before + 1);
        EXPECT_EQ(peer.served(), std::vector<std::string>{std::string(c.seen) + ":" + port});
    }
}

TEST(HttpLayer, AnUnusableProxyFailsEveryRequestAndNeverGoesDirect) {
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200, chatAnswer("direct"));
    const std::string closed = std::to_string(mivra::testing::freeLoopbackPort());
    // The flag separates a setting that cannot be used at all from a valid one whose proxy is
    // down. An empty reason accepts any text, because find("") succeeds at position 0.
    struct Case {
        std::string proxy;
        std::string why;  // part of the error the user sees
        bool setting;     // the setting itself is at fault
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:" + closed, "unsupported scheme \"ftp\"", true},
        {"127.0.0.1:" + closed, "no scheme", true},
        {"not a url at all", "no scheme", true},
        {"socks5://", "cannot be used", true},
        // Nobody listens there: a connection error, not a way around it.
        {"socks5://127.0.0.1:" + closed, "", false},
        {"http://127.0.0.1:" + closed, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        auto client = New("key", srv.url("/v1"), "m", c.proxy, fastClient());
        auto r = client->Analyze(Context::background(), "x");
        ASSERT_FALSE(r) << "answered: " << *r;
        EXPECT_TRUE(r.error().message().starts_with("llm: 请求失败: ")) << errText(r.error());
        EXPECT_NE(r.error().message().find(c.why), std::string::npos) << errText(r.error());
        EXPECT_EQ(is(r.error(), http::ErrUnusableProxy()), c.setting) << errText(r.error());
        // Checked in every case: a broken proxy must not turn into a direct connection, which
        // would get round the user's setting unnoticed.
        EXPECT_TRUE(srv.received().empty());
    }
    // Spaces around a usable setting are not part of it; blank means no setting.
    EXPECT_TRUE(http::parseProxyURL("socks5h://127.0.0.1:1080"));
    EXPECT_FALSE(http::Route::fromProxySetting("  ").unusable);
    EXPECT_FALSE(http::Route::fromProxySetting(" http://127.0.0.1:8080 ").unusable);
}

// ---------------------------------------------------------------- chat client

TEST(ChatClient, SendsTheRequestBodyInFieldOrderWithBothHeaders) {
    FakeServer srv;
    // The answer is wrapped in a Markdown fence, so the test also covers removing the fence before
    // the object is parsed.
    srv.reply(
        "POST", "/v1/chat/completions", 200,
        chatAnswer("```json\n{\"english\": \"I went home.\", \"chinese\": \"我回家了。\"}\n```"));
    // Trailing slashes on the base URL give one slash before the path.
    auto client = New("sk-test", srv.url("/v1//"), "gpt-x", "", fastClient());
    auto r = client->Both(Context::background(), "I goed home.");
    ASSERT_TRUE(r) << errText(r.error());
    EXPECT_EQ(r->english, "I went home.");
    EXPECT_EQ(r->chinese, "我回家了。");

    auto got = srv.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/v1/chat/completions");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-test");
    // ordered_json keeps the keys as written here, where plain json would sort them. The
    // comparison below is between exact strings, so the order of the fields and the way numbers
    // are printed both count.
    nlohmann::ordered_json expected = {
        {"model", "gpt-x"},
        {"messages",
         {{{"role", "system"}, {"content", std::string(kCorrectionPrompt)}},
          {{"role", "user"}, {"content", "I goed home."}}}},
        {"temperature", 0.1},
        {"stream", false},
        {"thinking", {{"type", "disabled"}}},
        {"max_tokens", 768},
        {"reasoning_effort", "minimal"}};
    EXPECT_EQ(got[0].body, expected.dump());

    ASSERT_TRUE(client->Analyze(Context::background(), "x"));
    auto analyze = nlohmann::json::parse(srv.received()[1].body);
    // Analyze asks for 512 tokens and Both for 768. A limit of 0, as in the last check, leaves the
    // field out of the body altogether.
    EXPECT_EQ(analyze["max_tokens"], 512);
    EXPECT_EQ(analyze["messages"][0]["content"], std::string(kAnalysisPrompt));
    EXPECT_EQ(chatRequestBody("m", "p", "t", 0).find("max_tokens"), std::string::npos);
}

// Only the ends, the inner breaks and the number of newlines are checked, so a change in the
// middle of a prompt can pass. The space after the last full stop of the analysis prompt belongs
// to the text.
TEST(ChatClient, PromptsAreExact) {
    EXPECT_TRUE(kCorrectionPrompt.starts_with(
        "You are a bilingual writing assistant. The user gives a sentence in English or "
        "Chinese.\n- If the input is English: "));
    EXPECT_TRUE(kCorrectionPrompt.ends_with("or the original Chinese input unchanged>\"}"));
    EXPECT_EQ(std::count(kCorrectionPrompt.begin(), kCorrectionPrompt.end(), '\n'), 4);
    EXPECT_TRUE(kAnalysisPrompt.ends_with("只输出这三个部分。 "));
    EXPECT_NE(kAnalysisPrompt.find("（简洁）。\n\n重点关注动词："), std::string::npos);
    EXPECT_NE(kAnalysisPrompt.find("及其原因。\n\n只输出"), std::string::npos);
}

TEST(ChatClient, EmptyAPIKeyFailsAtOnceSendsNothingAndTakesNoPlaceInTheGate) {
    FakeServer srv;
    // Uses default options and not fastClient(), so the gate keeps its normal interval. The
    // missing key is reported for each of three calls made in a row, and the server sees none of
    // them.
    auto client = New("", srv.url("/v1"), "m", "", ClientOptions{});
    for (int i = 0; i < 3; ++i) {
        auto r = client->Both(Context::background(), "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "llm: api_key 未配置");
    }
    EXPECT_EQ(srv.count(), 0u);
}

TEST(ChatClient, DefaultsForEmptyBaseURLAndModel) {
    auto client = New("k", "", "", "");
    // The default is the second entry of the provider table, so reordering that table changes
    // where a client without an address connects.
    EXPECT_EQ(client->baseURL(), config::Providers().at(1).BaseURL);
    EXPECT_EQ(client->model(), "deepseek-flash");
}

TEST(ChatClient, ServiceAndDecodeErrorsOverHTTP) {
    FakeServer srv;
    // Two paths on one server play two services. The first body carries a message, which becomes
    // the error text; the second is a web page, so the status code is shown instead and the
    // decoder's own error is kept as the cause.
    srv.reply("POST", "/a/chat/completions", 401,
              R"({"error": {"message": "Invalid API key", "type": "auth"}})");
    srv.reply("POST", "/b/chat/completions", 500, "<html><body>oops</body></html>", "text/html");
    auto a = New("k", srv.url("/a"), "m", "", fastClient())->Both(Context::background(), "x");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "llm: 服务错误: Invalid API key");
    auto b = New("k", srv.url("/b"), "m", "", fastClient())->Both(Context::background(), "x");
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with("llm: 解析响应失败(500): ")) << errText(b.error());
    ASSERT_NE(b.error().cause(), nullptr);
}

TEST(ChatClient, AnswerBodyOverTheCapFailsToDecode) {
    FakeServer srv;
    // 2 MiB of content is above the 1 MiB cap, so the JSON arrives cut off in the middle of a
    // string. It must fail as undecodable, although the status was 200, and not come back as a
    // shortened answer.
    std::string huge = chatAnswer(std::string(2 << 20, 'a'));
    srv.reply("POST", "/v1/chat/completions", 200, huge);
    auto r = New("k", srv.url("/v1"), "m", "", fastClient())->Analyze(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("llm: 解析响应失败(200): "));
}

TEST(ChatAnswer, DecodesFirstChoiceOrReportsTheError) {
    struct Case {
        const char* body;
        const char* want;  // answer, or the error text (prefix when ending in ": ")
        bool ok;
    };
    // The rows show an order of checks. An error object wins over any choices beside it, null
    // counts as absent, and a wrong type is a decoding failure and not an empty answer. Only the
    // first choice is read. White space, quotes and backticks around the content are peeled off in
    // turn, so "`Hello`" in spaces gives Hello.
    const Case cases[] = {
        {R"({"choices":[{"message":{"role":"assistant","content":"  \"`Hello`\"  "}}]})", "Hello",
         true},
        {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
         "first", true},
        {R"({"choices":[{"message":{"content":"'quoted'"}}], "id": 7, "usage": {}})", "quoted",
         true},
        {R"({"choices":[]})", "llm: 空响应", false},
        {R"({"choices":null})", "llm: 空响应", false},
        {R"({"choices":[{"message":{"content":""}}]})", "llm: 空响应", false},
        {R"({"choices":[{"message":null}]})", "llm: 空响应", false},
        {R"({})", "llm: 空响应", false},
        {R"(null)", "llm: 空响应", false},
        {R"({"error":{"message":""}})", "llm: 服务错误: ", false},
        {R"({"error":null,"choices":[{"message":{"content":"ok"}}]})", "ok", true},
        {R"({"error":{"message":"quota"},"choices":[{"message":{"content":"ok"}}]})",
         "llm: 服务错误: quota", false},
        {R"({"choices":"many"})", "llm: 解析响应失败(200): ", false},
        {R"({"choices":[1]})", "llm: 解析响应失败(200): ", false},
        {R"({"choices":[{"message":{"content":5}}]})", "llm: 解析响应失败(200): ", false},
        {R"({"choices":[{"message":"text"}]})", "llm: 解析响应失败(200): ", false},
        {R"({"error":"bad"})", "llm: 解析响应失败(200): ", false},
        {R"({"error":{"message":123}})", "llm: 解析响应失败(200): ", false},
        {R"([1,2])", "llm: 解析响应失败(200): ", false},
        {"not json", "llm: 解析响应失败(200): ", false},
        {"", "llm: 解析响应失败(200): ", false},
        {R"({"choices":[{"message":{"content":"a"}}]} trailing)",
         "llm: 解析响应失败(200): ", false},
        {R"({"choices":[{"message":{"content":1e99999}}]})", "llm: 解析响应失败(200): ", false},
    };
    for (const auto& c : cases) {
        auto r = decodeChatAnswer(200, c.body);
        if (c.ok) {
            ASSERT_TRUE(r) << c.body << " -> " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            std::string want = c.want;
            // Only decoding failures end in parser text that the test cannot know, so they are
            // compared by prefix and must have something after it. The service error with an empty
            // message also ends in ": " but is compared in full, hence the second condition.
            if (want.ends_with(": ") && want.starts_with("llm: 解析")) {
                EXPECT_TRUE(r.error().message().starts_with(want))
                    << c.body << " -> " << r.error().message();
                EXPECT_GT(r.error().message().size(), want.size());
            } else {
                EXPECT_EQ(r.error().message(), want) << c.body;
            }
        }
    }
    // Ill-formed UTF-8 in the content comes back as replacement characters.
    auto bad = decodeChatAnswer(200, "{\"choices\":[{\"message\":{\"content\":\"a\xff\"}}]}");
    // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, three bytes, and the rest of the
    // answer is kept instead of the whole being refused.
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, "a\xEF\xBF\xBD");
}

TEST(BothAnswer, ParsesFencedProseWrappedAndPlainObjects) {
    struct Case {
        std::string answer;
        std::string english, chinese, err;
    };
    // The results are those of cutting from the first { to the last } and parsing what lies
    // between. Text around one object is dropped, while two objects with words between them form
    // one invalid piece. If there is no such pair of braces the answer is not JSON. English is
    // required and may not be blank; Chinese may be missing or null.
    const std::vector<Case> cases = {
        {R"({"english":"I am.","chinese":"我是。"})", "I am.", "我是。", ""},
        {"```json\n{\"english\": \" I am. \", \"chinese\": \"我是。\"}\n```", "I am.", "我是。",
         ""},
        {"```\n{\"english\":\"A\"}\n```", "A", "", ""},
        {"```json\n{\"english\":\"A\",\"chinese\":\"甲\"}", "A", "甲", ""},  // no closing fence
        {"Sure! Here it is: {\"english\":\"A\",\"chinese\":\"甲\"} Hope it helps.", "A", "甲", ""},
        {"{\"english\":\"A\",\"chinese\":null,\"extra\":[1]}", "A", "", ""},
        {"no braces here", "", "", "llm: 合并响应非 JSON"},
        {"} before {", "", "", "llm: 合并响应非 JSON"},
        {"", "", "", "llm: 合并响应非 JSON"},
        {"```", "", "", "llm: 合并响应非 JSON"},
        {R"({"english":"  ","chinese":"甲"})", "", "", "llm: 合并响应缺少英文"},
        {R"({"chinese":"甲"})", "", "", "llm: 合并响应缺少英文"},
        {R"({"english":null})", "", "", "llm: 合并响应缺少英文"},
        {R"({"english":"A","chinese":5})", "", "", "llm: 合并响应解析失败: "},
        {R"({"english":1e400})", "", "", "llm: 合并响应解析失败: "},
        {R"({"english":"A"} and {"english":"B"})", "", "", "llm: 合并响应解析失败: "},
        {R"({english: "A"})", "", "", "llm: 合并响应解析失败: "},
        {"{\"english\":\"A\xC3\"}", "A\xEF\xBF\xBD", "", ""},
    };
    for (const auto& c : cases) {
        auto r = parseBothJSON(c.answer);
        // The expected error picks the comparison: empty means success, a trailing ": " means that
        // parser text follows and only the prefix is compared, and otherwise the message must
        // match exactly.
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.answer << " -> " << r.error().message();
            EXPECT_EQ(r->english, c.english) << c.answer;
            EXPECT_EQ(r->chinese, c.chinese) << c.answer;
        } else if (c.err.ends_with(": ")) {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().message(), c.err) << c.answer;
        }
    }
}

// ---------------------------------------------------------------- account calls

namespace {

// Counts saves for the current Account. It is global because the saver receives only the
// configuration, and atomic because a save can come from any thread that uses the store.
std::atomic<int> gSaves{0};
// Stands in for writing the file and reports success, so the code under test goes on as after a
// real save.
base::Status countingSaver(const config::Config&) {
    ++gSaves;
    return {};
}

// A configuration record pointed at a fake Velqo service, saves counted and
// kept off the disk.
struct Account {
    config::ConfigStore store;
    // The saver is replaced and the counter cleared last, so filling in the record is not counted
    // and a test sees only the saves made by the code it calls. As the counter is shared, a second
    // Account would clear the count of the first.
    explicit Account(const std::string& baseURL, std::string refresh = "",
                     std::string email = "me@example.com") {
        store.modify([&](config::Config& c) {
            c.BaseURL = baseURL;
            c.VelqoRefreshToken = refresh;
            c.VelqoEmail = email;
            // With an identifier already present nothing has to be created, so a client does not
            // add a save of its own to the counts.
            c.VelqoDeviceID = "0123456789abcdef0123456789abcdef";
        });
        store.setSaverForTesting(&countingSaver);
        gSaves = 0;
    }
    config::Config cfg() { return store.snapshot(); }
};

// The digit 4 opening the third group is the UUID version, and the fourth group must start with 8,
// 9, a or b, the RFC variant.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST(AccountCalls, LoginSendsAlphabeticalBodyAndReturnsTheTokens) {
    FakeServer srv;
    srv.reply("POST", "/v1/auth/login", 200, R"({"access_token":"A1","refresh_token":"R1"})");
    auto r = Login(Context::background(), srv.url("/v1/"), "a@b.c", "pw\"1", "dev");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->accessToken, "A1");
    EXPECT_EQ(r->refreshToken, "R1");
    auto got = srv.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/v1/auth/login");
    // Compared as text, so the alphabetical key order is part of the check, inside client_info
    // too. The quote in the password has to arrive escaped as \" for the body to remain valid
    // JSON. No Authorization header is expected, since there is no token before signing in.
    EXPECT_EQ(got[0].body,
              std::string(R"({"client_info":{"platform":")") + platform::platformName() +
                  R"(","app_name":"mivra-grammar","app_version":"1.0.0"},"device_id":"dev",)"
                  R"("email":"a@b.c","password":"pw\"1","remember_me":true})");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(got[0].hasHeader("Authorization"));
    EXPECT_TRUE(std::regex_match(got[0].header("X-Request-Id"), kUUIDv4));
}

TEST(AccountCalls, RefusalsCarryTheServiceCodeAndMessage) {
    // The path prefixes x, y and z act as separate services, so that one server can hold a
    // different reply to the same call for each of them.
    FakeServer srv;
    srv.reply("POST", "/x/auth/login", 403,
              R"({"error":{"code":"AUTH_001","message":"密码错误"}})");
    srv.reply("POST", "/y/auth/login", 502, "<html>bad gateway</html>", "text/html");
    srv.reply("POST", "/x/auth/refresh", 401, R"({"error":{"code":"ANY","message":"m"}})");
    srv.reply("POST", "/y/auth/refresh", 500, R"({"error":{"code":"E5","message":"down"}})");
    srv.reply("GET", "/x/billing/balance", 200, R"({"available":1234,"currency":"CNY"})");
    srv.reply("GET", "/y/billing/balance", 401, R"({"error":{"code":"AUTH_003","message":"no"}})");
    srv.reply("GET", "/z/billing/balance", 200, R"({"available":12.5})");
    auto ctx = Context::background();

    auto l1 = Login(ctx, srv.url("/x"), "e", "p", "d");
    ASSERT_FALSE(l1);
    EXPECT_EQ(l1.error().message(), "llm: 登录失败(AUTH_001): 密码错误");
    auto l2 = Login(ctx, srv.url("/y"), "e", "p", "d");
    ASSERT_FALSE(l2);
    // The page from the 502 has no code or message to read, so both places in the text stay empty;
    // the call still reports a failed login and not a decoding error.
    EXPECT_EQ(l2.error().message(), "llm: 登录失败(): ");

    auto r1 = Refresh(ctx, srv.url("/x"), "R");
    ASSERT_FALSE(r1);
    // A 401 on renewal means an expired login whatever code comes with it. The 500 below does not,
    // so a passing fault of the service is not mistaken for a lost login.
    EXPECT_TRUE(is(r1.error(), ErrLoginExpired()));
    auto r2 = Refresh(ctx, srv.url("/y"), "R");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "llm: 续签失败(E5): down");
    // Index 2 is the first renewal, after the two logins; the server lists requests in the order
    // they came.
    EXPECT_EQ(nlohmann::json::parse(srv.received()[2].body),
              nlohmann::json({{"refresh_token", "R"}}));

    auto b1 = Balance(ctx, srv.url("/x"), "TOK");
    ASSERT_TRUE(b1);
    EXPECT_EQ(*b1, 1234);
    EXPECT_EQ(srv.received().back().header("Authorization"), "Bearer TOK");
    // The balance is a whole number of hundredths: 1234 is shown as 12.34.
    EXPECT_EQ(fmt::format("余额 {:.2f} 元", static_cast<double>(*b1) / 100), "余额 12.34 元");
    auto b2 = Balance(ctx, srv.url("/y"), "TOK");
    ASSERT_FALSE(b2);
    EXPECT_EQ(b2.error().message(), "llm: 余额查询失败(AUTH_003): no");
    // A fraction such as 12.5 is refused instead of being rounded. The error comes from decoding
    // and lacks the "llm:" prefix of the service errors.
    auto b3 = Balance(ctx, srv.url("/z"), "TOK");
    ASSERT_FALSE(b3);
    EXPECT_FALSE(b3.error().message().starts_with("llm:"));
}

TEST(AccountCalls, LogoutAcceptsAlreadyInvalidTokens) {
    FakeServer srv;
    // A 401 says that the token is no longer valid, which is what signing out is after, so it
    // counts as success like 200 and 204. Other failures, here the 500, are reported with their
    // status.
    for (int status : {200, 204, 401, 500}) {
        std::string path = "/s" + std::to_string(status);
        srv.reply("POST", path + "/auth/logout", status, "");
        auto r = Logout(Context::background(), srv.url(path), "TOK");
        if (status == 500) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "llm: 注销失败(500)");
        } else {
            EXPECT_TRUE(r) << status;
        }
        auto last = srv.received().back();
        EXPECT_EQ(last.body, "{}");
        EXPECT_EQ(last.header("Authorization"), "Bearer TOK");
    }
}

TEST(AccountCalls, DecodeAPIErrorIsEmptyForOtherBodies) {
    auto e = decodeAPIError(R"({"error":{"code":"C","message":"M"}})");
    EXPECT_EQ(e.code, "C");
    EXPECT_EQ(e.message, "M");
    // Each of these bodies gives two empty strings and no exception, so callers can put the fields
    // into a message without checking the body first. A code of the wrong type is dropped in the
    // same way.
    for (const char* body : {"", "<html>", "[]", R"({"error":"x"})", R"({"error":{"code":1}})"}) {
        auto x = decodeAPIError(body);
        EXPECT_EQ(x.code, "") << body;
        EXPECT_EQ(x.message, "") << body;
    }
}

TEST(AccountCalls, RequestIdentifiersAreFreshVersion4UUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = newRequestID();
        ASSERT_TRUE(std::regex_match(id, kUUIDv4)) << id;
        EXPECT_EQ(id[14], '4');
        seen.insert(id);
    }
    // A set keeps one copy of equal strings, so 200 entries mean that no identifier came up twice.
    // The device identifier is plain hex, 32 digits without dashes or version mark.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(std::regex_match(newDeviceID(), std::regex("^[0-9a-f]{32}$")));
}

TEST(AccountCalls, DeviceIdentifierIsCreatedOnceAndKept) {
    Account acct("http://127.0.0.1:1");
    // An identifier that is already stored is returned as it is, and nothing is saved.
    EXPECT_EQ(EnsureDeviceID(acct.store), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(gSaves, 0);

    acct.store.modify([](config::Config& c) { c.VelqoDeviceID.clear(); });
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Eight threads ask at the same time while none is stored. Each writes only its own element of
    // the vector, which is not resized meanwhile. One thread may create the identifier and the
    // others must get the same one, with a single save.
    for (auto& id : ids) threads.emplace_back([&] { id = EnsureDeviceID(acct.store); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_TRUE(std::regex_match(ids[0], std::regex("^[0-9a-f]{32}$")));
    EXPECT_EQ(acct.cfg().VelqoDeviceID, ids[0]);
    EXPECT_EQ(gSaves, 1);
}

// ---------------------------------------------------------------- grammar client

namespace {

GrammarOptions fastGrammar() {
    GrammarOptions o;
    o.gateInterval = 0ms;
    return o;
}

const char* kBothOK = R"({"english":"I went home.","chinese":"我回家了。"})";

// An empty second argument makes an answer that names no new refresh token, which the client must
// not store over the one it has.
std::string tokens(const std::string& access, const std::string& refresh) {
    return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}}.dump();
}

}  // namespace

TEST(GrammarClient, SignedOutRequestCarriesTextModeAndIdentifiersButNoToken) {
    FakeServer srv;
    srv.reply("POST", "/v1/grammar/both", 200, std::string("  ") + kBothOK + "\n");
    srv.reply("POST", "/v1/grammar/analyze", 200, R"({"text":"  分析  "})");
    Account acct(srv.url("/v1/"));
    // Without a refresh token there is nothing to renew, so the first request the server sees is
    // the grammar call itself. The client still identifies the device, and gives each request an
    // identifier of its own.
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    auto r = gc->Both(Context::background(), "I goed home.");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->english, "I went home.");
    EXPECT_EQ(r->chinese, "我回家了。");
    auto a = gc->Analyze(Context::background(), "x");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "分析");

    auto got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/v1/grammar/both");
    EXPECT_EQ(got[0].body, R"({"text":"I goed home."})");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(got[0].hasHeader("Authorization"));
    EXPECT_EQ(got[0].header("X-Device-Id"), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(std::regex_match(got[0].header("X-Request-Id"), kUUIDv4));
    EXPECT_NE(got[0].header("X-Request-Id"), got[1].header("X-Request-Id"));
    EXPECT_EQ(got[1].path, "/v1/grammar/analyze");
    EXPECT_EQ(gSaves, 0);
}

TEST(GrammarClient, FirstRequestRenewsFromTheStoredRefreshTokenAndKeepsTheNewPair) {
    FakeServer srv;
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", "R2"));
    srv.reply("POST", "/v1/grammar/both", 200, kBothOK);
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    ASSERT_TRUE(gc->Both(Context::background(), "x"));
    ASSERT_TRUE(gc->Both(Context::background(), "y"));
    auto got = srv.received();
    // The trace is renew with R1, send with A1, send with A1 again. The access token is kept in
    // memory for the second call, while R2 replaces R1 in the configuration with one save.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].path, "/v1/auth/refresh");
    EXPECT_EQ(got[0].body, R"({"refresh_token":"R1"})");
    EXPECT_EQ(got[1].header("Authorization"), "Bearer A1");
    EXPECT_EQ(got[2].header("Authorization"), "Bearer A1");
    EXPECT_EQ(gc->AccessToken(), "A1");
    EXPECT_EQ(acct.cfg().VelqoRefreshToken, "R2");
    EXPECT_EQ(gSaves, 1);
}

TEST(GrammarClient, RenewalWithoutANewRefreshTokenKeepsTheStoredOneAndWritesNothing) {
    FakeServer srv;
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", ""));
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    ASSERT_TRUE(gc->Warmup(Context::background()));
    EXPECT_EQ(gc->AccessToken(), "A1");
    EXPECT_EQ(acct.cfg().VelqoRefreshToken, "R1");
    // The stored token did not change, so there is nothing to write. The access token lives only
    // in the client.
    EXPECT_EQ(gSaves, 0);
    // Held token: no further exchange.
    ASSERT_TRUE(gc->Warmup(Context::background()));
    EXPECT_EQ(srv.count(), 1u);
}

TEST(GrammarClient, RefusedRenewalSignsOutKeepsTheEmailAndSendsNoGrammarRequest) {
    FakeServer srv;
    srv.reply("POST", "/v1/auth/refresh", 401, R"({"error":{"code":"AUTH_004","message":"x"}})");
    srv.reply("POST", "/v1/grammar/both", 200, kBothOK);
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    auto r = gc->Both(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrLoginExpired()));
    // Only the renewal was sent. The user's text must not go out as a signed-out request after the
    // login has been refused. The refresh token is cleared and saved once, so later calls do not
    // try it again.
    EXPECT_EQ(srv.count(), 1u);
    EXPECT_EQ(acct.cfg().VelqoRefreshToken, "");
    EXPECT_EQ(acct.cfg().VelqoEmail, "me@example.com");
    EXPECT_EQ(gSaves, 1);
    // Signed out now: Warmup has nothing to renew with.
    EXPECT_TRUE(is(gc->Warmup(Context::background()).error(), ErrLoginExpired()));
}

TEST(GrammarClient, ExpiredTokenIsRenewedAndTheSameTextSentAgain) {
    FakeServer srv;
    std::atomic<int> calls{0};
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A2", "R2"));
    // Refuses only the token A1, with the code that means expired. Any other token gets an answer
    // the test can tell from the rest by its text.
    srv.on("POST", "/v1/grammar/both", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == "Bearer A1") {
            res.status = 401;
            res.set_content(R"({"error":{"code":"AUTH_002","message":"expired"}})",
                            "application/json");
        } else {
            res.set_content(R"({"english":"second","chinese":"二"})", "application/json");
        }
        ++calls;
    });
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    // Start with A1 from a first renewal.
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", ""));
    ASSERT_TRUE(gc->Warmup(Context::background()));
    // A new reply takes the place of the former one for the same path. From here a renewal gives
    // A2, so the repeated request can be told from the first by its token.
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A2", "R2"));

    auto r = gc->Both(Context::background(), "same text");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->english, "second");
    auto got = srv.received();
    ASSERT_EQ(got.size(), 4u);  // refresh, both(A1), refresh, both(A2)
    // The text is sent again unchanged, so the caller sees one successful call and nothing of the
    // refusal in between.
    EXPECT_EQ(got[1].body, got[3].body);
    EXPECT_EQ(got[2].path, "/v1/auth/refresh");
    EXPECT_EQ(got[3].header("Authorization"), "Bearer A2");
    EXPECT_EQ(acct.cfg().VelqoRefreshToken, "R2");
}

TEST(GrammarClient, ExpiredTokenAlreadyRenewedByAnotherRequestRepeatsWithoutRenewing) {
    FakeServer srv;
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", ""));
    ASSERT_TRUE(gc->Warmup(Context::background()));
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A2", ""));
    srv.on("POST", "/v1/grammar/both", [&](const httplib::Request& req, httplib::Response& res) {
        // This runs inside the server while Both() waits for its answer. The renewal finishes
        // before the 401 is sent, so the client already holds A2 when it learns that A1 was
        // refused, and repeats with A2. A client that kept a lock needed by refreshFor() during
        // the exchange would hang here.
        if (req.get_header_value("Authorization") == "Bearer A1") {
            // Another request renews while this one is refused.
            ASSERT_TRUE(std::async(std::launch::async, [&] {
                            return gc->refreshFor(Context::background(), "A1");
                        }).get());
            res.status = 401;
            res.set_content(R"({"error":{"code":"AUTH_002","message":"expired"}})",
                            "application/json");
        } else {
            res.set_content(kBothOK, "application/json");
        }
    });
    auto r = gc->Both(Context::background(), "x");
    ASSERT_TRUE(r) << r.error().message();
    auto got = srv.received();
    // refresh(A1), both(A1), refresh by the other request, both(A2): the
    // refused request itself made no renewal.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].header("Authorization"), "Bearer A2");
}

TEST(GrammarClient, ExpiredAgainAfterARenewalFailsWithoutAThirdAttempt) {
    FakeServer srv;
    std::atomic<int> n{0};
    // Each renewal hands out another token, A1 and then A2, and the grammar call refuses them all
    // as expired. The client renews once, repeats once and then gives up; without that limit it
    // would go round for ever.
    srv.on("POST", "/v1/auth/refresh", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(tokens("A" + std::to_string(++n), ""), "application/json");
    });
    srv.reply("POST", "/v1/grammar/both", 401, R"({"error":{"code":"AUTH_002","message":"e"}})");
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    auto r = gc->Both(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrLoginExpired()));
    int grammarCalls = 0;
    // The comparison adds 1 for a grammar call and 0 for a renewal.
    for (const auto& g : srv.received()) grammarCalls += g.path == "/v1/grammar/both";
    EXPECT_EQ(grammarCalls, 2);
}

TEST(GrammarClient, OtherUnauthorizedClearsTheRefreshTokenButKeepsTheEmail) {
    FakeServer srv;
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", ""));
    // AUTH_009 is not the code for an expired token, so a renewal is not tried. The client drops
    // both tokens, saves once and keeps the email.
    srv.reply("POST", "/v1/grammar/both", 401,
              R"({"error":{"code":"AUTH_009","message":"revoked"}})");
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    auto r = gc->Both(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrLoginExpired()));
    EXPECT_EQ(acct.cfg().VelqoRefreshToken, "");
    EXPECT_EQ(acct.cfg().VelqoEmail, "me@example.com");
    EXPECT_EQ(gSaves, 1);
    EXPECT_EQ(gc->AccessToken(), "");

    srv.reply("POST", "/v1/grammar/both", 200, kBothOK);
    ASSERT_TRUE(gc->Both(Context::background(), "y"));
    // After losing its login the client goes on as signed out: the next request has no
    // Authorization header, and no renewal comes before it.
    EXPECT_FALSE(srv.received().back().hasHeader("Authorization"));
}

TEST(GrammarClient, StatusRulesForBalanceRateLimitAndOtherRefusals) {
    FakeServer srv;
    // A signed-out account, so each status is seen by itself, without a renewal or repeat in
    // between.
    Account acct(srv.url("/v1"));
    base::ManualClock clock;
    RetryBook book;
    GrammarOptions opts = fastGrammar();
    opts.clock = &clock;
    opts.retryBook = &book;
    auto gc = NewGrammarClient(acct.store, "", opts);
    auto both = [&] { return gc->Both(Context::background(), "x"); };

    srv.reply("POST", "/v1/grammar/both", 402, R"({"error":{"code":"BILL_001","message":"m"}})");
    auto r402 = both();
    ASSERT_FALSE(r402);
    EXPECT_TRUE(is(r402.error(), ErrInsufficientBalance()));
    // The text is a standard one for this status; the service's code and message are not shown.
    EXPECT_EQ(r402.error().message(), "llm: 余额不足");

    srv.reply("POST", "/v1/grammar/both", 403,
              R"({"error":{"code":"AUTH_005","message":"forbidden"}})");
    EXPECT_EQ(both().error().message(), "llm: 服务错误(403 AUTH_005): forbidden");
    srv.reply("POST", "/v1/grammar/both", 503, "");
    // The body is empty, so the code is missing, which leaves the space before the bracket, and
    // the status text takes the place of the message.
    EXPECT_EQ(both().error().message(), "llm: 服务错误(503 ): 503 Service Unavailable");

    struct RL {
        const char* header;
        const char* text;
    };
    // Seconds are shown with an s, a date as it was sent, and without the header there is no
    // bracket at all. The request of each row has to reach the server, so a hold set by one row
    // must be over before the next begins.
    for (RL c : {RL{nullptr, "llm: 调用太频繁"}, RL{"30", "llm: 调用太频繁 (retry_after=30s)"},
                 RL{"Wed, 21 Oct 2026 07:28:00 GMT",
                    "llm: 调用太频繁 (retry_after=Wed, 21 Oct 2026 07:28:00 GMT)"}}) {
        srv.on("POST", "/v1/grammar/both", [c](const httplib::Request&, httplib::Response& res) {
            res.status = 429;
            if (c.header) res.set_header("Retry-After", c.header);
        });
        const std::size_t sent = srv.count();
        auto r = both();
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrRateLimited()));
        EXPECT_EQ(r.error().message(), c.text);
        EXPECT_EQ(srv.count(), sent + 1);
        // The service is not asked again before the time it named.
        if (c.header && std::string_view(c.header) == "30") {
            // At 29 s the client refuses without sending. Two more seconds bring the clock to 31,
            // past the 30 that were named, so the next row is not held.
            clock.advance(29s);
            auto held = both();
            ASSERT_FALSE(held);
            EXPECT_TRUE(is(held.error(), ErrRateLimited()));
            EXPECT_EQ(srv.count(), sent + 1);
            clock.advance(2s);
        }
    }
    // None of these refusals concerns the login, so nothing is saved and the email stays.
    EXPECT_EQ(gSaves, 0);
    EXPECT_EQ(acct.cfg().VelqoEmail, "me@example.com");
}

TEST(GrammarClient, MalformedSuccessfulAnswers) {
    FakeServer srv;
    Account acct(srv.url("/v1"));
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    struct Case {
        const char* mode;
        const char* body;
        const char* err;
    };
    // Both looks for usable English first, so anything without it is an empty answer, a body that
    // is not JSON included. Only then does a wrong type for the Chinese count as a parsing
    // failure. Analyze treats a bad body or type as a decoding failure and keeps the empty answer
    // for missing or blank text.
    const Case cases[] = {
        {"both", "not json", "llm: 空响应"},
        {"both", R"({"english":"  ","chinese":"x"})", "llm: 空响应"},
        {"both", R"({"chinese":"x"})", "llm: 空响应"},
        {"both", R"({"english":5})", "llm: 空响应"},
        {"both", R"([{"english":"a"}])", "llm: 空响应"},
        {"both", R"({"english":"a","chinese":7})", "llm: 合并响应解析失败: "},
        {"analyze", "not json", "llm: 解析响应失败: "},
        {"analyze", R"({"text":3})", "llm: 解析响应失败: "},
        {"analyze", R"({"text":"   "})", "llm: 空响应"},
        {"analyze", R"({})", "llm: 空响应"},
    };
    for (const auto& c : cases) {
        srv.reply("POST", std::string("/v1/grammar/") + c.mode, 200, c.body);
        std::string err;
        if (std::string(c.mode) == "both") {
            auto r = gc->Both(Context::background(), "x");
            ASSERT_FALSE(r) << c.body;
            err = r.error().message();
        } else {
            auto r = gc->Analyze(Context::background(), "x");
            ASSERT_FALSE(r) << c.body;
            err = r.error().message();
        }
        std::string want = c.err;
        // A message ending in ": " is followed by parser text that is not pinned here, so only the
        // beginning is compared.
        if (want.ends_with(": ")) {
            EXPECT_TRUE(err.starts_with(want)) << c.body << " -> " << err;
        } else {
            EXPECT_EQ(err, want) << c.body;
        }
    }
}

TEST(GrammarClient, ClearLoginForgetsTokensAndEmail) {
    FakeServer srv;
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", ""));
    Account acct(srv.url("/v1"), "R1");
    auto gc = NewGrammarClient(acct.store, "", fastGrammar());
    ASSERT_TRUE(gc->Warmup(Context::background()));
    gc->ClearLogin();
    EXPECT_EQ(gc->AccessToken(), "");
    EXPECT_EQ(acct.cfg().VelqoRefreshToken, "");
    EXPECT_EQ(acct.cfg().VelqoEmail, "");
    // Unlike a refused login, signing out also forgets the email. Both fields change in one
    // update, hence a single save.
    EXPECT_EQ(gSaves, 1);
}

TEST(GrammarClient, GrammarRequestsUseTheProxyAndAccountCallsDoNot) {
    mivra::testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    FakeServer srv;
    srv.reply("POST", "/v1/auth/refresh", 200, tokens("A1", ""));
    srv.reply("POST", "/v1/grammar/both", 200, kBothOK);
    Account acct(srv.url("/v1"), "R1");
    // The proxy is also in the configuration that the account calls read, so the direct renewal
    // below does not come from the setting being out of their reach.
    acct.store.modify([&](config::Config& c) { c.ProxyURL = proxy.url(); });
    auto gc = NewGrammarClient(acct.store, proxy.url(), fastGrammar());
    ASSERT_TRUE(gc->Both(Context::background(), "x"));
    auto got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].hasHeader("Via"));  // the renewal went direct
    EXPECT_TRUE(got[1].hasHeader("Via"));
    // The log confirms both routes from the proxy's side: the grammar request is in it and the
    // renewal is not.
    auto log = proxy.log();
    EXPECT_NE(log.find("POST " + srv.url("/v1/grammar/both")), std::string::npos) << log;
    EXPECT_EQ(log.find("/auth/refresh"), std::string::npos) << log;
}
