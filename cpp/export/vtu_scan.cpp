// What VTK's XML unstructured-grid reader would do with a file, worked out before it runs.
//
// The reader trusts its input: it allocates arrays by the counts the file states (points, cells,
// components, the last cell offset, the blocks of a compression header) and a failed
// allocation throws through the interpreter; it divides by a compression block size of 0, walks
// polyhedron face lists and quadrature definitions without bounds, and reads offsets that a
// truncated block never filled. This scan mirrors the reader's own reading of the file (its XML
// structure as expat sees it, its base64 and raw streams, its compression headers) far enough to
// know the largest allocation and to refuse what it cannot read safely.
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

// --- the XML structure, as expat builds it for VTK's parser ----------------------------------

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::size_t start = 0;  // the offset of its '<', which VTK's parser keeps as its byte index
    std::vector<std::size_t> children;

    const std::string *attribute(std::string_view key) const {
        for (const auto &[name_, value] : attributes)
            if (name_ == key) return &value;
        return nullptr;
    }
};

struct Document {
    std::vector<Element> elements;  // elements[0] is the root
    std::optional<std::size_t> appended;  // the AppendedData element, if there is one
};

// Character classes of the C locale, which VTK's streams use, whatever locale the process has.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_c_space(char c) { return is_space(c) || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_name_char(unsigned char c) {
    return is_digit(static_cast<char>(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == ':' || c == '-' || c == '.' || c >= 0x80;
}

void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// An attribute value with its character and predefined entity references replaced; without a
// document type there are no others, and expat refuses the document for any other.
std::string attribute_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '<') throw Damage{"its XML is not well-formed"};
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const std::size_t end = raw.find(';', i);
        if (end == std::string_view::npos) throw Damage{"its XML is not well-formed"};
        const std::string_view entity = raw.substr(i + 1, end - i - 1);
        if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "amp") out += '&';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) throw Damage{"its XML is not well-formed"};
            std::uint32_t code = 0;
            for (char c : digits) {
                const int digit = is_digit(c)                 ? c - '0'
                                  : hex && is_hex_digit(c)      ? (c | 0x20) - 'a' + 10
                                                                : -1;
                if (digit < 0) throw Damage{"its XML is not well-formed"};
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            }
            if (code == 0 || code > 0x10FFFF) throw Damage{"its XML is not well-formed"};
            append_utf8(out, code);
        } else {
            throw Damage{"its XML is not well-formed"};
        }
        i = end;
    }
    return out;
}

