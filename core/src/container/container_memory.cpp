// Version 1 containers held in memory, in and out.
#include "container/container_engine.h"

#include <algorithm>

namespace format {

using namespace detail;

namespace {

// Wipes a vector's whole allocation (also the unused capacity).
void purge_vector(std::vector<std::uint8_t>& v) {
    // Growing to the capacity brings the unused room into the size, so the purge also reaches
    // bytes left over from earlier growth; clear then empties the vector.
    v.resize(v.capacity());
    crypto::purge(v);
    v.clear();
}

}  // namespace

// Seals the plaintext in memory, then reads the result back as a separate reader would, and
// returns the container only when its header, tag and every record open under a copy of the key.
static Result<std::vector<std::uint8_t>> encrypt_bytes_unguarded(std::span<const std::uint8_t> plaintext,
                                                                 std::string_view password,
                                                                 const crypto::Argon2Params& params) {
    Header h;
    h.salt = crypto::generate_salt();
    h.base_nonce = crypto::generate_base_nonce();
    h.params = params;
    h.plaintext_size = plaintext.size();
    h.chunk_count = chunk_count_for(plaintext.size());
    auto key = crypto::derive_key(password, h.salt, params);
    if (!key) return fail(key.error());
    // The key's bytes are copied before `key` is moved into the chunk layer, so the read-back
    // check can open the header without a second derivation.
    const crypto::DerivedKey check_key(key->bytes());
    io::VectorSink sink;
    std::vector<std::uint8_t>& out = sink.bytes;
    // Room for header, header tag, the plaintext and one authentication tag per chunk.
    out.reserve(HEADER_LEN + HEADER_TAG_LEN + plaintext.size() + crypto::TAG_LEN * h.chunk_count);
    const auto header = h.to_bytes();
    auto tag = seal_header_tag(key->bytes(), h.base_nonce, header);
    if (!tag) return std::unexpected(tag.error());
    ChunkLayer layer(std::move(*key), h.base_nonce, header_digest(header, *tag), h.chunk_size, h.chunk_count,
                     h.plaintext_size);
    io::SpanSource src(plaintext);
    if (auto r = write_records(source_input(src, layer), layer, header, *tag, sink, always_continue); !r)
        return std::unexpected(r.error());
    // Verify what we produced with the same key, as an independent reader.
    io::SpanSource check(out);
    // `check` reads the finished bytes in `out`; verify_records then continues from where the
    // prefix read stopped.
    auto prefix = read_v1_prefix(check);
    if (!prefix) return std::unexpected(prefix.error());
    auto reopened = open_v1_with_key(*prefix, crypto::DerivedKey(check_key.bytes()));
    if (!reopened) return std::unexpected(reopened.error());
    if (auto r = verify_records(check, *reopened); !r) return std::unexpected(r.error());
    return std::move(out);
}

static Result<std::vector<std::uint8_t>> decrypt_bytes_unguarded(std::span<const std::uint8_t> container,
                                                                 std::string_view password) {
    io::VectorSink sink(true);
    std::vector<std::uint8_t>& out = sink.bytes;
    // A shorter input gets no size hint and goes straight to open_v1, which reports it as
    // truncated.
    if (container.size() >= HEADER_LEN) {
        auto h = Header::from_bytes(container.first<HEADER_LEN>());
        // Never reserve more than the input on an unauthenticated claim.
        if (h && h->plaintext_size > 0)
            out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(container.size(), h->plaintext_size)));
    }
    io::SpanSource in(container);
    auto layer = open_v1(in, password);
    if (!layer) return std::unexpected(layer.error());
    if (auto r = decrypt_records_to(in, *layer, sink, always_continue); !r) {
        // Chunks already authenticated and written before the failure are wiped, so no part of a
        // rejected container's plaintext is returned.
        purge_vector(out);
        return std::unexpected(r.error());
    }
    return std::move(out);
}

Result<std::vector<std::uint8_t>> encrypt_bytes(std::span<const std::uint8_t> plaintext, std::string_view password,
                                                const crypto::Argon2Params& params) {
    // guarded turns an allocation failure inside the body into an I/O error result.
    return guarded<std::vector<std::uint8_t>>([&] { return encrypt_bytes_unguarded(plaintext, password, params); });
}

Result<std::vector<std::uint8_t>> decrypt_bytes(std::span<const std::uint8_t> container, std::string_view password) {
    return guarded<std::vector<std::uint8_t>>([&] { return decrypt_bytes_unguarded(container, password); });
}

}  // namespace format
