#include "platform/x11/clipboard.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11/display.hpp"
#include "util/log.hpp"

namespace platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Larger data goes out incrementally; well below any server's request limit.
constexpr std::size_t kIncrChunk = 256 * 1024;
constexpr auto kReplyWait = CLIPBOARD_ANSWER_WAIT;
constexpr auto kTransferLimit = 10s;

struct Content {
    std::vector<ClipTarget> targets;
    const ClipTarget* find(std::string_view t) const {
        for (const auto& c : targets)
            if (c.target == t) return &c;
        // Old clients ask for TEXT; it is served as UTF-8.
        if (t == "TEXT")
            for (const auto& c : targets)
                if (c.target == "UTF8_STRING") return &c;
        return nullptr;
    }
};

// Waits for an event that pred accepts; other events go to `other` (may be empty: dropped).
template <class Pred, class Other>
std::optional<XEvent> wait_event(Display* d, Clock::time_point deadline, Pred pred, Other other) {
    for (;;) {
        while (!connection_lost(d) && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (pred(ev)) return ev;
            other(ev);
        }
        if (connection_lost(d)) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
}

std::string to_latin1(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 2 && i + 1 < utf8.size()) {
            unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        } else {
            out += '?';
        }
        i += len;
    }
    return out;
}

// ---- owner side ---------------------------------------------------------------------------------

struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point started;
};

struct OfferRequest {
    std::vector<ClipTarget> targets;
    bool hand_over = false; // instead of an offer: give what we serve to the clipboard manager
    std::promise<Result<>> done;
};

// A clipboard manager answers once it has copied every target; some take a while for large ones.
constexpr auto kManagerWait = 5s;

void hand_over_at_exit();

class Owner {
public:
    static Owner& get() {
        // Lives as long as the process: the selection's data must outlive every caller.
        static Owner* o = new Owner;
        return *o;
    }

    Result<> offer(std::vector<ClipTarget> targets) {
        auto req = std::make_shared<OfferRequest>();
        req->targets = std::move(targets);
        return submit(std::move(req), 2s);
    }

    Result<> hand_over() {
        {
            std::lock_guard lk(mu_);
            if (!started_) return {};
        }
        auto req = std::make_shared<OfferRequest>();
        req->hand_over = true;
        return submit(std::move(req), kManagerWait + 1s);
    }

    // The content this process serves, when it holds the selection through window w.
    std::shared_ptr<const Content> content_if_owner(Window w) {
        std::lock_guard lk(content_mu_);
        if (w != 0 && w == window_ && content_) return content_;
        return nullptr;
    }

private:
    Result<> submit(std::shared_ptr<OfferRequest> req, std::chrono::seconds limit) {
        auto fut = req->done.get_future();
        {
            std::lock_guard lk(mu_);
            if (!started_) {
                if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return util::fail("cannot create the clipboard wake-up pipe");
                try {
                    std::thread([this] { run(); }).detach();
                } catch (const std::system_error&) {
                    return util::fail("cannot start the clipboard owner thread");
                }
                started_ = true;
            }
            queue_.push_back(req);
        }
        char b = 1;
        (void)!write(wake_[1], &b, 1);
        if (fut.wait_for(limit) != std::future_status::ready) return util::fail("the clipboard owner did not answer");
        return fut.get();
    }

    void run() {
        for (;;) {
            pollfd p[2] = {{wake_[0], POLLIN, 0}, {d_ ? ConnectionNumber(d_.get()) : -1, POLLIN, 0}};
            int timeout = transfers_.empty() ? -1 : 1000;
            poll(p, d_ ? 2 : 1, timeout);
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
            for (;;) {
                std::shared_ptr<OfferRequest> req;
                {
                    std::lock_guard lk(mu_);
                    if (queue_.empty()) break;
                    req = queue_.front();
                    queue_.pop_front();
                }
                req->done.set_value(req->hand_over ? save_to_manager() : take(std::move(req->targets)));
            }
            if (d_) pump();
            auto now = Clock::now();
            std::erase_if(transfers_, [&](const Transfer& t) { return now - t.started > kTransferLimit; });
        }
    }

    void drop_connection() {
        {
            std::lock_guard lk(content_mu_);
            content_.reset();
            window_ = 0;
        }
        transfers_.clear();
        d_.reset();
    }

