// What VTK's XML unstructured-grid reader would do with a file, worked out from the file's bytes
// before the reader runs: how much memory it would ask for at most, and whether the file holds
// what the reader walks without checking. Plain C++: the decompressors that the interpreter
// provides come in through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::vtu_scan {

enum class Compressor { zlib, lz4, lzma };

// `compressed` inflated by `compressor`, or empty when it is not a valid stream of that kind. At
// most `size` bytes are made.
using Inflate = std::function<std::optional<std::string>(Compressor compressor, std::string_view compressed,
                                                         std::size_t size)>;

struct Verdict {
    // The most memory the reader, and the widening of 2-component point arrays after it, would
    // take, in bytes (saturated at the largest value).
    std::uint64_t bytes_needed = 0;
    // Why the file must not reach the reader at all, if it must not.
    std::optional<std::string> damage;
};

// `memory` is what the process can still take: no block larger than that is inflated here.
Verdict scan(std::string_view file, const Inflate &inflate, std::uint64_t memory);

}  // namespace vorlan::vtu_scan
