#include "api.hpp"

#include <charconv>
#include <chrono>

#include "parse_budget.hpp"
#include "protocol/signed_request.hpp"
#include "signature.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace rendezvous {

namespace json = util::json;

namespace {

// How far from our own day a signed request may be.
constexpr std::chrono::hours SIGNED_DAY_SLACK{1};

// Limits on what one device may store; the description is only ever displayed.
constexpr std::size_t MAX_UUID = 128;
constexpr std::size_t MAX_FIELD = 256;

ApiReply error_reply(unsigned status, std::string_view message) {
    return {status, json::write(json::Json{{"error", std::string(message)}})};
}

// The support endpoints answer in the form their client reads: "ok", and "error" when not ok; a
// "reason" a client can act on, where there is one, beside the text.
ApiReply support_reply(unsigned status, std::string_view error = {}, std::string_view reason = {}) {
    if (error.empty()) return {status, json::write(json::Json{{"ok", true}})};
    json::Json body{{"ok", false}, {"error", std::string(error)}};
    if (!reason.empty()) body["reason"] = std::string(reason);
    return {status, json::write(body)};
}

// What a refused submission is told, by the limit that refused it. A repeat is a request already
// stored: its sender's message has arrived.
ApiReply over_limit(Stored why, std::string_view device_limit) {
    if (why == Stored::Repeat)
        return support_reply(409, "this request was received before", signed_request::REPEAT_REASON);
    if (why == Stored::SourceFull) return support_reply(429, "too many submissions from this network today");
    return support_reply(429, device_limit);
}

// A text field of at most `max` bytes (the client limits characters; four bytes each at most).
Result<std::string> bounded_text(const json::Json& obj, std::string_view key, std::size_t max,
                                 bool non_empty) {
    auto v = json::get_string(obj, key);
    if (!v) return v;
    if (non_empty && v->empty()) return util::fail("\"{}\" must not be empty", key);
    if (v->size() > max) return util::fail("\"{}\" is too long", key);
    return v;
}

// Said plainly, since the operator has to widen the range or clear out old devices.
ApiReply refusal_reply(IdRefusal why) {
    if (why == IdRefusal::UnknownDevice) return error_reply(404, "unknown device");
    if (why == IdRefusal::SourceFull)
        return error_reply(429, "too many new device IDs from this network today");
    if (why == IdRefusal::KeyTaken) return error_reply(409, "this public key belongs to another device");
    const std::string text = fmt::format("no free device ID is left: all IDs from {} to {} are taken",
                                         FIRST_DEVICE_ID, LAST_DEVICE_ID);
    util::logger("quillmaren_rendezvous")->error("{}", text);
    return error_reply(503, text);
}

ApiReply internal_error(const util::Error& e) {
    util::logger("quillmaren_rendezvous")->error("registry failure: {}", e.chain());
    return error_reply(500, "internal error");
}

Result<json::Json> read_object(std::string_view body) {
    if (!within_parse_budget(body)) return util::fail("the body nests too deep or has too many values");
    auto j = json::parse_strict(body);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return util::fail("the body must be a JSON object, not {}", json::type_name(*j));
    return j;
}

// The day within reach of ours that `signature` signs the request to `path` with `body` for, under
// `pubkey`: our own day, or the one next to it within an hour of midnight for a client whose clock is
// a little off. A request signed for another day is one kept for later.
std::optional<std::uint64_t> signed_day_of(std::string_view pubkey, std::string_view path,
                                           std::string_view body, std::string_view signature) {
    if (signature.empty()) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    const std::uint64_t today = signed_request::utc_day(now);
    const std::uint64_t days[] = {today, signed_request::utc_day(now - SIGNED_DAY_SLACK),
                                  signed_request::utc_day(now + SIGNED_DAY_SLACK)};
    for (std::size_t i = 0; i < std::size(days); ++i) {
        if (i > 0 && days[i] == today) continue; // not that near midnight
        if (verify_signature(pubkey, signed_request::request_message(path, days[i], body), signature))
            return days[i];
    }
    return std::nullopt;
}

Result<std::string> read_uuid(const json::Json& obj) {
    auto uuid = json::get_string(obj, "device_uuid");
    if (!uuid) return uuid;
    if (uuid->empty() || uuid->size() > MAX_UUID) return util::fail("\"device_uuid\" must be 1 to 128 bytes");
    return uuid;
}

} // namespace

