// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The built nandprep-info run on real files: its lines, its messages and its status.
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

struct info_case {
    std::string name; // also the test's name: letters and digits only
    folder_state files; // left as they are
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
    run_options options = {};
};

const std::string small = as_text(boot_image(300));
const std::string program = as_text(boot_image(1000));
const std::string converted = as_text(with_chain_loader(boot_image(1000), 3));
const std::string twice = as_text(with_chain_loader(with_chain_loader(boot_image(1000), 3), 3));
const std::string miscounted = as_text(with_chain_loader(boot_image(1000), 2));
const std::string too_long_to_convert = as_text(boot_image(8200));
const std::string too_long = as_text(boot_image(9000));
const std::string not_an_image = "tarv, in lower case, and no more";

const std::string boots_small = ": boot image, 300 bytes, fits in one 512-byte block: boots\n";
const std::string boots_converted =
    ": converted boot image, 1112 bytes (1000 before conversion), block count 3: boots\n";
const std::string needs_converting = ": boot image, 1000 bytes, longer than one 512-byte block and "
                                     "without the chain loader: convert it with nandprep\n";
const std::string cannot_convert = ": boot image, 8200 bytes, without the chain loader and longer "
                                   "than the 8192 bytes nandprep converts: make the program smaller\n";
const std::string wrong_count = ": converted boot image, 1112 bytes, block count 2 where its length "
                                "needs 3: convert the original image again\n";
const std::string converted_twice = ": the chain loader appears twice: the image was converted again "
                                    "after conversion; convert the original image once\n";
const std::string no_header =
    ": not a boot image: it does not begin with the 16-byte header and its magic \"TARV\"\n";
const std::string longer_than_any = ": longer than 8304 bytes, the longest image nandprep writes: "
                                    "make the program smaller\n";
const std::string usage = "Usage: nandprep-info [-q] [-v] [--json] [--dump] [--against ORIGINAL] [--] <image>...\n";

std::string not_opened(const std::string& path)
{
    return "nandprep-info: Could not open '" + path + "' for reading: No such file or directory\n";
}

#ifndef _WIN32
// A path of `depth` names of 250 times `letter`, the last one a file.
std::string deep_path(const std::string& letter, int depth)
{
    std::string path;
    for (int level = 0; level < depth; ++level)
        path += (level == 0 ? "" : "/") + std::string(250, letter[0]);
    return path;
}

folder_state deep_folders(const std::string& letter, int depth, const std::string& content)
{
    folder_state state = {{"full", "device 1:7"}};
    for (int level = 1; level < depth; ++level)
        state.entries[deep_path(letter, level)] = "folder";
    state.entries[deep_path(letter, depth)] = content;
    return state;
}

std::string output_failed(const std::string& reason)
{
    return "nandprep-info: Could not write to standard output: " + reason + "\n";
}
#endif

std::string unknown(const std::string& option)
{
    return "nandprep-info: unknown option '" + option + "'\n" + usage;
}

const std::string damaged = [] {
    std::string image = converted;
    image[40] = static_cast<char>(image[40] ^ 0x5A);
    return image;
}();
const std::string cut_short = as_text(with_chain_loader(boot_image(488), 2)); // 600 bytes
const std::string thrice = as_text(with_chain_loader(text(twice), 3));
const std::string damaged_line = ": boot image, 1112 bytes, with a damaged chain loader after its header: convert the original image\n";
const std::string cut_short_line = ": converted boot image, 600 bytes, shorter than any conversion (625 bytes): cut short? convert the original image again\n";
// A program whose bytes 16 to 127 are the loader with 16 of its bytes changed, and its one
// conversion, which the bytes alone cannot tell from a twice-converted image.
const std::string near_the_loader = [] {
    std::string image = as_text(boot_image(1000));
    const std::string loader = as_text(expected_chain_loader);
    image.replace(16, loader.size(), loader);
    for (std::size_t changed = 0; changed < 16; ++changed)
        image[18 + 5 * changed] = static_cast<char>(image[18 + 5 * changed] ^ 1);
    return image;
}();
const std::string near_the_loader_converted = as_text(with_chain_loader(text(near_the_loader), 3));
// Room for a one-block program with the loader at byte 16: its count is what bytes 10 and 11 say.
std::string with_loader_and_count(int count)
{
    std::string image = small;
    const std::string loader = as_text(expected_chain_loader);
    image.replace(16, loader.size(), loader);
    image[10] = static_cast<char>(count >> 8);
    image[11] = static_cast<char>(count & 0xFF);
    return image;
}
const std::string longest = as_text(with_chain_loader(boot_image(8192), 17));
const std::string thrice_line = ": the chain loader appears 3 times: the image was converted again after conversion; convert the original image once\n";

const folder_state every_kind = {{"small.img", small}, {"program.img", program},
    {"fw.nand", converted}, {"twice.nand", twice}, {"miscounted.nand", miscounted},
    {"large.img", too_long_to_convert}, {"huge.img", too_long}, {"text.txt", not_an_image},
    {"damaged.nand", damaged}, {"cut.nand", cut_short}, {"thrice.nand", thrice}};

