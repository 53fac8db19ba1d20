// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Why this disk sees what a real one would, in the order a real one would:
//  - The loop device reads and writes its backing file with direct I/O (O_DIRECT), and the
//    file is served with FUSE's direct_io besides: no page cache stands between the
//    filesystem's requests and this process, so each write bio reaches it as one FUSE write
//    (or several, where it is longer than FUSE's largest), when the loop device sends it.
//  - A flush (REQ_PREFLUSH) reaches the loop device, which syncs its backing file: FUSE
//    sends that as FSYNC. The loop device takes no FUA, so the block layer turns a FUA
//    write into the write and a flush after it: that reaches this file as a write and an
//    FSYNC, and loses nothing.
//  - One thread answers every request in the order the kernel queued them, each before it
//    reads the next, so the log is an order in which the disk completed them. A write
//    logged before a flush is taken to be on the disk once the flush is: true of each write
//    the filesystem waited for before it flushed, which are those it counts on. One it did
//    not wait for, which reached this process first, is taken so too: the states then leave
//    out its loss after that flush, but every state they hold is one a disk could hold.
// BlockRecorder.LogsEachWriteInOrderAndEachFlush (power_cut_states_test.cpp) shows it:
// writes of its own, each waited for, logged in order, and a flush where it synced.
#define FUSE_USE_VERSION 31
#include "tests/power_cut/block_recorder.hpp"

#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

struct recorder_state {
    std::mutex lock; // between the FUSE thread and the test's
    disk_image disk;
    bool logging = false;
    std::vector<disk_event> log;
    int open_files = 0; // the loop device's, until it lets the file go
    fuse* session = nullptr;
    std::thread loop;
};

namespace {

constexpr const char* DISK_NAME = "/disk";
constexpr int LET_GO_TRIES = 6000; // of 10 ms: a minute

bool all_zero(const std::vector<std::uint8_t>& page)
{
    return std::all_of(page.begin(), page.end(), [](std::uint8_t byte) { return byte == 0; });
}

recorder_state& served()
{
    return *static_cast<recorder_state*>(fuse_get_context()->private_data);
}

void* on_init(fuse_conn_info* connection, fuse_config* config)
{
    // Every request straight to this process: no page cache, no writeback cache.
    config->direct_io = 1;
    config->kernel_cache = 0;
    connection->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* status, fuse_file_info* /*file*/)
{
    std::memset(status, 0, sizeof *status);
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0700;
        status->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, DISK_NAME) != 0)
        return -ENOENT;
    const std::lock_guard<std::mutex> held(served().lock);
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(served().disk.size);
    return 0;
}

int on_open(const char* path, fuse_file_info* file)
{
    if (std::strcmp(path, DISK_NAME) != 0)
        return -ENOENT;
    file->direct_io = 1;
    const std::lock_guard<std::mutex> held(served().lock);
    ++served().open_files;
    return 0;
}

int on_release(const char* /*path*/, fuse_file_info* /*file*/)
{
    const std::lock_guard<std::mutex> held(served().lock);
    --served().open_files;
    return 0;
}

bool within(std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t size = served().disk.size;
    return offset <= size && length <= size - offset;
}

int on_read(const char* /*path*/, char* bytes, std::size_t length, off_t offset, fuse_file_info* /*file*/)
{
    const std::lock_guard<std::mutex> held(served().lock);
    const auto at = static_cast<std::uint64_t>(offset);
    if (!within(at, length))
        return -EIO;
    read_from(served().disk, at, reinterpret_cast<std::uint8_t*>(bytes), length);
    return static_cast<int>(length);
}

// Each 4096-byte block of a write logged as a write of its own: a disk whose sectors are
// that large keeps each of them whole, but not a longer write, whose blocks it may complete
// in any order (the block layer merges a filesystem's neighbouring writes into one).
void logged(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length)
{
    recorder_state& state = served();
    while (state.logging && length > 0) {
        const std::size_t count = std::min<std::size_t>(length, DISK_PAGE - offset % DISK_PAGE);
        state.log.push_back({false, offset, std::vector<std::uint8_t>(bytes, bytes + count)});
        offset += count;
        bytes += count;
        length -= count;
    }
}

int on_write(const char* /*path*/, const char* bytes, std::size_t length, off_t offset, fuse_file_info* /*file*/)
{
    const std::lock_guard<std::mutex> held(served().lock);
    const auto at = static_cast<std::uint64_t>(offset);
    if (!within(at, length))
        return -ENOSPC;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes);
    write_to(served().disk, at, data, length);
    logged(at, data, length);
    return static_cast<int>(length);
}

int on_fsync(const char* /*path*/, int /*only_data*/, fuse_file_info* /*file*/)
{
    const std::lock_guard<std::mutex> held(served().lock);
    if (served().logging)
        served().log.push_back({true, 0, {}});
    return 0;
}

