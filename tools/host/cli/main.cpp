// lumo_host: watermarks an audio file through the plug-in module, as a host
// audio processor would.

#include <iostream>

#include "HostTool.hpp"
#include "SoundFiles.hpp"
#include "ToolRun.hpp"

int main(int argc, char** argv) {
    lumo_host::HostOptions options;
    std::string error;
    const int parsed = lumo_host::ParseArguments(argc, argv, &options, &error);
    if (parsed == 1) {
        lumo_host::PrintUsage(std::cout);
        return lumo_tools::kExitOk;
    }
    if (parsed < 0) {
        std::cerr << "lumo_host: " << error << " (see --help)\n";
        return lumo_tools::kExitUsage;
    }
    // Before any thread starts: what a run that ends otherwise than by
    // returning leaves is removed once its process has ended.
    const lumo_tools::Guardian guardian;
    lumo_tools::InstallInterruptHandlers();
    try {
        const int code = lumo_host::RunHost(options, std::cout, std::cerr, &error);
        if (code != lumo_tools::kExitOk) {
            std::cout.flush();
            std::cerr << "lumo_host: " << error << "\n";
        }
        return code;
    } catch (const std::exception& e) {
        std::cerr << "lumo_host: " << e.what() << "\n";
        return lumo_tools::kExitJobFailed;
    }
}