const info_case cases[] = {
    {"EveryKind", every_kind,
        {"small.img", "program.img", "fw.nand", "twice.nand", "miscounted.nand", "large.img",
            "huge.img", "text.txt"},
        1,
        "small.img" + boots_small + "program.img" + needs_converting + "fw.nand" + boots_converted
            + "twice.nand" + converted_twice + "miscounted.nand" + wrong_count + "large.img"
            + cannot_convert + "huge.img" + longer_than_any + "text.txt" + no_header,
        ""},
    {"NewKinds", every_kind, {"damaged.nand", "cut.nand", "thrice.nand"}, 1,
        "damaged.nand" + damaged_line + "cut.nand" + cut_short_line + "thrice.nand" + thrice_line, ""},
    {"AllBoot", every_kind, {"fw.nand", "small.img"}, 0,
        "fw.nand" + boots_converted + "small.img" + boots_small, ""},
    {"TheSameFileTwice", every_kind, {"fw.nand", "fw.nand"}, 0,
        "fw.nand" + boots_converted + "fw.nand" + boots_converted, ""},
    {"MissingAmongOthers", every_kind, {"program.img", "missing.img", "fw.nand"}, 10,
        "program.img" + needs_converting + "fw.nand" + boots_converted, not_opened("missing.img")},
    {"MissingAmongImagesThatBoot", every_kind, {"missing.img", "fw.nand"}, 10,
        "fw.nand" + boots_converted, not_opened("missing.img")},
    {"MissingBeforeAnImageThatWouldNotBoot", every_kind, {"missing.img", "program.img"}, 10,
        "program.img" + needs_converting, not_opened("missing.img")},
    {"EmptyName", every_kind, {""}, 10, "", not_opened("")},
    {"QuietAllBoot", every_kind, {"-q", "fw.nand", "small.img"}, 0, "", ""},
    {"QuietOneWouldNotBoot", every_kind, {"-q", "fw.nand", "twice.nand"}, 1, "", ""},
    {"QuietMissing", every_kind, {"-q", "missing.img", "fw.nand"}, 10, "", not_opened("missing.img")},
    {"QuietJson", every_kind, {"-q", "--json", "missing.img", "fw.nand", "twice.nand"}, 10, "", not_opened("missing.img")},
    {"OneBlockNeedsOneBlockInJson", every_kind, {"--json", "small.img"}, 0,
        "{\"path\":\"small.img\",\"kind\":\"single_block\",\"boots\":true,\"passes\":true,\"length\":300,"
        "\"block_count\":32162,\"block_count_needed\":1,\"loaders\":[],\"original_length\":null}\n", ""},
    {"DoubleDashBeforeADashedName", {{"-q", converted}}, {"--", "-q"}, 0, "-q" + boots_converted, ""},
    {"QuietThenDoubleDash", {{"-q", converted}}, {"-q", "--", "-q"}, 0, "", ""},
    {"LoneDashIsAFile", {{"-", small}}, {"-"}, 0, "-" + boots_small, ""},
    {"OptionAfterAnImageIsAFile", every_kind, {"fw.nand", "-q"}, 10, "fw.nand" + boots_converted,
        not_opened("-q")},
    {"NamesWithPercentAndSpaces", {{"100% sure %s %n.img", converted}, {" lead ing", small}},
        {"100% sure %s %n.img", " lead ing"}, 0,
        "100% sure %s %n.img" + boots_converted + " lead ing" + boots_small, ""},
    {"NoArguments", every_kind, {}, 10, "", usage},
    {"QuietAlone", every_kind, {"-q"}, 10, "", usage},
    {"DoubleDashAlone", every_kind, {"--"}, 10, "", usage},
    {"UnknownOption", every_kind, {"-x", "fw.nand"}, 10, "", unknown("-x")},
    {"QuietTwiceInOneArgument", every_kind, {"-qq", "fw.nand"}, 10, "", unknown("-qq")},
    {"LongOption", every_kind, {"--quiet", "fw.nand"}, 10, "", unknown("--quiet")},
    {"AgainstWithoutItsFile", every_kind, {"--against"}, 10, "",
        "nandprep-info: option '--against' needs the original image\n" + usage},
    {"AgainstMisspelledWithItsValue", every_kind, {"--againts=fw.nand", "fw.nand"}, 10, "", unknown("--againts=fw.nand")},
    {"ProgramNameAsInvoked", every_kind, {"-x", "fw.nand"}, 10, "",
        "./bin/np-info: unknown option '-x'\nUsage: ./bin/np-info [-q] [-v] [--json] [--dump] [--against ORIGINAL] [--] <image>...\n",
        {.program = "./bin/np-info"}},
    {"ProgramNameAsInvokedWithoutArguments", every_kind, {}, 10, "",
        "Usage: ./bin/np-info [-q] [-v] [--json] [--dump] [--against ORIGINAL] [--] <image>...\n", {.program = "./bin/np-info"}},
    {"Help", every_kind, {"--help"}, 0,
        usage + "Tells whether each NAND boot image will boot as it is.\n"
                "  -q                  print nothing: the exit status tells\n"
                "  -v                  show the header, the block count, the loaders and the blocks read\n"
                "  --json              one JSON object per image, one a line\n"
                "  --dump              each image is a read-back of the flash, erased bytes after it\n"
                "  --against ORIGINAL  compare each image with nandprep's conversion of ORIGINAL\n"
                "  --help, --version   show this, or the version, and exit\n"
                "Exit status: 0 when every image passes, 1 when one does not, 10 on a failure.\n",
        ""},
    {"Version", every_kind, {"--version"}, 0, "nandprep-info " NANDPREP_VERSION "\n", ""},

    // Compared with the original's conversion: the bytes alone cannot show a cut in the last
    // block or a changed body byte.
    {"AgainstTheOriginal", {{"prog.img", program}, {"fw.nand", converted}}, {"--against", "prog.img", "fw.nand"}, 0,
        "fw.nand" + boots_converted.substr(0, boots_converted.size() - 1) + "; matches the conversion of 'prog.img'\n", ""},
    {"AgainstACutImage", {{"prog.img", program}, {"cut.nand", converted.substr(0, 1100)}},
        {"--against=prog.img", "cut.nand"}, 1,
        "cut.nand: converted boot image, 1100 bytes (988 before conversion), block count 3: boots; differs from the "
        "conversion of 'prog.img' from byte 1100 (1100 bytes, the conversion 1112)\n", ""},
    {"AgainstAChangedBody", {{"prog.img", program}, {"fw.nand", [] { std::string image = converted; image[700] = 'x'; return image; }()}},
        {"--against", "prog.img", "fw.nand"}, 1,
        "fw.nand" + boots_converted.substr(0, boots_converted.size() - 1) + "; differs from the conversion of 'prog.img' from byte 700\n", ""},
    {"AgainstAnotherOriginal", {{"other.img", small}, {"fw.nand", converted}}, {"--against", "other.img", "fw.nand"}, 1,
        "fw.nand" + boots_converted.substr(0, boots_converted.size() - 1)
            + "; differs from the conversion of 'other.img' from byte 10 (1112 bytes, the conversion 300)\n", ""},
    {"AgainstAnOriginalWithoutHeader", {{"text.txt", not_an_image}, {"fw.nand", converted}}, {"--against", "text.txt", "fw.nand"}, 10,
        "", "nandprep-info: input file 'text.txt' does not have NAND information\n"},
    {"AgainstAnOriginalTooLong", {{"large.img", too_long_to_convert}, {"fw.nand", converted}}, {"--against", "large.img", "fw.nand"}, 10,
        "", "nandprep-info: input file 'large.img' is larger than 8192 bytes\n"},
    {"AgainstAMissingOriginal", {{"fw.nand", converted}}, {"--against", "missing.img", "fw.nand"}, 10, "", not_opened("missing.img")},
    // A space is printable, in JSON as elsewhere; first_difference is null where nothing differs.
    {"JsonAgainstTheOriginal", {{"prog.img", program}, {"my fw.nand", converted}}, {"--json", "--against", "prog.img", "my fw.nand"}, 0,
        "{\"path\":\"my fw.nand\",\"kind\":\"converted\",\"boots\":true,\"passes\":true,\"length\":1112,\"block_count\":3,"
        "\"block_count_needed\":3,\"loaders\":[16],\"original_length\":1000,\"against\":{\"original\":\"prog.img\","
        "\"matches\":true,\"first_difference\":null,\"conversion_length\":1112}}\n", ""},
    {"JsonAgainstACutImage", {{"prog.img", program}, {"cut.nand", converted.substr(0, 1100)}}, {"--json", "--against=prog.img", "cut.nand"}, 1,
        "{\"path\":\"cut.nand\",\"kind\":\"converted\",\"boots\":true,\"passes\":false,\"length\":1100,\"block_count\":3,"
        "\"block_count_needed\":3,\"loaders\":[16],\"original_length\":988,\"against\":{\"original\":\"prog.img\","
        "\"matches\":false,\"first_difference\":1100,\"conversion_length\":1112}}\n", ""},

    // Read back from the flash: erased bytes after the image pass; data past what the loader
    // reads does not.
    {"DumpErasedToTheBlock", {{"dump", converted + std::string(1536 - 1112, '\xFF')}}, {"--dump", "dump"}, 0,
        "dump: read back, 1536 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1112 bytes (1000 before conversion), block count 3: boots\n", ""},
    {"DumpErasedTo16Blocks", {{"dump", converted + std::string(8192 - 1112, '\xFF')}}, {"--dump", "dump"}, 0,
        "dump: read back, 8192 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1112 bytes (1000 before conversion), block count 3: boots\n", ""},
    {"DumpErasedTo64Blocks", {{"dump", converted + std::string(32768 - 1112, '\xFF')}}, {"--dump", "dump"}, 0,
        "dump: read back, 32768 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1112 bytes (1000 before conversion), block count 3: boots\n", ""},
    // The byte at 1536 may be the odd last byte of a 1537-byte conversion; the one after it not.
    {"DumpWithDataAfterTheBlocksRead", {{"dump", converted + std::string(1537 - 1112, '\xFF') + "x" + std::string(510, '\xFF')}},
        {"--dump", "dump"}, 1,
        "dump: read back, 2048 bytes, 3 blocks read by the boot ROM and the loader; data after the 3 blocks the loader "
        "reads: the block count may be too small\n", ""},
    {"DumpOfAnOddConversionOneByteIntoTheNextBlock",
        {{"dump", as_text(with_chain_loader(boot_image(1425), 3)) + std::string(2048 - 1537, '\xFF')}}, {"--dump", "dump"}, 0,
        "dump: read back, 2048 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1537 bytes (1425 before conversion), block count 3: boots\n", ""},
    {"DumpOfOneBlock", {{"dump", small + std::string(8192 - 300, '\xFF')}}, {"--dump", "dump"}, 0,
        "dump: read back, 8192 bytes, 1 block read by the boot ROM, erased after it; boot image, 300 bytes, fits in "
        "one 512-byte block: boots\n", ""},
    // Nothing reads past the one block of an image without the loader.
    {"DumpOfOneBlockWithDataAfterIt", {{"dump", small + std::string(700, '\xFF') + "x" + std::string(100, '\xFF')}},
        {"--dump", "dump"}, 1,
        "dump: read back, 1101 bytes, 1 block read by the boot ROM; data after the 1 block the boot ROM reads: the "
        "chain loader may be missing\n", ""},
    {"DumpOfOneBlockWithDataInIt", {{"dump", small + std::string(100, '\xFF') + "x" + std::string(100, '\xFF')}},
        {"--dump", "dump"}, 0,
        "dump: read back, 501 bytes, 1 block read by the boot ROM, erased after it; boot image, 401 bytes, fits in "
        "one 512-byte block: boots\n", ""},
    {"DumpOfAnUnconvertedProgram", {{"dump", program + std::string(7192, '\xFF')}}, {"--dump", "dump"}, 1,
        "dump: read back, 8192 bytes, 1 block read by the boot ROM; data after the 1 block the boot ROM reads: the "
        "chain loader may be missing\n", ""},
    {"DumpWithoutHeader", {{"dump", not_an_image + std::string(100, '\xFF')}}, {"--dump", "dump"}, 1,
        "dump: read back, 132 bytes; not a boot image: it does not begin with the 16-byte header and its magic \"TARV\"\n", ""},
    // Without a header the ROM reads no block, and the count is 0 whatever bytes 10 and 11 hold.
    {"VerboseDumpWithoutHeader", {{"dump", not_an_image + std::string(100, '\xFF')}}, {"-v", "--dump", "dump"}, 1,
        "dump: read back, 132 bytes; not a boot image: it does not begin with the 16-byte header and its magic \"TARV\"\n"
        "  header: 7461 7276 2C20 696E 206C 6F77 6572 2063\n"
        "  block count: 0 (its length needs 1)\n", ""},
    // A flash never written holds no data: its length is 0.
    {"JsonDumpOfAnErasedFlash", {{"dump", std::string(8192, '\xFF')}}, {"--json", "--dump", "dump"}, 1,
        "{\"path\":\"dump\",\"kind\":\"no_header\",\"boots\":false,\"passes\":false,\"length\":0,\"block_count\":null,"
        "\"block_count_needed\":null,\"loaders\":[],\"original_length\":null,\"dump\":{\"length\":8192,\"blocks_read\":0,\"image_length\":0}}\n", ""},
    // The shortest image has its whole header to show.
    {"VerboseSixteenBytes", {{"fw.img", as_text(boot_image(16))}}, {"-v", "fw.img"}, 0,
        "fw.img: boot image, 16 bytes, fits in one 512-byte block: boots\n"
        "  header: 5441 5256 9FC4 E90E 3358 7DA2 C7EC 1136\n"
        "  block count: 32162 (its length needs 1)\n", ""},
    {"VerboseDumpOfOneBlock", {{"dump", small + std::string(212, '\xFF')}}, {"-v", "--dump", "dump"}, 0,
        "dump: read back, 512 bytes, 1 block read by the boot ROM, erased after it; boot image, 300 bytes, fits in "
        "one 512-byte block: boots\n"
        "  header: 5441 5256 9FC4 E90E 3358 7DA2 C7EC 1136\n"
        "  block count: 32162 (its length needs 1)\n"
        "  read by the boot ROM: 1 block of 512 bytes\n", ""},
    {"VerboseDump", {{"dump", converted + std::string(424, '\xFF')}}, {"-v", "--dump", "dump"}, 0,
        "dump: read back, 1536 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1112 bytes (1000 before conversion), block count 3: boots\n"
        "  header: 5441 5256 9FC4 E90E 3358 0003 C7EC 1136\n"
        "  block count: 3 (its length needs 3)\n"
        "  chain loader at byte 16\n"
        "  read by the boot ROM and the loader: 3 blocks of 512 bytes\n", ""},
    // A read-back that begins with the conversion and has data after it differs.
    {"DumpAgainstTheOriginalWithDataAfterIt", {{"prog.img", program}, {"dump", converted + std::string(100, '\xFF') + "x"}},
        {"--dump", "--against", "prog.img", "dump"}, 1,
        "dump: read back, 1213 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1213 bytes (1101 before conversion), block count 3: boots; differs from the conversion of 'prog.img' "
        "from byte 1112 (1213 bytes, the conversion 1112)\n", ""},
    {"DumpAgainstACutReadBack", {{"prog.img", program}, {"dump", converted.substr(0, 1100)}},
        {"--dump", "--against", "prog.img", "dump"}, 1,
        "dump: read back, 1100 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1100 bytes (988 before conversion), block count 3: boots; differs from the conversion of 'prog.img' "
        "from byte 1100 (1100 bytes, the conversion 1112)\n", ""},
    {"DumpAgainstTheOriginal", {{"prog.img", program}, {"dump", converted + std::string(8192 - 1112, '\xFF')}},
        {"--dump", "--against", "prog.img", "dump"}, 0,
        "dump: read back, 8192 bytes, 3 blocks read by the boot ROM and the loader, erased after them; converted boot "
        "image, 1112 bytes (1000 before conversion), block count 3: boots; matches the conversion of 'prog.img'\n", ""},
    // With the original, a match is its one conversion, even of a program that begins near the
    // loader; an original that holds the loader itself was converted before.
    {"AgainstAnOriginalThatBeginsNearTheLoader", {{"prog.img", near_the_loader}, {"fw.nand", near_the_loader_converted}},
        {"--against", "prog.img", "fw.nand"}, 0,
        "fw.nand" + boots_converted.substr(0, boots_converted.size() - 1) + "; matches the conversion of 'prog.img'\n", ""},
    {"AgainstAConvertedOriginal", {{"fw.nand", converted}, {"twice.nand", twice}}, {"--against", "fw.nand", "twice.nand"}, 1,
        "twice.nand" + converted_twice.substr(0, converted_twice.size() - 1) + "; matches the conversion of 'fw.nand'\n", ""},
    // A read-back of a damaged loader: what the loader reads nobody knows, but the ROM reads a block.
    {"DumpOfADamagedLoader", {{"dump", damaged + std::string(8192 - 1112, '\xFF')}}, {"--dump", "dump"}, 1,
        "dump: read back, 8192 bytes, 1 block read by the boot ROM;" + damaged_line.substr(1), ""},
    // The ROM reads its block whatever the count says.
    {"DumpOfTheLoaderWithCountZero", {{"dump", with_loader_and_count(0) + std::string(8192 - 300, '\xFF')}}, {"--dump", "dump"}, 0,
        "dump: read back, 8192 bytes, 1 block read by the boot ROM, erased after it; boot image, 300 bytes, fits in "
        "one 512-byte block: boots\n", ""},
    {"JsonDumpOfTheLoaderWithCountZero", {{"dump", with_loader_and_count(0) + std::string(8192 - 300, '\xFF')}}, {"--json", "--dump", "dump"}, 0,
        "{\"path\":\"dump\",\"kind\":\"single_block\",\"boots\":true,\"passes\":true,\"length\":300,\"block_count\":0,"
        "\"block_count_needed\":1,\"loaders\":[],\"original_length\":null,\"dump\":{\"length\":8192,\"blocks_read\":1,\"image_length\":300}}\n", ""},
    // A read-back that ends before the last block the loader reads cannot show what it reads there.
    {"DumpCutToOneBlock", {{"dump", converted.substr(0, 512)}}, {"--dump", "dump"}, 1,
        "dump: read back, 512 bytes, 3 blocks read by the boot ROM and the loader; ends before the last of the 3 blocks the "
        "loader reads: read back all of them\n", ""},
    {"DumpCutBeforeItsLastBlock", {{"prog.img", program}, {"dump", converted.substr(0, 1024)}}, {"--dump", "--against", "prog.img", "dump"}, 1,
        "dump: read back, 1024 bytes, 3 blocks read by the boot ROM and the loader; ends before the last of the 3 blocks the "
        "loader reads: read back all of them; differs from the conversion of 'prog.img' from byte 1024 (1024 bytes, the "
        "conversion 1112)\n", ""},
    {"DumpOfOneBlockWithCount5000", {{"dump", with_loader_and_count(5000) + std::string(8192 - 300, '\xFF')}}, {"--dump", "dump"}, 1,
        "dump: read back, 8192 bytes, 5000 blocks read by the boot ROM and the loader; ends before the last of the 5000 "
        "blocks the loader reads: read back all of them\n", ""},
    // Data inside the 17 blocks the loader reads, past the longest image: its length is the data's.
    {"DumpWithDataInTheLastBlockRead", {{"prog.img", as_text(boot_image(8192))},
        {"dump", longest + std::string(8400 - 8304, '\xFF') + "x" + std::string(599, '\xFF')}}, {"--dump", "--against", "prog.img", "dump"}, 1,
        "dump: read back, 9000 bytes, 17 blocks read by the boot ROM and the loader, erased after them; longer than 8304 bytes, "
        "the longest image nandprep writes: make the program smaller; differs from the conversion of 'prog.img' from byte 8304 "
        "(8401 bytes, the conversion 8304)\n", ""},
    {"JsonDumpWithDataAfterTheBlocksRead", {{"dump", converted + std::string(1537 - 1112, '\xFF') + "x" + std::string(510, '\xFF')}},
        {"--json", "--dump", "dump"}, 1,
        "{\"path\":\"dump\",\"kind\":\"data_after_read_blocks\",\"boots\":false,\"passes\":false,\"length\":1538,\"block_count\":3,"
        "\"block_count_needed\":4,\"loaders\":[16],\"original_length\":null,\"dump\":{\"length\":2048,\"blocks_read\":3,\"image_length\":1538}}\n", ""},
    // The byte that is not erased after one block is not the odd last byte of an image.
    {"VerboseDumpWithDataAfterOneBlock", {{"dump", "TARV" + std::string(596, '\0') + std::string(1, '\0') + std::string(7591, '\xFF')}},
        {"-v", "--dump", "dump"}, 1,
        "dump: read back, 8192 bytes, 1 block read by the boot ROM; data after the 1 block the boot ROM reads: the chain "
        "loader may be missing\n"
        "  header: 5441 5256 0000 0000 0000 0000 0000 0000\n"
        "  block count: 0 (its length needs 2)\n"
        "  read by the boot ROM: 1 block of 512 bytes\n", ""},
    // An odd last byte lies past the blocks read only where the whole words end a block.
    {"VerboseOddByteInTheNextBlock", {{"fw.nand", as_text(with_chain_loader(boot_image(913), 2))}}, {"-v", "fw.nand"}, 0,
        "fw.nand: converted boot image, 1025 bytes (913 before conversion), block count 2: boots\n"
        "  header: 5441 5256 9FC4 E90E 3358 0002 C7EC 1136\n"
        "  block count: 2 (its length needs 2)\n"
        "  chain loader at byte 16\n"
        "  byte 1024, the odd last one, is never loaded\n", ""},
#ifdef _WIN32
    {"Folder", {{"dir", "folder"}}, {"dir"}, 10, "", "nandprep-info: Could not open 'dir' for reading: Permission denied\n"}, // Windows opens no folder
#else
    {"Folder", {{"dir", "folder"}}, {"dir"}, 10, "", "nandprep-info: Could not read 'dir': Is a directory\n"},
    {"LinkLoop", {{"a", "link to b"}, {"b", "link to a"}}, {"a"}, 10, "",
        "nandprep-info: Could not open 'a' for reading: Too many levels of symbolic links\n"},
    {"NameWithANewline", {{"fw\nsmall.img: boots", twice}}, {"fw\nsmall.img: boots"}, 1,
        "fw\\nsmall.img: boots" + converted_twice, ""},
    {"NameWithControlCharacters", {{"a\tb\\c\x01\x7f", small}}, {"a\tb\\c\x01\x7f"}, 0, "a\\tb\\\\c\\001\\177" + boots_small, ""},
    {"ReaderGoneAway", every_kind, {"fw.nand", "small.img"}, 10, "", "nandprep-info: Could not write to standard output: Broken pipe\n",
        {.output_reader_gone = true}},
    {"HelpReaderGoneAway", every_kind, {"--help"}, 10, "", "nandprep-info: Could not write to standard output: Broken pipe\n",
        {.output_reader_gone = true}},
    {"OneLogKeepsTheOrder", every_kind, {"fw.nand", "missing.img", "small.img"}, 10,
        "fw.nand" + boots_converted + not_opened("missing.img") + "small.img" + boots_small, "", {.merged = true}},
    {"Verbose", {{"fw.nand", converted.substr(0, 1111)}}, {"-v", "fw.nand"}, 0,
        "fw.nand: converted boot image, 1111 bytes (999 before conversion), block count 3: boots\n"
        "  header: 5441 5256 9FC4 E90E 3358 0003 C7EC 1136\n"
        "  block count: 3 (its length needs 3)\n"
        "  chain loader at byte 16\n", ""},
    {"EndlessDevice", {{"zero", "device 1:5"}}, {"zero"}, 1, "zero" + no_header, ""},
    {"EmptyDevice", {{"null", "device 1:3"}}, {"null"}, 1, "null" + no_header, ""},
    {"StandardOutputFull", {{"fw.nand", converted}, {"full", "device 1:7"}}, {"fw.nand"}, 10,
        "", output_failed("No space left on device"), {.output_file = "full"}},
    // A report longer than the stream's buffer: its first write fails while it is printed.
    {"StandardOutputFullInALongReport", deep_folders("\x01", 4, converted), {"--json", deep_path("\x01", 4)}, 10, "",
        output_failed("No space left on device"), {.output_file = "full"}},
    {"StandardOutputOverAFileSizeLimit", {{"fw.nand", converted}, {"report.txt", ""}}, {"fw.nand"}, 10, "",
        output_failed("File too large"), {.file_size_limit = 0, .output_file = "report.txt"}},
    {"VersionOverAFileSizeLimit", {{"report.txt", ""}}, {"--version"}, 10, "", output_failed("File too large"),
        {.file_size_limit = 0, .output_file = "report.txt"}},
    {"HelpToAFullDevice", {{"full", "device 1:7"}}, {"--help"}, 10, "", output_failed("No space left on device"),
        {.output_file = "full"}},
    {"VersionToAFullDevice", {{"full", "device 1:7"}}, {"--version"}, 10, "", output_failed("No space left on device"),
        {.output_file = "full"}},
    {"StandardOutputClosed", {{"fw.nand", converted}}, {"fw.nand"}, 10, "",
        output_failed("Bad file descriptor"), {.closed_streams = STANDARD_OUTPUT}},
    {"VersionWithStandardOutputClosed", {}, {"--version"}, 10, "", output_failed("Bad file descriptor"),
        {.closed_streams = STANDARD_OUTPUT}},
    {"QuietWithStandardOutputClosed", {{"fw.nand", converted}}, {"-q", "fw.nand"}, 0, "", "",
        {.closed_streams = STANDARD_OUTPUT}},
#endif
};

