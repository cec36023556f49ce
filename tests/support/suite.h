#pragma once

// gtest pieces shared by the tests that drive the program from outside.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>

// A test suite whose tests share one private server, started before the first
// test and stopped after the last.
class jack_suite : public ::testing::Test {
protected:
    static inline jack_server *server = nullptr;
    static void SetUpTestSuite() { server = new jack_server(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
};

// Stop the program with SIGTERM and expect a clean end: status 0, nothing on stderr.
inline void expect_clean_stop(child &c)
{
    c.send_signal(SIGTERM);
    exit_result r = c.wait_exit();
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.err(), "");
}
