#include "webrtc/stack.hpp"

#include <cstdlib>
#include <mutex>

#include "util/log.hpp"
#include "webrtc/impl/glue.hpp"

namespace webrtc {

namespace detail {
std::shared_ptr<spdlog::logger> log() {
    static auto l = util::logger("quillmaren::webrtc");
    return l;
}
} // namespace detail

namespace {

spdlog::level::level_enum level_of(GstDebugLevel l) {
    switch (l) {
    case GST_LEVEL_ERROR:
        return spdlog::level::err;
    case GST_LEVEL_WARNING:
        return spdlog::level::warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO:
        return spdlog::level::info;
    case GST_LEVEL_DEBUG:
        return spdlog::level::debug;
    default:
        return spdlog::level::trace;
    }
}

// Every line passes the credential filter: the stack prints whole TURN URIs in its errors.
void forward_gst(GstDebugCategory* cat, GstDebugLevel level, const gchar* file, const gchar*, gint line,
                 GObject*, GstDebugMessage* message, gpointer) {
    auto lvl = level_of(level);
    const char* name = cat ? gst_debug_category_get_name(cat) : "default";
    // A receiver may ask again for a packet our pacer has not sent yet; it goes out anyway, so the
    // retransmitter's warning about it is no fault of ours and would fill a lossy session's log.
    if (level == GST_LEVEL_WARNING && std::string_view(name) == "rtprtxsend") lvl = spdlog::level::debug;
    std::string target = std::string("gstreamer::") + name;
    if (!util::log_enabled(target, lvl)) return;
    const gchar* text = gst_debug_message_get(message);
    util::log_text(target, lvl,
                   fmt::format("{}:{}: {}", file ? file : "", line, redact_credentials(text ? text : "")));
}

void forward_glib(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    auto lvl = (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? spdlog::level::err
               : (flags & G_LOG_LEVEL_WARNING)                      ? spdlog::level::warn
               : (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? spdlog::level::info
                                                                    : spdlog::level::debug;
    std::string target = std::string("glib::") + (domain ? domain : "default");
    if (!util::log_enabled(target, lvl)) return;
    util::log_text(target, lvl, redact_credentials(message ? message : ""));
}

// The stack formats a line only above its threshold: set it from what the filter lets through.
GstDebugLevel threshold() {
    if (util::log_enabled("gstreamer", spdlog::level::trace)) return GST_LEVEL_LOG;
    if (util::log_enabled("gstreamer", spdlog::level::debug)) return GST_LEVEL_DEBUG;
    if (util::log_enabled("gstreamer", spdlog::level::info)) return GST_LEVEL_INFO;
    return GST_LEVEL_WARNING;
}

constexpr const char* REQUIRED[] = {"webrtcbin", "nicesrc",    "nicesink", "dtlssrtpenc", "dtlssrtpdec",
                                    "sctpenc",   "sctpdec",    "rtpbin",   "rtph264pay",  "appsrc",
                                    "appsink",   "capsfilter", "queue",    "identity"};

} // namespace

std::string redact_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        auto start = scheme + 3;
        auto end = start;
        std::size_t at = std::string_view::npos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
               text[end] != '\r' && text[end] != '"' && text[end] != '\'' && text[end] != '/' &&
               text[end] != '?') {
            if (text[end] == '@') at = end;
            ++end;
        }
        out.append(text.substr(pos, start - pos));
        if (at != std::string_view::npos) {
            out += "***";
            pos = at;
        } else {
            pos = start;
        }
    }
    out.append(text.substr(pos));
    return out;
}

Result<> init_stack() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            failure =
                std::string("GStreamer initialisation failed: ") + (err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return;
        }
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(forward_gst, nullptr, nullptr);
        if (!std::getenv("GST_DEBUG")) gst_debug_set_default_threshold(threshold());
        g_log_set_default_handler(forward_glib, nullptr);
        for (const char* name : REQUIRED) {
            GstElementFactory* f = gst_element_factory_find(name);
            if (!f) {
                failure = std::string("GStreamer element '") + name + "' is not installed";
                return;
            }
            gst_object_unref(f);
        }
    });
    if (!failure.empty()) return util::fail(failure);
    return {};
}

} // namespace webrtc
