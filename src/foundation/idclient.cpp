#include "foundation/idclient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/crypto.hpp"
#include "foundation/http.hpp"
#include "protocol/signed_request.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace idclient {

namespace asio = boost::asio;
namespace json = util::json;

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

// The device key's signature of a registration with `body`, when `pubkey` is this PC's key: should the
// service know the key under another UUID (the file with this PC's UUID was lost), it shows the service
// that this is the key's device, which keeps its ID.
std::optional<std::string> registration_signature(const std::string& pubkey, std::string_view body) {
    auto key = crypto::DeviceKey::load_or_create();
    if (!key || key->pubkey_b64() != pubkey) return std::nullopt;
    return key->sign_b64(
        signed_request::request_message(signed_request::REGISTER_PATH, signed_request::utc_day(), body));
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
      http_(std::make_shared<http::Client>()), blocking_(&blocking) {}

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
    const std::string body = register_body();
    auto req = http::Request::post_json(api_base_ + std::string(signed_request::REGISTER_PATH), body);
    req.transport_context = "register request failed";
    if (auto sig = registration_signature(pubkey_, body))
        req.headers.push_back(fmt::format("{}: {}", signed_request::SIGNATURE_HEADER, *sig));
    auto res = http_->call(req);
    if (!res) return std::unexpected(res.error());
    auto id = read_id_resp(res->body);
    if (!id) return std::unexpected(id.error());
    return id->id;
}

Result<std::uint64_t> IdClient::new_id_blocking() const {
    auto res = http_->call(http::Request::post_json(api_base_ + "/api/new-id",
                                                    json::write(json::Json{{"device_uuid", device_uuid_}})));
    if (!res) return std::unexpected(res.error());
    auto id = read_id_resp(res->body);
    if (!id) return std::unexpected(id.error());
    return id->id;
}

Result<> IdClient::heartbeat_blocking(std::uint64_t id) const {
    std::string body = json::write(json::Json{{"device_uuid", device_uuid_}, {"id", id}});
    auto req = http::Request::post_json(api_base_ + "/api/heartbeat", std::move(body));
    req.read_body = false;
    auto res = http_->call(req);
    if (!res) return std::unexpected(res.error());
    return {};
}

Result<std::optional<std::string>> IdClient::lookup_pubkey_blocking(std::uint64_t id) const {
    auto res = http_->call(http::Request::get(api_base_ + "/api/lookup?id=" + std::to_string(id)));
    if (!res) return std::unexpected(res.error());
    auto lk = read_lookup_resp(res->body);
    if (!lk) return std::unexpected(lk.error());
    if (!lk->found || lk->pubkey.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(lk->pubkey));
}

asio::awaitable<Result<std::uint64_t>> IdClient::register_device() const {
    return http::on_pool<Result<std::uint64_t>>(*blocking_,
                                                [self = *this] { return self.register_device_blocking(); });
}

asio::awaitable<Result<std::uint64_t>> IdClient::new_id() const {
    return http::on_pool<Result<std::uint64_t>>(*blocking_,
                                                [self = *this] { return self.new_id_blocking(); });
}

asio::awaitable<Result<>> IdClient::heartbeat(std::uint64_t id) const {
    return http::on_pool<Result<>>(*blocking_, [self = *this, id] { return self.heartbeat_blocking(id); });
}

asio::awaitable<Result<std::optional<std::string>>> IdClient::lookup_pubkey(std::uint64_t id) const {
    return http::on_pool<Result<std::optional<std::string>>>(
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
