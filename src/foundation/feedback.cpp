#include "foundation/feedback.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "foundation/crypto.hpp"
#include "protocol/signed_request.hpp"

namespace feedback {

namespace {

constexpr std::size_t MAX_REPLY = 1 << 20;

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t len = size * n;
    if (body->size() + len > MAX_REPLY) return 0;
    body->append(data, len);
    return len;
}

} // namespace

nlohmann::json system_info(std::uint64_t device_id, const pcinfo::PcInfo& pc) {
    return nlohmann::json{
        {"app_version", pc.app_version}, {"arch", pc.arch},         {"cpu", pc.cpu}, {"device_id", device_id},
        {"device_type", pc.device_type}, {"hostname", pc.hostname}, {"os", pc.os},   {"ram_mb", pc.ram_mb}};
}

nlohmann::json system_info(std::uint64_t device_id) {
    return system_info(device_id, pcinfo::gather());
}

Result<HttpReply> post_json(const std::string& url, const std::string& body, std::chrono::seconds timeout,
                            const std::vector<std::string>& extra) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (!h) return util::fail("cannot create a request");
    HttpReply reply;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : extra)
        headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // A reply whose body could not be read whole (too large to keep, cut off, timed out while it came)
    // is still a reply: its status counts, its body is not read.
    if (rc != CURLE_OK && reply.status >= 200) return HttpReply{reply.status, {}};
    if (rc != CURLE_OK) return util::fail("{}", *errbuf ? errbuf : curl_easy_strerror(rc));
    return reply;
}

Result<HttpReply> post_signed(const std::string& api, std::string_view path, const std::string& body,
                              std::chrono::seconds timeout) {
    std::vector<std::string> headers;
    if (auto key = crypto::DeviceKey::load_or_create()) {
        const auto message = signed_request::request_message(path, signed_request::utc_day(), body);
        headers.push_back(fmt::format("{}: {}", signed_request::SIGNATURE_HEADER, key->sign_b64(message)));
    }
    return post_json(api + std::string(path), body, timeout, headers);
}

} // namespace feedback
