// The sealed temporary stream: intermediate files never hold plaintext, can be
// patched in place, and refuse tampering, replay and truncation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive_test_util.h"
#include "format.h"
#include "container/container_streams.h"
#include "container/sealed_stream.h"
#include "container/container_engine.h"
#include "fs/temporaries.h"
#include "format_test_util.h"
#include "fs/leftovers.h"

namespace {

using namespace format_test;
using format::SealedStreamReader;
using format::SealedStreamWriter;

// A temporary's bytes, read through its owner's handle: on Windows it shares nothing.
Bytes held_bytes(io::File& f) {
    Bytes out(f.size().value_or(0));
    EXPECT_EQ(f.read_full_at(0, out), out.size());
    return out;
}

class Sealed : public ScratchTest {
protected:
    // Writes `data` in uneven pieces.
    static void write_in_pieces(SealedStreamWriter& w, const Bytes& data) {
        std::size_t at = 0, step = 1;
        while (at < data.size()) {
            const std::size_t n = std::min(step, data.size() - at);
            ASSERT_TRUE(w.write(std::span(data).subspan(at, n)));
            at += n;
            step = step * 3 + 7;
        }
    }
    static std::expected<Bytes, io::IoError> read_all(SealedStreamReader& r) {
        Bytes out, buf(7777);
        for (;;) {
            auto n = r.read(buf);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return out;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }
};

// Also after a temporary's mark, which the stream leaves as it was.
TEST_F(Sealed, RoundTripWithPatchesAndNoPlaintextOnDisk) {
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "after a mark" : "from the start");
        auto tmp = marked ? fs_util::TempFile::create_marked(dir) : format::create_tmp_path(dir / "archive");
        ASSERT_TRUE(tmp);
        const std::uint64_t start = marked ? fs_util::MARK_LEN : 0;
        const Bytes mark = held_bytes(tmp->file());
        Bytes data = pseudo_random_bytes(3 * 1048576 + 500, 11);
        SealedStreamWriter w(tmp->file(), start);
        write_in_pieces(w, data);
        EXPECT_EQ(w.position(), data.size());
        // Patches: inside the first record, across records 1-2, inside the
        // unsealed tail.
        const Bytes p1(8, 0x11), p2(64, 0x22), p3(5, 0x33);
        const std::size_t o1 = 10, o2 = 2 * 1048576 - 32, o3 = data.size() - 5;
        ASSERT_TRUE(w.patch(o1, p1));
        ASSERT_TRUE(w.patch(o2, p2));
        ASSERT_TRUE(w.patch(o3, p3));
        ASSERT_TRUE(w.patch(o1, p3));                // the same record twice
        EXPECT_FALSE(w.patch(data.size() - 2, p3));  // beyond what was written
        std::copy(p1.begin(), p1.end(), data.begin() + o1);
        std::copy(p2.begin(), p2.end(), data.begin() + o2);
        std::copy(p3.begin(), p3.end(), data.begin() + o3);
        std::copy(p3.begin(), p3.end(), data.begin() + o1);
        auto stream = w.finish();
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->size(), data.size());

        const Bytes on_disk = held_bytes(tmp->file());
        EXPECT_EQ(on_disk.size(), start + data.size() + 4 * 16);
        EXPECT_EQ(mark.size(), start);
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), on_disk.begin())) << "the mark was overwritten";
        const auto probe = std::span(data).subspan(5000, 32);
        EXPECT_EQ(std::search(on_disk.begin(), on_disk.end(), probe.begin(), probe.end()), on_disk.end());

        SealedStreamReader r(tmp->file(), std::move(*stream));
        auto back = read_all(r);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
}

TEST_F(Sealed, EmptyStream) {
    auto tmp = format::create_tmp_path(dir / "archive");
    ASSERT_TRUE(tmp);
    SealedStreamWriter w(tmp->file());
    auto s = w.finish();
    ASSERT_TRUE(s);
    SealedStreamReader r(tmp->file(), std::move(*s));
    EXPECT_TRUE(read_all(r)->empty());
}

