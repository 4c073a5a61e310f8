// Every way of damaging a container, through the in-memory and the file
// reader, with the error each must give.
#include <gtest/gtest.h>

#include <functional>

#include "base/big_endian.h"
#include "format.h"
#include "format_test_util.h"

namespace {

using namespace format_test;

// Size of one full record: a 1 MiB chunk plus its 16-byte tag. Records 0 and 1 have this size, and
// the last holds 100 + 16 bytes.
constexpr std::size_t REC = 1048576 + 16;
// The header fills bytes 0..61 and its tag 62..77, so record 0 starts at 62 + 16 = 78. The cuts at
// 61 and 62 below rely on the same split.
constexpr std::size_t FIRST_REC = 78;

// Overwrites width bytes at offset at with v, most significant byte first, to plant a header
// field.
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int width) { big_endian::put(b.data() + at, v, width); }

struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    Kind expected;
};

class Tamper : public ScratchTest {
protected:
    void SetUp() override {
        plaintext = pseudo_random_bytes(2 * 1048576 + 100, 3);  // three chunks, two of equal length
        // A second encryption of the same input, used only as a source of records that have the
        // right size and place but belong to another container.
        container = *format::encrypt_bytes(plaintext, "bon mot de passe", CHEAP);
        other = *format::encrypt_bytes(plaintext, "bon mot de passe", CHEAP);
    }
    Bytes plaintext, container, other;
};

TEST_F(Tamper, EachDamageGivesItsError) {
    // Fields that still parse but hold other values are caught only by the header tag, so they
    // report WrongPassword, like a wrong password. InvalidHeader is kept for unknown magic or
    // version and for chunk fields that contradict each other. Cut input reports Truncated.
    const std::vector<Case> cases = {
        {"magic", [](Bytes& b) { b[0] ^= 1; }, Kind::InvalidHeader},
        {"version", [](Bytes& b) { b[4] = 3; }, Kind::InvalidHeader},
        {"salt bit", [](Bytes& b) { b[5 + 7] ^= 0x10; }, Kind::WrongPassword},
        {"memory_kib in policy", [](Bytes& b) { put_be(b, 21, 8193, 4); }, Kind::WrongPassword},
        {"iterations in policy", [](Bytes& b) { put_be(b, 25, 2, 4); }, Kind::WrongPassword},
        {"parallelism in policy", [](Bytes& b) { b[29] = 2; }, Kind::WrongPassword},
        {"memory_kib 2^32-1", [](Bytes& b) { put_be(b, 21, 0xFFFFFFFFu, 4); }, Kind::Crypto},
        {"base nonce bit", [](Bytes& b) { b[30 + 11] ^= 0x80; }, Kind::WrongPassword},
        {"chunk_size and count consistent",
         [](Bytes& b) {
             // 2 MiB chunks give ceil((2 MiB + 100) / 2 MiB) = 2, so this pair agrees with
             // plaintext_size and only the tag fails. Either change alone leaves a mismatch with 3
             // chunks.
             put_be(b, 42, 2 * 1048576, 4);
             put_be(b, 46, 2, 8);
         },
         Kind::WrongPassword},
        {"chunk_size alone", [](Bytes& b) { put_be(b, 42, 2 * 1048576, 4); }, Kind::InvalidHeader},
        {"chunk_count alone", [](Bytes& b) { put_be(b, 46, 4, 8); }, Kind::InvalidHeader},
        {"plaintext_size same count", [](Bytes& b) { put_be(b, 54, 2 * 1048576 + 99, 8); }, Kind::WrongPassword},
        {"header tag bit", [](Bytes& b) { b[62 + 15] ^= 1; }, Kind::WrongPassword},
        {"first record bit", [](Bytes& b) { b[FIRST_REC + 5] ^= 4; }, Kind::Corrupted},
        {"middle record tag bit", [](Bytes& b) { b[FIRST_REC + 2 * REC - 1] ^= 1; }, Kind::Corrupted},
        {"last record bit", [](Bytes& b) { b[b.size() - 20] ^= 1; }, Kind::Corrupted},
        {"two records swapped",
         [](Bytes& b) {
             // Records 0 and 1 are both exactly REC bytes, so after the swap every length still
             // matches and only record authentication can reject it.
             std::swap_ranges(b.begin() + FIRST_REC, b.begin() + FIRST_REC + REC, b.begin() + FIRST_REC + REC);
         },
         Kind::Corrupted},
        {"one byte appended", [](Bytes& b) { b.push_back(0); }, Kind::Corrupted},
        {"last record removed", [](Bytes& b) { b.resize(FIRST_REC + 2 * REC); }, Kind::Truncated},
        {"cut inside last record", [](Bytes& b) { b.pop_back(); }, Kind::Truncated},
        {"header tag missing", [](Bytes& b) { b.resize(62); }, Kind::Truncated},
        {"header incomplete", [](Bytes& b) { b.resize(61); }, Kind::Truncated},
        {"record from another container",
         [this](Bytes& b) {
             // Record 0 of the other container lands at the same offset with the same length, yet
             // it must fail to authenticate here.
             std::copy(other.begin() + FIRST_REC, other.begin() + FIRST_REC + REC, b.begin() + FIRST_REC);
         },
         Kind::Corrupted},
    };
    // Every failing file decryption must leave this earlier destination content as it was.
    const Bytes old_dest = {'o', 'l', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps one damage from adding to the next.
        Bytes damaged = container;
        c.mutate(damaged);

        auto mem = format::decrypt_bytes(damaged, "bon mot de passe");
        ASSERT_FALSE(mem);
        EXPECT_EQ(mem.error().kind(), c.expected) << mem.error().message();

        // The same damaged bytes go through the file reader, which must report the same kind as
        // the in-memory reader.
        write_file(dir / "c.enc", damaged);
        write_file(dir / "dest", old_dest);
        auto file = format::decrypt_file(dir / "c.enc", dir / "dest", "bon mot de passe");
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind(), c.expected);
        // The Crypto kind must carry the Argon2 policy error, which tells an out-of-policy memory
        // cost apart from other crypto failures.
        if (c.expected == Kind::Crypto) {
            EXPECT_EQ(file.error().crypto_error(), crypto::CryptoError::Argon2ParamsOutOfPolicy);
        }
        EXPECT_EQ(read_bytes(dir / "dest"), old_dest);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(Tamper, WrongPasswordAndIntactContainer) {
    auto wrong = format::decrypt_bytes(container, "mauvais mot de passe");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), Kind::WrongPassword);
    auto ok = format::decrypt_bytes(container, "bon mot de passe");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, plaintext);
}

TEST_F(Tamper, DamagedLastRecordAfterEveryEarlierChunkReported) {
    Bytes damaged = container;
    // Flipping the last byte hits the tag of the 100-byte last record, so chunks 0 and 1 decrypt
    // first.
    damaged[damaged.size() - 1] ^= 1;
    write_file(dir / "c.enc", damaged);
    write_file(dir / "dest", Bytes{'x'});
    std::vector<std::uint64_t> seen;
    auto r = format::decrypt_file_with_progress(dir / "c.enc", dir / "dest", "bon mot de passe",
                                                [&](format::ProgressUpdate u) {
                                                    seen.push_back(u.chunk_index);
                                                    return true;
                                                });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Corrupted);
    // Chunks 0 and 1 were reported, yet dest keeps its old byte, because the destination is not
    // replaced when a later record fails.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(read_bytes(dir / "dest"), Bytes{'x'});
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
