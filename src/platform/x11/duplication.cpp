#include "platform/x11/duplication.hpp"

#include <poll.h>

#include <cstdlib>
#include <memory>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include "platform/x11/cursor.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/image.hpp"
#include "platform/x11/monitors.hpp"
#include "util/buffer_pool.hpp"
#include "util/log.hpp"

namespace platform::x11 {
namespace {

using capture_dxgi::Acquired;
using Clock = std::chrono::steady_clock;

struct Layout {
    Size root;
    std::vector<capture::MonitorRect> rects;
    bool operator==(const Layout& o) const {
        return root.width == o.root.width && root.height == o.root.height && rects == o.rects;
    }
};

std::optional<Layout> read_layout(Display* d) {
    auto mons = list_monitors(d, false);
    if (!mons) return std::nullopt;
    Layout l{root_size(d), {}};
    for (const auto& m : *mons)
        l.rects.push_back(capture::monitor_rect(m));
    return l;
}

// What one pass of an acquisition asks of the server, sent at once and answered in one round trip:
// the bounds of the damage taken (when a notice came), the monitors with the root's size (when the
// layout is looked at), the pointer and, when `grab` is given, the picture at `at` into its segment.
// Empty when a request failed.
struct Answers {
    std::optional<XRectangle> damage;
    std::optional<Layout> layout;
    std::optional<PointerPos> pointer; // also empty on another screen, as XQueryPointer tells
    std::optional<Result<>> picture;   // when the picture was asked for with the rest
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Owned = std::unique_ptr<T, FreeDeleter>;

// The reply to a request, or nothing when it failed: any failure is a loss, whatever its error.
template <class T, class Cookie>
Owned<T> reply(xcb_connection_t* c, T* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
               Cookie cookie) {
    xcb_generic_error_t* err = nullptr;
    Owned<T> r(wait(c, cookie, &err));
    std::free(err);
    return r;
}

std::optional<Answers> ask_at_once(Display* d, unsigned long region, bool damage, bool layout, ShmImage* grab,
                                   capture::MonitorRect at) {
    xcb_connection_t* c = XGetXCBConnection(d);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
    xcb_xfixes_fetch_region_cookie_t fetch{};
    xcb_randr_get_monitors_cookie_t mons{};
    xcb_get_geometry_cookie_t geo{};
    if (damage) fetch = xcb_xfixes_fetch_region(c, static_cast<xcb_xfixes_region_t>(region));
    if (layout) {
        mons = xcb_randr_get_monitors(c, root, 1);
        geo = xcb_get_geometry(c, root);
    }
    const xcb_query_pointer_cookie_t ptr = xcb_query_pointer(c, root);
    // Last: the server copies the picture after it has answered the rest.
    std::optional<ShmImage::Asked> picture;
    if (grab) picture = grab->ask_root(at.x, at.y);
    // Every reply is taken, failed or not, so that none is left queued.
    Owned<xcb_xfixes_fetch_region_reply_t> bounds;
    Owned<xcb_randr_get_monitors_reply_t> listed;
    Owned<xcb_get_geometry_reply_t> size;
    if (damage) bounds = reply(c, xcb_xfixes_fetch_region_reply, fetch);
    if (layout) {
        listed = reply(c, xcb_randr_get_monitors_reply, mons);
        size = reply(c, xcb_get_geometry_reply, geo);
    }
    const Owned<xcb_query_pointer_reply_t> pointer = reply(c, xcb_query_pointer_reply, ptr);
    Answers a;
    if (picture) a.picture = grab->take(*picture);
    if ((damage && !bounds) || (layout && (!listed || !size)) || !pointer) return std::nullopt;
    if (damage) {
        const xcb_rectangle_t& e = bounds->extents;
        a.damage = XRectangle{e.x, e.y, e.width, e.height};
    }
    if (layout) {
        Layout l{Size{size->width, size->height}, {}};
        for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it))
            l.rects.push_back(capture::MonitorRect{it.data->x, it.data->y, it.data->width, it.data->height});
        a.layout = std::move(l);
    }
    if (pointer->same_screen) a.pointer = PointerPos{pointer->root_x, pointer->root_y};
    return a;
}

bool inside(const capture::MonitorRect& r, PointerPos p) {
    return p.x >= r.x && p.y >= r.y && int64_t{p.x} < int64_t{r.x} + r.width &&
           int64_t{p.y} < int64_t{r.y} + r.height;
}

bool overlaps(const capture::MonitorRect& r, const XRectangle& b) {
    if (b.width == 0 || b.height == 0) return false;
    return int64_t{b.x} < int64_t{r.x} + r.width && int64_t{r.x} < int64_t{b.x} + b.width &&
           int64_t{b.y} < int64_t{r.y} + r.height && int64_t{r.y} < int64_t{b.y} + b.height;
}

class X11Duplication final : public capture_dxgi::Duplication {
public:
    X11Duplication(std::shared_ptr<Display> d, capture::MonitorRect output, capture::MonitorRect area,
                   Layout layout)
        : d_(std::move(d)), output_(output), area_(area), layout_(std::move(layout)) {}