// VTK's parser stops at the first "<AppendedData" in the text, wherever it stands, and ends the
// document there; what follows is data, not XML.
Document parse(std::string_view file) {
    static constexpr std::string_view appended_tag = "<AppendedData";
    const std::size_t cut = file.find(appended_tag);
    const std::string_view text = file.substr(0, cut);

    Document document;
    std::vector<std::size_t> open;
    bool root_closed = false;
    std::size_t pos = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    if (text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 2) == "\xFF\xFE")
        throw Damage{"it is not in UTF-8, the only encoding checked"};

    auto start_tag = [&](std::size_t at, std::string_view source) -> std::size_t {
        std::size_t i = at + 1;
        const std::size_t name_begin = i;
        while (i < source.size() && is_name_char(static_cast<unsigned char>(source[i]))) ++i;
        if (i == name_begin || is_digit(source[name_begin]))
            throw Damage{"its XML is not well-formed"};
        if (root_closed) throw Damage{"its XML is not well-formed"};
        Element element;
        element.name = std::string(source.substr(name_begin, i - name_begin));
        element.start = at;
        bool empty = false;
        while (true) {
            const std::size_t before = i;
            while (i < source.size() && is_space(source[i])) ++i;
            if (i >= source.size()) throw Damage{"its XML is not well-formed"};
            if (source[i] == '>') {
                ++i;
                break;
            }
            if (source[i] == '/') {
                if (i + 1 >= source.size() || source[i + 1] != '>') throw Damage{"its XML is not well-formed"};
                empty = true;
                i += 2;
                break;
            }
            if (i == before) throw Damage{"its XML is not well-formed"};
            const std::size_t key_begin = i;
            while (i < source.size() && is_name_char(static_cast<unsigned char>(source[i]))) ++i;
            if (i == key_begin) throw Damage{"its XML is not well-formed"};
            std::string key(source.substr(key_begin, i - key_begin));
            while (i < source.size() && is_space(source[i])) ++i;
            if (i >= source.size() || source[i] != '=') throw Damage{"its XML is not well-formed"};
            ++i;
            while (i < source.size() && is_space(source[i])) ++i;
            if (i >= source.size() || (source[i] != '"' && source[i] != '\''))
                throw Damage{"its XML is not well-formed"};
            const char quote = source[i++];
            const std::size_t value_end = source.find(quote, i);
            if (value_end == std::string_view::npos) throw Damage{"its XML is not well-formed"};
            if (element.attribute(key)) throw Damage{"its XML is not well-formed"};
            element.attributes.emplace_back(std::move(key), attribute_value(source.substr(i, value_end - i)));
            i = value_end + 1;
        }
        const std::size_t index = document.elements.size();
        if (open.empty()) {
            if (index != 0) throw Damage{"its XML is not well-formed"};
        } else {
            document.elements[open.back()].children.push_back(index);
        }
        document.elements.push_back(std::move(element));
        // VTK frees and walks its element tree recursively; nothing VTK writes nests deeper
        // than a handful of levels.
        if (open.size() >= 256) throw Damage{"its XML elements nest too deeply"};
        if (empty) {
            if (open.empty()) root_closed = true;
        } else {
            open.push_back(index);
        }
        return i;
    };

    while (pos < text.size()) {
        const std::size_t lt = text.find('<', pos);
        const std::size_t stop = lt == std::string_view::npos ? text.size() : lt;
        // Outside the root element only white space may stand.
        if (open.empty()) {
            for (std::size_t i = pos; i < stop; ++i)
                if (!is_space(text[i])) throw Damage{"its XML is not well-formed"};
        }
        if (lt == std::string_view::npos) break;
        const std::string_view rest = text.substr(lt);
        if (rest.substr(0, 4) == "<!--") {
            const std::size_t end = text.find("-->", lt + 4);
            if (end == std::string_view::npos) throw Damage{"its XML is not well-formed"};
            pos = end + 3;
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            if (open.empty()) throw Damage{"its XML is not well-formed"};
            const std::size_t end = text.find("]]>", lt + 9);
            if (end == std::string_view::npos) throw Damage{"its XML is not well-formed"};
            pos = end + 3;
        } else if (rest.substr(0, 2) == "<?") {
            const std::size_t end = text.find("?>", lt + 2);
            if (end == std::string_view::npos) throw Damage{"its XML is not well-formed"};
            const std::string_view declaration = text.substr(lt, end - lt);
            const std::size_t encoding = declaration.find("encoding");
            if (lt == pos && pos <= 3 && encoding != std::string_view::npos) {
                std::string value(declaration.substr(encoding));
                for (char &c : value) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
                if (value.find("utf-8") == std::string::npos && value.find("ascii") == std::string::npos)
                    throw Damage{"it is not in UTF-8, the only encoding checked"};
            }
            pos = end + 2;
        } else if (rest.substr(0, 2) == "<!") {
            // A document type could declare entities that expand into elements and attributes.
            throw Damage{"it holds a document type declaration"};
        } else if (rest.substr(0, 2) == "</") {
            const std::size_t end = text.find('>', lt);
            if (end == std::string_view::npos || open.empty()) throw Damage{"its XML is not well-formed"};
            std::string_view name = text.substr(lt + 2, end - lt - 2);
            while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
            if (name != document.elements[open.back()].name) throw Damage{"its XML is not well-formed"};
            open.pop_back();
            if (open.empty()) root_closed = true;
            pos = end + 1;
        } else {
            pos = start_tag(lt, text);
        }
    }

    if (cut != std::string_view::npos) {
        // The parser reads the rest of the AppendedData tag, closes it and then the document.
        const std::size_t end = file.find('>', cut);
        if (end == std::string_view::npos || open.size() != 1) throw Damage{"its XML is not well-formed"};
        std::string tag(file.substr(cut, end - cut));
        if (tag.back() != '/') tag += '/';
        tag += '>';
        start_tag(0, tag);
        Element &appended = document.elements.back();
        appended.start = cut;
        if (appended.name == "AppendedData") document.appended = document.elements.size() - 1;
        open.clear();
        root_closed = true;
    }
    if (document.elements.empty()) throw Damage{"it holds no XML element"};
    if (!root_closed) throw Damage{"its XML is not well-formed"};
    return document;
}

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
    table['='] = 0;  // VTK decodes the padding as 0 and ends the stream after it
    return table;
}();

