// The matches of one password, made as the search reaches them: the matchers
// of matchers.h run over the whole text or at the starts the search asks for.
#include <algorithm>
#include <map>

#include "estimator/matchers.h"

namespace estimator::detail {

UserDictionary make_user_dictionary(std::span<const std::string_view> inputs) {
    std::map<std::u32string, std::uint32_t> ranks;
    std::uint32_t rank = 1;
    for (std::string_view input : inputs) {
        ranks[to_lower(decode_utf8(input))] = rank++;
    }
    UserDictionary dict;
    for (auto& [word, r] : ranks) {
        if (!word.empty()) dict.words.emplace_back(word, r);
    }
    return dict;
}

namespace {

// Position of a matcher in the reference order, which settles ties between
// equal spans.
int matcher_rank(const Match& m) {
    if (m.pattern == Pattern::Dictionary) return m.reversed ? 1 : m.l33t ? 2 : 0;
    return 2 + static_cast<int>(m.pattern);
}

}  // namespace

struct Matcher::State {
    State(Text pw, const UserDictionary& u)
        : password(pw),
          user(u),
          longest(longest_word(u)),
          lowered(lower_password(pw)),
          l33t(pw, lowered, u),
          pending(std::max<std::size_t>(longest, kLongestDate)),
          started(pw.size(), 0) {}

    // Every date starting at i, kept for the starts that may still hold a
    // date around a later one.
    const std::vector<Match>& dates_from(int i) {
        auto& slot = raw_dates[static_cast<std::size_t>(i) % raw_dates.size()];
        if (slot.first != i) {
            slot.first = i;
            slot.second.clear();
            raw_dates_at(password, i, slot.second);
        }
        return slot.second;
    }

    // Dates starting at i that lie inside no other date ("2015_06_04" also
    // holds "15_06_04").
    void dates_at(int i, std::vector<Match>& out) {
        for (const Match& d : dates_from(i)) {
            bool inside = false;
            for (int start = std::max(0, d.j - kLongestDate + 1); start <= i && !inside; ++start) {
                for (const Match& other : dates_from(start)) {
                    if (other.j >= d.j && (other.i != d.i || other.j != d.j)) inside = true;
                }
            }
            if (!inside) out.push_back(d);
        }
    }

    // The whole-text matches ending at k, in the matchers' order, those from a
    // start the search reaches made into matches.
    void whole_text_ending_at(int k, std::vector<Match>& out) {
        auto take = [&](auto& list, auto end_of, auto make) {
            auto& [found, next] = list;
            if (next == found.size() || end_of(found[next]) != k) return;
            const auto& f = found[next++];
            if (!started[static_cast<std::size_t>(f.i)]) return;
            Match& m = out.emplace_back();
            m.i = f.i;
            m.j = k;
            make(f, m);
        };
        for (std::size_t g = 0; g < walks.size(); ++g) {
            take(
                walks[g], [](const Walk& w) { return w.j; },
                [&](const Walk& w, Match& m) {
                    m.pattern = Pattern::Spatial;
                    m.graph = static_cast<std::uint8_t>(g);
                    m.turns = w.turns;
                    m.shifted_count = w.shifted_count;
                });
        }
        take(
            repeats, [](const Repeat& r) { return r.j; },
            [](const Repeat& r, Match& m) {
                // The base is scored only when the search looks at the match.
                m.pattern = Pattern::Repeat;
                m.base_length = r.base_length;
                m.repeat_count = static_cast<double>(m.length()) / static_cast<double>(r.base_length);
            });
        take(
            runs, [](const Run& r) { return r.j; },
            [](const Run& r, Match& m) {
                m.pattern = Pattern::Sequence;
                m.ascending = r.ascending;
                m.sequence_kind = r.kind;
            });
        take(
            years, [](const Year& y) { return y.i + 3; },
            [](const Year& y, Match& m) {
                m.pattern = Pattern::Regex;
                m.year = y.year;
            });
    }

    // Words spelt backwards, read from k down, when a start lies within reach.
    void backwards_words_ending_at(int k, std::vector<Match>& out) {
        if (last_started < 0 || static_cast<std::size_t>(k - last_started) >= longest) return;
        std::vector<Match> found;
        dictionary_at(lowered, k, true, user, found);
        for (auto& m : found) {
            if (started[static_cast<std::size_t>(m.i)]) out.push_back(std::move(m));
        }
    }

    Text password;
    const UserDictionary& user;
    std::size_t longest;  // longest dictionary word
    Lowered lowered;
    L33tMatcher l33t;
    // The whole-text matchers' matches, each list by last character, one per
    // end, with the next one to take.
    std::vector<std::pair<std::vector<Walk>, std::size_t>> walks;  // by layout
    std::pair<std::vector<Repeat>, std::size_t> repeats;
    std::pair<std::vector<Run>, std::size_t> runs;
    std::pair<std::vector<Year>, std::size_t> years;
    // Matches from start_at, by last character modulo the slot count: they end
    // less than a slot count after their start, and no start lies after k.
    std::vector<std::vector<Match>> pending;
    std::vector<char> started;
    int last_started = -1;
    std::array<std::pair<int, std::vector<Match>>, kLongestDate> raw_dates{};
};

Matcher::Matcher(std::u32string_view password, const UserDictionary& user)
    : state_(std::make_unique<State>(password, user)) {
    State& st = *state_;
    for (const Graph& graph : graphs()) spatial_match_graph(password, graph, st.walks.emplace_back().first);
    repeat_match(password, st.repeats.first);
    sequence_match(password, st.runs.first);
    regex_match(password, st.years.first);
    for (auto& slot : st.raw_dates) slot.first = -1;
}

Matcher::~Matcher() = default;

void Matcher::start_at(int i) {
    State& st = *state_;
    st.started[static_cast<std::size_t>(i)] = 1;
    st.last_started = i;
    std::vector<Match> found;
    dictionary_at(st.lowered, i, false, st.user, found);
    st.l33t.at(i, found);
    st.dates_at(i, found);
    for (auto& m : found) st.pending[static_cast<std::size_t>(m.j) % st.pending.size()].push_back(std::move(m));
}

std::vector<Match> Matcher::take_ending_at(int k) {
    State& st = *state_;
    std::vector<Match> out;
    st.whole_text_ending_at(k, out);
    auto& slot = st.pending[static_cast<std::size_t>(k) % st.pending.size()];
    for (auto& m : slot) out.push_back(std::move(m));
    slot.clear();
    st.backwards_words_ending_at(k, out);
    std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
        return a.i != b.i ? a.i < b.i : matcher_rank(a) < matcher_rank(b);
    });
    return out;
}

}  // namespace estimator::detail
