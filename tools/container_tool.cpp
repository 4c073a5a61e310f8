// Encrypts files and folders into a container, or restores one, with the
// engine's pipelines and the default key derivation cost; the password comes
// from the environment variable CORVANE_PASSWORD. scripts/windows-test.sh uses
// it to open the Linux build's containers with the Windows build and the
// reverse. Built as <build>/core/container_tool.
//   container_tool encrypt OUT.enc INPUT...
//   container_tool decrypt IN.enc OUT-FOLDER
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline.h"
#include "process_guard.h"
#include "utf8.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

namespace {

// The arguments as paths; on Windows from the UTF-16 command line, so that
// any name reaches the engine unchanged.
std::vector<fs::path> arguments(int argc, char** argv) {
    std::vector<fs::path> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; wide && i < n; ++i) out.emplace_back(wide[i]);
    LocalFree(wide);
#else
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

// The password's UTF-8 bytes; on Windows from the UTF-16 environment, not
// through the ANSI code page.
std::optional<std::string> password() {
#ifdef _WIN32
    const wchar_t* w = _wgetenv(L"CORVANE_PASSWORD");
    if (!w) return std::nullopt;
    return utf8::from_utf16(utf8::utf16_of(w));
#else
    const char* p = std::getenv("CORVANE_PASSWORD");
    if (!p) return std::nullopt;
    return std::string(p);
#endif
}

int usage() {
    std::fprintf(stderr,
                 "usage: container_tool encrypt OUT.enc INPUT...\n"
                 "       container_tool decrypt IN.enc OUT-FOLDER\n"
                 "(password in CORVANE_PASSWORD)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    process_guard::arm();  // it reads real passwords
    const std::vector<fs::path> args = arguments(argc, argv);
    const std::optional<std::string> password = ::password();
    if (args.size() < 4 || !password) return usage();
    const std::string mode = args[1].string();
    if (mode == "encrypt") {
        const std::vector<fs::path> inputs(args.begin() + 3, args.end());
        auto r = pipeline::encrypt_paths(inputs, args[2], *password, crypto::DEFAULT_KDF_PARAMS);
        if (!r) {
            std::fprintf(stderr, "encrypt: %s\n", r.error().message().c_str());
            return 1;
        }
        for (const auto& w : *r) std::fprintf(stderr, "warning: %s\n", w.message.c_str());
        return 0;
    }
    if (mode == "decrypt" && args.size() == 4) {
        auto r = pipeline::decrypt_to_dir(args[2], args[3], *password);
        if (!r) {
            std::fprintf(stderr, "decrypt: %s\n", r.error().message().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
