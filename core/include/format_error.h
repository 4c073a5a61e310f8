// The outcome and the progress reports of a container operation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.h"
#include "io_error.h"

namespace format {

class FormatError {
public:
    enum class Kind {
        WrongPassword,
        Corrupted,
        Truncated,
        InvalidHeader,
        Io,
        Crypto,
        Cancelled,
    };

    FormatError(Kind kind);  // payload-less variants only
    FormatError(io::IoError error);
    FormatError(crypto::CryptoError error);

    Kind kind() const { return kind_; }
    // The carried cause: set for Io / Crypto only.
    const io::IoError* io_error() const;
    std::optional<crypto::CryptoError> crypto_error() const;

    std::string message() const;
    std::string_view debug_name() const;
    bool operator==(const FormatError&) const = default;

private:
    Kind kind_;
    io::IoError io_;
    crypto::CryptoError crypto_ = crypto::CryptoError::InvalidParams;
};

template <class T>
using Result = std::expected<T, FormatError>;

// What a file operation reports after each chunk.
struct ProgressUpdate {
    std::uint64_t chunk_index = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    bool operator==(const ProgressUpdate&) const = default;
};

// Borrowed for one operation; answers true to continue, false to stop.
using ProgressSink = std::function<bool(ProgressUpdate)>;

}  // namespace format
