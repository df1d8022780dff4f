#pragma once
// The ID service's HTTP API, free of any transport: a request's method, target and body in, a status
// and a JSON body out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry.hpp"

namespace rendezvous {

struct ApiReply {
    unsigned status = 200;
    std::string body; // JSON text
};

enum class Method { Get, Post, Other };

// The one path whose body may be larger than the others: a log tail comes with it.
inline constexpr std::string_view DIAGNOSTICS_PATH = "/system/diag_submit.php";
inline constexpr std::size_t MAX_DIAGNOSTICS_BODY = 1 << 20;
inline constexpr std::string_view FEEDBACK_PATH = "/system/feedback_submit.php";

// Who sent a request, as far as the transport knows.
struct Caller {
    // The parties of the source address, nearest first (parties.hpp).
    Parties sources;
    // The request's signature header; empty when there is none.
    std::string signature;

    // The party an address's own budgets count: the address, or the IPv6 /64.
    std::string nearest() const { return sources.empty() ? std::string() : sources.front(); }
};

class Api {
public:
    explicit Api(Registry& reg) : reg_(reg) {}

    ApiReply handle(Method method, std::string_view target, std::string_view body, const Caller& caller = {});

private:
    ApiReply do_register(std::string_view body, const Caller& caller);
    ApiReply do_new_id(std::string_view body, const Caller& caller);
    ApiReply do_heartbeat(std::string_view body);
    ApiReply do_lookup(std::string_view query);
    ApiReply do_feedback(std::string_view body, const Caller& caller);
    ApiReply do_diagnostics(std::string_view body, const Caller& caller);
    // An answer when the request does not come from registered device `device`: not signed by its key
    // for `path` on today (or the day next to it within an hour of midnight). Else `signed_day` is the
    // day it was signed for.
    std::optional<ApiReply> refuse_unproven(std::string_view path, std::uint64_t device,
                                            std::string_view body, const Caller& caller,
                                            std::uint64_t& signed_day);

    Registry& reg_;
};

// The value of `key` in a query string "a=1&b=2"; no percent-decoding, since every value the API takes
// is a plain number.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

// A decimal u64 of digits only (no sign, blank or fraction).
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A standard padded base64 text of exactly 32 bytes.
bool is_key_b64(std::string_view text);

} // namespace rendezvous
