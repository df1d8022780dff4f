#include "util/json.hpp"

#include "util/utf8.hpp"

#include <set>
#include <vector>

namespace util::json {

namespace {

// Builds the DOM while enforcing what nlohmann's own parser lets through: duplicate keys and depth.
class StrictSax : public nlohmann::json_sax<Json> {
public:
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = stack_.back();
        if (!f.keys.insert(k).second) return fail_with("duplicate key `" + k + "`");
        f.pending_key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error_.empty()) error_ = std::string(ex.what()) + " (at byte " + std::to_string(pos) + ")";
        return false;
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        Json value;
        std::set<std::string> keys;
        std::string pending_key;
    };

    bool fail_with(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }

    bool open(Json container) {
        if (stack_.size() >= MAX_DEPTH)
            return fail_with("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
        stack_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(f.value));
    }

    bool put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.value.is_object())
            f.value[f.pending_key] = std::move(v);
        else
            f.value.push_back(std::move(v));
        return true;
    }

    std::vector<Frame> stack_;
    Json root_;
    std::string error_;
};

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

// Replaces every invalid UTF-8 sequence with U+FFFD so the text can be written as is.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        if (std::size_t len = utf8_decode_at(s, i, cp)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void write_value(std::string& out, const Json& j) {
    switch (j.type()) {
    case Json::value_t::object: {
        // nlohmann's default object type is a std::map: iteration is already in sorted key order.
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ',';
            first = false;
            append_string(out, it.key());
            out += ':';
            write_value(out, it.value());
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& v : j) {
            if (!first) out += ',';
            first = false;
            write_value(out, v);
        }
        out += ']';
        break;
    }
    case Json::value_t::string: append_string(out, j.get_ref<const std::string&>()); break;
    default: out += j.dump(-1, ' ', false, Json::error_handler_t::replace); break;
    }
}

Result<const Json*> require_object(const Json& obj) {
    if (!obj.is_object()) return fail("expected a JSON object, got " + type_name(obj));
    return &obj;
}

} // namespace

std::string type_name(const Json& v) { return v.type_name(); }

Result<Json> parse_strict(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail("invalid JSON: byte-order mark before the value");
    StrictSax sax;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true,
                             false);
    } catch (const std::exception& ex) {
        return fail(std::string("invalid JSON: ") + ex.what());
    }
    if (!ok) return fail("invalid JSON: " + (sax.error().empty() ? std::string("parse error") : sax.error()));
    return sax.take();
}

std::string write(const Json& j) {
    std::string out;
    write_value(out, j);
    return out;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    append_escaped(out, sanitize_utf8(s));
    out += '"';
}

void append_key(std::string& out, std::string_view key) {
    append_string(out, key);
    out += ':';
}

Result<const Json*> get_field(const Json& obj, std::string_view key) {
    auto o = require_object(obj);
    if (!o) return std::unexpected(o.error());
    auto it = obj.find(key);
    if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
    return &*it;
}

namespace {

Error type_error(std::string_view key, const char* want, const Json& got) {
    return Error("invalid type for `" + std::string(key) + "`: expected " + want + ", got " + type_name(got));
}

template <class T, class Conv>
Result<T> typed(const Json& obj, std::string_view key, Conv conv) {
    auto f = get_field(obj, key);
    if (!f) return std::unexpected(f.error());
    return conv(**f);
}

template <class T, class Conv>
Result<std::optional<T>> optional(const Json& obj, std::string_view key, Conv conv) {
    auto o = require_object(obj);
    if (!o) return std::unexpected(o.error());
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<T>{};
    auto v = conv(*it);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

auto string_conv(std::string_view key) {
    return [key](const Json& v) -> Result<std::string> {
        if (!v.is_string()) return std::unexpected(type_error(key, "a string", v));
        return v.get<std::string>();
    };
}
auto u64_conv(std::string_view key) {
    return [key](const Json& v) -> Result<std::uint64_t> {
        if (!v.is_number_unsigned()) return std::unexpected(type_error(key, "an unsigned 64-bit integer", v));
        return v.get<std::uint64_t>();
    };
}
auto bool_conv(std::string_view key) {
    return [key](const Json& v) -> Result<bool> {
        if (!v.is_boolean()) return std::unexpected(type_error(key, "a boolean", v));
        return v.get<bool>();
    };
}

} // namespace

Result<std::string> get_string(const Json& obj, std::string_view key) {
    return typed<std::string>(obj, key, string_conv(key));
}
Result<std::uint64_t> get_u64(const Json& obj, std::string_view key) {
    return typed<std::uint64_t>(obj, key, u64_conv(key));
}
Result<bool> get_bool(const Json& obj, std::string_view key) { return typed<bool>(obj, key, bool_conv(key)); }

Result<const Json*> get_array(const Json& obj, std::string_view key) {
    auto f = get_field(obj, key);
    if (!f) return f;
    if (!(*f)->is_array()) return std::unexpected(type_error(key, "an array", **f));
    return f;
}

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
    return optional<std::string>(obj, key, string_conv(key));
}
Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key) {
    return optional<std::uint64_t>(obj, key, u64_conv(key));
}

Result<std::string> as_string(const Json& v, std::string_view what) {
    return string_conv(what)(v);
}

} // namespace util::json
