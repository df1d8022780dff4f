#pragma once
// The one record the GUI backend and the desktop GUI share, the types it carries, the backend's entry
// for a controller connection, and the small operations through which the backend writes the record.
// The GUI reads the record under its mutex every frame; session threads only change it and ask for a
// repaint.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/settings.hpp"
#include "foundation/update_info.hpp"
#include "media/frame_slot.hpp"
#include "protocol/input.hpp"
#include "rtc/push_report.hpp"
#include "util/channel.hpp"

namespace backend {

// A value behind one mutex, shared by the GUI thread and the backend. Holders lock for a short copy or
// assignment only, never across a suspension point.
template <class T> struct Guarded {
    std::mutex mu;
    T value;
};

using Clock = std::chrono::system_clock;
using Repaint = std::function<void()>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCount = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ChatMsg {
    std::string text;
    Clock::time_point time;
    bool mine = false;
};

// Lines kept per partner; older ones are dropped, so a peer that floods the chat costs a bounded amount.
inline constexpr std::size_t CHAT_HISTORY = 1000;

// A partner's last CHAT_HISTORY lines, oldest first, numbered from the first line ever added, so a
// reader that keeps its own copy takes only what came since it last looked.
class ChatLog {
public:
    void push(ChatMsg m);
    const std::deque<ChatMsg>& messages() const { return messages_; }
    std::uint64_t added() const { return added_; }       // lines ever added; the newest is added() - 1
    std::uint64_t incoming() const { return incoming_; } // the partner's lines ever added
    std::uint64_t first() const { return added_ - messages_.size(); } // the number of the oldest kept

    std::uint32_t unread = 0; // the GUI sets it back to 0

private:
    std::deque<ChatMsg> messages_;
    std::uint64_t added_ = 0, incoming_ = 0;
};

enum class CallPhase : std::uint8_t { Idle = 0, Outgoing = 1, Ringing = 2, Active = 3 };

struct CallState {
    std::optional<std::uint64_t> peer;
    std::optional<Clock::time_point> start; // when the call became active
    CallPhase phase = CallPhase::Idle;
    bool operator==(const CallState&) const = default;
};

// A partner PC as its "meta" description tells it.
struct DeviceInfo {
    std::string name, os, cpu;
    std::int64_t ram_gb = 0, disk_free_gb = 0, disk_total_gb = 0;
    std::string uptime, device_type;
    std::int64_t monitors = 1; // 1..16
    std::string app_version;
    bool operator==(const DeviceInfo&) const = default;