TEST_F(Sealed, TamperingReplayAndTruncationAreRefused) {
    struct Case {
        const char* what;
        io::IoErrorKind expected;
    };
    const Case cases[] = {
        {"flipped byte", io::IoErrorKind::InvalidData},
        {"old copy of a patched record", io::IoErrorKind::InvalidData},
        {"swapped records", io::IoErrorKind::InvalidData},
        {"cut short", io::IoErrorKind::UnexpectedEof},
    };
    const Bytes data = pseudo_random_bytes(2 * 1048576 + 10, 5);
    constexpr std::size_t STRIDE = 1048576 + 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tmp = format::create_tmp_path(dir / "archive");
        ASSERT_TRUE(tmp);
        SealedStreamWriter w(tmp->file());
        ASSERT_TRUE(w.write(data));
        Bytes old_first(STRIDE);
        ASSERT_EQ(*tmp->file().read_full_at(0, old_first), STRIDE);
        ASSERT_TRUE(w.patch(0, Bytes(4, 0)));
        auto s = w.finish();
        ASSERT_TRUE(s);
        const std::string what = c.what;
        if (what == "flipped byte") {
            Bytes b(1);
            ASSERT_TRUE(tmp->file().read_full_at(STRIDE + 3, b));
            b[0] ^= 1;
            ASSERT_TRUE(tmp->file().write_all_at(STRIDE + 3, b));
        } else if (what == "old copy of a patched record") {
            ASSERT_TRUE(tmp->file().write_all_at(0, old_first));
        } else if (what == "swapped records") {
            Bytes second(STRIDE);
            ASSERT_TRUE(tmp->file().read_full_at(STRIDE, second));
            Bytes first(STRIDE);
            ASSERT_TRUE(tmp->file().read_full_at(0, first));
            ASSERT_TRUE(tmp->file().write_all_at(0, second));
            ASSERT_TRUE(tmp->file().write_all_at(STRIDE, first));
        } else {
            ASSERT_TRUE(tmp->file().truncate(2 * STRIDE + 20));
        }
        SealedStreamReader r(tmp->file(), std::move(*s));
        auto back = read_all(r);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().kind, c.expected);
    }
}

TEST_F(Sealed, FeedsTheContainerWriterAndReader) {
    // The intended pipeline use: a sealed archive is the source of a
    // container (its records resealed as the container's chunks, patched ones
    // included), and a container decrypts into a sealed file.
    Bytes data = pseudo_random_bytes(3 * 1048576 + 77, 9);
    auto tmp = format::create_tmp_path(dir / "archive");
    ASSERT_TRUE(tmp);
    SealedStreamWriter w(tmp->file());
    ASSERT_TRUE(w.write(data));
    const Bytes p(6, 0x5A);
    ASSERT_TRUE(w.patch(1048576 - 3, p));  // across records 0 and 1
    std::copy(p.begin(), p.end(), data.begin() + 1048576 - 3);
    auto s = w.finish();
    ASSERT_TRUE(s);
    SealedStreamReader src(tmp->file(), std::move(*s));
    std::vector<std::uint64_t> done;
    format::EarlyKey key("pw", CHEAP);
    ASSERT_TRUE(format::encrypt_sealed_with_progress(src, dir / "c.enc", "pw", key, [&](format::ProgressUpdate u) {
        done.push_back(u.bytes_done);
        return true;
    }));
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1048576, 2 * 1048576, 3 * 1048576, data.size()}));

    auto out = format::create_tmp_path(dir / "decrypted");
    ASSERT_TRUE(out);
    SealedStreamWriter sink(out->file());
    ASSERT_TRUE(format::decrypt_file_to_sink_with_progress(dir / "c.enc", "pw", sink,
                                                           [](format::ProgressUpdate) { return true; }));
    auto s2 = sink.finish();
    ASSERT_TRUE(s2);
    SealedStreamReader r(out->file(), std::move(*s2));
    EXPECT_EQ(*read_all(r), data);
}

TEST_F(Sealed, ContainerFromATamperedStreamIsRefusedAndNotPlaced) {
    const Bytes data = pseudo_random_bytes(4 * 1048576, 5);
    for (const std::uint64_t record : {0u, 2u, 3u}) {
        SCOPED_TRACE(record);
        auto tmp = format::create_tmp_path(dir / "archive");
        ASSERT_TRUE(tmp);
        SealedStreamWriter w(tmp->file());
        ASSERT_TRUE(w.write(data));
        auto s = w.finish();
        ASSERT_TRUE(s);
        Bytes b(1);
        const std::uint64_t at = record * (1048576 + crypto::TAG_LEN) + 1000;
        ASSERT_TRUE(tmp->file().read_full_at(at, b));
        b[0] ^= 0x80;
        ASSERT_TRUE(tmp->file().write_all_at(at, b));
        SealedStreamReader src(tmp->file(), std::move(*s));
        std::uint64_t calls = 0;
        format::EarlyKey key("pw", CHEAP);
        auto r = format::encrypt_sealed_with_progress(src, dir / "c.enc", "pw", key, [&](format::ProgressUpdate) {
            ++calls;
            return true;
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), format::FormatError::Kind::Io);
        EXPECT_EQ(calls, record);  // every chunk before the damaged one went out
        EXPECT_FALSE(std::filesystem::exists(dir / "c.enc"));
    }
}

