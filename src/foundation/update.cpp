#include "foundation/update.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "foundation/config.hpp"
#include "foundation/update_pipeline.hpp"
#include "platform/autostart.hpp"
#include "platform/user_dirs.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace update {
namespace {

// Built at compile time so that the binary holds the marker's prefix once, right before the version:
// the relaunch script takes the first match.
template <std::size_t N> struct Marker {
    char text[N + 1] = {};
};
constexpr std::string_view MARKER_PREFIX = "QLM-FILEVERSION:";
constexpr auto make_marker() {
    Marker<MARKER_PREFIX.size() + config::VERSION.size()> m;
    std::size_t i = 0;
    for (char c : MARKER_PREFIX)
        m.text[i++] = c;
    for (char c : config::VERSION)
        m.text[i++] = c;
    return m;
}
[[gnu::used]] constexpr auto MARKER = make_marker();

std::shared_ptr<spdlog::logger> log() {
    return util::logger("quillmaren::update");
}

std::mutex g_seams_mu;
std::optional<Seams> g_seams;

Seams current_seams() {
    std::lock_guard lk(g_seams_mu);
    return g_seams ? *g_seams : real_seams();
}

std::uint32_t part_value(std::string_view part) {
    part = util::trim_unicode(part);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    return ec == std::errc{} && end == part.data() + part.size() ? v : 0;
}

Result<> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return util::fail("{}: {}", path.string(), std::strerror(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A new file that nothing else can have opened or pointed somewhere: created here, only for us.
Result<int> create_new(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::fail("{}: {}", path.string(), std::strerror(errno));
    return fd;
}

Result<> write_new(const fs::path& path, std::string_view bytes) {
    const auto fd = create_new(path);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = write_all(*fd, bytes, path); !written) {
        ::close(*fd);
        return written;
    }
    if (::close(*fd) != 0) return util::fail("{}: {}", path.string(), std::strerror(errno));
    return {};
}

// A fresh folder of ours (0700) under `parent`, so no one can swap the package before the installer.
Result<fs::path> fresh_folder(const std::optional<fs::path>& parent) {
    if (!parent) return util::fail("no private folder for the update");
    std::string tmpl = (*parent / "update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return util::fail("{}: {}", tmpl, std::strerror(errno));
    return fs::path(tmpl);
}

// Removes the install's folder with all in it unless told to keep it.
struct Discard {
    explicit Discard(fs::path f) : folder(std::move(f)) {}
    Discard(const Discard&) = delete;
    Discard& operator=(const Discard&) = delete;
    ~Discard() {
        std::error_code ec;
        if (!keep) fs::remove_all(folder, ec);
    }
    fs::path folder;
    bool keep = false;
};

std::string hex(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
    std::string out;
    for (unsigned char b : digest)
        out += fmt::format("{:02x}", b);
    return out;
}

// The package file as it is written, with the digest of what went into it.
class Package {
public:
    static Result<Package> create(const fs::path& path) {
        const auto fd = create_new(path);
        if (!fd) return std::unexpected(fd.error());
        return Package(*fd, path);
    }
    Package(Package&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), hash_(o.hash_) {}
    Package& operator=(Package&&) = delete;
    ~Package() {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<> write(std::string_view piece) {
        crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        return write_all(fd_, piece, path_);
    }
    std::string digest() {
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&hash_, d);
        return hex(d);
    }
    Result<> close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return util::fail("{}: {}", path_.string(), std::strerror(errno));
        return {};
    }

private:
    Package(int fd, fs::path path) : fd_(fd), path_(std::move(path)) { crypto_hash_sha256_init(&hash_); }
    int fd_;
    fs::path path_;
    crypto_hash_sha256_state hash_{};
};

// The digest of a file read piece by piece; nothing when it cannot be read.
std::optional<std::string> sha256_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, d);
    return hex(d);
}

} // namespace

std::string_view version_marker() {
    return {MARKER.text, sizeof MARKER.text - 1};
}

std::array<std::uint32_t, 3> triple(std::string_view version) {
    std::array<std::uint32_t, 3> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto cut = version.find_first_of(".-+");
        out[i] = part_value(version.substr(0, cut));
        if (cut == std::string_view::npos) break;
        version.remove_prefix(cut + 1);
    }
    return out;
}

bool version_gt(std::string_view candidate) {
    return triple(candidate) > triple(config::VERSION);
}

std::optional<UpdateInfo> parse_manifest(std::string_view body) {
    auto doc = util::json::parse_strict(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_string()) return std::nullopt;
        return std::string(util::trim_unicode(it->get_ref<const std::string&>()));
    };
    auto version = text("version"), url = text("url");
    if (!version || !url) return std::nullopt;
    return UpdateInfo{std::move(*version), std::move(*url), text("sha256").value_or("")};
}

bool from_host(std::string_view url, std::string_view host) {
    const std::string prefix = fmt::format("https://{}/", host);
    return url.starts_with(prefix);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(digest);
}

