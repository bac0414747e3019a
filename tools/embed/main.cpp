// lumo_embed: watermarks an audio file through the embedding engine.

#include <iostream>

#include "EmbedTool.hpp"

int main(int argc, char** argv) {
    lumo_embed::EmbedOptions options;
    std::string error;
    const int parsed = lumo_embed::ParseArguments(argc, argv, &options, &error);
    if (parsed == 1) {
        lumo_embed::PrintUsage(std::cout);
        return 0;
    }
    if (parsed < 0) {
        std::cerr << "lumo_embed: " << error << " (see --help)\n";
        return 2;
    }
    try {
        if (!options.demoPath.empty()) {
            if (!lumo_embed::WriteDemoSignal(options.demoPath, options.demoSeconds, &error)) {
                std::cerr << "lumo_embed: " << error << "\n";
                return 1;
            }
            std::cout << "demo input: " << options.demoPath << "\n";
            return 0;
        }
        if (lumo_embed::RunEmbed(options, std::cout, &error) != 0) {
            std::cerr << "lumo_embed: " << error << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "lumo_embed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
