#pragma once
// The system-information record attached to feedback and diagnostics submissions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/pcinfo.hpp"
#include "util/error.hpp"

namespace feedback {

// One feedback submission as the settings view hands it to its thread: texts already trimmed.
struct FeedbackRequest {
    std::string category, subject, message;
    nlohmann::json system_info;
};

// Eight keys in sorted order: app_version, arch, cpu, device_id, device_type, hostname, os, ram_mb;
// "os" is the OS name, not the family. Gathers a fresh description.
nlohmann::json system_info(std::uint64_t device_id);
nlohmann::json system_info(std::uint64_t device_id, const pcinfo::PcInfo& pc);

struct HttpReply {
    long status = 0;
    std::string body;
};
// One blocking POST of a JSON body to the support service, with one time-out for the whole exchange;
// any status is a reply (a body above 1 MiB, or one that did not arrive whole, is not kept), only an
// exchange that brought no status is an error. Proxies
// come from the standard proxy variables.
Result<HttpReply> post_json(const std::string& url, const std::string& body, std::chrono::seconds timeout,
                            const std::vector<std::string>& headers = {});

// post_json to `api` + `path` with this device's signature of the request, which the service wants of
// every submission in a device's name. Without a readable device key the request goes unsigned and the
// service's refusal is the reply.
Result<HttpReply> post_signed(const std::string& api, std::string_view path, const std::string& body,
                              std::chrono::seconds timeout);

} // namespace feedback
