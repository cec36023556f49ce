// What the virtual machine's verdicts share: the results folder that the
// guest filled, read a file at a time, and a main that takes that folder as
// its one argument.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

inline std::string verdict_results;

// The whole of the results folder's file name.
inline std::string result(const std::string &name)
{
    return read_file(verdict_results + "/" + name);
}

// The lines of text.
inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        all.push_back(l);
    return all;
}

// The lines of text that hold part.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(part) != std::string::npos)
            found.push_back(l);
    return found;
}

// Runs the verdicts over the results folder that argv names after the gtest
// options; usage is the command line shown when it is missing.
inline int run_verdicts(int argc, char **argv, const char *usage)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    verdict_results = argv[1];
    return RUN_ALL_TESTS();
}
