// The stop switch, read from real control files, and the hour gate's states.
#include <gtest/gtest.h>

#include <filesystem>

#include "config.hpp"
#include "daemon.hpp"
#include "service.hpp"

namespace {

using ControlFile = service::sandbox_test;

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

TEST(HourGate, FiresOncePerMinuteZero) {
    const struct {
        int flag, minute;
        bool fires;
        int flag_after;
    } cases[] = {
        {1, 0, true, 0},    // armed, top of the hour: store the row, disarm
        {1, 37, false, 1},  // armed, later minute: wait
        {0, 0, false, 0},   // disarmed, rest of minute 0: nothing
        {0, 1, false, 1},   // disarmed, minute 1: re-arm
        {0, 59, false, 1},
    };
    for (const auto& c : cases) {
        int flag = c.flag;
        EXPECT_EQ(step_hour_gate(flag, c.minute), c.fires) << c.flag << " at minute " << c.minute;
        EXPECT_EQ(flag, c.flag_after) << c.flag << " at minute " << c.minute;
    }
}

}  // namespace
