#include "foundation/http.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace http {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr long TOTAL_TIMEOUT_MS = 30'000;

struct Sink {
    std::string* body; // null: discard
    std::size_t seen = 0;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t len = size * n;
    sink->seen += len;
    if (sink->seen > MAX_BODY) return 0; // makes curl fail with a write error
    if (sink->body) sink->body->append(data, len);
    return len;
}

// The longest refusal text a service's reply may add to an error; a longer one is no refusal of ours.
constexpr std::size_t MAX_REFUSAL_WORDS = 300;

// The words a service puts beside an error status: the "error" text of a JSON object, made fit to be
// shown (the GUI and the terminal show the error as it stands). Empty when there are none.
std::string refusal_words(const std::string& body) {
    auto j = util::json::parse_strict(body);
    if (!j || !j->is_object()) return {};
    auto text = util::json::get_string(*j, "error");
    if (!text || text->empty() || text->size() > MAX_REFUSAL_WORDS) return {};
    return util::replace_controls(*text);
}

} // namespace

// libcurl behind a small pool of easy handles: a handle is used by one thread at a time and keeps its
// connections between requests; DNS results and TLS sessions are shared across handles (connections
// must not be, as libcurl does not support sharing them between threads).
struct Client::Impl {
    Impl() {
        static std::once_flag once;
        std::call_once(once, [] {
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
                util::logger("quillmaren::http")->critical("the HTTP client cannot be set up");
                std::abort();
            }
        });
        share = curl_share_init();
        if (!share) std::abort();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Impl() {
        for (CURL* h : idle)
            curl_easy_cleanup(h);
        curl_share_cleanup(share);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Result<Response> call(const Request& req) {
        const std::string& url = req.url;
        CURL* h = acquire();
        if (!h) return util::fail("error sending request for url ({}): cannot create a request", url);
        Response res;
        Sink sink{req.read_body ? &res.body : nullptr};
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // The ID look-up decides which host key is trusted: a redirect may only lead to https.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // Certificate checks stay at libcurl's defaults (on); the standard variables may name other roots.
        if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
        if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        for (const auto& line : req.headers)
            headers = curl_slist_append(headers, line.c_str());
        if (req.json_body) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.json_body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.json_body->size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

        CURLcode rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
        curl_slist_free_all(headers);
        release(h);
        if (rc != CURLE_OK) {
            if (rc == CURLE_WRITE_ERROR && sink.seen > MAX_BODY)
                return util::fail("error decoding response body: larger than {} bytes", MAX_BODY);
            util::Error e(fmt::format("error sending request for url ({}): {}", url,
                                      *errbuf ? errbuf : curl_easy_strerror(rc)));
            if (!req.transport_context.empty()) e = std::move(e).context(req.transport_context);
            return std::unexpected(std::move(e));
        }
        if (res.status >= 400 && res.status < 600) {
            if (auto words = refusal_words(res.body); !words.empty())
                return util::fail("HTTP status {} for url ({}): {}", res.status, url, words);
            return util::fail("HTTP status {} for url ({})", res.status, url);
        }
        return res;
    }

    CURL* acquire() {
        {
            std::lock_guard lk(pool_mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void release(CURL* h) {
        // Reset drops the options but keeps the handle's live connections for the next request.
        curl_easy_reset(h);
        std::lock_guard lk(pool_mu);
        idle.push_back(h);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mu;
    std::vector<CURL*> idle;
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Result<Response> Client::call(const Request& req) {
    return impl_->call(req);
}

boost::asio::awaitable<Result<Response>> call(std::shared_ptr<Client> client, boost::asio::thread_pool& pool,
                                              Request req) {
    return on_pool<Result<Response>>(
        pool, [client = std::move(client), req = std::move(req)] { return client->call(req); });
}

} // namespace http
