/*
 * Keeps secret text in a buffer from secret_memory while it has room, otherwise from new[], and
 * zeroes the bytes with crypto::purge before they are given back.
 */
#include "wiped_text.h"

#include <cstdint>
#include <cstring>
#include <span>

#include <QByteArray>
#include <QString>

#include "crypto.h"
#include "secret_memory.h"

namespace {
void wipe_bytes(char* data, std::size_t size) {
    if (data != nullptr && size != 0)
        crypto::purge(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), size));
}
}  // namespace

WipedText WipedText::from_qstring(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    WipedText out(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    // The UTF-8 temporary also held the secret, so it is wiped once it has been copied.
    if (!utf8.isEmpty()) wipe_bytes(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void WipedText::assign(std::string_view text) {
    clear();
    // An empty text keeps no buffer: data_ stays null and size_ stays 0.
    if (text.empty()) return;
    auto* room = reinterpret_cast<char*>(secret_memory::allocate(text.size()));
    data_ = room ? room : new char[text.size()];
    std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
}

void WipedText::clear() {
    if (!data_) return;
    auto* bytes = reinterpret_cast<std::uint8_t*>(data_);
    // A buffer that release does not accept came from new[]; it is wiped here and then freed with
    // delete[].
    if (!secret_memory::release(bytes, size_)) {
        wipe_bytes(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}
