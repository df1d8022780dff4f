#pragma once
// One SCTP data channel. Its events run on a strand of its own, one at a time and in arrival order,
// and only after the connection has checked the peer's DTLS certificate (until then they wait; if
// the check fails they are dropped). Each event has one handler slot: setting it again replaces it.
// An open or a close that came before its handler was set is handed to the handler once it is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "webrtc/types.hpp"

namespace webrtc {

// The largest message the stack sends. It cannot be raised from here: the stack takes it from the
// peer's a=max-message-size, which it never writes into its own descriptions (so 64 KiB by default).
inline constexpr std::size_t MAX_MESSAGE_SIZE = 65536;

class DataChannel {
public:
    struct Impl;
    explicit DataChannel(std::shared_ptr<Impl> impl);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const;
    const DataChannelOptions& options() const;
    bool is_open() const;

    void on_open(std::function<void()> fn);
    void on_message(std::function<void(Message)> fn);
    void on_close(std::function<void()> fn);
    void on_buffered_amount_low(std::function<void()> fn);

    // Both refuse (and drop the message) unless the channel is open; the stack's own refusal, such
    // as a message above 64 KiB, is returned too.
    Result<> send_text(std::string_view text);
    Result<> send_binary(std::span<const std::uint8_t> bytes);
    Result<> send_binary(std::string_view bytes);

    std::uint64_t buffered_amount() const;
    void set_buffered_amount_low_threshold(std::uint64_t bytes);

    // Closes the channel; the peer sees its close event.
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace webrtc
