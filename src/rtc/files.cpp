#include "rtc/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/clipboard_files.hpp"
#include "foundation/config.hpp"
#include "rtc/builder.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "webrtc/data_channel.hpp"

namespace rtc {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string one_byte(FileFrameKind k) { return std::string(1, static_cast<char>(k)); }

class DataFileChannel final : public FileChannel {
public:
    explicit DataFileChannel(std::shared_ptr<webrtc::DataChannel> ch) : ch_(std::move(ch)) {}
    Result<> send(std::string_view bytes) override { return ch_->send_binary(bytes); }
    std::uint64_t buffered_amount() override { return ch_->buffered_amount(); }
    void on_drained(std::uint64_t low_mark, std::function<void()> fn) override {
        ch_->set_buffered_amount_low_threshold(low_mark);
        ch_->on_buffered_amount_low(std::move(fn));
    }

private:
    std::shared_ptr<webrtc::DataChannel> ch_;
};

// Releases the send lock however the task ends.
struct Unlocker {
    std::function<void()> fn;
    ~Unlocker() {
        if (fn) fn();
    }
};

struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::string file_header_message(const FileHeader& h) {
    util::json::Json j = {{"clip", h.clip}, {"name", h.name}, {"size", h.size}};
    return one_byte(FileFrameKind::Header) + util::json::write(j);
}

std::optional<FileHeader> read_file_header(std::string_view json) {
    auto j = util::json::parse_strict(json);
    if (!j) return std::nullopt;
    FileHeader h;
    h.name = "file";
    if (!j->is_object()) return h;
    if (auto it = j->find("name"); it != j->end() && it->is_string()) h.name = it->get<std::string>();
    if (auto it = j->find("size"); it != j->end() && it->is_number_unsigned()) h.size = it->get<std::uint64_t>();
    if (auto it = j->find("clip"); it != j->end() && it->is_boolean()) h.clip = it->get<bool>();
    return h;
}

std::string announced_name(const std::filesystem::path& p) {
    std::string n = p.filename().string();
    if (n.empty() || n == "." || n == ".." || !util::is_valid_utf8(n)) return "file";
    return n;
}

std::shared_ptr<FileChannel> file_channel(std::shared_ptr<webrtc::DataChannel> ch) {
    if (!ch) return nullptr;
    return std::make_shared<DataFileChannel>(std::move(ch));
}

// ---- sender ----------------------------------------------------------------------------------

namespace {

enum class Outcome { Sent, Skipped, Ended };

// The sending side of one task: paced sends, sleeps, and whole files streamed from disk.
class Pacer {
public:
    Pacer(asio::any_io_executor ex, std::shared_ptr<FileChannel> ch, Flag closed, PushLimits lim)
        : timer_(std::make_shared<asio::steady_timer>(ex)), ch_(std::move(ch)), closed_(std::move(closed)),
          lim_(lim) {
        // The drain callback comes from the stack's thread; the wake-up runs on the task's executor.
        std::weak_ptr<asio::steady_timer> weak = timer_;
        ch_->on_drained(lim_.low_mark, [weak] {
            if (auto t = weak.lock())
                asio::post(t->get_executor(), [weak] {
                    if (auto t2 = weak.lock()) t2->cancel();
                });
        });
    }

    FileChannel& channel() { return *ch_; }
    bool closed() const { return closed_ && closed_->load(); }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        timer_->expires_after(d);
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Waits for the host's answer to a consent request already sent.
    asio::awaitable<FileConsent> await_consent(const std::atomic<FileConsent>& consent) {
        auto asked = Clock::now();
        for (;;) {
            FileConsent c = consent.load();
            if (c == kConsentGranted || c == kConsentDenied) co_return c;
            if (closed() || Clock::now() - asked > lim_.consent_limit) co_return kConsentUndecided;
            co_await sleep(lim_.consent_poll);
        }
    }

    // Sends one message, then waits while the channel holds more than the high mark. False: the
    // send failed, the session closed, or nothing drained within the stall limit.
    asio::awaitable<bool> send_paced(std::string_view msg) {
        if (!ch_->send(msg)) co_return false;
        auto sent = Clock::now();
        while (ch_->buffered_amount() > lim_.high_mark) {
            if (closed() || Clock::now() - sent > lim_.stall_limit) co_return false;
            co_await sleep(lim_.drain_poll);
        }
        co_return true;
    }