std::string sh_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string relaunch_script(std::string_view exe, std::string_view old, std::string_view status) {
    // The pattern is split in two quoted halves so that the binary holding this text does not hold the
    // marker's prefix a second time. Once the installer has ended nothing more will change on disk, so
    // what is there is started at once; "-" means the installer never started and this program runs on.
    return fmt::format(R"(#!/bin/sh
exe={}
old={}
status={}
exec </dev/null >/dev/null 2>&1
i=0
while [ "$i" -lt 240 ]; do
  sleep 0.5
  ended=
  if [ -f "$status" ]; then ended=$(cat "$status"); fi
  if [ "$ended" = - ]; then exit 0; fi
  if [ -f "$exe" ]; then
    v=$(grep -a -o 'QLM-FILE''VERSION:[0-9][0-9A-Za-z.+-]*' "$exe" | head -n 1)
    v=${{v#*:}}
    if [ -n "$v" ] && [ "$v" != "$old" ]; then sleep 1; "$exe" & exit 0; fi
  fi
  if [ -n "$ended" ]; then
    if [ -f "$exe" ]; then "$exe" & fi
    exit 0
  fi
  i=$((i + 1))
done
if [ -f "$exe" ]; then "$exe" & fi
)",
                       sh_quote(exe), sh_quote(old), sh_quote(status));
}

Seams real_seams() {
    Seams s;
    s.folder = platform::private_runtime_dir;
    s.executable = platform::autostart::current_executable;
    return s;
}

void use_seams(Seams seams) {
    std::lock_guard lk(g_seams_mu);
    g_seams = std::move(seams);
}

std::optional<UpdateInfo> check_blocking(const Seams& seams) {
    if (util::env_text("QLM_NO_UPDATE_CHECK")) return std::nullopt;
    std::string body;
    auto got = seams.fetch(fmt::format("https://{}{}", seams.host, MANIFEST_PATH), CHECK_TIMEOUT,
                           MANIFEST_CAP, [&body](std::string_view piece) -> Result<> {
                               body.append(piece);
                               return {};
                           });
    if (!got) return std::nullopt;
    auto info = parse_manifest(body);
    if (!info || !version_gt(info->version)) return std::nullopt;
    log()->info("update available: {} (have {})", info->version, config::VERSION);
    return info;
}

std::optional<UpdateInfo> check_blocking() {
    return check_blocking(current_seams());
}

bool names_digest(std::string_view sha256) {
    return sha256.size() == 64 && std::all_of(sha256.begin(), sha256.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

void install_blocking(const std::string& url, const std::string& sha256, const Seams& seams) {
    if (!from_host(url, seams.host)) {
        log()->warn("refusing update from unexpected URL: {}", url);
        return;
    }
    // Nothing is fetched for a package that could not be checked once it is here.
    if (!names_digest(sha256)) {
        log()->warn("update manifest has no sha256 — refusing to install");
        return;
    }
    auto folder = fresh_folder(seams.folder ? seams.folder() : std::nullopt);
    if (!folder) {
        log()->warn("update write failed: {}", folder.error().chain());
        return;
    }
    // Whatever is refused on the way leaves nothing behind.
    Discard discard{*folder};
    const fs::path package = *folder / PACKAGE_NAME;
    auto out = Package::create(package);
    if (!out) {
        log()->warn("update write failed: {}", out.error().chain());
        return;
    }
    // Written and hashed as it arrives: the package is never held in memory.
    std::optional<util::Error> write_failed;
    auto got = seams.fetch(url, DOWNLOAD_TIMEOUT, PACKAGE_CAP, [&](std::string_view piece) -> Result<> {
        auto written = out->write(piece);
        if (!written) write_failed = written.error();
        return written;
    });
    if (write_failed) {
        log()->warn("update write failed: {}", write_failed->chain());
        return;
    }
    if (!got) {
        log()->warn("update download failed: {}", got.error().chain());
        return;
    }
    // A redirect must not lead off the host either.
    if (!from_host(got->url, seams.host)) {
        log()->warn("refusing update from unexpected URL: {}", got->url);
        return;
    }
    if (auto digest = out->digest(); digest != sha256) {
        log()->warn("update hash mismatch (manifest {}, got {}) — refusing to install", sha256, digest);
        return;
    }
    log()->info("update hash verified");
    if (auto closed = out->close(); !closed) {
        log()->warn("update write failed: {}", closed.error().chain());
        return;
    }
    // What the installer gets is what was verified: the file is read back and hashed once more.
    if (const auto digest = sha256_file(package).value_or(""); digest != sha256) {
        log()->warn("update hash mismatch (manifest {}, got {}) — refusing to install", sha256, digest);
        return;
    }
    // From here on the folder is the installer's and the relaunch script's.
    discard.keep = true;

    const fs::path status = *folder / STATUS_NAME;
    if (auto exe = seams.executable ? seams.executable() : std::nullopt) {
        const fs::path script = *folder / SCRIPT_NAME;
        if (write_new(script, relaunch_script(exe->string(), config::VERSION, status.string())))
            (void)seams.relaunch({"/bin/sh", script.string()});
    }
    log()->info("launching installer (silent): {}", package.string());
    if (seams.installer({"pkexec", "dpkg", "-i", package.string()}, status)) {
        seams.exit();
        return;
    }
    // The relaunch script would otherwise start a second copy of this still running program.
    const fs::path next = *folder / fmt::format("{}.new", STATUS_NAME);
    if (write_new(next, "-\n")) {
        std::error_code ec;
        fs::rename(next, status, ec);
    }
    log()->warn("could not launch msiexec");
}

void install(std::string url, std::string sha256) {
    try {
        std::thread([url = std::move(url), sha256 = std::move(sha256), seams = current_seams()] {
            install_blocking(url, sha256, seams);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no install; the GUI goes on.
    }
}

} // namespace update
