/*
 * Computes the Jaro similarity of two texts, which the parser uses to suggest a long option close
 * to an unknown one. Both texts are compared as code points rather than bytes.
 */
#include "cli/jaro.hpp"

#include <algorithm>
#include <vector>

#include "cli/utf8.hpp"

namespace flashnode::cli {

double jaro_similarity(std::string_view a, std::string_view b) {
    const std::vector<char32_t> s = code_points(a);
    const std::vector<char32_t> t = code_points(b);
    if (s.empty() && t.empty())
        return 1.0;
    if (s.empty() || t.empty())
        return 0.0;

    // Characters match when equal and no farther apart than half the longer text, less one.
    const std::size_t longer = std::max(s.size(), t.size());
    // For the longer length 6, the window is 2; for lengths 1 to 3 it is 0, so characters match
    // only in the same position.
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;

    std::vector<bool> s_matched(s.size(), false);
    std::vector<bool> t_matched(t.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::size_t from = i > window ? i - window : 0;
        const std::size_t to = std::min(t.size(), i + window + 1);
        for (std::size_t j = from; j < to; ++j) {
            // Greedy: each character of s takes the first unused equal character of t inside its
            // window.
            if (!t_matched[j] && s[i] == t[j]) {
                s_matched[i] = true;
                t_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0)
        return 0.0;

    // Matched characters out of order, counted in pairs.
    std::size_t out_of_order = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!s_matched[i])
            continue;
        // This cannot run past t, because t has exactly as many matched characters as s.
        while (!t_matched[j])
            ++j;
        if (s[i] != t[j])
            ++out_of_order;
        ++j;
    }

    const double m = static_cast<double>(matches);
    const double transpositions = static_cast<double>(out_of_order) / 2.0;
    // "MARTHA" against "MARHTA": 6 matches, with T and H out of order, which counts 2 and gives 1
    // transposition, so (6/6 + 6/6 + 5/6) / 3 ≈ 0.944.
    return (m / static_cast<double>(s.size()) + m / static_cast<double>(t.size()) +
            (m - transpositions) / m) /
           3.0;
}

}  // namespace flashnode::cli