std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

bool is_key_b64(std::string_view t) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 32 bytes are 43 characters and one '='; the last character carries two unused bits that must be 0.
    if (t.size() != 44 || t[43] != '=') return false;
    for (std::size_t i = 0; i < 43; ++i)
        if (alphabet.find(t[i]) == std::string_view::npos) return false;
    return (alphabet.find(t[42]) & 3) == 0;
}

ApiReply Api::handle(Method method, std::string_view target, std::string_view body, const Caller& caller) {
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    struct Route {
        std::string_view path;
        Method method;
    };
    static constexpr Route routes[] = {{signed_request::REGISTER_PATH, Method::Post},
                                       {"/api/new-id", Method::Post},
                                       {"/api/heartbeat", Method::Post},
                                       {"/api/lookup", Method::Get},
                                       {FEEDBACK_PATH, Method::Post},
                                       {DIAGNOSTICS_PATH, Method::Post}};
    for (std::size_t i = 0; i < std::size(routes); ++i) {
        if (routes[i].path != path) continue;
        if (routes[i].method != method) return error_reply(405, "method not allowed");
        switch (i) {
        case 0:
            return do_register(body, caller);
        case 1:
            return do_new_id(body, caller);
        case 2:
            return do_heartbeat(body);
        case 3:
            return do_lookup(query);
        case 4:
            return do_feedback(body, caller);
        default:
            return do_diagnostics(body, caller);
        }
    }
    return error_reply(404, "not found");
}

ApiReply Api::do_register(std::string_view body, const Caller& caller) {
    auto obj = read_object(body);
    if (!obj) return error_reply(400, obj.error().chain());
    auto uuid = read_uuid(*obj);
    if (!uuid) return error_reply(400, uuid.error().chain());
    auto pubkey = json::get_string(*obj, "pubkey");
    if (!pubkey) return error_reply(400, pubkey.error().chain());
    if (!is_key_b64(*pubkey)) return error_reply(400, "\"pubkey\" must be the base64 text of a 32-byte key");

    // The PC description: every field optional, but typed and bounded when given.
    json::Json description = json::Json::object();
    for (const char* key : {"app_version", "arch", "cpu", "device_type", "hostname", "os", "os_version"}) {
        auto v = json::opt_string(*obj, key);
        if (!v) return error_reply(400, v.error().chain());
        if (!*v) continue;
        if ((*v)->size() > MAX_FIELD) return error_reply(400, fmt::format("\"{}\" is too long", key));
        description[key] = **v;
    }
    auto mem = json::opt_u64(*obj, "mem_mb");
    if (!mem) return error_reply(400, mem.error().chain());
    if (*mem) description["mem_mb"] = **mem;

    const Origin from{caller.sources, signed_request::utc_day()};
    // Proof that the sender holds the key it registers, for a PC whose key is on file under another UUID.
    const auto proven = [&] {
        return signed_day_of(*pubkey, signed_request::REGISTER_PATH, body, caller.signature).has_value();
    };
    auto id = reg_.register_device(*uuid, *pubkey, json::write(description), from, proven);
    if (!id) return internal_error(id.error());
    if (!*id) return refusal_reply(id->error());
    return {200, json::write(json::Json{{"id", **id}})};
}

ApiReply Api::do_new_id(std::string_view body, const Caller& caller) {
    auto obj = read_object(body);
    if (!obj) return error_reply(400, obj.error().chain());
    auto uuid = read_uuid(*obj);
    if (!uuid) return error_reply(400, uuid.error().chain());
    auto id = reg_.new_id(*uuid, Origin{caller.sources, signed_request::utc_day()});
    if (!id) return internal_error(id.error());
    if (!*id) return refusal_reply(id->error());
    return {200, json::write(json::Json{{"id", **id}})};
}

ApiReply Api::do_heartbeat(std::string_view body) {
    auto obj = read_object(body);
    if (!obj) return error_reply(400, obj.error().chain());
    auto uuid = read_uuid(*obj);
    if (!uuid) return error_reply(400, uuid.error().chain());
    auto id = json::get_u64(*obj, "id");
    if (!id) return error_reply(400, id.error().chain());
    auto ok = reg_.heartbeat(*uuid, *id);
    if (!ok) return internal_error(ok.error());
    if (!*ok) return error_reply(404, "unknown device");
    return {200, "{}"};
}

