// Access to the compiled-in frequency lists and keyboard graphs.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "estimator/internal.h"

namespace estimator::detail {
namespace {
#include "estimator/zxcvbn_data.inc"

// Turns each compiled-in GraphData into a Graph with a lookup table by character; the name, key
// and neighbour strings stay pointers into the compiled-in data, and graphs() runs this once.
std::vector<Graph> build_graphs() {
    std::vector<Graph> result;
    for (const GraphData* data : kGraphs) {
        Graph g;
        g.name = data->name;
        // Only these two names count as keyboards; every other graph is treated as a keypad.
        g.is_keyboard = g.name == "qwerty" || g.name == "dvorak";
        g.slots = data->slots;
        g.neighbours = data->neighbours;
        // Every entry starts at -1, so has_key rejects any character that is not on the layout.
        for (auto& row : g.row_of) row = -1;
        const std::size_t keys = std::strlen(data->keys);
        g.key_count = static_cast<int>(keys);
        std::size_t degree_sum = 0;
        for (std::size_t r = 0; r < keys; ++r) {
            // A key's row is its index in data->keys, which is also its row in the keys x slots
            // neighbours table.
            g.row_of[static_cast<unsigned char>(data->keys[r])] = static_cast<std::int16_t>(r);
            for (int s = 0; s < g.slots; ++s) {
                if (data->neighbours[r * static_cast<std::size_t>(g.slots) + static_cast<std::size_t>(s)] != nullptr) {
                    ++degree_sum;
                }
            }
        }
        // The mean number of non-null neighbour slots per key, e.g. two keys with 3 and 5
        // neighbours give 4.0; an empty key string gives 0 instead of dividing by zero.
        g.average_degree = keys == 0 ? 0.0 : static_cast<double>(degree_sum) / static_cast<double>(keys);
        result.push_back(g);
    }
    return result;
}

}  // namespace

std::string_view dictionary_name(std::uint8_t id) {
    static constexpr std::array<std::string_view, 7> names = {
        "passwords", "english_wikipedia", "female_names", "surnames", "us_tv_and_film", "male_names", "user_inputs",
    };
    // Any id past the seven names gives an empty view.
    return id < names.size() ? names[id] : std::string_view{};
}

std::span<const DictionaryWord> dictionary_words() { return kWords; }

// Off-layout keys and out-of-range slots give nullptr; otherwise the cell at row_of[key] * slots +
// slot.
const char* Graph::neighbour(char32_t key, int slot) const {
    if (!has_key(key) || slot < 0 || slot >= slots) return nullptr;
    return neighbours[static_cast<std::size_t>(row_of[key]) * static_cast<std::size_t>(slots) +
                      static_cast<std::size_t>(slot)];
}

std::span<const Graph> graphs() {
    static const std::vector<Graph> all = build_graphs();
    return all;
}

}  // namespace estimator::detail