// A sealing key derived early that could not be derived fails the encryption
// as a derivation in place would, and nothing is placed.
TEST_F(Sealed, KeyDerivedEarlyThatFailsPlacesNothing) {
    auto tmp = format::create_tmp_path(dir / "archive");
    ASSERT_TRUE(tmp);
    SealedStreamWriter w(tmp->file());
    ASSERT_TRUE(w.write(pseudo_random_bytes(1000, 3)));
    auto s = w.finish();
    ASSERT_TRUE(s);
    SealedStreamReader src(tmp->file(), std::move(*s));
    format::EarlyKey key("pw", crypto::Argon2Params{1, 1, 1});  // a cost Argon2id refuses
    auto r = format::encrypt_sealed_with_progress(src, dir / "c.enc", "pw", key, [](format::ProgressUpdate) {
        ADD_FAILURE() << "no chunk may go out";
        return true;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), format::FormatError::Kind::Crypto);
    EXPECT_FALSE(std::filesystem::exists(dir / "c.enc"));
}

// Full records are sealed and written on the writer's own threads. These
// cases end by a watchdog rather than hang when a hand-over is lost.
constexpr std::size_t MIB = 1048576;

TEST_F(Sealed, WriteFailureOnTheSealingThreadIsReportedByEveryLaterCall) {
    auto tmp = format::create_tmp_path(dir / "archive");
    ASSERT_TRUE(tmp);
    const Bytes data = pseudo_random_bytes(8 * MIB, 3);
    SealedStreamWriter w(tmp->file());
    ASSERT_TRUE(w.write(std::span(data).first(MIB)));  // record 0 is on disk
    std::optional<archive_test::Fault> fault;
    fault.emplace(io::FaultyCall::WriteAt, ENOSPC);
    // Records 1 onwards fail on the thread; the caller meets it at the latest
    // when no record buffer is free.
    const auto first = archive_test::within_seconds(5, [&]() -> std::expected<void, io::IoError> {
        for (std::size_t at = MIB; at < data.size(); at += 65536)
            if (auto r = w.write(std::span(data).subspan(at, 65536)); !r) return r;
        return {};
    });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().os_code, ENOSPC);
    // A later failure of the file does not replace the first one, and nothing
    // is retried.
    fault.emplace(io::FaultyCall::WriteAt, EIO);
    archive_test::within_seconds(5, [&] {
        EXPECT_EQ(w.write(Bytes(10, 1)).error().os_code, ENOSPC);
        EXPECT_EQ(w.patch(w.position() - 1, Bytes(1, 2)).error().os_code, ENOSPC);  // the last one handed over
        EXPECT_EQ(w.patch(10, Bytes(1, 2)).error().os_code, ENOSPC);                // one on disk
        EXPECT_EQ(w.finish().error().os_code, ENOSPC);
        return 0;
    });
}

TEST_F(Sealed, PatchOfRecordsStillQueuedKeepsTheNewBytes) {
    for (const std::size_t records : {2u, 3u, 5u}) {
        SCOPED_TRACE(records);
        auto tmp = format::create_tmp_path(dir / "archive");
        ASSERT_TRUE(tmp);
        Bytes data = pseudo_random_bytes(records * MIB + 100, static_cast<std::uint32_t>(records));
        auto stream = archive_test::within_seconds(5, [&] {
            SealedStreamWriter w(tmp->file());
            EXPECT_TRUE(w.write(data));
            // Right after the hand-over: the last full records are most likely
            // queued or being sealed. One patch runs into the record being filled.
            const Bytes p(40, 0xA5);
            for (const std::size_t at : {records * MIB - 20, (records - 1) * MIB + 7, MIB + 3}) {
                EXPECT_TRUE(w.patch(at, p));
                std::copy(p.begin(), p.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
            }
            return w.finish();
        });
        ASSERT_TRUE(stream);
        SealedStreamReader r(tmp->file(), std::move(*stream));
        auto back = read_all(r);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
}

TEST_F(Sealed, DestroyedWithRecordsQueuedStopsWithoutAHang) {
    for (const int os_code : {0, EIO}) {
        SCOPED_TRACE(os_code);
        auto tmp = format::create_tmp_path(dir / "archive");
        ASSERT_TRUE(tmp);
        const Bytes data = pseudo_random_bytes(6 * MIB, 4);
        archive_test::within_seconds(5, [&] {
            SealedStreamWriter w(tmp->file());
            EXPECT_TRUE(w.write(std::span(data).first(MIB)));
            archive_test::Fault fault(io::FaultyCall::WriteAt, os_code);
            (void)w.write(std::span(data).subspan(MIB));
            return 0;  // the writer goes with records queued, or after a failure
        });
    }
}

}  // namespace
