// One table of clipboard cases that every clipboard backend's tests run: what
// a program puts on the clipboard, what the read-and-empty answers, and what
// the clipboard holds afterwards.
//
// A backend's test gives a driver with three calls:
//
//     struct Driver {
//         // Puts `c.content` on the clipboard: as text, or as an image alone
//         // (image/png, no text offered) when `c.image`.
//         void put(const ClipboardCase& c);
//         // The read-and-empty (GET /clipboard, or get_and_clear_clipboard):
//         // the text answered, or absent for the clipboard error.
//         std::optional<std::string> answer();
//         // What the clipboard holds now of the case's kind (its text, or its
//         // image when `c.image`): "" when it holds none.
//         std::string held(const ClipboardCase& c);
//     };
//
// and calls run_clipboard_cases(driver).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/clipboard_text.hpp"

namespace vrk::test {

struct ClipboardCase {
    const char* name;
    std::string content;
    bool image = false;
    std::optional<std::string> answer;  // absent: the clipboard error
    bool emptied = true;                // holds "" afterwards; else still `content`
};

inline std::vector<ClipboardCase> clipboard_cases() {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not-text";
    const std::string largest(sys::kClipboardMostText, 'w');
    const std::string spaced = "  fa\xC3\xA7" "ade \xE2\x98\x83 \xF0\x9D\x84\x9E ";  // "  façade ☃ 𝄞 "
    return {
        {"a text with spaces and non-ASCII letters comes back unchanged", spaced, false, spaced, true},
        {"an agent token", "::bbl::oojhn::t0k3n", false, "::bbl::oojhn::t0k3n", true},
        {"white space only is no text but is emptied", " \n\t ", false, std::nullopt, true},
        {"the empty text", "", false, std::nullopt, true},
        {"an image alone is no text and stays", png, true, std::nullopt, false},
        {"the longest text read", largest, false, largest, true},
        {"a text over the bound stays", largest + "!", false, std::nullopt, false},
        {"a text escaping takes over the bound stays", std::string(1u << 20, '\x01'), false, std::nullopt, false},
    };
}

// Runs every case, or those `taken` takes (a backend whose test program
// cannot stand in for an owner in some case says so where it calls this).
template <class Driver, class Taken = bool (*)(const ClipboardCase&)>
void run_clipboard_cases(Driver& driver, Taken taken = [](const ClipboardCase&) { return true; }) {
    for (const ClipboardCase& c : clipboard_cases()) {
        if (!taken(c)) continue;
        SCOPED_TRACE(c.name);
        driver.put(c);
        const std::optional<std::string> answer = driver.answer();
        EXPECT_EQ(answer.has_value(), c.answer.has_value());
        if (answer && c.answer) {
            EXPECT_TRUE(*answer == *c.answer) << "the text changed";
        }
        const std::string held = driver.held(c);
        if (c.emptied) {
            EXPECT_TRUE(held.empty()) << "the clipboard was not emptied";
        } else {
            EXPECT_TRUE(held == c.content) << "the clipboard did not stay as it was";
        }
    }
}

}  // namespace vrk::test
