// Password estimator and policy assessment: any UTF-8 or broken input gives a
// score 0-4 consistent with its guess count, a match sequence that stays
// inside the password, and an assessment that agrees with the estimate.
// Input: the password, then optional user inputs each after a newline.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "estimator/estimator.h"
#include "fuzz_support.h"
#include "password_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) return 0;  // the policy is typed by hand; keep each run short
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (true) {
        std::size_t j = all.find('\n', i);
        parts.push_back(all.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    const std::string_view password = parts.front();
    const std::vector<std::string_view> inputs(parts.begin() + 1, parts.end());

    const auto est = estimator::estimate(password, inputs);
    if (est.score > 4) fuzz::fail("score above 4");
    if (std::isnan(est.guesses) || est.guesses < 1) fuzz::fail("guess count below 1 or NaN");
    if (est.score != estimator::score_from_guesses(est.guesses)) fuzz::fail("score does not follow the guesses");
    const std::size_t n = estimator::count_code_points(password);
    std::size_t pos = 0;
    for (const auto& item : est.sequence) {
        if (item.begin < pos || item.end <= item.begin || item.end > n)
            fuzz::fail("match sequence out of order or range");
        pos = item.end;
    }
    if (est.feedback)
        for (const auto& s : est.feedback->suggestions)
            if (s.code.empty() || s.text.empty()) fuzz::fail("empty suggestion");

    const auto a = password_policy::assess_password_with_context(password, inputs);
    if (a.score != est.score) fuzz::fail("assessment score differs from the estimate");
    if (a.warning.has_value() != a.warning_code.has_value()) fuzz::fail("warning without its code or the reverse");
    if (a.suggestions.size() != a.suggestion_codes.size()) fuzz::fail("suggestions and codes differ in number");
    if (a.meets_length != (n >= password_policy::MIN_PASSWORD_LENGTH)) fuzz::fail("meets_length wrong");
    if (a.meets_score != (a.score >= password_policy::MIN_PASSWORD_SCORE)) fuzz::fail("meets_score wrong");
    if (a.label != password_policy::label_for_score(a.score)) fuzz::fail("label does not match the score");
    return 0;
}
