// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Runs a fuzz target once on each file named, or in each folder named: the seed corpus as
// a test, for builds without libFuzzer.
#include "tests/fuzz/fuzz_target.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void replay(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> data(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

} // namespace

int main(int argc, char* argv[])
{
    int files = 0;
    for (int index = 1; index < argc; ++index) {
        const std::filesystem::path named(argv[index]);
        if (!std::filesystem::is_directory(named)) {
            replay(named);
            ++files;
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(named)) {
            replay(entry.path());
            ++files;
        }
    }
    std::printf("%d inputs replayed\n", files);
    return files > 0 ? 0 : 1;
}
