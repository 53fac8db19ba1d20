// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Runs the built nandprep as a separate process and captures what it leaves behind.
#ifndef NANDPREP_TESTS_RUN_TOOL_HPP
#define NANDPREP_TESTS_RUN_TOOL_HPP

#include <filesystem>
#include <string>
#include <vector>

// The programs and manual pages under test, named when the build is configured. They are in a
// file of their own in the build folder, so that the tests compile alike in every folder.
extern const char* const NANDPREP_PATH;
extern const char* const NANDPREP_INFO_PATH;
extern const char* const MAN_PAGE;
extern const char* const INFO_MAN_PAGE;

struct tool_run {
    int status; // the exit status, or 128 + the signal that ended the process
    std::string out;
    std::string err;
};

// Standard streams to leave closed, or to give a reader that has gone away.
enum stream_mask : unsigned { NO_STREAMS = 0, STANDARD_INPUT = 1, STANDARD_OUTPUT = 2, STANDARD_ERROR = 4 };

struct run_options {
    std::string program = "nandprep"; // argv[0], whatever file is run
    long file_size_limit = -1; // bytes a write may reach; SIGXFSZ keeps its default action
    bool soft_limit_only = false; // the file size limit is the soft one, the hard one unlimited
    std::vector<std::string> environment = {}; // NAME=value, added to the test's own
    int user = -1; // run as this user, and its group unless `group` is given
    int group = -1;
    std::vector<int> groups = {}; // supplementary groups; none unless given
    std::vector<int> blocked = {}; // signals blocked when the tool starts, as its caller may
    std::filesystem::path tool = {}; // the executable, when not the one just built
    std::vector<std::string> runner = {}; // a command that runs the tool, such as strace
    unsigned closed_streams = NO_STREAMS; // closed when the tool starts
    bool error_reader_gone = false; // standard error is a pipe nobody reads
    int error_descriptor = -1; // standard error is this descriptor of the caller's, not captured
    std::filesystem::path output_file = {}; // standard output goes to this file
    bool output_reader_gone = false; // standard output is a pipe nobody reads
    bool merged = false; // standard error goes where standard output goes, as in one log
};

// Runs the tool with folder as its working directory; argv[0] is options.program, or with a
// runner the tool's path.
// NANDPREP_TEST_WRAPPER, if set, is a command that runs it (words split on blanks), such as
// "valgrind -q": the tool is then found on PATH under the program name, which must be nandprep.
tool_run run_tool(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    const run_options& options = {});

// Starts the tool once for each argument list, all at once, with the same options (but no
// captured streams: theirs go to /dev/null), and waits for every one; their statuses.
std::vector<int> run_together(const std::filesystem::path& folder,
    const std::vector<std::vector<std::string>>& argument_lists, const run_options& options = {});

// Whether `user` may read (or write) path: root ignores permission bits, so tests ask.
bool user_can_open(int user, const std::filesystem::path& path, bool for_writing);

#endif
