// The byte streams every layer of the engine speaks: the container layer
// reads a ByteSource and writes a ByteSink, the archive writer writes a
// PatchableSink (a file's payload length is rewritten once its payload is
// out), and the extractor reads a ByteSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "io_error.h"
#include "io_file.h"

namespace io {

// read() returns 0 only at the end of the input and may return fewer bytes
// than asked.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
};

// Takes bytes in order.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual std::expected<void, IoError> write(std::span<const std::uint8_t> data) = 0;
};

// A sink whose bytes already written can be rewritten in place.
class PatchableSink : public ByteSink {
public:
    // Overwrites [offset, offset + data.size()), which must lie below position().
    virtual std::expected<void, IoError> patch(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    // Bytes written so far.
    virtual std::uint64_t position() const = 0;
};

// Collects everything in `bytes`.
class VectorSink final : public PatchableSink {
public:
    // `wipe_on_growth`: when the vector must grow, its old allocation is wiped
    // first, so no stray copy of a plaintext is left in freed memory.
    explicit VectorSink(bool wipe_on_growth = false) : wipe_(wipe_on_growth) {}
    std::expected<void, IoError> write(std::span<const std::uint8_t> data) override;
    std::expected<void, IoError> patch(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::uint64_t position() const override { return bytes.size(); }
    std::vector<std::uint8_t> bytes;

private:
    bool wipe_;
};

// Reads bytes in memory (borrowed).
class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;

private:
    std::span<const std::uint8_t> data_;
};

// Unbuffered source over a borrowed file, from its current position.
class FileSource final : public ByteSource {
public:
    explicit FileSource(File& file) : file_(file) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override { return file_.read_some(buf); }

private:
    File& file_;
};

// Buffered source over a borrowed file. Large reads bypass the buffer once it
// is drained, so chunk-sized reads cost one system call.
class BufferedFileReader final : public ByteSource {
public:
    explicit BufferedFileReader(File& file);
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    // Bytes handed out so far: the file offset reached when reading began at 0.
    std::uint64_t consumed() const { return consumed_; }

private:
    static constexpr std::size_t CAPACITY = 8192;
    File& file_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t consumed_ = 0;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace io
