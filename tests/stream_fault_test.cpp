// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Every write the image writers make, failed in turn through a glibc cookie stream: a
// conversion reports success only when every byte reached the file.
#include "image/boot_image.hpp"
#include "tool/output_file.hpp"

#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

namespace {

// Takes `capacity` bytes, then fails every write; may also fail its close.
struct failing_sink {
    std::size_t capacity;
    bool fail_at_close;
    bytes received;
};

ssize_t sink_write(void* cookie, const char* data, std::size_t size)
{
    auto& sink = *static_cast<failing_sink*>(cookie);
    const std::size_t taken = std::min(size, sink.capacity - sink.received.size());
    sink.received.insert(sink.received.end(), data, data + taken);
    if (taken == 0) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<ssize_t>(taken); // short when the room runs out
}

int sink_close(void* cookie)
{
    if (static_cast<failing_sink*>(cookie)->fail_at_close) {
        errno = EIO;
        return -1;
    }
    return 0;
}

using writer = std::function<bool(std::FILE*)>;

// Runs the writer, the flush and the close as a conversion does; true if it reports success.
bool reports_success(const writer& write, failing_sink& sink, bool buffered)
{
    std::FILE* out = fopencookie(&sink, "w", {nullptr, sink_write, nullptr, sink_close});
    EXPECT_NE(out, nullptr);
    if (!buffered)
        std::setvbuf(out, nullptr, _IONBF, 0);
    const bool written = write(out);
    const bool flushed = flush_stream(out, false);
    return std::fclose(out) == 0 && written && flushed;
}

struct output_case {
    const char* name;
    bytes image;
    bytes expected;
};

TEST(StreamFaults, EveryCutOrFailedCloseIsReported)
{
    const output_case cases[] = {
        {"copy of 16 bytes", boot_image(16), boot_image(16)},
        {"copy of 512 bytes", boot_image(512), boot_image(512)},
        {"chain loader at 513 bytes", boot_image(513), with_chain_loader(boot_image(513), 2)},
        {"chain loader at 8192 bytes", boot_image(8192), with_chain_loader(boot_image(8192), 17)},
    };
    int failures_tried = 0;
    for (const auto& c : cases) {
        bytes image = c.image;
        const writer write = [&](std::FILE* out) {
            return image.size() <= SINGLE_BLOCK_LIMIT ? write_unchanged(image, out)
                                                      : write_with_chain_loader(image, out);
        };
        for (const bool buffered : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ", unbuffered"));
            for (std::size_t capacity = 0; capacity < c.expected.size(); ++capacity) {
                failing_sink sink{capacity, false, {}};
                ASSERT_FALSE(reports_success(write, sink, buffered)) << "cut at byte " << capacity;
                ++failures_tried;
            }
            failing_sink failing_close{c.expected.size(), true, {}};
            EXPECT_FALSE(reports_success(write, failing_close, buffered)) << "failed close";
            ++failures_tried;
            failing_sink room{c.expected.size(), false, {}};
            EXPECT_TRUE(reports_success(write, room, buffered));
            EXPECT_EQ(room.received, c.expected);
        }
    }
    RecordProperty("failures_tried", failures_tried);
    std::printf("%d injected stream failures, every one reported\n", failures_tried);
}

} // namespace
