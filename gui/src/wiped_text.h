// A text buffer for secrets: its bytes are overwritten with zeros before the
// buffer is replaced or released. The buffer comes from the locked arena of
// secret_memory (out of swap and core dumps) while it has room, else from
// the heap.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

class QString;

class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string_view text) { assign(text); }
    // UTF-8 of `text`; the temporary conversion buffer is wiped too.
    static WipedText from_qstring(const QString& text);

    WipedText(WipedText&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    WipedText& operator=(WipedText&& other) noexcept;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { clear(); }

    // An independent copy (the caller's own wiped text).
    WipedText copy() const { return WipedText(view()); }
    void assign(std::string_view text);
    // Wipes and releases the buffer.
    void clear();

    std::string_view view() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The buffer itself (for tests that check the wipe).
    const char* data() const { return data_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};
