// lumo_embed: watermarks an audio file through the embedding engine.

#include <iostream>

#include "EmbedTool.hpp"
#include "SoundFiles.hpp"
#include "ToolRun.hpp"

int main(int argc, char** argv) {
    lumo_embed::EmbedOptions options;
    std::string error;
    const int parsed = lumo_embed::ParseArguments(argc, argv, &options, &error);
    if (parsed == 1) {
        lumo_embed::PrintUsage(std::cout);
        return lumo_tools::kExitOk;
    }
    if (parsed < 0) {
        std::cerr << "lumo_embed: " << error << " (see --help)\n";
        return lumo_tools::kExitUsage;
    }
    // Before any thread starts: what a run that ends otherwise than by
    // returning leaves is removed once its process has ended.
    const lumo_tools::Guardian guardian;
    lumo_tools::InstallInterruptHandlers();
    try {
        if (!options.demoPath.empty()) {
            const int code = lumo_embed::WriteDemoSignal(options.demoPath, options.demoSeconds, options.force, &error);
            if (code != lumo_tools::kExitOk) {
                std::cerr << "lumo_embed: " << error << "\n";
                return code;
            }
            std::cout << "demo input: " << options.demoPath << "\n";
            return lumo_tools::kExitOk;
        }
        const int code = lumo_embed::RunEmbed(options, std::cout, &error);
        if (code != lumo_tools::kExitOk) {
            std::cout.flush();
            std::cerr << "lumo_embed: " << error << "\n";
        }
        return code;
    } catch (const std::exception& e) {
        std::cerr << "lumo_embed: " << e.what() << "\n";
        return lumo_tools::kExitJobFailed;
    }
}
