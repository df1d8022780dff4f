#include "protocol/input.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace input {

namespace {

using util::json::Json;

struct VariantSpec {
    std::string_view name;
    std::size_t field_count;
    std::array<std::string_view, 2> fields;
};

// In the variant's order; the reader picks the alternative by position in this table.
constexpr std::array<VariantSpec, 7> SPECS{{
    {"MouseMove", 2, {"x", "y"}},
    {"MouseButton", 2, {"button", "down"}},
    {"Scroll", 1, {"dy", {}}},
    {"Text", 1, {"s", {}}},
    {"KeyNamed", 2, {"name", "down"}},
    {"RunCommand", 2, {"cmd", "console"}},
    {"SwitchMonitor", 1, {"index", {}}},
}};
static_assert(SPECS.size() == std::variant_size_v<InputEvent>);

Result<std::int64_t> integer_in(const Json& v, std::string_view field, std::int64_t lo, std::int64_t hi,
                                std::string_view what) {
    // Fractions and exponents arrive as floats and are refused like any other non-integer.
    if (!v.is_number_integer())
        return util::fail("invalid type for `{}`: expected {}, got {}", field, what,
                          v.is_number_float() ? std::string("a number with a fraction or exponent")
                                              : util::json::type_name(v));
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi))
            return util::fail("`{}` out of range for {}: {}", field, what, u);
        return static_cast<std::int64_t>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return util::fail("`{}` out of range for {}: {}", field, what, i);
    return i;
}

Result<std::int32_t> as_i32(const Json& v, std::string_view field) {
    auto r = integer_in(v, field, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), "a signed 32-bit integer");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::int32_t>(*r);
}

Result<std::uint8_t> as_u8(const Json& v, std::string_view field) {
    auto r = integer_in(v, field, 0, 255, "an unsigned 8-bit integer");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint8_t>(*r);
}

Result<bool> as_bool(const Json& v, std::string_view field) {
    if (!v.is_boolean())
        return util::fail("invalid type for `{}`: expected a boolean, got {}", field,
                          util::json::type_name(v));
    return v.get<bool>();
}

Result<std::string> as_str(const Json& v, std::string_view field) {
    return util::json::as_string(v, field);
}

// Builds the alternative at `index` from its field values, given in declaration order.
Result<InputEvent> build(std::size_t index, const std::array<const Json*, 2>& f) {
    const auto& spec = SPECS[index];
    auto err = [](const util::Error& e) { return std::unexpected(e); };
    switch (index) {
    case 0: {
        auto x = as_i32(*f[0], spec.fields[0]);
        if (!x) return err(x.error());
        auto y = as_i32(*f[1], spec.fields[1]);
        if (!y) return err(y.error());
        return MouseMove{*x, *y};
    }
    case 1: {
        auto b = as_u8(*f[0], spec.fields[0]);
        if (!b) return err(b.error());
        auto d = as_bool(*f[1], spec.fields[1]);
        if (!d) return err(d.error());
        return MouseButton{*b, *d};
    }
    case 2: {
        auto dy = as_i32(*f[0], spec.fields[0]);
        if (!dy) return err(dy.error());
        return Scroll{*dy};
    }
    case 3: {
        auto s = as_str(*f[0], spec.fields[0]);
        if (!s) return err(s.error());
        return Text{std::move(*s)};
    }
    case 4: {
        auto n = as_str(*f[0], spec.fields[0]);
        if (!n) return err(n.error());
        auto d = as_bool(*f[1], spec.fields[1]);
        if (!d) return err(d.error());
        return KeyNamed{std::move(*n), *d};
    }
    case 5: {
        auto c = as_str(*f[0], spec.fields[0]);
        if (!c) return err(c.error());
        auto k = as_bool(*f[1], spec.fields[1]);
        if (!k) return err(k.error());
        return RunCommand{std::move(*c), *k};
    }
    default: {
        auto i = as_i32(*f[0], spec.fields[0]);
        if (!i) return err(i.error());
        return SwitchMonitor{*i};
    }
    }
}

Result<std::size_t> variant_index(const Json& tag) {
    if (!tag.is_string())
        return util::fail("invalid type for `t`: expected a string, got {}", util::json::type_name(tag));
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < SPECS.size(); ++i)
        if (SPECS[i].name == name) return i;
    return util::fail("unknown variant `{}`", name);
}

