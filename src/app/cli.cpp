#include "app/cli.hpp"

#include <algorithm>
#include <charconv>

#include <CLI/CLI.hpp>

namespace cli {

namespace {

constexpr const char* SAS_HELP =
    "Internal: run the tiny LocalSystem \"SendSAS\" relay service (installed by the "
    "MSI) so the viewer's Ctrl+Alt+Del works. Not for manual use";

CLI::App* find_subcommand(CLI::App* parent, std::string_view name) {
    for (CLI::App* sub : parent->get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

Exit usage_error(std::string_view message, const std::string& usage) {
    return Exit{2, {}, "error: " + std::string(message) + "\n\n" + usage};
}

} // namespace

std::optional<std::uint64_t> parse_device_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

Parsed parse(const std::vector<std::string>& args) {
    CLI::App app("quillmaren remote desktop client", "quillmaren");
    app.require_subcommand(0, 1);

    auto* host = app.add_subcommand("host", "Run as host: stream this PC's screen and accept remote control");

    std::string id_text;
    auto* connect =
        app.add_subcommand("connect", "Connect to a remote PC by its numeric ID (opens a viewer window)");
    // Taken as text: CLI11's own integer conversion accepts "-5", "0x10" and clamps overflow.
    connect->add_option("ID", id_text, "The partner's numeric device ID")->required()->type_name("UINT");

    bool reset = false;
    auto* id = app.add_subcommand("id", "Show this device's ID, or mint a new one with --reset");
    id->add_flag("--reset", reset, "Ask the ID service for a new device ID");

    std::string out = "shot.png";
    auto* shot =
        app.add_subcommand("shot", "Self-test: capture the screen once and save it (default: shot.png)");
    shot->add_option("OUT", out, "Where to save the picture")->capture_default_str();

    auto* service = app.add_subcommand("service", "Windows service control (requires Administrator)");
    service->require_subcommand(0, 1);
    auto* install = service->add_subcommand("install", "Register the auto-start LocalSystem service");
    auto* uninstall = service->add_subcommand("uninstall", "Remove the service");
    auto* run = service->add_subcommand("run", "Run under the Service Control Manager (invoked by Windows)");

    auto* sas = app.add_subcommand("sas-service", SAS_HELP)->group("");
    auto* testinject = app.add_subcommand(
        "testinject", "Self-test: inject a mouse move to the screen center and report the cursor");
    auto* wallpaper_test = app.add_subcommand(
        "wallpaper-test", "Self-test: blank the desktop wallpaper to black, then restore it");
    auto* clip_files_test = app.add_subcommand(
        "clip-files-test", "Self-test: read clipboard files, set a test file, read it back");

    std::vector<std::string> topic;
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("COMMAND", topic, "The subcommand to describe");

    // Taken before parsing: once a subcommand is selected, help() describes that one.
    const std::string root_help = app.help();

    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        return Exit{0, app.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
        return Exit{0, app.help("", CLI::AppFormatMode::All), {}};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what(), app.help());
    }

    if (help->parsed()) {
        CLI::App* cur = &app;
        std::string prefix;
        for (const auto& name : topic) {
            CLI::App* next = find_subcommand(cur, name);
            if (next == nullptr || next == help)
                return usage_error("unrecognized subcommand '" + name + "'", root_help);
            prefix += (prefix.empty() ? "" : " ") + cur->get_name();
            cur = next;
        }
        return Exit{0, cur == &app ? root_help : cur->help(prefix), {}};
    }

    Cli result;
    if (host->parsed()) {
        result.command = Host{};
    } else if (connect->parsed()) {
        auto v = parse_device_id(id_text);
        if (!v)
            return usage_error(
                "invalid device ID '" + id_text +
                    "': expected an unsigned 64-bit decimal number (0 to 18446744073709551615)",
                connect->help("quillmaren"));
        result.command = Connect{*v};
    } else if (id->parsed()) {
        result.command = Id{reset};
    } else if (shot->parsed()) {
        result.command = Shot{out};
    } else if (service->parsed()) {
        if (install->parsed()) {
            result.command = Service{ServiceAction::Install};
        } else if (uninstall->parsed()) {
            result.command = Service{ServiceAction::Uninstall};
        } else if (run->parsed()) {
            result.command = Service{ServiceAction::Run};
        } else {
            return Exit{2, {}, service->help("quillmaren")};
        }
    } else if (sas->parsed()) {
        result.command = SasService{};
    } else if (testinject->parsed()) {
        result.command = Testinject{};
    } else if (wallpaper_test->parsed()) {
        result.command = WallpaperTest{};
    } else if (clip_files_test->parsed()) {
        result.command = ClipFilesTest{};
    }
    return result;
}

} // namespace cli
