#include "foundation/config.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/crypto.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace config {

using util::env_text;
using util::is_valid_utf8;
using util::read_private_file;
using util::trim_unicode;
using util::write_file_atomic;

namespace {

constexpr std::string_view DIR_NAME = "quillmaren";
constexpr std::string_view DEVICE_ID_FILE = "device.id";

// mkdir -p where every folder we make gets 0700.
void make_dirs(const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (prefix == prefix.root_path()) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

std::optional<fs::path> home_dir() {
    if (auto h = env_text("HOME"); h && !h->empty()) return fs::path(*h);
    return std::nullopt;
}

std::string new_uuid_v4(const std::array<unsigned char, 16>& raw) {
    std::array<unsigned char, 16> b = raw;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 0x0F];
    }
    return out;
}

Result<std::string> device_uuid() {
    if (auto v = env_text("QLM_DEVICE_UUID")) {
        auto t = trim_unicode(*v);
        if (!t.empty()) return std::string(t);
    }
    const auto candidates = candidate_dirs();
    for (const auto& dir : candidates) {
        if (!usable_dir(dir, false)) continue;
        auto text = read_private_file(dir / DEVICE_ID_FILE);
        if (!text || !is_valid_utf8(*text)) continue;
        auto t = trim_unicode(*text);
        if (!t.empty()) return std::string(t);
    }
    std::array<unsigned char, 16> raw{};
    if (auto r = crypto::random_bytes(raw); !r)
        return util::fail("could not retrieve random bytes for uuid: {}", r.error().message());
    std::string uuid = new_uuid_v4(raw);
    for (const auto& dir : candidates) {
        if (!usable_dir(dir, true)) continue;
        // The UUID is the device's credential at the ID service: whoever reads it can claim the ID.
        if (write_file_atomic(dir, DEVICE_ID_FILE, uuid, 0600)) return uuid;
    }
    return util::fail("could not persist device id in any data directory");
}

} // namespace

std::string builtin_api_base() {
    return fmt::format("https://{}", SERVICE_HOST);
}
std::string builtin_ws_url() {
    return fmt::format("wss://{}/ws", SERVICE_HOST);
}

fs::path temp_dir() {
    if (auto t = env_text("TMPDIR"); t && !t->empty() && fs::path(*t).is_absolute()) return fs::path(*t);
    return "/tmp";
}

std::vector<fs::path> candidate_dirs() {
    std::vector<fs::path> out;
    if (auto pd = env_text("ProgramData"))
        out.push_back(fs::path(*pd) / DIR_NAME);
    else
        out.push_back(fs::path("/var/lib") / DIR_NAME);

    if (auto ad = env_text("APPDATA")) {
        out.push_back(fs::path(*ad) / DIR_NAME);
    } else if (auto x = env_text("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) {
        out.push_back(fs::path(*x) / DIR_NAME);
    } else if (auto h = home_dir()) {
        out.push_back(*h / ".local" / "share" / DIR_NAME);
    }

    out.push_back(temp_dir() / fmt::format("{}-{}", DIR_NAME, ::geteuid()));
    return out;
}

bool usable_dir(const fs::path& dir, bool create) {
    if (create) make_dirs(dir);
    // O_NOFOLLOW: a symlink planted where the folder should be is refused, not followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
              // What others could write to may hold what they planted; what they could only read
              // (a folder made under a wider umask or by an older version) holds only our files.
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && util::make_private(fd);
    ::close(fd);
    return ok && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

fs::path data_dir() {
    for (const auto& dir : candidate_dirs())
        if (usable_dir(dir, true)) return dir;
    return temp_dir();
}

Result<Config> bootstrap() {
    Config cfg;
    cfg.api_base = env_text("QLM_API_BASE").value_or(builtin_api_base());
    cfg.ws_url = env_text("QLM_WS_URL").value_or(builtin_ws_url());
    auto uuid = device_uuid();
    if (!uuid) return std::unexpected(uuid.error());
    cfg.device_uuid = std::move(*uuid);
    auto key = crypto::DeviceKey::load_or_create();
    if (!key) return std::unexpected(key.error());
    cfg.pubkey = key->pubkey_b64();
    return cfg; // the key, and with it the seed, is wiped as it goes out of scope
}

} // namespace config