    // The freedesktop convention: asked for SAVE_TARGETS, a running clipboard manager copies the
    // targets listed in our property and serves them once we are gone. Without a manager the
    // selection ends with us.
    Result<> save_to_manager() {
        if (!d_ || connection_lost(d_.get())) return {};
        std::shared_ptr<const Content> content;
        {
            std::lock_guard lk(content_mu_);
            content = content_;
        }
        Display* d = d_.get();
        if (!content || XGetSelectionOwner(d, a_clipboard_) != window_) return {};
        Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
        if (XGetSelectionOwner(d, manager) == None) return util::fail("no clipboard manager");
        Atom save = XInternAtom(d, "SAVE_TARGETS", False), prop = XInternAtom(d, "QLM_SAVE_TARGETS", False);
        std::vector<long> atoms;
        for (const auto& c : content->targets) atoms.push_back(static_cast<long>(XInternAtom(d, c.target.c_str(), False)));
        XChangeProperty(d, window_, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        XConvertSelection(d, manager, save, prop, window_, time_);
        XFlush(d);
        // The manager reads the targets from us meanwhile: keep serving until it answers.
        auto ev = wait_event(
            d, Clock::now() + kManagerWait,
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                       e.xselection.selection == manager;
            },
            [&](XEvent& e) { handle(e); });
        if (!ev) return util::fail("the clipboard manager did not answer");
        if (ev->xselection.property == None) return util::fail("the clipboard manager refused the clipboard");
        return {};
    }

    Result<> ensure_connection() {
        // Moving to another display ends our selection on this one: leave it to its manager first.
        if (d_ && !connection_lost(d_.get()) && opened_on_ != display_name()) (void)save_to_manager();
        if (d_ && (connection_lost(d_.get()) || opened_on_ != display_name())) drop_connection();
        if (d_) return {};
        auto d = open_display();
        if (!d) return std::unexpected(d.error().context("clipboard"));
        Display* dp = d->get();
        Window w = XCreateSimpleWindow(dp, DefaultRootWindow(dp), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(dp, w, PropertyChangeMask);
        a_clipboard_ = XInternAtom(dp, "CLIPBOARD", False);
        a_targets_ = XInternAtom(dp, "TARGETS", False);
        a_timestamp_ = XInternAtom(dp, "TIMESTAMP", False);
        a_incr_ = XInternAtom(dp, "INCR", False);
        a_utf8_ = XInternAtom(dp, "UTF8_STRING", False);
        a_text_ = XInternAtom(dp, "TEXT", False);
        a_stamp_prop_ = XInternAtom(dp, "QLM_CLIP_TIME", False);
        XFlush(dp);
        opened_on_ = display_name();
        d_ = std::move(*d);
        {
            std::lock_guard lk(content_mu_);
            window_ = w;
        }
        return {};
    }

    Result<> take(std::vector<ClipTarget> targets) {
        if (auto ok = ensure_connection(); !ok) return ok;
        Display* d = d_.get();
        // The selection wants a real server time: an empty append makes the server send one.
        XChangeProperty(d, window_, a_stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        auto ev = wait_event(
            d, Clock::now() + kReplyWait,
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == a_stamp_prop_;
            },
            [&](XEvent& e) { handle(e); });
        if (!ev) {
            if (connection_lost(d)) drop_connection();
            return util::fail("no time stamp from the X server");
        }
        Time t = ev->xproperty.time;
        auto content = std::make_shared<Content>();
        content->targets = std::move(targets);
        {
            std::lock_guard lk(content_mu_);
            content_ = content;
        }
        time_ = t;
        XSetSelectionOwner(d, a_clipboard_, window_, t);
        if (XGetSelectionOwner(d, a_clipboard_) != window_) {
            std::lock_guard lk(content_mu_);
            content_.reset();
            return util::fail("cannot take the clipboard");
        }
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { std::atexit(hand_over_at_exit); });
        return {};
    }

    void pump() {
        Display* d = d_.get();
        while (!connection_lost(d) && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            handle(ev);
        }
        if (connection_lost(d)) drop_connection();
    }

