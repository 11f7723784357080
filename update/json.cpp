/*
 * Decodes one JSON release record in a single forward pass, straight into the release structure.
 * document() starts the pass, object() and array() walk the containers and hand each value to a
 * callback, and the callbacks choose between the typed readers for known members and skipValue for
 * the rest. They share the cursor pos_, which moves over the text as it is accepted, and the
 * buffer name_, which holds the latest decoded member name. A false return climbs straight back to
 * document(), which turns the first recorded problem into the error.
 */
#include "update/json.h"

#include <cstdint>
#include <string>

#include "base/codec.h"
#include "base/unicode.h"

namespace update::json {

namespace {

// One pass over the bytes; every read function returns false after recording the first failure,
// so that the hot path carries no error values.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Space is skipped on both sides of the value, so the cursor must then stand exactly at the
    // end; for null x it stops at the x and the decoding fails. The half-filled release is dropped
    // on failure, so the readers may leave fields partly written.
    base::Result<release> document() {
        release out;
        skipSpace();
        if (!readRelease(out)) return failure();
        skipSpace();
        if (pos_ != text_.size()) {
            fail("text after the value");
            return failure();
        }
        return out;
    }

private:
    // A view of the caller's bytes, which must outlive the reader. pos_ stays at or below its
    // size; literal() relies on that, because substr throws for a start past the end.
    std::string_view text_;
    std::size_t pos_ = 0;
    const char* problem_ = nullptr;
    std::size_t problemAt_ = 0;
    // A nested object overwrites this buffer, so a member callback must finish its nameIs tests
    // before it reads the value.
    std::string name_;  // the current member name, reused

    // Needs an earlier fail(): problem_ is null until then, and a std::string cannot be built from
    // a null pointer.
    std::unexpected<base::Error> failure() const {
        return base::fail("json: " + std::string(problem_) + " at offset " + std::to_string(problemAt_));
    }

    // Keeps the first problem with its offset and ignores later ones. The pointer is stored, not
    // the text, so callers pass string literals.
    bool fail(const char* what) {
        if (problem_ == nullptr) {
            problem_ = what;
            problemAt_ = pos_;
        }
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    void skipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool expect(char c) {
        if (peek() != c || atEnd()) return fail("unexpected character");
        ++pos_;
        return true;
    }

    // What follows the word is not looked at: nullx passes here, and the x then fails in the
    // caller, which wants a comma, a closing bracket or the end.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return fail("bad literal");
        pos_ += word.size();
        return true;
    }

    // Reads an object member by member: `member(depth)` reads the value of the member whose
    // decoded name is in name_. The opening brace is at pos_.
    template <class Member>
    bool object(int depth, Member&& member) {
        // The outermost object has depth 1, so 1000 nested containers pass and the next one fails.
        // The recursion of skipValue goes through this test or the one in array(), which is what
        // bounds it.
        if (depth > maxDepth) return fail("nesting too deep");
        ++pos_;
        skipSpace();
        if (peek() == '}' && !atEnd()) {
            ++pos_;
            return true;
        }
        for (;;) {
            if (peek() != '"' || atEnd()) return fail("member name expected");
            ++pos_;
            if (!decodeString(name_)) return false;
            skipSpace();
            if (!expect(':')) return false;
            skipSpace();
            if (!member(depth + 1)) return false;
            skipSpace();
            if (atEnd()) return fail("unterminated object");
            char c = text_[pos_++];
            if (c == '}') return true;
            if (c != ',') return fail("',' or '}' expected");
            skipSpace();
        }
    }

    // Reads an array element by element: `element(depth)` reads one value at pos_.
    template <class Element>
    bool array(int depth, Element&& element) {
        if (depth > maxDepth) return fail("nesting too deep");
        ++pos_;
        skipSpace();
        if (peek() == ']' && !atEnd()) {
            ++pos_;
            return true;
        }
        for (;;) {
            if (!element(depth + 1)) return false;
            skipSpace();
            if (atEnd()) return fail("unterminated array");
            char c = text_[pos_++];
            if (c == ']') return true;
            if (c != ',') return fail("',' or ']' expected");
            skipSpace();
        }
    }

