// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// A fresh folder for each test that runs the tool, with the files it reads and leaves.
#ifndef NANDPREP_TESTS_TOOL_FOLDER_HPP
#define NANDPREP_TESTS_TOOL_FOLDER_HPP

#include "tests/run_tool.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>

// What this machine lacks skips a test, but where NANDPREP_TEST_STRICT is set (CI, as
// root, with strace) a test may not be skipped.
#define REQUIRE_OR_SKIP(condition, reason)                      \
    if (!(condition)) {                                         \
        if (std::getenv("NANDPREP_TEST_STRICT") != nullptr)     \
            FAIL() << (reason);                                 \
        else                                                    \
            GTEST_SKIP() << (reason);                           \
    }

inline bool have_strace()
{
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// A table's case is shown, and its test named, by its name: letters and digits only.
template <class Case>
concept named_case = requires(const Case& c) { std::string(c.name); };

template <named_case Case>
std::string case_name(const testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.name);
}

// Found by a test file's `using case_printing::operator<<;` in the namespace of its cases.
namespace case_printing {
template <named_case Case>
std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}
} // namespace case_printing

// A read that fails, as one of /proc of a process gone meanwhile does (ESRCH), gives "":
// libstdc++'s stream throws there whatever its exception mask.
inline std::string file_content(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Each entry's name with a file's bytes, or "folder", "fifo", "socket", "link to TARGET", or
// "device MAJOR:MINOR" for a character device.
struct folder_state {
    folder_state() = default;
    // Not one constructor with a defaulted list, which g++ 10 rejects in list-initialisation.
    folder_state(std::initializer_list<std::pair<const std::string, std::string>> initial)
        : entries(initial)
    {
    }
    bool operator==(const folder_state&) const = default;
    std::map<std::string, std::string> entries;
};

// Shows sizes and a checksum rather than kilobytes of binary.
inline void PrintTo(const folder_state& state, std::ostream* out)
{
    for (const auto& [name, content] : state.entries) {
        std::uint32_t sum = 2166136261U;
        for (const char byte : content)
            sum = (sum ^ static_cast<std::uint8_t>(byte)) * 16777619U;
        *out << "\n  '" << name << "': " << content.size() << " bytes, FNV-1a " << std::hex << sum
             << std::dec << (content.size() < 40 ? " \"" + content + "\"" : "");
    }
}

#ifndef _WIN32
inline std::string device_numbers(const std::filesystem::path& path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
}

// The real node that stands in for a test's own for a plain user, who cannot replace it.
inline std::string real_node(const std::string& numbers)
{
    if (numbers == "1:3")
        return "/dev/null";
    if (numbers == "1:5")
        return "/dev/zero";
    if (numbers == "1:7")
        return "/dev/full";
    return "";
}

// Whether the real node is there, the device of those numbers.
inline bool real_node_is_here(const std::string& node, const std::string& numbers)
{
    return !node.empty() && std::filesystem::is_character_file(node) && device_numbers(node) == numbers;
}

// As root, a node of the test's own, so that a faulty build can only ever replace that; as
// a plain user, who cannot harm a real device, a link to the real node by its own name
// (/dev/null, /dev/zero, /dev/full), which a chroot or a container has too.
inline void make_device(const std::filesystem::path& path, const std::string& numbers)
{
    const unsigned major_number = static_cast<unsigned>(std::stoul(numbers));
    const unsigned minor_number = static_cast<unsigned>(std::stoul(numbers.substr(numbers.find(':') + 1)));
    if (geteuid() == 0) {
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major_number, minor_number)) != 0)
            ADD_FAILURE() << "as root the test makes its own device node " << numbers
                          << " and could not: " << std::strerror(errno);
        return;
    }
    const std::string node = real_node(numbers);
    if (!real_node_is_here(node, numbers)) {
        ADD_FAILURE() << "no device node " << (node.empty() ? numbers : node + " (" + numbers + ")")
                      << " on this machine to stand in for the test's own, which only root may make";
        return;
    }
    std::filesystem::create_symlink(node, path);
}

// As a plain user, the first of the state's devices whose real node is missing here (a
// container or chroot may well lack /dev/full); empty as root, who makes every node.
inline std::string missing_real_node(const folder_state& state)
{
    if (geteuid() == 0)
        return "";
    for (const auto& [name, content] : state.entries) {
        if (!content.starts_with("device "))
            continue;
        const std::string numbers = content.substr(7);
        const std::string node = real_node(numbers);
        if (!real_node_is_here(node, numbers))
            return node.empty() ? numbers : node;
    }
    return "";
}

