// Process entry: the service fast paths, the one-copy check of the desktop mode, then logging,
// wallpaper repair, configuration, the run time, the command line and exactly one run mode.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "app/cli.hpp"
#include "app/loop.hpp"
#include "app/selftest.hpp"
#include "app/service_input.hpp"
#include "app/service_launcher.hpp"
#include "app/service_sas.hpp"
#include "foundation/config.hpp"
#include "foundation/idclient.hpp"
#include "gui/main_window.hpp"
#include "gui/run.hpp"
#include "platform/service_dispatch.hpp"
#include "platform/single_instance.hpp"
#include "platform/wallpaper.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/log_signals.hpp"
#include "util/runtime.hpp"
#include "view/viewer.hpp"
#include "webrtc/stack.hpp"

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

void print(int fd, std::string_view text) {
    util::write_stream(fd, text);
}

int exit_code(const Result<>& r) {
    if (r) return 0;
    print(STDERR_FILENO, util::report(r.error()));
    return 1;
}

// "service: ..." / "sas-service: ..." in front of the dispatcher's message.
Result<> dispatched(std::string_view prefix, Result<> r) {
    if (r) return r;
    return util::fail("{}: {}", prefix, r.error().chain());
}

Result<> run_sas_service() {
    return dispatched("sas-service", service_dispatch::run(service::SAS_SERVICE_NAME, service::ffi_sas_main));
}

Result<> run_service(cli::ServiceAction action) {
    switch (action) {
    case cli::ServiceAction::Install:
        return service::install();
    case cli::ServiceAction::Uninstall:
        return service::uninstall();
    case cli::ServiceAction::Run:
        break;
    }
    return dispatched("service", service_dispatch::run(service::SERVICE_NAME, service::ffi_service_main));
}

// `connect`: the viewer window on this thread, the controller session on the run time, repainting
// the window through its wake-up.
Result<> run_connect(config::Config cfg, std::uint64_t target, util::Runtime& rt) {
    return run_viewer(std::move(cfg), target, rt,
                      [&rt](config::Config c, std::uint64_t t, viewer::Proxy p, FrameSlot f,
                            util::ChannelPtr<input::InputEvent> in) {
                          return app::run_controller(
                              std::move(c), t, [p] { p.send(); }, std::move(f), std::move(in), rt);
                      });
}

// The run modes, one line each; no subcommand is the desktop GUI.
Result<> dispatch(const cli::Cli& cli, std::optional<config::Config>& cfg, util::Runtime& rt) {
    if (!cli.command) return gui::run(std::move(*cfg), rt);
    return std::visit(Overloaded{
                          [&](const cli::Host&) { return app::run_host(std::move(*cfg), rt); },
                          [&](const cli::Connect& c) { return run_connect(std::move(*cfg), c.id, rt); },
                          [&](const cli::Id& c) { return idclient::run_id_command(*cfg, c.reset, rt); },
                          [&](const cli::Shot& c) { return selftest::shot(c.out); },
                          [&](const cli::Testinject&) { return selftest::testinject(); },
                          [&](const cli::WallpaperTest&) { return selftest::wallpaper_test(); },
                          [&](const cli::ClipFilesTest&) { return selftest::clip_files_test(); },
                          [&](const cli::SasService&) { return run_sas_service(); },
                          [&](const cli::Service& s) { return run_service(s.action); },
                      },
                      *cli.command);
}

int run(int argc, char** argv) {
    // 1. Service entry points, before anything else exists (no log file, no configuration).
    if (argc > 1) {
        const std::string_view first = argv[1];
        if (first == "sas-service") return exit_code(run_sas_service());
        if (first == "inject-helper") service::run_input_helper();
    }

    // The desktop mode runs once per PC: a second start wakes the running copy's window and leaves
    // before it touches that copy's log, its wallpaper or its device's registration.
    std::optional<platform::single_instance::Claim> only_copy;
    std::optional<util::Error> unclaimed;
    if (argc == 1) {
        auto claimed = platform::single_instance::claim(config::data_dir());
        if (claimed && !*claimed) {
            gui::wake_main_window_now();
            print(STDERR_FILENO, "Quillmaren is already running on this PC: its window was woken.\n");
            return 0;
        }
        if (claimed)
            only_copy = std::move(*claimed);
        else
            unclaimed = claimed.error();
    }

    // 2.-3. Logging, then the start line.
    util::init_logging(config::data_dir() / "quillmaren.log");
    util::logger("quillmaren")->info("Quillmaren v{} starting", config::VERSION);
    util::log_fatal_signals();
    if (unclaimed)
        util::logger("quillmaren")->warn("cannot tell whether another copy runs: {}", unclaimed->chain());

    // 4. A blank wallpaper left by a session that ended abruptly; the profile's value lives with the data.
    // While the desktop copy runs, the blank may be its live session's, which its own restore undoes.
    wallpaper::set_profile_dir(config::data_dir());
    if (only_copy || !platform::single_instance::held(config::data_dir()))
        wallpaper::repair_blank_wallpaper();

    // 5. The configuration record; even --help needs it to succeed.
    auto cfg_result = config::bootstrap();
    if (!cfg_result) return exit_code(std::unexpected(cfg_result.error()));
    std::optional<config::Config> cfg(std::move(*cfg_result));

    // 6. The one run time.
    std::optional<util::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        return exit_code(util::fail("could not start the run time: {}", e.what()));
    }

    // 7. The command line.
    auto parsed = cli::parse(std::vector<std::string>(argv, argv + argc));
    if (auto* ex = std::get_if<cli::Exit>(&parsed)) {
        rt->shutdown();
        print(STDOUT_FILENO, ex->out);
        print(STDERR_FILENO, ex->err);
        return ex->code;
    }

    // A mode that handles SIGTERM and SIGINT itself sets that up later, over this; the viewer catches
    // them itself before its window library starts, which takes them only while they are still at the
    // default action.
    const cli::Cli& cli = std::get<cli::Cli>(parsed);
    if (!(cli.command && std::holds_alternative<cli::Connect>(*cli.command))) util::log_termination_signals();

    // 8.-9. One mode, then the run time goes down before the configuration is released.
    Result<> result = dispatch(cli, cfg, *rt);
    rt->shutdown();
    // Before the run time goes: what a stopped connection hands back is released with its handlers.
    if (const std::size_t n = webrtc::stop_stray_pipelines())
        util::logger("quillmaren")->debug("{} connection(s) still under way at the end stopped", n);
    rt.reset();
    cfg.reset();
    return exit_code(result);
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: glibc gives each thread that meets a busy lock an arena of its own, up to
    // eight per core, and a host's sessions start and end threads for months; what each arena keeps
    // free after a session stays resident for good (30 MB at start grew to 233 MB over 200 sessions).
    // With two arenas the host settles after its first sessions and stays there.
    mallopt(M_ARENA_MAX, 2);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return exit_code(util::fail("unexpected failure: {}", e.what()));
    }
}
