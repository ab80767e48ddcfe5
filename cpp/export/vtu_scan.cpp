// What VTK's XML unstructured-grid reader would do with a file, worked out before it reads the data.
//
// The reader trusts its input: it allocates arrays by the counts the file states (points, cells,
// components, the last cell offset, the blocks of a compression header) and a failed allocation
// throws through the interpreter; it writes the strings of a string array past its end when the
// data holds more of them than the array has values, walks polyhedron face lists by the counts
// they hold, and reads offsets that a truncated block never filled. The element tree comes from
// the reader's own parser; this scan reads the data blocks as the reader's streams would (base64
// or raw, with its compression headers) far enough to know the largest allocation and to refuse
// what it cannot read safely.
#include "export/vtu_scan.h"
#include "kernels/cell_checks.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <utility>
#include <vector>

namespace vorlan::vtu_scan {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }

std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > saturated / b ? saturated : a * b;
}

// Thrown inside the scan for a file that must not reach the reader; caught by `scan`.
struct Damage {
    std::string reason;
};

// Character classes of the C locale, which VTK's streams use, whatever locale the process has.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_c_space(char c) { return is_space(c) || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- attribute values, read as VTK reads them (an istream of the C locale) -------------------

// `istream >> long long`: white space, a sign, decimal digits; anything after them is ignored.
// Empty when there are no digits or the value overflows, where the stream fails.
std::optional<std::int64_t> integer_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    std::uint64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::uint64_t(1) << 63) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == digits) return std::nullopt;
    if (negative) {
        if (value > (std::uint64_t(1) << 63)) return std::nullopt;
        return static_cast<std::int64_t>(0 - value);
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> integer_attribute(const Element &element, std::string_view key) {
    const std::string *value = element.attribute(key);
    return value ? integer_prefix(*value) : std::nullopt;
}

// A count the reader takes from an attribute; a negative one is refused, since the reader
// passes it on to VTK's allocations as it stands.
std::optional<std::uint64_t> count_attribute(const Element &element, std::string_view key) {
    const auto value = integer_attribute(element, key);
    if (!value) return std::nullopt;
    if (*value < 0)
        throw Damage{"its " + element.name + " states " + std::to_string(*value) + " as " + std::string(key)};
    return static_cast<std::uint64_t>(*value);
}

std::string array_name(const Element &array) {
    const std::string *name = array.attribute("Name");
    return name ? "\"" + *name + "\"" : "without a name";
}

// The components an array gets: 1 when the attribute is missing or holds no number. VTK reads
// it into an int and loops over that many component names even when the number overflowed, and
// sizes per-component tables by it as it stands; so a number below 1, beyond an int or beyond
// what any array needs is refused.
std::uint64_t components_of(const Element &array) {
    constexpr std::int64_t most = std::int64_t(1) << 20;
    const std::string *text = array.attribute("NumberOfComponents");
    if (!text) return 1;
    std::size_t at = 0;
    while (at < text->size() && is_c_space((*text)[at])) ++at;
    // White space alone leaves the reader's count undefined (it loops over it for minutes).
    if (at == text->size()) throw Damage{"its data array " + array_name(array) + " states no number of components"};
    if (at < text->size() && ((*text)[at] == '+' || (*text)[at] == '-')) ++at;
    if (at >= text->size() || !is_digit((*text)[at])) return 1;
    const auto components = integer_prefix(*text);
    if (!components || *components < 1 || *components > most)
        throw Damage{"its data array " + array_name(array) + " states " + *text + " components"};
    return static_cast<std::uint64_t>(*components);
}

enum class Kind { signed_integer, unsigned_integer, real, other };

struct WordType {
    std::size_t size = 8;
    Kind kind = Kind::other;
};

// The word type that the "type" attribute names; what VTK does not know takes 8 bytes here, and
// a string the size of a std::string.
WordType word_type(const Element &array) {
    const std::string *type = array.attribute("type");
    if (!type) return {};
    static const std::pair<std::string_view, WordType> types[] = {
        {"Int8", {1, Kind::signed_integer}},   {"UInt8", {1, Kind::unsigned_integer}},
        {"Int16", {2, Kind::signed_integer}},  {"UInt16", {2, Kind::unsigned_integer}},
        {"Int32", {4, Kind::signed_integer}},  {"UInt32", {4, Kind::unsigned_integer}},
        {"Int64", {8, Kind::signed_integer}},  {"UInt64", {8, Kind::unsigned_integer}},
        {"Float32", {4, Kind::real}},          {"Float64", {8, Kind::real}},
        {"String", {sizeof(std::string), Kind::other}}, {"Bit", {1, Kind::other}},
    };
    for (const auto &[name, word] : types)
        if (*type == name) return word;
    return {};
}

// Whether the reader knows the "type" attribute's word type (it makes no array of any other).
bool known_type(const Element &array) {
    const std::string *type = array.attribute("type");
    return type && (word_type(array).kind != Kind::other || *type == "String" || *type == "Bit");
}

// --- the data streams ------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 256> base64_table = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xFF);
    for (int i = 0; i < 26; ++i) {
        table[static_cast<std::size_t>('A' + i)] = static_cast<std::uint8_t>(i);
        table[static_cast<std::size_t>('a' + i)] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) table[static_cast<std::size_t>('0' + i)] = static_cast<std::uint8_t>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    table['='] = 0;  // VTK decodes the padding as 0
    return table;
}();

// A data block as VTK's input streams see it: raw bytes, or base64 text decoded four characters
// at a time, from a position in the file. `read` is the stream's Seek followed by one Read: a
// group cut short by padding ends the read, except the group that a Seek into it decodes in
// part, which VTK takes as it comes (so an array whose header was encoded on its own reads on
// past the header's padding).
struct Stream {
    std::string_view file;
    std::size_t start = 0;
    bool base64 = false;

    // The bytes of the group at `at` and how many it holds (0 for an invalid or short group).
    std::size_t group(std::size_t at, char (&bytes)[3]) const {
        if (at > file.size() || file.size() - at < 4) return 0;
        std::uint8_t d[4];
        for (int k = 0; k < 4; ++k) d[k] = base64_table[static_cast<unsigned char>(file[at + static_cast<std::size_t>(k)])];
        if (d[0] == 0xFF || d[1] == 0xFF || d[2] == 0xFF || d[3] == 0xFF) return 0;
        bytes[0] = static_cast<char>((d[0] << 2) | (d[1] >> 4));
        bytes[1] = static_cast<char>(((d[1] << 4) & 0xF0) | (d[2] >> 2));
        bytes[2] = static_cast<char>(((d[2] << 6) & 0xC0) | d[3]);
        return file[at + 2] == '=' ? 1 : file[at + 3] == '=' ? 2 : 3;
    }