    // One file: the header that `header` writes for its name and size, then its content in chunks,
    // read as it goes. A path that is no readable regular file is skipped.
    asio::awaitable<Outcome>
    stream_file(const std::string& path,
                const std::function<std::string(const std::string&, std::uint64_t)>& header,
                std::string& name, std::uint64_t& size, const PushSink& progress = {}) {
        OpenFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat st{};
        if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return Outcome::Skipped;
        name = announced_name(path);
        size = static_cast<std::uint64_t>(st.st_size);
        if (!ch_->send(header(name, size))) co_return Outcome::Ended;
        // Told at each whole percent, not at each chunk.
        std::uint64_t told = ~std::uint64_t{0};
        const auto tell = [&](std::uint64_t done) {
            const std::uint64_t percent = size == 0 ? 100 : done * 100 / size;
            if (!progress || percent == told) return;
            told = percent;
            progress(push_word(PushReport::Progress, name, done, size));
        };
        tell(0);
        std::string msg;
        msg.reserve(kFileChunk + 1);
        for (std::uint64_t left = size; left > 0;) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, left));
            msg.assign(1, static_cast<char>(FileFrameKind::Chunk));
            msg.resize(1 + want);
            std::size_t got = 0;
            while (got < want) {
                ssize_t n = ::read(f.fd, msg.data() + 1 + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // A file that shrank under us: never more or other than announced; the host drops the
            // incomplete file.
            if (got < want) co_return Outcome::Ended;
            if (!co_await send_paced(msg)) co_return Outcome::Ended;
            left -= want;
            tell(size - left);
        }
        co_return Outcome::Sent;
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<FileChannel> ch_;
    Flag closed_;
    PushLimits lim_;
};

} // namespace

asio::awaitable<void> push_files(FilePush push, std::vector<std::string> paths, bool clip) {
    const auto tell = [&push](PushReport r) {
        if (push.report) push.report(std::move(r));
    };
    co_await push.lock();
    Unlocker unlock{push.unlock};
    auto ch = push.channel ? push.channel() : nullptr;
    if (!ch) {
        rtc_log()->warn("no files channel yet");
        tell(push_word(PushReport::CutOff));
        co_return;
    }
    Pacer pacer(co_await asio::this_coro::executor, ch, push.closed, push.limits);

    FileConsent consent = push.consent->load();
    if (consent == kConsentDenied) {
        rtc_log()->info("file transfer previously denied by host");
        tell(push_word(PushReport::DeclinedBefore));
        co_return;
    }
    if (consent != kConsentGranted) {
        (void)ch->send(one_byte(FileFrameKind::ConsentRequest));
        tell(push_word(PushReport::Asking));
        consent = co_await pacer.await_consent(*push.consent);
        if (consent == kConsentDenied) {
            rtc_log()->info("host denied file transfer");
            tell(push_word(PushReport::Declined));
            co_return;
        }
        if (consent != kConsentGranted) {
            const bool closed = pacer.closed();
            rtc_log()->warn("file transfer not accepted (timeout/closed): {}",
                            closed ? "session closed" : "not answered in time");
            tell(push_word(closed ? PushReport::CutOff : PushReport::Unanswered));
            co_return;
        }
    }

    if (clip) (void)ch->send(one_byte(FileFrameKind::BatchStart));
    auto header = [clip](const std::string& name, std::uint64_t size) {
        return file_header_message({clip, name, size});
    };
    std::size_t sent = 0;
    for (const auto& p : paths) {
        if (push.closed->load()) {
            tell(push_word(PushReport::CutOff));
            co_return;
        }
        std::string name;
        std::uint64_t size = 0;
        const PushSink progress = push.report;
        auto out = co_await pacer.stream_file(p, header, name, size, progress);
        if (out == Outcome::Ended) {
            tell(push_word(PushReport::CutOff, name));
            co_return;
        }
        if (out == Outcome::Skipped) continue;
        rtc_log()->info("pushed file {} ({} bytes)", name, size);
        ++sent;
    }
    if (clip && sent > 0) (void)ch->send(one_byte(FileFrameKind::BatchEnd));
    PushReport done = push_word(PushReport::Sent);
    done.files = sent;
    tell(std::move(done));
}

std::optional<std::string> hook_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

asio::awaitable<void> send_file_hook(std::string path, std::function<std::shared_ptr<FileChannel>()> slot,
                                     SharedConsent consent, HookLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    std::shared_ptr<FileChannel> ch;
    for (int i = 0; i < limits.channel_polls && !ch; ++i) {
        timer.expires_after(limits.channel_poll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        ch = slot();
    }
    if (!ch) co_return;
    // The host stores nothing without consent, so the hook asks like any push does.
    PushLimits pl = limits.transfer;
    pl.consent_poll = limits.channel_poll;
    pl.consent_limit = limits.channel_poll * limits.channel_polls;
    Pacer pacer(ex, ch, nullptr, pl);
    if (consent->load() != kConsentGranted) {
        (void)ch->send(one_byte(FileFrameKind::ConsentRequest));
        if (co_await pacer.await_consent(*consent) != kConsentGranted) {
            rtc_log()->warn("test: host did not accept file {}", announced_name(path));
            co_return;
        }
    }
    auto header = [](const std::string& name, std::uint64_t size) {
        std::string h = one_byte(FileFrameKind::Header) + "{";
        util::json::append_key(h, "name");
        util::json::append_string(h, name);
        h += ",";
        util::json::append_key(h, "size");
        return h + std::to_string(size) + "}";
    };
    std::string name;
    std::uint64_t size = 0;
    auto out = co_await pacer.stream_file(path, header, name, size);
    if (out == Outcome::Sent) rtc_log()->info("test: pushed file {}", name);
    else if (out == Outcome::Ended) rtc_log()->warn("test: push of file {} cut off", name);
}

asio::awaitable<void> chat_send_hook(std::string text, std::shared_ptr<webrtc::DataChannel> chat,
                                     std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (chat) (void)chat->send_binary(util::json::write(util::json::Json{{"text", text}}));
    rtc_log()->info("QLM_CHAT_SEND: sent test chat message");
}

void send_files(const FileSlots& s, asio::any_io_executor ex, std::vector<std::string> paths, bool clip,
                PushSink report) {
    FilePush p;
    p.report = std::move(report);
    p.channel = [slot = s.files] { return file_channel(slot->get()); };
    p.consent = s.consent;
    p.closed = s.closed;
    p.lock = [m = s.send_lock] { return m->lock(); };
    p.unlock = [m = s.send_lock] { m->unlock(); };
    asio::co_spawn(asio::make_strand(ex), push_files(std::move(p), std::move(paths), clip), asio::detached);
}

void send_file(const FileSlots& s, asio::any_io_executor ex, std::string path) {
    send_files(s, std::move(ex), {std::move(path)}, false);
}

void respond_file_consent(const FileSlots& s, bool accept) {
    respond_file_consent(accept, *s.consent, s.files->get());
}

void start_send_file_hook(asio::any_io_executor ex, std::string path, std::shared_ptr<ChannelSlot> files,
                          SharedConsent file_consent, Flag) {
    auto slot = [files] { return file_channel(files->get()); };
    asio::co_spawn(asio::make_strand(ex), send_file_hook(std::move(path), slot, std::move(file_consent)),
                   asio::detached);
}

void start_chat_send_hook(asio::any_io_executor ex, std::string text, std::shared_ptr<webrtc::DataChannel> chat) {
    asio::co_spawn(ex, chat_send_hook(std::move(text), std::move(chat)), asio::detached);
}

void handle_file_reply(std::string_view msg, std::atomic<FileConsent>& consent) {
    if (msg.empty()) return;
    auto k = static_cast<FileFrameKind>(msg[0]);
    if (k == FileFrameKind::ConsentGranted) consent.store(kConsentGranted);
    else if (k == FileFrameKind::ConsentDenied) consent.store(kConsentDenied);
}

void respond_file_consent(bool accept, std::atomic<FileConsent>& consent,
                          const std::shared_ptr<webrtc::DataChannel>& channel) {
    consent.store(accept ? kConsentGranted : kConsentDenied);
    if (channel)
        (void)channel->send_binary(one_byte(accept ? FileFrameKind::ConsentGranted : FileFrameKind::ConsentDenied));
}

// ---- receiver --------------------------------------------------------------------------------

std::filesystem::path received_dir() {
    for (const char* var : {"USERPROFILE", "HOME"}) {
        const char* v = std::getenv(var);
        if (v && *v && util::is_valid_utf8(v)) return std::filesystem::path(v) / "Downloads" / "Quillmaren";
    }
    return config::data_dir() / "received";
}

std::string safe_name(std::string_view name) {
    const std::string fallback = "file";
    if (name.find('\0') != std::string_view::npos) return fallback;
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    auto drive = [](std::string_view s) {
        return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
    };
    // Splits off one component, leading separators first.
    auto next = [&](std::string_view& s) {
        while (!s.empty() && sep(s.front())) s.remove_prefix(1);
        std::size_t n = 0;
        while (n < s.size() && !sep(s[n])) ++n;
        std::string_view c = s.substr(0, n);
        s.remove_prefix(n);
        return c;
    };
    std::string_view rest = name;
    if (rest.size() >= 2 && sep(rest[0]) && sep(rest[1])) {
        rest.remove_prefix(2);
        if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && sep(rest[1])) {
            // \\?\C:\..., \\?\UNC\server\share\..., \\.\device\...
            rest.remove_prefix(2);
            if (drive(rest)) {
                rest.remove_prefix(2);
            } else {
                std::string_view first = next(rest);
                if (first == "UNC") {
                    next(rest);
                    next(rest);
                }
            }
        } else {
            next(rest); // server
            next(rest); // share
        }
    } else if (drive(rest)) {
        rest.remove_prefix(2);
    }
    std::string_view last;
    for (;;) {
        std::string_view c = next(rest);
        if (c.empty()) break;
        if (c != ".") last = c;
    }
    if (last.empty() || last == "..") return fallback;
    std::string out = util::replace_controls(last, util::BidiMarks::keep);
    // Leave room for " (n)" within the file system's 255-byte name limit.
    constexpr std::size_t kMax = 240;
    if (out.size() > kMax) {
        std::size_t dot = out.rfind('.');
        std::string ext = (dot != std::string::npos && dot > 0 && out.size() - dot <= 16) ? out.substr(dot) : "";
        std::size_t keep = kMax - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        out = out.substr(0, keep) + ext;
    }
    return out;
}

std::size_t remove_stale_partials(const std::filesystem::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string leaf = e.path().filename().string();
        if (!leaf.starts_with(PARTIAL_PREFIX)) continue;
        int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        // Only our own regular files that no live transfer holds.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dir, leaf.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(dir);
    return removed;
}

void remove_stale_received_partials() {
    if (auto n = remove_stale_partials(received_dir()))
        rtc_log()->info("removed {} partial file(s) left by an earlier run", n);
}

std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name) {
    auto taken = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0;
    };
    auto first = folder / name;
    if (!taken(first)) return first;
    std::string stem = name, ext;
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (std::uint64_t n = 1;; ++n) {
        auto p = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!taken(p)) return p;
    }
}

