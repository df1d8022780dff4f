#pragma once
// The client of the ID service: register, new ID, heartbeat and public-key look-up, one HTTP(S)
// request each, with JSON bodies under the configured API base.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "foundation/config.hpp"
#include "foundation/http.hpp"
#include "foundation/pcinfo.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace idclient {

struct IdResp {
    std::uint64_t id = 0;
};
struct LookupResp {
    bool found = false;
    std::string pubkey; // empty when absent
};

// Strict reading of the replies: one object, no key twice, "id" a non-negative integer, "found" a
// boolean, "pubkey" a string when present.
Result<IdResp> read_id_resp(std::string_view body);
Result<LookupResp> read_lookup_resp(std::string_view body);

class IdClient {
public:
    // Copies the endpoint, UUID and key, gathers the PC description, and sets up the HTTP client. The
    // blocking requests run on `blocking`, which must outlive every copy of the client.
    IdClient(const config::Config& cfg, boost::asio::thread_pool& blocking);
    IdClient(const config::Config& cfg, boost::asio::thread_pool& blocking, pcinfo::PcInfo pc);

    // Copies share the HTTP client and its connections.
    IdClient(const IdClient&) = default;
    IdClient& operator=(const IdClient&) = default;

    // The device's ID after announcing its key and description ("register" in the service's terms). The
    // request carries the device key's signature: a PC that lost its UUID file gets its ID back with it.
    boost::asio::awaitable<Result<std::uint64_t>> register_device() const;
    // A new ID for this device UUID.
    boost::asio::awaitable<Result<std::uint64_t>> new_id() const;
    // Tells the service that the device with `id` is alive; the reply body is not read.
    boost::asio::awaitable<Result<>> heartbeat(std::uint64_t id) const;
    // The registered key of device `id`: a text only when the service found it with a non-empty key.
    boost::asio::awaitable<Result<std::optional<std::string>>> lookup_pubkey(std::uint64_t id) const;

    // The same calls for OS threads.
    Result<std::uint64_t> register_device_blocking() const;
    Result<std::uint64_t> new_id_blocking() const;
    Result<> heartbeat_blocking(std::uint64_t id) const;
    Result<std::optional<std::string>> lookup_pubkey_blocking(std::uint64_t id) const;

    const std::string& api_base() const { return api_base_; }
    const std::string& device_uuid() const { return device_uuid_; }
    const std::string& pubkey() const { return pubkey_; }
    const pcinfo::PcInfo& pc() const { return pc_; }

    // The exact body of the registration request.
    std::string register_body() const;

private:
    std::string api_base_;
    std::string device_uuid_;
    std::string pubkey_;
    pcinfo::PcInfo pc_;
    std::shared_ptr<http::Client> http_;
    boost::asio::thread_pool* blocking_;
};

// The `id` command: with `reset` a new ID, else registration; prints the ID and a line feed on `out_fd`
// and nothing else.
Result<> run_id_command(const config::Config& cfg, bool reset, util::Runtime& rt, int out_fd = 1);

} // namespace idclient