// A discard or a write of zeros (the loop device punches a hole or zeroes a range): what
// the range holds afterwards is zeros, logged as a write of them.
int on_fallocate(const char* /*path*/, int mode, off_t offset, off_t length, fuse_file_info* /*file*/)
{
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0)
        return -EOPNOTSUPP;
    const std::lock_guard<std::mutex> held(served().lock);
    const auto at = static_cast<std::uint64_t>(offset);
    const auto count = static_cast<std::uint64_t>(length);
    if (!within(at, count))
        return -EINVAL;
    zero_in(served().disk, at, count);
    const std::vector<std::uint8_t> zeros(count);
    logged(at, zeros.data(), zeros.size());
    return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*file*/,
    fuse_readdir_flags /*flags*/)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, DISK_NAME + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

fuse_operations operations()
{
    fuse_operations served_operations{};
    served_operations.init = on_init;
    served_operations.getattr = on_getattr;
    served_operations.open = on_open;
    served_operations.release = on_release;
    served_operations.read = on_read;
    served_operations.write = on_write;
    served_operations.fsync = on_fsync;
    served_operations.fallocate = on_fallocate;
    served_operations.readdir = on_readdir;
    return served_operations;
}

} // namespace

void write_to(disk_image& disk, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const std::uint64_t page = offset / DISK_PAGE;
        const std::size_t within_page = offset % DISK_PAGE;
        const std::size_t count = std::min<std::size_t>(length, DISK_PAGE - within_page);
        std::vector<std::uint8_t>& held = disk.pages[page];
        held.resize(DISK_PAGE);
        std::copy(bytes, bytes + count, held.begin() + static_cast<std::ptrdiff_t>(within_page));
        if (all_zero(held))
            disk.pages.erase(page); // a page of zeros is kept as none, so that copies stay small
        offset += count;
        bytes += count;
        length -= count;
    }
}

void zero_in(disk_image& disk, std::uint64_t offset, std::uint64_t length)
{
    const std::vector<std::uint8_t> zeros(DISK_PAGE);
    while (length > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, DISK_PAGE - offset % DISK_PAGE));
        write_to(disk, offset, zeros.data(), count);
        offset += count;
        length -= count;
    }
}

void read_from(const disk_image& disk, std::uint64_t offset, std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const std::size_t within_page = offset % DISK_PAGE;
        const std::size_t count = std::min<std::size_t>(length, DISK_PAGE - within_page);
        const auto found = disk.pages.find(offset / DISK_PAGE);
        if (found == disk.pages.end())
            std::fill(bytes, bytes + count, std::uint8_t{0});
        else
            std::copy(found->second.begin() + static_cast<std::ptrdiff_t>(within_page),
                found->second.begin() + static_cast<std::ptrdiff_t>(within_page + count), bytes);
        offset += count;
        bytes += count;
        length -= count;
    }
}

block_recorder::block_recorder(const std::filesystem::path& mount_point, disk_image initial)
    : mount_point_(mount_point)
    , state_(std::make_unique<recorder_state>())
{
    state_->disk = std::move(initial);
    const fuse_operations served_operations = operations();
    char program[] = "nandprep-block-recorder";
    char* arguments[] = {program};
    fuse_args args = FUSE_ARGS_INIT(1, arguments);
    state_->session = fuse_new(&args, &served_operations, sizeof served_operations, state_.get());
    fuse_opt_free_args(&args); // which fuse_new may have added to
    if (state_->session == nullptr) {
        failure_ = "FUSE (libfuse3) could not start a session";
        return;
    }
    if (fuse_mount(state_->session, mount_point.c_str()) != 0) {
        fuse_destroy(state_->session);
        state_->session = nullptr;
        failure_ = "FUSE could not mount its file at " + mount_point.string() + " (is /dev/fuse there?)";
        return;
    }
    // One thread, which answers each request before it reads the next: see the top.
    state_->loop = std::thread([session = state_->session] { fuse_loop(session); });
}

bool block_recorder::let_go()
{
    for (int tries = 0; tries < LET_GO_TRIES; ++tries) {
        {
            const std::lock_guard<std::mutex> held(state_->lock);
            if (state_->open_files == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The file is unmounted only once nothing holds it open (a loop device is let go when the
// last process that opened it, udev's probe included, closes it): the unmount then ends the
// FUSE connection, which ends the loop's read of /dev/fuse. Until then the loop answers.
block_recorder::~block_recorder()
{
    if (state_->session == nullptr)
        return;
    if (!let_go())
        std::fprintf(stderr, "block recorder: %s is still open after a minute; unmounting it anyway\n",
            file().c_str());
    fuse_unmount(state_->session);
    state_->loop.join();
    fuse_destroy(state_->session);
}

disk_image block_recorder::start_log()
{
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->logging = true;
    state_->log.clear();
    return state_->disk;
}

std::vector<disk_event> block_recorder::stop_log()
{
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->logging = false;
    return std::move(state_->log);
}
