#include "platform/x11/display.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>

#include "util/log.hpp"

namespace platform::x11 {
namespace {

struct LoggedError {
    unsigned long serial;
    std::string text;
};

struct ConnState {
    std::uint64_t id = 0;
    int traps = 0;
    bool lost = false;
    std::vector<LoggedError> errors; // kept only while a trap is set
};

// Never destroyed: connections held by statics or thread_locals close after ordinary globals are gone.
std::mutex& g_mu = *new std::mutex;
std::unordered_map<Display*, ConnState>& g_conns = *new std::unordered_map<Display*, ConnState>;

} // namespace

std::string error_text(Display* d, int code) {
    char buf[160] = {};
    XGetErrorText(d, code, buf, sizeof buf);
    return buf;
}

namespace {

int on_error(Display* d, XErrorEvent* e) {
    std::string text = error_text(d, e->error_code);
    {
        std::lock_guard lk(g_mu);
        auto it = g_conns.find(d);
        if (it != g_conns.end() && it->second.traps > 0) {
            if (it->second.errors.size() < 64) it->second.errors.push_back({e->serial, std::move(text)});
            return 0;
        }
    }
    util::logger("quillmaren::x11")
        ->debug("unchecked X error: {} (request {}.{})", text, e->request_code, e->minor_code);
    return 0;
}

int on_io_error(Display* d) {
    {
        std::lock_guard lk(g_mu);
        if (auto it = g_conns.find(d); it != g_conns.end()) {
            it->second.lost = true;
            return 0; // ours: the exit handler below keeps the process
        }
    }
    // A toolkit's connection (the window's, the tray's): when this returns, Xlib ends the process from
    // whichever thread met the loss, and two threads running the exit handlers at once corrupt the heap.
    // The first one ends the process without them; any other waits for that.
    static std::atomic<bool> leaving{false};
    if (leaving.exchange(true))
        for (;;)
            ::pause();
    const auto log = util::logger("quillmaren::x11");
    log->error("the X display {} went away; ending", DisplayString(d));
    log->flush();
    std::_Exit(1);
}

// Returning from this tells Xlib not to exit; the connection stays dead and later calls on it fail.
void on_io_exit(Display* d, void*) {
    std::lock_guard lk(g_mu);
    g_conns[d].lost = true;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Connections are used from several threads (capture, injection, clipboard).
        XInitThreads();
        XSetErrorHandler(on_error);
        XSetIOErrorHandler(on_io_error);
    });
}

// Opening and closing connections on several threads at once corrupts the heap inside Xlib's
// extension bookkeeping (two threads ending with connections of their own double-free it), so opens
// and closes take turns. Never destroyed: threads may close their connections after main returns.
std::mutex& open_close_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

} // namespace

void DisplayCloser::operator()(Display* d) const noexcept {
    if (!d) return;
    {
        std::lock_guard turn(open_close_mutex());
        XCloseDisplay(d);
    }
    std::lock_guard lk(g_mu);
    g_conns.erase(d);
}

std::string display_name() {
    const char* v = std::getenv("DISPLAY");
    return v ? v : "";
}

Result<DisplayPtr> open_display() {
    std::string name = display_name();
    if (name.empty()) return util::fail("no X display: DISPLAY is not set");
    return open_display(name, "");
}

Result<DisplayPtr> open_display(const std::string& name, const std::string& cookie) {
    install_handlers();
    Display* d = nullptr;
    if (cookie.empty()) {
        std::lock_guard turn(open_close_mutex());
        d = XOpenDisplay(name.c_str());
    } else {
        // Xlib keeps one process-wide authorisation for the connections it opens next.
        std::lock_guard turn(open_close_mutex());
        static char scheme[] = "MIT-MAGIC-COOKIE-1";
        std::string data = cookie;
        XSetAuthorization(scheme, static_cast<int>(sizeof scheme - 1), data.data(), static_cast<int>(data.size()));
        d = XOpenDisplay(name.c_str());
        XSetAuthorization(nullptr, 0, nullptr, 0);
    }
    if (!d) return util::fail("cannot open display {}", name);
    XSetIOErrorExitHandler(d, on_io_exit, nullptr);
    {
        static std::uint64_t last_id = 0;
        std::lock_guard lk(g_mu);
        ConnState fresh;
        fresh.id = ++last_id;
        g_conns[d] = std::move(fresh);
    }
    return DisplayPtr(d);
}

Result<Display*> thread_display() {
    thread_local DisplayPtr conn;
    if (conn && connection_lost(conn.get())) conn.reset();
    if (!conn) {
        auto d = open_display();
        if (!d) return std::unexpected(d.error());
        conn = std::move(*d);
    }
    return conn.get();
}

bool connection_lost(Display* d) {
    std::lock_guard lk(g_mu);
    auto it = g_conns.find(d);
    return it != g_conns.end() && it->second.lost;
}

std::uint64_t connection_id(Display* d) {
    std::lock_guard lk(g_mu);
    auto it = g_conns.find(d);
    return it != g_conns.end() ? it->second.id : 0;
}

ErrorTrap::ErrorTrap(Display* d) : d_(d), start_(NextRequest(d)) {
    std::lock_guard lk(g_mu);
    g_conns[d].traps++;
}

ErrorTrap::~ErrorTrap() {
    std::lock_guard lk(g_mu);
    auto& st = g_conns[d_];
    if (--st.traps == 0) st.errors.clear();
}

std::optional<std::string> ErrorTrap::check() {
    if (!connection_lost(d_)) XSync(d_, False);
    return seen();
}

std::optional<std::string> ErrorTrap::seen() const {
    std::lock_guard lk(g_mu);
    auto& st = g_conns[d_];
    if (st.lost) return std::string("connection to the X server lost");
    for (const auto& e : st.errors)
        if (e.serial >= start_) return e.text;
    return std::nullopt;
}

} // namespace platform::x11