    // Walks the bytes a Seek(offset) and Read(limit) give, handing each run to `take`; returns
    // how many there were.
    template <class Take>
    std::uint64_t walk(std::uint64_t offset, std::uint64_t limit, Take &&take) const {
        if (limit == 0) return 0;
        const std::size_t left = file.size() - std::min(start, file.size());
        if (!base64) {
            if (offset >= left) return 0;
            const std::uint64_t n = std::min<std::uint64_t>(limit, left - offset);
            take(file.data() + start + offset, static_cast<std::size_t>(n));
            return n;
        }
        const std::uint64_t quad = offset / 3;
        if (quad >= left / 4) return 0;
        std::size_t at = start + static_cast<std::size_t>(quad) * 4;
        const auto skip = static_cast<std::size_t>(offset % 3);
        std::uint64_t held = 0;
        char bytes[3];
        if (skip > 0) {
            const std::size_t decoded = group(at, bytes);
            if (decoded < skip) return 0;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(decoded - skip, limit));
            take(bytes + skip, n);
            held += n;
            at += 4;
        }
        // Whole groups in one run where the text is plain base64.
        while (held < limit) {
            const std::size_t decoded = group(at, bytes);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(decoded, limit - held));
            if (n > 0) take(bytes, n);
            held += n;
            at += 4;
            if (decoded < 3) break;
        }
        return held;
    }

    // Up to `length` bytes from `offset` on; fewer where the stream ends.
    std::string read(std::uint64_t offset, std::size_t length) const {
        std::string out;
        walk(offset, length, [&](const char *data, std::size_t n) { out.append(data, n); });
        return out;
    }

    // How many bytes the stream holds from `offset` on, counting no further than `limit`.
    std::uint64_t held_from(std::uint64_t offset, std::uint64_t limit) const {
        // Long runs are counted by the text's length alone: what does not decode is reported by
        // the reader as a short read, and the count only bounds the tables it allocates.
        constexpr std::uint64_t exactly = 1 << 16;
        if (!base64 || limit <= exactly) return walk(offset, limit, [](const char *, std::size_t) {});
        const std::size_t left = file.size() - std::min(start, file.size());
        const std::uint64_t available = left / 4 * 3;
        return offset >= available ? 0 : std::min(limit, available - offset);
    }

    // Where a new stream starts after `length` bytes of this one were read from its start.
    std::size_t position_after(std::uint64_t length) const {
        const std::uint64_t advance = base64 ? (length + 2) / 3 * 4 : length;
        const std::size_t left = file.size() - std::min(start, file.size());
        return advance > left ? file.size() : start + static_cast<std::size_t>(advance);
    }
};

struct Format {
    bool big_endian = false;
    std::size_t header_size = 4;  // UInt32 headers unless the file says UInt64
    std::optional<Compressor> compressor;
};

std::uint64_t unsigned_word(std::string_view bytes, bool big_endian) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const auto byte = static_cast<unsigned char>(bytes[big_endian ? k : bytes.size() - 1 - k]);
        value = (value << 8) | byte;
    }
    return value;
}

// A real word's value.
double real_of_bits(std::uint64_t bits, std::size_t size) {
    if (size == 4) {
        float single;
        const auto bits32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&single, &bits32, 4);
        return single;
    }
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// A signed integer word's value, its sign bit extended.
std::int64_t signed_of_bits(std::uint64_t bits, std::size_t size) {
    if (size >= 8) return static_cast<std::int64_t>(bits);
    const unsigned shift = static_cast<unsigned>(64 - size * 8);
    return static_cast<std::int64_t>(bits << shift) >> shift;
}

// A word as VTK's conversion of an array to a signed integer type of `to` bits makes it here
// (`static_cast` with this compiler on this platform): integers wrap, reals are truncated, and
// a real that the type cannot hold (or that is not a number) becomes the type's lowest value.
std::int64_t cast_of_bits(std::uint64_t bits, WordType type, unsigned to) {
    const std::int64_t lowest = to >= 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t(1) << (to - 1));
    std::uint64_t value = bits;
    switch (type.kind) {
        case Kind::signed_integer: value = static_cast<std::uint64_t>(signed_of_bits(bits, type.size)); break;
        case Kind::unsigned_integer: break;
        case Kind::real: {
            const double real = std::trunc(real_of_bits(bits, type.size));
            const double limit = std::ldexp(1.0, static_cast<int>(to) - 1);
            if (!(real >= -limit && real < limit)) return lowest;
            return static_cast<std::int64_t>(real);
        }
        case Kind::other:
        default: return lowest;
    }
    if (to >= 64) return static_cast<std::int64_t>(value);
    const unsigned shift = 64 - to;
    return static_cast<std::int64_t>(value << shift) >> shift;
}

// A word holding a whole number from 0 to the largest 64-bit integer, as that number: what every
// conversion VTK makes of an id keeps as it is. Empty for any other value.
std::optional<std::int64_t> id_of_bits(std::uint64_t bits, WordType type) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    switch (type.kind) {
        case Kind::signed_integer: {
            const std::int64_t value = signed_of_bits(bits, type.size);
            if (value < 0) return std::nullopt;
            return value;
        }
        case Kind::unsigned_integer:
            if (bits > largest) return std::nullopt;
            return static_cast<std::int64_t>(bits);
        case Kind::real: {
            const double real = real_of_bits(bits, type.size);
            if (!(real >= 0 && real < 9.2e18) || real != std::trunc(real)) return std::nullopt;
            return static_cast<std::int64_t>(real);
        }
        case Kind::other:
        default: return std::nullopt;
    }
}

// A word as a length VTK would allocate by: the value converted to a 64-bit integer, with every
// value that no such integer holds (or that is not finite) taken as the largest.
std::uint64_t length_of_bits(std::uint64_t raw, WordType type) {
    switch (type.kind) {
        case Kind::signed_integer: {
            const std::int64_t value = signed_of_bits(raw, type.size);
            return value < 0 ? 0 : static_cast<std::uint64_t>(value);  // negative: nothing is allocated
        }
        case Kind::unsigned_integer:
            return raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? saturated : raw;
        case Kind::real: {
            const double value = real_of_bits(raw, type.size);
            if (!std::isfinite(value) || value >= 9.2e18) return saturated;
            return value < 1 ? 0 : static_cast<std::uint64_t>(value);
        }
        case Kind::other:
        default: return saturated;
    }
}

// A number as atoi reads it: what strtol reads (clamped to the range of a long), cut to an int.
std::int64_t atoi_of(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t limit = std::uint64_t(1) << 63;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        if (magnitude > limit / 10) magnitude = limit + 1;
        else magnitude = std::min(magnitude * 10 + static_cast<std::uint64_t>(text[at] - '0'), limit + 1);
    }
    std::uint64_t value;
    if (negative) value = magnitude >= limit ? limit : 0 - magnitude;
    else value = magnitude >= limit ? limit - 1 : magnitude;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// --- ASCII data, read as the reader's `istream >> T` reads it (libstdc++, the C locale) -------

locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return c;
}

