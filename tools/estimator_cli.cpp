// Reads one password per line on stdin and prints, per line, tab-separated:
// score, log10 of the guesses, warning code ("-" for none), suggestion codes
// (comma-separated) and the match sequence. Arguments are user inputs (context
// words). Used by tools/compare_estimator.py; built as <build>/core/estimator_cli.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "estimator/estimator.h"
#include "process_guard.h"

int main(int argc, char** argv) {
    process_guard::arm();  // it reads real passwords
    const std::vector<std::string_view> context(argv + 1, argv + argc);
    std::string line;
    while (std::getline(std::cin, line)) {
        const estimator::Estimate e = estimator::estimate(line, context);
        std::string warning = "-";
        std::string suggestions;
        if (e.feedback) {
            if (e.feedback->warning) warning = std::string(e.feedback->warning->code);
            for (const auto& s : e.feedback->suggestions) {
                if (!suggestions.empty()) suggestions += ',';
                suggestions += s.code;
            }
        }
        std::string sequence;
        for (const auto& item : e.sequence) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%zu-%zu", item.begin, item.end);
            if (!sequence.empty()) sequence += ' ';
            sequence += std::string(estimator::pattern_name(item.pattern)) + ':' + buf;
            if (!item.detail.empty()) sequence += ':' + std::string(item.detail);
            if (item.reversed) sequence += ":rev";
            if (item.l33t) sequence += ":l33t";
        }
        std::printf("%u\t%.4f\t%s\t%s\t%s\n", e.score, e.guesses_log10, warning.c_str(), suggestions.c_str(),
                    sequence.c_str());
    }
    return 0;
}
