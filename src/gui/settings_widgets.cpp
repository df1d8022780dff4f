#include "gui/settings_widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <imgui_internal.h>

#include "foundation/i18n.hpp"
#include "gui/painters.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace {

constexpr float ROW = 46;

void separator(ImDrawList* p, float left, float right, float y) {
    p->AddLine(ImVec2(left, y + ROW), ImVec2(right, y + ROW), pal(1), 1.0f);
}

void row_label(ImDrawList* p, float left, float y, std::string_view label) {
    draw_text(p, Family::Semibold, 14, ImVec2(left, y + 14), Anchor::LeftTop, pal(2), label);
}

// Bytes of the character at s[i]; a byte that starts no valid sequence counts as one character.
std::size_t char_len(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    const std::size_t n = util::utf8_decode_at(s, i, cp);
    return n == 0 ? 1 : n;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += char_len(s, i))
        ++n;
    return n;
}

struct FieldData {
    std::string* value;
    std::size_t max_chars;
};

int field_callback(ImGuiInputTextCallbackData* d) {
    auto* fd = static_cast<FieldData*>(d->UserData);
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        fd->value->resize(static_cast<std::size_t>(d->BufTextLen));
        d->Buf = fd->value->data();
        return 0;
    }
    if (d->EventFlag == ImGuiInputTextFlags_CallbackEdit && fd->max_chars > 0) {
        const std::string_view text(d->Buf, static_cast<std::size_t>(d->BufTextLen));
        const std::size_t total = count_chars(text);
        if (total <= fd->max_chars) return 0;
        // What was just typed or pasted ends at the cursor: the excess goes from there backwards.
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < text.size(); i += char_len(text, i))
            starts.push_back(i);
        const std::size_t excess = total - fd->max_chars;
        std::size_t cursor_char =
            static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(),
                                                      static_cast<std::size_t>(std::max(d->CursorPos, 0))) -
                                     starts.begin());
        if (cursor_char < excess) cursor_char = total;
        const std::size_t from = starts[cursor_char - excess];
        const std::size_t to = cursor_char < starts.size() ? starts[cursor_char] : text.size();
        d->DeleteChars(static_cast<int>(from), static_cast<int>(to - from));
    }
    return 0;
}

constexpr int COMBO_COLOURS = 14, COMBO_VARS = 6;

void push_combo_style() {
    ImGui::PushFont(font(Family::Semibold, 14));
    const std::pair<ImGuiCol, ImU32> colours[COMBO_COLOURS] = {
        {ImGuiCol_Text, pal(2)},          {ImGuiCol_FrameBg, pal(14)},      {ImGuiCol_FrameBgHovered, pal(5)},
        {ImGuiCol_FrameBgActive, pal(5)}, {ImGuiCol_Border, pal(15)},       {ImGuiCol_BorderShadow, 0},
        {ImGuiCol_Button, pal(23)},       {ImGuiCol_ButtonHovered, pal(5)}, {ImGuiCol_ButtonActive, pal(5)},
        {ImGuiCol_PopupBg, pal(0)},       {ImGuiCol_Header, pal(11)},       {ImGuiCol_HeaderHovered, pal(5)},
        {ImGuiCol_HeaderActive, pal(11)}, {ImGuiCol_ScrollbarGrab, pal(8)},
    };
    for (const auto& [which, colour] : colours)
        ImGui::PushStyleColor(which, colour);
    // 14 + 2 x 8 = the box's 30 points.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
}

void pop_combo_style() {
    ImGui::PopStyleVar(COMBO_VARS);
    ImGui::PopStyleColor(COMBO_COLOURS);
    ImGui::PopFont();
}

} // namespace

bool begin_combo(const char* id, const char* shown, ImVec2 at, float width) {
    push_combo_style();
    ImGui::SetCursorScreenPos(at);
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, shown);
    if (!open) pop_combo_style();
    return open;
}

void end_combo() {
    ImGui::EndCombo();
    pop_combo_style();
}

