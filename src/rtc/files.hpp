#pragma once
// File transfer on a session's "files" channel, controller to host. Every message is binary: a kind
// byte, then a JSON header or up to 16383 content bytes. The controller streams each file from disk
// under the channel's flow control; the host writes it into the received-files folder under a fresh
// name and only gives it its final name once the last byte is on disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rtc/push_report.hpp"
#include "rtc/slot.hpp"
#include "util/error.hpp"

namespace rtc {

enum class FileFrameKind : std::uint8_t {
    Header = 0,
    Chunk = 1,
    BatchEnd = 2,
    BatchStart = 3,
    ConsentRequest = 4,
    ConsentGranted = 5,
    ConsentDenied = 6,
};

// The consent's values under their short names.
inline constexpr FileConsent kConsentUndecided = FileConsent::Undecided,
                             kConsentGranted = FileConsent::Granted, kConsentDenied = FileConsent::Denied;
inline constexpr std::size_t kFileChunk = 16383;
// Files of one pasted batch that go onto the host's clipboard; the rest are received, not listed.
inline constexpr std::size_t MAX_BATCH_FILES = 4096;

struct FileHeader {
    bool clip = false;
    std::string name;
    std::uint64_t size = 0;
};
// Kind byte 0 and the header's compact JSON, keys sorted.
std::string file_header_message(const FileHeader& h);
// The header of a message's JSON; missing or mistyped members take their defaults. Nothing when the
// bytes are not JSON.
std::optional<FileHeader> read_file_header(std::string_view json);

// The name a local path is announced under: its last component, "file" without one or when it is
// not UTF-8.
std::string announced_name(const std::filesystem::path& p);

// ---- controller side -------------------------------------------------------------------------

// The sender's view of the channel, so tests can stall or fail it.
class FileChannel {
public:
    virtual ~FileChannel() = default;
    virtual Result<> send(std::string_view bytes) = 0;
    virtual std::uint64_t buffered_amount() = 0;
    // Called (from any thread) once the queue fell to the low mark.
    virtual void on_drained(std::uint64_t low_mark, std::function<void()> fn) = 0;
};
std::shared_ptr<FileChannel> file_channel(std::shared_ptr<webrtc::DataChannel> ch);

struct PushLimits {
    std::chrono::milliseconds consent_poll{150};
    std::chrono::milliseconds consent_limit{60000};
    // While the queue is above the high mark the sender sleeps until it drained, rechecking the
    // closed flag at least this often.
    std::chrono::milliseconds drain_poll{50};
    std::chrono::milliseconds stall_limit{30000};
    std::uint64_t high_mark = 4 * 1024 * 1024;
    std::uint64_t low_mark = 1024 * 1024;
};

// What one push shares with its session.
struct FilePush {
    std::function<std::shared_ptr<FileChannel>()> channel; // the files slot; null while empty
    SharedConsent consent;
    Flag closed;
    // The session's FIFO send lock.
    std::function<boost::asio::awaitable<void>()> lock;
    std::function<void()> unlock;
    PushLimits limits;
    PushSink report; // may be empty
};

// The push task: consent, then each file as a header and its chunks (clip: inside BatchStart and
// BatchEnd). Run it on a strand: the drain wake-up is posted to the task's executor.
boost::asio::awaitable<void> push_files(FilePush push, std::vector<std::string> paths, bool clip);

// Test hooks of a controller session. A variable counts as set when it is valid UTF-8, empty or not.
std::optional<std::string> hook_env(const char* name);

struct HookLimits {
    std::chrono::milliseconds channel_poll{200};
    int channel_polls = 100;
    PushLimits transfer;
};
// QLM_SEND_FILE: waits for the files channel (`slot`), asks for consent, then streams the one file
// under flow control; "test: pushed file {}" only once it all went.
boost::asio::awaitable<void> send_file_hook(std::string path,
                                            std::function<std::shared_ptr<FileChannel>()> slot,
                                            SharedConsent consent, HookLimits limits = {});
// QLM_CHAT_SEND: after `delay`, one chat message {"text":...} on the announced channel.
boost::asio::awaitable<void> chat_send_hook(std::string text, std::shared_ptr<webrtc::DataChannel> chat,
                                            std::chrono::milliseconds delay = std::chrono::milliseconds(1500));

// What of a session's record the file forms use.
struct FileSlots {
    std::shared_ptr<ChannelSlot> files;
    SharedConsent consent;
    Flag closed;
    std::shared_ptr<AsyncMutex> send_lock; // one push at a time
};

// The session forms. `send_files` / `send_file` start the push task on a strand of `ex` and return
// at once; the outcome is logged and told to `report` (when given).
void send_files(const FileSlots& s, boost::asio::any_io_executor ex, std::vector<std::string> paths,
                bool clip, PushSink report = {});
void send_file(const FileSlots& s, boost::asio::any_io_executor ex, std::string path);
void respond_file_consent(const FileSlots& s, bool accept);
// The controller session's hook entry points, in the form it installs them.
void start_send_file_hook(boost::asio::any_io_executor ex, std::string path,
                          std::shared_ptr<ChannelSlot> files, SharedConsent file_consent, Flag closed);
void start_chat_send_hook(boost::asio::any_io_executor ex, std::string text,
                          std::shared_ptr<webrtc::DataChannel> chat);

// The controller's handler of the host's replies.
void handle_file_reply(std::string_view msg, std::atomic<FileConsent>& consent);

// Host side: records the local user's answer, then tells the controller when the channel exists.
void respond_file_consent(bool accept, std::atomic<FileConsent>& consent,
                          const std::shared_ptr<webrtc::DataChannel>& channel);

// ---- host side -------------------------------------------------------------------------------

// (display name, bytes received, total); nothing = no file in progress.
using FileProgress = std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>>;

// USERPROFILE, else HOME, joined with Downloads/Quillmaren; else the data folder's "received".
std::filesystem::path received_dir();
// The peer's name reduced to one plain file name: the last component under Windows path rules
// (both separators, drive and UNC prefixes), control characters and bidirectional controls replaced
// by "_", "file" when nothing is left.
std::string safe_name(std::string_view name);
// The start of the hidden name a file has while it is being received.
inline constexpr const char* PARTIAL_PREFIX = ".qlm-partial-";
// Removes the partial files in `folder` that no transfer holds any more (left by a process that was
// killed); those of a running transfer, in this process or another, stay. Returns how many went.
std::size_t remove_stale_partials(const std::filesystem::path& folder);
// What a host or the desktop GUI does at its start: the stale partial files of the received-files
// folder go (a run killed in the middle of a receive leaves its file), with a line saying how many.
void remove_stale_received_partials();
// A path in folder at which nothing exists yet, not even a dangling link: name, then
// "stem (n).ext" for n = 1, 2, ...
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);

