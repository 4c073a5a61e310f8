/*
 * Reads environment variables as UTF-8 text for the start-up demonstration settings and parses the
 * screen number. A value that is unset or not valid Unicode gives none.
 */
#include "demo_variables.h"

#include <cstdlib>
#include <cstring>

#include "path_text.h"
#include "utf8.h"

namespace controller {

// On Windows the name is widened byte by byte, which gives the right wide name for ASCII names.
// The wide value is checked as UTF-16 before being converted to UTF-8.
std::optional<std::string> system_getenv(const char* name) {
#ifdef _WIN32
    // The UTF-16 value itself: Qt and the conversions keep or replace lone
    // surrogates without telling.
    const std::wstring wname(name, name + std::strlen(name));
    const wchar_t* raw = _wgetenv(wname.c_str());
    if (raw == nullptr) return std::nullopt;
    const std::u16string value = utf8::utf16_of(raw);
    // An unpaired surrogate makes the whole variable count as unset.
    if (!utf8::is_well_formed_utf16(value)) return std::nullopt;
    return utf8::from_utf16(value);
#else
    const char* raw = std::getenv(name);
    // Elsewhere the raw bytes are returned only if they form valid UTF-8.
    if (raw == nullptr || !path_text::is_valid_utf8(raw)) return std::nullopt;
    return std::string(raw);
#endif
}

// Optional sign, then digits only, within int range. For example, "+7" gives 7, "" and "-" give
// none, and "-2147483648" is accepted.
std::optional<int> parse_demo_screen(std::string_view value) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) negative = value[pos++] == '-';
    if (pos == value.size()) return std::nullopt;
    long long n = 0;
    for (; pos < value.size(); ++pos) {
        const char c = value[pos];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
        if (n > 2147483648LL) return std::nullopt;
    }
    if (negative) n = -n;
    if (n > 2147483647LL) return std::nullopt;
    return static_cast<int>(n);
}

}  // namespace controller
