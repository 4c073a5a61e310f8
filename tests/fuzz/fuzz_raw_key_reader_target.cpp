// The raw-key container reader on a file: any input ends in success or one of
// the format's refusals, and leaves nothing behind but a complete output.
#include <cstdint>
#include <string>
#include <vector>

#include "format.h"
#include "container/header_v2.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using K = format::FormatError::Kind;
    const auto& dir = fuzz::scratch();
    // Clearing the folder first makes the listing below reflect only this run.
    fuzz::clear(dir);
    const auto in = dir / "in.enc";
    const auto out = dir / "out.bin";
    test_support::write_file(in, std::span(data, size));

    // The seeds are sealed with the same fixed key, so mutated inputs can pass the header tag and
    // reach the chunks.
    auto r = format::decrypt_file_with_raw_key(in, out, fuzz::fixed_key());
    const auto names = fuzz::entries(dir);
    if (r) {
        // A success leaves exactly the input and the output, with no temporary files.
        if (names != std::vector<std::string>{"in.enc", "out.bin"}) fuzz::fail("success left other files");
        io::SpanSource src(std::span(data, size));
        auto h = format::HeaderV2::from_reader(src);
        if (!h) fuzz::fail("success on a container whose header does not parse");
        if (test_support::read_bytes(out).size() != h->plaintext_size)
            fuzz::fail("output length differs from plaintext_size");
        // The total is header, 16-byte header tag, plaintext and a 16-byte tag per chunk, so 3000
        // bytes in 1024-byte chunks gives header + 16 + 3000 + 48.
        if (size != h->header_bytes.size() + 16 + h->plaintext_size + 16 * h->chunk_count)
            fuzz::fail("success on a container of the wrong length");
    } else {
        // On failure no output may remain, whether partial or complete.
        if (names != std::vector<std::string>{"in.enc"}) fuzz::fail("failure left files behind");
        const K k = r.error().kind();
        if (k != K::WrongPassword && k != K::Corrupted && k != K::Truncated && k != K::InvalidHeader)
            fuzz::fail("unexpected refusal " + std::string(r.error().debug_name()) + ": " + r.error().message());
    }
    return 0;
}