Result<InputEvent> read_object(const Json& obj) {
    // The strict parser has already refused any member given twice, "t" and the fields included.
    auto tag = obj.find("t");
    if (tag == obj.end()) return util::fail("missing field `t`");
    auto index = variant_index(*tag);
    if (!index) return std::unexpected(index.error());
    const auto& spec = SPECS[*index];
    std::array<const Json*, 2> fields{};
    for (std::size_t i = 0; i < spec.field_count; ++i) {
        auto it = obj.find(spec.fields[i]);
        if (it == obj.end()) return util::fail("missing field `{}`", spec.fields[i]);
        fields[i] = &*it;
    }
    auto ev = build(*index, fields);
    if (ev && std::holds_alternative<Scroll>(*ev))
        if (auto dx = obj.find("dx"); dx != obj.end()) {
            auto v = as_i32(*dx, "dx");
            if (!v) return std::unexpected(v.error());
            std::get<Scroll>(*ev).dx = *v;
        }
    return ev;
}

Result<InputEvent> read_array(const Json& arr) {
    if (arr.empty()) return util::fail("empty array: expected the variant name first");
    auto index = variant_index(arr[0]);
    if (!index) return std::unexpected(index.error());
    const auto& spec = SPECS[*index];
    if (arr.size() - 1 != spec.field_count)
        return util::fail("invalid length {} for {}: expected {} fields", arr.size() - 1, spec.name,
                          spec.field_count);
    std::array<const Json*, 2> fields{};
    for (std::size_t i = 0; i < spec.field_count; ++i)
        fields[i] = &arr[i + 1];
    return build(*index, fields);
}

std::string redacted(std::string_view s) {
    return fmt::format("<{} bytes>", s.size());
}

} // namespace

std::string_view variant_name(const InputEvent& ev) {
    return SPECS[ev.index()].name;
}

CodePoint utf8_at(std::string_view s, std::size_t pos) {
    char32_t cp = 0;
    std::size_t len = util::utf8_decode_at(s, pos, cp);
    if (len == 0) return {0xFFFD, 1, false};
    return {cp, len, true};
}

std::string write_event(const InputEvent& ev) {
    std::string out = "{";
    util::json::append_key(out, "t");
    util::json::append_string(out, variant_name(ev));
    auto field = [&out](std::string_view key) {
        out += ',';
        util::json::append_key(out, key);
    };
    auto boolean = [](bool b) { return b ? "true" : "false"; };
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MouseMove>) {
                field("x");
                out += std::to_string(e.x);
                field("y");
                out += std::to_string(e.y);
            } else if constexpr (std::is_same_v<T, MouseButton>) {
                field("button");
                out += std::to_string(e.button);
                field("down");
                out += boolean(e.down);
            } else if constexpr (std::is_same_v<T, Scroll>) {
                field("dy");
                out += std::to_string(e.dy);
                if (e.dx != 0) {
                    field("dx");
                    out += std::to_string(e.dx);
                }
            } else if constexpr (std::is_same_v<T, Text>) {
                field("s");
                util::json::append_string(out, e.s);
            } else if constexpr (std::is_same_v<T, KeyNamed>) {
                field("name");
                util::json::append_string(out, e.name);
                field("down");
                out += boolean(e.down);
            } else if constexpr (std::is_same_v<T, RunCommand>) {
                field("cmd");
                util::json::append_string(out, e.cmd);
                field("console");
                out += boolean(e.console);
            } else {
                field("index");
                out += std::to_string(e.index);
            }
        },
        ev);
    out += '}';
    return out;
}

Result<InputEvent> read_event(std::string_view bytes) {
    auto parsed = util::json::parse_strict(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& j = *parsed;
    if (j.is_object()) return read_object(j);
    if (j.is_array()) return read_array(j);
    return util::fail("expected an input event object or array, got {}", util::json::type_name(j));
}

std::string debug_form(const InputEvent& ev) {
    std::string out(variant_name(ev));
    out += " { ";
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MouseMove>) {
                out += fmt::format("x: {}, y: {}", e.x, e.y);
            } else if constexpr (std::is_same_v<T, MouseButton>) {
                out += fmt::format("button: {}, down: {}", e.button, e.down);
            } else if constexpr (std::is_same_v<T, Scroll>) {
                out += fmt::format("dy: {}", e.dy);
                if (e.dx != 0) out += fmt::format(", dx: {}", e.dx);
            } else if constexpr (std::is_same_v<T, Text>) {
                out += "s: " + redacted(e.s);
            } else if constexpr (std::is_same_v<T, KeyNamed>) {
                out += "name: ";
                out += util::quote_for_log(e.name);
                out += fmt::format(", down: {}", e.down);
            } else if constexpr (std::is_same_v<T, RunCommand>) {
                out += fmt::format("cmd: {}, console: {}", redacted(e.cmd), e.console);
            } else {
                out += fmt::format("index: {}", e.index);
            }
        },
        ev);
    out += " }";
    return out;
}

} // namespace input
