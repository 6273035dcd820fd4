// The only file that talks to libcurl. A client owns one multi handle (which
// holds the connection cache) and one easy handle that is reset and reused for
// each exchange, so consecutive exchanges to the same host share a connection.
// The multi interface lets the loop notice a cancelled context between short
// polls instead of waiting for libcurl's once-a-second progress callback.
#include "llm/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/utf.hpp"

namespace mivra::llm::http {

namespace {

// Runs before the first libcurl handle is made: newRequest, parseProxyURL and the HttpClient
// constructor each call it. Threads arriving together wait until the one initialisation has ended.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter too: std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimSpace(std::string_view s) {
    auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
    while (!s.empty() && !notSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && !notSpace(s.back())) s.remove_suffix(1);
    return s;
}

// "POST" -> "Post", the way the error names the exchange.
std::string methodWord(std::string_view method) {
    std::string w(method);
    // Starts at 1, so the first letter keeps its case and an empty method passes through
    // unchanged.
    for (std::size_t i = 1; i < w.size(); ++i) {
        w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
    }
    return w;
}

// Owns a libcurl URL handle for one scope. The handle is null when memory runs out, so users test
// h first; the cleanup accepts null.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
};

// What the callbacks of one exchange share. It lives on the stack of send, and cap is the largest
// number of body bytes to keep.
struct Transfer {
    std::size_t cap = 0;
    Response resp;
};

// Keeps at most cap bytes. With a cap of 10, 8 bytes held and a piece of 5, room is 2: two bytes
// are added, truncated is set and 0 is returned. libcurl takes a count other than len as a write
// error, which send accepts when truncated is set. A body of exactly cap bytes is not marked.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // The min keeps this unsigned subtraction from wrapping round.
    std::size_t room = t->cap - std::min(t->cap, t->resp.body.size());
    if (len > room) {
        t->resp.body.append(data, room);
        t->resp.truncated = true;
        return 0;  // stops the transfer: the rest is never read
    }
    t->resp.body.append(data, len);
    return len;
}

// libcurl passes one complete header line per call, line ending included and without a terminating
// zero, hence the view with an explicit length.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    line = trimSpace(line);
    if (line.starts_with("HTTP/")) {
        // A new status line (after 1xx, or after a proxy's CONNECT answer)
        // starts a new header block.
        t->resp.headers.clear();
        t->resp.statusText.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto rest = trimSpace(line.substr(sp + 1));
            // For "HTTP/1.1 404 Not Found", rest is "404 Not Found" and the space at 3 splits code
            // from phrase. For "HTTP/2 200" no space is left, so statusText is just "200" and send
            // adds the phrase.
            auto sp2 = rest.find(' ');
            t->resp.statusText = std::string(rest.substr(0, sp2));
            if (sp2 != std::string_view::npos) {
                auto phrase = trimSpace(rest.substr(sp2 + 1));
                if (!phrase.empty()) {
                    t->resp.statusText += ' ';
                    t->resp.statusText += phrase;
                }
            }
        }
        return len;
    }
    // Splits at the first colon, so a value such as a URL keeps its own colons. The blank line
    // that ends the headers has no colon and is passed over. Repeated names stay as separate
    // entries in order of arrival.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->resp.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                     std::string(trimSpace(line.substr(colon + 1))));
    }
    return len;
}

}  // namespace

// The first match wins when a name is repeated. A missing header and one with an empty value both
// give an empty string.
std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

// The views point at string literals, so they stay valid for the whole run. An unlisted code gives
// an empty view, which makes send leave the bare number as the status text.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// Checks the URL before anything is sent but keeps the caller's spelling. The headers start empty
// for the caller to fill.
base::Result<Request> newRequest(std::string method, std::string url,
                                 std::optional<std::string> body) {
    globalInit();
    CurlUrl u;
    if (!u.h) return base::fail("parse " + base::quote(url) + ": out of memory");
    // With no flags set, libcurl refuses a URL without a scheme, such as "example.com/x", instead
    // of guessing one.
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        return base::fail("parse " + base::quote(url) + ": " + curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    // Catches schemes libcurl can parse but this client does not speak, such as ftp. The text is
    // copied and freed at once, so both ways out release it.
    if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        std::string s(scheme);
        curl_free(scheme);
        if (s != "http" && s != "https") {
            return base::fail("parse " + base::quote(url) + ": unsupported protocol scheme " +
                              base::quote(s));
        }
    }
    return Request{std::move(method), std::move(url), {}, std::move(body)};
}

