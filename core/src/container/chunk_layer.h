// Internal: the chunk geometry, nonces and associated data of a container,
// and the layer that seals and opens its chunk records. Their code is in
// container_engine.cpp, beside the chunk engine that drives the layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto.h"
#include "format.h"
#include "io_streams.h"

namespace format {

using Digest = std::array<std::uint8_t, 32>;

// chunk_count of a new container: 1 when empty, else ceil(size / chunk_size).
std::uint64_t chunk_count_for(std::uint64_t plaintext_size, std::uint32_t chunk_size = CHUNK_SIZE);
// The header's chunk fields agree: chunk_size in range, chunk_count matching
// plaintext_size, and no 64-bit overflow between them.
bool chunk_fields_valid(std::uint32_t chunk_size, std::uint64_t chunk_count, std::uint64_t plaintext_size);

Digest header_digest(std::span<const std::uint8_t> header_bytes, std::span<const std::uint8_t, HEADER_TAG_LEN> tag);
// header digest || BE64(index) || last flag.
std::array<std::uint8_t, CHUNK_AAD_LEN> chunk_aad(const Digest& digest, std::uint64_t index, bool last);
crypto::Nonce chunk_nonce(const crypto::Nonce& base_nonce, std::uint64_t index);
crypto::Nonce header_tag_nonce(const crypto::Nonce& base_nonce);

// Everything needed to seal or open the records of one container: the key,
// the base nonce, the header digest and the chunk geometry. Stateless per
// call, so chunks may be processed on any thread.
class ChunkLayer {
public:
    ChunkLayer(crypto::DerivedKey key, const crypto::Nonce& base_nonce, const Digest& digest, std::uint32_t chunk_size,
               std::uint64_t chunk_count, std::uint64_t plaintext_size);

    std::uint32_t chunk_size() const { return chunk_size_; }
    std::uint64_t chunk_count() const { return chunk_count_; }
    std::uint64_t plaintext_size() const { return plaintext_size_; }
    // Plaintext length of chunk `index`.
    std::size_t chunk_len(std::uint64_t index) const;
    // Seals chunk `index`; `record` must be plaintext.size() + 16 bytes.
    Result<void> seal(std::uint64_t index, std::span<const std::uint8_t> plaintext,
                      std::span<std::uint8_t> record) const;
    // Opens chunk `index` (Corrupted on failure); `plaintext` is record - 16.
    Result<void> open(std::uint64_t index, std::span<const std::uint8_t> record,
                      std::span<std::uint8_t> plaintext) const;
    crypto::KeyView key() const { return key_.bytes(); }

private:
    crypto::DerivedKey key_;
    crypto::Nonce base_nonce_;
    Digest digest_;
    std::uint32_t chunk_size_;
    std::uint64_t chunk_count_;
    std::uint64_t plaintext_size_;
};

// Fills `buf` entirely from `reader`; end of input first gives `at_eof`, a
// read error gives FormatError::Io (interrupted reads are retried below).
Result<void> read_exact_or(io::ByteSource& reader, std::span<std::uint8_t> buf, FormatError at_eof);

}  // namespace format
