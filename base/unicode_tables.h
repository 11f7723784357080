#pragma once
// The Unicode tables that base/gen_unicode_tables.py writes into base/unicode_tables.cpp; only
// base/unicode.cpp reads them.
#include <cstddef>
#include <cstdint>

namespace base::unicode_tables {

inline constexpr unsigned blockShift = 7;
inline constexpr char32_t blockSize = char32_t{1} << blockShift;

// A case mapping as a two-level table of deltas: a code point c below `limit` maps to
// c + deltas[blocks[index[c >> blockShift] * blockSize + c % blockSize]], every other code point to
// itself. Blocks that are alike are stored once, so the whole table takes a few kilobytes and a
// lookup is three loads.
struct CaseTable {
    char32_t limit;
    const std::uint8_t* index;
    const std::uint8_t* blocks;
    const std::int32_t* deltas;
};

// Sorted, disjoint, merged ranges of code points.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// Simple lower-case mapping (UnicodeData.txt field 13).
extern const CaseTable lowerTable;
// Simple case folding (CaseFolding.txt statuses C and S).
extern const CaseTable foldTable;
// The White_Space property (PropList.txt).
extern const CodeRange whiteSpaceRanges[];
extern const std::size_t whiteSpaceRangesCount;

}  // namespace base::unicode_tables
