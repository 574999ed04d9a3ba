// Probe commands under a time limit: the testing variable can only shorten
// the limit, and a command that outlives it is killed with all it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "common/timed_command.h"

namespace {

TEST(TimedCommand, TestingVariableOnlyShortensTheLimit) {
    struct Case {
        std::optional<std::string> value;
        int limit;
    };
    const Case cases[] = {
        {std::nullopt, 60}, {"1", 1}, {"59", 59}, {"60", 60}, {"61", 60}, {"3600", 60},
        {"0", 60},          {"-5", 60}, {"", 60},  {"5s", 60}, {" 5", 60}, {"99999999999999999999", 60},
    };
    for (const Case& c : cases) {
        if (c.value)
            ::setenv(kProbeLimitTestingVariable, c.value->c_str(), 1);
        else
            ::unsetenv(kProbeLimitTestingVariable);
        EXPECT_EQ(probe_time_limit_seconds(), c.limit) << c.value.value_or("(unset)");
    }
    ::unsetenv(kProbeLimitTestingVariable);
}

TEST(TimedCommand, OutputWithinTheLimit) {
    timed_command cmd("sh -c \"printf 'one\\ntwo\\n'; exit 3\"", 5);
    ASSERT_TRUE(cmd);
    char line[16];
    std::string got;
    while (std::fgets(line, sizeof line, cmd.get())) got += line;
    EXPECT_EQ(got, "one\ntwo\n");
    const int status = cmd.close();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_FALSE(cmd.timed_out());
}

// The command prints the id of a process it started in the background and
// then hangs, while reading and while being waited for.
TEST(TimedCommand, HangingCommandIsKilledWithWhatItStarted) {
    for (bool read_to_end : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        timed_command cmd("sleep 600 & echo $!; sleep 600", 1);
        ASSERT_TRUE(cmd);
        char line[32] = {};
        ASSERT_NE(std::fgets(line, sizeof line, cmd.get()), nullptr);
        const pid_t background = static_cast<pid_t>(std::atol(line));
        if (read_to_end) {
            EXPECT_EQ(std::fgets(line, sizeof line, cmd.get()), nullptr);
        }
        const int status = cmd.close();
        EXPECT_TRUE(cmd.timed_out()) << read_to_end;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_to_end;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << read_to_end;
        // Killed too (at most a zombie until init reaps it).
        for (int i = 0; i < 100 && ::kill(background, 0) == 0; ++i) {
            char state = 0;
            std::FILE* f = std::fopen(("/proc/" + std::to_string(background) + "/stat").c_str(), "r");
            if (f) {
                std::fscanf(f, "%*d %*s %c", &state);
                std::fclose(f);
            }
            if (state == 'Z' || state == 0) break;
            ::usleep(10000);
            EXPECT_LT(i, 99) << "background process still running";
        }
    }
}

}  // namespace