// A data block as VTK's input streams see it: raw bytes, or base64 text decoded four characters
// at a time, from a position in the file.
struct Stream {
    std::string_view file;
    std::size_t start = 0;
    bool base64 = false;

    // Up to `length` bytes from `offset` on; fewer where the stream ends.
    std::string read(std::uint64_t offset, std::size_t length) const {
        std::string out;
        if (!base64) {
            if (start > file.size() || offset >= file.size() - start) return out;
            const std::size_t from = start + static_cast<std::size_t>(offset);
            return std::string(file.substr(from, std::min(length, file.size() - from)));
        }
        const std::uint64_t quad = offset / 3;
        std::size_t skip = static_cast<std::size_t>(offset % 3);
        if (quad > (file.size() - std::min(start, file.size())) / 4) return out;
        std::size_t at = start + static_cast<std::size_t>(quad) * 4;
        while (out.size() < length && at + 4 <= file.size()) {
            std::uint8_t d[4];
            for (int k = 0; k < 4; ++k) d[k] = base64_table[static_cast<unsigned char>(file[at + k])];
            if (d[0] == 0xFF || d[1] == 0xFF || d[2] == 0xFF || d[3] == 0xFF) break;
            const char bytes[3] = {static_cast<char>((d[0] << 2) | (d[1] >> 4)),
                                   static_cast<char>(((d[1] << 4) & 0xF0) | (d[2] >> 2)),
                                   static_cast<char>(((d[2] << 6) & 0xC0) | d[3])};
            const std::size_t decoded = file[at + 2] == '=' ? 1 : file[at + 3] == '=' ? 2 : 3;
            for (std::size_t k = skip; k < decoded && out.size() < length; ++k) out += bytes[k];
            skip = 0;
            at += 4;
            if (decoded < 3) break;
        }
        return out;
    }