FileRecv::~FileRecv() { discard(); }

void FileRecv::discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        if (dir >= 0) ::unlinkat(dir, tmp_name.c_str(), 0);
    }
    if (dir >= 0) {
        ::close(dir);
        dir = -1;
    }
}

namespace {

// Gives the finished temporary file the first free final name without ever replacing a file.
bool settle(FileRecv& r) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto target = unique_path(r.folder, r.name);
        std::string leaf = target.filename().string();
        if (::renameat2(r.dir, r.tmp_name.c_str(), r.dir, leaf.c_str(), RENAME_NOREPLACE) == 0) {
            r.path = target;
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // File systems without the no-replace rename: a hard link fails on an existing name too.
        if (::linkat(r.dir, r.tmp_name.c_str(), r.dir, leaf.c_str(), 0) == 0) {
            ::unlinkat(r.dir, r.tmp_name.c_str(), 0);
            r.path = target;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void complete(FileRecv& r, FileReceiver& st) {
    ::close(r.fd);
    r.fd = -1;
    bool ok = settle(r);
    if (!ok) {
        rtc_log()->warn("cannot store received file {}: {}", r.name, std::strerror(errno));
        ::unlinkat(r.dir, r.tmp_name.c_str(), 0);
    }
    ::close(r.dir);
    r.dir = -1;
    if (ok && r.clip) {
        if (r.pending.size() < MAX_BATCH_FILES)
            r.pending.push_back(r.path.string());
        else if (!std::exchange(r.pending_full, true))
            rtc_log()->warn("pasted batch over {} files: the rest are received but not put on the clipboard",
                            MAX_BATCH_FILES);
    }
    st.progress(std::nullopt);
    if (ok && r.total > 0) rtc_log()->info("received file {}", r.name);
}

void begin_file(FileRecv& r, FileReceiver& st, const FileHeader& h) {
    r.name = safe_name(h.name);
    r.total = h.size;
    r.received = 0;
    r.clip = h.clip;
    r.folder = st.folder();
    std::error_code ec;
    std::filesystem::create_directories(r.folder, ec);
    r.dir = ::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r.dir >= 0) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int i = 0; i < 16 && r.fd < 0; ++i) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%016llx", PARTIAL_PREFIX, static_cast<unsigned long long>(rng()));
            r.tmp_name = buf;
            r.fd = ::openat(r.dir, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (r.fd < 0 && errno != EEXIST) break;
            // Held for the life of the transfer: a partial file nobody holds is left over from a process
            // that ended without its close.
            if (r.fd >= 0) (void)::flock(r.fd, LOCK_EX | LOCK_NB);
        }
    }
    if (r.fd < 0) {
        rtc_log()->warn("cannot create received file {} in {}: {}", r.name, r.folder.string(),
                        std::strerror(errno));
        r.discard();
        st.progress(std::nullopt);
        return;
    }
    if (h.size > 0) st.progress(std::make_tuple(r.name, std::uint64_t{0}, h.size));
    else complete(r, st);
}

