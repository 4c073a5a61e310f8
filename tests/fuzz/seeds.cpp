// Writes a small seed corpus for every fuzz target: real containers and
// archives made by the engine, plus hand-made edge inputs.
//   fuzz_seeds OUT_DIR   ->   OUT_DIR/<target>/seed-NN
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive.h"
#include "format.h"
#include "container/chunk_layer.h"
#include "container/header_v2.h"
#include "fuzz_support.h"
#include "test_files.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

using test_support::bytes_of;

// Produces deterministic filler in which byte i is the low 8 bits of i*7 + i/13; for example, i =
// 13 gives 91 + 1 = 92.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
    return b;
}

void put(const fs::path& dir, const std::vector<Bytes>& seeds) {
    fs::create_directories(dir);
    int n = 0;
    for (const auto& s : seeds) {
        char name[32];
        // Files are named seed-00, seed-01 and so on, in the order given.
        std::snprintf(name, sizeof name, "seed-%02d", n++);
        test_support::write_file(dir / name, s);
    }
}

// A version 2 container sealed with the fuzz key, with small chunks so that
// several of them fit in a few KiB.
Bytes v2_container(const format::KeySource& ks, std::uint32_t chunk_size, const Bytes& plain) {
    // The nonce is fresh and random, so the output bytes differ from one run of this tool to the
    // next.
    const crypto::Nonce nonce = crypto::generate_base_nonce();
    const std::uint64_t count = format::chunk_count_for(plain.size(), chunk_size);
    Bytes out = format::serialize_header_v2(ks, nonce, chunk_size, count, plain.size());
    const auto key = fuzz::fixed_key();
    // The 16-byte result, made under the header tag nonce, is appended after the header as its
    // tag.
    auto tag = crypto::encrypt_buffer(key.bytes(), format::header_tag_nonce(nonce), {}, out);
    if (!tag || tag->size() != 16) fuzz::fail("header tag");
    // The digest of the header and its tag goes into the chunk layer, tying each chunk to this
    // header.
    const auto digest = format::header_digest(out, std::span<const std::uint8_t, 16>(tag->data(), 16));
    out.insert(out.end(), tag->begin(), tag->end());
    // The fixed key is used directly as the derived key, with no password derivation.
    format::ChunkLayer layer(crypto::DerivedKey(key.bytes()), nonce, digest, chunk_size, count, plain.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        // Every chunk is full except possibly the last; 3000 bytes in 1024-byte chunks gives 1024,
        // 1024 and 952.
        const std::size_t len = layer.chunk_len(i);
        // Each record holds 16 extra bytes for its tag.
        Bytes rec(len + 16);
        auto chunk = std::span(plain).subspan(static_cast<std::size_t>(i) * chunk_size, len);
        if (!layer.seal(i, chunk, rec)) fuzz::fail("seal");
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

format::KeySource recipients(std::vector<std::pair<std::string, std::size_t>> list) {
    format::KeySource::Recipients r;
    // Each label becomes its bytes, and each wrapped key is keylen bytes of filler.
    for (auto& [label, keylen] : list) r.entries.push_back({bytes_of(label), pattern(keylen)});
    return {r};
}

Bytes archive_of(const std::vector<fs::path>& paths) {
    io::VectorSink sink;
    // The archive is built in memory, and a failure aborts writing the seeds.
    if (!archive::build_archive(paths, sink)) fuzz::fail("build_archive");
    return sink.bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];

    // Version 1: real containers, then headers just inside and outside the rules.
    std::vector<Bytes> v1;
    // These are plaintexts of 0, 1, 100 and 5000 bytes, sealed with the tests' CHEAP_KDF
    // parameters.
    for (std::size_t n : {0, 1, 100, 5000}) {
        auto c = format::encrypt_bytes(pattern(n), "password", test_support::CHEAP_KDF);
        if (!c) fuzz::fail("encrypt_bytes");
        v1.push_back(*c);
    }
    {
        // The edge headers below all start from the 100-byte container.
        auto base = v1[2];
        auto big_cost = base;
        big_cost[21] = big_cost[22] = big_cost[23] = big_cost[24] = 0xFF;  // memory_kib 2^32 - 1
        v1.push_back(big_cost);
        auto tiny_chunk = base;
        // The 4-byte field at offset 42 becomes 0x000003FF = 1023, one below the 1024 minimum in
        // header_rules_hold.
        tiny_chunk[42] = 0, tiny_chunk[43] = 0, tiny_chunk[44] = 0x03, tiny_chunk[45] = 0xFF;  // 1023
        v1.push_back(tiny_chunk);
        // At 40 bytes the input stops before the fields at offsets 42 to 61, so it is short.
        v1.push_back(Bytes(base.begin(), base.begin() + 40));
        v1.push_back(Bytes(base.begin(), base.begin() + 70));
    }
    put(out / "fuzz_header_v1", v1);

    // Version 2: containers sealed with the fuzz key (also the raw-key corpus).
    std::vector<Bytes> v2;
    // An empty label, a zero-length wrapped key and no plaintext, which still takes one chunk.
    v2.push_back(v2_container(recipients({{"", 0}}), 1024, {}));
    // Three recipients, with 100 bytes fitting in a single chunk.
    v2.push_back(v2_container(recipients({{"alice", 32}, {"bob", 48}, {"", 0}}), 1024, pattern(100)));
    // The plaintext fills exactly one full chunk.
    v2.push_back(v2_container(recipients({{"carol", 40}}), 1024, pattern(1024)));
    v2.push_back(v2_container(recipients({{"dave", 40}}), 1024, pattern(3000)));
    // A password key source; 2500 bytes in 2048-byte chunks gives chunks of 2048 and 452.
    v2.push_back(
        v2_container(format::KeySource{format::KeySource::Password{crypto::generate_salt(), test_support::CHEAP_KDF}},
                     2048, pattern(2500)));
    put(out / "fuzz_raw_key_reader", v2);
    std::vector<Bytes> v2h = v2;
    v2h.push_back(bytes_of("ENC1\x02\x02"));
    // Built with an explicit length so that the embedded zero byte is kept.
    v2h.push_back(bytes_of(std::string("ENC1\x02\x01\x00\x41", 8)));
    // Only the version 1 magic, which the header v2 target expects the inspector to report as
    // needing a password.
    v2h.push_back(bytes_of(std::string("ENC1\x01", 5)));
    put(out / "fuzz_header_v2", v2h);

    // Archives written by the engine from a small tree, and a few hand-made ones.
    const fs::path tree = fuzz::scratch() / "tree";
    fs::create_directories(tree / "docs" / "deep" / "er");
    fs::create_directories(tree / "empty");
    test_support::write_file(tree / "docs" / "a.txt", bytes_of("bonjour bonjour bonjour bonjour"));
    test_support::write_file(tree / "docs" / "deep" / "er" / "b.bin", pattern(3000));
    // An empty dot-file, alongside a nested folder and an empty one.
    test_support::write_file(tree / "docs" / ".hidden", Bytes{});
    test_support::write_file(tree / "top.txt", bytes_of("x"));
    std::vector<Bytes> ar;
    ar.push_back(archive_of({tree / "docs"}));
    ar.push_back(archive_of({tree / "top.txt", tree / "empty"}));
    ar.push_back(archive_of({tree / "docs", tree / "empty", tree / "top.txt"}));
    // Four zero bytes serve as a hand-made archive.
    ar.push_back(Bytes{0, 0, 0, 0});
    put(out / "fuzz_extract", ar);

    // Payload shapes (first byte) over text and over bytes that hold the
    // lengths of an empty stored block.
    {
        Bytes text = bytes_of(std::string(8, '\x03'));
        for (int i = 0; i < 300; ++i)
            text.insert(text.end(), {'m', 'o', 't', static_cast<std::uint8_t>('0' + i % 10), ' '});
        Bytes fake = bytes_of(std::string(8, '\x40'));
        for (int i = 0; i < 200; ++i) fake.insert(fake.end(), {0x00, 0x00, 0xFF, 0xFF, static_cast<std::uint8_t>(i)});
        std::vector<Bytes> cut;
        for (const std::uint8_t shape : {0x01, 0x03, 0x19, 0x1B, 0x1A, 0x1F})
            for (const Bytes* body : {&text, &fake}) {
                // Each of the six first bytes goes in front of each of the two bodies, giving
                // twelve seeds in all.
                Bytes seed = *body;
                seed.insert(seed.begin(), shape);
                cut.push_back(std::move(seed));
            }
        put(out / "fuzz_cut_inflate", cut);
    }

    // These cover accepted and refused shapes: repeated and trailing slashes, inner and leading
    // ".", "..", absolute paths, backslash forms and "...".
    put(out / "fuzz_relative_path", {bytes_of("a/b"), bytes_of("a/./b"), bytes_of("a//b/"), bytes_of(".hidden/x"),
                                     bytes_of("../x"), bytes_of("a/../../b"), bytes_of("/abs"), bytes_of("./a"),
                                     bytes_of("C:\\x"), bytes_of("\\\\srv\\share"), bytes_of("a/.."), bytes_of("...")});

    // A seed with newlines gives a password followed by user inputs, and one seed ends in bytes
    // that are not valid UTF-8.
    put(out / "fuzz_estimator",
        {bytes_of("password"), bytes_of("correcthorsebatterystaple"), bytes_of("Tr0ub4dor&3"), bytes_of("qwertyuiop"),
         bytes_of("1234567890"), bytes_of("2019-12-31"), bytes_of("aaaaaaaaaaaa"),
         bytes_of("jeandupont1987\njean\ndupont"), bytes_of("m\xC3\xB6tdep\xC3\xA4sse"), bytes_of("P@ssw0rd!"),
         bytes_of("zxcvbnm,./asdfgh"), bytes_of("abcdefabcdef\xFF\xFE"),
         // Lower cases of two code points or of a sigma by its neighbours, digits of other scripts.
         bytes_of("\u0130m4rtini1"), bytes_of("A\u03A34\na\u03C3a"),
         bytes_of("\u212Aelvin\u0661\u0665/\uFF10\uFF13/1987")});
    return 0;
}