// Skips a test whose folder needs a device node that a plain user cannot have here, naming it.
#define REQUIRE_REAL_NODES(state)                                                                      \
    REQUIRE_OR_SKIP(missing_real_node(state).empty(),                                                  \
        "no " + missing_real_node(state) + " on this machine to stand in for the test's own device node, " \
                                           "which only root may make")

// A Unix socket's node, which stays after its socket is closed.
inline void make_socket(const std::filesystem::path& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (path.native().size() >= sizeof address.sun_path || bound < 0) {
        ADD_FAILURE() << "no socket could be made at " << path;
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "no socket could be bound at " << path << ": " << std::strerror(errno);
    close(bound);
}
#endif

inline void create(const std::filesystem::path& folder, const folder_state& state)
{
    for (const auto& [name, content] : state.entries) {
        const std::filesystem::path path = folder / name;
        if (content == "folder")
            std::filesystem::create_directory(path);
        else if (content.starts_with("link to "))
            std::filesystem::create_symlink(content.substr(8), path);
#ifndef _WIN32
        else if (content == "fifo")
            mkfifo(path.c_str(), 0644);
        else if (content == "socket")
            make_socket(path);
        else if (content.starts_with("device "))
            make_device(path, content.substr(7));
#endif
        else
            write_file(path, content);
    }
}

inline folder_state state_of(const std::filesystem::path& folder)
{
    folder_state state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        const std::string link = entry.is_symlink() ? std::filesystem::read_symlink(entry.path()).string() : "";
#ifndef _WIN32
        const bool stand_in = link.starts_with("/dev/") && link == real_node(device_numbers(link));
        if (stand_in || (!entry.is_symlink() && entry.is_character_file())) {
            state.entries[name] = "device " + device_numbers(entry.path());
            continue;
        }
#endif
        if (entry.is_symlink())
            state.entries[name] = "link to " + link;
        else if (entry.is_directory())
            state.entries[name] = "folder";
        else if (entry.is_fifo())
            state.entries[name] = "fifo";
        else if (entry.is_socket())
            state.entries[name] = "socket";
        else
            state.entries[name] = file_content(entry.path());
    }
    return state;
}

#ifndef _WIN32
// The user the tests run the tool as, where they are root, and its group.
constexpr int NOBODY = 65534;

// Opens the FIFO for reading, which waits for a writer, and copies what it reads into `into`.
inline int copy_fifo(const std::filesystem::path& fifo, const std::filesystem::path& into)
{
    alarm(60);
    const int from = open(fifo.c_str(), O_RDONLY);
    const int copy = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char chunk[4096];
    for (ssize_t got; (got = read(from, chunk, sizeof chunk)) > 0;)
        (void)!write(copy, chunk, static_cast<std::size_t>(got));
    return from >= 0 && copy >= 0 ? 0 : 1;
}

// A process of its own that opens the FIFO for reading after `delay` microseconds and copies
// what it reads into `into`; the caller waits for it.
inline pid_t fork_fifo_reader(const std::filesystem::path& fifo, const std::filesystem::path& into,
    useconds_t delay = 0)
{
    const pid_t reader = fork();
    if (reader == 0) {
        usleep(delay);
        _exit(copy_fifo(fifo, into));
    }
    return reader;
}

// Waits for the reader to end. Where the run never opened the FIFO, the reader waits in its
// open: a writer that writes nothing ends it, so that a failing test fails rather than hangs.
inline int wait_for_fifo_reader(pid_t reader, const std::filesystem::path& fifo)
{
    int status = 0;
    for (int tries = 0; waitpid(reader, &status, WNOHANG) == 0; ++tries) {
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // ENXIO while it sleeps
        if (writer >= 0)
            close(writer);
        if (tries == 500)
            kill(reader, SIGKILL);
        usleep(10000);
    }
    return status;
}
#endif

// base_ holds folder_, the tool's working directory, and whatever a test keeps beside it.
class ToolFolder : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        do
            base_ = std::filesystem::temp_directory_path() / ("nandprep-test-" + std::to_string(random()));
        while (!std::filesystem::create_directory(base_));
        folder_ = base_ / "folder";
        std::filesystem::create_directory(folder_);
    }

    void TearDown() override { std::filesystem::remove_all(base_); }

    // A copy of a program in base_, which another user may reach and run: the build folder
    // may be closed to others.
    std::filesystem::path tool_for_another_user(const std::filesystem::path& program = NANDPREP_PATH)
    {
        std::filesystem::permissions(base_, std::filesystem::perms(0755));
        const std::filesystem::path copy = base_ / program.filename();
        if (!std::filesystem::exists(copy))
            std::filesystem::copy_file(program, copy);
        return copy;
    }

    std::filesystem::path base_;
    std::filesystem::path folder_;
};

#endif