void write_chunk(FileRecv& r, FileReceiver& st, std::string_view data) {
    if (r.fd < 0) return;
    std::size_t done = 0;
    while (done < data.size()) {
        long n = st.write ? st.write(r.fd, data.data() + done, data.size() - done)
                          : ::write(r.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rtc_log()->warn("cannot write received file {}: {}", r.name,
                            n < 0 ? std::strerror(errno) : "disk full");
            r.discard();
            st.progress(std::nullopt);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    r.received += data.size();
    if (r.received < r.total) st.progress(std::make_tuple(r.name, r.received, r.total));
    else complete(r, st);
}

} // namespace

void handle_file_message(std::string_view msg, FileReceiver& st) {
    if (!st.permission || !st.authenticated || !st.authenticated->load() || msg.empty()) return;
    auto kind = static_cast<FileFrameKind>(msg[0]);
    if (kind == FileFrameKind::ConsentRequest) {
        FileConsent c = st.consent->load();
        if (c == kConsentGranted) {
            st.reply(FileFrameKind::ConsentGranted);
        } else if (c == kConsentDenied) {
            st.reply(FileFrameKind::ConsentDenied);
        } else if (st.offer) {
            st.offer();
        } else {
            st.consent->store(kConsentGranted);
            st.reply(FileFrameKind::ConsentGranted);
        }
        return;
    }
    if (st.consent->load() != kConsentGranted) return;
    std::lock_guard lk(*st.recv_mu);
    FileRecv& r = *st.recv;
    std::string_view body = msg.substr(1);
    switch (kind) {
    case FileFrameKind::Header: {
        r.discard();
        if (auto h = read_file_header(body)) begin_file(r, st, *h);
        break;
    }
    case FileFrameKind::Chunk: write_chunk(r, st, body); break;
    case FileFrameKind::BatchEnd:
        r.pending_full = false;
        if (!r.pending.empty()) {
            auto paths = std::move(r.pending);
            r.pending.clear();
            if (st.set_clipboard)
                st.set_clipboard(paths);
            else
                clipboard_files::set_clipboard_files(paths);
            rtc_log()->info("host clipboard set to {} pasted file(s)", paths.size());
        }
        break;
    case FileFrameKind::BatchStart:
        r.pending.clear();
        r.pending_full = false;
        break;
    default: break;
    }
}

void abort_file_receive(FileReceiver& st) {
    std::lock_guard lk(*st.recv_mu);
    if (st.recv && st.recv->fd >= 0) {
        rtc_log()->warn("file transfer of {} cut off", st.recv->name);
        st.recv->discard();
        st.progress(std::nullopt);
    }
}

std::shared_ptr<FileReceiver> install_file_receiver(const std::shared_ptr<webrtc::DataChannel>& channel,
                                                    FileReceiver st) {
    std::weak_ptr<webrtc::DataChannel> weak = channel;
    if (!st.reply)
        st.reply = [weak](FileFrameKind k) {
            if (auto ch = weak.lock()) (void)ch->send_binary(one_byte(k));
        };
    auto state = std::make_shared<FileReceiver>(std::move(st));
    channel->on_message([state](webrtc::Message m) { handle_file_message(m.data, *state); });
    std::weak_ptr<FileReceiver> ws = state;
    channel->on_close([ws] {
        if (auto s = ws.lock()) abort_file_receive(*s);
    });
    return state;
}

} // namespace rtc
