#pragma once
// Our side of a session benchmark: the rendezvous server, `quillmaren host` on one X screen and
// `quillmaren connect` on another, as real processes on loopback.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"

namespace bench {

// A folder below /tmp for one session's files, removed with it.
struct ScratchDir {
    std::filesystem::path path; // empty when it could not be made
    explicit ScratchDir(const std::string& name) {
        std::string tmpl = "/tmp/qlm-" + name + "-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

constexpr const char* OUR_VIEWER_TITLE = "quillmaren \u2014 remote";

// The program `name` as the shell would find it on PATH (processes start without a PATH search).
inline std::string on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
}

// The words of QLM_BENCH_HOST_WRAPPER (say "heaptrack -o /tmp/host") ahead of the host's command, to
// profile it in a benchmark's session; the figures read of the host are then the wrapper's.
inline std::vector<std::string> host_command(const std::string& bin) {
    std::vector<std::string> argv;
    if (const char* wrap = std::getenv("QLM_BENCH_HOST_WRAPPER")) {
        std::istringstream words(wrap);
        for (std::string w; words >> w;)
            argv.push_back(argv.empty() ? on_path(w) : w);
    }
    argv.push_back(bin);
    argv.push_back("host");
    return argv;
}

struct OurSession {
    std::filesystem::path host_log, ctl_log;
    std::unique_ptr<e2e::Process> host, ctl;
    std::string error; // why it did not start, with the logs

    // Starts the host (with `host_env` over its PC's own) and, once it is online, the controller.
    OurSession(const std::string& host_bin, const std::string& ctl_bin, const std::filesystem::path& root,
               const testsupport::Rendezvous& server, const std::string& host_display,
               const std::string& viewer_display, const std::map<std::string, std::string>& host_env = {})
        : host_log(root / "host.log"), ctl_log(root / "controller.log") {
        using namespace std::chrono_literals;
        auto env = e2e::pc_env(root / "host-pc", server, host_display);
        env["QLM_AUTO_ACCEPT"] = "1";
        for (const auto& [k, v] : host_env)
            env[k] = v;
        host = std::make_unique<e2e::Process>(host_command(host_bin), env, host_log);
        const std::string id = e2e::wait_for_id(host_log, *host, 60s);
        if (id.empty()) {
            error = "host printed no ID:\n" + e2e::read_all(host_log);
            return;
        }
        ctl = std::make_unique<e2e::Process>(std::vector<std::string>{ctl_bin, "connect", id},
                                             e2e::pc_env(root / "controller-pc", server, viewer_display),
                                             ctl_log);
    }
    bool started() const { return ctl != nullptr; }
    std::string logs() const {
        return "--- controller:\n" + e2e::read_all(ctl_log) + "\n--- host:\n" + e2e::read_all(host_log);
    }
    // The last `limit` characters of each log: where a process that ended says why.
    std::string log_tails(std::size_t limit = 20000) const {
        const auto tail = [limit](const std::string& t) {
            return t.size() > limit ? t.substr(t.size() - limit) : t;
        };
        return "--- controller:\n" + tail(e2e::read_all(ctl_log)) + "\n--- host:\n" +
               tail(e2e::read_all(host_log));
    }
    void stop() {
        if (ctl) ctl->stop();
        if (host) host->stop();
    }
};

} // namespace bench
