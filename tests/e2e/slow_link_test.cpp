// A host behind a slow link: the real programs, the host's PC and the viewer's PC in network
// namespaces this test makes, joined by a veth pair whose host side is cut to 1.5 Mbit/s (tc tbf, a
// 50 ms queue, tail drops). Seconds of full-screen noise that the link cannot carry lose most of
// their packets; the picture that follows must reach the viewer while the host streams on, not once
// the viewer has waited out every packet the noise lost. Needs root and `ip`/`tc`; skipped without.

#include <chrono>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/netns_session.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Two namespaces joined by a veth pair, removed with the object.
struct Link {
    std::string ip = netns::ip_tool();
    std::string tag = std::to_string(getpid());
    netns::Pcs pcs{"qlmt" + tag + "h", "qlmt" + tag + "v", "10.79.0.1", "10.79.0.2"};
    bool up = false;

    Link() {
        if (ip.empty()) return;
        const std::string dh = "qt" + tag + "h", dv = "qt" + tag + "v";
        up = run(ip + " netns add " + pcs.host_ns) == 0 && run(ip + " netns add " + pcs.viewer_ns) == 0 &&
             run(ip + " link add " + dh + " netns " + pcs.host_ns + " type veth peer name " + dv + " netns " +
                 pcs.viewer_ns) == 0 &&
             run(ip + " -n " + pcs.host_ns + " addr add " + pcs.host_addr + "/24 dev " + dh) == 0 &&
             run(ip + " -n " + pcs.viewer_ns + " addr add " + pcs.viewer_addr + "/24 dev " + dv) == 0;
        for (const auto* ns : {&pcs.host_ns, &pcs.viewer_ns})
            up = up && run(ip + " -n " + *ns + " link set lo up") == 0;
        up = up && run(ip + " -n " + pcs.host_ns + " link set " + dh + " up") == 0 &&
             run(ip + " -n " + pcs.viewer_ns + " link set " + dv + " up") == 0;
    }
    ~Link() {
        if (ip.empty()) return;
        run(ip + " netns del " + pcs.host_ns);
        run(ip + " netns del " + pcs.viewer_ns);
    }
    // The host's sending side at `kbit`, or unlimited for "off".
    bool rate(const std::string& kbit) {
        const std::string dev = "qt" + tag + "h";
        const std::string tc = ip + " netns exec " + pcs.host_ns + " tc qdisc ";
        return kbit == "off" ? run(tc + "del dev " + dev + " root") == 0
                             : run(tc + "replace dev " + dev + " root tbf rate " + kbit +
                                   "kbit burst 4kb latency 50ms") == 0;
    }
};

std::size_t stats_lines(const fs::path& log) {
    const std::string text = e2e::read_all(log);
    std::size_t n = 0;
    for (auto at = text.find("host: streamed "); at != std::string::npos;
         at = text.find("host: streamed ", at + 1))
        ++n;
    return n;
}

TEST(SlowLink, ThePictureAfterNoiseTheLinkCannotCarryShowsWhileTheHostStreamsOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (netns::ip_tool().empty() || run("command -v tc") != 0) GTEST_SKIP() << "needs ip and tc (iproute2)";
    Link link;
    if (!link.up) GTEST_SKIP() << "could not make the network namespaces";
    char tmpl[] = "/tmp/qlm-slow-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    {
        const testx::Rgb first{230, 200, 40}, colour{40, 60, 220}, after{200, 40, 160};
        netns::Session s(QLM_BINARY_DIR "/quillmaren", link.pcs, root, first);
        ASSERT_TRUE(s.ok()) << s.error;
        Display* hd = s.host_screen.client();
        Display* vd = s.viewer_screen.client();
        ASSERT_TRUE(link.rate("1500"));
        netns::Noise(hd, s.screen).run(15s);
        netns::fill(hd, s.screen, colour);
        // The host writes a statistics line every 3 s of its stream: two more and the colour must be
        // there (a picture that waited behind each lost packet in turn came many seconds later).
        const std::size_t lines = stats_lines(s.host_log);
        const auto within = [&](std::size_t more) {
            return [&, more] { return stats_lines(s.host_log) >= lines + more || !s.ctl->running(); };
        };
        EXPECT_TRUE(netns::time_to(vd, s.window, colour, within(2))) << s.logs();
        // And once the link is back the picture follows the screen again.
        ASSERT_TRUE(link.rate("off"));
        const std::size_t again = stats_lines(s.host_log);
        netns::fill(hd, s.screen, after);
        EXPECT_TRUE(netns::time_to(vd, s.window, after, [&] {
            return stats_lines(s.host_log) >= again + 2 || !s.ctl->running();
        })) << s.logs();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
