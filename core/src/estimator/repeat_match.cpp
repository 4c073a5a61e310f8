// Repeated blocks ("abcabc"), found through the squares of the text.
#include <algorithm>
#include <functional>
#include <iterator>
#include <span>

#include "estimator/matchers.h"

namespace estimator::detail {
namespace {

bool same_block(Text s, std::size_t a, std::size_t b, std::size_t len) { return s.substr(a, len) == s.substr(b, len); }

// Number of consecutive copies of s[start, start+len) from `start` on.
std::size_t copies(Text s, std::size_t start, std::size_t len) {
    std::size_t k = 1;
    while (start + (k + 1) * len <= s.size() && same_block(s, start, start + k * len, len)) ++k;
    return k;
}

// z[i]: length of the longest common prefix of s and s[i..]; z[0] is 0.
void z_function(std::u32string_view s, std::vector<int>& z) {
    const int n = static_cast<int>(s.size());
    z.assign(static_cast<std::size_t>(n), 0);
    for (int i = 1, l = 0, r = 0; i < n; ++i) {
        int& zi = z[static_cast<std::size_t>(i)];
        if (i < r) zi = std::min(r - i, z[static_cast<std::size_t>(i - l)]);
        while (i + zi < n && s[static_cast<std::size_t>(zi)] == s[static_cast<std::size_t>(i + zi)]) ++zi;
        if (i + zi > r) {
            l = i;
            r = i + zi;
        }
    }
}

// Squares of one block length whose starts form an interval.
struct SquareFamily {
    int length;
    int first;
    int last;
};

// Never a decoded code point.
constexpr char32_t kSeparator = 0xFFFFFFFF;

// Buffers shared by every step of the recursion: a step fills them only after
// its halves are done.
struct SquareScratch {
    std::u32string text;
    std::vector<int> z_ru, z_v_u, z_ru_rv, z_v;
    std::vector<SquareFamily> first_inside, first_across, families;
    std::vector<int> next;
};

// Sets out[offset + x], for every x of a family, to the block length of the
// first family in `families` that holds x, unless `better` keeps the old value.
template <class Better>
void paint(std::span<const SquareFamily> families, int offset, int size, std::vector<int>& next, std::vector<int>& out,
           Better better) {
    next.resize(static_cast<std::size_t>(size) + 1);
    for (int x = 0; x <= size; ++x) next[static_cast<std::size_t>(x)] = x;  // the first unpainted position from x on
    auto find = [&](int x) {
        while (next[static_cast<std::size_t>(x)] != x) {
            next[static_cast<std::size_t>(x)] = next[static_cast<std::size_t>(next[static_cast<std::size_t>(x)])];
            x = next[static_cast<std::size_t>(x)];
        }
        return x;
    };
    for (const SquareFamily& f : families) {
        for (int x = find(f.first); x <= f.last; x = find(x + 1)) {
            int& value = out[static_cast<std::size_t>(offset + x)];
            if (value == 0 || better(f.length, value)) value = f.length;
            next[static_cast<std::size_t>(x)] = x + 1;
        }
    }
}

// Main and Lorentz: the squares inside each half, found recursively, and those
// across the middle, found for each block length from the common extensions
// around the middle. O(n log n) for a text of n characters.
void squares_across(Text s, int offset, Squares& out, SquareScratch& scratch) {
    const int n = static_cast<int>(s.size());
    if (n < 2) return;
    const int nu = n / 2;
    const int nv = n - nu;
    const Text u = s.substr(0, static_cast<std::size_t>(nu));
    const Text v = s.substr(static_cast<std::size_t>(nu));
    squares_across(u, offset, out, scratch);
    squares_across(v, offset + nu, out, scratch);

    std::u32string& joined = scratch.text;
    joined.assign(u.rbegin(), u.rend());
    z_function(joined, scratch.z_ru);
    joined.push_back(kSeparator);
    joined.append(v.rbegin(), v.rend());
    z_function(joined, scratch.z_ru_rv);
    joined.assign(v);
    z_function(joined, scratch.z_v);
    joined.push_back(kSeparator);
    joined.append(u);
    z_function(joined, scratch.z_v_u);
    const auto& z_ru = scratch.z_ru;
    const auto& z_v_u = scratch.z_v_u;
    const auto& z_ru_rv = scratch.z_ru_rv;
    const auto& z_v = scratch.z_v;

    // The first block inside u: s[nu-l] faces s[nu]; t characters of the block
    // lie before that pair, and the square starts at nu-l-t.
    auto& inside = scratch.first_inside;
    inside.clear();
    for (int l = 1; l <= nu; ++l) {
        const int before = l < nu ? z_ru[static_cast<std::size_t>(l)] : 0;   // common suffix of s[..nu-l) and s[..nu)
        const int after = z_v_u[static_cast<std::size_t>(nv + 1 + nu - l)];  // common prefix of s[nu-l..nu) and v
        const int lo = std::max(0, l - after);
        const int hi = std::min(l - 1, before);
        if (lo <= hi) inside.push_back({l, nu - l - hi, nu - l - lo});
    }
    // The first block across the middle: s[nu-1] faces s[nu-1+l]; t characters
    // of the block lie before that pair, and the square starts at nu-1-t.
    auto& across = scratch.first_across;
    across.clear();
    for (int l = 2; l <= nv; ++l) {
        const int before = z_ru_rv[static_cast<std::size_t>(nu + 1 + nv - l)];  // common suffix, the pair included
        const int after = l < nv ? z_v[static_cast<std::size_t>(l)] : 0;        // common prefix of v and v[l..]
        const int lo = std::max(0, l - 1 - after);
        const int hi = std::min(l - 2, before - 1);
        if (lo <= hi) across.push_back({l, nu - 1 - hi, nu - 1 - lo});
    }
    auto& families = scratch.families;
    families.clear();
    std::merge(inside.begin(), inside.end(), across.begin(), across.end(), std::back_inserter(families),
               [](const SquareFamily& a, const SquareFamily& b) { return a.length < b.length; });
    if (families.empty()) return;
    paint(families, offset, n, scratch.next, out.shortest, std::less<int>());
    std::reverse(families.begin(), families.end());
    paint(families, offset, n, scratch.next, out.longest, std::greater<int>());
}

}  // namespace

SquareScan::SquareScan(std::u32string_view text, std::size_t budget) : text_(text), budget_(budget) {
    for (std::size_t p = 0; p < text.size(); ++p) {
        auto& list = positions_[text[p]];
        rank_.push_back(static_cast<int>(list.size()));
        list.push_back(static_cast<int>(p));
    }
}

std::pair<int, int> SquareScan::at(std::size_t s) {
    if (all_) return {all_->shortest[s], all_->longest[s]};
    if (line_end_ <= s) {
        line_end_ = text_.find(U'\n', s);
        if (line_end_ == std::u32string_view::npos) line_end_ = text_.size();
    }
    const auto max_length = static_cast<int>((line_end_ - s) / 2);
    // Block lengths where the character at s comes again, the only ones a
    // square can have.
    const std::vector<int>& same = positions_.at(text_[s]);
    const auto first = same.begin() + rank_[s] + 1;
    const auto last = std::upper_bound(first, same.end(), static_cast<int>(s) + max_length);
    auto square = [&](int length) {
        int k = 0;
        const auto at = [&](int offset) { return text_[s + static_cast<std::size_t>(offset)]; };
        while (k < length && at(k) == at(length + k)) ++k;
        work_ += static_cast<std::size_t>(k) + 1;
        return k == length;
    };
    int shortest = 0;
    for (auto q = first; q != last && shortest == 0; ++q) {
        if (square(*q - static_cast<int>(s))) shortest = *q - static_cast<int>(s);
    }
    int longest = shortest;
    for (auto q = last; shortest != 0 && q != first && *(q - 1) - static_cast<int>(s) > shortest; --q) {
        if (square(*(q - 1) - static_cast<int>(s))) {
            longest = *(q - 1) - static_cast<int>(s);
            break;
        }
    }
    if (work_ > budget_) all_ = find_squares(text_);
    return {shortest, longest};
}

Squares find_squares(std::u32string_view text) {
    const std::size_t n = text.size();
    Squares squares;
    squares.shortest.assign(n, 0);
    squares.longest.assign(n, 0);
    SquareScratch scratch;
    for (std::size_t line = 0; line < n;) {
        std::size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) end = n;
        squares_across(text.substr(line, end - line), static_cast<int>(line), squares, scratch);
        line = end + 1;
    }
    return squares;
}

