/*
 * Shows an entry box by running zenity as a child and turns its exit status and output into an
 * optional text. ask_text checks for a display first, so no child is started without one.
 */
#include "sys/prompt.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "sys/child_process_async.hpp"

namespace vrk::sys {

namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> zenity_arguments(const PromptBox& box) {
    // Joined with "=", a title or message that starts with dashes stays the value of its option.
    std::vector<std::string> args{"--entry", "--title=" + box.title, "--text=" + box.message, "--entry-text="};
    if (box.hidden) args.emplace_back("--hide-text");
    return args;
}

boost::asio::awaitable<std::optional<std::string>> ask_text(PromptBox box) {
    if (!has_display()) co_return std::nullopt;
    auto args = zenity_arguments(box);
    auto ended = co_await run_child_output_async("zenity", std::move(args), {});
    if (!ended) co_return std::nullopt;
    const int status = ended->status;
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return std::nullopt;
    std::string text = std::move(ended->output);
    // Only one line break goes; an empty entry remains an empty text, distinct from nothing.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    co_return text;
}

}  // namespace vrk::sys
