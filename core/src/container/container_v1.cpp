// Version 1 containers: the password-derived key, the fixed 62-byte header,
// and the file operations.
#include "container/container_engine.h"

#include <algorithm>
#include <optional>

#include "base/byte_layout.h"
#include "container/container_streams.h"
#include "container/sealed_stream.h"
#include "path_text.h"
#include "fs/leftovers.h"

namespace format {

namespace fs = std::filesystem;
using crypto::CryptoError;
using namespace detail;

namespace {

// The 62 bytes of a version 1 header.
struct HeaderLayout {
    template <class F, class H>
    static constexpr void fields(F& f, H& h) {
        f.constant(MAGIC);
        f.constant(VERSION_1);
        f.field(h.salt);
        f.field(h.params.memory_kib);
        f.field(h.params.iterations);
        f.field(h.params.parallelism);
        f.field(h.base_nonce);
        f.field(h.chunk_size);
        f.field(h.chunk_count);
        f.field(h.plaintext_size);
    }
};

}  // namespace

Result<Header> Header::from_bytes(std::span<const std::uint8_t, HEADER_LEN> b) {
    Header h;
    if (!byte_layout::decode<HeaderLayout>(b, h)) return fail(Kind::InvalidHeader);
    if (!chunk_fields_valid(h.chunk_size, h.chunk_count, h.plaintext_size)) return fail(Kind::InvalidHeader);
    return h;
}

std::array<std::uint8_t, HEADER_LEN> Header::to_bytes() const {
    return byte_layout::encode<HeaderLayout, HEADER_LEN>(*this);
}

namespace detail {

Result<V1Prefix> read_v1_prefix(io::ByteSource& in) {
    V1Prefix p;
    if (auto r = read_exact_or(in, p.bytes, Kind::Truncated); !r) return std::unexpected(r.error());
    auto h = Header::from_bytes(p.bytes);
    if (!h) return std::unexpected(h.error());
    p.header = *h;
    if (auto r = read_exact_or(in, p.tag, Kind::Truncated); !r) return std::unexpected(r.error());
    return p;
}

Result<ChunkLayer> open_v1_with_key(const V1Prefix& p, crypto::DerivedKey key) {
    return open_header(std::move(key), p.bytes, p.tag, p.header.base_nonce, p.header.chunk_size, p.header.chunk_count,
                       p.header.plaintext_size);
}

// Reading procedure up to the first record, with the password.
Result<ChunkLayer> open_v1(io::ByteSource& in, std::string_view password) {
    auto p = read_v1_prefix(in);
    if (!p) return std::unexpected(p.error());
    auto key = crypto::derive_key(password, p->header.salt, p->header.params);
    if (!key) return fail(key.error());
    return open_v1_with_key(*p, std::move(*key));
}

}  // namespace detail

namespace {

// The read-back check's key derivation, started early on a thread of its own
// from the salt and cost read back from the header in the file, so that it
// runs while the chunks are sealed. The check then reads the header again
// and uses that key only when it names the same salt and cost.
class EarlyCheckKey {
public:
    explicit EarlyCheckKey(std::string_view password) : password_(password) {}

    // Reads the header at the start of `file` and starts the derivation. Any
    // failure leaves the derivation to the check itself.
    void start(io::File& file) {
        std::array<std::uint8_t, HEADER_LEN> bytes{};
        auto got = file.read_full_at(0, bytes);
        if (!got || *got != bytes.size()) return;
        auto h = Header::from_bytes(bytes);
        if (!h) return;
        early_.emplace(password_, h->salt, h->params);
    }

