// The chat panel beside the home card: header, partner chips, the conversation and the input line.
#include "gui/chat.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/peer_text.hpp"
#include "util/utf8.hpp"

namespace gui {

std::optional<std::string> chat_text_to_send(std::string_view input) {
    const std::string_view t = util::trim_unicode(input);
    if (t.empty()) return std::nullopt;
    std::size_t at = 0, chars = 0;
    while (at < t.size() && chars < CHAT_MAX_CHARS) {
        char32_t cp = 0;
        std::size_t len = util::utf8_decode_at(t, at, cp);
        if (len == 0) len = 1; // a stray byte is one character; the backend repairs nothing here
        if (at + len > CHAT_MAX_BYTES) break;
        at += len;
        ++chars;
    }
    return std::string(t.substr(0, at));
}

std::string fill_first(std::string_view table_text, std::string_view value) {
    std::string out(table_text);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

void GuiApp::chat_take(const backend::SharedUi& shared, std::uint64_t peer, ChatView& view) {
    if (!shared) return;
    std::lock_guard lk(shared->mu);
    auto it = shared->value.chats.find(peer);
    const backend::ChatLog* log = it == shared->value.chats.end() ? nullptr : &it->second;
    const std::uint64_t added = log ? log->added() : 0;
    if (added < view.next) view = ChatView{};
    if (!log) return;
    const auto& msgs = log->messages();
    for (std::uint64_t n = std::max(view.next, log->first()); n < added; ++n)
        view.lines.push_back(ChatLine{msgs[static_cast<std::size_t>(n - log->first())]});
    view.next = added;
    while (view.lines.size() > backend::CHAT_HISTORY) {
        if (view.lines.front().sized) view.dropped += view.lines.front().h + 12 + 6;
        view.lines.pop_front();
    }
}

std::uint64_t GuiApp::chat_incoming(const backend::SharedUi& shared, std::uint64_t peer) {
    if (!shared) return 0;
    std::lock_guard lk(shared->mu);
    auto it = shared->value.chats.find(peer);
    return it == shared->value.chats.end() ? 0 : it->second.incoming();
}

std::uint32_t GuiApp::chat_unread(const backend::SharedUi& shared, std::uint64_t peer) {
    if (!shared) return 0;
    std::lock_guard lk(shared->mu);
    auto it = shared->value.chats.find(peer);
    return it == shared->value.chats.end() ? 0 : it->second.unread;
}

namespace {

constexpr ImU32 GREEN = IM_COL32(43, 191, 134, 255);
constexpr ImU32 GLYPH = IM_COL32(26, 169, 127, 255);
constexpr ImU32 RED = IM_COL32(224, 59, 59, 255);
constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);
constexpr float BUBBLE_SHARE = 0.82f;

const char* slot(i18n::TextSlot s) {
    return tr(s);
}

ImVec2 text_size(Family family, float size, std::string_view text, float wrap = 0) {
    return font(family, size)->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void centred_text(ImDrawList* p, ImVec2 a, ImVec2 b, Family family, float size, ImU32 colour,
                  std::string_view text) {
    want_glyphs(font(family, size), text);
    const ImVec2 sz = text_size(family, size, text);
    p->AddText(font(family, size), size, ImVec2((a.x + b.x - sz.x) / 2, (a.y + b.y - sz.y) / 2), colour,
               text.data(), text.data() + text.size());
}

// std::string behind a single-line text field.
int grow(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(d->UserData);
        s->resize(static_cast<std::size_t>(d->BufTextLen));
        d->Buf = s->data();
    }
    return 0;
}

// `overlaid`: the text is drawn over the field's as laid out, and the cursor with it.
bool text_field(const char* id, const char* hint, std::string& text, float width, bool overlaid) {
    ImGui::SetNextItemWidth(width);
    const auto field = [&] {
        return ImGui::InputTextWithHint(
            id, hint, text.data(), text.capacity() + 1,
            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize, grow, &text);
    };
    return overlaid ? field() : with_text_cursor(field);
}

// After a send on Enter, no later widget of this frame may see the press.
void consume_enter() {
    ImGuiIO& io = ImGui::GetIO();
    for (ImGuiKey k : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
        const int index = io.KeyMap[k];
        if (index >= 0 && index < IM_ARRAYSIZE(io.KeysDown)) {
            io.KeysDown[index] = false;
            io.KeysDownDuration[index] = -1.0f;
        }
    }
}

// The field Enter just let go of takes the keyboard again at once: a focus request would land a frame
// later, and what the user types in that frame would be lost. Its edit state is set to what the input
// now holds.
void keep_field_active(const std::string& input) {
    const ImGuiID id = ImGui::GetItemID();
    ImGui::SetActiveID(id, ImGui::GetCurrentWindow());
    if (ImGuiInputTextState* st = ImGui::GetInputTextState(id); st && input.empty()) {
        st->ClearText();
        // The scroll of a long line sent would otherwise still shift the hint that shows now.
        st->ScrollX = 0;
    }
}

// The text of a one-line field drawn as laid out, clipped to the field and moved so that the cursor
// stays in view, with the cursor while the field is being edited.
void field_overlay(ImDrawList* p, ImFont* f, float size, ImVec2 lo, ImVec2 hi, const std::string& text) {
    const PeerText& t = lay_out(f, size, text);
    if (t.lines.empty()) return;
    const PeerLine& line = t.lines.front();
    const float w = hi.x - lo.x;
    const ImGuiID id = ImGui::GetItemID();
    const ImGuiInputTextState* st = ImGui::GetActiveID() == id ? ImGui::GetInputTextState(id) : nullptr;
    float x = line.rtl && line.width < w ? lo.x + w - line.width : lo.x;
    std::optional<float> caret;
    if (st) {
        caret = caret_x(line, static_cast<std::size_t>(std::max(0, st->Stb.cursor)));
        if (x + *caret > hi.x - 1) x = hi.x - 1 - *caret;
        if (x + *caret < lo.x) x = lo.x - *caret;
    }
    const float y = (lo.y + hi.y - size) / 2;
    p->PushClipRect(ImVec2(lo.x - 1, lo.y), ImVec2(hi.x + 1, hi.y), true);
    p->AddText(f, size, ImVec2(x, y), pal(10), line.text.data(), line.text.data() + line.text.size());
    p->PopClipRect();
    // The theme's cursor, blinking as the toolkit's own does.
    const bool shown = st && (!ImGui::GetIO().ConfigInputTextCursorBlink || st->CursorAnim <= 0.0f ||
                              std::fmod(st->CursorAnim, 1.20f) <= 0.80f);
    if (caret && shown) draw_text_cursor_at(p, lo, hi, std::floor(x + *caret), y, size);
}

void cross(ImDrawList* p, ImVec2 c, ImU32 colour) {
    p->AddLine(ImVec2(c.x - 4.5f, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y + 4.5f), colour, 1.7f);
    p->AddLine(ImVec2(c.x - 4.5f, c.y + 4.5f), ImVec2(c.x + 4.5f, c.y - 4.5f), colour, 1.7f);
}

} // namespace

bool GuiApp::send_chat(std::uint64_t peer, std::string& input) {
    auto text = chat_text_to_send(input);
    if (!text) return false;
    commands.send(backend::cmd::Chat{peer, std::move(*text)});
    input.clear();
    return true;
}

void GuiApp::chat_window(const std::vector<std::uint64_t>& partners, float x0, float y0, float x1, float y1) {
    if (partners.empty()) return;
    // 1. The partner on display.
    if (!chat_peer || std::find(partners.begin(), partners.end(), *chat_peer) == partners.end())
        chat_peer = partners.front();
    const std::uint64_t peer = *chat_peer;
    ImDrawList* p = ImGui::GetWindowDrawList();

    p->AddRectFilled(ImVec2(x0 + 1, y0), ImVec2(x1, y1), pal(0));
    p->AddLine(ImVec2(x0 + 0.5f, y0), ImVec2(x0 + 0.5f, y1), pal(13), 1.0f);

    // 2. Header.
    draw_chat_glyph(p, x0 + 22, y0 + 23, GLYPH);
    const std::string title = partners.size() == 1
                                  ? fill_first(slot(i18n::TextSlot::chat_with), id_label(peer))
                                  : std::string(slot(i18n::TextSlot::chat_2));
    // An alias may be in any script.
    const std::string& shown_title = peer_line(font(Family::Bold, 14), 14, title);
    want_glyphs(font(Family::Bold, 14), shown_title);
    const ImVec2 tsz = text_size(Family::Bold, 14, shown_title);
    p->AddText(font(Family::Bold, 14), 14, ImVec2(x0 + 40, y0 + 23 - tsz.y / 2), pal(2), shown_title.c_str());
    const ImVec2 close0(x1 - 36, y0 + 10), close1(close0.x + 26, close0.y + 26);
    ImGui::SetCursorScreenPos(close0);
    const bool close_clicked = ImGui::InvisibleButton("##chatclose", ImVec2(26, 26));
    const ImVec2 cc((close0.x + close1.x) / 2, (close0.y + close1.y) / 2);
    if (ImGui::IsItemHovered()) {
        p->AddRectFilled(close0, close1, pal(23), 6);
        cross(p, cc, RED);
        ImGui::SetTooltip("%s", slot(i18n::TextSlot::close_settings));
    } else {
        cross(p, cc, pal(12));
    }
    if (close_clicked) chat_open = false;
    p->AddLine(ImVec2(x0, y0 + 46), ImVec2(x1, y0 + 46), pal(8), 1.0f);

    // 3. Partner chips.
    float top = y0 + 46;
    if (partners.size() >= 2) {
        p->AddRectFilled(ImVec2(x0 + 1, top), ImVec2(x1, top + 34), pal(22));
        float x = x0 + 10;
        for (std::uint64_t q : partners) {
            const std::string label = peer_line(font(Family::Bold, 12), 12, id_label(q));
            const float w = text_size(Family::Bold, 12, label).x + 22;
            if (x + w > x1 - 6) break;
            const ImVec2 a(x, top + 6), b(x + w, top + 28);
            ImGui::SetCursorScreenPos(a);
            const bool clicked =
                ImGui::InvisibleButton(fmt::format("##chatpeer{}", q).c_str(), ImVec2(w, 22));
            const bool shown = q == peer;
            p->AddRectFilled(a, b, shown ? GREEN : ImGui::IsItemHovered() ? pal(23) : pal(11), 11);
            centred_text(p, a, b, Family::Bold, 12, shown ? pal(0) : pal(2), label);
            if (!shown && chat_unread(shared, q) > 0) p->AddCircleFilled(ImVec2(b.x - 3, a.y + 3), 4, RED);
            if (clicked) chat_peer = q;
            x += w + 6;
        }
        top += 34;
        p->AddLine(ImVec2(x0, top), ImVec2(x1, top), pal(8), 1.0f);
    }

    // 4. Read.
    if (shared) {
        std::lock_guard lk(shared->mu);
        if (auto it = shared->value.chats.find(peer); it != shared->value.chats.end()) it->second.unread = 0;
    }

    // 5. Input text.
    std::string input = chat_input.contains(peer) ? chat_input[peer] : std::string();

    // 6. Body.
    const float body_top = top + 6;
    if (x1 - x0 >= 40 && y1 - body_top >= 40) {
        p->AddRectFilled(ImVec2(x0 + 1, body_top), ImVec2(x1, y1), pal(22));
        p->AddLine(ImVec2(x0 + 0.5f, y0), ImVec2(x0 + 0.5f, y1), pal(13), 1.0f);

        // 7. Messages, sticking to the bottom while scrolled to the end.
        const ImVec2 list0(x0 + 12, body_top + 12), list1(x1 - 12, y1 - 64);
        const float list_w = list1.x - list0.x;
        ImGui::SetCursorScreenPos(list0);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        if (ImGui::BeginChild(fmt::format("chatscroll{}", peer).c_str(),
                              ImVec2(list_w, std::max(1.0f, list1.y - list0.y)), false)) {
            const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
            ImDrawList* lp = ImGui::GetWindowDrawList();
            // What the scroll bar leaves of the list, once it shows: own bubbles end at its left.
            const float content_w = ImGui::GetContentRegionAvail().x;
            ChatView& view = chat_views[peer];
            chat_take(shared, peer, view);
            // Lines that left the top while the user reads further up: what was in view stays there.
            if (!at_end && view.dropped > 0)
                ImGui::SetScrollY(std::max(0.0f, ImGui::GetScrollY() - view.dropped));
            view.dropped = 0;
            const ImVec2 origin = ImGui::GetCursorScreenPos(); // the content's top, scrolled
            if (view.lines.empty()) {
                ImGui::Dummy(ImVec2(0, 6));
                const char* none = slot(i18n::TextSlot::no_messages);
                const ImVec2 at = ImGui::GetCursorScreenPos();
                lp->AddText(font(Family::Semibold, 13), 13, at, pal(16), none);
                ImGui::Dummy(text_size(Family::Semibold, 13, none));
            }
            const float wrap = content_w * BUBBLE_SHARE - 20;
            ImFont* bubble_font = font(Family::Semibold, 13.5f);
            // Sizes hold until the width or the atlas changes; a new line is measured once.
            if (view.wrap != wrap || view.fonts != fonts_generation()) {
                for (ChatLine& l : view.lines)
                    l.measured = false;
                view.wrap = wrap;
                view.fonts = fonts_generation();
            }
            // Oldest first, so what is in view stays there while later lines take their places below.
            const auto measure_until = std::chrono::steady_clock::now() + CHAT_MEASURE_BUDGET;
            bool measured_one = false;
            for (ChatLine& l : view.lines) {
                if (l.measured) continue;
                if (measured_one && std::chrono::steady_clock::now() >= measure_until) {
                    frame_within(std::chrono::milliseconds(0));
                    break;
                }
                const ImVec2 sz = lay_out(bubble_font, 13.5f, l.msg.text, wrap).size;
                l.w = sz.x;
                l.h = sz.y;
                l.measured = l.sized = measured_one = true;
            }
            const float view_top = ImGui::GetWindowPos().y, view_bottom = view_top + ImGui::GetWindowHeight();
            float y = 0; // from the content's top
            for (ChatLine& l : view.lines) {
                if (!l.sized) continue; // its place comes with its size
                y += 6;
                const float bw = l.w + 20, bh = l.h + 12;
                const ImVec2 a(l.msg.mine ? origin.x + content_w - bw : origin.x, origin.y + y),
                    b(a.x + bw, a.y + bh);
                y += bh;
                if (b.y < view_top || a.y > view_bottom) continue; // out of view: neither glyphs nor drawing
                // Peer text is laid out, never read as a format.
                lp->AddRectFilled(a, b, l.msg.mine ? GREEN : pal(23), 10);
                draw_peer_text(lp, bubble_font, 13.5f, ImVec2(a.x + 10, a.y + 6), l.msg.mine ? WHITE : pal(2),
                               lay_out(bubble_font, 13.5f, l.msg.text, wrap), l.w);
            }
            if (!view.lines.empty()) ImGui::Dummy(ImVec2(content_w, y));
            // The whole conversation is one area that a press and drag moves, as a hand moves paper.
            const float end_y = ImGui::GetCursorPosY();
            ImGui::SetCursorPos(ImVec2(0, 0));
            ImGui::InvisibleButton("##chatdrag", ImVec2(std::max(content_w, 1.0f), std::max(end_y, 1.0f)));
            const bool dragging = ImGui::IsItemActive();
            if (at_end) ImGui::SetScrollHereY(1.0f);
            if (dragging && ImGui::GetIO().MouseDelta.y != 0)
                ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
        }
        ImGui::EndChild();
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor();

        // 8. Input box.
        const ImVec2 box0(x0 + 12, y1 - 52), box1(x1 - 80, y1 - 12);
        p->AddRectFilled(box0, box1, pal(14), 10);
        p->AddRect(box0, box1, pal(15), 10, 0, 1.5f);
        ImGui::SetCursorScreenPos(ImVec2(box0.x + 12, box0.y + 9));
        ImFont* f = font(Family::Semibold, 14);
        ImGui::PushFont(f);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (22 - f->FontSize) / 2)));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_Text, pal(10));
        ImGui::PushStyleColor(ImGuiCol_TextDisabled, pal(16));
        const std::string field_id = fmt::format("##chatinput{}", peer);
        // The toolkit's field draws characters in reading order, one glyph each: a right-to-left or
        // shaped text is drawn over it as laid out, with its cursor where the reader expects it.
        const bool laid_out = needs_layout(input);
        if (laid_out) {
            ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
            ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, IM_COL32(0, 0, 0, 0));
        }
        const float field_w = box1.x - box0.x - 24;
        const bool entered =
            text_field(field_id.c_str(), slot(i18n::TextSlot::type_message_hint), input, field_w, laid_out);
        if (laid_out) ImGui::PopStyleColor(2);
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar();
        ImGui::PopFont();
        if (laid_out && !entered)
            field_overlay(p, f, 14, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), input);
        want_glyphs(f, input); // typed or pasted in any script
        // 10. Enter sends, and also on a blank line it is the field's: a single-line field loses the
        // focus on Enter, so it gets it back at once, and no other widget sees the press.
        if (entered) {
            send_chat(peer, input);
            consume_enter();
            keep_field_active(input);
            frame_wanted = true; // the sent line shows at once
        }

        // 9. Send button.
        const ImVec2 send0(x1 - 72, y1 - 52), send1(x1 - 12, y1 - 12);
        ImGui::SetCursorScreenPos(send0);
        const bool clicked =
            ImGui::InvisibleButton(fmt::format("##chatsend{}", peer).c_str(), ImVec2(60, 40));
        rounded_gradient(p, send0, send1, 10,
                         ImGui::IsItemHovered() ? IM_COL32(35, 196, 143, 255) : IM_COL32(34, 189, 138, 255),
                         IM_COL32(26, 169, 160, 255));
        centred_text(p, send0, send1, Family::Bold, 13, pal(0), slot(i18n::TextSlot::send_button));

        if (clicked) {
            send_chat(peer, input);
            frame_wanted = true;
        }
    }

    // 11.
    chat_input[peer] = input;
}

} // namespace gui