const base::Error& ErrUnusableProxy() {
    static const base::Error e = base::Error::sentinel("unusable proxy");
    return e;
}

base::Result<std::string> parseProxyURL(std::string_view text) {
    globalInit();
    static constexpr std::string_view kSchemes[] = {"http",   "https",  "socks4",
                                                    "socks4a", "socks5", "socks5h"};
    const std::string known = "http, https, socks4, socks4a, socks5, socks5h";
    auto sep = text.find("://");
    // A separator at position 0 means an empty scheme, as in "://host", and counts as none.
    if (sep == std::string_view::npos || sep == 0) {
        return base::fail("no scheme (write it as scheme://host:port, the scheme one of " +
                          known + ")");
    }
    std::string scheme(text.substr(0, sep));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
        return base::fail("unsupported scheme " + base::quote(scheme) + " (use one of " + known +
                          ")");
    }
    if (scheme == "https") {
        // Support for https proxies depends on how the libcurl in use was built, so it is asked at
        // run time.
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (!v || (v->features & CURL_VERSION_HTTPS_PROXY) == 0) {
            return base::fail("this libcurl cannot use an https proxy");
        }
    }
    CurlUrl u;
    if (!u.h) return base::fail("out of memory");
    std::string s(text);
    // libcurl's URL parser knows http(s) as protocols, not the socks schemes.
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return base::fail(curl_url_strerror(rc));
    char* host = nullptr;
    // libcurl allocates the host, so it has to be freed on the failing path as well as the good
    // one.
    if (curl_url_get(u.h, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
        if (host) curl_free(host);
        return base::fail("no host");
    }
    curl_free(host);
    return s;
}

// Does not fail itself: a bad setting becomes a route whose unusable text makes each send fail
// with ErrUnusableProxy. Traffic therefore does not slip out directly when the chosen proxy is
// mistyped. A blank setting gives the system default.
Route Route::fromProxySetting(std::string_view proxyURL) {
    proxyURL = trimSpace(proxyURL);
    if (proxyURL.empty()) return systemDefault();
    auto parsed = parseProxyURL(proxyURL);
    if (!parsed) {
        Route r;
        r.unusable = "proxy " + base::quote(std::string(proxyURL)) +
                     " cannot be used: " + parsed.error().message();
        return r;
    }
    return Route{*parsed, std::nullopt};
}

// The mutex is held for a whole exchange because neither handle may be used by two threads at
// once.
struct HttpClient::Impl {
    std::mutex mu;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Route route;
    std::string caFile;
};

// A handle that could not be created is not reported here; send tests both and fails.
HttpClient::HttpClient(Route route, Limits limits)
    : impl_(std::make_unique<Impl>()), limits_(limits) {
    globalInit();
    impl_->route = std::move(route);
    impl_->multi = curl_multi_init();
    impl_->easy = curl_easy_init();
}

