// Sends the process's log lines to a file in a temporary folder for one test.
#pragma once

#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace") {
        log::set_filter(filter);
        log::init_daily_file(dir_.path(), "capture");
    }
    ~LogCapture() {
        log::shutdown();
        log::set_filter(log::kDefaultFilter);
    }

    // Everything written so far.
    std::string text() {
        log::flush();
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) all += read_text(entry.path());
        return all;
    }

private:
    TempDir dir_;
};

}  // namespace vrk::test
