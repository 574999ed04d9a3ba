// The write shield on its own: a stop signal is remembered instead of ending
// the process, the first one wins, and the dispositions found before come
// back when the shield ends.
#include <gtest/gtest.h>
#include <signal.h>

#include "upgrade/write_shield.h"

namespace {

void custom_handler(int) {}

TEST(WriteShield, RemembersTheFirstSignalAndRestores) {
    // Before: SIGTERM default, SIGHUP ignored, SIGINT caught by the test.
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, custom_handler);
    EXPECT_EQ(shielded_signal(), 0);
    {
        const WriteShield shield;
        raise(SIGTERM);  // would end the process outside the shield
        raise(SIGHUP);
        EXPECT_EQ(shielded_signal(), SIGTERM);
    }
    EXPECT_EQ(shielded_signal(), SIGTERM);
    EXPECT_EQ(stop_signal_name(shielded_signal()), "SIGTERM");
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &custom_handler);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

}  // namespace
