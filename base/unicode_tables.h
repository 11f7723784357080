#pragma once
// The Unicode tables that base/gen_unicode_tables.py writes into base/unicode_tables.cpp; only
// base/unicode.cpp reads them.
#include <cstddef>
#include <cstdint>

namespace base::unicode_tables {

// The code points first, first + stride, ... up to last map to themselves plus delta. Runs are
// sorted and their spans disjoint, and no mapped code point lies in another run's span, so a
// code point maps only through the last run that starts at or before it.
struct CaseRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint32_t stride;  // 1, or 2 for the alternating capital and small letters
};

// Sorted, disjoint, merged ranges of code points.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// Simple lower-case mapping (UnicodeData.txt field 13).
extern const CaseRun lowerRuns[];
extern const std::size_t lowerRunsCount;
// Simple case folding (CaseFolding.txt statuses C and S).
extern const CaseRun foldRuns[];
extern const std::size_t foldRunsCount;
// The White_Space property (PropList.txt).
extern const CodeRange whiteSpaceRanges[];
extern const std::size_t whiteSpaceRangesCount;

}  // namespace base::unicode_tables
