// A text buffer for secrets: its bytes are overwritten with zeros before the
// buffer is replaced or released.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

class QString;

class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string_view text) { assign(text); }
    // UTF-8 of `text`; the temporary conversion buffer is wiped too.
    static WipedText from_qstring(const QString& text);

    WipedText(WipedText&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
    WipedText& operator=(WipedText&& other) noexcept;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { clear(); }

    // An independent copy (the caller's own wiped text).
    WipedText copy() const { return WipedText(view()); }
    void assign(std::string_view text);
    // Wipes and releases the buffer.
    void clear();

    std::string_view view() const { return {data_.get(), size_}; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The buffer itself (for tests that check the wipe).
    const char* data() const { return data_.get(); }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};