    // The reading procedure up to the first record.
    Result<ChunkLayer> open(io::ByteSource& in) {
        auto p = read_v1_prefix(in);
        if (!p) return std::unexpected(p.error());
        std::optional<std::expected<crypto::DerivedKey, crypto::CryptoError>> key;
        if (early_ && early_->salt() == p->header.salt && early_->params() == p->header.params)
            key.emplace(early_->take());
        early_.reset();
        if (!key) key.emplace(crypto::derive_key(password_, p->header.salt, p->header.params));
        if (!*key) return fail(key->error());
        return open_v1_with_key(*p, std::move(**key));
    }

private:
    std::string_view password_;
    std::optional<EarlyKey> early_;
};

// Encryption into a version 1 container of `size` bytes whose chunks come
// from the input that `input_for` makes for the chunk layer.
// The key is derived here, or taken from `early` with its salt and cost.
Result<void> encrypt_v1(std::uint64_t size, const std::function<ChunkInput(const ChunkLayer&)>& input_for,
                        const fs::path& destination, std::string_view password, const crypto::Argon2Params& params,
                        const ProgressSink& progress, EarlyKey* early = nullptr) {
    Header h;
    h.salt = early ? early->salt() : crypto::generate_salt();
    h.base_nonce = crypto::generate_base_nonce();
    h.params = params;
    h.chunk_size = CHUNK_SIZE;
    h.plaintext_size = size;
    h.chunk_count = chunk_count_for(size);
    auto key = early ? early->take() : crypto::derive_key(password, h.salt, params);
    if (!key) return fail(key.error());
    const auto header = h.to_bytes();
    auto tag = seal_header_tag(key->bytes(), h.base_nonce, header);
    if (!tag) return std::unexpected(tag.error());
    // The container's first bytes are its temporary's mark, by which a sweep
    // knows the file for ours after a crash.
    static_assert(HEADER_LEN + HEADER_TAG_LEN == fs_util::MARK_LEN);
    fs_util::Mark mark;
    std::copy(header.begin(), header.end(), mark.begin());
    std::copy(tag->begin(), tag->end(), mark.begin() + HEADER_LEN);
    auto tmp = fs_util::TempFile::create_marked(path_text::parent_or_current(destination), mark);
    if (!tmp) return fail(tmp.error());
    ChunkLayer layer(std::move(*key), h.base_nonce, header_digest(header, *tag), h.chunk_size, h.chunk_count,
                     h.plaintext_size);
    EarlyCheckKey check_key(password);
    return seal_to_destination(
        input_for(layer), layer, header, *tag, *tmp, destination, progress,
        [&](io::ByteSource& in) { return check_key.open(in); }, [&] { check_key.start(tmp->file()); });
}

}  // namespace

static Result<void> encrypt_source_with_progress_unguarded(io::ByteSource& source, std::uint64_t size,
                                                           const fs::path& destination, std::string_view password,
                                                           const crypto::Argon2Params& params,
                                                           const ProgressSink& progress) {
    return encrypt_v1(
        size, [&](const ChunkLayer& layer) { return source_input(source, layer); }, destination, password, params,
        progress);
}

static Result<void> encrypt_sealed_with_progress_unguarded(SealedStreamReader& source, const fs::path& destination,
                                                           std::string_view password, EarlyKey& key,
                                                           const ProgressSink& progress) {
    // The stream's records and the container's chunks have the same size, so
    // record i is chunk i, read, opened and sealed again by one worker.
    auto input_for = [&source](const ChunkLayer&) {
        ChunkInput input;
        input.extra = crypto::TAG_LEN;
        input.produce_anywhere = true;  // records are read at their own offsets
        input.produce = [&source](std::uint64_t i, std::span<std::uint8_t> in) -> Result<std::size_t> {
            const std::size_t len = source.record_len(i);
            if (len == 0) return 0;  // the one empty chunk of an empty stream
            if (auto r = source.read_record(i, in.first(len + crypto::TAG_LEN)); !r) return fail(r.error());
            return len + crypto::TAG_LEN;
        };
        input.decode = [&source](std::uint64_t i, std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> plain) -> Result<void> {
            if (in.empty()) return {};
            if (auto r = source.open_record(i, in, plain); !r) return fail(r.error());
            return {};
        };
        return input;
    };
    return encrypt_v1(source.size(), input_for, destination, password, key.params(), progress, &key);
}

static Result<void> encrypt_file_with_progress_unguarded(const fs::path& source, const fs::path& destination,
                                                         std::string_view password, const crypto::Argon2Params& params,
                                                         const ProgressSink& progress) {
    // The length is taken from the handle we read, so it describes that file.
    auto file = io::File::open_regular_following_links(source);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    io::FileSource src(*file);
    return encrypt_source_with_progress(src, *size, destination, password, params, progress);
}

Result<void> encrypt_file(const fs::path& source, const fs::path& destination, std::string_view password,
                          const crypto::Argon2Params& params) {
    return encrypt_file_with_progress(source, destination, password, params, always_continue);
}

namespace {

Result<void> decrypt_v1_to(const fs::path& container, std::string_view password, io::ByteSink& out,
                           const ProgressSink& progress) {
    auto file = io::File::open_regular_following_links(container);
    if (!file) return fail(file.error());
    io::BufferedFileReader reader(*file);
    auto layer = open_v1(reader, password);
    if (!layer) return std::unexpected(layer.error());
    return decrypt_records_to(RecordFile{*file, reader.consumed()}, *layer, out, progress);
}

}  // namespace

static Result<void> decrypt_file_to_sink_with_progress_unguarded(const fs::path& container, std::string_view password,
                                                                 io::ByteSink& out, const ProgressSink& progress) {
    return decrypt_v1_to(container, password, out, progress);
}

static Result<void> decrypt_file_with_progress_unguarded(const fs::path& container, const fs::path& destination,
                                                         std::string_view password, const ProgressSink& progress) {
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    FileOutput out(tmp->file());
    if (auto r = decrypt_v1_to(container, password, out, progress); !r) return r;
    if (auto r = out.finish(); !r) return r;
    if (auto p = tmp->place_at(destination); !p) return fail(p.error());
    return {};
}

Result<void> decrypt_file(const fs::path& container, const fs::path& destination, std::string_view password) {
    return decrypt_file_with_progress(container, destination, password, always_continue);
}

Result<void> encrypt_source_with_progress(io::ByteSource& source, std::uint64_t size, const fs::path& destination,
                                          std::string_view password, const crypto::Argon2Params& params,
                                          const ProgressSink& progress) {
    return guarded<void>(
        [&] { return encrypt_source_with_progress_unguarded(source, size, destination, password, params, progress); });
}

Result<void> encrypt_sealed_with_progress(SealedStreamReader& source, const fs::path& destination,
                                          std::string_view password, EarlyKey& key, const ProgressSink& progress) {
    return guarded<void>(
        [&] { return encrypt_sealed_with_progress_unguarded(source, destination, password, key, progress); });
}

EarlyKey::EarlyKey(std::string_view password, const crypto::Argon2Params& params)
    : EarlyKey(password, crypto::generate_salt(), params) {}

EarlyKey::EarlyKey(std::string_view password, const crypto::Salt& salt, const crypto::Argon2Params& params)
    : password_(password), params_(params), salt_(salt) {
    try {
        thread_ = threads::start([this] {
            try {
                key_.emplace(crypto::derive_key(password_, salt_, params_));
            } catch (...) {
                key_.reset();  // take() derives again and reports
            }
        });
    } catch (...) {}  // no thread: take() derives
}

EarlyKey::~EarlyKey() {
    if (thread_.joinable()) thread_.join();
}

std::expected<crypto::DerivedKey, crypto::CryptoError> EarlyKey::take() {
    if (thread_.joinable()) thread_.join();
    // Derived again here also when it failed there (short of memory while
    // the archive was written, say): a cost out of policy fails at once.
    if (!key_ || !*key_) return crypto::derive_key(password_, salt_, params_);
    auto key = std::move(*key_);
    key_.reset();
    return key;
}

Result<void> encrypt_file_with_progress(const fs::path& source, const fs::path& destination, std::string_view password,
                                        const crypto::Argon2Params& params, const ProgressSink& progress) {
    return guarded<void>(
        [&] { return encrypt_file_with_progress_unguarded(source, destination, password, params, progress); });
}

Result<void> decrypt_file_to_sink_with_progress(const fs::path& container, std::string_view password, io::ByteSink& out,
                                                const ProgressSink& progress) {
    return guarded<void>(
        [&] { return decrypt_file_to_sink_with_progress_unguarded(container, password, out, progress); });
}

Result<void> decrypt_file_with_progress(const fs::path& container, const fs::path& destination,
                                        std::string_view password, const ProgressSink& progress) {
    return guarded<void>(
        [&] { return decrypt_file_with_progress_unguarded(container, destination, password, progress); });
}

}  // namespace format
