// The fixture of the PIN dialog roads of the card routes: an application of
// kind Windows against the card-access simulator, whose scenario (readers,
// replies, the dialog's answer) the test writes; the simulator's calls since
// the test's mark.
//
//     class MyDialog : public SimDialogTest {
//     protected:
//         static void SetUpTestSuite() { start(scenario_for(json::object())); }
//         static void TearDownTestSuite() { stop(); }
//     };
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/dialog_app.hpp"
#include "support/sim_process.hpp"
#include "support/suite_start.hpp"

namespace vrk::test::dialogs {

// The simulator's dialog methods the tests script and count.
inline constexpr const char* kPin = "/userinterface.G_UserInterface_Service/openPinDialog";
inline constexpr const char* kBox = "/userinterface.G_UserInterface_Service/openDialog";
inline constexpr const char* kDir = "/userinterface.G_UserInterface_Service/openDirectoryChooser";
inline constexpr const char* kFile = "/userinterface.G_UserInterface_Service/openFileChooser";
// The file-exchange routes' prefix.
inline const std::string kF = "/v3/modules/fileexchange/apps/file/";

class SimDialogTest : public testing::Test {
protected:
    // The simulator on `scenario`, then the application reaching it. What
    // this reports in SetUpTestSuite fails each test (support/suite_start.hpp).
    static void start(const json& scenario) {
        set_up_suite([&] {
            dir_ = new TempDir();
            write_scenario(scenario);
            sim_ = new SimProcess(*dir_, std::map<std::string, std::string>{
                                             {"VRK_SIM_SCENARIO", (*dir_ / "scenario.json").string()}});
            ASSERT_TRUE(sim_->wait_listening()) << "the simulator did not start";
            app_ = new DialogApp(gen_api::PlatformKind::Windows, "prod",
                                 "http://127.0.0.1:" + std::to_string(sim_->port()));
        });
    }
    // Makes the steps of a suite's start; what they report fails each test.
    template <class F>
    static void set_up_suite(F&& steps) {
        suite_start_.run(std::forward<F>(steps));
    }
    // Fails the test with what the suite's start reported. A suite's own
    // SetUp calls it first and returns when HasFatalFailure().
    void SetUp() override {
        suite_start_.check();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(app_ != nullptr) << "the suite's SetUpTestSuite did not start the simulator";
    }
    static void stop() {
        suite_start_.clear();
        delete app_;
        delete sim_;
        delete dir_;
        app_ = nullptr;
        sim_ = nullptr;
        dir_ = nullptr;
    }

    static void write_scenario(const json& scenario) {
        write_atomically(*dir_ / "scenario.json", scenario.dump());
    }
    static std::vector<json> journal_lines() {
        if (!fs::exists(*dir_ / "sim-journal.jsonl")) return {};
        return read_journal(*dir_ / "sim-journal.jsonl");
    }
    // From now on, calls() sees only the calls made after this.
    void mark() { mark_ = journal_lines().size(); }
    // The calls of `method` since the mark, in order.
    std::vector<json> calls(const std::string& method) const {
        std::vector<json> found;
        const auto all = journal_lines();
        for (std::size_t i = mark_; i < all.size(); ++i)
            if (all[i].value("method", "") == method && all[i].contains("seq")) found.push_back(all[i]);
        return found;
    }

    static inline TempDir* dir_ = nullptr;
    static inline SimProcess* sim_ = nullptr;
    static inline DialogApp* app_ = nullptr;
    static inline SuiteStart suite_start_;
    std::size_t mark_ = 0;
};

}  // namespace vrk::test::dialogs
