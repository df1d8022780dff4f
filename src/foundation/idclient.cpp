#include "foundation/idclient.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>

#include "util/json.hpp"
#include "util/log.hpp"

namespace idclient {

namespace asio = boost::asio;
namespace json = util::json;

namespace {

// The service's replies are a few dozen bytes; a larger body is not the service talking.
constexpr std::size_t MAX_BODY = 1 << 20;
constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr long TOTAL_TIMEOUT_MS = 30'000;

struct Response {
    long status = 0;
    std::string body;
};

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

// Runs `f` on the blocking pool and completes on the awaiting coroutine's own executor. Written without
// a coroutine frame of its own: GCC 12 mishandles lambdas taken by value as coroutine parameters.
template <class R, class F> asio::awaitable<R> on_pool(asio::thread_pool& pool, F f) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&pool](auto handler, F fn) {
            asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
                R r = fn();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

} // namespace

// libcurl behind a small pool of easy handles: a handle is used by one thread at a time and keeps its
// connections between requests; DNS results and TLS sessions are shared across handles (connections
// must not be, as libcurl does not support sharing them between threads).
class HttpClient {
public:
    HttpClient() {
        static std::once_flag once;
        std::call_once(once, [] {
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
                util::logger("quillmaren::idclient")->critical("the HTTP client cannot be set up");
                std::abort();
            }
        });
        share_ = curl_share_init();
        if (!share_) std::abort();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~HttpClient() {
        for (CURL* h : idle_)
            curl_easy_cleanup(h);
        curl_share_cleanup(share_);
    }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request; `body` null means GET. With `read_body` false the reply body is discarded. A failed
    // exchange (not a status) is wrapped in `transport_context` when one is given.
    Result<Response> request(const std::string& url, const std::string* body, bool read_body,
                             std::string_view transport_context = {}) {
        CURL* h = acquire();
        if (!h) return util::fail("error sending request for url ({}): cannot create a request", url);
        Response res;
        Sink sink{read_body ? &res.body : nullptr};
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // The look-up decides which host key is trusted: a redirect may only lead to https.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // Certificate checks stay at libcurl's defaults (on); the standard variables may name other roots.
        if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
        if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        if (body) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        CURLcode rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
        curl_slist_free_all(headers);
        release(h);
        if (rc != CURLE_OK) {
            if (rc == CURLE_WRITE_ERROR && sink.seen > MAX_BODY)
                return util::fail("error decoding response body: larger than {} bytes", MAX_BODY);
            util::Error e(fmt::format("error sending request for url ({}): {}", url,
                                      *errbuf ? errbuf : curl_easy_strerror(rc)));
            if (!transport_context.empty()) e = std::move(e).context(std::string(transport_context));
            return std::unexpected(std::move(e));
        }
        if (res.status >= 400 && res.status < 600) {
            return util::fail("HTTP status {} for url ({})", res.status, url);
        }
        return res;
    }

private:
    CURL* acquire() {
        {
            std::lock_guard lk(pool_mu_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void release(CURL* h) {
        // Reset drops the options but keeps the handle's live connections for the next request.
        curl_easy_reset(h);
        std::lock_guard lk(pool_mu_);
        idle_.push_back(h);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex pool_mu_;
    std::vector<CURL*> idle_;
};

namespace {

Result<json::Json> read_object(std::string_view body) {
    auto j = json::parse_strict(body);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return util::fail("expected a JSON object, got {}", json::type_name(*j));
    return j;
}

util::Error decoding(util::Error e) {
    return std::move(e).context("error decoding response body");
}

} // namespace

Result<IdResp> read_id_resp(std::string_view body) {
    auto obj = read_object(body);
    if (!obj) return std::unexpected(decoding(obj.error()));
    auto id = json::get_u64(*obj, "id");
    if (!id) return std::unexpected(decoding(id.error()));
    return IdResp{*id};
}

Result<LookupResp> read_lookup_resp(std::string_view body) {
    auto obj = read_object(body);
    if (!obj) return std::unexpected(decoding(obj.error()));
    auto found = json::get_bool(*obj, "found");
    if (!found) return std::unexpected(decoding(found.error()));
    auto key = json::opt_string(*obj, "pubkey");
    if (!key) return std::unexpected(decoding(key.error()));
    return LookupResp{*found, key->value_or("")};
}

IdClient::IdClient(const config::Config& cfg, asio::thread_pool& blocking)
    : IdClient(cfg, blocking, pcinfo::gather()) {}

IdClient::IdClient(const config::Config& cfg, asio::thread_pool& blocking, pcinfo::PcInfo pc)
    : api_base_(cfg.api_base), device_uuid_(cfg.device_uuid), pubkey_(cfg.pubkey), pc_(std::move(pc)),
      http_(std::make_shared<HttpClient>()), blocking_(&blocking) {}

std::string IdClient::register_body() const {
    return json::write(json::Json{{"app_version", pc_.app_version},
                                  {"arch", pc_.arch},
                                  {"cpu", pc_.cpu},
                                  {"device_type", pc_.device_type},
                                  {"device_uuid", device_uuid_},
                                  {"hostname", pc_.hostname},
                                  {"mem_mb", pc_.ram_mb},
                                  {"os", pc_.os_family},
                                  {"os_version", pc_.os},
                                  {"pubkey", pubkey_}});
}

Result<std::uint64_t> IdClient::register_device_blocking() const {
    std::string body = register_body();
    auto res = http_->request(api_base_ + "/api/register", &body, true, "register request failed");
    if (!res) return std::unexpected(res.error());
    auto id = read_id_resp(res->body);
    if (!id) return std::unexpected(id.error());
    return id->id;
}

Result<std::uint64_t> IdClient::new_id_blocking() const {
    std::string body = json::write(json::Json{{"device_uuid", device_uuid_}});
    auto res = http_->request(api_base_ + "/api/new-id", &body, true);
    if (!res) return std::unexpected(res.error());
    auto id = read_id_resp(res->body);
    if (!id) return std::unexpected(id.error());
    return id->id;
}

Result<> IdClient::heartbeat_blocking(std::uint64_t id) const {
    std::string body = json::write(json::Json{{"device_uuid", device_uuid_}, {"id", id}});
    auto res = http_->request(api_base_ + "/api/heartbeat", &body, false);
    if (!res) return std::unexpected(res.error());
    return {};
}

Result<std::optional<std::string>> IdClient::lookup_pubkey_blocking(std::uint64_t id) const {
    auto res = http_->request(api_base_ + "/api/lookup?id=" + std::to_string(id), nullptr, true);
    if (!res) return std::unexpected(res.error());
    auto lk = read_lookup_resp(res->body);
    if (!lk) return std::unexpected(lk.error());
    if (!lk->found || lk->pubkey.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(lk->pubkey));
}

asio::awaitable<Result<std::uint64_t>> IdClient::register_device() const {
    return on_pool<Result<std::uint64_t>>(*blocking_,
                                          [self = *this] { return self.register_device_blocking(); });
}

asio::awaitable<Result<std::uint64_t>> IdClient::new_id() const {
    return on_pool<Result<std::uint64_t>>(*blocking_, [self = *this] { return self.new_id_blocking(); });
}

asio::awaitable<Result<>> IdClient::heartbeat(std::uint64_t id) const {
    return on_pool<Result<>>(*blocking_, [self = *this, id] { return self.heartbeat_blocking(id); });
}

asio::awaitable<Result<std::optional<std::string>>> IdClient::lookup_pubkey(std::uint64_t id) const {
    return on_pool<Result<std::optional<std::string>>>(
        *blocking_, [self = *this, id] { return self.lookup_pubkey_blocking(id); });
}

namespace {

// `client` outlives the task: run_id_command waits for it.
asio::awaitable<Result<std::uint64_t>> id_task(const IdClient& client, bool reset) {
    if (reset) co_return co_await client.new_id();
    co_return co_await client.register_device();
}

} // namespace

Result<> run_id_command(const config::Config& cfg, bool reset, util::Runtime& rt, int out_fd) {
    IdClient client(cfg, rt.blocking());
    Result<std::uint64_t> id = asio::co_spawn(rt.executor(), id_task(client, reset), asio::use_future).get();
    if (!id) return std::unexpected(id.error());
    util::write_stream(out_fd, std::to_string(*id) + "\n");
    return {};
}

} // namespace idclient
