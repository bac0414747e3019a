#pragma once

// Where the command-line tools write a marked file by default.

#include <string>

namespace lumo_tools {

// "dir/NAME.marked.EXT" for "dir/NAME.EXT" (".marked" appended without an
// extension).
inline std::string DefaultOutputPath(const std::string& input) {
    const std::size_t slash = input.find_last_of('/');
    const std::size_t dot = input.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0)) {
        return input + ".marked";
    }
    return input.substr(0, dot) + ".marked" + input.substr(dot);
}

}  // namespace lumo_tools
