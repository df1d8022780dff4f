#pragma once
// The controller's check of the host's identity before it accepts an offer: the signature over the
// offer's fingerprint line, the key the ID service registered, and the key pinned in known_hosts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/error.hpp"
#include "util/json.hpp"

namespace rtc {

// What the ID service said about the host's device key.
struct RegisteredKey {
    struct Registered {
        std::string key; // base64
    };
    struct NotRegistered {};
    struct LookupFailed {};
    using Variant = std::variant<Registered, NotRegistered, LookupFailed>;
    Variant v;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RegisteredKey>)
    RegisteredKey(T&& x) : v(std::forward<T>(x)) {}
};

struct HostVerify {
    RegisteredKey registered;
    std::uint64_t id = 0;
};

// The pin file, behind an interface so tests can make it fail (root ignores file modes).
class KnownHostsStore {
public:
    virtual ~KnownHostsStore() = default;
    // The whole text; nullopt when the file does not exist; an error when it exists but cannot be read.
    virtual Result<std::optional<std::string>> read() = 0;
    // Appends one whole line in a single write, creating the file when needed.
    virtual Result<> append(std::string_view line) = 0;
};

class KnownHostsFile final : public KnownHostsStore {
public:
    explicit KnownHostsFile(std::filesystem::path path) : path_(std::move(path)) {}
    Result<std::optional<std::string>> read() override;
    Result<> append(std::string_view line) override;

private:
    std::filesystem::path path_;
};

inline constexpr std::string_view KNOWN_HOSTS_FILE = "known_hosts";

// The pin of `id` in a known_hosts text: nullopt when no line names the ID; otherwise the first such
// line's second token (empty when it has none). Lines that are not valid UTF-8 are skipped.
std::optional<std::string> find_pin(std::string_view text, std::uint64_t id);

// The check, against known_hosts in the data directory.
Result<> verify_host(const HostVerify& expect, std::string_view sdp, const util::json::Json& payload);
Result<> verify_host(const HostVerify& expect, std::string_view sdp, const util::json::Json& payload,
                     KnownHostsStore& store);

} // namespace rtc
