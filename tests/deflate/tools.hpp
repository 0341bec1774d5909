// Reference tools for interop tests: run a shell command, read and write files.
#pragma once

#include <cstdlib>
#include <string>

#include "support/test_support.hpp"

namespace qel::gzip::test {

inline std::string temp_dir() { return test_support::process_dir().string(); }

using test_support::have_tool;
using test_support::read_file;
using test_support::write_file;

inline bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace qel::gzip::test
