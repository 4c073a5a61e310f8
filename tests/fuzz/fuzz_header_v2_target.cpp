// Version 2 header reader: whatever it accepts must be a prefix of the input
// that serialises back to the same bytes and obeys the bounds; its refusals
// are InvalidHeader or Truncated; inspect_key_requirement agrees with it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "format.h"
#include "container/chunk_layer.h"
#include "container/header_v2.h"
#include "fuzz_support.h"

// The header reader and the file-level inspector run on the same bytes and must agree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using K = format::FormatError::Kind;
    io::SpanSource source(std::span(data, size));
    auto header = format::HeaderV2::from_reader(source);
    if (header) {
        const auto& h = *header;
        // header_bytes must be exactly the leading bytes consumed from the input.
        if (h.header_bytes.size() > size || !std::equal(h.header_bytes.begin(), h.header_bytes.end(), data))
            fuzz::fail("header_bytes is not the prefix that was read");
        // Rebuilding the header from its parsed fields must reproduce header_bytes.
        if (format::serialize_header_v2(h.key_source, h.base_nonce, h.chunk_size, h.chunk_count, h.plaintext_size) !=
            h.header_bytes)
            fuzz::fail("parsed header does not serialise to its bytes");
        if (!format::chunk_fields_valid(h.chunk_size, h.chunk_count, h.plaintext_size))
            fuzz::fail("parsed header fails chunk_fields_valid");
        if (auto* r = std::get_if<format::KeySource::Recipients>(&h.key_source.value)) {
            // A recipients key source needs 1..MAX_RECIPIENTS entries, and each label and wrapped
            // key must stay within its maximum length.
            if (r->entries.empty() || r->entries.size() > format::MAX_RECIPIENTS)
                fuzz::fail("recipient count out of bounds");
            for (const auto& e : r->entries)
                if (e.label.size() > format::MAX_LABEL_LEN || e.wrapped_key.size() > format::MAX_WRAPPED_KEY_LEN)
                    fuzz::fail("recipient field out of bounds");
        }
    } else if (header.error().kind() != K::InvalidHeader && header.error().kind() != K::Truncated) {
        // Any refusal other than InvalidHeader or Truncated aborts the run.
        fuzz::fail("header refusal of kind " + std::string(header.error().debug_name()));
    }

    // The file-level inspector reads the same bytes and must come to the same view.
    const auto file = fuzz::scratch() / "inspect.enc";
    // The inspector takes a path, so the input is written to a scratch file that is overwritten on
    // each run.
    test_support::write_file(file, std::span(data, size));
    auto req = format::inspect_key_requirement(file);
    // Five bytes of "ENC1" plus version byte 1 mark a version 1 file, which the inspector must
    // report as needing a password.
    const bool v1 = size >= 5 && std::equal(data, data + 4, "ENC1") && data[4] == 1;
    if (v1) {
        if (!req || !std::holds_alternative<format::KeyRequirement::Password>(req->value))
            fuzz::fail("version 1 file is not reported as needing a password");
    } else if (header) {
        if (!req) fuzz::fail("inspect refuses a header the reader accepts");
        const auto* r = std::get_if<format::KeySource::Recipients>(&header->key_source.value);
        const auto* q = std::get_if<format::KeyRequirement::Recipients>(&req->value);
        // Both must see recipients or both not, and when they do, their entry lists must be equal.
        if ((r == nullptr) != (q == nullptr) || (r && r->entries != q->entries))
            fuzz::fail("inspect and the header reader disagree on the key source");
    } else if (req) {
        fuzz::fail("inspect accepts a header the reader refuses");
    } else if (size >= 6 && req.error().kind() != header.error().kind()) {
        // Only inputs of six bytes or more are compared here; shorter ones may be refused with
        // different kinds by the two.
        fuzz::fail("inspect and the reader refuse with different kinds");
    }
    return 0;
}
