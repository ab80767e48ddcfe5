// Reading a .vtu file with VTK's reader under watch: its markup is outlined before the reader's
// parser builds its tree, the tree the parser built is scanned with the file's bytes before the
// reader reads the data, and what the reader reports (errors and warnings) or fails to make is
// raised as an OS error naming the file.
#include "export/bindings.h"
#include "common/memory.h"
#include "export/vtu_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::file_output {

namespace {

// The file's bytes, mapped read-only while they are looked at.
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
                no_room_ = !data_ && errno == ENOMEM;
            }
            opened_ = size_ == 0 || data_;
        }
        ::close(fd);
    }
    ~MappedFile() { release(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool opened() const { return opened_; }
    // The address space has no room for the file itself, let alone for what is read from it.
    bool no_room() const { return no_room_; }
    std::uint64_t size() const { return size_; }
    std::string_view bytes() const { return {static_cast<const char *>(data_), data_ ? size_ : 0}; }

    // The map counts against an address-space limit: it is gone before memory is checked.
    void release() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
    }

private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
    bool opened_ = false;
    bool no_room_ = false;
};

// Raise `type(message)`; names taken from the file need not be UTF-8, and are shown escaped.
[[noreturn]] void raise_text(nb::handle type, const std::string &message) {
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text.is_valid()) throw nb::python_error();
    vorlan::raise_from_none(type(text));
}