// The file in progress and the clipboard batch of one session. A file still open when this goes is
// incomplete and is removed.
class FileRecv {
public:
    FileRecv() = default;
    ~FileRecv();
    FileRecv(const FileRecv&) = delete;
    FileRecv& operator=(const FileRecv&) = delete;

    void discard(); // drops an incomplete file from the disk

    int dir = -1;   // the received-files folder, while a file is open
    int fd = -1;    // the temporary file being written
    std::string tmp_name;
    std::filesystem::path folder;
    std::filesystem::path path; // final path of the last completed file
    std::string name;
    std::vector<std::string> pending;
    bool pending_full = false; // warned that the batch lists no more
    std::uint64_t received = 0, total = 0;
    bool clip = false;
};

struct FileReceiver {
    bool permission = false;
    Flag authenticated;
    SharedConsent consent;
    std::function<void(FileFrameKind)> reply; // one-byte consent answers
    std::shared_ptr<FileRecv> recv = std::make_shared<FileRecv>();
    std::shared_ptr<std::mutex> recv_mu = std::make_shared<std::mutex>();
    std::function<void(FileProgress)> progress = [](FileProgress) {};
    std::function<void()> offer; // empty: offers are accepted at once
    std::function<void(const std::vector<std::string>&)> set_clipboard;
    std::function<std::filesystem::path()> folder = received_dir;
    // The write call, replaceable to make writes fail.
    std::function<long(int, const void*, std::size_t)> write;
};

// Handles one message of the host's files channel. Messages of one channel must come one at a time,
// in order (the channel's own strand does that).
void handle_file_message(std::string_view msg, FileReceiver& st);

// Removes a file left incomplete; the session calls it when it ends (the channel's close event does
// not always reach this side).
void abort_file_receive(FileReceiver& st);

// Installs the receiver as the channel's message handler; a close of the channel aborts the file in
// progress. The state is returned for the session to abort at its end.
std::shared_ptr<FileReceiver> install_file_receiver(const std::shared_ptr<webrtc::DataChannel>& channel,
                                                    FileReceiver st);

} // namespace rtc
