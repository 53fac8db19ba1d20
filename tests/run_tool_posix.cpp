#include "tests/run_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

[[noreturn]] void become_tool(const std::filesystem::path& folder, const std::filesystem::path& capture,
    const std::vector<std::string>& arguments, const run_options& options)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int out = open((capture / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0
        || chdir(folder.c_str()) != 0)
        _exit(126);
    if (options.file_size_limit >= 0) {
        const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
            static_cast<rlim_t>(options.file_size_limit)};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    execv(NANDPREP_PATH, argv.data());
    _exit(127);
}

} // namespace

tool_run run_tool(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    const run_options& options)
{
    // The captured streams live beside the folder, so that they never count among its files.
    const std::filesystem::path capture = folder.parent_path();
    const pid_t child = fork();
    if (child == 0)
        become_tool(folder, capture, arguments, options);
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child)
        return {-1, "", "could not run " NANDPREP_PATH};
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {status, read_file(capture / "stdout"), read_file(capture / "stderr")};
}