// The next value of an ASCII block from `at` on, as the raw bits of a word of `type`; empty where
// the stream fails, which ends the reader's parse. Characters of strings (and 8-bit integers) are
// read as the short integers they are written as.
std::optional<std::uint64_t> next_ascii(std::string_view text, std::size_t &at, WordType type) {
    if (type.kind == Kind::other) type = {1, Kind::signed_integer};
    while (at < text.size() && is_c_space(text[at])) ++at;
    if (type.kind == Kind::real) {
        // The characters that num_get gathers: a sign, digits with one '.', then an exponent.
        std::string taken;
        std::size_t i = at;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) taken += text[i++];
        bool mantissa = false, point = false, exponent = false;
        while (i < text.size()) {
            const char c = text[i];
            if (is_digit(c)) {
                mantissa = true;
            } else if (c == '.' && !point && !exponent) {
                point = true;
            } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
                exponent = true;
                taken += 'e';
                ++i;
                if (i < text.size() && (text[i] == '+' || text[i] == '-')) taken += text[i++];
                continue;
            } else {
                break;
            }
            taken += c;
            ++i;
        }
        at = i;
        if (taken.empty()) return std::nullopt;
        char *end = nullptr;
        if (type.size == 4) {
            const float value = strtof_l(taken.c_str(), &end, c_locale());
            if (end != taken.c_str() + taken.size() || std::isinf(value)) return std::nullopt;
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            return bits;
        }
        const double value = strtod_l(taken.c_str(), &end, c_locale());
        if (end != taken.c_str() + taken.size() || std::isinf(value)) return std::nullopt;
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        return bits;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::uint64_t magnitude = 0;
    bool overflow = false, digits = false;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        digits = true;
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (magnitude > (saturated - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    if (!digits || overflow) return std::nullopt;
    // 8-bit words are read as 16-bit ones; the shorter signed ones through a long, then checked.
    const unsigned width = static_cast<unsigned>(std::max<std::size_t>(type.size, 2) * 8);
    const std::uint64_t mask = type.size >= 8 ? saturated : (std::uint64_t(1) << (type.size * 8)) - 1;
    if (type.kind == Kind::unsigned_integer) {
        const std::uint64_t most = width >= 64 ? saturated : (std::uint64_t(1) << width) - 1;
        if (magnitude > most) return std::nullopt;
        return (negative ? 0 - magnitude : magnitude) & mask;
    }
    const std::uint64_t most_positive = (std::uint64_t(1) << (std::min(width, 64u) - 1)) - 1;
    if (magnitude > most_positive + (negative ? 1 : 0)) return std::nullopt;
    return (negative ? 0 - magnitude : magnitude) & mask;
}

// One array element's data block, as the reader would read it.
class ArrayData {
public:
    ArrayData(std::string_view file, const Element &array, const Format &format, const Document &document,
              const Inflate &inflate, std::uint64_t memory)
        : file_(file), array_(array), format_(format), inflate_(inflate), memory_(memory) {
        // The reader takes an array with an offset from the appended data, whatever its format
        // says, and reads every other one as ASCII unless its format is "binary".
        if (array.attribute("offset")) {
            mode_ = Mode::binary;
            // An offset that is no number is read as 0.
            const std::int64_t offset = integer_attribute(array, "offset").value_or(0);
            // Before the appended data lie the XML and the other arrays: nothing the array holds.
            if (offset < 0) throw Damage{"its data array " + name() + " states a negative offset"};
            const std::uint64_t position = add(document.appended_position.value_or(0), static_cast<std::uint64_t>(offset));
            const std::size_t start = position >= file.size() ? file.size() : static_cast<std::size_t>(position);
            stream_ = {file, start, !document.appended_raw};
        } else {
            const std::string *data_format = array.attribute("format");
            if (data_format && *data_format == "binary") {
                mode_ = Mode::binary;
                stream_ = {file, inline_position(), true};
            } else {
                mode_ = Mode::ascii;
            }
        }
        if (mode_ == Mode::binary && format_.compressor) read_compression_header();
    }

    // The memory reading the block takes beyond the array it fills: the compression header and
    // a block in both forms, or the parsed text of an ASCII block.
    std::uint64_t reading_bytes() const {
        if (mode_ == Mode::ascii) {
            const std::size_t begin = inline_position();
            const std::size_t end = std::min(file_.find('<', begin), file_.size());
            const std::uint64_t tokens = (end - begin) / 2 + 1;
            // VTK counts the values of an ASCII block in an int, doubling its buffer as it goes.
            if (tokens > static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 2))
                throw Damage{"an ASCII block too long for VTK's reader"};
            return mul(mul(tokens, 2), std::max<std::uint64_t>(word_type(array_).size, 1));
        }
        if (!format_.compressor || !header_read_) return 0;
        return add(mul(blocks_, 16 + format_.header_size), add(block_size_, largest_compressed_));
    }

    // Refuses a block whose stated length reaches past the data the file holds for it: the
    // reader would leave the rest of the array as uninitialised memory.
    void check_held(std::uint64_t words) const {
        if (mode_ != Mode::binary || format_.compressor) return;
        const std::string header = stream_.read(0, format_.header_size);
        if (header.size() < format_.header_size) return;
        // Strings and bits are read as bytes.
        const std::string *type = array_.attribute("type");
        const bool bytes = type && (*type == "String" || *type == "Bit");
        const std::size_t word = bytes ? 1 : std::max<std::size_t>(word_type(array_).size, 1);
        const std::uint64_t stated = unsigned_word(header, format_.big_endian) / word * word;
        const std::uint64_t wanted = std::min(stated, mul(words, word));
        if (stream_.held_from(format_.header_size, wanted) < wanted) throw Damage{truncated()};
    }

    // The length that the reader takes from word `index` (the last cell offset it reads), or 0
    // when the block does not hold that word and the reader stops before allocating by it.
    std::uint64_t length_at(std::uint64_t index) const {
        const WordType type = word_type(array_);
        std::uint64_t length = 0;
        words(index, 1, [&](std::uint64_t bits) { length = length_of_bits(bits, type); });
        return length;
    }

    // Hands the words [first, first + count) to `take` as the reader gets them (the raw bits of
    // each), stopping where the block ends; returns how many there were. Arrays of strings and
    // of other types hold no words.
    template <class Take>
    std::uint64_t words(std::uint64_t first, std::uint64_t count, Take &&take,
                        std::optional<WordType> as = std::nullopt) const {
        const WordType type = as.value_or(word_type(array_));
        if (type.kind == Kind::other || count == 0) return 0;
        if (mode_ == Mode::ascii) {
            std::size_t at = inline_position();
            for (std::uint64_t k = 0; k < first; ++k)
                if (!next_ascii(file_, at, type)) return 0;
            std::uint64_t held = 0;
            for (; held < count; ++held) {
                const std::optional<std::uint64_t> bits = next_ascii(file_, at, type);
                if (!bits) break;
                take(*bits);
            }
            return held;
        }
        const std::uint64_t n = std::min(count, words_from(first, type.size));
        constexpr std::uint64_t chunk = 1 << 16;
        for (std::uint64_t done = 0; done < n; done += chunk) {
            const std::uint64_t k = std::min(chunk, n - done);
            const std::optional<std::string> bytes = binary_bytes((first + done) * type.size, k * type.size);
            if (!bytes) return done;
            for (std::uint64_t w = 0; w < k; ++w)
                take(unsigned_word(std::string_view(*bytes).substr(static_cast<std::size_t>(w * type.size), type.size),
                                   format_.big_endian));
        }
        return n;
    }

    // The characters of a string array as the reader gets them, at most `most`.
    std::string characters(std::uint64_t most) const {
        if (mode_ != Mode::ascii) return all_bytes(most);
        std::string chars;
        std::size_t at = inline_position();
        for (std::uint64_t k = 0; k < most; ++k) {
            const std::optional<std::uint64_t> bits = next_ascii(file_, at, WordType{1, Kind::signed_integer});
            if (!bits) break;
            chars += static_cast<char>(*bits);
        }
        return chars;
    }

    std::string name() const { return array_name(array_); }

private:
    enum class Mode { ascii, binary };

    // Where the reader finds inline data: after the first '>' from the element's '<' on (which
    // may stand inside an attribute value), and after white space.
    std::size_t inline_position() const {
        if (array_.start >= file_.size()) return file_.size();
        std::size_t at = file_.find('>', static_cast<std::size_t>(array_.start));
        if (at == std::string_view::npos) return file_.size();
        ++at;
        while (at < file_.size() && is_space(file_[at])) ++at;
        return at;
    }

    std::string truncated() const { return "its data array " + name() + " is shorter than its header states"; }

    // The decoded bytes [offset, offset + length) of a binary block, as the reader gets them;
    // empty when the block does not hold them all.
    std::optional<std::string> binary_bytes(std::uint64_t offset, std::uint64_t length) const {
        if (!format_.compressor) {
            const std::string header = stream_.read(0, format_.header_size);
            if (header.size() < format_.header_size) return std::nullopt;
            const std::uint64_t stated = unsigned_word(header, format_.big_endian);
            if (add(offset, length) > stated) return std::nullopt;
            std::string bytes = stream_.read(add(format_.header_size, offset), static_cast<std::size_t>(length));
            if (bytes.size() < length) return std::nullopt;
            return bytes;
        }
        if (!header_read_ || add(offset, length) > total_size_) return std::nullopt;
        std::string bytes;
        // A block size that is no multiple of the word size lets a word span two blocks.
        while (bytes.size() < length) {
            const std::uint64_t at = offset + bytes.size();
            const std::uint64_t block = at / block_size_, inner = at % block_size_;
            const std::string &inflated = inflated_block(block);
            const std::uint64_t n = std::min<std::uint64_t>(inflated.size() - inner, length - bytes.size());
            bytes.append(inflated, static_cast<std::size_t>(inner), static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // How many words of `size` bytes the binary block holds from word `first` on.
    std::uint64_t words_from(std::uint64_t first, std::size_t size) const {
        std::uint64_t total = 0;
        if (!format_.compressor) {
            const std::string header = stream_.read(0, format_.header_size);
            if (header.size() < format_.header_size) return 0;
            const std::uint64_t stated = unsigned_word(header, format_.big_endian) / size;
            if (first >= stated) return 0;
            return stream_.held_from(add(format_.header_size, mul(first, size)), mul(stated - first, size)) / size;
        }
        if (!header_read_) return 0;
        total = total_size_ / size;
        return first >= total ? 0 : total - first;
    }

    // The whole block's decoded bytes, at most `most` of them.
    std::string all_bytes(std::uint64_t most) const {
        if (mode_ != Mode::binary) return {};
        if (!format_.compressor) {
            const std::string header = stream_.read(0, format_.header_size);
            if (header.size() < format_.header_size) return {};
            const std::uint64_t stated = std::min(unsigned_word(header, format_.big_endian), most);
            const std::uint64_t held = stream_.held_from(format_.header_size, stated);
            if (held > memory_) throw std::bad_alloc();
            return stream_.read(format_.header_size, static_cast<std::size_t>(held));
        }
        if (!header_read_) return {};
        const std::uint64_t total = std::min(total_size_, most);
        if (total > memory_) throw std::bad_alloc();
        return binary_bytes(0, total).value_or(std::string());
    }

    const std::string &inflated_block(std::uint64_t block) const {
        if (cached_block_ == block) return cached_;
        const std::uint64_t this_size = block + 1 == blocks_ && last_size_ ? last_size_ : block_size_;
        // A block larger than the memory left fails the reading for want of memory anyway.
        if (this_size > memory_) throw std::bad_alloc();
        const std::string compressed =
            data_.read(block_offsets_[block], static_cast<std::size_t>(compressed_sizes_[block]));
        std::optional<std::string> inflated;
        if (compressed.size() == compressed_sizes_[block])
            inflated = inflate_(*format_.compressor, compressed, static_cast<std::size_t>(this_size));
        // A block that inflates to less than it states leaves the rest of the reader's buffer
        // uninitialised, and what is read from there is anything.
        if (!inflated || inflated->size() != this_size)
            throw Damage{"a compressed block of its data array " + name() + " does not inflate to its size"};
        cached_ = std::move(*inflated);
        cached_block_ = block;
        return cached_;
    }

    void read_compression_header() {
        const std::size_t word = format_.header_size;
        const std::string head = stream_.read(0, 3 * word);
        // The reader stops at a short header, before allocating.
        if (head.size() < 3 * word) return;
        blocks_ = unsigned_word(std::string_view(head).substr(0, word), format_.big_endian);
        block_size_ = unsigned_word(std::string_view(head).substr(word, word), format_.big_endian);
        last_size_ = unsigned_word(std::string_view(head).substr(2 * word, word), format_.big_endian);
        // The reader allocates the block tables before it reads them.
        const std::uint64_t sizes_length = mul(blocks_, word);
        if (stream_.held_from(3 * word, sizes_length) < sizes_length)
            throw Damage{"the compression header of its data array " + name() + " states " + std::to_string(blocks_) +
                         " blocks, more than the file holds"};
        // With no blocks the reader's total size wraps around, and it reads a block that is not.
        if (blocks_ == 0 && last_size_ != 0)
            throw Damage{"the compression header of its data array " + name() +
                         " states a last block but no blocks"};
        if (blocks_ > 0 && block_size_ == 0)
            throw Damage{"the compression header of its data array " + name() + " states blocks of 0 bytes"};
        if (last_size_ > block_size_)
            throw Damage{"the compression header of its data array " + name() +
                         " states a last block larger than the others"};
        const std::string sizes = stream_.read(3 * word, static_cast<std::size_t>(sizes_length));
        data_ = {file_, stream_.position_after(add(3 * word, sizes_length)), stream_.base64};
        std::uint64_t offset = 0;
        for (std::uint64_t b = 0; b < blocks_; ++b) {
            const std::string_view size_word = std::string_view(sizes).substr(static_cast<std::size_t>(b * word), word);
            const std::uint64_t size = unsigned_word(size_word, format_.big_endian);
            block_offsets_.push_back(offset);
            compressed_sizes_.push_back(size);
            largest_compressed_ = std::max(largest_compressed_, size);
            offset = add(offset, size);
        }
        if (data_.held_from(0, offset) < offset)
            throw Damage{"the compressed blocks of its data array " + name() + " reach past the end of the file"};
        total_size_ = mul(blocks_, block_size_);
        if (last_size_) total_size_ = total_size_ - block_size_ + last_size_;
        header_read_ = true;
    }

    std::string_view file_;
    const Element &array_;
    Format format_;
    const Inflate &inflate_;
    std::uint64_t memory_;
    Mode mode_ = Mode::ascii;
    Stream stream_, data_;
    bool header_read_ = false;
    std::uint64_t blocks_ = 0, block_size_ = 0, last_size_ = 0, total_size_ = 0, largest_compressed_ = 0;
    std::vector<std::uint64_t> block_offsets_, compressed_sizes_;
    mutable std::string cached_;
    mutable std::uint64_t cached_block_ = saturated;
};

// --- the reader's walk over the document -----------------------------------------------------

bool is_string_array(const Element &array) {
    const std::string *type = array.attribute("type");
    return type && *type == "String";
}

bool is_bit_array(const Element &array) {
    const std::string *type = array.attribute("type");
    return type && *type == "Bit";
}

class Walk {
public:
    Walk(std::string_view file, const Document &document, const Inflate &inflate, std::uint64_t memory)
        : file_(file), document_(document), inflate_(inflate), memory_(memory) {}

    Verdict run() {
        Verdict verdict;
        const Element &root = document_.elements[0];
        read_format(root);
        if (root.name != "VTKFile") return verdict;
        const Element *grid = first_child(root, "UnstructuredGrid");
        if (!grid) return verdict;
        read_version(root);
        if (const std::string *values = grid->attribute("TimeValues")) {
            std::size_t at = 0;
            while (time_steps_ < 4096 && next_ascii(*values, at, WordType{8, Kind::real})) ++time_steps_;
        }

        std::vector<const Element *> pieces = children(*grid, "Piece");
        std::uint64_t total_points = 0, total_cells = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
        for (const Element *piece : pieces) {
            const auto points = count_attribute(*piece, "NumberOfPoints").value_or(0);
            const auto cells = count_attribute(*piece, "NumberOfCells").value_or(0);
            counts.emplace_back(points, cells);
            total_points = add(total_points, points);
            total_cells = add(total_cells, cells);
        }
        verdict.points = total_points;
        verdict.cells = total_cells;

        // The arrays of the output are laid out by the first piece, at the total counts; the
        // cell types are the reader's own array of one byte a cell.
        std::uint64_t kept = total_cells, reading = 0;
        if (!pieces.empty()) {
            for (const Element *data : children(*pieces[0], "PointData")) {
                for (std::size_t child : data->children) {
                    const Element &array = document_.elements[child];
                    kept = add(kept, array_bytes(array, total_points));
                    // read_vtu widens 2-component point arrays to 3 after the reader.
                    if (components_of(array) == 2) kept = add(kept, mul(total_points, 24));
                }
            }
            for (const Element *points : children(*pieces[0], "Points"))
                if (!points->children.empty())
                    kept = add(kept, array_bytes(document_.elements[points->children[0]], total_points));
            for (const Element *data : children(*pieces[0], "CellData"))
                for (std::size_t child : data->children)
                    kept = add(kept, array_bytes(document_.elements[child], total_cells));
        }
        for (const Element *field : children(*grid, "FieldData")) {
            for (std::size_t child : field->children) {
                const Element &array = document_.elements[child];
                const std::uint64_t tuples = count_attribute(array, "NumberOfTuples").value_or(0);
                kept = add(kept, array_bytes(array, tuples));
                reading = std::max(reading, read_values(array, mul(tuples, components_of(array))));
            }
        }

        if (!pieces.empty()) {
            check_piece_arrays(pieces, "PointData", "point");
            check_piece_arrays(pieces, "CellData", "cell");
        }
        std::uint64_t start_point = 0;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const auto [points, cells] = counts[p];
            for (const char *group : {"PointData", "CellData", "Points"}) {
                for (const Element *data : children(*pieces[p], group)) {
                    for (std::size_t child : data->children) {
                        const Element &array = document_.elements[child];
                        reading = std::max(reading, read_values(array, mul(group[0] == 'C' ? cells : points,
                                                                          components_of(array))));
                    }
                }
            }
            // The reader takes the last Cells element that holds arrays.
            const Element *cells_element = nullptr;
            for (const Element *candidate : children(*pieces[p], "Cells"))
                if (!candidate->children.empty()) cells_element = candidate;
            if (cells_element) {
                const auto [kept_cells, reading_cells] =
                    cell_arrays(*pieces[p], *cells_element, cells, start_point, total_points);
                kept = add(kept, kept_cells);
                reading = std::max(reading, reading_cells);
            }
            start_point = add(start_point, points);
        }
        kept = add(kept, quadrature_definitions());
        verdict.bytes_needed = add(kept, reading);
        return verdict;
    }

private:
    void read_format(const Element &root) {
        // The reader takes what it does not know here as the default, or stops checking.
        if (const std::string *order = root.attribute("byte_order")) {
            if (*order == "BigEndian") format_.big_endian = true;
            else if (*order != "LittleEndian") throw Damage{"it states the byte order \"" + *order + "\""};
        }
        if (const std::string *header = root.attribute("header_type")) {
            if (*header == "UInt64") format_.header_size = 8;
            else if (*header != "UInt32") throw Damage{"it states the header type \"" + *header + "\""};
        }
        if (const std::string *compressor = root.attribute("compressor")) {
            if (*compressor == "vtkZLibDataCompressor") format_.compressor = Compressor::zlib;
            else if (*compressor == "vtkLZ4DataCompressor") format_.compressor = Compressor::lz4;
            else if (*compressor == "vtkLZMADataCompressor") format_.compressor = Compressor::lzma;
            else throw Damage{"it states the compressor \"" + *compressor + "\""};
        }
    }

    // The quadrature scheme definitions of the information keys of arrays, which the reader
    // restores without checking them: it reads each count with atoi (of a null pointer where the
    // count has no value), allocates the product of two of them as an int, and files each
    // definition in a table of cell types at the index of its cell type. Returns what they take.
    std::uint64_t quadrature_definitions() const {
        std::uint64_t bytes = 0;
        for (const Element &key : document_.elements) {
            const std::string *name = key.attribute("name"), *location = key.attribute("location");
            if (key.name != "InformationKey" || !name || *name != "DICTIONARY" || !location ||
                *location != "vtkQuadratureSchemeDefinition")
                continue;
            for (std::size_t child : key.children) {
                const Element &definition = document_.elements[child];
                if (definition.name != "vtkQuadratureSchemeDefinition") continue;
                std::int64_t counts[3] = {0, 0, 0};
                const char *names[3] = {"CellType", "NumberOfNodes", "NumberOfQuadraturePoints"};
                bool complete = true;
                for (int k = 0; k < 3 && complete; ++k) {
                    const Element *count = first_child(definition, names[k]);
                    if (!count) {
                        complete = false;  // the reader skips the definition
                        break;
                    }
                    const std::string *value = count->attribute("value");
                    if (!value) throw Damage{"a quadrature scheme definition has no value for its " + std::string(names[k])};
                    counts[k] = atoi_of(*value);
                }
                if (!complete) continue;
                const auto [type, nodes, points] = counts;
                if (type < 0 || type >= document_.cell_types)
                    throw Damage{"a quadrature scheme definition is for the cell type " + std::to_string(type) +
                                 ", which does not exist"};
                if (nodes <= 0 || points <= 0) continue;
                if (nodes * points > std::numeric_limits<std::int32_t>::max())
                    throw Damage{"a quadrature scheme definition states " + std::to_string(nodes) + " nodes and " +
                                 std::to_string(points) + " quadrature points, more weights than the reader counts"};
                bytes = add(bytes, add(mul(static_cast<std::uint64_t>(nodes * points + points), 8), 1024));
            }
        }
        return bytes;
    }

    // Files before version 2.3 store the faces of polyhedra in the older layout. The version is
    // read as the reader reads it: the number before the first '.' and the one after it, each 0
    // where it is no number; what is missing stays -1.
    void read_version(const Element &root) {
        std::int64_t major = -1, minor = -1;
        if (const std::string *version = root.attribute("version")) {
            const std::string_view text = *version;
            const std::size_t dot = std::min(text.find('.'), text.size());
            const auto number = [](std::string_view part) {
                std::size_t at = 0;
                const std::optional<std::uint64_t> bits = next_ascii(part, at, WordType{4, Kind::signed_integer});
                return bits ? signed_of_bits(*bits, 4) : 0;
            };
            if (dot > 0) major = number(text.substr(0, dot));
            if (dot + 1 < text.size()) minor = number(text.substr(dot + 1));
        }
        legacy_faces_ = major < 2 || (major == 2 && minor < 3);
        renumbers_hexahedra_ = major < 2 || (major == 2 && minor < 1);
    }

    const Element *first_child(const Element &parent, std::string_view name) const {
        for (std::size_t child : parent.children)
            if (document_.elements[child].name == name) return &document_.elements[child];
        return nullptr;
    }

    std::vector<const Element *> children(const Element &parent, std::string_view name) const {
        std::vector<const Element *> found;
        for (std::size_t child : parent.children)
            if (document_.elements[child].name == name) found.push_back(&document_.elements[child]);
        return found;
    }

    // The array's values, and its tables of one entry a component (names, value ranges).
    std::uint64_t array_bytes(const Element &array, std::uint64_t tuples) const {
        const std::uint64_t components = components_of(array);
        const std::uint64_t values = mul(tuples, components);
        const std::uint64_t value_bytes = is_bit_array(array) ? (values + 7) / 8 : mul(values, word_type(array).size);
        return add(value_bytes, mul(components, 64));
    }

    // Each array's block is looked at once: a compression header is checked against the whole
    // block it heads.
    const ArrayData &data_of(const Element &array) {
        auto found = blocks_.find(&array);
        if (found == blocks_.end()) {
            ArrayData block(file_, array, format_, document_, inflate_, memory_);
            found = blocks_.emplace(&array, std::move(block)).first;
        }
        return found->second;
    }

    // What reading `values` values of the array takes beyond the array, after checking that
    // the block holds what the reader reads from it.
    std::uint64_t read_values(const Element &array, std::uint64_t values) {
        const ArrayData &block = data_of(array);
        // Strings are read in batches until the block ends, whatever the array's length.
        block.check_held(is_string_array(array) ? saturated : is_bit_array(array) ? (values + 7) / 8 : values);
        if (is_string_array(array)) check_strings(block, values);
        return block.reading_bytes();
    }

    // The point and cell arrays of the output are made from the first piece's (one for each
    // name), and the reader reads those of every piece into them by their position: each piece
    // must read the output's arrays in their order, or the reader reads past them (crashing for
    // cell arrays) or one array into another, or leaves a piece's part of an array unread.
    void check_piece_arrays(const std::vector<const Element *> &pieces, const char *group, const char *what) const {
        std::vector<const std::string *> output;
        std::map<std::string_view, std::pair<std::int64_t, std::optional<std::int64_t>>> last;  // step, offset
        if (const Element *first = last_child(*pieces[0], group)) {
            for (std::size_t child : first->children) {
                const Element &array = document_.elements[child];
                const std::string *name = array.attribute("Name");
                if (!name) continue;
                // An array of a type it does not know stops the reader before it reads any piece.
                if (!known_type(array)) return;
                if (last.emplace(*name, std::pair{-1, std::nullopt}).second) output.push_back(name);
            }
        }
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            std::vector<const std::string *> read;
            std::map<std::string_view, int> seen;
            if (const Element *data = last_child(*pieces[p], group)) {
                for (std::size_t child : data->children) {
                    const Element &array = document_.elements[child];
                    const std::string *name = array.attribute("Name");
                    if (!name) continue;
                    const auto state = last.find(*name);
                    if (state == last.end() || !read_in_step(array, state->second)) continue;
                    if (++seen[*name] > 1)
                        throw Damage{"its piece " + std::to_string(p) + " holds two " + what + " arrays named \"" +
                                     *name + "\""};
                    read.push_back(name);
                }
            }
            const bool same = read.size() == output.size() &&
                              std::equal(read.begin(), read.end(), output.begin(),
                                         [](const std::string *a, const std::string *b) { return *a == *b; });
            if (!same)
                throw Damage{"its piece " + std::to_string(p) + " holds other " + what + " arrays than its first piece"};
        }
    }

    // Whether the reader reads this array of a piece, in the first time step: arrays of other
    // steps are skipped, and one whose step (or appended offset) was read already.
    bool read_in_step(const Element &array, std::pair<std::int64_t, std::optional<std::int64_t>> &last) const {
        std::vector<std::int64_t> steps;
        if (const std::string *listed = array.attribute("TimeStep")) {
            std::size_t at = 0;
            while (steps.size() < time_steps_) {
                const std::optional<std::uint64_t> step = next_ascii(*listed, at, WordType{4, Kind::signed_integer});
                if (!step) break;
                steps.push_back(signed_of_bits(*step, 4));
            }
        }
        if (steps.empty() && time_steps_ == 0) return true;
        const auto listed = [&](std::int64_t step) { return std::find(steps.begin(), steps.end(), step) != steps.end(); };
        if (!steps.empty() && !listed(0)) return false;
        if (const std::string *offset = array.attribute("offset")) {
            std::size_t at = 0;
            const std::optional<std::uint64_t> value = next_ascii(*offset, at, WordType{8, Kind::signed_integer});
            if (value) {
                if (last.second == static_cast<std::int64_t>(*value)) return false;
                last.second = static_cast<std::int64_t>(*value);
                return true;
            }
        }
        if (steps.empty() && last.first == -1) {
            last.first = 0;
            return true;
        }
        if (listed(0) && !listed(last.first)) {
            last.first = 0;
            return true;
        }
        return false;
    }

    const Element *last_child(const Element &parent, std::string_view name) const {
        const Element *found = nullptr;
        for (std::size_t child : parent.children)
            if (document_.elements[child].name == name) found = &document_.elements[child];
        return found;
    }

    // The reader fills a string array 1024 characters at a time and stores every string that
    // ends in a batch, past the array's end if the batch holds more strings than are left.
    static void check_strings(const ArrayData &block, std::uint64_t values) {
        if (values == 0) return;
        // Enough characters for every batch that the reader reads.
        const std::string chars = block.characters(saturated);
        std::uint64_t strings = 0;
        for (std::size_t at = 0; strings < values && at < chars.size(); at += 1024) {
            const std::string_view batch = std::string_view(chars).substr(at, 1024);
            strings += static_cast<std::uint64_t>(std::count(batch.begin(), batch.end(), '\0'));
            if (strings > values)
                throw Damage{"its string array " + block.name() + " holds more strings than its " +
                             std::to_string(values) + " values"};
        }
        // A read that runs out of strings fails, and the reader's message for a point array
        // that it fails to read takes it for a numeric array, through a null pointer.
        if (strings < values)
            throw Damage{"its string array " + block.name() + " holds fewer strings than its " +
                         std::to_string(values) + " values"};
    }

    // The array of `parent` that the reader reads under this name: the first DataArray so named
    // that belongs to the time step read (the first, where the file has time steps).
    const Element *find_data_array(const Element &parent, std::string_view wanted) const {
        for (std::size_t child : parent.children) {
            const Element &array = document_.elements[child];
            const std::string *name = array.attribute("Name");
            if (array.name != "DataArray" || !name || *name != wanted) continue;
            if (time_steps_ == 0) return &array;
            const std::string *steps = array.attribute("TimeStep");
            if (!steps) return &array;
            std::size_t at = 0;
            std::size_t listed = 0;
            for (; listed < time_steps_; ++listed) {
                const std::optional<std::uint64_t> step = next_ascii(*steps, at, WordType{4, Kind::signed_integer});
                if (!step) break;
                if (*step == 0) return &array;
            }
            if (listed == 0) return &array;
        }
        return nullptr;
    }

    // A cell array as the reader makes it, refused where the components it states would corrupt
    // the reader's memory (it makes the array with them before it checks for one).
    const ArrayData &cell_data(const Element &array) {
        if (components_of(array) != 1)
            throw Damage{"its cell array " + array_name(array) + " states " + *array.attribute("NumberOfComponents") +
                         " components"};
        return data_of(array);
    }

    // The cell arrays of one piece: what they add to the output, and what reading them takes at
    // the peak (the offsets and the connectivity as read and as converted to 64-bit ids).
    std::pair<std::uint64_t, std::uint64_t> cell_arrays(const Element &piece, const Element &cells_element,
                                                        std::uint64_t cells, std::uint64_t start_point,
                                                        std::uint64_t n_points) {
        // With no cells the reader reads none of them.
        if (cells == 0) return {0, 0};
        const Element *offsets = find_data_array(cells_element, "offsets");
        const Element *connectivity = find_data_array(cells_element, "connectivity");
        const Element *types = find_data_array(cells_element, "types");
        std::uint64_t reading = 0;
        for (const Element *array : {offsets, connectivity, types})
            if (array) reading = std::max(reading, cell_data(*array).reading_bytes());
        std::uint64_t kept = 0;
        if (offsets) {
            const ArrayData &offsets_data = data_of(*offsets);
            offsets_data.check_held(cells);
            const std::uint64_t length = offsets_data.length_at(cells - 1);
            if (connectivity) data_of(*connectivity).check_held(length);
            const std::uint64_t offsets_bytes = mul(cells + 1, add(word_type(*offsets).size, 8));
            const std::uint64_t connectivity_bytes =
                mul(length, add(connectivity ? word_type(*connectivity).size : 8, 8));
            reading = add(reading, add(offsets_bytes, connectivity_bytes));
            kept = mul(add(length, cells + 1), 8);
        }
        if (types) {
            data_of(*types).check_held(cells);
            reading = add(reading, mul(cells, word_type(*types).size));
        }
        if (renumbers_hexahedra_ && offsets && types) check_renumbered_hexahedra(piece, *offsets, *types, cells);
        const auto [kept_faces, reading_faces] =
            legacy_faces_ ? legacy_polyhedra(cells_element, cells, start_point, n_points)
                          : polyhedra(cells_element, cells);
        return {add(kept, kept_faces), std::max(reading, reading_faces)};
    }

    // Files before version 2.1 number the points of higher-order hexahedra as VTK 8 did, and the
    // reader renumbers them by the orders of each cell (those of a cell array named
    // "HigherOrderDegrees" of 3 components, else those its number of points gives), reading
    // its points without checking that they are there: each such cell must fit its orders.
    void check_renumbered_hexahedra(const Element &piece, const Element &offsets, const Element &types,
                                    std::uint64_t cells) {
        const WordType types_type = word_type(types), offsets_type = word_type(offsets);
        std::vector<std::uint64_t> hexahedra;
        std::uint64_t index = 0;
        data_of(types).words(0, cells, [&](std::uint64_t bits) {
            // The types are converted to bytes.
            const auto type = static_cast<std::uint8_t>(cast_of_bits(bits, types_type, 32) & 0xFF);
            if (type == 67 || type == 72 || type == 79) hexahedra.push_back(index);
            ++index;
        });
        if (hexahedra.empty()) return;
        std::vector<double> degrees;
        for (const Element *data : children(piece, "CellData")) {
            for (std::size_t child : data->children) {
                const Element &array = document_.elements[child];
                const std::string *name = array.attribute("Name");
                if (!name || *name != "HigherOrderDegrees") continue;
                const WordType type = word_type(array);
                if (type.kind != Kind::other && components_of(array) == 3)
                    data_of(array).words(0, mul(cells, 3), [&](std::uint64_t bits) {
                        degrees.push_back(type.kind == Kind::real ? real_of_bits(bits, type.size)
                                                                  : static_cast<double>(cast_of_bits(bits, type, 64)));
                    });
                break;
            }
            break;
        }
        if (degrees.size() != cells * 3) degrees.clear();
        std::vector<std::int64_t> ends;
        if (hexahedra.size() > memory_ / 16) throw std::bad_alloc();
        ends.reserve(hexahedra.size() * 2);
        std::size_t next = 0;
        std::int64_t previous = 0;
        index = 0;
        data_of(offsets).words(0, cells, [&](std::uint64_t bits) {
            const std::int64_t end = cast_of_bits(bits, offsets_type, 64);
            if (next < hexahedra.size() && hexahedra[next] == index) {
                ends.push_back(previous);
                ends.push_back(end);
                ++next;
            }
            previous = end;
            ++index;
        });
        for (std::size_t k = 0; k < ends.size() / 2; ++k) {
            const std::int64_t count = ends[2 * k + 1] - ends[2 * k];
            // Offsets that decrease stop the reader before it renumbers.
            if (count < 0) return;
            const double *cell_degrees = degrees.empty() ? nullptr : degrees.data() + 3 * hexahedra[k];
            if (!kernels::detail::fits_orders(kernels::Shape::hexahedron, count, cell_degrees))
                throw Damage{"its cell " + std::to_string(hexahedra[k]) + " is a higher-order hexahedron of " +
                             std::to_string(count) + " points, which do not fit its orders"};
        }
    }

    // Whether the reader converts an array of this type for a cell array (it keeps 32- and 64-bit
    // integers as they are).
    static bool converted(WordType type) {
        return !(type.kind == Kind::signed_integer && (type.size == 4 || type.size == 8));
    }

    // The ids of one of the newer polyhedron arrays from word `first` on, as the reader takes them
    // after converting the array to `to` bits (0: not converted); `take` gets each. Values that a
    // conversion would change, and negative ones (which the reader takes as positions before the
    // data it reads), are refused.
    template <class Take>
    std::uint64_t polyhedron_ids(const Element &array, std::uint64_t first, std::uint64_t count, unsigned to,
                                 Take &&take) {
        const WordType type = word_type(array);
        const std::uint64_t most = to == 32 ? std::numeric_limits<std::int32_t>::max()
                                            : std::numeric_limits<std::int64_t>::max();
        return data_of(array).words(first, count, [&](std::uint64_t bits) {
            const std::optional<std::int64_t> id = id_of_bits(bits, type);
            if (!id || static_cast<std::uint64_t>(*id) > most)
                throw Damage{"its polyhedron array " + array_name(array) + " holds a value that the reader misreads"};
            take(*id);
        });
    }

    // The faces of polyhedra as files of version 2.3 on store them, read as the reader reads
    // them: the polyhedron offsets give the length of the face list of the polyhedra, whose
    // range of face numbers gives the length of the face offsets, whose first and last value
    // give the length of the face connectivity. Each is allocated before it is read, at the
    // length the one before gives; each of them ends the reading where the block before it is
    // too short or out of order. Returns what the arrays take (all of them are kept).
    std::pair<std::uint64_t, std::uint64_t> polyhedra(const Element &cells_element, std::uint64_t cells) {
        const Element *offsets = find_data_array(cells_element, "polyhedron_offsets");
        const Element *faces = find_data_array(cells_element, "polyhedron_to_faces");
        const Element *face_offsets = find_data_array(cells_element, "face_offsets");
        const Element *connectivity = find_data_array(cells_element, "face_connectivity");
        if (!offsets || !faces || !face_offsets || !connectivity) return {0, 0};
        std::uint64_t reading = 0;
        for (const Element *array : {offsets, faces, face_offsets, connectivity}) {
            reading = std::max(reading, cell_data(*array).reading_bytes());
            if (word_type(*array).kind == Kind::other)
                throw Damage{"its polyhedron array " + array_name(*array) + " is not stored as numbers"};
        }
        const WordType offsets_type = word_type(*offsets), faces_type = word_type(*faces);
        const WordType face_offsets_type = word_type(*face_offsets), connectivity_type = word_type(*connectivity);

        std::uint64_t kept = mul(cells + 1, add(offsets_type.size, converted(offsets_type) ? 8 : 0));
        data_of(*offsets).check_held(cells);
        std::uint64_t length = data_of(*offsets).length_at(cells - 1);
        if (length == 0) return {kept, reading};

        kept = add(kept, mul(length, faces_type.size));
        data_of(*faces).check_held(length);
        // The face list and the offsets are brought to one type: the wider one, or the offsets'.
        const std::size_t offsets_size = converted(offsets_type) ? 8 : offsets_type.size;
        const bool faces_converted =
            !(faces_type.size > offsets_size) &&
            (offsets_size > faces_type.size || faces_type.kind != Kind::signed_integer || faces_type.size != offsets_size);
        kept = add(kept, faces_converted ? mul(length, offsets_size) : mul(cells + 1, faces_type.size));
        std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), highest = -1;
        const std::uint64_t listed =
            polyhedron_ids(*faces, 0, length, faces_converted && offsets_size == 4 ? 32 : 64, [&](std::int64_t face) {
                lowest = std::min(lowest, face);
                highest = std::max(highest, face);
            });
        if (listed < length) return {kept, reading};
        const auto n_faces = static_cast<std::uint64_t>(highest - lowest) + 1;

        // The face offsets of those faces, with the one before the first where it is not face 0.
        kept = add(kept, mul(n_faces + 1, add(face_offsets_type.size, converted(face_offsets_type) ? 8 : 0)));
        const std::uint64_t first = lowest == 0 ? 0 : static_cast<std::uint64_t>(lowest) - 1;
        const std::uint64_t wanted = lowest == 0 ? n_faces : n_faces + 1;
        data_of(*face_offsets).check_held(add(first, wanted));
        const std::size_t face_offsets_size = converted(face_offsets_type) ? 8 : face_offsets_type.size;
        const bool connectivity_converted =
            !(connectivity_type.size > face_offsets_size) &&
            (face_offsets_size > connectivity_type.size || connectivity_type.kind != Kind::signed_integer ||
             connectivity_type.size != face_offsets_size);
        std::int64_t begin = 0, end = 0, previous = 0;
        bool increasing = true, any = false;
        const std::uint64_t held = polyhedron_ids(*face_offsets, first, wanted, 64, [&](std::int64_t offset) {
            if (!any && lowest != 0) begin = offset;
            if (any && offset < previous) increasing = false;
            previous = end = offset;
            any = true;
        });
        if (held < wanted || !increasing || end < begin) return {kept, reading};
        const auto face_length = static_cast<std::uint64_t>(end - begin);

        kept = add(kept, mul(face_length, connectivity_type.size));
        data_of(*connectivity).check_held(add(static_cast<std::uint64_t>(begin), face_length));
        kept = add(kept, connectivity_converted ? mul(face_length, face_offsets_size)
                                                : mul(n_faces + 1, connectivity_type.size));
        polyhedron_ids(*connectivity, static_cast<std::uint64_t>(begin), face_length,
                       connectivity_converted && face_offsets_size == 4 ? 32 : 64, [](std::int64_t) {});
        // Pieces after the first are appended to the faces read before: copied once more.
        kept = add(kept, mul(add(add(n_faces + 1, face_length), add(cells + 1, length)), 8));
        return {kept, reading};
    }

    // The faces of polyhedra as files before version 2.3 store them: "faceoffsets" marks the
    // polyhedra (and the end of each one's faces), "faces" holds for each polyhedron its number
    // of faces, and for each face its number of points and the points. The reader allocates the
    // faces by the last offset, then walks them by the counts they hold, from one polyhedron to
    // the next, without checking them: each count must stay inside the faces read.
    std::pair<std::uint64_t, std::uint64_t> legacy_polyhedra(const Element &cells_element, std::uint64_t cells,
                                                             std::uint64_t start_point, std::uint64_t n_points) {
        const Element *faces = find_data_array(cells_element, "faces");
        const Element *face_offsets = find_data_array(cells_element, "faceoffsets");
        if (!faces || !face_offsets) return {0, 0};
        // The reader reads bits as 0 and 1, and takes them for face counts as any other value.
        for (const Element *array : {faces, face_offsets})
            if (word_type(*array).kind == Kind::other)
                throw Damage{"its polyhedron array " + array_name(*array) + " is not stored as numbers"};
        std::uint64_t reading = cell_data(*face_offsets).reading_bytes();
        const WordType offsets_type = word_type(*face_offsets), faces_type = word_type(*faces);
        std::uint64_t kept = mul(cells, add(offsets_type.size, 8));
        const ArrayData &offsets_data = data_of(*face_offsets);
        offsets_data.check_held(cells);
        // Which cells are polyhedra (a stated end of 0 or more), and the last end stated.
        std::vector<bool> polyhedron;
        std::int64_t length = -1;
        if (offsets_data.words(0, cells, [&](std::uint64_t bits) {
                const std::int64_t end = cast_of_bits(bits, offsets_type, 64);
                polyhedron.push_back(end >= 0);
                if (end >= 0) length = end;
            }) < cells)
            return {kept, reading};
        if (length <= 0) return {kept, reading};
        const auto stream_length = static_cast<std::uint64_t>(length);
        reading = std::max(reading, cell_data(*faces).reading_bytes());
        kept = add(kept, mul(stream_length, add(faces_type.size, 8)));
        const ArrayData &faces_data = data_of(*faces);
        faces_data.check_held(stream_length);
        // The faces as read, as many as the block holds (not as many as the offsets state).
        std::vector<std::int64_t> stream;
        if (faces_data.words(0, stream_length, [&](std::uint64_t bits) {
                stream.push_back(cast_of_bits(bits, faces_type, 64));
            }) < stream_length)
            return {kept, reading};
        const auto damaged = [](std::size_t cell, const std::string &what) {
            return Damage{"its polyhedron faces of cell " + std::to_string(cell) + " " + what};
        };
        constexpr std::int64_t most = std::numeric_limits<int>::max();
        std::size_t at = 0;
        for (std::size_t cell = 0; cell < polyhedron.size(); ++cell) {
            if (!polyhedron[cell]) continue;
            if (at >= stream.size()) throw damaged(cell, "run past the end of the face stream");
            const std::int64_t n_faces = stream[at++];
            if (n_faces < 0 || n_faces > most) throw damaged(cell, "are counted as " + std::to_string(n_faces));
            for (std::int64_t f = 0; f < n_faces; ++f) {
                if (at >= stream.size()) throw damaged(cell, "run past the end of the face stream");
                const std::int64_t n_ids = stream[at++];
                if (n_ids < 0 || n_ids > most || static_cast<std::uint64_t>(n_ids) > stream.size() - at)
                    throw damaged(cell, "run past the end of the face stream");
                for (std::int64_t k = 0; k < n_ids; ++k) {
                    const std::int64_t id = stream[at++];
                    if (id < 0 || add(static_cast<std::uint64_t>(id), start_point) >= n_points)
                        throw damaged(cell, "name point " + std::to_string(id) + ", but there are " +
                                                std::to_string(n_points) + " points");
                }
            }
        }
        return {add(kept, add(mul(stream_length, 32), mul(cells, 16))), reading};
    }

    std::string_view file_;
    const Document &document_;
    const Inflate &inflate_;
    std::uint64_t memory_;
    std::map<const Element *, ArrayData> blocks_;
    Format format_;
    std::size_t time_steps_ = 0;
    bool legacy_faces_ = true, renumbers_hexahedra_ = true;
};

}  // namespace

