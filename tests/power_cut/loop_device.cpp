// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tests/power_cut/loop_device.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// Another run may take the free device between the question and the configure: ask again.
constexpr int ATTEMPTS = 100;

std::string error_text(const char* step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

} // namespace

loop_device::loop_device(int backing, bool direct_io)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        failure_ = error_text("no loop devices (/dev/loop-control)");
        return;
    }
    loop_config config{};
    config.fd = static_cast<unsigned>(backing);
    config.info.lo_flags = direct_io ? LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO : LO_FLAGS_AUTOCLEAR;
    for (int attempt = 0; attempt < ATTEMPTS && device_ < 0; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            failure_ = error_text("no free loop device");
            break;
        }
        path_ = "/dev/loop" + std::to_string(number);
        device_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (device_ >= 0 && ioctl(device_, LOOP_CONFIGURE, &config) == 0)
            break;
        failure_ = error_text(("attaching " + path_).c_str());
        const int error = errno;
        if (device_ >= 0)
            close(device_);
        device_ = -1;
        if (error != EBUSY && error != ENXIO)
            break; // ENOENT too: a /dev of its own without that node, which asking again cannot mend
    }
    close(control);
    if (device_ >= 0)
        failure_.clear();
}

loop_device::~loop_device()
{
    if (device_ < 0)
        return;
    ioctl(device_, LOOP_CLR_FD, 0); // with autoclear, once the last mount of it is gone
    close(device_);
}

std::string loop_device::attribute(const char* name) const
{
    std::ifstream file("/sys/block/" + path_.substr(sizeof "/dev/" - 1) + "/loop/" + name);
    std::string value;
    std::getline(file, value);
    return value;
}

bool loop_device::direct_io() const
{
    return attribute("dio") == "1";
}

bool loop_device::backed_by(const std::string& file) const
{
    return device_ >= 0 && attribute("backing_file") == file;
}