    ~X11Duplication() override {
        shm_.reset();
        Display* d = d_.get();
        if (connection_lost(d)) return;
        ErrorTrap trap(d);
        if (damage_) XDamageDestroy(d, damage_);
        if (region_) XFixesDestroyRegion(d, region_);
        trap.check();
    }

    // Second half of construction; the error text becomes "DuplicateOutput: {}".
    std::optional<std::string> start() {
        Display* d = d_.get();
        int dmg_err = 0, fx_ev = 0, fx_err = 0;
        if (!XDamageQueryExtension(d, &damage_event_, &dmg_err)) return "DAMAGE extension not available";
        if (!XFixesQueryExtension(d, &fx_ev, &fx_err)) return "XFIXES extension not available";
        int rr_err = 0;
        has_randr_ = XRRQueryExtension(d, &randr_event_, &rr_err);
        int rr_major = 0, rr_minor = 0;
        at_once_ = has_randr_ && XRRQueryVersion(d, &rr_major, &rr_minor) &&
                   (rr_major > 1 || (rr_major == 1 && rr_minor >= 5));

        ErrorTrap trap(d);
        Window root = DefaultRootWindow(d);
        if (has_randr_) XRRSelectInput(d, root, RRScreenChangeNotifyMask);
        damage_ = XDamageCreate(d, root, XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(d, nullptr, 0);
        if (auto e = trap.check()) return *e;
        // The server reports the whole root as damaged at creation. That is not a change of the
        // desktop: a still desktop must yield nothing, so start from a repaired state. Its notice is
        // left queued: the first acquisition reads the region, finds it empty and yields nothing,
        // whereas dropping queued notices could drop one for a change made after this repair, and with
        // report-non-empty the server would then never tell of later changes.
        XDamageSubtract(d, damage_, None, None);
        if (auto e = trap.check()) return *e;

        auto shm =
            ShmImage::create(d, static_cast<uint32_t>(area_.width), static_cast<uint32_t>(area_.height));
        if (shm) {
            shm_ = std::make_unique<ShmImage>(std::move(*shm));
        } else {
            // A server in another IPC namespace cannot attach our segment: plain reads still work.
            util::logger("quillmaren::capture")
                ->warn("shared-memory capture unavailable ({}); reading pictures through the socket",
                       shm.error().chain());
        }
        last_pointer_ = pointer_position(d);
        return std::nullopt;
    }

    Acquired acquire_next_frame(std::chrono::milliseconds timeout) override {
        Display* d = d_.get();
        const auto deadline = Clock::now() + timeout;
        if (lost()) return lost_result();
        // The layout is read once a call and again after events; a wait that ends with nothing from
        // the server costs only the pointer's position (a still screen asks about 40 times a second).
        for (bool look_at_layout = true;;) {
            bool changed = owed_;
            bool grabbed = false;
            {
                ErrorTrap trap(d);
                const bool noticed = drain_events();
                std::optional<PointerPos> p;
                if (at_once_) {
                    // When this output holds the whole root, a damage notice is a change of it (bar
                    // the empty region of the one at the start): the picture comes with the rest of
                    // the pass instead of a round trip of its own.
                    ShmImage* grab_now = noticed && covers_root() ? shm_.get() : nullptr;
                    auto a = ask_at_once(d, region_, noticed, look_at_layout, grab_now, area_);
                    // The errors of the requests before these (the damage's subtraction) came ahead of
                    // the replies; reading the queue hands them to the trap.
                    XEventsQueued(d, QueuedAfterReading);
                    if (!a || trap.seen()) return lost_result();
                    if (a->damage && overlaps(output_, *a->damage)) changed = true;
                    if (a->picture) {
                        if (!*a->picture) return read_failed(a->picture->error());
                        grabbed = true;
                    }
                    // A server listing no monitor is read as list_monitors reads it.
                    if (look_at_layout &&
                        !(a->layout->rects.empty() ? read_layout(d) == layout_ : *a->layout == layout_))
                        return lost_result();
                    p = a->pointer;
                } else {
                    if (noticed) {
                        int n = 0;
                        XRectangle bounds{};
                        if (XRectangle* rects = XFixesFetchRegionAndBounds(d, region_, &n, &bounds))
                            XFree(rects);
                        if (overlaps(output_, bounds)) changed = true;
                    }
                    if (look_at_layout) {
                        auto now_layout = read_layout(d);
                        if (!now_layout || !(*now_layout == layout_)) return lost_result();
                    }
                    // The pointer's query has a reply, so any error of the requests before it has come
                    // in by then: no round trip of its own to look for one.
                    p = pointer_position(d);
                    if (trap.seen()) return lost_result();
                }
                if (p && p != last_pointer_) {
                    if (inside(output_, *p) || (last_pointer_ && inside(output_, *last_pointer_)))
                        changed = true;
                    last_pointer_ = p;
                }
            }
            if (changed) return grabbed ? hand_on() : grab();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Acquired{Acquired::Outcome::Timeout, {}, {}, {}};
            pollfd pfd{ConnectionNumber(d), POLLIN, 0};
            look_at_layout = XPending(d) > 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 0;
            if (lost()) return lost_result();
        }
    }

    bool offers_views() const override { return shm_ && shm_->view(); }
    void use_views(bool on) override { views_ = on; }
    void owe_picture() override { owed_ = true; }

private:
    bool lost() const { return connection_lost(d_.get()); }
    static Acquired lost_result() { return Acquired{Acquired::Outcome::AccessLost, {}, {}, {}}; }

    // Reads every queued event; true when a damage notice came, the damage then taken into region_
    // (once for all of them: each subtraction replaces the region).
    bool drain_events() {
        Display* d = d_.get();
        bool noticed = false;
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == damage_event_ + XDamageNotify) {
                noticed = true;
            } else if (has_randr_ && ev.type == randr_event_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&ev);
            }
        }
        if (noticed) XDamageSubtract(d, damage_, None, region_);
        return noticed;
    }

    bool covers_root() const {
        return shm_ && output_.x <= 0 && output_.y <= 0 &&
               int64_t{output_.x} + output_.width >= int64_t{layout_.root.width} &&
               int64_t{output_.y} + output_.height >= int64_t{layout_.root.height};
    }

    static Acquired read_failed(const util::Error& why) {
        util::logger("quillmaren::capture")->debug("duplication read failed: {}", why.chain());
        return lost_result();
    }

    Acquired grab() {
        Display* d = d_.get();
        if (shm_) {
            if (auto r = shm_->read_root(area_.x, area_.y); !r) return read_failed(r.error());
            return hand_on();
        }
        owed_ = false;
        auto img = get_root_image(d, area_);
        if (!img) return read_failed(img.error());
        return Acquired{Acquired::Outcome::Frame, std::move(*img), {}, {}};
    }

    // The picture read into the segment, where it lies or as RGBA.
    Acquired hand_on() {
        owed_ = false;
        if (views_) {
            if (auto v = shm_->view()) return Acquired{Acquired::Outcome::Frame, {}, {}, v};
        }
        // Into a buffer of the thread's pool: the encoder gives each picture back once replaced.
        RgbaFrame f{util::thread_picture_pool().take(std::size_t(area_.width) * std::size_t(area_.height) * 4)};
        shm_->to_rgba(f);
        return Acquired{Acquired::Outcome::Frame, std::move(f), {}, {}};
    }

    std::shared_ptr<Display> d_;
    capture::MonitorRect output_; // the monitor as listed
    capture::MonitorRect area_;   // the part of it on the root: what is read
    Layout layout_;
    std::unique_ptr<ShmImage> shm_;
    unsigned long damage_ = 0;
    unsigned long region_ = 0;
    int damage_event_ = 0;
    int randr_event_ = 0;
    bool has_randr_ = false;
    bool at_once_ = false; // the server lists monitors (RandR 1.5): each pass asks in one round trip
    std::optional<PointerPos> last_pointer_;
    bool views_ = false;
    bool owed_ = false;
};

