// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Arbitrary argument vectors, NUL-separated, through the argument scan. A line is accepted
// exactly when every option group the scan examines is "-" or begins with "-c", and two
// file names remain once each bare "-c" has taken the argument after it.
#include "tool/nandprep.hpp"

#include "tests/fuzz/fuzz_target.hpp"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words = {"nandprep"};
    std::string word;
    for (std::size_t at = 0; at < size && words.size() < 12; ++at) {
        if (data[at] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[at]);
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    bool well_formed = true;
    std::vector<const char*> file_names;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[static_cast<std::size_t>(index)];
        if (argument[0] != '-')
            file_names.push_back(argument);
        else if (argument[1] != '\0' && argument[1] != 'c')
            well_formed = false; // and the rest of this group is never a value
        else if (std::strcmp(argument, "-c") == 0)
            ++index;
    }
    const command_line line = scan_command_line(argc, argv.data());
    if (well_formed) {
        REQUIRE(line.error == (file_names.size() != 2));
        REQUIRE(line.surplus_file_names == (file_names.size() > 2 ? static_cast<int>(file_names.size()) - 2 : 0));
        REQUIRE(line.input_path == (file_names.empty() ? nullptr : file_names[0]));
        REQUIRE(line.output_path == (file_names.size() < 2 ? nullptr : file_names[1]));
    } else {
        REQUIRE(line.error);
    }
    for (const char* path : {line.input_path, line.output_path})
        REQUIRE(path == nullptr || path[0] != '-');
    return 0;
}
