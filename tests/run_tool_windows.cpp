// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tests/run_tool.hpp"

#include <windows.h>

#include <fstream>
#include <iterator>

namespace {

// One argument as the C runtime's parser reads it back: quotes and the backslashes before
// them escaped, and quotes around anything with a blank in it, or nothing at all.
std::string quoted(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    // Backslashes are only counted as they come, since how many to write depends on what follows
    // the run.
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (const char character : argument) {
        if (character == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more escapes the quote: one backslash and a
        // quote become three backslashes and a quote. Before any other character the run is
        // written as it was.
        result.append(character == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        result += character;
        backslashes = 0;
    }
    // A run at the end meets the closing quote, so it is doubled, or its last backslash would
    // escape that quote.
    result.append(2 * backslashes, '\\');
    return result + "\"";
}

HANDLE inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition)
{
    // TRUE makes the handle inheritable; without it the child could not use the handles named in
    // its startup information.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
        disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_file(const std::filesystem::path& path)
{
    // Binary mode keeps the tool's line endings as written; a file that cannot be opened reads as
    // empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

tool_run run_tool(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    const run_options& options)
{
    // The captured streams live beside the folder, so that they never count among its files.
    const std::filesystem::path out_path = folder.parent_path() / "stdout";
    const std::filesystem::path err_path = folder.parent_path() / "stderr";
    HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    // CREATE_ALWAYS empties what an earlier run left, so each result holds one run's output.
    HANDLE out = inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string command = quoted(options.program);
    for (const auto& argument : arguments)
        command += " " + quoted(argument);
    // CreateProcessW may write to its command line, so it gets a buffer of its own.
    std::wstring wide_command = std::filesystem::path(command).wstring();
    // Passed as the application name, so argv[0] can differ from the file that runs.
    const std::filesystem::path tool = options.tool.empty() ? NANDPREP_PATH : options.tool;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(tool.c_str(), wide_command.data(), nullptr, nullptr, TRUE, 0,
        nullptr, folder.c_str(), &startup, &process);
    DWORD status = static_cast<DWORD>(-1);
    if (started) {
        // Before the process ends its exit code would read as STILL_ACTIVE, and its output could
        // be incomplete.
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        return {-1, "", std::string("could not run ") + NANDPREP_PATH};
    return {static_cast<int>(status), read_file(out_path), read_file(err_path)};
}
