// Encrypts files and folders into a container, or restores one, with the
// engine's pipelines and the default key derivation cost; the password comes
// from the environment variable CORVANE_PASSWORD, which it takes out of its
// environment before any work. scripts/windows-test.sh uses it to open the
// Linux build's containers with the Windows build and the reverse. Built as
// <build>/core/container_tool.
//   container_tool encrypt OUT.enc INPUT...
//   container_tool decrypt IN.enc OUT-FOLDER
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "pipeline.h"
#include "process_guard.h"
#include "secret_memory.h"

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

// The password's UTF-8 bytes, in the secret arena while it has room, else on
// the heap; wiped when released.
class Password {
public:
    explicit Password(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        data_ = secret_memory::allocate(size_);
        if (!data_) data_ = new std::uint8_t[size_]();
    }
    ~Password() {
        if (data_ && !secret_memory::release(data_, size_)) {
            crypto::purge(std::span(data_, size_));
            delete[] data_;
        }
    }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;

    std::uint8_t* data() { return data_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Takes the password out of the environment, once, before any work: the
// variable's bytes are overwritten where the process keeps them, then it is
// removed, so that neither the environment nor a copy of ours keeps it.
std::unique_ptr<Password> take_password() {
#ifdef _WIN32
    static const wchar_t NAME[] = L"CORVANE_PASSWORD";
    // The C runtime's copy: _wgetenv points into it.
    wchar_t* w = _wgetenv(NAME);
    if (!w) return nullptr;
    const std::size_t units = std::wcslen(w);
    std::unique_ptr<Password> out;
    if (units == 0) {
        out = std::make_unique<Password>(0);
    } else {
        // Straight into wiped memory, with no text of ours between; an
        // unpaired surrogate becomes U+FFFD, as utf8::from_utf16 makes it.
        const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
        out = std::make_unique<Password>(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), reinterpret_cast<char*>(out->data()), n,
                                nullptr, nullptr);
    }
    // The system's block: a value of the same length is written over the old
    // one where it stands, then the variable is removed.
    std::wstring filler(units, L'x');
    SetEnvironmentVariableW(NAME, filler.c_str());
    SetEnvironmentVariableW(NAME, nullptr);
    // The runtime's wide and narrow copies, then its entries.
    std::wmemset(w, L'\0', units);
    if (char* narrow = std::getenv("CORVANE_PASSWORD")) std::memset(narrow, 0, std::strlen(narrow));
    _wputenv_s(NAME, L"");
    return out;
#else
    char* p = std::getenv("CORVANE_PASSWORD");
    if (!p) return nullptr;
    const std::size_t size = std::strlen(p);
    auto out = std::make_unique<Password>(size);
    if (size != 0) std::memcpy(out->data(), p, size);
    // getenv points into the environment block itself (/proc/PID/environ
    // reads it): its bytes are zeroed before the entry goes.
    crypto::purge(std::span(reinterpret_cast<std::uint8_t*>(p), size));
    ::unsetenv("CORVANE_PASSWORD");
    return out;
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
    const std::unique_ptr<Password> password = take_password();
    const std::vector<fs::path> args = arguments(argc, argv);
    if (args.size() < 4 || !password) return usage();
    const std::string mode = args[1].string();
    if (mode == "encrypt") {
        const std::vector<fs::path> inputs(args.begin() + 3, args.end());
        auto r = pipeline::encrypt_paths(inputs, args[2], password->view(), crypto::DEFAULT_KDF_PARAMS);
        if (!r) {
            std::fprintf(stderr, "encrypt: %s\n", r.error().message().c_str());
            return 1;
        }
        for (const auto& w : *r) std::fprintf(stderr, "warning: %s\n", w.message.c_str());
        return 0;
    }
    if (mode == "decrypt" && args.size() == 4) {
        auto r = pipeline::decrypt_to_dir(args[2], args[3], password->view());
        if (!r) {
            std::fprintf(stderr, "decrypt: %s\n", r.error().message().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
