// Time of one password assessment, as the password screen runs it on every
// keystroke: typed passwords up to 32 characters (budget 1 ms each, worst
// case) and a pasted text of 10,000 characters (budget 20 ms). The same texts
// are also timed at the longest exhaustive search and just past it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "estimator/estimator.h"
#include "password_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

double time_ms(const std::string& password, int runs) {
    double best = 1e300;
    volatile unsigned sink = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const auto a = password_policy::assess_password(password);
        const auto stop = Clock::now();
        sink = sink + a.score;
        best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
    }
    return best;
}

std::vector<std::string> typed_passwords() {
    std::vector<std::string> out = {
        "password",
        "Tr0ub4dor&3",
        "correct horse battery staple",
        "qwertyuiopasdfghjklzxcvbnm123456",
        "p4$$w0rd!p4$$w0rd!p4$$w0rd!1234",
        "1|7!1|7!1|7!1|7!1|7!1|7!1|7!1|7!",
        "abcabcabcabcabcabcabcabcabcabcab",
        "13/05/1987-2001.12.24_19991231xx",
        "ILoveYou2019!ILoveYou2019!Smith",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "éèàùâêîôûçëïüÿæœÉÈÀÙÂÊÎÔÛÇËÏÜŸÆŒ",
        "zxcvbnm,./asdfghjkl;'qwertyuiop[",
    };
    std::mt19937 rng(12345);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+|";
    for (int k = 0; k < 200; ++k) {
        std::string pw;
        const int len = 1 + static_cast<int>(rng() % 32);
        for (int c = 0; c < len; ++c) pw += alphabet[rng() % alphabet.size()];
        out.push_back(pw);
    }
    return out;
}

}  // namespace

int main() {
    // The first call pays for building the keyboard tables.
    const auto start = Clock::now();
    password_policy::assess_password("warm-up");
    std::printf("first call: %.3f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    bool ok = true;
    double worst = 0;
    std::string worst_pw;
    double total = 0;
    const auto typed = typed_passwords();
    for (const auto& pw : typed) {
        // Every prefix, as typed key by key.
        for (std::size_t len = 1; len <= pw.size(); ++len) {
            const std::string prefix = pw.substr(0, len);
            const double ms = time_ms(prefix, 3);
            total += ms;
            if (ms > worst) {
                worst = ms;
                worst_pw = prefix;
            }
        }
    }
    std::printf("typed, up to 32 characters: worst %.3f ms (\"%s\"), total %.1f ms over %zu passwords  [budget 1 ms]\n",
                worst, worst_pw.c_str(), total, typed.size());
    ok = ok && worst < 1.0;

    struct Paste {
        const char* name;
        std::string text;
    };
    auto repeat = [](std::string_view block) {
        std::string text;
        while (text.size() < 10000) text += block;
        text.resize(10000);
        return text;
    };
    std::vector<Paste> pastes;
    pastes.push_back({"prose", repeat("lorem ipsum dolor sit amet, consectetur adipiscing elit 1987 ")});
    pastes.push_back({"one letter", std::string(10000, 'a')});
    std::string random;
    std::mt19937 rng(7);
    for (int k = 0; k < 10000; ++k) random += static_cast<char>('!' + rng() % 94);
    pastes.push_back({"random", random});
    pastes.push_back({"l33t", repeat("p4$$w0rd|1!7@")});
    // Every l33t character at once: the most ways of reading them as letters.
    pastes.push_back({"every l33t character", repeat("4@8({[<3691!|7$5+%2")});
    pastes.push_back({"dates", repeat("19870513")});
    const std::size_t exhaustive = estimator::kFullSearchLength;
    for (const std::size_t length : {std::size_t{10000}, exhaustive, exhaustive + 1}) {
        for (const auto& p : pastes) {
            const double ms = time_ms(p.text.substr(0, length), 5);
            std::printf("pasted %zu characters (%s): %.3f ms  [budget 20 ms]\n", length, p.name, ms);
            ok = ok && ms < 20.0;
        }
    }
    std::printf("%s\n", ok ? "within budget" : "OVER BUDGET");
    return ok ? 0 : 1;
}