std::int32_t trunc_i32(float v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(static_cast<double>(v));
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

ImVec2 text_size(Family family, float size, std::string_view text) {
    ImFont* f = font(family, size);
    return f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

ImVec2 draw_text(ImDrawList* p, Family family, float size, ImVec2 at, Anchor anchor, ImU32 colour,
                 std::string_view text) {
    want_glyphs(font(family, size), text);
    const ImVec2 sz = text_size(family, size, text);
    ImVec2 pos = at;
    switch (anchor) {
    case Anchor::LeftTop:
        break;
    case Anchor::LeftCenter:
        pos.y -= sz.y / 2;
        break;
    case Anchor::Center:
        pos = ImVec2(at.x - sz.x / 2, at.y - sz.y / 2);
        break;
    case Anchor::CenterTop:
        pos.x -= sz.x / 2;
        break;
    case Anchor::RightCenter:
        pos = ImVec2(at.x - sz.x, at.y - sz.y / 2);
        break;
    }
    p->AddText(font(family, size), size, pos, colour, text.data(), text.data() + text.size());
    return sz;
}

Hit hit_area(std::string_view salt, std::initializer_list<int> ids, ImVec2 min, ImVec2 size) {
    const ImVec2 restore = ImGui::GetCursorScreenPos();
    ImGui::PushID(salt.data(), salt.data() + salt.size());
    for (int id : ids)
        ImGui::PushID(id);
    ImGui::SetCursorScreenPos(min);
    Hit h;
    h.clicked = ImGui::InvisibleButton("##hit", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    h.hovered = ImGui::IsItemHovered();
    h.active = ImGui::IsItemActive();
    h.pressed = h.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ImGui::PopID();
    ImGui::PopID();
    ImGui::SetCursorScreenPos(restore);
    return h;
}

void begin_layer(const char* id, ImVec2 min, ImVec2 max, ImGuiWindowFlags extra) {
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(ImVec2(max.x - min.x, max.y - min.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | extra);
    ImGui::PopStyleVar(2);
    // Over its opener also where a click on the opener brought that to the front.
    if (ImGui::IsWindowAppearing()) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

ImU32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return IM_COL32(r, g, b, a);
}

ImU32 mix_half(Rgba a, Rgba b) {
    return IM_COL32((a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2, 255);
}

std::string_view keep_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < max_chars) {
        i += char_len(text, i);
        ++n;
    }
    return text.substr(0, i);
}

bool text_field(const char* id, std::string& value, const char* hint, ImVec2 min, ImVec2 size,
                const FieldStyle& style) {
    if (style.max_chars > 0 && count_chars(value) > style.max_chars)
        value = std::string(keep_chars(value, style.max_chars));
    const ImVec2 restore = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(min);
    ImFont* f = font(style.family, style.font_size);
    ImGui::PushFont(f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, style.colour);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, style.hint_colour);
    // A single-line field is as high as its font plus twice the padding: the padding gives it the
    // asked height, with the text in its middle.
    const float pad_y = style.rows > 0 ? 0.0f : std::max(0.0f, (size.y - f->FontSize) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.pad_x, pad_y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    FieldData fd{&value, style.max_chars};
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    if (style.password) flags |= ImGuiInputTextFlags_Password;
    bool entered = false;
    if (style.rows > 0) {
        with_text_cursor([&] {
            return ImGui::InputTextEx(id, hint, value.data(), static_cast<int>(value.capacity() + 1), size,
                                      flags | ImGuiInputTextFlags_Multiline, field_callback, &fd);
        });
    } else {
        ImGui::SetNextItemWidth(size.x);
        entered = with_text_cursor([&] {
            return ImGui::InputTextWithHint(id, hint, value.data(), value.capacity() + 1,
                                            flags | ImGuiInputTextFlags_EnterReturnsTrue, field_callback,
                                            &fd);
        });
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(restore);
    if (!style.password) want_glyphs(f, value); // typed or pasted in any script
    return entered;
}

std::string heading_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto put = [&out](char32_t cp) {
        char buf[4];
        std::size_t n = 0;
        if (cp < 0x80) {
            buf[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.append(buf, n);
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = util::utf8_decode_at(text, i, cp);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        i += n;
        if (cp >= U'a' && cp <= U'z') {
            put(cp - 0x20);
        } else if (cp == 0xDF) {
            out += "SS";
        } else if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) {
            put(cp - 0x20);
        } else if (cp == 0xFF) {
            put(0x178);
        } else if (cp == 0x131) {
            put(U'I');
        } else if (cp == 0x17F) {
            put(U'S');
        } else if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) {
            put(cp & ~char32_t{1});
        } else if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
            put(cp % 2 == 0 ? cp - 1 : cp);
        } else {
            put(cp);
        }
    }
    return out;
}

void toggle_row(ImDrawList* p, float left, float right, float& y, std::string_view label, bool& value) {
    row_label(p, left, y, label);
    const ImVec2 a(right - 42, y + 11);
    if (hit_area("tg", {trunc_i32(right - 42), trunc_i32(y + 11)}, a, ImVec2(42, 24)).clicked) value = !value;
    p->AddRectFilled(a, ImVec2(a.x + 42, a.y + 24), value ? packed(SWITCH_ON) : pal(8), 12);
    const float kx = value ? right - 12 : right - 30;
    p->AddCircleFilled(ImVec2(kx, y + 24), 9, IM_COL32(0, 0, 0, 45));
    p->AddCircleFilled(ImVec2(kx, y + 23), 9, IM_COL32(252, 252, 252, 255));
    separator(p, left, right, y);
    y += ROW;
}

void seg_field(ImDrawList* p, float left, float right, float& y, std::string_view label, std::string& value,
               const std::vector<SegOption>& options) {
    if (!label.empty()) {
        draw_text(p, Family::Semibold, 14, ImVec2(left, y), Anchor::LeftTop, pal(2), label);
        y += 26;
    }
    p->AddRectFilled(ImVec2(left, y), ImVec2(right, y + 34), pal(23), 9);
    if (!options.empty()) {
        const float w = (right - left - 6) / static_cast<float>(options.size());
        std::string picked;
        bool clicked = false;
        for (std::size_t i = 0; i < options.size(); ++i) {
            const float sx = left + 3 + static_cast<float>(i) * w;
            const bool selected = options[i].first == value;
            if (hit_area("seg", {trunc_i32(y), static_cast<int>(i)}, ImVec2(sx, y + 3), ImVec2(w, 28))
                    .clicked) {
                picked = options[i].first;
                clicked = true;
            }
            if (selected) p->AddRectFilled(ImVec2(sx + 1, y + 4), ImVec2(sx + w - 1, y + 30), pal(0), 7);
            draw_text(p, Family::Bold, 13, ImVec2(sx + w / 2, y + 17), Anchor::Center,
                      selected ? packed(ACCENT_TEXT) : pal(12), options[i].second);
        }
        if (clicked) value = picked;
    }
    y += 50;
}

void device_field(ImDrawList* p, float left, float right, float& y, std::string_view label, const char* salt,
                  std::string& value, const std::vector<platform::pulse::Device>& devices) {
    row_label(p, left, y, label);
    const char* system_default = tr(i18n::TextSlot::system_default);
    std::string shown = value.empty() ? std::string(system_default) : value;
    for (const auto& d : devices)
        if (!value.empty() && d.name == value && !d.description.empty()) shown = d.description;
    // The sound server names devices in the desktop's language.
    want_glyphs(ImGui::GetFont(), shown);
    for (const auto& d : devices)
        want_glyphs(ImGui::GetFont(), d.description.empty() ? d.name : d.description);

    const ImVec2 restore = ImGui::GetCursorScreenPos();
    ImGui::PushID(salt);
    if (begin_combo("##combo", shown.c_str(), ImVec2(right - 220, y + 8), 220)) {
        if (ImGui::Selectable(system_default, value.empty()) && !value.empty()) value.clear();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& d = devices[i];
            const std::string& text = d.description.empty() ? d.name : d.description;
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(text.c_str(), d.name == value) && d.name != value) value = d.name;
            ImGui::PopID();
        }
        end_combo();
    }
    ImGui::PopID();
    ImGui::SetCursorScreenPos(restore);
    separator(p, left, right, y);
    y += ROW;
}

bool button_field(ImDrawList* p, float left, float right, float& y, std::string_view label,
                  std::string_view button) {
    row_label(p, left, y, label);
    const ImVec2 a(right - 140, y + 8);
    const Hit h = hit_area("sbtn", {trunc_i32(right - 140), trunc_i32(y)}, a, ImVec2(140, 30));
    p->AddRectFilled(a, ImVec2(a.x + 140, a.y + 30), h.hovered ? pal(11) : pal(23), 8);
    draw_text(p, Family::Bold, 13, ImVec2(a.x + 70, a.y + 15), Anchor::Center, packed(ACCENT_TEXT), button);
    separator(p, left, right, y);
    y += ROW;
    return h.clicked;
}

} // namespace gui
