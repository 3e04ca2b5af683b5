// The suite set-up shared by the file-exchange transfer tests: one vrk-api
// for the suite that allows one origin, with an application-data folder of
// its own (XDG_DATA_HOME: where received files wait) and, outside its user
// folder (which no type reaches), a folder for the type folders, owned as a
// user's folder is (support/users_folder.hpp). Every test starts without a mapping store and with that folder empty.
//
//     class Downloads : public FileExchangeSuite {
//     protected:
//         static void SetUpTestSuite() { start_suite("https://a.example"); }
//     };
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {

class FileExchangeSuite : public ApiWithSimulator {
protected:
    // Starts the suite's vrk-api with `origin` allowed and `env` added.
    static void start_suite(const std::string& origin, std::map<std::string, std::string> env = {}) {
        set_up_suite([&] {
            data_home_ = new TempDir();
            outside_ = new TempDir();
            hand_to_user(outside_->path());
            env["XDG_DATA_HOME"] = data_home_->path().string();
            start({.args = {"--cors", base64::encode(origin)}, .env = std::move(env)});
        });
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete data_home_;
        delete outside_;
        data_home_ = nullptr;
        outside_ = nullptr;
    }
    void SetUp() override {
        ApiWithSimulator::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::filesystem::remove(api().folder() / "file-exchange.json");
        std::filesystem::remove_all(types());
        std::filesystem::create_directories(types());
    }

    // The folder for type folders, empty at each test's start.
    static std::filesystem::path types() { return outside_->path() / "types"; }
    // vrk-api's application-data folder.
    static std::filesystem::path data_home() { return data_home_->path(); }

private:
    static inline TempDir* data_home_ = nullptr;
    static inline TempDir* outside_ = nullptr;
};

}  // namespace vrk::test
