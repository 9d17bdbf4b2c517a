#pragma once

// One line per headline figure, for scripts/bench's table: when MURMELO_BENCH_FIGURES names a file, each
// figure is appended to it as tab-separated fields. The benchmark's own printout stays as it is; this is only
// the part a reader compares across runs.
//
//   figure  value  unit  reference  reference value  target  verdict
//
// The reference is what the figure is judged against, measured in the same run (empty when the target is an
// absolute bound); the verdict is "met", "missed" or empty when there is no target.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    std::string reference = {};
    double referenceValue = 0;
    std::string target = {};
    // Empty: no target; otherwise whether the target is met.
    std::string verdict = {};
};

inline std::string verdict(bool met) {
    return met ? "met" : "missed";
}

inline void record(const Figure& figure) {
    const char* path = std::getenv("MURMELO_BENCH_FIGURES");
    if (!path || !*path)
        return;
    std::FILE* file = std::fopen(path, "a");
    if (!file) {
        std::perror(path);
        return;
    }
    auto clean = [](std::string text) {
        for (char& c : text)
            if (c == '\t' || c == '\n')
                c = ' ';
        return text;
    };
    std::fprintf(file, "%s\t%.6g\t%s\t%s\t%.6g\t%s\t%s\n", clean(figure.name).c_str(), figure.value,
                 clean(figure.unit).c_str(), clean(figure.reference).c_str(), figure.referenceValue,
                 clean(figure.target).c_str(), clean(figure.verdict).c_str());
    std::fclose(file);
}

} // namespace bench
