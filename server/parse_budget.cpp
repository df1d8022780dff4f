#include "parse_budget.hpp"

namespace rendezvous {

bool within_parse_budget(std::string_view text) {
    std::size_t depth = 0, values = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
            continue;
        }
        switch (ch) {
        case '"':
            in_string = true;
            break;
        case '{':
        case '[':
            if (++depth > MAX_PARSE_DEPTH) return false;
            [[fallthrough]];
        case ',':
        case ':':
            if (++values > MAX_PARSE_VALUES) return false;
            break;
        case '}':
        case ']':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace rendezvous
