// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The output's last steps, the same on every host: the new file is renamed into place only
// once every byte is known to be written, and only the run's own new file is ever removed.
#include "tool/output_file.hpp"

#include "tool/output_file_host.hpp"

bool flush_stream(std::FILE* stream, bool sync)
{
    const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    return flushed && (!sync || sync_to_disk(stream));
}

bool commit_output(output_file& output)
{
    if (!flush_stream(output.stream, output.kind == output_kind::replacement))
        return false;
    const bool closed = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (!closed)
        return false;
    const bool renamed = output.kind == output_kind::direct || output.kind == output_kind::rewrite
        || move_into_place(output);
    if (renamed && output.kind != output_kind::direct)
        release_ending_signals();
    return renamed;
}

void abandon_output(output_file& output)
{
    if (output.stream != nullptr && output.kind == output_kind::rewrite)
        close_emptied(output.stream);
    else if (output.stream != nullptr)
        std::fclose(output.stream);
    output.stream = nullptr;
    if (output.kind == output_kind::replacement || output.kind == output_kind::creation)
        std::remove(output.temporary.data());
    if (output.kind != output_kind::direct)
        release_ending_signals();
}
