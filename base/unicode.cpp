/*
 * Converts between UTF-8, code points and UTF-16, and answers case and white-space questions from
 * tables. The loops over UTF-8 take one character at a time from decodeUtf8 and step on by the
 * length it reports, which is at least 1 even for a bad byte, so they end on any input. Text is
 * rebuilt through appendUtf8 or appendUtf16.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode_tables.h"

namespace base {
namespace {

constexpr char32_t maxCodePoint = 0x10FFFF;

// The length of 1 makes the caller try the very next byte as a new lead: a cut-off E2 82 therefore
// yields two replacement characters, not one.
Decoded invalid() { return {replacementCharacter, 1, false}; }

// True when the byte at `pos + offset` exists and lies within [low, high].
bool continuationAt(std::string_view text, std::size_t pos, std::size_t offset, unsigned char low = 0x80,
                    unsigned char high = 0xBF) {
    if (pos + offset >= text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[pos + offset]);
    return byte >= low && byte <= high;
}

// Checks nothing, so the caller must have tested all `length` bytes. E2 82 AC with mask 0x0F gives
// 0x2, then 0x82, then 0x20AC.
char32_t payload(std::string_view text, std::size_t pos, std::size_t length, unsigned char leadMask) {
    char32_t codePoint = static_cast<unsigned char>(text[pos]) & leadMask;
    for (std::size_t i = 1; i < length; ++i) {
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    return codePoint;
}

// What a lead byte of a multi-byte sequence admits: its length, its payload bits, and the range of
// the second byte, which is where overlong forms, surrogates and code points above U+10FFFF are
// ruled out (C0, C1 and F5..FF start nothing).
struct LeadForm {
    std::size_t length;
    unsigned char leadMask;
    unsigned char secondLow;
    unsigned char secondHigh;
};

std::optional<LeadForm> leadForm(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return LeadForm{2, 0x1F, 0x80, 0xBF};
    // A second byte below A0 would encode a value under 0x800, which has a shorter form.
    if (lead == 0xE0) return LeadForm{3, 0x0F, 0xA0, 0xBF};
    // Must stand before the E1..EF test, which also covers ED and would admit ED A0 80, the
    // surrogate U+D800.
    if (lead == 0xED) return LeadForm{3, 0x0F, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return LeadForm{3, 0x0F, 0x80, 0xBF};
    if (lead == 0xF0) return LeadForm{4, 0x07, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return LeadForm{4, 0x07, 0x80, 0xBF};
    // F4 90 80 80 would be 0x110000, one past the last code point, hence the upper bound 8F.
    if (lead == 0xF4) return LeadForm{4, 0x07, 0x80, 0x8F};
    return std::nullopt;
}

// The three-byte form of a surrogate code point (ED A0..BF 80..BF), which decodeUtf8 refuses but
// which names from the system use to carry an unpaired surrogate.
bool isEncodedSurrogate(std::string_view text, std::size_t pos) {
    return static_cast<unsigned char>(text[pos]) == 0xED && continuationAt(text, pos, 1, 0xA0, 0xBF) &&
           continuationAt(text, pos, 2);
}

char32_t mapThrough(const unicode_tables::CaseTable& table, char32_t codePoint) {
    using unicode_tables::blockShift;
    using unicode_tables::blockSize;
    // Comes first because it bounds the read of `index`.
    if (codePoint >= table.limit) return codePoint;
    const std::uint8_t block = table.index[codePoint >> blockShift];
    const std::uint8_t delta = table.blocks[block * blockSize + codePoint % blockSize];
    // The sum is signed because a mapping can go downwards: U+2126 lowers to U+03C9, a delta of
    // -7517.
    return static_cast<char32_t>(static_cast<std::int32_t>(codePoint) + table.deltas[delta]);
}

std::size_t endOfAscii(std::string_view text, std::size_t pos) {
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    // Leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, which splits into 0x3D and 0x200
    // and gives D83D DE00.
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

}  // namespace

Decoded decodeUtf8(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    const std::optional<LeadForm> form = leadForm(lead);
    if (!form || !continuationAt(text, pos, 1, form->secondLow, form->secondHigh)) return invalid();
    // Starts at 2 because the second byte has already passed its narrower range above.
    for (std::size_t i = 2; i < form->length; ++i) {
        if (!continuationAt(text, pos, i)) return invalid();
    }
    return {payload(text, pos, form->length, form->leadMask), form->length, true};
}

void appendUtf8(std::string& out, char32_t codePoint) {
    // Nothing above U+10FFFF has a UTF-8 form; it is written as the replacement character.
    if (codePoint > maxCodePoint) codePoint = replacementCharacter;
    // The branches pick the shortest form, for up to 7, 11, 16 and 21 bits: U+00E9 takes the
    // second and becomes C3 A9.
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string sanitizeUtf8(std::string_view text) {
    std::string out;
    // Only a first guess, since each bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeUtf8(text, pos);
        if (d.valid) {
            out.append(text.substr(pos, d.length));
        } else {
            appendUtf8(out, replacementCharacter);
        }
        pos += d.length;
    }
    return out;
}

char32_t simpleLower(char32_t codePoint) { return mapThrough(unicode_tables::lowerTable, codePoint); }

// Path keys are mostly ASCII, so ASCII bytes skip the decoding, and characters that have no
// lower-case form are copied as they stand.
std::string toLower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t asciiEnd = endOfAscii(text, pos);
        if (asciiEnd > pos) {
            const std::size_t at = out.size();
            out.resize(at + (asciiEnd - pos));
            std::transform(text.begin() + pos, text.begin() + asciiEnd, out.begin() + at, asciiLower);
            pos = asciiEnd;
            // Back to the loop test, because the ASCII run may have ended the text and decodeUtf8
            // needs a byte at `pos`.
            continue;
        }
        const Decoded d = decodeUtf8(text, pos);
        const char32_t lower = d.valid ? simpleLower(d.codePoint) : replacementCharacter;
        if (d.valid && lower == d.codePoint) {
            out.append(text.substr(pos, d.length));
        } else {
            // The mapped form can differ in length, as when U+212A (three bytes) becomes "k", so
            // offsets into the input do not hold for the result.
            appendUtf8(out, lower);
        }
        pos += d.length;
    }
    return out;
}

// Folding joins characters that lowering keeps apart: final sigma U+03C2 folds to U+03C3 but is
// its own lower case.
char32_t simpleFold(char32_t codePoint) { return mapThrough(unicode_tables::foldTable, codePoint); }

bool isWhiteSpace(char32_t codePoint) {
    if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0D);
    const auto* begin = unicode_tables::whiteSpaceRanges;
    const auto* end = begin + unicode_tables::whiteSpaceRangesCount;
    // Finds the first range that starts after the code point, so only the one before it can
    // contain it. U+2005 lands behind 2000..200A and matches; U+200B finds the same range but
    // exceeds its last. When `after` is `begin` there is no earlier range to read.
    const auto* after =
        std::upper_bound(begin, end, codePoint,
                         [](char32_t c, const unicode_tables::CodeRange& range) { return c < range.first; });
    return after != begin && codePoint <= after[-1].last;
}

std::optional<std::u16string> toUtf16(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::u16string out;
    // Enough for any input: no character takes more UTF-16 units than it had bytes.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeUtf8(text, pos);
        if (d.valid) {
            appendUtf16(out, d.codePoint);
            pos += d.length;
        } else if (isEncodedSurrogate(text, pos)) {
            out.push_back(static_cast<char16_t>(payload(text, pos, 3, 0x0F)));
            pos += 3;
        } else {
            out.push_back(static_cast<char16_t>(replacementCharacter));
            pos += 1;
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        // The bound on i + 1 is tested before the next unit is read, so a high surrogate at the
        // end counts as unpaired.
        const bool pairs = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                           text[i + 1] <= 0xDFFF;
        if (pairs) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of `i` then
            // passes the low half, which would otherwise be written again as a lone surrogate.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            // A lone surrogate goes out in its three-byte form, which toUtf16 turns back into it.
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace base