    // How many bytes the stream holds from `offset` on, counting no further than `limit`.
    std::uint64_t held_from(std::uint64_t offset, std::uint64_t limit) const {
        if (!base64) {
            if (start > file.size() || offset >= file.size() - start) return 0;
            return std::min<std::uint64_t>(limit, file.size() - start - offset);
        }
        std::uint64_t held = 0;
        const std::uint64_t quad = offset / 3;
        if (quad > (file.size() - std::min(start, file.size())) / 4) return 0;
        std::size_t at = start + static_cast<std::size_t>(quad) * 4;
        std::uint64_t skip = offset % 3;
        while (held < limit && at + 4 <= file.size()) {
            bool valid = true;
            for (int k = 0; k < 4; ++k)
                valid = valid && base64_table[static_cast<unsigned char>(file[at + k])] != 0xFF;
            if (!valid) break;
            const std::uint64_t decoded = file[at + 2] == '=' ? 1 : file[at + 3] == '=' ? 2 : 3;
            held += decoded > skip ? decoded - skip : 0;
            skip = 0;
            at += 4;
            if (decoded < 3) break;
        }
        return std::min(held, limit);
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

std::optional<std::string> inflate_lz4(std::string_view in, std::size_t size) {
    std::string out;
    out.reserve(size);
    std::size_t ip = 0;
    auto length_extension = [&](std::size_t length) -> std::optional<std::size_t> {
        if (length != 15) return length;
        while (true) {
            if (ip >= in.size()) return std::nullopt;
            const auto byte = static_cast<unsigned char>(in[ip++]);
            length += byte;
            if (length > size) return std::nullopt;
            if (byte != 255) return length;
        }
    };
    while (ip < in.size()) {
        const auto token = static_cast<unsigned char>(in[ip++]);
        const auto literals = length_extension(token >> 4);
        if (!literals || *literals > in.size() - ip || out.size() + *literals > size) return std::nullopt;
        out.append(in.substr(ip, *literals));
        ip += *literals;
        if (ip == in.size()) break;
        if (in.size() - ip < 2) return std::nullopt;
        const std::size_t distance = static_cast<unsigned char>(in[ip]) | (static_cast<unsigned char>(in[ip + 1]) << 8);
        ip += 2;
        if (distance == 0 || distance > out.size()) return std::nullopt;
        const auto match = length_extension(token & 15);
        if (!match || out.size() + *match + 4 > size) return std::nullopt;
        for (std::size_t k = 0; k < *match + 4; ++k) out += out[out.size() - distance];
    }
    return out;
}

// One array element's data block, as the reader would read it.
class ArrayData {
public:
    ArrayData(std::string_view file, const Element &array, const Format &format, std::size_t appended_start,
              bool appended_raw, const Inflate &inflate, std::uint64_t memory)
        : file_(file), array_(array), format_(format), inflate_(inflate), memory_(memory) {
        const std::string *data_format = array.attribute("format");
        if (data_format && *data_format == "appended") {
            mode_ = Mode::binary;
            const auto offset = integer_attribute(array, "offset");
            if (!offset) {
                mode_ = Mode::unread;
                return;
            }
            // A seek before the file's start fails, and the reader reads nothing.
            const std::int64_t position = static_cast<std::int64_t>(appended_start) + *offset;
            const auto size = static_cast<std::int64_t>(file.size());
            const std::int64_t start = position < 0 ? size : std::min(position, size);
            stream_ = {file, static_cast<std::size_t>(start), !appended_raw};
        } else if (data_format && *data_format == "binary") {
            mode_ = Mode::binary;
            stream_ = {file, inline_position(), true};
        } else if (!data_format || *data_format == "ascii") {
            mode_ = Mode::ascii;
        } else {
            mode_ = Mode::unread;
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
            return mul(mul(tokens, 2), word_type(array_).size);
        }
        if (mode_ != Mode::binary || !format_.compressor) return 0;
        return add(mul(blocks_, 16 + format_.header_size), add(block_size_, largest_compressed_));
    }

    // Refuses a block whose stated length reaches past the data the file holds for it: the
    // reader would leave the rest of the array as uninitialised memory.
    void check_held(std::uint64_t words) const {
        if (mode_ != Mode::binary || format_.compressor) return;
        const std::string header = stream_.read(0, format_.header_size);
        if (header.size() < format_.header_size) return;
        const std::size_t word = word_type(array_).size;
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
        if (mode_ != Mode::binary) return 0;
        const std::uint64_t offset = mul(index, type.size);
        if (!format_.compressor) {
            const std::string header = stream_.read(0, format_.header_size);
            if (header.size() < format_.header_size) return 0;
            const std::uint64_t stated = unsigned_word(header, format_.big_endian) / type.size * type.size;
            if (add(offset, type.size) > stated) return 0;
            const std::string word = stream_.read(add(format_.header_size, offset), type.size);
            if (word.size() < type.size) return 0;
            return length_of_word(word, type, format_.big_endian);
        }
        if (blocks_ == 0 || add(offset, type.size) > total_size_) return 0;
        const std::uint64_t block = offset / block_size_, inner = offset % block_size_;
        const std::uint64_t this_size = block + 1 == blocks_ && last_size_ ? last_size_ : block_size_;
        if (inner + type.size > this_size) throw Damage{"a compressed word spans two blocks"};
        // A block larger than the memory left fails the reading for want of memory anyway.
        if (this_size > memory_) return saturated;
        const auto compressed_size = static_cast<std::size_t>(compressed_sizes_[block]);
        const std::string compressed = data_.read(block_offsets_[block], compressed_size);
        if (compressed.size() < compressed_sizes_[block]) return 0;
        std::optional<std::string> inflated =
            *format_.compressor == Compressor::lz4
                ? inflate_lz4(compressed, static_cast<std::size_t>(this_size))
                : inflate_(*format_.compressor, compressed, static_cast<std::size_t>(this_size));
        // A block that inflates to less than it states leaves the rest of the reader's buffer
        // uninitialised, and the offset read from there is anything.
        if (!inflated || inflated->size() < this_size)
            throw Damage{"a compressed block of its data array " + name() + " does not inflate to its size"};
        return length_of_word(std::string_view(*inflated).substr(static_cast<std::size_t>(inner), type.size), type,
                              format_.big_endian);
    }

private:
    enum class Mode { ascii, binary, unread };

    // Where the reader finds inline data: after the first '>' from the element's '<' on (which
    // may stand inside an attribute value), and after white space.
    std::size_t inline_position() const {
        std::size_t at = file_.find('>', array_.start);
        if (at == std::string_view::npos) return file_.size();
        ++at;
        while (at < file_.size() && is_space(file_[at])) ++at;
        return at;
    }

    std::string truncated() const { return "its data array " + name() + " is shorter than its header states"; }

    std::string name() const { return array_name(array_); }

    void read_compression_header() {
        const std::size_t word = format_.header_size;
        const std::string head = stream_.read(0, 3 * word);
        if (head.size() < 3 * word) {
            mode_ = Mode::unread;  // the reader stops at a short header, before allocating
            return;
        }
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
    Mode mode_ = Mode::unread;
    Stream stream_, data_;
    std::uint64_t blocks_ = 0, block_size_ = 0, last_size_ = 0, total_size_ = 0, largest_compressed_ = 0;
    std::vector<std::uint64_t> block_offsets_, compressed_sizes_;
};

// --- the reader's walk over the document -----------------------------------------------------

class Walk {
public:
    Walk(std::string_view file, const Document &document, const Inflate &inflate, std::uint64_t memory)
        : file_(file), document_(document), inflate_(inflate), memory_(memory) {}

    std::uint64_t bytes_needed() {
        const Element &root = document_.elements[0];
        refuse_unwalkable();
        if (root.name != "VTKFile") return 0;
        if (!read_format(root)) return 0;
        const Element *grid = first_child(root, "UnstructuredGrid");
        if (!grid) return 0;

        std::vector<const Element *> pieces = children(*grid, "Piece");
        std::uint64_t total_points = 0, total_cells = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
        for (const Element *piece : pieces) {
            const auto points = count_attribute(*piece, "NumberOfPoints");
            const auto cells = count_attribute(*piece, "NumberOfCells");
            // A piece without its counts fails the reading before any data is allocated.
            if (!points || !cells) return 0;
            counts.emplace_back(*points, *cells);
            total_points = add(total_points, *points);
            total_cells = add(total_cells, *cells);
        }

        // The arrays of the output are laid out by the first piece, at the total counts; the
        // cell types are the reader's own array of one byte a cell.
        std::uint64_t kept = total_cells, reading = 0;
        if (!pieces.empty()) {
            for (const Element *data : children(*pieces[0], "PointData")) {
                for (const Element *array : children(*data, "DataArray")) {
                    kept = add(kept, array_bytes(*array, total_points));
                    // read_vtu widens 2-component point arrays to 3 after the reader.
                    if (components_of(*array) == 2) kept = add(kept, mul(total_points, 24));
                }
            }
            for (const Element *points : children(*pieces[0], "Points"))
                if (!points->children.empty())
                    kept = add(kept, array_bytes(document_.elements[points->children[0]], total_points));
            for (const Element *data : children(*pieces[0], "CellData"))
                for (const Element *array : children(*data, "DataArray"))
                    kept = add(kept, array_bytes(*array, total_cells));
        }
        if (const Element *field = first_child(*grid, "FieldData")) {
            for (const Element *array : children(*field, "DataArray")) {
                const std::uint64_t tuples = count_attribute(*array, "NumberOfTuples").value_or(0);
                kept = add(kept, array_bytes(*array, tuples));
                const ArrayData &block = data_of(*array);
                block.check_held(mul(tuples, components_of(*array)));
                reading = std::max(reading, block.reading_bytes());
            }
        }

        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const auto [points, cells] = counts[p];
            for (const char *group : {"PointData", "CellData", "Points"}) {
                for (const Element *data : children(*pieces[p], group)) {
                    for (std::size_t child : data->children) {
                        const Element &array = document_.elements[child];
                        const ArrayData &block = data_of(array);
                        block.check_held(mul(group[0] == 'C' ? cells : points, components_of(array)));
                        reading = std::max(reading, block.reading_bytes());
                    }
                }
            }
            for (const Element *cells_element : children(*pieces[p], "Cells")) {
                const auto [kept_cells, reading_cells] = cell_arrays(*cells_element, cells);
                kept = add(kept, kept_cells);
                reading = std::max(reading, reading_cells);
            }
        }
        return add(kept, reading);
    }

private:
    void refuse_unwalkable() const {
        for (const Element &element : document_.elements) {
            if (element.name != "InformationKey") continue;
            const std::string *location = element.attribute("location");
            // Their reading calls atoi on attributes that may be missing and allocates by the
            // products of others.
            if (location && *location == "vtkQuadratureSchemeDefinition")
                throw Damage{"it holds quadrature scheme definitions, which are not read"};
        }
    }

    bool read_format(const Element &root) {
        if (const std::string *order = root.attribute("byte_order")) {
            if (*order == "BigEndian") format_.big_endian = true;
            else if (*order != "LittleEndian") return false;
        }
        if (const std::string *header = root.attribute("header_type")) {
            if (*header == "UInt64") format_.header_size = 8;
            else if (*header != "UInt32") return false;
        }
        // A compressor that VTK does not know is reported and the data read as uncompressed.
        if (const std::string *compressor = root.attribute("compressor")) {
            if (*compressor == "vtkZLibDataCompressor") format_.compressor = Compressor::zlib;
            else if (*compressor == "vtkLZ4DataCompressor") format_.compressor = Compressor::lz4;
            else if (*compressor == "vtkLZMADataCompressor") format_.compressor = Compressor::lzma;
        }
        if (document_.appended) {
            const Element &appended = document_.elements[*document_.appended];
            const std::string *encoding = appended.attribute("encoding");
            appended_raw_ = encoding && *encoding == "raw";
            // After the first '>' and white space comes a '_', which is not data.
            std::size_t at = file_.find('>', appended.start);
            at = at == std::string_view::npos ? file_.size() : at + 1;
            while (at < file_.size() && is_space(file_[at])) ++at;
            appended_start_ = at < file_.size() && file_[at] == '_' ? at + 1 : at;
        }
        return true;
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
        return add(mul(mul(tuples, components), word_type(array).size), mul(components, 64));
    }

    // Each array's block is looked at once: a compression header is checked against the whole
    // block it heads.
    const ArrayData &data_of(const Element &array) {
        auto found = blocks_.find(&array);
        if (found == blocks_.end()) {
            ArrayData block(file_, array, format_, appended_start_, appended_raw_, inflate_, memory_);
            found = blocks_.emplace(&array, std::move(block)).first;
        }
        return found->second;
    }

    // The cell arrays of one piece: what they add to the output, and what reading them takes at
    // the peak (the offsets and the connectivity as read and as converted to 64-bit ids).
    std::pair<std::uint64_t, std::uint64_t> cell_arrays(const Element &cells_element, std::uint64_t cells) {
        static constexpr std::string_view polyhedron_arrays[] = {
            "faces", "faceoffsets", "polyhedron_offsets", "polyhedron_to_faces", "face_offsets", "face_connectivity"};
        const Element *offsets = nullptr, *connectivity = nullptr, *types = nullptr;
        std::uint64_t reading = 0;
        for (std::size_t child : cells_element.children) {
            const Element &array = document_.elements[child];
            const std::string *name = array.attribute("Name");
            if (array.name != "DataArray" || !name) continue;
            // The reader walks polyhedron face lists by the counts they hold.
            for (std::string_view polyhedron : polyhedron_arrays)
                if (*name == polyhedron) throw Damage{"it holds polyhedron cells, which are not read"};
            // The reader takes the first array of each name.
            if (*name == "offsets" && !offsets) offsets = &array;
            if (*name == "connectivity" && !connectivity) connectivity = &array;
            if (*name == "types" && !types) types = &array;
            reading = std::max(reading, data_of(array).reading_bytes());
        }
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
        return {mul(add(length, cells + 1), 8), reading};
    }

    std::string_view file_;
    const Document &document_;
    const Inflate &inflate_;
    std::uint64_t memory_;
    std::map<const Element *, ArrayData> blocks_;
    Format format_;
    std::size_t appended_start_ = 0;  // with no AppendedData element the reader seeks from the start
    bool appended_raw_ = false;
};

}  // namespace

Verdict scan(std::string_view file, const Inflate &inflate, std::uint64_t memory) {
    Verdict verdict;
    try {
        const Document document = parse(file);
        verdict.bytes_needed = Walk(file, document, inflate, memory).bytes_needed();
    } catch (const Damage &damage) {
        verdict.damage = damage.reason;
    } catch (const std::bad_alloc &) {
        // The reader builds the same element tree, and would not get further either.
        verdict.bytes_needed = saturated;
    }
    return verdict;
}

}  // namespace vorlan::vtu_scan