class NandprepInfo : public ToolFolder, public testing::WithParamInterface<info_case> {};

TEST_P(NandprepInfo, PrintsTheExpectedLinesMessagesAndStatus)
{
    const info_case& c = GetParam();
    if (std::getenv("NANDPREP_TEST_WRAPPER") != nullptr && !c.options.program.empty() && c.options.program != "nandprep")
        GTEST_SKIP() << "under a wrapper the program is started by the name nandprep-info";
#ifndef _WIN32
    REQUIRE_REAL_NODES(c.files);
#endif
    create(folder_, c.files);
    run_options options = c.options;
    if (options.program == "nandprep")
        options.program = "nandprep-info";
    options.tool = NANDPREP_INFO_PATH;
    if (!options.output_file.empty())
        options.output_file = folder_ / options.output_file;
    const tool_run run = run_tool(folder_, c.arguments, options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(state_of(folder_), c.files);
}

INSTANTIATE_TEST_SUITE_P(Images, NandprepInfo, testing::ValuesIn(cases), case_name<info_case>);

} // namespace

#ifndef _WIN32
namespace {

// The JSON report read back by a real parser (Python's json): each object's kind and
// verdict, and every name, byte for byte, however odd; the plain line agrees on the verdict.
class InfoJson : public ToolFolder {};

TEST_F(InfoJson, ReadsBackWithAJsonParser)
{
    REQUIRE_OR_SKIP(std::system("python3 -c 'import json' 2>/dev/null") == 0, "python3 is not installed");
    const struct {
        std::string name;
        std::string content;
        std::string kind; // or the error
        bool boots;
    } files[] = {
        {"small.img", small, "single_block", true},
        {"program.img", program, "needs_chain_loader", false},
        {"fw.nand", converted, "converted", true},
        {"twice.nand", twice, "converted_more_than_once", false},
        {"thrice.nand", thrice, "converted_more_than_once", false},
        {"miscounted.nand", miscounted, "wrong_block_count", false},
        {"damaged.nand", damaged, "damaged_chain_loader", false},
        {"cut.nand", cut_short, "shorter_than_any_conversion", false},
        {"large.img", too_long_to_convert, "too_long_to_convert", false},
        {"huge.img", too_long, "too_long", false},
        {"text.txt", not_an_image, "no_header", false},
        {"quote\"d \\ back", small, "single_block", true},
        {"new\nline: boots", twice, "converted_more_than_once", false},
        {"tab\tand\x01\x1f\x7f", small, "single_block", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", converted, "converted", true},
        {"bad\xff\xfe \xc3 \xed\xa0\x80 \xc0\xaf.img", converted, "converted", true},
        {"missing.img", "none", "open", false},
    };
    std::vector<std::string> names;
    std::string expected;
    for (const auto& f : files) {
        if (f.content != "none")
            write_file(folder_ / f.name, f.content);
        names.push_back(f.name);
        std::string hex;
        for (const char byte : f.name) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
            hex += digits;
        }
        expected += hex + " " + f.kind + " " + (f.boots ? "True" : "False") + "\n";
    }
    std::vector<std::string> arguments = {"--json"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    const run_options info = {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH};
    const tool_run json = run_tool(folder_, arguments, info);
    EXPECT_EQ(json.status, 10);
    write_file(base_ / "report.jsonl", json.out);
    const std::string script = base_ / "read.py";
    write_file(script,
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    o = json.loads(line)\n"
        "    name = bytes.fromhex(o['path_hex']) if 'path_hex' in o else o['path'].encode('utf-8')\n"
        "    print(name.hex(), o.get('kind', o.get('error')), o.get('boots', False))\n");
    // The host's python3, not through the emulator that runs a cross build's programs.
    const std::string command = "python3 '" + script + "' '" + (base_ / "report.jsonl").string() + "' > '"
        + (base_ / "read.txt").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(file_content(base_ / "read.txt"), expected);
    // The plain run agrees, image by image.
    for (const auto& f : files) {
        if (f.content == "none")
            continue;
        const tool_run plain = run_tool(folder_, {"--", f.name}, info);
        EXPECT_EQ(plain.out.ends_with(": boots\n"), f.boots) << plain.out;
        EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
    }
}

// A name's bytes in "path" where they are UTF-8 as RFC 3629 has it, at each edge of each
// form; otherwise each byte that begins no valid letter is U+FFFD and the scan goes on at the
// next byte. (Names of files that do not exist: the error's object names them too.)
TEST_F(InfoJson, NamesValidUtf8AsItIsAndEveryOtherByteAsAReplacement)
{
    const std::string r = "\\ufffd";
    const std::string del = "\\u007f"; // ASCII, yet escaped
    const struct {
        std::string bytes;
        std::string shown; // between "a" and "b" in "path"
    } names[] = {
        {" ", " "}, {"\x7f", del},
        {"\xc2\x80", "\xc2\x80"}, {"\xdf\xbf", "\xdf\xbf"}, {"\xc1\xbf", r + r}, {"\xc2\x7f", r + del},
        {"\xc2\xc0", r + r},
        {"\xe0\xa0\x80", "\xe0\xa0\x80"}, {"\xe0\xbf\xbf", "\xe0\xbf\xbf"}, {"\xe0\x9f\xbf", r + r + r},
        {"\xe1\x80\x80", "\xe1\x80\x80"}, {"\xec\xbf\xbf", "\xec\xbf\xbf"}, {"\xe1\x80\xc0", r + r + r},
        {"\xe1\x80\x7f", r + r + del}, {"\xe1\x7f\x80", r + del + r},
        {"\xed\x80\x80", "\xed\x80\x80"}, {"\xed\x9f\xbf", "\xed\x9f\xbf"}, {"\xed\xa0\x80", r + r + r},
        {"\xed\x7f\x80", r + del + r},
        {"\xee\x80\x80", "\xee\x80\x80"}, {"\xef\xbf\xbf", "\xef\xbf\xbf"}, {"\xef\x7f\xbf", r + del + r},
        {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"}, {"\xf0\xbf\xbf\xbf", "\xf0\xbf\xbf\xbf"},
        {"\xf0\x8f\xbf\xbf", r + r + r + r},
        {"\xf1\x80\x80\x80", "\xf1\x80\x80\x80"}, {"\xf3\xbf\xbf\xbf", "\xf3\xbf\xbf\xbf"},
        {"\xf1\x80\x80\xc0", r + r + r + r}, {"\xf1\x80\x80", r + r + r},
        {"\xf1\x7f\x80\x80", r + del + r + r},
        {"\xf4\x80\x80\x80", "\xf4\x80\x80\x80"}, {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"\xf4\x90\x80\x80", r + r + r + r}, {"\xf4\x7f\x80\x80", r + del + r + r}, {"\xf5\x80\x80\x80", r + r + r + r},
        {"\x80", r}, {"\xbf", r}, {"\xff", r},
    };
    const run_options info = {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH};
    for (const auto& name : names) {
        const std::string path = "a" + name.bytes + "b";
        SCOPED_TRACE(path);
        const tool_run json = run_tool(folder_, {"--json", path}, info);
        EXPECT_EQ(json.status, 10);
        EXPECT_TRUE(json.out.starts_with("{\"path\":\"a" + name.shown + "b\",")) << json.out;
    }
}

// The built programs together, and the files and streams the table above cannot make.
class NandprepInfoRun : public ToolFolder {};

// Following the advice of every verdict that does not pass, from the image or its original,
// with the built nandprep, gives an image that passes; where the bytes alone cannot tell a
// program that begins near the loader from a second loader, beside its original.
TEST_F(NandprepInfoRun, AdviceFollowedGivesAnImageThatPasses)
{
    const struct {
        std::string image;
        std::string advice;
        bool from_the_original; // "convert the original image ..."; else "convert it"
        std::string original = program;
        bool against = false; // the fixed image checked beside its original
    } advised[] = {
        {program, "convert it with nandprep", false},
        {miscounted, "convert the original image again", true},
        {twice, "convert the original image once", true},
        {thrice, "convert the original image once", true},
        {damaged, "convert the original image", true},
        {cut_short, "convert the original image again", true, as_text(boot_image(488))},
        {near_the_loader_converted, "convert the original image once", true, near_the_loader, true},
    };
    const run_options info = {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH};
    for (const auto& c : advised) {
        SCOPED_TRACE(c.advice);
        write_file(folder_ / "image", c.image);
        write_file(folder_ / "original", c.original);
        const tool_run verdict = run_tool(folder_, {"image"}, info);
        EXPECT_EQ(verdict.status, 1);
        EXPECT_TRUE(verdict.out.ends_with(" " + c.advice + "\n")) << verdict.out;
        EXPECT_EQ(run_tool(folder_, {c.from_the_original ? "original" : "image", "fixed"}).status, 0);
        const std::vector<std::string> check = c.against ? std::vector<std::string>{"--against", "original", "fixed"}
                                                         : std::vector<std::string>{"fixed"};
        const tool_run fixed = run_tool(folder_, check, info);
        EXPECT_EQ(fixed.status, 0) << fixed.out;
    }
}

// A program ending in `erased` bytes of 0xFF; the byte before them is not one.
bytes ending_erased(std::size_t length, std::size_t erased)
{
    bytes image = boot_image(length);
    std::fill(image.end() - static_cast<long>(erased), image.end(), 0xFF);
    if (image[length - erased - 1] == 0xFF)
        image[length - erased - 1] = 0x00;
    return image;
}

// A read-back cannot tell a conversion's own trailing 0xFF bytes from the erased tail: alone
// it holds the shortest image that fits its block count; against its original it is the
// conversion (the README's check-flash rule).
TEST_F(NandprepInfoRun, ReadBackOfAProgramEndingInErasedBytes)
{
    const struct {
        std::size_t length; // the program's
        std::size_t erased; // its last bytes that are 0xFF
        int blocks; // of its conversion; 1: copied
        std::size_t alone; // the image the read-back alone holds
    } read_backs[] = {
        {300, 0, 1, 300}, {300, 1, 1, 299}, {300, 16, 1, 284}, {300, 20, 1, 280}, {300, 100, 1, 200},
        {600, 0, 2, 712}, {600, 1, 2, 711}, {600, 16, 2, 696}, {600, 100, 2, 625},
        {1000, 10, 3, 1102},
        {7600, 0, 16, 7712}, {7600, 1, 16, 7711}, {7600, 16, 16, 7696}, {7600, 100, 16, 7682},
        {8192, 100, 17, 8204},
    };
    const run_options info = {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH};
    for (const auto& c : read_backs) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes ending in " + std::to_string(c.erased) + " of 0xFF");
        const bytes original = ending_erased(c.length, c.erased);
        const std::string image = as_text(c.blocks == 1 ? original : with_chain_loader(original, static_cast<std::uint8_t>(c.blocks)));
        write_file(folder_ / "prog.img", as_text(original));
        write_file(folder_ / "dump", image + std::string(16384 - image.size(), '\xFF'));
        const auto line = [&](std::size_t length) {
            const std::string read = c.blocks == 1 ? "1 block read by the boot ROM, erased after it; "
                                                   : std::to_string(c.blocks) + " blocks read by the boot ROM and the loader, erased after them; ";
            const std::string kind = c.blocks == 1
                ? "boot image, " + std::to_string(length) + " bytes, fits in one 512-byte block: boots"
                : "converted boot image, " + std::to_string(length) + " bytes (" + std::to_string(length - 112)
                    + " before conversion), block count " + std::to_string(c.blocks) + ": boots";
            return "dump: read back, 16384 bytes, " + read + kind;
        };
        const tool_run alone = run_tool(folder_, {"--dump", "dump"}, info);
        EXPECT_EQ(alone.out, line(c.alone) + "\n");
        EXPECT_EQ(alone.status, 0);
        const tool_run against = run_tool(folder_, {"--dump", "--against", "prog.img", "dump"}, info);
        EXPECT_EQ(against.out, line(image.size()) + "; matches the conversion of 'prog.img'\n");
        EXPECT_EQ(against.status, 0);
        EXPECT_EQ(against.err, "");
    }
}

// A program that begins with the loader's first word and holds 0xFF in bytes 112 to 127: its
// one conversion has the loader's two end pieces at 128, but not its body, and passes.
TEST_F(NandprepInfoRun, OneConversionOfAProgramThatBeginsLikeTheLoader)
{
    bytes original = boot_image(1000);
    original[16] = 0x80;
    original[17] = 0x00;
    std::fill(original.begin() + 112, original.begin() + 128, 0xFF);
    write_file(folder_ / "prog.img", as_text(original));
    ASSERT_EQ(run_tool(folder_, {"prog.img", "fw.nand"}).status, 0);
    ASSERT_EQ(file_content(folder_ / "fw.nand"), as_text(with_chain_loader(original, 3)));
    const tool_run run = run_tool(folder_, {"--against", "prog.img", "fw.nand"}, {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH});
    EXPECT_EQ(run.out, "fw.nand: converted boot image, 1112 bytes (1000 before conversion), block count 3: boots; matches "
                       "the conversion of 'prog.img'\n");
    EXPECT_EQ(run.status, 0);
}

// As another user: a file it may not read gives the system's reason.
TEST_F(NandprepInfoRun, UnreadableFileGivesItsReason)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user needs root";
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(folder_, fs::perms(0755));
    write_file(folder_ / "secret.nand", converted);
    fs::permissions(folder_ / "secret.nand", fs::perms(0600));
    const fs::path tool = base_ / "nandprep-info";
    fs::copy_file(NANDPREP_INFO_PATH, tool);
    const tool_run run = run_tool(folder_, {"secret.nand"}, {.program = "nandprep-info", .user = 65534, .tool = tool});
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(run.err, "nandprep-info: Could not open 'secret.nand' for reading: Permission denied\n");
}

#ifndef NANDPREP_EMULATOR // started here by its path, not through the emulator
// nandprep-info started by its path with exactly these argv words (none at all, too), its
// standard output on `output` or the test's own: its exit status (-1 if it did not exit) and
// its standard error.
tool_run started_by_path(const fs::path& folder, std::vector<std::string> words, int output = -1)
{
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int error_pipe[2];
    if (pipe(error_pipe) != 0)
        return {-1, "", "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        if ((output >= 0 && dup2(output, STDOUT_FILENO) < 0) || dup2(error_pipe[1], STDERR_FILENO) < 0 || chdir(folder.c_str()) != 0)
            _exit(126);
        execve(NANDPREP_INFO_PATH, argv.data(), environ);
        _exit(127);
    }
    close(error_pipe[1]);
    tool_run run = {-1, "", ""};
    char chunk[512];
    for (ssize_t got; (got = read(error_pipe[0], chunk, sizeof chunk)) > 0;)
        run.err.append(chunk, static_cast<std::size_t>(got));
    close(error_pipe[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// On a terminal that has hung up (its other side closed) every write fails: the report,
// --help and --version each say so, with the reason.
TEST_F(NandprepInfoRun, HungUpTerminalGivesTheReason)
{
    const int other_side = posix_openpt(O_RDWR | O_NOCTTY);
    REQUIRE_OR_SKIP(other_side >= 0 && grantpt(other_side) == 0 && unlockpt(other_side) == 0, "no pseudo-terminals here");
    const int terminal = open(ptsname(other_side), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    close(other_side);
    write_file(folder_ / "fw.nand", converted);
    for (const char* argument : {"fw.nand", "--help", "--version"}) {
        SCOPED_TRACE(argument);
        const tool_run run = started_by_path(folder_, {"nandprep-info", argument}, terminal);
        EXPECT_EQ(run.status, 10);
        EXPECT_EQ(run.err, "nandprep-info: Could not write to standard output: Input/output error\n");
    }
    close(terminal);
}

// Started with no arguments at all, not even its name, it names itself: an older kernel passes
// argc 0, a newer one (Linux 5.18 on) an empty name, which is then the name as received.
TEST_F(NandprepInfoRun, StartedWithoutItsNameNamesItself)
{
    const tool_run run = started_by_path(folder_, {});
    EXPECT_EQ(run.status, 10);
    const std::string options = " [-q] [-v] [--json] [--dump] [--against ORIGINAL] [--] <image>...\n";
    EXPECT_TRUE(run.err == "Usage: nandprep-info" + options || run.err == "Usage: " + options) << run.err;
}
#endif

} // namespace
#endif

#if !defined(_WIN32) && !defined(NANDPREP_EMULATOR) // strace would trace the emulator
namespace {

// No more than 8305 bytes of a longer file are read (the stream's own buffer would read
// ahead in 4096-byte steps); with --dump the whole file is.
TEST_F(NandprepInfoRun, ReadsAtMostOneByteMoreThanTheLongestImage)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    write_file(folder_ / "long.img", as_text(boot_image(20000)));
    for (const bool dump : {false, true}) {
        SCOPED_TRACE(dump ? "--dump" : "plain");
        const fs::path log = base_ / "reads.log";
        std::vector<std::string> arguments = {"long.img"};
        if (dump)
            arguments.insert(arguments.begin(), "--dump");
        const tool_run run = run_tool(folder_, arguments,
            {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH,
                .runner = {"strace", "-o", log.string(), "-e", "trace=openat,read,close"}});
        EXPECT_EQ(run.status, 1);
        // The reads of the descriptor that openat gave long.img, added up until its close
        // (a coverage build's own files may get the same number afterwards).
        std::istringstream calls(file_content(log));
        std::string image_descriptor = "none";
        long total = 0;
        for (std::string line; std::getline(calls, line);) {
            if (line.find("\"long.img\"") != std::string::npos)
                image_descriptor = line.substr(line.rfind(' ') + 1);
            else if (line.starts_with("read(" + image_descriptor + ","))
                total += std::stol(line.substr(line.rfind(' ') + 1));
            else if (line.starts_with("close(" + image_descriptor + ")"))
                image_descriptor = "none";
        }
        EXPECT_EQ(total, dump ? 20000 : 8305);
    }
}

// Each file is closed before the next is opened: under a real limit of 10 open files, 20
// images beside their original are each reported.
TEST_F(NandprepInfoRun, ClosesEachFileBeforeTheNext)
{
    write_file(folder_ / "prog.img", program);
    write_file(folder_ / "fw.nand", converted);
    std::vector<std::string> arguments = {"--against", "prog.img"};
    std::string expected;
    for (int image = 0; image < 20; ++image) {
        arguments.push_back("fw.nand");
        expected += "fw.nand" + boots_converted.substr(0, boots_converted.size() - 1) + "; matches the conversion of 'prog.img'\n";
    }
    const tool_run run = run_tool(folder_, arguments,
        {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH, .runner = {"sh", "-c", "ulimit -n 10 && exec \"$0\" \"$@\""}});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, 0);
}

// With --dump the whole file is read, so one without an end is read until the program is
// stopped, as the manual warns; without --dump its first bytes are judged (EndlessDevice).
TEST_F(NandprepInfoRun, DumpOfAnEndlessFileIsReadUntilStopped)
{
    make_device(folder_ / "zero", "1:5");
    const tool_run run = run_tool(folder_, {"--dump", "zero"},
        {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH, .runner = {"timeout", "1"}});
    EXPECT_EQ(run.status, 124); // timeout's own, for a command it had to stop
    EXPECT_EQ(run.out, "");
}

} // namespace
#endif
