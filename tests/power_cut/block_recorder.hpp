// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// A disk that logs every write and flush it is given, in the order it is given them: one
// file served by FUSE from this process, which a loop device with direct I/O takes for its
// backing file. A filesystem on that loop device reaches the file as it would reach a disk.
#ifndef NANDPREP_TESTS_POWER_CUT_BLOCK_RECORDER_HPP
#define NANDPREP_TESTS_POWER_CUT_BLOCK_RECORDER_HPP

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The disk's bytes, by 4096-byte page; a page that is not there holds zeros.
constexpr std::uint64_t DISK_PAGE = 4096;
using disk_pages = std::map<std::uint64_t, std::vector<std::uint8_t>>;

struct disk_image {
    std::uint64_t size = 0;
    disk_pages pages;
};

// A write as the disk received it (each 4096-byte block of it on its own), or a flush:
// every write received before a flush is on the disk once the flush is answered. A discard
// is logged as a write of zeros.
struct disk_event {
    bool flush = false;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

void write_to(disk_image& disk, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);
void zero_in(disk_image& disk, std::uint64_t offset, std::uint64_t length);
void read_from(const disk_image& disk, std::uint64_t offset, std::uint8_t* bytes, std::size_t length);

struct recorder_state; // the served disk and its log, shared with the FUSE thread

// Serves `mount_point`/disk, holding `initial`, until it goes out of scope. Must be made in
// the mount namespace it is to live in.
class block_recorder {
public:
    block_recorder(const std::filesystem::path& mount_point, disk_image initial);
    ~block_recorder();
    block_recorder(const block_recorder&) = delete;
    block_recorder& operator=(const block_recorder&) = delete;

    // Empty once it serves the file; otherwise why it could not.
    const std::string& failure() const { return failure_; }
    std::filesystem::path file() const { return mount_point_ / "disk"; }

    // What the disk holds now, and from now on a log of every write and flush.
    disk_image start_log();
    // The log since start_log(); what comes after is not logged.
    std::vector<disk_event> stop_log();

private:
    bool let_go(); // waits until the file is open nowhere
    std::filesystem::path mount_point_;
    std::unique_ptr<recorder_state> state_;
    std::string failure_;
};

#endif