    // True when name_ equals `field` (ASCII, written in small letters) under simple case
    // folding, which also lets U+017F match 's' and U+212A match 'k'.
    bool nameIs(std::string_view field) const {
        // i counts bytes of name_ while the loop counts characters of field, so the two may drift
        // apart. For the name U+017F followed by "ize", the first character takes two bytes and
        // folds to 's', and i ends at 5 after four characters of "size". The final comparison
        // refuses longer names such as "sizes".
        std::size_t i = 0;
        for (char expected : field) {
            if (i >= name_.size()) return false;
            auto byte = static_cast<unsigned char>(name_[i]);
            char32_t folded;
            if (byte < 0x80) {
                folded = (byte >= 'A' && byte <= 'Z') ? byte + ('a' - 'A') : byte;
                ++i;
            } else {
                base::Decoded d = base::decodeUtf8(name_, i);
                folded = base::simpleFold(d.codePoint);
                i += d.length;
            }
            if (folded != static_cast<char32_t>(expected)) return false;
        }
        return i == name_.size();
    }

    bool readRelease(release& out) {
        if (peek() == 'n') {
            out = release{};
            return literal("null");
        }
        if (peek() != '{' || atEnd()) return wrongType();
        // The release object is depth 1, so Files is read at depth 2, its entries at 3 and their
        // member values at 4.
        return object(1, [&](int depth) {
            if (nameIs("product")) return readText(out.Product);
            if (nameIs("build")) return readInteger(out.Build);
            if (nameIs("protocol")) return readInteger(out.Protocol);
            if (nameIs("minimumlauncher")) return readInteger(out.MinimumLauncher);
            if (nameIs("files")) return readFiles(out.Files, depth);
            return skipValue(depth);
        });
    }

    bool readFiles(std::vector<entry>& files, int depth) {
        files.clear();
        if (peek() == 'n') return literal("null");
        if (peek() != '[' || atEnd()) return wrongType();
        return array(depth, [&](int elementDepth) {
            // The entry is added before its value is read, so a null element still counts as one
            // entry, with its initial values. The reference from back() stays valid during
            // readEntry, since the list grows only between elements.
            files.emplace_back();
            if (peek() == 'n') return literal("null");
            if (peek() != '{' || atEnd()) return wrongType();
            return readEntry(files.back(), elementDepth);
        });
    }

    bool readEntry(entry& out, int depth) {
        return object(depth, [&](int valueDepth) {
            if (nameIs("path")) return readText(out.Path);
            if (nameIs("sha256")) return readText(out.SHA256);
            if (nameIs("size")) return readInteger(out.Size);
            // Read only when it is a string: a record of any other value passes as before.
            if (nameIs("chunks")) {
                // Cleared first so that a later value that is no string removes an earlier one: a
                // text followed by a repeated member holding 7 ends up empty.
                out.Chunks.clear();
                if (peek() == '"' && !atEnd()) return readText(out.Chunks);
                return skipValue(valueDepth);
            }
            return skipValue(valueDepth);
        });
    }

    // Whatever valid JSON a value holds; it is only checked, not kept.
    bool wrongType() {
        fail("value of the wrong type");
        return false;
    }

    bool readText(std::string& field) {
        if (peek() == 'n') {
            field.clear();
            return literal("null");
        }
        if (peek() != '"' || atEnd()) return wrongType();
        ++pos_;
        return decodeString(field);
    }

    bool readInteger(std::int64_t& field) {
        if (peek() == 'n') {
            field = 0;
            return literal("null");
        }
        if (peek() != '-' && (peek() < '0' || peek() > '9')) return wrongType();
        Number n;
        if (!scanNumber(n)) return false;
        // 1.0 and 1e2 are refused although their values are whole, because a fraction or an
        // exponent clears integral.
        if (!n.integral) return fail("number is not an integer");
        if (n.overflow) return fail("integer out of range");
        if (n.negative) {
            // The negative range reaches one further than the positive one: 9223372036854775808 is
            // accepted with a minus sign and refused without.
            if (n.magnitude > std::uint64_t{1} << 63) return fail("integer out of range");
            // For -5 the magnitude is 5 and ~5 + 1 is 2^64 - 5, which converts to -5. Working
            // unsigned avoids the signed overflow that negating the lowest value would cause.
            field = static_cast<std::int64_t>(~n.magnitude + 1);  // two's complement of the magnitude
        } else {
            if (n.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return fail("integer out of range");
            field = static_cast<std::int64_t>(n.magnitude);
        }
        return true;
    }

    struct Number {
        bool negative = false;
        bool integral = true;
        bool overflow = false;
        std::uint64_t magnitude = 0;
    };

    bool digit() const { return !atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    // The JSON number grammar; the integer part's value is kept while it fits 64 bits.
    bool scanNumber(Number& n) {
        if (peek() == '-' && !atEnd()) {
            n.negative = true;
            ++pos_;
        }
        if (!digit()) return fail("digit expected");
        // A leading zero must stand alone. In 01 the scan stops after the 0, and the caller then
        // fails on the 1.
        if (text_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) {
                auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
                // Tested before multiplying, because the unsigned product would wrap silently.
                // With magnitude 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and
                // passes, while 6 lowers the bound to 1844674407370955160 and sets the flag. The
                // scan goes on after that, so the grammar is still checked to the end, but
                // magnitude is then meaningless.
                if (n.magnitude > (UINT64_MAX - d) / 10) n.overflow = true;
                n.magnitude = n.magnitude * 10 + d;
                ++pos_;
            }
        }
        if (peek() == '.' && !atEnd()) {
            n.integral = false;
            ++pos_;
            if (!digit()) return fail("digit expected");
            while (digit()) ++pos_;
        }
        if ((peek() == 'e' || peek() == 'E') && !atEnd()) {
            n.integral = false;
            ++pos_;
            if ((peek() == '+' || peek() == '-') && !atEnd()) ++pos_;
            if (!digit()) return fail("digit expected");
            while (digit()) ++pos_;
        }
        return true;
    }

    bool skipValue(int depth) {
        if (atEnd()) return fail("value expected");
        switch (text_[pos_]) {
            case '{':
                return object(depth, [&](int inner) { return skipValue(inner); });
            case '[':
                return array(depth, [&](int inner) { return skipValue(inner); });
            case '"':
                ++pos_;
                return skipString();
            case 'n':
                return literal("null");
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            default: {
                // The value is thrown away, so an overflow or a fraction is no failure here; only
                // the grammar counts.
                Number ignored;
                return scanNumber(ignored);
            }
        }
    }

    // The four hexadecimal digits at `at`, or -1.
    long hex4(std::size_t at) const {
        if (at + 4 > text_.size()) return -1;
        long value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            int h = base::hexValue(text_[i]);
            if (h < 0) return -1;
            value = value * 16 + h;
        }
        return value;
    }

