// Whether a tray host is there: a StatusNotifier watcher on the session bus or an XEmbed tray
// manager on the display, each played by the test; without either there is no tray at all.

#include <gtest/gtest.h> // before Xlib, whose None macro it would meet

#include <cstdlib>
#include <string>

#include <X11/Xlib.h>
#include <systemd/sd-bus.h>

#include "platform/tray.hpp"
#include "support/scratch.hpp"
#include "support/x11.hpp"

namespace {

class TrayHost : public ::testing::Test {
protected:
    testx::Xvfb server{320, 240};
    qlm_test::ScratchDir run_dir;
    qlm_test::EnvGuard env;

    void no_bus() {
        env.unset("DBUS_SESSION_BUS_ADDRESS");
        env.set("XDG_RUNTIME_DIR", run_dir.path().string()); // holds no bus socket
    }
};

TEST_F(TrayHost, NoBusAndNoTrayManagerMeansNoTray) {
    no_bus();
    EXPECT_FALSE(platform::tray::host_present());
    EXPECT_EQ(platform::tray::Tray::create("Quillmaren", "png", "Show", "Quit"), nullptr);
}

TEST_F(TrayHost, AnXEmbedTrayManagerCounts) {
    no_bus();
    Display* d = server.client();
    Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Another screen's manager is not ours.
    XSetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S1", False), owner, CurrentTime);
    XSync(d, False);
    EXPECT_FALSE(platform::tray::host_present());
    XSetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False), owner, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(platform::tray::host_present());
}

TEST_F(TrayHost, AStatusNotifierWatcherOnTheSessionBusCounts) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus (run under scripts/run-in-env)";
    // A bus without a watcher is not a tray.
    EXPECT_FALSE(platform::tray::host_present());
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    ASSERT_GE(sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0), 0);
    EXPECT_TRUE(platform::tray::host_present());
    sd_bus_flush_close_unref(bus);
}

} // namespace
