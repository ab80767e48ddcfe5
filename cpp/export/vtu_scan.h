// What VTK's XML unstructured-grid reader would do with a file, worked out from the element tree
// that the reader's own parser made and from the file's bytes, before the reader reads the data:
// how much memory it would ask for at most, and whether the file holds what the reader walks
// without checking. Plain C++: the decompressors come in through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::vtu_scan {

enum class Compressor { zlib, lz4, lzma };

// `compressed` inflated by `compressor` to exactly `size` bytes, or empty when it is not a valid
// stream of that kind.
using Inflate = std::function<std::optional<std::string>(Compressor compressor, std::string_view compressed,
                                                         std::size_t size)>;

// One XML element as the reader's parser keeps it: its name, its attributes (values with their
// references replaced), the byte index of its '<' in the file, and its nested elements.
struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::uint64_t start = 0;
    std::vector<std::size_t> children;

    const std::string *attribute(std::string_view key) const {
        for (const auto &[name_, value] : attributes)
            if (name_ == key) return &value;
        return nullptr;
    }
};

struct Document {
    std::vector<Element> elements;  // elements[0] is the root; children index into this
    // Where the appended data starts (after its '_'), if the file has an AppendedData element.
    std::optional<std::uint64_t> appended_position;
    bool appended_raw = false;
    // How many cell types the reader's tables hold (VTK_NUMBER_OF_CELL_TYPES of the VTK in use).
    std::int64_t cell_types = 0;
};

// What the reader's parser would meet before it builds its tree: how deeply the elements nest
// (the tree is built and freed recursively) and how many elements and attribute bytes it holds.
struct Outline {
    std::size_t depth = 0;
    std::uint64_t elements = 0;
    std::uint64_t tag_bytes = 0;
};

// A rough pass over the markup of `file` (up to "<AppendedData"), erring towards deeper nesting.
Outline outline(std::string_view file);

// The memory the parser's element tree takes at most for that outline, in bytes.
std::uint64_t tree_bytes(const Outline &outline);

// The end tags that close, innermost first, the elements still open at the end of `prefix` (the
// file's bytes up to a point between two tags), so that the prefix and these tags make a document
// of their own. Empty when the prefix does not end between tags of plain 8-bit text, or closes
// an element it never opened.
std::optional<std::string> closing_tags(std::string_view prefix);

struct Verdict {
    // The most memory the reader, and the widening of 2-component point arrays after it, would
    // take, in bytes (saturated at the largest value).
    std::uint64_t bytes_needed = 0;
    // Why the file must not reach the reader at all, if it must not.
    std::optional<std::string> damage;
    // The points and cells the file declares, summed over its pieces.
    std::uint64_t points = 0, cells = 0;
};

// `memory` is what the process can still take: no block larger than that is inflated here.
Verdict scan(std::string_view file, const Document &document, const Inflate &inflate, std::uint64_t memory);

}  // namespace vorlan::vtu_scan