    // Not JSON: nothing. JSON that is not an object: the defaults. Texts must be strings, numbers
    // integers that fit i64; anything else gives the default.
    static std::optional<DeviceInfo> from_json(std::string_view bytes);
};

inline constexpr std::int64_t MAX_MONITORS = 16;

// Why the host refused this PC's password: it was wrong, or the host takes none for a while.
enum class Refusal : std::uint8_t { NotRefused, WrongPassword, LockedOut };
using SharedRefusal = std::shared_ptr<std::atomic<Refusal>>;

// The GUI's handle on one controller connection; the three shared objects stay live between
// publications.
struct SessionView {
    FrameSlot frame;
    SharedCount frames;
    SharedFlag need_password;
    std::uint64_t id = 0;
    bool live = false;
    // The host refused the password: the session has ended and a new password starts another one.
    Refusal refusal = Refusal::NotRefused;
};

using Receiving = std::tuple<std::string, std::uint64_t, std::uint64_t>; // name, received, total

// The newest word on the files this PC sends to one partner; `seq` grows with every word, so the
// window tells each one once.
struct PushNote {
    std::uint64_t seq = 0;
    rtc::PushReport report;
};

// How the controller of this PC's session came in.
enum class Admission : std::uint8_t { Approved, Password, Unattended };
struct AdmissionNote {
    std::uint64_t seq = 0;
    std::uint64_t peer = 0;
    Admission how = Admission::Approved;
};

// Something the host's user is told once (wrong passwords given for this PC); `seq` grows with each.
struct HostAlert {
    std::uint64_t seq = 0;
    std::string text;
};

// A file offer that ended without an answer from its card: its time ran out, or the answer came after.
struct OfferEnd {
    enum Kind : std::uint8_t { Withdrawn, TooLate };
    std::uint64_t seq = 0;
    std::uint64_t peer = 0;
    Kind kind = Withdrawn;
};

struct UiShared {
    std::optional<std::uint64_t> my_id;
    std::optional<std::uint64_t> controlled_by;
    std::optional<std::uint64_t> file_offer;
    // Grows with every offer, so the clock of an older one never withdraws a newer.
    std::uint64_t file_offer_seq = 0;
    // The peer whose offer ran out and that no answer or newer offer has followed since.
    std::optional<std::uint64_t> offer_withdrawn;
    std::optional<OfferEnd> offer_end; // the GUI tells each seq once
    CallState call;
    std::optional<std::string> error;
    std::optional<std::pair<std::string, std::uint64_t>> incoming; // session id, requester
    std::vector<SessionView> sessions;                             // ascending id
    std::optional<Receiving> receiving;
    std::optional<update::UpdateInfo> update; // the update check's; the backend never touches it
    std::map<std::uint64_t, ChatLog> chats;
    std::map<std::uint64_t, DeviceInfo> peers;
    bool connected = false;
    std::map<std::uint64_t, PushNote> pushes;
    std::optional<AdmissionNote> admitted; // the last admission; the GUI tells each seq once
    std::optional<HostAlert> host_alert;
};

using SharedUi = std::shared_ptr<Guarded<UiShared>>;
using SharedSettings = std::shared_ptr<Guarded<settings::Settings>>;

class Session; // backend/session.hpp
using SessionPtr = std::shared_ptr<Session>;

// The backend's entry for one controller connection.
struct Ctrl {
    std::optional<std::string> session;
    // When the request went out: a refusal that comes after the host's own limit for its user's
    // answer is that limit's, not the user's.
    std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now();
    FrameSlot frame;
    SharedCount frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    util::Sender<input::InputEvent> input; // releasing the last copy ends the session's input pump
    SessionPtr peer;
    SharedFlag need_password = std::make_shared<std::atomic<bool>>(false);
    // Set by the session when the host refuses the password; it outlives the session, so the window
    // can say why and take the next attempt.
    SharedRefusal refusal = std::make_shared<std::atomic<Refusal>>(Refusal::NotRefused);
    // The password the user gave for the next session of a refused entry; it answers that session's
    // demand.
    std::string retry_password;
};
using Ctrls = std::map<std::uint64_t, Ctrl>;

// The entry's session ended on a refused password and no new one has been asked for.
bool refused(const Ctrl& e);

using Wallpaper = std::function<void(bool active)>;

// Brings controlled_by, file_offer and sessions up to date; calls `wallpaper` (under the lock) only
// when "this PC is controlled" flips.
void publish(const SharedUi& ui, const Ctrls& ctrls, std::optional<std::uint64_t> host_peer,
             const Wallpaper& wallpaper);
void set_connected(const SharedUi& ui, bool connected); // true also clears the error
void set_error(const SharedUi& ui, std::string text);
void clear_error(const SharedUi& ui);
void set_call(const SharedUi& ui, const CallState& call);
// The offer `seq` has waited its time unanswered: it leaves the screen and the user is told. False when
// it was answered, or a newer one came, meanwhile.
bool withdraw_offer(const SharedUi& ui, std::uint64_t seq);
// The user answered the offer the card showed: it leaves the screen. False when there was none any
// more; an answer to one that ran out is told as too late.
bool take_offer_answer(const SharedUi& ui);
void push_incoming_chat(const SharedUi& ui, std::uint64_t peer, std::string text);
void push_own_chat(const SharedUi& ui, std::uint64_t peer, std::string text);

Ctrl new_ctrl();
// Counts, then repaints: a frame drawn for the request sees the new count.
Repaint session_repaint(SharedCount frames, Repaint repaint);

// The controller entry of `peer` wins, even without a session; otherwise the host session when its
// controller is `peer`; otherwise the bytes are dropped.
void voice_send_to(std::uint64_t peer, std::vector<std::uint8_t> bytes, const Ctrls& ctrls,
                   std::optional<std::uint64_t> host_peer, const SessionPtr& host);
// The session voice_send_to would use, if any.
SessionPtr voice_session(std::uint64_t peer, const Ctrls& ctrls, std::optional<std::uint64_t> host_peer,
                         const SessionPtr& host);

} // namespace backend
