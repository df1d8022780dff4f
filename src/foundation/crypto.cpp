#include "foundation/crypto.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <sodium.h>

#include "foundation/config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace crypto {

namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; it only fails when no random source exists at all.
    static const int ok = sodium_init();
    (void)ok;
}

// Keys that could not be written, by folder: handing out the same one again keeps the registered
// identity and the one that signs offers equal for the whole process.
std::mutex UNSTORED_MUTEX;
std::map<fs::path, std::array<unsigned char, 32>> UNSTORED_KEYS;

std::shared_ptr<spdlog::logger> key_log() {
    return util::logger("quillmaren::crypto");
}

// Moves a damaged key file to the first free "device.key.bad", "device.key.bad.1", ...; an earlier
// one is never replaced. Nothing when it cannot be moved.
std::optional<fs::path> keep_aside(const fs::path& path) {
    for (int n = 0; n < 100; ++n) {
        fs::path bad = path;
        bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // File systems without the no-replace rename: a hard link fails on an existing name too.
        if (::link(path.c_str(), bad.c_str()) == 0) {
            ::unlink(path.c_str());
            return bad;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

Result<> random_bytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail(std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

DeviceKey DeviceKey::from_seed(const std::array<unsigned char, 32>& seed) {
    ensure_sodium();
    DeviceKey k;
    crypto_sign_seed_keypair(k.pk_.data(), k.sk_.data(), seed.data());
    return k;
}

DeviceKey::DeviceKey(const DeviceKey& other) : sk_(other.sk_), pk_(other.pk_) {}

DeviceKey& DeviceKey::operator=(const DeviceKey& other) {
    sk_ = other.sk_;
    pk_ = other.pk_;
    return *this;
}

DeviceKey::~DeviceKey() {
    sodium_memzero(sk_.data(), sk_.size());
}

Result<DeviceKey> DeviceKey::load_or_create() {
    return load_or_create_in(config::data_dir());
}

Result<DeviceKey> DeviceKey::load_or_create_in(const fs::path& dir) {
    std::lock_guard lk(UNSTORED_MUTEX);
    if (auto it = UNSTORED_KEYS.find(dir); it != UNSTORED_KEYS.end()) return from_seed(it->second);

    std::array<unsigned char, 32> seed{};
    const fs::path path = dir / KEY_FILE;
    auto bytes = util::read_private_file(path);
    if (bytes && bytes->size() == seed.size()) {
        std::memcpy(seed.data(), bytes->data(), seed.size());
        sodium_memzero(bytes->data(), bytes->size());
        DeviceKey k = from_seed(seed);
        sodium_memzero(seed.data(), seed.size());
        return k;
    }
    // Something is there but it is no key: the identity the controllers pinned is about to change.
    struct stat st {};
    std::optional<std::string> damage;
    std::optional<fs::path> kept;
    if (bytes) {
        damage = fmt::format("holds {} bytes instead of 32", bytes->size());
        sodium_memzero(bytes->data(), bytes->size());
    } else if (::lstat(path.c_str(), &st) == 0) {
        damage = S_ISDIR(st.st_mode) ? "is a folder" : "cannot be read";
    }

    if (auto r = random_bytes(seed); !r) return util::fail("rng: {}", r.error().message());
    DeviceKey k = from_seed(seed);
    std::string_view raw(reinterpret_cast<const char*>(seed.data()), seed.size());
    // The damaged file goes aside only once its replacement is on disk: a failed draw or write
    // leaves it where it was.
    auto stored = util::write_file_atomic(dir, KEY_FILE, raw, 0600, [&] {
        if (damage && !S_ISDIR(st.st_mode)) kept = keep_aside(path);
    });
    if (!stored) UNSTORED_KEYS[dir] = seed;
    sodium_memzero(seed.data(), seed.size());
    if (damage || !stored) {
        std::string where = kept ? fmt::format(" (kept as {})", kept->string()) : std::string();
        std::string now = stored ? "a new key replaces it" : "a new key that cannot be stored is used until exit";
        key_log()->warn("device key {} {}{}: {}; controllers that pinned the old key will refuse this host until "
                        "they forget it",
                        path.string(), damage.value_or("cannot be stored"), where, now);
    }
    return k;
}

std::string DeviceKey::pubkey_b64() const {
    return b64_encode(pk_);
}

std::string DeviceKey::sign_b64(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk_.data());
    return b64_encode(sig);
}

bool verify_b64(std::string_view pubkey_b64, std::string_view message, std::string_view sig_b64) {
    ensure_sodium();
    auto pk = b64_decode(pubkey_b64);
    if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES) return false;
    if (crypto_core_ed25519_is_valid_point(pk->data()) != 1) return false;
    auto sig = b64_decode(sig_b64);
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), pk->data()) == 0;
}

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
    static constexpr std::string_view PREFIX = "a=fingerprint:";
    while (true) {
        auto nl = sdp.find('\n');
        auto line = util::trim_unicode(sdp.substr(0, nl));
        if (line.starts_with(PREFIX)) return std::string(line);
        if (nl == std::string_view::npos) return std::nullopt;
        sdp.remove_prefix(nl + 1);
    }
}

std::string b64_encode(std::span<const unsigned char> bytes) {
    ensure_sodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> b64_decode(std::string_view text) {
    ensure_sodium();
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // No ignore set and no end pointer: every character must be consumed, which rejects extra padding.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

} // namespace crypto
