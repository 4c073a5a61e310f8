// The parts of raw DEFLATE no backend changes: errors, the Inflater over
// its backend's decoder, where a stream may be cut, the judge of
// incompressible blocks and the whole-buffer helpers. The backends each have
// a file: zlib_stream.cpp (every build), isal_inflate.cpp or zlib_inflate.cpp,
// libdeflate_blocks.cpp or zlib_blocks.cpp.
#include "compress/compress.h"

#include <array>
#include <cmath>
#include <cstring>

#include "compress/inflater_state.h"

namespace compress {

DecompressError DecompressError::malformed(std::string detail) {
    return DecompressError(Kind::Malformed, io::IoError::custom(io::IoErrorKind::InvalidData, std::move(detail)));
}

std::string DecompressError::message() const {
    switch (kind_) {
        case Kind::Io: return "erreur système : " + io_.display();
        case Kind::Malformed: return "flux DEFLATE invalide";
        case Kind::Truncated: return "flux DEFLATE tronqué (bloc final manquant)";
        case Kind::LimitExceeded:
            return "sortie décompressée dépasse la limite autorisée (décompression bombe suspectée)";
    }
    return {};
}

std::string_view DecompressError::debug_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::Malformed: return "Malformed";
        case Kind::Truncated: return "Truncated";
        case Kind::LimitExceeded: return "LimitExceeded";
    }
    return {};
}

namespace {

// Byte counts, and the order-0 entropy they give in bits per byte.
struct ByteCounts {
    std::array<std::uint32_t, 256> hist{};
    std::size_t total = 0;

    void add(std::span<const std::uint8_t> data) {
        for (std::uint8_t b : data) ++hist[b];
        total += data.size();
    }
    double entropy() const {
        double bits = 0;
        const double n = static_cast<double>(total);
        for (std::uint32_t c : hist) {
            if (c == 0) continue;
            const double p = static_cast<double>(c) / n;
            bits -= p * std::log2(p);
        }
        return bits;
    }
};

}  // namespace

bool looks_incompressible(std::span<const std::uint8_t> data) {
    constexpr std::size_t MIN_LEN = 65536;
    if (data.size() < MIN_LEN) return false;
    // Most blocks are text or code, and their first 64 KiB already shows it
    // (Huffman codes alone would save nearly 1 % of a 1 MiB block there), at
    // a sixteenth of the cost of counting the whole block.
    ByteCounts counts;
    counts.add(data.first(MIN_LEN));
    if (counts.entropy() < 7.0) return false;
    counts.add(data.subspan(MIN_LEN));
    if (counts.entropy() < 7.9) return false;
    // Repeated 4-byte sequences, found through a small table of the last
    // sequence seen per hash: what LZ77 matching could use.
    std::vector<std::uint32_t> table(1 << 14, 0);
    const std::size_t limit = data.size() / 256;
    std::size_t repeats = 0;
    for (std::size_t i = 0; i + 4 <= data.size(); ++i) {
        std::uint32_t v;
        std::memcpy(&v, data.data() + i, 4);
        const std::uint32_t h = (v * 2654435761u) >> 18;
        if (table[h] == v && v != 0) {
            if (++repeats > limit) return false;
        }
        table[h] = v;
    }
    return true;
}

// ---- Inflater ----

Inflater::Inflater(std::unique_ptr<State> s) : s_(std::move(s)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

bool Inflater::finished() const { return s_->done; }

std::expected<void, DecompressError> Inflater::reset() {
    if (auto r = s_->restart(); !r) return r;
    s_->done = false;
    return {};
}

std::expected<void, DecompressError> Inflater::set_dictionary(std::span<const std::uint8_t> dict) {
    if (dict.size() > WINDOW_SIZE) dict = dict.last(WINDOW_SIZE);
    return s_->prime(dict);
}

bool Inflater::at_block_boundary() const { return !s_->done && s_->between_blocks(); }

std::expected<Step, DecompressError> Inflater::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (s_->done) return Step{0, 0, true};
    return s_->step(in, out);
}

std::size_t next_cut(std::span<const std::uint8_t> data, std::size_t from) {
    // Found by its first 0xFF, a byte compressed data holds once in 256 or so.
    const std::uint8_t* const base = data.data();
    for (std::size_t i = from + 2; i + 1 < data.size();) {
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(base + i, 0xFF, data.size() - 1 - i));
        if (!hit) break;
        const std::size_t k = static_cast<std::size_t>(hit - base);
        if (base[k + 1] == 0xFF && base[k - 1] == 0 && base[k - 2] == 0) return k + 2;
        i = k + 1;
    }
    return NO_CUT;
}

// ---- whole-buffer helpers ----

std::expected<std::vector<std::uint8_t>, io::IoError> compress_bytes(std::span<const std::uint8_t> data) {
    auto d = BlockDeflater::create(LEVEL);
    if (!d) return std::unexpected(d.error());
    bulk_memory::WipedBytes out;
    if (auto r = deflate_block(*d, {}, data, true, out); !r) return std::unexpected(r.error());
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes_capped(std::span<const std::uint8_t> data,
                                                                                  std::uint64_t cap) {
    auto inf = Inflater::create();
    if (!inf) return std::unexpected(inf.error());
    std::vector<std::uint8_t> result;
    std::vector<std::uint8_t> scratch(DECOMPRESS_STEP);
    std::size_t in_pos = 0;
    for (;;) {
        auto st = inf->run(data.subspan(in_pos), scratch);
        if (!st) return std::unexpected(st.error());
        in_pos += st->consumed;
        if (st->produced > 0) {
            if (result.size() + st->produced > cap) return std::unexpected(DecompressError::limit_exceeded());
            result.insert(result.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(st->produced));
        }
        if (st->stream_end) return result;
        // No output and no input taken: the input is used up before the final block.
        if (st->produced == 0 && st->consumed == 0) return std::unexpected(DecompressError::truncated());
    }
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes(std::span<const std::uint8_t> data) {
    return decompress_bytes_capped(data, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace compress
