#include "rtc/verify.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "foundation/crypto.hpp"
#include "rtc/builder.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace rtc {

namespace {

// Two sessions checking at once must neither read a half-written line nor append twice.
std::mutex KNOWN_HOSTS_LOCK;

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Splits valid UTF-8 at runs of Unicode white space.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < line.size();) {
        auto c = static_cast<unsigned char>(line[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        char32_t cp = len == 1 ? c : (c & (0x7f >> len));
        for (std::size_t j = 1; j < len && i + j < line.size(); ++j)
            cp = (cp << 6) | (static_cast<unsigned char>(line[i + j]) & 0x3f);
        if (is_unicode_space(cp)) {
            if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// Only the exact form a 32-byte key encodes to is ever written into the file.
bool is_key_form(std::string_view k) {
    if (k.size() != 44 || k[43] != '=') return false;
    for (std::size_t i = 0; i < 43; ++i) {
        char c = k[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
}

constexpr const char* SIGNATURE_INVALID = "host fingerprint signature invalid — possible MITM";

} // namespace

Result<std::optional<std::string>> KnownHostsFile::read() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return util::fail("{}: {}", path_.string(), std::strerror(errno));
    }
    (void)util::make_private(fd); // pins of an older version may have been left readable
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return util::fail("{}: {}", path_.string(), std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

Result<> KnownHostsFile::append(std::string_view line) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::fail("{}: {}", path_.string(), std::strerror(errno));
    ssize_t n;
    do n = ::write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    if (n < 0) return util::fail("{}: {}", path_.string(), std::strerror(e));
    if (static_cast<std::size_t>(n) != line.size()) return util::fail("{}: short write", path_.string());
    return {};
}

std::optional<std::string> find_pin(std::string_view text, std::uint64_t id) {
    const std::string want = std::to_string(id);
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A bad line costs that line only, never the pins of every other host.
        if (!util::is_valid_utf8(line)) continue;
        auto t = tokens(line);
        if (t.empty() || t[0] != want) continue;
        return t.size() > 1 ? std::string(t[1]) : std::string();
    }
    return std::nullopt;
}

Result<> verify_host(const HostVerify& expect, std::string_view sdp, const util::json::Json& payload) {
    KnownHostsFile file(config::data_dir() / KNOWN_HOSTS_FILE);
    return verify_host(expect, sdp, payload, file);
}

Result<> verify_host(const HostVerify& expect, std::string_view sdp, const util::json::Json& payload,
                     KnownHostsStore& store) {
    auto line = crypto::sdp_fingerprint(sdp);
    if (!line) return util::fail("no DTLS fingerprint in offer");

    if (!payload.is_object()) return util::fail(SIGNATURE_INVALID);
    std::string sig;
    if (auto it = payload.find("sig"); it != payload.end() && it->is_string()) sig = it->get<std::string>();
    auto pk = payload.find("pubkey");
    if (pk == payload.end() || !pk->is_string() || pk->get_ref<const std::string&>().empty())
        return util::fail(SIGNATURE_INVALID);
    const std::string& pubkey = pk->get_ref<const std::string&>();
    if (!crypto::verify_b64(pubkey, *line, sig)) return util::fail(SIGNATURE_INVALID);

    if (auto* reg = std::get_if<RegisteredKey::Registered>(&expect.registered.v)) {
        if (reg->key != pubkey) return util::fail("host key disagrees with idserver registration — possible MITM");
    } else if (std::holds_alternative<RegisteredKey::NotRegistered>(expect.registered.v)) {
        rtc_log()->warn("host {} has no server-registered key — identity is TOFU-only (unverified first contact)",
                    expect.id);
    } else {
        return util::fail("could not verify host identity with the id server — refusing to connect");
    }

    std::lock_guard lk(KNOWN_HOSTS_LOCK);
    auto text = store.read();
    // Treating an unreadable file as empty would switch pinning off for every host.
    if (!text) {
        rtc_log()->warn("could not read known_hosts: {}", text.error().message());
        return util::fail("could not read known_hosts — refusing to connect");
    }
    if (*text) {
        if (auto pin = find_pin(**text, expect.id)) {
            if (*pin != pubkey) return util::fail("host key changed since last connection (pinned) — possible MITM");
            rtc_log()->info("host identity verified (key pinned)");
            return {};
        }
    }
    if (!is_key_form(pubkey)) {
        rtc_log()->warn("host key for {} not pinned: unexpected key form", expect.id);
        return {};
    }
    if (auto w = store.append(fmt::format("{} {}\n", expect.id, pubkey)); !w) {
        rtc_log()->warn("could not pin host key for {}: {}", expect.id, w.error().message());
        return {};
    }
    rtc_log()->info("pinned new host key for {}", expect.id);
    return {};
}

} // namespace rtc
