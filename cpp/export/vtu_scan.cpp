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

// A word as a length VTK would allocate by: the value converted to a 64-bit integer, with every
// value that no such integer holds (or that is not finite) taken as the largest.
std::uint64_t length_of_word(std::string_view bytes, WordType type, bool big_endian) {
    const std::uint64_t raw = unsigned_word(bytes, big_endian);
    switch (type.kind) {
        case Kind::signed_integer: {
            const unsigned bits = static_cast<unsigned>(bytes.size() * 8);
            const std::uint64_t sign = std::uint64_t(1) << (bits - 1);
            if (raw & sign) return 0;  // negative: the offsets do not increase, nothing is allocated
            return raw;
        }
        case Kind::unsigned_integer:
            return raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? saturated : raw;
        case Kind::real: {
            double value = 0;
            if (bytes.size() == 4) {
                float single;
                const auto bits32 = static_cast<std::uint32_t>(raw);
                std::memcpy(&single, &bits32, 4);
                value = single;
            } else {
                std::memcpy(&value, &raw, 8);
            }
            if (!std::isfinite(value) || value >= 9.2e18) return saturated;
            return value < 1 ? 0 : static_cast<std::uint64_t>(value);
        }
        case Kind::other:
        default: return saturated;
    }
}


// A word as the integer VTK converts it to (reals truncated; what no 64-bit integer holds is
// taken as the largest of them).
std::int64_t integer_of_word(std::string_view bytes, WordType type, bool big_endian) {
    const std::uint64_t raw = unsigned_word(bytes, big_endian);
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    switch (type.kind) {
        case Kind::signed_integer: {
            const unsigned bits = static_cast<unsigned>(bytes.size() * 8);
            if (bits == 64) return static_cast<std::int64_t>(raw);
            const std::uint64_t sign = std::uint64_t(1) << (bits - 1);
            return raw & sign ? static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(sign << 1)
                              : static_cast<std::int64_t>(raw);
        }
        case Kind::unsigned_integer:
            return raw > static_cast<std::uint64_t>(largest) ? largest : static_cast<std::int64_t>(raw);
        case Kind::real: {
            double value = 0;
            if (bytes.size() == 4) {
                float single;
                const auto bits32 = static_cast<std::uint32_t>(raw);
                std::memcpy(&single, &bits32, 4);
                value = single;
            } else {
                std::memcpy(&value, &raw, 8);
            }
            if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return largest;
            return static_cast<std::int64_t>(value);
        }
        case Kind::other:
        default: return largest;
    }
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
        if (type.kind == Kind::other) return 0;
        if (mode_ == Mode::ascii) return ascii_length_at(index, type);
        const std::optional<std::string> word = binary_bytes(mul(index, type.size), type.size);
        if (!word) return 0;
        return length_of_word(*word, type, format_.big_endian);
    }

    // Every value of an integer array as the reader gets it, at most `most` of them; empty when
    // the array is of another type.
    std::optional<std::vector<std::int64_t>> integers(std::uint64_t most) const {
        const WordType type = word_type(array_);
        if (type.kind == Kind::other) return std::nullopt;
        std::vector<std::int64_t> values;
        if (mode_ == Mode::ascii) {
            ascii_tokens(most, [&](std::string_view token) {
                const auto value = integer_prefix(token);
                values.push_back(value.value_or(std::numeric_limits<std::int64_t>::max()));
                return value.has_value();
            });
            return values;
        }
        const std::string bytes = all_bytes(mul(most, type.size));
        for (std::size_t at = 0; at + type.size <= bytes.size(); at += type.size)
            values.push_back(integer_of_word(std::string_view(bytes).substr(at, type.size), type, format_.big_endian));
        return values;
    }

    // The characters of a string array as the reader gets them, at most `most`.
    std::string characters(std::uint64_t most) const {
        if (mode_ != Mode::ascii) return all_bytes(most);
        std::string chars;
        // Each character is a number read as a short; the reading stops at the first that is not.
        ascii_tokens(most, [&](std::string_view token) {
            const auto value = integer_prefix(token);
            if (!value || *value < std::numeric_limits<short>::min() || *value > std::numeric_limits<short>::max())
                return false;
            chars += static_cast<char>(*value);
            return true;
        });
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

    // The tokens of an ASCII block, as `istream >>` splits them, handed to `take` until it
    // returns false or `most` were taken.
    template <class Take>
    void ascii_tokens(std::uint64_t most, Take &&take) const {
        std::size_t at = inline_position();
        for (std::uint64_t k = 0; k < most; ++k) {
            while (at < file_.size() && is_c_space(file_[at])) ++at;
            const std::size_t begin = at;
            while (at < file_.size() && !is_c_space(file_[at]) && file_[at] != '<') ++at;
            if (at == begin || !take(file_.substr(begin, at - begin))) return;
        }
    }

    // `istream >> T` over the block until it fails, as the reader parses ASCII data; the value
    // at `index` as a length.
    std::uint64_t ascii_length_at(std::uint64_t index, WordType type) const {
        std::size_t at = inline_position();
        for (std::uint64_t k = 0;; ++k) {
            while (at < file_.size() && is_c_space(file_[at])) ++at;
            const std::size_t begin = at;
            if (at < file_.size() && (file_[at] == '+' || file_[at] == '-')) ++at;
            const std::size_t digits = at;
            while (at < file_.size() && is_digit(file_[at])) ++at;
            bool any = at > digits;
            if (type.kind == Kind::real) {
                if (at < file_.size() && file_[at] == '.') {
                    ++at;
                    const std::size_t fraction = at;
                    while (at < file_.size() && is_digit(file_[at])) ++at;
                    any = any || at > fraction;
                }
                if (any && at < file_.size() && (file_[at] == 'e' || file_[at] == 'E')) {
                    std::size_t e = at + 1;
                    if (e < file_.size() && (file_[e] == '+' || file_[e] == '-')) ++e;
                    const std::size_t exponent = e;
                    while (e < file_.size() && is_digit(file_[e])) ++e;
                    if (e > exponent) at = e;
                }
            }
            if (!any) return 0;
            if (k < index) continue;
            const std::string token(file_.substr(begin, at - begin));
            if (type.kind == Kind::real) {
                double value = 0;
                std::from_chars(token.data() + (token[0] == '+'), token.data() + token.size(), value);
                if (!std::isfinite(value) || value >= 9.2e18) return saturated;
                return value < 1 ? 0 : static_cast<std::uint64_t>(value);
            }
            const auto value = integer_prefix(token);
            if (!value) return saturated;  // the stream fails at an overflow; taken at its largest
            // A negative value read into an unsigned type wraps to a large one.
            if (*value < 0) return type.kind == Kind::unsigned_integer ? saturated : 0;
            return static_cast<std::uint64_t>(*value);
        }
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
            for (const Element *cells_element : children(*pieces[p], "Cells")) {
                const auto [kept_cells, reading_cells] = cell_arrays(*cells_element, cells, total_points);
                kept = add(kept, kept_cells);
                reading = std::max(reading, reading_cells);
            }
        }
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
    }

    // The first nested array of `cells_element` with this name, as the reader finds it.
    const Element *cell_array(const Element &cells_element, std::string_view wanted) const {
        for (std::size_t child : cells_element.children) {
            const Element &array = document_.elements[child];
            const std::string *name = array.attribute("Name");
            if (name && *name == wanted) return &array;
        }
        return nullptr;
    }

    // The cell arrays of one piece: what they add to the output, and what reading them takes at
    // the peak (the offsets and the connectivity as read and as converted to 64-bit ids).
    std::pair<std::uint64_t, std::uint64_t> cell_arrays(const Element &cells_element, std::uint64_t cells,
                                                        std::uint64_t n_points) {
        std::uint64_t reading = 0;
        for (std::size_t child : cells_element.children) {
            const Element &array = document_.elements[child];
            // The reader makes each of them with the components stated before it checks for one.
            if (components_of(array) != 1)
                throw Damage{"its cell array " + array_name(array) + " states " +
                             *array.attribute("NumberOfComponents") + " components"};
            reading = std::max(reading, data_of(array).reading_bytes());
        }
        const Element *offsets = cell_array(cells_element, "offsets");
        const Element *connectivity = cell_array(cells_element, "connectivity");
        const Element *types = cell_array(cells_element, "types");
        if (cells == 0 || !offsets) return {0, reading};
        const ArrayData &offsets_data = data_of(*offsets);
        offsets_data.check_held(cells);
        const std::uint64_t length = offsets_data.length_at(cells - 1);
        if (connectivity) data_of(*connectivity).check_held(length);
        if (types) data_of(*types).check_held(cells);
        const std::uint64_t offsets_bytes = mul(cells + 1, add(word_type(*offsets).size, 8));
        const std::uint64_t connectivity_bytes =
            mul(length, add(connectivity ? word_type(*connectivity).size : 8, 8));
        const std::uint64_t types_bytes = types ? mul(cells, word_type(*types).size) : 0;
        reading = add(reading, add(offsets_bytes, add(connectivity_bytes, types_bytes)));
        std::uint64_t kept = mul(add(length, cells + 1), 8);
        kept = add(kept, polyhedra(cells_element, cells, n_points));
        return {kept, reading};
    }

    // The face lists of polyhedra: the older layout ("faces", "faceoffsets") is walked by the
    // reader by the counts it holds, so it must stay inside its stream and name points that
    // exist; the newer one is read as offsets and ids, which the reader checks for order and
    // read_vtu checks for bounds once read.
    std::uint64_t polyhedra(const Element &cells_element, std::uint64_t cells, std::uint64_t n_points) {
        std::uint64_t kept = 0;
        for (std::string_view name : {"face_connectivity", "face_offsets", "polyhedron_to_faces", "polyhedron_offsets"}) {
            if (const Element *array = cell_array(cells_element, name)) {
                const ArrayData &block = data_of(*array);
                // Their lengths are known only from the other arrays: the largest stated is taken.
                const auto values = block.integers(memory_ / 8);
                kept = add(kept, mul(values ? values->size() : 0, 16));
            }
        }
        const Element *faces = cell_array(cells_element, "faces");
        const Element *face_offsets = cell_array(cells_element, "faceoffsets");
        if (!faces || !face_offsets) return kept;
        const auto ends = data_of(*face_offsets).integers(cells);
        const auto stream = data_of(*faces).integers(memory_ / 8);
        if (!ends || !stream) throw Damage{"its polyhedron faces are not stored as integers"};
        const auto damaged = [](std::string what) { return Damage{"its polyhedron faces " + std::move(what)}; };
        std::uint64_t at = 0;
        for (std::size_t cell = 0; cell < ends->size(); ++cell) {
            const std::int64_t end = (*ends)[cell];
            if (end < 0) continue;  // not a polyhedron
            if (static_cast<std::uint64_t>(end) > stream->size() || static_cast<std::uint64_t>(end) < at)
                throw damaged("of cell " + std::to_string(cell) + " end outside the face stream");
            const std::int64_t n_faces = (*stream)[at++];
            if (n_faces < 0) throw damaged("of cell " + std::to_string(cell) + " are counted as " + std::to_string(n_faces));
            for (std::int64_t f = 0; f < n_faces; ++f) {
                if (at >= static_cast<std::uint64_t>(end))
                    throw damaged("of cell " + std::to_string(cell) + " run past their end");
                const std::int64_t n_ids = (*stream)[at++];
                if (n_ids < 0 || static_cast<std::uint64_t>(n_ids) > static_cast<std::uint64_t>(end) - at)
                    throw damaged("of cell " + std::to_string(cell) + " run past their end");
                for (std::int64_t k = 0; k < n_ids; ++k) {
                    const std::int64_t id = (*stream)[at++];
                    if (id < 0 || static_cast<std::uint64_t>(id) >= n_points)
                        throw damaged("of cell " + std::to_string(cell) + " name point " + std::to_string(id) +
                                      ", but there are " + std::to_string(n_points) + " points");
                }
            }
            at = static_cast<std::uint64_t>(end);
        }
        return add(kept, mul(stream->size(), 24));
    }

    std::string_view file_;
    const Document &document_;
    const Inflate &inflate_;
    std::uint64_t memory_;
    std::map<const Element *, ArrayData> blocks_;
    Format format_;
};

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
            // A start tag: up to its '>' outside quoted attribute values.
            std::size_t i = at + 1;
            char quote = 0;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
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