class X11Output final : public capture_dxgi::Output {
public:
    X11Output(std::shared_ptr<Display> d, capture::Monitor m) : d_(std::move(d)), m_(std::move(m)) {}

    Result<capture_dxgi::OutputDesc> desc() override {
        return capture_dxgi::OutputDesc{m_.x, m_.y, m_.x + m_.width, m_.y + m_.height};
    }

    capture_dxgi::DuplicateResult duplicate() override {
        Display* d = d_.get();
        if (connection_lost(d)) return {nullptr, false, "connection to the X server lost"};
        auto layout = read_layout(d);
        if (!layout) return {nullptr, false, "cannot read the monitor layout"};
        capture::MonitorRect out = capture::monitor_rect(m_);
        capture::MonitorRect area = clamp_to_root(d, out);
        if (area.width <= 0 || area.height <= 0) return {nullptr, false, "output lies outside the screen"};
        auto dup = std::make_unique<X11Duplication>(d_, out, area, std::move(*layout));
        if (auto e = dup->start()) return {nullptr, false, *e};
        return {std::move(dup), false, {}};
    }

private:
    std::shared_ptr<Display> d_;
    capture::Monitor m_;
};

class X11Device final : public capture_dxgi::Device {
public:
    explicit X11Device(std::shared_ptr<Display> d) : d_(std::move(d)) {}

    std::unique_ptr<capture_dxgi::Output> enum_output(uint32_t index) override {
        auto mons = list_monitors(d_.get());
        if (!mons || index >= mons->size()) return nullptr;
        return std::make_unique<X11Output>(d_, std::move((*mons)[index]));
    }

private:
    std::shared_ptr<Display> d_;
};

} // namespace

Result<std::unique_ptr<capture_dxgi::Device>> open_duplication_device() {
    auto d = open_display();
    if (!d) return std::unexpected(d.error());
    std::shared_ptr<Display> shared(d->release(), DisplayCloser{});
    return std::unique_ptr<capture_dxgi::Device>(std::make_unique<X11Device>(std::move(shared)));
}

} // namespace platform::x11
