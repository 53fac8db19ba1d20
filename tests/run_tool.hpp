// Runs the built nandprep as a separate process and captures what it leaves behind.
#ifndef NANDPREP_TESTS_RUN_TOOL_HPP
#define NANDPREP_TESTS_RUN_TOOL_HPP

#include <filesystem>
#include <string>
#include <vector>

struct tool_run {
    int status; // the exit status, or 128 + the signal that ended the process
    std::string out;
    std::string err;
};

struct run_options {
    std::string program = "nandprep"; // argv[0], whatever file is run
    long file_size_limit = -1; // bytes a write may reach; SIGXFSZ is ignored
    std::vector<std::string> environment = {}; // NAME=value, added to the test's own
    int user = -1; // run as this user and group, with no supplementary groups
    std::filesystem::path tool = {}; // the executable, when not the one just built
};

// Runs the tool with folder as its working directory; argv[0] is options.program.
// NANDPREP_TEST_WRAPPER, if set, is a command that runs it (words split on blanks), such as
// "valgrind -q": the tool is then found on PATH under the program name, which must be nandprep.
tool_run run_tool(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    const run_options& options = {});

// Whether `user` may read (or write) path: root ignores permission bits, so tests ask.
bool user_can_open(int user, const std::filesystem::path& path, bool for_writing);

#endif