namespace {

// Where a tag whose name ends before `from` ends: its '>' outside quoted attribute values, or the
// end of `text`.
std::size_t tag_end(std::string_view text, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return text.size();
}

}  // namespace

Outline outline(std::string_view file) {
    Outline result;
    const std::size_t cut = file.find("<AppendedData");
    const std::string_view text = file.substr(0, cut);
    std::size_t depth = 0, at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        auto skip_past = [&](std::string_view end) {
            const std::size_t found = text.find(end, at);
            at = found == std::string_view::npos ? text.size() : found + end.size();
        };
        if (rest.substr(0, 4) == "<!--") {
            skip_past("-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            skip_past("]]>");
        } else if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!") {
            skip_past(">");
        } else if (rest.substr(0, 2) == "</") {
            if (depth > 0) --depth;
            skip_past(">");
        } else {
            const std::size_t i = tag_end(text, at + 1);
            const bool empty = i < text.size() && text[i - 1] == '/';
            ++result.elements;
            result.tag_bytes += i - at;
            if (!empty) result.depth = std::max(result.depth, ++depth);
            at = i;
        }
    }
    if (cut != std::string_view::npos) {
        ++result.elements;
        result.depth = std::max(result.depth, depth + 1);
    }
    return result;
}

std::optional<std::string> closing_tags(std::string_view prefix) {
    std::vector<std::string_view> open;
    std::size_t at = 0;
    while ((at = prefix.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = prefix.substr(at);
        auto skip_past = [&](std::string_view end) {
            const std::size_t found = prefix.find(end, at);
            if (found == std::string_view::npos) return false;
            at = found + end.size();
            return true;
        };
        bool complete = true;
        if (rest.substr(0, 4) == "<!--") {
            complete = skip_past("-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            complete = skip_past("]]>");
        } else if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!") {
            complete = skip_past(">");
        } else {
            const bool end_tag = rest.substr(0, 2) == "</";
            const std::size_t name_start = at + (end_tag ? 2 : 1);
            std::size_t name_end = name_start;
            while (name_end < prefix.size() && !std::strchr(" \t\r\n/>", prefix[name_end])) ++name_end;
            const std::string_view name = prefix.substr(name_start, name_end - name_start);
            const std::size_t i = tag_end(prefix, name_end);
            if (i == prefix.size() || name.empty()) return std::nullopt;
            if (end_tag) {
                if (open.empty() || open.back() != name) return std::nullopt;
                open.pop_back();
            } else if (prefix[i - 1] != '/') {
                open.push_back(name);
            }
            at = i + 1;
        }
        if (!complete) return std::nullopt;
    }
    std::string tags;
    for (auto name = open.rbegin(); name != open.rend(); ++name) tags += "</" + std::string(*name) + ">";
    return tags;
}

std::uint64_t tree_bytes(const Outline &outline) {
    // An element object with its tables, and each attribute's name and value twice over (the
    // parser's copy and the element's).
    return add(mul(outline.elements, 1024), mul(outline.tag_bytes, 4));
}

Verdict scan(std::string_view file, const Document &document, const Inflate &inflate, std::uint64_t memory) {
    Verdict verdict;
    if (document.elements.empty()) return verdict;
    try {
        verdict = Walk(file, document, inflate, memory).run();
    } catch (const Damage &damage) {
        verdict.damage = damage.reason;
    } catch (const std::bad_alloc &) {
        verdict.bytes_needed = saturated;
    }
    return verdict;
}

}  // namespace vorlan::vtu_scan