    void handle(XEvent& ev) {
        Display* d = d_.get();
        if (ev.type == SelectionClear && ev.xselectionclear.selection == a_clipboard_) {
            std::lock_guard lk(content_mu_);
            content_.reset();
        } else if (ev.type == SelectionRequest) {
            serve(ev.xselectionrequest);
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
                if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
                ErrorTrap trap(d);
                std::size_t n = std::min(kIncrChunk, it->data->size() - it->offset);
                XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                                static_cast<int>(n));
                it->offset += n;
                bool last = n == 0;
                XFlush(d);
                if (last || trap.seen()) {
                    XSelectInput(d, it->requestor, NoEventMask);
                    transfers_.erase(it);
                }
                break;
            }
        }
    }

    void serve(const XSelectionRequestEvent& r) {
        Display* d = d_.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.property = None;
        reply.time = r.time;
        std::shared_ptr<const Content> content;
        {
            std::lock_guard lk(content_mu_);
            content = content_;
        }
        ErrorTrap trap(d);
        Atom prop = r.property != None ? r.property : r.target;
        bool current = r.time == CurrentTime || r.time >= time_;
        if (content && r.selection == a_clipboard_ && r.owner == window_ && current) {
            if (r.target == a_targets_) {
                std::vector<long> atoms{static_cast<long>(a_targets_), static_cast<long>(a_timestamp_)};
                for (const auto& c : content->targets) {
                    atoms.push_back(static_cast<long>(XInternAtom(d, c.target.c_str(), False)));
                    if (c.target == "UTF8_STRING") atoms.push_back(static_cast<long>(a_text_));
                }
                XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                reply.property = prop;
            } else if (r.target == a_timestamp_) {
                long t = static_cast<long>(time_);
                XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&t), 1);
                reply.property = prop;
            } else {
                char* name = XGetAtomName(d, r.target);
                const ClipTarget* entry = name ? content->find(name) : nullptr;
                if (name) XFree(name);
                if (entry) {
                    Atom type = r.target == a_text_ ? a_utf8_ : r.target;
                    auto data = std::make_shared<const std::string>(entry->data);
                    if (data->size() > kIncrChunk) {
                        XSelectInput(d, r.requestor, PropertyChangeMask);
                        long len = static_cast<long>(data->size());
                        XChangeProperty(d, r.requestor, prop, a_incr_, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(&len), 1);
                        std::erase_if(transfers_, [&](const Transfer& t) {
                            return t.requestor == r.requestor && t.property == prop;
                        });
                        transfers_.push_back(Transfer{r.requestor, prop, type, data, 0, Clock::now()});
                    } else {
                        XChangeProperty(d, r.requestor, prop, type, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(data->data()),
                                        static_cast<int>(data->size()));
                    }
                    reply.property = prop;
                }
            }
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    std::mutex mu_;
    bool started_ = false;
    int wake_[2] = {-1, -1};
    std::deque<std::shared_ptr<OfferRequest>> queue_;

    // Owner thread only, apart from window_ and content_ (content_mu_).
    DisplayPtr d_;
    std::string opened_on_;
    Atom a_clipboard_ = 0, a_targets_ = 0, a_timestamp_ = 0, a_incr_ = 0, a_utf8_ = 0, a_text_ = 0, a_stamp_prop_ = 0;
    Time time_ = CurrentTime;
    std::vector<Transfer> transfers_;

    std::mutex content_mu_;
    Window window_ = 0;
    std::shared_ptr<const Content> content_;
};

void hand_over_at_exit() {
    (void)Owner::get().hand_over();
}

// ---- reader side --------------------------------------------------------------------------------

struct Raw {
    Atom type = None;
    int format = 8;
    std::string bytes;        // format 8
    std::vector<long> items;  // format 32
};

class Reader {
public:
    static Reader& get() {
        static Reader* r = new Reader;
        return *r;
    }

    std::mutex mu;

