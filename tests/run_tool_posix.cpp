// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tests/run_tool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace {

// A run that has not ended after this long hangs: it is killed and the test fails. A run takes
// a fraction of a second, and seconds under valgrind on a busy machine, so a test's limit
// grows with the runs it makes.
constexpr auto RUN_LIMIT = std::chrono::minutes(5);
// What the run's streams get once it has been killed, where something it started holds them.
constexpr auto KILLED_RUN_GRACE = std::chrono::seconds(10);

// Drains both pipes together, so that neither can fill up and stall the child; kills the child
// if it outlives RUN_LIMIT. Whether it ended in time.
bool read_both(pid_t child, int out_pipe, int err_pipe, std::string& out, std::string& err)
{
    using clock = std::chrono::steady_clock;
    pollfd pipes[] = {{out_pipe, POLLIN, 0}, {err_pipe, POLLIN, 0}};
    std::string* texts[] = {&out, &err};
    int open_pipes = 2;
    auto deadline = clock::now() + RUN_LIMIT;
    bool in_time = true;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const int ready = poll(pipes, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            if (!in_time)
                break; // its streams outlive it: let them go
            kill(child, SIGKILL);
            in_time = false;
            deadline = clock::now() + KILLED_RUN_GRACE;
            continue;
        }
        for (int at = 0; at < 2; ++at) {
            if (pipes[at].fd < 0 || pipes[at].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = read(pipes[at].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[at]->append(chunk, static_cast<std::size_t>(got));
            } else {
                close(pipes[at].fd);
                pipes[at].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd& pipe : pipes) {
        if (pipe.fd >= 0)
            close(pipe.fd);
    }
    return in_time;
}

// Splits on runs of white space; quotes have no meaning, so no word can hold a blank. "valgrind
// -q" gives two words, a blank text none.
std::vector<std::string> words_of(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Runs the tool: by itself; under a wrapper such as valgrind, which finds it on PATH by its
// program name; or, in a cross build, under the emulator, which takes that name with -0.
[[noreturn]] void exec_tool(const std::vector<std::string>& arguments, const run_options& options)
{
    const std::string tool = options.tool.empty() ? std::string(NANDPREP_PATH) : options.tool.string();
    std::vector<std::string> command = options.runner;
    if (!command.empty()) {
        // The last 0 keeps any ASAN_OPTIONS already set, by the caller or through
        // options.environment.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 0); // LeakSanitizer cannot run under ptrace
        command.push_back(tool);
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into the strings of `command`, which must not grow or change from here on.
        for (auto& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if the exec failed. _exit skips the exit handlers and the buffered output
        // that fork copied from the test process.
        _exit(127);
    }
#ifdef NANDPREP_EMULATOR
    command = words_of(NANDPREP_EMULATOR);
    command.insert(command.end(), {"-0", options.program, tool});
#else
    if (const char* wrapper = std::getenv("NANDPREP_TEST_WRAPPER")) {
        command = words_of(wrapper);
        const char* path = std::getenv("PATH");
        const std::string folder = std::filesystem::path(tool).parent_path().string();
        // The tool's folder goes first, so that a nandprep installed elsewhere is not picked up;
        // the rest stays, so that the wrapper itself is still found.
        setenv("PATH", (folder + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    command.push_back(options.program);
#endif
    // Taken before the arguments are added, while one word can only be the program name. "valgrind
    // -q" makes it three words; a blank wrapper leaves one, and the tool runs by itself.
    const bool by_itself = command.size() == 1;
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // The file is named by its path, which leaves argv[0] free to be any options.program.
    if (by_itself)
        execv(tool.c_str(), argv.data());
    else
        execvp(argv[0], argv.data());
    _exit(127);
}

// A negative user changes nothing, whatever the groups say. Otherwise the groups go first, since
// setuid gives up the right to change them. User 1000 with group -1 gets group 1000, and an empty
// list drops the groups inherited from the test.
bool become_user(int user, int group = -1, const std::vector<int>& groups = {})
{
    const std::vector<gid_t> supplementary(groups.begin(), groups.end());
    return user < 0
        || (setgroups(supplementary.size(), supplementary.data()) == 0
            && setgid(static_cast<gid_t>(group < 0 ? user : group)) == 0 && setuid(static_cast<uid_t>(user)) == 0);
}

// Blocked signals are kept across exec: the tool starts with the caller's mask.
bool block(const std::vector<int>& signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals)
        sigaddset(&set, signal);
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

// In the child: streams, folder, limits, environment, user, then the tool.
[[noreturn]] void become_tool(const std::filesystem::path& folder, int out, int err,
    const std::vector<std::string>& arguments, const run_options& options)
{
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
        _exit(126);
    int unread[2];
    if (options.error_reader_gone && (pipe(unread) != 0 || dup2(unread[1], 2) < 0 || close(unread[0]) != 0))
        _exit(126);
    if (options.output_reader_gone && (pipe(unread) != 0 || dup2(unread[1], 1) < 0 || close(unread[0]) != 0))
        _exit(126);
    if (options.merged && dup2(1, 2) < 0)
        _exit(126);
    if (options.error_descriptor >= 0 && dup2(options.error_descriptor, 2) < 0)
        _exit(126);
    if (!options.output_file.empty()) {
        const int file = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || dup2(file, 1) < 0)
            _exit(126);
    }
    for (const int stream : {0, 1, 2}) {
        if ((options.closed_streams & (1U << stream)) != 0)
            close(stream);
    }
    if (options.file_size_limit >= 0) {
        // A wrapper such as valgrind writes files of its own, which the limit would end it for.
        if (std::getenv("NANDPREP_TEST_WRAPPER") != nullptr)
            signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
            options.soft_limit_only ? RLIM_INFINITY : static_cast<rlim_t>(options.file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    const rlimit no_core = {0, 0}; // a tool ended by SIGABRT or SIGSEGV leaves no core in the folder
    std::vector<std::string> environment = options.environment; // putenv keeps the strings
    for (auto& setting : environment)
        putenv(setting.data());
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 || !block(options.blocked)
        || !become_user(options.user, options.group, options.groups))
        _exit(126);
    exec_tool(arguments, options);
}

int status_of(int wait_status)
{
    // Exit 10 stays 10; an end by SIGSEGV, signal 11, gives 139.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

namespace {

// A wrapper's notes, "--PID-- ..." (valgrind's of a system call it does not know, which then
// fails as on an older kernel), are not the tool's; its errors end the run with its status.
std::string without_wrapper_notes(const std::string& err)
{
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        const std::string_view line(err.data() + at, end - at);
        const std::size_t digits = line.find_first_not_of("0123456789", 2);
        if (!(line.starts_with("--") && digits > 2 && digits != std::string_view::npos && line.substr(digits).starts_with("-- ")))
            kept += line;
        at = end;
    }
    return kept;
}

} // namespace

tool_run run_tool(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    const run_options& options)
{
    // Pipes, not files: a file size limit must bind the tool's output alone.
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {-1, "", "no pipes"};
    const pid_t child = fork();
    if (child == 0)
        become_tool(folder, out_pipe[1], err_pipe[1], arguments, options);
    close(out_pipe[1]);
    close(err_pipe[1]);
    tool_run run{-1, "", ""};
    const bool in_time = child > 0 && read_both(child, out_pipe[0], err_pipe[0], run.out, run.err);
    if (!in_time && child > 0)
        kill(child, SIGKILL); // its streams closed, but it has not ended
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child)
        return {-1, "", std::string("could not run ") + NANDPREP_PATH};
    run.status = status_of(wait_status);
    if (std::getenv("NANDPREP_TEST_WRAPPER") != nullptr)
        run.err = without_wrapper_notes(run.err);
    if (!in_time)
        ADD_FAILURE() << "the run did not end within " << RUN_LIMIT.count() << " minutes, and was killed";
    return run;
}

// Starts every child before waiting for the first, so that the runs can overlap.
std::vector<int> run_together(const std::filesystem::path& folder,
    const std::vector<std::vector<std::string>>& argument_lists, const run_options& options)
{
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<pid_t> children;
    for (const auto& arguments : argument_lists) {
        const pid_t child = fork();
        if (child == 0)
            become_tool(folder, nothing, nothing, arguments, options);
        // A failed fork is stored too, keeping statuses in step with argument_lists.
        children.push_back(child);
    }
    close(nothing);
    std::vector<int> statuses;
    for (const pid_t child : children) {
        int wait_status = 0;
        // The check on child matters: waitpid(-1) would wait for any child and take another run's
        // status.
        statuses.push_back(child > 0 && waitpid(child, &wait_status, 0) == child ? status_of(wait_status) : -1);
    }
    return statuses;
}

// Asks in a child, because the test could not take back its own setuid. access checks the real
// user, which root's setuid changes too. A failed change of user also answers false.
bool user_can_open(int user, const std::filesystem::path& path, bool for_writing)
{
    const pid_t child = fork();
    if (child == 0) {
        const bool allowed = become_user(user) && access(path.c_str(), for_writing ? W_OK : R_OK) == 0;
        _exit(allowed ? 0 : 1);
    }
    int wait_status = 0;
    return child > 0 && waitpid(child, &wait_status, 0) == child && status_of(wait_status) == 0;
}
