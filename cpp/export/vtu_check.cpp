// Vetting a .vtu file before VTK's reader reads it: the file is mapped, scanned, and refused with
// a memory or OS error naming it when the reader would not come through it.
#include "export/bindings.h"
#include "common/memory.h"
#include "export/vtu_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::file_output {

namespace {

// The file's bytes, mapped read-only for the scan.
class MappedFile {
public:
    explicit MappedFile(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = static_cast<std::size_t>(info.st_size);
            if (size_ > 0) {
                void *data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                data_ = data == MAP_FAILED ? nullptr : data;
            }
            opened_ = size_ == 0 || data_;
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool opened() const { return opened_; }
    std::string_view bytes() const { return {static_cast<const char *>(data_), data_ ? size_ : 0}; }

private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
    bool opened_ = false;
};

// zlib and LZMA blocks are inflated by the interpreter's own modules, at most `size` bytes.
std::optional<std::string> inflate_with_python(vtu_scan::Compressor compressor, std::string_view compressed,
                                               std::size_t size) {
    const bool zlib = compressor == vtu_scan::Compressor::zlib;
    nb::object maker = zlib ? vorlan::import_attr("zlib", "decompressobj") : vorlan::import_attr("lzma", "LZMADecompressor");
    nb::object error = zlib ? vorlan::import_attr("zlib", "error") : vorlan::import_attr("lzma", "LZMAError");
    nb::object inflater = maker();
    nb::object inflate = inflater.attr("decompress");
    nb::object inflated;
    try {
        inflated = inflate(nb::bytes(compressed.data(), compressed.size()), size);
    } catch (nb::python_error &failure) {
        if (!failure.matches(error)) throw;
        return std::nullopt;
    }
    char *data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(inflated.ptr(), &data, &length) != 0) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

void vet_vtu_file(const std::string &path, nb::handle text) {
    MappedFile file(path);
    // What cannot be opened here the reader cannot open either; it reports that itself.
    if (!file.opened()) return;
    const std::uint64_t memory = vorlan::available_memory_bytes().value_or(std::numeric_limits<std::uint64_t>::max());
    const vtu_scan::Verdict verdict = vtu_scan::scan(file.bytes(), inflate_with_python, memory);
    if (verdict.damage) {
        vorlan::raise_from_none(PyExc_OSError, vorlan::repr(text) + " cannot be read safely: " + *verdict.damage);
    }
    vorlan::require_memory(static_cast<double>(verdict.bytes_needed), "Reading " + vorlan::repr(text));
}

}  // namespace vorlan::file_output