    Result<Display*> connection() {
        if (d_ && (connection_lost(d_.get()) || opened_on_ != display_name())) d_.reset();
        if (d_) return d_.get();
        auto d = open_display();
        if (!d) return std::unexpected(d.error().context("clipboard"));
        Display* dp = d->get();
        win_ = XCreateSimpleWindow(dp, DefaultRootWindow(dp), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(dp, win_, PropertyChangeMask);
        clipboard_ = XInternAtom(dp, "CLIPBOARD", False);
        incr_ = XInternAtom(dp, "INCR", False);
        prop_ = XInternAtom(dp, "QLM_CLIP_READ", False);
        opened_on_ = display_name();
        d_ = std::move(*d);
        return dp;
    }

    Window owner(Display* d) { return XGetSelectionOwner(d, clipboard_); }

    Result<Raw> convert(Display* d, std::string_view target, std::chrono::milliseconds answer_wait) {
        // Anything left from an earlier read that timed out must not be taken for this answer.
        XSync(d, False);
        XEvent junk;
        while (XCheckWindowEvent(d, win_, ~0L, &junk) || XCheckTypedWindowEvent(d, win_, SelectionNotify, &junk)) {
        }
        XDeleteProperty(d, win_, prop_);
        Atom t = XInternAtom(d, std::string(target).c_str(), False);
        XConvertSelection(d, clipboard_, t, prop_, win_, CurrentTime);
        XFlush(d);
        auto none = [](XEvent&) {};
        auto ev = wait_event(
            d, Clock::now() + answer_wait,
            [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win_; }, none);
        if (!ev) return util::fail("the clipboard owner did not answer");
        if (ev->xselection.property == None) return util::fail("the clipboard has no {}", target);
        auto raw = read_property(d, true);
        if (!raw) return raw;
        if (raw->type != incr_) return raw;
        // Incremental: each chunk appears as a new value after we delete the previous one.
        Raw all;
        auto limit = Clock::now() + kTransferLimit;
        for (bool first = true;; first = false) {
            auto pe = wait_event(
                d, std::min(limit, Clock::now() + kReplyWait),
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop_ &&
                           e.xproperty.state == PropertyNewValue;
                },
                none);
            if (!pe) return util::fail("the clipboard transfer stalled");
            auto chunk = read_property(d, true);
            if (!chunk) return chunk;
            if (first) all.type = chunk->type;
            if (chunk->bytes.empty() && chunk->items.empty()) return all;
            all.bytes += chunk->bytes;
        }
    }

private:
    Result<Raw> read_property(Display* d, bool remove) {
        Raw out;
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            ErrorTrap trap(d);
            int rc = XGetWindowProperty(d, win_, prop_, offset, 1L << 22, False, AnyPropertyType, &type, &format, &n,
                                        &after, &data);
            if (rc != Success || trap.seen()) {
                if (data) XFree(data);
                return util::fail("cannot read the clipboard data");
            }
            out.type = type;
            out.format = format;
            if (format == 32) {
                auto* l = reinterpret_cast<long*>(data);
                out.items.insert(out.items.end(), l, l + n);
                offset += static_cast<long>(n);
            } else if (format == 16) {
                out.bytes.append(reinterpret_cast<char*>(data), n * 2);
                offset += static_cast<long>(n / 2);
            } else if (data) {
                out.bytes.append(reinterpret_cast<char*>(data), n);
                offset += static_cast<long>(n / 4);
            }
            if (data) XFree(data);
            // While more follows, every piece is a whole number of 32-bit units.
            if (after == 0) break;
        }
        if (remove) {
            XDeleteProperty(d, win_, prop_);
            XFlush(d);
        }
        return out;
    }

    DisplayPtr d_;
    std::string opened_on_;
    Window win_ = 0;
    Atom clipboard_ = 0, incr_ = 0, prop_ = 0;
};

} // namespace

Result<> clipboard_offer(std::vector<ClipTarget> targets) {
    return Owner::get().offer(std::move(targets));
}

Result<> clipboard_hand_over() {
    return Owner::get().hand_over();
}

Result<std::string> clipboard_read(std::string_view target, std::chrono::milliseconds answer_wait) {
    auto& r = Reader::get();
    std::lock_guard lk(r.mu);
    auto d = r.connection();
    if (!d) return std::unexpected(d.error());
    Window w = r.owner(*d);
    if (w == None) return util::fail("the clipboard is empty");
    if (auto mine = Owner::get().content_if_owner(w)) {
        if (const ClipTarget* c = mine->find(target)) return c->data;
        return util::fail("the clipboard has no {}", target);
    }
    auto raw = r.convert(*d, target, answer_wait);
    if (!raw) return std::unexpected(raw.error());
    return std::move(raw->bytes);
}

Result<std::vector<std::string>> clipboard_targets() {
    auto& r = Reader::get();
    std::lock_guard lk(r.mu);
    auto d = r.connection();
    if (!d) return std::unexpected(d.error());
    Window w = r.owner(*d);
    if (w == None) return util::fail("the clipboard is empty");
    std::vector<std::string> names;
    if (auto mine = Owner::get().content_if_owner(w)) {
        names = {"TARGETS", "TIMESTAMP"};
        for (const auto& c : mine->targets) {
            names.push_back(c.target);
            if (c.target == "UTF8_STRING") names.push_back("TEXT");
        }
        return names;
    }
    auto raw = r.convert(*d, "TARGETS", CLIPBOARD_ANSWER_WAIT);
    if (!raw) return std::unexpected(raw.error());
    for (long a : raw->items) {
        ErrorTrap trap(*d);
        char* n = XGetAtomName(*d, static_cast<Atom>(a));
        if (n) {
            names.emplace_back(n);
            XFree(n);
        }
    }
    return names;
}

std::vector<ClipTarget> text_targets(std::string_view utf8) {
    std::string s(utf8);
    return {{"UTF8_STRING", s}, {"text/plain;charset=utf-8", s}, {"STRING", to_latin1(utf8)}};
}

} // namespace platform::x11