HttpClient::~HttpClient() {
    // The easy handle goes first; send has already taken it off the multi handle at the end of
    // each exchange.
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

// Waits for a running exchange to end and takes effect with the next one.
void HttpClient::setCAFileForTesting(std::string path) {
    std::lock_guard lock(impl_->mu);
    impl_->caFile = std::move(path);
}

base::Result<Response> HttpClient::send(const base::Context& ctx, const Request& req) {
    std::lock_guard lock(impl_->mu);
    const std::string prefix = methodWord(req.method) + " " + base::quote(req.url) + ": ";
    if (!impl_->multi || !impl_->easy) return base::fail(prefix + "cannot create a transfer");
    if (auto err = ctx.err()) return base::fail(base::Error::wrap(prefix, *err));
    if (impl_->route.unusable) {
        return base::fail(base::Error::wrapping(prefix + *impl_->route.unusable, ErrUnusableProxy()));
    }

    CURL* h = impl_->easy;
    // Reset forgets the options but keeps the connection cache of the multi
    // handle, which is what lets the next exchange reuse the connection.
    curl_easy_reset(h);
    Transfer t;
    t.cap = limits_.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) {
        // The list takes a copy of each line, so the temporary string may go.
        headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Bounds the whole exchange, connecting included, apart from any deadline of the context.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirect following is not switched on, so a 3xx answer comes back to the caller as it is.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!impl_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->caFile.c_str());
    // Without a proxy value libcurl's own defaults apply, the proxy variables of the environment
    // among them.
    if (impl_->route.proxy) {
        // An empty text switches every proxy off, the environment's too.
        curl_easy_setopt(h, CURLOPT_PROXY, impl_->route.proxy->c_str());
        // The environment's no_proxy list must not send a request past the
        // proxy the user chose.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (req.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            // Replaces just the method word; the body options below still make libcurl send the
            // request as it would a POST.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        // A request without a body still sets an empty one, as libcurl would otherwise try to read
        // the data through its read callback.
        static const std::string noBody;
        const std::string& body = req.body ? *req.body : noBody;
        // The size must be set before the copy is made: libcurl copies that many bytes, and
        // without it would stop at the first zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.data());
    }

    curl_multi_add_handle(impl_->multi, h);
    std::optional<base::Error> aborted;
    CURLcode result = CURLE_OK;
    bool finished = false;
    // Completion is tested before the multi error and the context, so an answer that finished in
    // this pass is kept even if the context has just ended.
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(impl_->multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                // Read here because the message does not survive removal of the handle.
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (mc != CURLM_OK) {
            aborted = base::Error(prefix + curl_multi_strerror(mc));
            break;
        }
        if (auto err = ctx.err()) {
            aborted = base::Error::wrap(prefix, *err);
            break;
        }
        // Short polls so that a cancellation is noticed quickly.
        auto wait = std::chrono::milliseconds(25);
        if (auto dl = ctx.deadline()) {
            // The cast drops fractions, so 0.4 ms left becomes 0, and the added millisecond keeps
            // the loop from spinning. With 10.6 ms left it waits up to 11, with 100 ms up to 25,
            // and past the deadline 0.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *dl - std::chrono::steady_clock::now());
            wait =
                std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
        }
        curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Removing an unfinished transfer closes its connection, so an aborted
    // exchange never leaves a half-read answer for the next one.
    curl_multi_remove_handle(impl_->multi, h);
    // libcurl uses the list without copying it, so it can be freed once the transfer is off the
    // multi handle.
    curl_slist_free_all(headers);
    // errbuf is on this stack frame while the easy handle lives on, so the pointer is taken back
    // before returning.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // Comes first because result is still CURLE_OK when the loop was left early.
    if (aborted) return base::fail(*aborted);
    // A body cut at the limit is returned as a response with truncated set, not as an error.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.resp.truncated)) {
        // The buffer often says more than the general text for the code, but it may be empty.
        std::string why = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(result);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return base::fail(prefix + why);
    }
    t.resp.status = static_cast<int>(code);
    // HTTP/2 answers carry no phrase; the status line may also be missing a
    // phrase on HTTP/1.x.
    if (t.resp.statusText.find(' ') == std::string::npos) {
        // Rebuilt from the code, so "200" becomes "200 OK", while an unlisted 299 stays "299".
        t.resp.statusText = std::to_string(code);
        auto phrase = reasonPhrase(static_cast<int>(code));
        if (!phrase.empty()) {
            t.resp.statusText += ' ';
            t.resp.statusText += phrase;
        }
    }
    // A member is not moved out by a plain return, so without std::move the body would be copied.
    return std::move(t.resp);
}

}  // namespace mivra::llm::http