    static bool plain(unsigned char byte) {
        return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    }

    // The rest of a string whose opening quote has been read, decoded into `out`.
    bool decodeString(std::string& out) {
        out.clear();
        for (;;) {
            std::size_t start = pos_;
            while (pos_ < text_.size() && plain(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            out.append(text_.data() + start, pos_ - start);
            if (atEnd()) return fail("unterminated string");
            auto byte = static_cast<unsigned char>(text_[pos_]);
            if (byte == '"') {
                ++pos_;
                return true;
            }
            if (byte == '\\') {
                if (!decodeEscape(out)) return false;
            } else if (byte < 0x20) {
                return fail("control character in string");
            } else {
                base::Decoded d = base::decodeUtf8(text_, pos_);
                if (d.valid) {
                    out.append(text_.data() + pos_, d.length);
                } else {
                    base::appendUtf8(out, base::replacementCharacter);
                }
                // Valid or not, the cursor moves by the length the decoder gives, so one
                // replacement character stands for exactly that many bytes.
                pos_ += d.length;
            }
        }
    }

    // One escape at pos_ (the backslash). An unpaired surrogate becomes U+FFFD, and an escape
    // after a high surrogate that is not its low half is left for the next round.
    bool decodeEscape(std::string& out) {
        ++pos_;
        if (atEnd()) return fail("unterminated string");
        char c = text_[pos_++];
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                // Steps back so that the reported offset is that of the bad character, not of the
                // one after it.
                --pos_;
                return fail("bad escape");
        }
        long unit = hex4(pos_);
        if (unit < 0) return fail("bad \\u escape");
        pos_ += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low =
                (peek() == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == 'u') ? hex4(pos_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                base::appendUtf8(out,
                                 static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            } else {
                base::appendUtf8(out, base::replacementCharacter);
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            base::appendUtf8(out, base::replacementCharacter);
        } else {
            base::appendUtf8(out, static_cast<char32_t>(unit));
        }
        return true;
    }

    // A string that is only checked: escapes well-formed, no raw control character. Bad UTF-8
    // would only become U+FFFD, so it is no failure here either.
    bool skipString() {
        for (;;) {
            while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x20 &&
                   text_[pos_] != '"' && text_[pos_] != '\\') {
                ++pos_;
            }
            if (atEnd()) return fail("unterminated string");
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return fail("control character in string");
            ++pos_;
            if (atEnd()) return fail("unterminated string");
            c = text_[pos_++];
            if (c == 'u') {
                if (hex4(pos_) < 0) return fail("bad \\u escape");
                pos_ += 4;
            } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' &&
                       c != 't') {
                --pos_;
                return fail("bad escape");
            }
        }
    }
};

}  // namespace

// The reader and its view live only for this call; the release holds its texts as strings of its
// own, so body may go away afterwards.
base::Result<release> decodeRelease(std::string_view body) { return Reader(body).document(); }

}  // namespace update::json
