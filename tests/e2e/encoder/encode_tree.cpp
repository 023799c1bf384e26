// Runs the compile run on a folder tree, as the encoder window would:
//   zuvo_encode_tree SOURCE DEST [--key TEXT] [--normalize-only] [--masks MASKS] [--no-short-tags]
// The built-in script key and the default delimiter pairs are used unless told
// otherwise (--no-short-tags: the pairs for a PHP whose short_open_tag is off).
// The run's log goes to standard error, and the final text too when entries were
// skipped. Exit status 0 when the run completed.
#include <cstring>
#include <iostream>
#include <string>

#include "encoder/uCompile.h"
#include "platform/Exceptions.h"
#include "scriptcrypt/ScriptKey.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0]
                  << " SOURCE DEST [--key TEXT] [--normalize-only] [--masks MASKS] [--no-short-tags]\n";
        return 2;
    }
    encoder::TCompileSettings settings;
    settings.SourceFolder = argv[1];
    settings.DestFolder = argv[2];
    settings.Delimiters = encoder::DefaultDelimiters();
    settings.ScriptKey = std::string(scriptcrypt::DefaultScriptKey());
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--key") && i + 1 < argc) settings.ScriptKey = argv[++i];
        else if (!std::strcmp(argv[i], "--masks") && i + 1 < argc) settings.Masks = argv[++i];
        else if (!std::strcmp(argv[i], "--normalize-only")) settings.NormalizeOnly = true;
        else if (!std::strcmp(argv[i], "--no-short-tags")) settings.Delimiters = {{"<?php", "?>"}, {"<?=", "?>"}};
        else {
            std::cerr << "unknown argument: " << argv[i] << "\n";
            return 2;
        }
    }
    try {
        std::size_t skipped = 0;
        const encoder::TCompileResult result = encoder::Compile(
            settings, {}, [](const std::string& line) { std::cerr << line << "\n"; }, &skipped);
        if (result == encoder::TCompileResult::CompletedWithSkips) {
            std::cerr << encoder::CompileResultText(result, skipped) << "\n";
        } else if (result != encoder::TCompileResult::Completed) {
            std::cerr << encoder::CompileResultText(result) << "\n";
            return 1;
        }
    } catch (const plat::Exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
