// The proxy credential boxes through a recording zenity stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/built_paths.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "sys/prompt.hpp"

namespace vrk::sys {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string before the change, because a later setenv or
        // unsetenv may invalidate the pointer from getenv. A variable that was not set leaves old_
        // empty, so the destructor unsets it instead of setting it to "".
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Just the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

class PromptTest : public ::testing::Test {
protected:
    // A journal that does not exist gives "", since nothing can be read from the unopened stream.
    // The test without display or zenity relies on that.
    std::string journal_text() const {
        std::ifstream in(dir_.path() / "journal");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void answers(const std::string& lines) const { std::ofstream(dir_.path() / "answers") << lines; }
    std::optional<std::string> ask(PromptBox box) { return test::run_awaitable(ask_text(std::move(box))); }

    // Must stay the first member: journal_ and answers_ build their paths from it, and reverse
    // destruction restores the environment before the folder goes.
    test::TempDir dir_;
    ScopedEnv path_{"PATH", std::string(VRK_ZENITY_STANDIN_DIR) + ":" + std::getenv("PATH")};
    ScopedEnv display_{"DISPLAY", ":99"};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv journal_{"VRK_ZENITY_JOURNAL", (dir_.path() / "journal").string()};
    ScopedEnv answers_{"VRK_ZENITY_ANSWERS", (dir_.path() / "answers").string()};
};

TEST_F(PromptTest, AnswersWhatWasTypedAndPassesNoAnswerInArguments) {
    answers("u\nsecret pass\n");
    EXPECT_EQ(ask({"Proxy", "Proxy username", false}), "u");
    EXPECT_EQ(ask({"Proxy", "Proxy password", true}), "secret pass");
    const std::string journal = journal_text();
    std::istringstream lines(journal);
    std::string user_box, password_box, more;
    std::getline(lines, user_box);
    std::getline(lines, password_box);
    // A third line would mean a third box, so this failed read fixes the count at one line per
    // question.
    EXPECT_FALSE(std::getline(lines, more));
    EXPECT_EQ(nlohmann::json::parse(user_box),
              nlohmann::json({"--entry", "--title=Proxy", "--text=Proxy username", "--entry-text="}));
    EXPECT_EQ(nlohmann::json::parse(password_box),
              nlohmann::json({"--entry", "--title=Proxy", "--text=Proxy password", "--entry-text=", "--hide-text"}));
    EXPECT_EQ(journal.find("secret"), std::string::npos);
}

TEST_F(PromptTest, CancelAndEmptyAnswerDiffer) {
    // The first line cancels the first box. The second line is empty, which is an answer of no
    // characters, so the second call gives "" and not nullopt.
    answers("<cancel>\n\n");
    EXPECT_EQ(ask({"Proxy", "Proxy username", false}), std::nullopt);
    EXPECT_EQ(ask({"Proxy", "Proxy username", false}), "");
}

TEST_F(PromptTest, NoDisplayOrNoZenityIsCancelled) {
    // Answers are waiting for both calls, so a nullopt below cannot come from an empty script.
    answers("u\nu\n");
    {
        ScopedEnv no_display("DISPLAY", std::nullopt);
        EXPECT_EQ(ask({"Proxy", "Proxy username", false}), std::nullopt);
    }
    {
        // DISPLAY is back to ":99" here, so PATH is the one thing changed: it names just the temp
        // folder, which holds no zenity.
        ScopedEnv no_zenity("PATH", dir_.path().string());
        EXPECT_EQ(ask({"Proxy", "Proxy username", false}), std::nullopt);
    }
    EXPECT_EQ(journal_text(), "");
}

}  // namespace
}  // namespace vrk::sys