// A text from VTK's wrapping as the bytes VTK holds.
std::string raw_text(nb::handle value) {
    if (value.is_none()) return {};
    nb::object bytes = nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) {
        bytes = nb::steal(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape"));
        if (!bytes.is_valid()) throw nb::python_error();
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

// What VTK's objects report while a file is read, gathered instead of printed. VTK's Python
// commands hand over the message text when the callable says so with `CallDataType`.
struct Messages {
    std::vector<std::string> texts;
    // The pipeline's own "returned failure" follows the reader's message: shown only alone.
    std::vector<std::string> pipeline;

    void take(nb::handle caller, nb::handle data) {
        std::string text = raw_text(data);
        // "ERROR: In file, line N\nclass (address): message": the message alone.
        const std::size_t line = text.find('\n');
        if (line != std::string::npos && text.substr(0, line).find(", line ") != std::string::npos) {
            const std::size_t tail = text.find("): ", line);
            if (tail != std::string::npos) text = text.substr(tail + 3);
        }
        std::string clean;
        for (char c : text) {
            const char d = c == '\n' || c == '\t' || c == '\r' ? ' ' : c;
            if (d == ' ' && (clean.empty() || clean.back() == ' ')) continue;
            clean += d;
        }
        while (!clean.empty() && clean.back() == ' ') clean.pop_back();
        if (about_information_key(clean)) return;
        const bool from_pipeline = !caller.is_none() && nb::cast<int>(caller.attr("IsA")("vtkExecutive")) != 0;
        if (from_pipeline) clean = failed_request(clean);
        std::vector<std::string> &into = from_pipeline ? pipeline : texts;
        for (const std::string &seen : into)
            if (seen == clean) return;
        if (!clean.empty()) into.push_back(clean);
    }

    // The reader makes an array whole whatever becomes of the information keys it carries, and
    // drops a key it cannot read: VTK's writer itself writes "inf" for the norm range of an array
    // holding an infinity, which its reader then reports.
    static bool about_information_key(std::string_view text) {
        for (std::string_view start : {"Error reading InformationKey element for ", "Could not locate key ",
                                       "InformationKey element missing name and/or location",
                                       "Could not deserialize information with key "})
            if (text.substr(0, start.size()) == start) return true;
        return false;
    }

    // "Algorithm vtkXMLUnstructuredGridReader (0x55…) returned failure for request: vtkInformation
    // (0x55…) Debug: Off … Request: REQUEST_INFORMATION …": the algorithm and the request alone.
    static std::string failed_request(const std::string &text) {
        const std::size_t failure = text.find(" returned failure for request");
        const std::size_t request = text.find("Request: ", failure);
        if (failure == std::string::npos || request == std::string::npos) return text;
        std::string algorithm = text.substr(0, failure);
        if (const std::size_t address = algorithm.find(" (0x"); address != std::string::npos)
            algorithm.erase(address);
        const std::size_t name = request + 9;
        return algorithm + " failed its " + text.substr(name, text.find(' ', name) - name) + " request";
    }

    bool empty() const { return texts.empty() && pipeline.empty(); }

    std::string joined() const {
        std::string all;
        for (const std::string &text : texts.empty() ? pipeline : texts) all += (all.empty() ? "" : " ") + text;
        return all;
    }
};

nb::handle messages_type;

constexpr int vtk_string = 13;  // VTK_STRING, the call data type of error and warning texts

struct Watch {
    nb::object messages = nb::handle(messages_type)();
    std::vector<nb::object> keep;

    Messages &gathered() { return nb::cast<Messages &>(messages); }

    void observe(nb::handle object) {
        if (object.is_none()) return;
        for (const char *event : {"ErrorEvent", "WarningEvent"}) object.attr("AddObserver")(event, messages);
    }

    // A command that gathers errors, for the reader to hand to the parser it makes itself.
    nb::object command(nb::handle vtk) {
        nb::object holder = vtk.attr("vtkObject")();
        nb::object tag = holder.attr("AddObserver")("ErrorEvent", messages);
        keep.push_back(holder);
        return holder.attr("GetCommand")(tag);
    }

    void raise_if_reported(nb::handle text) {
        if (gathered().empty()) return;
        raise_text(PyExc_OSError, "Cannot read " + vorlan::repr(text) + ": " + gathered().joined());
    }
};

// The element tree of the reader's parser, as the scan takes it.
vtu_scan::Document document_of(nb::handle parser) {
    vtu_scan::Document document;
    nb::object root = parser.attr("GetRootElement")();
    if (root.is_none()) return document;
    std::vector<std::pair<nb::object, std::size_t>> pending;  // an element and its index
    document.elements.emplace_back();
    pending.emplace_back(root, 0);
    while (!pending.empty()) {
        auto [element, index] = std::move(pending.back());
        pending.pop_back();
        vtu_scan::Element made;
        made.name = raw_text(element.attr("GetName")());
        made.start = nb::cast<std::uint64_t>(element.attr("GetXMLByteIndex")());
        const int n_attributes = nb::cast<int>(element.attr("GetNumberOfAttributes")());
        for (int i = 0; i < n_attributes; ++i)
            made.attributes.emplace_back(raw_text(element.attr("GetAttributeName")(i)),
                                         raw_text(element.attr("GetAttributeValue")(i)));
        const int n_nested = nb::cast<int>(element.attr("GetNumberOfNestedElements")());
        for (int i = 0; i < n_nested; ++i) {
            made.children.push_back(document.elements.size());
            document.elements.emplace_back();
            pending.emplace_back(element.attr("GetNestedElement")(i), made.children.back());
        }
        if (made.name == "AppendedData") {
            const std::string *encoding = made.attribute("encoding");
            document.appended_raw = encoding && *encoding == "raw";
        }
        document.elements[index] = std::move(made);
    }
    const auto appended = nb::cast<std::int64_t>(parser.attr("GetAppendedDataPosition")());
    if (appended > 0) document.appended_position = static_cast<std::uint64_t>(appended);
    return document;
}

// Blocks are inflated by VTK's own compressors, as the reader inflates them.
struct Inflaters {
    nb::handle vtk;
    nb::object zlib, lz4, lzma;
    // What they report about a block of the scan is the scan's verdict, not the reader's.
    Watch ignored;

    nb::object &of(vtu_scan::Compressor kind) {
        nb::object &slot = kind == vtu_scan::Compressor::zlib ? zlib : kind == vtu_scan::Compressor::lz4 ? lz4 : lzma;
        if (!slot.is_valid()) {
            const char *name = kind == vtu_scan::Compressor::zlib  ? "vtkZLibDataCompressor"
                               : kind == vtu_scan::Compressor::lz4 ? "vtkLZ4DataCompressor"
                                                                   : "vtkLZMADataCompressor";
            slot = vtk.attr(name)();
            ignored.observe(slot);
        }
        return slot;
    }

    std::optional<std::string> operator()(vtu_scan::Compressor kind, std::string_view compressed, std::size_t size) {
        nb::object inflated = of(kind).attr("Uncompress")(nb::bytes(compressed.data(), compressed.size()),
                                                          compressed.size(), size);
        if (inflated.is_none()) return std::nullopt;
        Py_buffer view;
        if (PyObject_GetBuffer(inflated.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        std::string bytes(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
        if (bytes.size() != size) return std::nullopt;
        return bytes;
    }
};

// Reading needs `needed` bytes; `refused` when the system already refused memory for it.
void check_memory(std::uint64_t needed, nb::handle text, bool refused = false) {
    const std::string subject = "Reading " + vorlan::repr(text);
    if (refused) vorlan::refuse_memory(static_cast<double>(needed), subject);
    vorlan::require_memory(static_cast<double>(needed), subject);
}

}  // namespace

void bind_vtu_messages(nb::module_ &m) {
    nb::class_<Messages> cls(m, "_VtkMessages");
    cls.def(nb::init<>());
    cls.def("__call__", [](Messages &self, nb::handle caller, nb::handle, nb::handle data) { self.take(caller, data); },
            "caller"_a.none(), "event"_a.none(), "data"_a.none());
    cls.attr("CallDataType") = vtk_string;
    messages_type = cls;
}

nb::object read_vtu_file(nb::handle vtk, const std::string &path, nb::handle text) {
    const auto unsafe = [&](const std::string &why) {
        raise_text(PyExc_OSError, vorlan::repr(text) + " cannot be read safely: " + why);
    };
    // The reader's parser builds its element tree recursively, and VTK frees it so: a file that
    // nests deeply ends the process, and a vast one exhausts memory, before any data is read.
    std::uint64_t tree = 0;
    bool field_data = false;
    // Where inline field data stands only before the first piece, the document that ends there
    // (closed by these tags) holds all of it: parsed alone, it spares a second parse of the file.
    std::optional<std::string> field_data_prefix;
    {
        MappedFile file(path);
        if (file.no_room()) {
            const std::uint64_t size = file.size();
            file.release();
            check_memory(std::numeric_limits<std::uint64_t>::max() - 1 > size ? size + 1 : size, text, true);
        }
        if (file.opened()) {
            const vtu_scan::Outline outline = vtu_scan::outline(file.bytes());
            if (outline.depth > 256) unsafe("its XML elements nest too deeply");
            tree = vtu_scan::tree_bytes(outline);
            // In UTF-16 too, which the parser reads; memmem stays linear in data full of zeros. The
            // parser reads nothing after the first "<AppendedData", wherever that stands.
            using namespace std::string_view_literals;
            const std::string_view bytes = file.bytes().substr(0, file.bytes().find("<AppendedData"));
            for (std::string_view name : {"FieldData"sv, "F\0i\0e\0l\0d\0D\0a\0t\0a"sv, "\0F\0i\0e\0l\0d\0D\0a\0t\0a"sv})
                field_data = field_data || ::memmem(bytes.data(), bytes.size(), name.data(), name.size()) != nullptr;
            const std::size_t piece = bytes.find("<Piece");
            // Field arrays stored in appended data are found through the AppendedData element,
            // which stands after the pieces: such a file is parsed whole (up to that element).
            const bool appended = bytes.size() < file.bytes().size();
            if (field_data && !appended && piece != std::string_view::npos) {
                const std::string_view before = bytes.substr(0, piece), after = bytes.substr(piece);
                if (::memmem(after.data(), after.size(), "FieldData", 9) == nullptr) {
                    if (auto tags = vtu_scan::closing_tags(before)) field_data_prefix = std::string(before) + *tags;
                }
            }
        }
    }
    check_memory(tree, text);

    const auto scan_tree = [&](nb::handle parser) {
        vtu_scan::Document document = document_of(parser);
        document.cell_types = nb::cast<std::int64_t>(vtk.attr("VTK_NUMBER_OF_CELL_TYPES"));
        MappedFile file(path);
        if (file.no_room()) check_memory(file.size(), text, true);
        if (!file.opened()) raise_text(PyExc_OSError, "Cannot read " + vorlan::repr(text) + ": it cannot be opened");
        Inflaters inflaters{vtk, {}, {}, {}, {}};
        const auto available = vorlan::available_memory_bytes();
        vtu_scan::Verdict verdict = vtu_scan::scan(
            file.bytes(), document,
            [&](vtu_scan::Compressor kind, std::string_view compressed, std::size_t size) {
                return inflaters(kind, compressed, size);
            },
            available.value_or(std::numeric_limits<std::uint64_t>::max()));
        file.release();
        if (verdict.damage) unsafe(*verdict.damage);
        check_memory(verdict.bytes_needed, text);
        return verdict;
    };
    // The reader already reads field arrays (those that may hold a time) while it takes in the
    // file's outline: where there are any, the tree of a parser of the same kind is scanned first.
    std::optional<vtu_scan::Verdict> verdict;
    if (field_data) {
        Watch parsing;
        nb::object parser = vtk.attr("vtkXMLDataParser")();
        parsing.observe(parser);
        bool parsed = false;
        if (field_data_prefix) {
            const std::string &prefix = *field_data_prefix;
            parsed = nb::cast<int>(parser.attr("InitializeParser")()) != 0 &&
                     nb::cast<int>(parser.attr("ParseChunk")(nb::bytes(prefix.data(), prefix.size()),
                                                             prefix.size())) != 0;
            parsed = nb::cast<int>(parser.attr("CleanupParser")()) != 0 && parsed;
        } else {
            parser.attr("SetFileName")(nb::bytes(path.data(), path.size()));
            parsed = nb::cast<int>(parser.attr("Parse")()) != 0;
        }
        if (!parsed) {
            parsing.raise_if_reported(text);
            raise_text(PyExc_OSError, "Cannot read " + vorlan::repr(text) + ": its XML cannot be parsed");
        }
        const vtu_scan::Verdict outline_verdict = scan_tree(parser);
        // The pieces are scanned with the reader's own tree, once it has one.
        if (!field_data_prefix) verdict = outline_verdict;
    }

    Watch watch;
    nb::object reader = vtk.attr("vtkXMLUnstructuredGridReader")();
    reader.attr("SetFileName")(nb::bytes(path.data(), path.size()));
    watch.observe(reader);
    watch.observe(reader.attr("GetExecutive")());
    reader.attr("SetParserErrorObserver")(watch.command(vtk));
    reader.attr("UpdateInformation")();
    watch.raise_if_reported(text);

    nb::object parser = reader.attr("GetXMLParser")();
    if (parser.is_none()) raise_text(PyExc_OSError, "Cannot read " + vorlan::repr(text) + ": it holds no grid");
    watch.observe(parser);
    watch.observe(parser.attr("GetCompressor")());
    if (!verdict) verdict = scan_tree(parser);

    reader.attr("Update")();
    watch.raise_if_reported(text);
    nb::object grid = reader.attr("GetOutput")();
    const auto points = nb::cast<std::uint64_t>(grid.attr("GetNumberOfPoints")());
    const auto cells = nb::cast<std::uint64_t>(grid.attr("GetNumberOfCells")());
    if (points != verdict->points || cells != verdict->cells) {
        raise_text(PyExc_OSError, "Cannot read " + vorlan::repr(text) + ": it declares " +
                                      std::to_string(verdict->points) + " points and " + std::to_string(verdict->cells) +
                                      " cells, but the reader made " + std::to_string(points) + " points and " +
                                      std::to_string(cells) + " cells");
    }
    return grid;
}

}  // namespace vorlan::file_output
