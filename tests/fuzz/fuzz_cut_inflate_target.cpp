// A long payload cut where blocks may start and inflated on all the workers
// must give what the sequential decoder gives: the same bytes, or the same
// refusal. The first byte shapes the payload from the rest: the bytes as
// they are, or parts of them compressed one after the other with sync
// flushes (primed with the output before them, so they refer back across
// the cuts), then with false places to cut laid over them or bits flipped.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "extract.h"
#include "extract/extract_seams.h"
#include "base/byte_layout.h"
#include "compress/compress.h"
#include "fuzz_support.h"
#include "archive/record_layout.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// `data` in parts of `part` bytes, each compressed at `level` and ended by
// a sync flush, the last one ending the stream.
Bytes flushed(std::span<const std::uint8_t> data, std::size_t part, int level, bool primed) {
    auto d = compress::Deflater::create(level);
    if (!d) fuzz::fail("no encoder");
    Bytes stream;
    std::size_t at = 0;
    do {
        const auto piece = data.subspan(at, std::min(part, data.size() - at));
        const bool last = at + piece.size() == data.size();
        if (!d->reset()) fuzz::fail("encoder reset");
        if (primed && at > 0) {
            const std::size_t n = std::min<std::size_t>(at, compress::WINDOW_SIZE);
            if (!d->set_dictionary(data.subspan(at - n, n))) fuzz::fail("encoder dictionary");
        }
        Bytes out(piece.size() + piece.size() / 8 + 1024);
        auto st = d->run(piece, out, last ? compress::Deflater::Flush::Finish : compress::Deflater::Flush::Sync);
        if (!st || st->consumed != piece.size()) fuzz::fail("encoder step");
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(st->produced));
        at += piece.size();
    } while (at < data.size());
    return stream;
}

Bytes payload_of(std::span<const std::uint8_t> in) {
    if (in.empty()) return {};
    const std::uint8_t shape = in[0];
    in = in.subspan(1);
    if (shape % 4 == 0) return Bytes(in.begin(), in.end());
    // The content, then what is laid over the stream: pairs of (offset, kind).
    const std::size_t split = std::min<std::size_t>(in.size(), 8 * ((shape >> 4) + 1));
    const auto edits = in.first(split);
    const auto content = in.subspan(split);
    const std::size_t part = 16 + std::size_t{edits.empty() ? 0u : edits[0]} * 8;
    Bytes stream = flushed(content, part, (shape >> 2) % 10, (shape & 2) != 0);
    if (shape % 4 == 1 || stream.size() < 8) return stream;
    for (std::size_t k = 1; k + 1 < edits.size(); k += 2) {
        const std::size_t at = (std::size_t{edits[k]} * 131) % (stream.size() - 4);
        if (shape % 4 == 2) {
            static constexpr std::uint8_t lengths[] = {0x00, 0x00, 0xFF, 0xFF};
            std::copy(std::begin(lengths), std::end(lengths), stream.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            stream[at] ^= static_cast<std::uint8_t>(1u << (edits[k + 1] % 8));
        }
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using K = archive::ArchiveError::Kind;
    // Every payload cut, in short pieces, with a small output capacity.
    archive::seams::cut_sizes = {0, 16, 256, 4096};
    const Bytes payload = payload_of(std::span(data, size));
    const archive::ExtractLimits limits{1, 1 << 20, 1 << 20};

    Bytes stream;
    const auto put = [&](auto bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
    put(byte_layout::encode_uint(std::uint32_t{1}));
    put(byte_layout::encode_uint(std::uint16_t{1}));
    stream.push_back('f');
    archive::record_layout::Fields fields;
    fields.payload_len = payload.size();
    put(archive::record_layout::encode(fields));
    put(payload);

    const auto& dir = fuzz::scratch();
    fuzz::clear(dir);
    io::SpanSource source(stream);
    const auto r = archive::extract_archive_with_limits(source, dir / "root", limits);
    const auto expected = compress::decompress_bytes_capped(payload, limits.max_total_output);
    if (expected) {
        if (!r) fuzz::fail("refused what the sequential decoder inflates: " + r.error().message());
        if (test_support::read_file(dir / "root" / "f") != std::string(expected->begin(), expected->end()))
            fuzz::fail("inflated bytes differ from the sequential decoder's");
    } else {
        const bool cap = expected.error().kind() == compress::DecompressError::Kind::LimitExceeded;
        if (r) fuzz::fail("accepted what the sequential decoder refuses");
        if (r.error().kind() != (cap ? K::LimitExceeded : K::Corrupt))
            fuzz::fail("refused otherwise than the sequential decoder: " + r.error().message());
    }
    return 0;
}
