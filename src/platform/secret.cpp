#include "platform/secret.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace fs = std::filesystem;

namespace platform::secret {

namespace {

static_assert(KEY_BYTES == crypto_secretbox_KEYBYTES);

// Wiped when it goes out of scope, so the key does not linger in freed memory.
struct Key {
    std::array<unsigned char, KEY_BYTES> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class KeyState { Ok, Missing, Invalid };

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

KeyState read_key(const fs::path& file, Key& key) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? KeyState::Missing : KeyState::Invalid;
    struct stat st {};
    KeyState state = KeyState::Invalid;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size == static_cast<off_t>(KEY_BYTES) && util::make_private(fd)) {
        std::size_t done = 0;
        while (done < KEY_BYTES) {
            ssize_t n = ::read(fd, key.bytes.data() + done, KEY_BYTES - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == KEY_BYTES) state = KeyState::Ok;
    }
    ::close(fd);
    return state;
}

// A fully written, synced temporary key file beside the real one.
Result<fs::path> write_temp_key(const fs::path& dir, const Key& key) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = dir / fmt::format(".{}.tmp.{}.{}", KEY_FILE, ::getpid(), counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::fail("could not create {}: {}", tmp.string(), std::strerror(errno));
    std::size_t done = 0;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < KEY_BYTES) {
        ssize_t n = ::write(fd, key.bytes.data() + done, KEY_BYTES - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return util::fail("could not write {}: {}", tmp.string(), std::strerror(err));
    }
    return tmp;
}

Result<> load_or_create_key(const fs::path& dir, Key& key) {
    if (!sodium_ready()) return util::fail("libsodium could not be initialised");
    const fs::path file = dir / KEY_FILE;
    KeyState state = read_key(file, key);
    if (state == KeyState::Ok) return {};

    Key fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    auto tmp = write_temp_key(dir, fresh);
    if (!tmp) return std::unexpected(tmp.error().context("could not create the settings key"));
    int rc = 0;
    if (state == KeyState::Missing) {
        // link() never replaces: when another process created the key first, that key is the one to use.
        rc = ::link(tmp->c_str(), file.c_str());
        int err = errno;
        ::unlink(tmp->c_str());
        if (rc != 0 && err == EEXIST && read_key(file, key) == KeyState::Ok) return {};
        if (rc != 0) return util::fail("could not create {}: {}", file.string(), std::strerror(err));
    } else {
        // Nothing can be unprotected under a damaged key, so replacing it loses nothing.
        rc = ::rename(tmp->c_str(), file.c_str());
        if (rc != 0) {
            int err = errno;
            ::unlink(tmp->c_str());
            return util::fail("could not replace {}: {}", file.string(), std::strerror(err));
        }
    }
    key.bytes = fresh.bytes;
    return {};
}

} // namespace

Result<std::vector<unsigned char>> protect(std::string_view plain, const fs::path& dir) {
    Key key;
    if (auto r = load_or_create_key(dir, key); !r) return std::unexpected(r.error());
    std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out.data(),
                          key.bytes.data());
    return out;
}

std::optional<std::string> unprotect(std::span<const unsigned char> blob, const fs::path& dir) {
    if (!sodium_ready()) return std::nullopt;
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    Key key;
    if (read_key(dir / KEY_FILE, key) != KeyState::Ok) return std::nullopt;
    const unsigned char* nonce = blob.data();
    const unsigned char* boxed = blob.data() + crypto_secretbox_NONCEBYTES;
    std::size_t boxed_len = blob.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(boxed_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), boxed, boxed_len, nonce,
                                   key.bytes.data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

} // namespace platform::secret
