#include "tool/command_line.hpp"

int main(int argc, char* argv[])
{
    const command_line paths = parse_command_line(argc, argv);
    return run_conversion(program_name(argc, argv), paths);
}
