#include "protocol/input.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace input;

namespace {

std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

} // namespace

TEST(InputEventWriter, ExactBytesForEveryVariant) {
    struct Case {
        InputEvent ev;
        std::string json;
    };
    const std::vector<Case> cases = {
        {MouseMove{-5, 65535}, R"({"t":"MouseMove","x":-5,"y":65535})"},
        {MouseMove{-2147483647 - 1, 2147483647}, R"({"t":"MouseMove","x":-2147483648,"y":2147483647})"},
        {MouseButton{255, true}, R"({"t":"MouseButton","button":255,"down":true})"},
        {Scroll{-3}, R"({"t":"Scroll","dy":-3})"},
        {Scroll{0, 2}, R"({"t":"Scroll","dy":0,"dx":2})"}, // the horizontal wheel, unknown to older peers
        {Scroll{1, -1}, R"({"t":"Scroll","dy":1,"dx":-1})"},
        {Text{"\"\\\t\x01"}, R"({"t":"Text","s":"\"\\\t\u0001"})"},
        {Text{"é中😀"}, "{\"t\":\"Text\",\"s\":\"é中😀\"}"},
        {KeyNamed{"Enter", false}, R"({"t":"KeyNamed","name":"Enter","down":false})"},
        {RunCommand{"ls -l /tmp\n", true}, R"({"t":"RunCommand","cmd":"ls -l /tmp\n","console":true})"},
        {SwitchMonitor{-1}, R"({"t":"SwitchMonitor","index":-1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_event(c.ev), c.json);
        auto back = read_event(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().message();
        EXPECT_EQ(*back, c.ev) << c.json;
    }
}

TEST(InputEventReader, AcceptsWhatTheRulesAllow) {
    struct Case {
        std::string json;
        InputEvent want;
    };
    const std::vector<Case> cases = {
        {R"({"t":"Scroll","dy":2,"x":1})", Scroll{2}},
        {R"({"dy":2,"t":"Scroll"})", Scroll{2}},
        {R"({"t":"Scroll","dy":2,"s":"other variant's field","index":[1,{"a":null}]})", Scroll{2}},
        {R"({"t":"MouseButton","button":3,"down":false})", MouseButton{3, false}},
        {"{\"t\":\"Scroll\",\"dy\":2}\n", Scroll{2}},
        {"{\"t\":\"Scroll\",\"dy\":2} \t\r\n", Scroll{2}},
        {R"(["Text","hi"])", Text{"hi"}},
        {R"(["MouseMove",1,-2])", MouseMove{1, -2}},
        {R"({"t":"MouseMove","x":-2147483648,"y":-0})", MouseMove{-2147483647 - 1, 0}},
        {R"({"t":"Text","s":"\u00e9\ud83d\ude00\n"})", Text{"é😀\n"}},
        {R"({"t":"KeyNamed","name":"enter","down":true})", KeyNamed{"enter", true}},
        {R"({"t":"SwitchMonitor","index":2147483647})", SwitchMonitor{2147483647}},
        // The system-wide reader's limit: 127 levels, the outer object included.
        {R"({"t":"Scroll","dy":1,"deep":)" + nested(126) + "}", Scroll{1}},
    };
    for (const auto& c : cases) {
        auto r = read_event(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.json;
    }
}

TEST(InputEventReader, RejectsMalformedAndUnknownEvents) {
    const std::vector<std::string> cases = {
        R"({"t":"scroll","dy":1})",                   // variant names are case-sensitive
        R"({"t":"Wheel","dy":1})",                    // unknown variant
        R"({"dy":1})",                                // no tag
        R"({"t":1,"dy":1})",                          // tag not a string
        R"({"t":"Scroll","t":"Scroll","dy":1})",      // tag twice
        R"({"t":"Scroll","dy":1,"dy":2})",            // field twice
        R"({"t":"Scroll","dy":1,"dx":0.5})",          // the horizontal notches are integers too
        R"({"t":"Scroll","dx":1})",                   // and come only beside dy
        R"({"t":"MouseMove","x":1})",                 // field missing
        R"({"t":"MouseMove","x":1.0,"y":0})",         // fraction
        R"({"t":"MouseMove","x":1e2,"y":0})",         // exponent
        R"({"t":"MouseMove","x":2147483648,"y":0})",  // above i32
        R"({"t":"MouseMove","x":-2147483649,"y":0})", // below i32
        R"({"t":"MouseMove","x":18446744073709551616,"y":0})",
        R"({"t":"MouseMove","x":null,"y":0})",
        R"({"t":"MouseMove","x":"1","y":0})",
        R"({"t":"MouseButton","button":256,"down":true})",
        R"({"t":"MouseButton","button":-1,"down":true})",
        R"({"t":"MouseButton","button":0,"down":1})", // booleans are strict
        R"({"t":"KeyNamed","name":1,"down":true})",
        R"({"t":"RunCommand","cmd":"x","console":"true"})",
        R"({"t":"Scroll","dy":1}x)",  // trailing letter
        R"({"t":"Scroll","dy":1}{})", // two values
        R"(["MouseMove",1])",         // too few fields
        R"(["Scroll",1,2])",          // too many fields
        R"([])",
        R"([1,2])",
        R"("Scroll")",
        R"({"t":"Text","s":"\ud800"})",    // lone surrogate
        "{\"t\":\"Text\",\"s\":\"\xff\"}", // invalid UTF-8
        R"({"t":"Scroll","dy":1,"deep":)" + nested(127) + "}",
        "",
    };
    for (const auto& json : cases)
        EXPECT_FALSE(read_event(json)) << json;
}

TEST(InputEventDebugForm, PlainFieldsAndRedactedTexts) {
    EXPECT_EQ(debug_form(MouseMove{10, 20}), "MouseMove { x: 10, y: 20 }");
    EXPECT_EQ(debug_form(MouseButton{2, true}), "MouseButton { button: 2, down: true }");
    EXPECT_EQ(debug_form(Scroll{-1}), "Scroll { dy: -1 }");
    EXPECT_EQ(debug_form(Scroll{0, 3}), "Scroll { dy: 0, dx: 3 }");
    EXPECT_EQ(debug_form(KeyNamed{"a\"b\\\n", false}), R"(KeyNamed { name: "a\"b\\\n", down: false })");
    EXPECT_EQ(debug_form(SwitchMonitor{1}), "SwitchMonitor { index: 1 }");
    // Typed text may be a password, a command line may carry secrets: the log sees only their size.
    EXPECT_EQ(debug_form(Text{"hunter\"2"}), "Text { s: <8 bytes> }");
    EXPECT_EQ(debug_form(RunCommand{"curl -u me:secret x", false}),
              "RunCommand { cmd: <19 bytes>, console: false }");
}
