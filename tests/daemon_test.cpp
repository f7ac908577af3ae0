// The stop switch, read from real control files.
#include <gtest/gtest.h>

#include <filesystem>

#include "config.hpp"
#include "daemon.hpp"
#include "service.hpp"

namespace {

class ControlFile : public testing::Test {
protected:
    void SetUp() override { service::reset_sandbox(); }
    void TearDown() override { service::reset_sandbox(); }
};

TEST_F(ControlFile, DecidesAndReports) {
    const struct {
        const char* name;
        std::string content;  // written as the control file, unless missing
        bool missing;
        int decision;
        const char* printed;
    } cases[] = {
        {"missing", "", true, 0, "Err\n"},
        {"empty", "", false, 1, "Nothing to read\n"},
        {"STOP", "STOP", false, 0, "Stop\n"},
        {"STOP and a line end", "STOP\n", false, 0, "Stop\n"},
        {"STOPPED", "STOPPED", false, 0, "Stop\n"},
        {"lower case", "stop", false, 1, "stop : Continue\n"},
        {"leading blank", " STOP", false, 1, " STO : Continue\n"},
        {"three letters", "STO", false, 1, "STO : Continue\n"},
        {"zero byte ends the text", std::string("ST\0P", 4), false, 1, "ST : Continue\n"},
        {"zero byte first", std::string("\0STOP", 5), false, 1, " : Continue\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(config::status_path);
        if (!c.missing) service::write_file(config::status_path, c.content);
        testing::internal::CaptureStdout();
        const int decision = check_keep_working();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
        EXPECT_EQ(decision, c.decision) << c.name;
    }
}

}  // namespace
