#pragma once
// Clipboard text sync over a session's "clipboard" data channel: every message is the whole
// clipboard text in UTF-8. A poll thread compares the local clipboard with the last text both sides
// share every 350 ms; that shared text alone keeps a text from echoing back.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/channel.hpp"
#include "util/error.hpp"

namespace clipboard {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The text side of the system clipboard; both calls block.
class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    // Fails when the clipboard holds no text.
    virtual Result<std::string> read_text() = 0;
    virtual Result<> write_text(std::string_view text) = 0;
};

// The X CLIPBOARD selection.
std::shared_ptr<TextClipboard> system_clipboard();

inline constexpr std::chrono::milliseconds kPollInterval{350};

// The state of one sync; the poll thread drives it pass by pass.
class Sync {
public:
    Sync(boost::asio::any_io_executor ex, std::shared_ptr<TextClipboard> clipboard, Flag stop, Flag enabled);

    // Message handler side: queues a valid UTF-8 text from the peer. Texts that arrive while the sync
    // is not enabled are dropped here, so none is applied once it becomes enabled. Only the newest
    // texts wait, MAX_QUEUED_BYTES of them (the newest always): a pass applies them in order, so only
    // the last one would stay on the clipboard anyway.
    void on_message(std::string bytes);
    static constexpr std::size_t MAX_QUEUED_BYTES = 64u << 20;
    // Texts to send to the peer; closed when the sync ends. Whoever sends them reports each outcome
    // with sent(), in the order taken: a failed send gives the shared text back its value from
    // before, so a later pass offers the local text again.
    util::Channel<std::string>& outgoing() { return outgoing_; }
    void sent(bool ok);

    // Poll-thread steps: start, one pass, and the end.
    void begin();
    void pass();
    void finish();
    bool stopped() const { return stop_->load(); }
    const std::string& last() const { return last_; }

private:
    struct Offered {
        std::string text, before;
    };
    void take_back_failed();

    std::optional<std::string> take_incoming();

    std::shared_ptr<TextClipboard> clipboard_;
    Flag stop_, enabled_;
    std::mutex incoming_mu_;
    std::deque<std::string> incoming_;
    std::size_t incoming_bytes_ = 0;
    bool finished_ = false; // no more texts are taken
    util::Channel<std::string> outgoing_;
    std::string last_;
    std::mutex offered_mu_;
    std::deque<Offered> in_flight_; // queued on outgoing_, outcome not reported yet
    std::vector<Offered> failed_;
};

// The poll thread's body, which ends once `stop` is set or the token asks it to (the token also cuts
// the wait between passes short). The channel side of a sync is rtc::attach_clipboard's.
void run_clipboard_poll(const std::shared_ptr<Sync>& sync, std::stop_token token);

// Clipboard text of this display, for callers outside the sync.
Result<std::string> get_text();
Result<> set_text(std::string_view text);

} // namespace clipboard
