// The start of a program a whole suite shares, made in SetUpTestSuite.
//
// GoogleTest (1.12) marks every test of a suite whose SetUpTestSuite reported
// a failure as skipped, and ctest then counts them as skipped: a program that
// does not start would pass unnoticed. A suite therefore makes its start
// through a SuiteStart, which keeps what the start reported (failures, an
// exception, a skip) as text, and each test's SetUp fails, or skips, with it:
//
//     class MySuite : public testing::Test {
//     protected:
//         static void SetUpTestSuite() { start_.run([] { program_ = new Program(); ASSERT_TRUE(program_->up()); }); }
//         void SetUp() override {
//             start_.check();
//             if (HasFatalFailure() || IsSkipped()) return;
//             ...
//         }
//         static inline vrk::test::SuiteStart start_;
//     };
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace vrk::test {

// The last `count` lines of a program's output, for a failure message.
inline std::string last_lines(const std::string& output, std::size_t count = 40) {
    if (output.empty()) return "(it wrote nothing)\n";
    std::size_t at = output.size();
    if (output.back() == '\n') --at;
    for (std::size_t n = 0; n < count && at != std::string::npos && at > 0; ++n)
        at = output.rfind('\n', at - 1);
    std::string text = at == std::string::npos || at == 0 ? output : "[...]\n" + output.substr(at + 1);
    if (text.back() != '\n') text += '\n';
    return text;
}

class SuiteStart {
public:
    // Runs `start`. Outside a test (in SetUpTestSuite) what it reports is kept
    // for check() instead of being reported; within a test it is reported as
    // usual. A run inside another run adds to what that one keeps.
    template <class F>
    void run(F&& start) {
        if (testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
            std::forward<F>(start)();
            return;
        }
        if (depth_ == 0) failure_.clear(), skip_.clear();
        ++depth_;
        testing::TestPartResultArray results;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            try {
                std::forward<F>(start)();
            } catch (const std::exception& e) {
                failure_ += std::string("the suite's start threw: ") + e.what() + "\n";
            } catch (...) {
                failure_ += "the suite's start threw an exception that is no std::exception\n";
            }
        }
        --depth_;
        for (int i = 0; i < results.size(); ++i) {
            const testing::TestPartResult& result = results.GetTestPartResult(i);
            std::string& into = result.skipped() ? skip_ : failure_;
            if (!result.skipped() && result.file_name() != nullptr)
                into += std::string(result.file_name()) + ":" + std::to_string(result.line_number()) + ": ";
            into += result.message();
            into += '\n';
        }
    }

    // In a test's SetUp: fails the test (fatally) with what the start reported,
    // or skips it with the start's reason. The caller returns when
    // HasFatalFailure() or IsSkipped().
    void check() const {
        if (!failure_.empty()) GTEST_FAIL() << "the suite's shared program did not start:\n" << failure_;
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    // Forgets an earlier start's report (a suite that starts nothing).
    void clear() { failure_.clear(), skip_.clear(); }

private:
    std::string failure_;
    std::string skip_;
    int depth_ = 0;
};

}  // namespace vrk::test
