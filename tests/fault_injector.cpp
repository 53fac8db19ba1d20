// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Preloaded after libfiu's POSIX wrappers, this fails the file calls of the process
// it is loaded into: the Nth (NANDPREP_FAIL_AT=N), or every one from the Nth on
// (NANDPREP_FAIL_ONWARD=1). It writes each call to NANDPREP_FAIL_LOG as "name ok" or
// "name FAILED", so that a test can tell which step failed and when the run got past all.
#include <fiu-control.h>
#include <fiu.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The calls nandprep makes on its files that libfiu's wrappers see (not the *at calls);
// its messages to stderr are not failed.
constexpr const char* FILE_POINTS[] = {
    "posix/stdio/oc/fopen",
    "posix/stdio/rw/fread",
    "posix/io/oc/open",
    "posix/io/oc/close",
    "posix/io/rw/pwrite",
    "posix/io/sync/fsync",
    "posix/io/rw/ftruncate",
    "posix/stdio/oc/fclose",
};

long fail_at = 0;
bool onward = false;
int log_fd = -1;
long calls = 0;

void log_call(const char* name, bool failed)
{
    const char* call = std::strrchr(name, '/') + 1;
    const char* verdict = failed ? " FAILED\n" : " ok\n";
    // Plain system calls: the stdio calls under test must not see the injector's own.
    (void)!write(log_fd, call, std::strlen(call));
    (void)!write(log_fd, verdict, std::strlen(verdict));
}

int decide(const char* name, int*, void**, unsigned int*)
{
    ++calls;
    const bool failed = onward ? calls >= fail_at : calls == fail_at;
    log_call(name, failed);
    return failed ? 1 : 0;
}

[[gnu::constructor]] void enable_points()
{
    const char* at = std::getenv("NANDPREP_FAIL_AT");
    const char* log = std::getenv("NANDPREP_FAIL_LOG");
    if (at == nullptr || log == nullptr)
        return;
    fail_at = std::strtol(at, nullptr, 10);
    onward = std::getenv("NANDPREP_FAIL_ONWARD") != nullptr;
    log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fiu_init(0);
    for (const char* point : FILE_POINTS) {
        // errno EIO, rather than one libfiu would pick at random
        fiu_enable_external(point, 1, reinterpret_cast<void*>(std::intptr_t{EIO}), 0, decide);
    }
}

} // namespace
