// Keyboard walks on the qwerty and dvorak keyboards and the keypads.
#include <array>
#include <string_view>

#include "estimator/matchers.h"

namespace estimator::detail {
namespace {

// The characters typed with shift on a qwerty or dvorak keyboard.
constexpr std::array<bool, 128> kShifted = [] {
    // Indexed by ASCII code; every character in the string below is marked shifted, every other
    // stays false.
    std::array<bool, 128> shifted{};
    for (char c : std::string_view("~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?")) {
        shifted[static_cast<unsigned char>(c)] = true;
    }
    return shifted;
}();

// Index of c within a neighbour cell's characters; -1 when that direction has no neighbour (null
// cell), when c is not ASCII or when c is absent.
int position_in_cell(const char* cell, char32_t c) {
    if (cell == nullptr || c >= 128) return -1;
    for (int k = 0; cell[k] != '\0'; ++k) {
        if (static_cast<unsigned char>(cell[k]) == c) return k;
    }
    return -1;
}

}  // namespace

void spatial_match_graph(Text password, const Graph& graph, std::vector<Walk>& out) {
    const int n = static_cast<int>(password.size());
    int i = 0;
    while (i < n - 1) {
        int j = i + 1;
        int last_direction = -1;
        int turns = 0;
        const char32_t first = password[static_cast<std::size_t>(i)];
        // The first character counts as shifted only on a keyboard, and only if the table marks
        // it.
        int shifted_count = graph.is_keyboard && first < 128 && kShifted[first] ? 1 : 0;
        for (;;) {
            const char32_t prev = password[static_cast<std::size_t>(j - 1)];
            bool found = false;
            // prev is always in range because j never exceeds n; the check on j guards the read of
            // cur.
            if (j < n && graph.has_key(prev)) {
                const char32_t cur = password[static_cast<std::size_t>(j)];
                // Directions are tried in slot order and the first cell holding cur decides the
                // direction.
                for (int direction = 0; direction < graph.slots; ++direction) {
                    const int pos = position_in_cell(graph.neighbour(prev, direction), cur);
                    if (pos < 0) continue;
                    found = true;
                    if (pos == 1) ++shifted_count;  // second character of a key: shifted
                    // last_direction starts at -1, so the first step always adds a turn: a
                    // straight walk of any length has one turn.
                    if (last_direction != direction) {
                        ++turns;  // every walk starts with a turn
                        last_direction = direction;
                    }
                    break;
                }
            }
            if (found) {
                ++j;
                continue;
            }
            // Only walks of three or more characters are kept; the next walk starts at j, the
            // character that broke this one, so walks never overlap.
            if (j - i > 2) out.push_back({i, j - 1, turns, shifted_count});
            i = j;
            break;
        }
    }
}

}  // namespace estimator::detail
