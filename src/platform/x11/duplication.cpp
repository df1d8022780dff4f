#include "platform/x11/duplication.hpp"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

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
            {
                ErrorTrap trap(d);
                changed = drain_events() || changed;
                if (look_at_layout) {
                    auto now_layout = read_layout(d);
                    if (!now_layout || !(*now_layout == layout_)) return lost_result();
                }
                if (trap.check()) return lost_result();
                if (auto p = pointer_position(d); p && p != last_pointer_) {
                    if (inside(output_, *p) || (last_pointer_ && inside(output_, *last_pointer_)))
                        changed = true;
                    last_pointer_ = p;
                }
            }
            if (changed) return grab();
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

    // Reads every queued event; true when damage touched this output.
    bool drain_events() {
        Display* d = d_.get();
        bool damaged = false;
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == damage_event_ + XDamageNotify) {
                XDamageSubtract(d, damage_, None, region_);
                int n = 0;
                XRectangle bounds{};
                if (XRectangle* rects = XFixesFetchRegionAndBounds(d, region_, &n, &bounds)) XFree(rects);
                if (overlaps(output_, bounds)) damaged = true;
            } else if (has_randr_ && ev.type == randr_event_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&ev);
            }
        }
        return damaged;
    }

    Acquired grab() {
        Display* d = d_.get();
        owed_ = false;
        if (shm_) {
            if (auto r = shm_->read_root(area_.x, area_.y); !r) {
                util::logger("quillmaren::capture")->debug("duplication read failed: {}", r.error().chain());
                return lost_result();
            }
            if (views_) {
                if (auto v = shm_->view()) return Acquired{Acquired::Outcome::Frame, {}, {}, v};
            }
            // Into a buffer of the thread's pool: the encoder gives each picture back once replaced.
            RgbaFrame f{
                util::thread_picture_pool().take(std::size_t(area_.width) * std::size_t(area_.height) * 4)};
            shm_->to_rgba(f);
            return Acquired{Acquired::Outcome::Frame, std::move(f), {}, {}};
        }
        auto img = get_root_image(d, area_);
        if (!img) {
            util::logger("quillmaren::capture")->debug("duplication read failed: {}", img.error().chain());
            return lost_result();
        }
        return Acquired{Acquired::Outcome::Frame, std::move(*img), {}, {}};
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
