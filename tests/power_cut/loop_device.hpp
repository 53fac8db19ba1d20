// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// A loop device of the test's own over a file it opened, detached when it goes out of scope,
// whatever becomes of the test; made with autoclear, so that even a test killed meanwhile
// leaves none behind once its mounts go with its mount namespace.
#ifndef NANDPREP_TESTS_POWER_CUT_LOOP_DEVICE_HPP
#define NANDPREP_TESTS_POWER_CUT_LOOP_DEVICE_HPP

#include <string>

class loop_device {
public:
    // Over the open file `backing`, which stays the caller's; with direct I/O where asked.
    loop_device(int backing, bool direct_io);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    // Empty once attached; otherwise why it is not.
    const std::string& failure() const { return failure_; }
    const std::string& path() const { return path_; }
    // Whether the kernel took direct I/O, as /sys tells it.
    bool direct_io() const;
    // Whether the device the path names is still over that file: checked before the path is
    // handed to a program that writes it.
    bool backed_by(const std::string& file) const;

private:
    std::string attribute(const char* name) const; // the device's, in /sys

    int device_ = -1;
    std::string path_;
    std::string failure_;
};

#endif