ApiReply Api::do_lookup(std::string_view query) {
    auto text = query_param(query, "id");
    if (!text) return error_reply(400, "missing \"id\"");
    auto id = parse_u64(*text);
    if (!id) return error_reply(400, "\"id\" must be a decimal device ID");
    auto key = reg_.pubkey_of(*id);
    if (!key) return internal_error(key.error());
    if (!*key) return {200, json::write(json::Json{{"found", false}})};
    return {200, json::write(json::Json{{"found", true}, {"pubkey", **key}})};
}

std::optional<ApiReply> Api::refuse_unproven(std::string_view path, std::uint64_t device,
                                             std::string_view body, const Caller& caller,
                                             std::uint64_t& signed_day) {
    auto key = device ? reg_.pubkey_of(device) : Result<std::optional<std::string>>(std::nullopt);
    if (!key) return internal_error(key.error());
    if (!*key) return support_reply(403, "unknown device");
    if (caller.signature.empty())
        return support_reply(
            401, fmt::format("the request must be signed ({})", signed_request::SIGNATURE_HEADER));
    if (auto day = signed_day_of(**key, path, body, caller.signature)) {
        signed_day = *day;
        return std::nullopt;
    }
    return support_reply(401, "the signature is not the device's for today");
}

ApiReply Api::do_feedback(std::string_view body, const Caller& caller) {
    auto obj = read_object(body);
    if (!obj) return support_reply(400, obj.error().chain());
    auto device = json::get_u64(*obj, "device_id");
    if (!device) return support_reply(400, device.error().chain());
    auto category = json::get_string(*obj, "category");
    if (!category) return support_reply(400, category.error().chain());
    if (*category != "help" && *category != "feedback" && *category != "error" && *category != "feature")
        return support_reply(400, "unknown category");
    auto subject = bounded_text(*obj, "subject", 120 * 4, true);
    if (!subject) return support_reply(400, subject.error().chain());
    auto message = bounded_text(*obj, "message", 4000 * 4, true);
    if (!message) return support_reply(400, message.error().chain());
    auto info = obj->find("system_info");
    if (info == obj->end() || !info->is_object())
        return support_reply(400, "\"system_info\" must be an object");
    std::uint64_t signed_day = 0;
    if (auto no = refuse_unproven(FEEDBACK_PATH, *device, body, caller, signed_day)) return *no;
    const Submitter from{*device, signed_request::utc_day(), caller.nearest(), caller.signature, signed_day};
    auto stored = reg_.add_feedback(from, *category, *subject, *message, json::write(*info));
    if (!stored) return internal_error(stored.error());
    if (*stored != Stored::Yes) return over_limit(*stored, "only one message per device and day");
    return support_reply(200);
}

ApiReply Api::do_diagnostics(std::string_view body, const Caller& caller) {
    auto obj = read_object(body);
    if (!obj) return support_reply(400, obj.error().chain());
    auto device = json::get_u64(*obj, "device_id");
    if (!device) return support_reply(400, device.error().chain());
    auto log = json::get_string(*obj, "log");
    if (!log) return support_reply(400, log.error().chain());
    auto note = bounded_text(*obj, "note", MAX_FIELD, false);
    if (!note) return support_reply(400, note.error().chain());
    auto info = obj->find("system_info");
    if (info == obj->end() || !info->is_object())
        return support_reply(400, "\"system_info\" must be an object");
    std::uint64_t signed_day = 0;
    if (auto no = refuse_unproven(DIAGNOSTICS_PATH, *device, body, caller, signed_day)) return *no;
    const Submitter from{*device, signed_request::utc_day(), caller.nearest(), caller.signature, signed_day};
    auto stored = reg_.add_diagnostics(from, *log, *note, json::write(*info));
    if (!stored) return internal_error(stored.error());
    if (*stored != Stored::Yes) return over_limit(*stored, "too many diagnostics from this device today");
    return support_reply(200);
}

} // namespace rendezvous
