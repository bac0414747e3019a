// lumo_host: watermarks an audio file through the plug-in module, as a host
// audio processor would.

#include <iostream>

#include "HostTool.hpp"

int main(int argc, char** argv) {
    lumo_host::HostOptions options;
    std::string error;
    const int parsed = lumo_host::ParseArguments(argc, argv, &options, &error);
    if (parsed == 1) {
        lumo_host::PrintUsage(std::cout);
        return 0;
    }
    if (parsed < 0) {
        std::cerr << "lumo_host: " << error << " (see --help)\n";
        return 2;
    }
    try {
        if (lumo_host::RunHost(options, std::cout, &error) != 0) {
            std::cerr << "lumo_host: " << error << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "lumo_host: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
