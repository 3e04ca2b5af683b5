/*
 * Checks reading and emptying the clipboard through a backend that can be swapped.
 * set_clipboard_backend installs a backend for the whole process and returns the earlier one,
 * which the tests put back when they finish. The fixture installs a fake kept in memory, whose
 * content and refusals a test sets directly; the other tests run with no backend at all and with a
 * clipboard kept in a file, the latter through a shared set of cases.
 */
#include "sys/clipboard.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/clipboard_cases.hpp"
#include "support/temp_dir.hpp"

using namespace vrk::sys;
using vrk::VRKError;

namespace {

class FakeClipboard : public ClipboardBackend {
public:
    // No value stands for a clipboard that cannot be read, which is different from an empty text.
    std::optional<std::string> content;
    bool can_set = true;
    int sets = 0;

    std::optional<std::string> read_text() override { return content; }
    bool set_text(std::string_view text) override {
        // Counted before the refusal, so sets tells the attempts and not the successes.
        ++sets;
        if (!can_set) return false;
        content = std::string(text);
        return true;
    }
};

class SystemHelpersClipboard : public ::testing::Test {
protected:
    void SetUp() override { previous_ = set_clipboard_backend(fake_); }
    void TearDown() override { set_clipboard_backend(previous_); }
    std::shared_ptr<FakeClipboard> fake_ = std::make_shared<FakeClipboard>();
    std::shared_ptr<ClipboardBackend> previous_;
};

}  // namespace

TEST_F(SystemHelpersClipboard, ReadAndEmptyTable) {
    // Text is answered untrimmed and then emptied. White space alone is emptied too but answers as
    // cancelled, whereas content that cannot be read as text must be left as it was.
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> answer;  // absent: PinEntryCancelled
        std::optional<std::string> after;
    } cases[] = {
        {"  code word  ", "  code word  ", ""},
        {"::bbl::oojhn::token", "::bbl::oojhn::token", ""},
        {"\n", std::nullopt, ""},
        {"", std::nullopt, ""},
        {" \t\u3000 ", std::nullopt, ""},        // Unicode white space only
        {std::nullopt, std::nullopt, std::nullopt},  // cannot be opened: untouched
        {std::string("\xff\xfe"), std::nullopt, std::string("\xff\xfe")},  // not text: untouched
    };
    for (const auto& c : cases) {
        fake_->content = c.content;
        const auto r = get_and_clear_clipboard();
        if (c.answer) {
            ASSERT_TRUE(r) << *c.answer;
            EXPECT_EQ(r.value(), *c.answer);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), VRKError::PinEntryCancelled);
        }
        EXPECT_EQ(fake_->content, c.after);
    }
}

TEST_F(SystemHelpersClipboard, AClipboardThatCannotBeEmptiedStillAnswers) {
    fake_->content = "word";
    fake_->can_set = false;
    const auto r = get_and_clear_clipboard();
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "word");
    // One attempt and no retry: the word already read is still returned when emptying fails.
    EXPECT_EQ(fake_->sets, 1);
}

TEST_F(SystemHelpersClipboard, ClearSetsTheEmptyText) {
    fake_->content = "secret";
    clear_clipboard();
    EXPECT_EQ(fake_->content, std::optional<std::string>(""));
}

TEST(SystemHelpersNoClipboard, WithoutABackendNothingIsThere) {
    const auto previous = set_clipboard_backend(nullptr);
    const auto r = get_and_clear_clipboard();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VRKError::PinEntryCancelled);
    clear_clipboard();  // nothing to empty, no failure
    set_clipboard_backend(previous);
}

namespace {

// The file clipboard (VRK_CLIPBOARD_FILE) through the read-and-empty.
struct FileClipboardDriver {
    std::filesystem::path file;
    void put(const vrk::test::ClipboardCase& c) { vrk::test::write_text(file, c.content); }
    std::optional<std::string> answer() {
        auto r = get_and_clear_clipboard();
        if (!r) return std::nullopt;
        return r.value();
    }
    // Reads the file itself, since asking through the clipboard would empty it.
    std::string held(const vrk::test::ClipboardCase&) { return vrk::test::read_text(file); }
};

}  // namespace

TEST(FileClipboard, TheClipboardCases) {
    const vrk::test::TempDir folder;
    FileClipboardDriver driver{folder.path() / "clipboard"};
    const auto previous = set_clipboard_backend(file_clipboard(driver.file));
    vrk::test::run_clipboard_cases(driver);
    set_clipboard_backend(previous);
}