void repeat_match(Text password, std::vector<Repeat>& out) {
    const std::size_t n = password.size();
    // Direct checks while they cost under about 64 comparisons a character.
    SquareScan squares(password, 64 * n + 256);
    std::size_t last_index = 0;
    while (last_index < n) {
        // The leftmost start of a block followed by at least one copy of itself.
        std::size_t start = last_index;
        std::pair<int, int> found;
        while (start < n && (found = squares.at(start)).first == 0) ++start;
        if (start == n) break;
        const auto shortest = static_cast<std::size_t>(found.first);
        const auto longest = static_cast<std::size_t>(found.second);
        const std::size_t lazy_length = shortest * copies(password, start, shortest);
        const std::size_t greedy_length = longest * copies(password, start, longest);
        std::size_t length;
        std::size_t base_length;
        if (greedy_length > lazy_length) {
            // "aabaab": the longer block wins, and is itself reduced to its
            // shortest period ("aabaabaabaab" -> "aab").
            length = greedy_length;
            base_length = length;
            for (std::size_t p = 1; p <= length / 2; ++p) {
                if (length % p == 0 && copies(password, start, p) * p >= length) {
                    base_length = p;
                    break;
                }
            }
        } else {
            length = lazy_length;
            base_length = shortest;
        }
        out.push_back({static_cast<int>(start), static_cast<int>(start + length - 1), static_cast<int>(base_length)});
        last_index = start + length;
    }
}

}  // namespace estimator::detail
