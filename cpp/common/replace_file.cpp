// Writing a file made by VTK so that it appears whole or not at all: into a new file beside the
// target, on the disk before it is renamed onto the target.
#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::file_output {

namespace {

[[noreturn]] void failed_to_write(nb::handle text) {
    vorlan::raise_from_none(PyExc_OSError, "Failed to write " + vorlan::str(text));
}

// VTK turns away an input of a data type that the writer's port does not take (poly data for an
// unstructured-grid writer, say) with only a logged message: Write() reports success, the error
// code stays 0 and nothing is written.
bool takes_input(nb::handle writer) {
    nb::object input = writer.attr("GetInput")();
    if (input.is_none()) return false;
    nb::object port = writer.attr("GetInputPortInformation")(0);
    nb::object required_key = vorlan::import_attr("vtk", "vtkAlgorithm").attr("INPUT_REQUIRED_DATA_TYPE")();
    nb::object required = port.attr("Get")(required_key);
    return input.attr("IsA")(required).equal(nb::int_(1));
}

bool written_by(nb::handle writer, nb::handle result) {
    // The XML writers return 0 on failure; every writer leaves its error code.
    return (result.is_none() || result.equal(nb::int_(1))) && writer.attr("GetErrorCode")().equal(nb::int_(0)) &&
           takes_input(writer);
}

// The whole file as an XML writer makes it in memory, and what keeps those bytes alive.
struct FileBytes {
    nb::object owner;
    const char *data = nullptr;
    std::size_t size = 0;
};

std::optional<FileBytes> bytes_made_by(nb::handle writer) {
    writer.attr("WriteToOutputStringOn")();
    nb::object result = writer.attr("Write")();
    if (!written_by(writer, result)) return std::nullopt;
    FileBytes bytes;
    bytes.owner = writer.attr("GetOutputString")();
    Py_ssize_t size = 0;
    // Text as VTK's wrapping hands it over: ASCII (base64 data) or UTF-8 names are read in place;
    // names that are no valid UTF-8 come back as they were stored.
    if (PyUnicode_Check(bytes.owner.ptr())) {
        bytes.data = PyUnicode_AsUTF8AndSize(bytes.owner.ptr(), &size);
        if (bytes.data) {
            bytes.size = static_cast<std::size_t>(size);
            return bytes;
        }
        PyErr_Clear();
        bytes.owner = nb::steal(PyUnicode_AsEncodedString(bytes.owner.ptr(), "utf-8", "surrogateescape"));
        if (!bytes.owner.is_valid()) throw nb::python_error();
    }
    char *data = nullptr;
    if (PyBytes_AsStringAndSize(bytes.owner.ptr(), &data, &size) != 0) throw nb::python_error();
    bytes.data = data;
    bytes.size = static_cast<std::size_t>(size);
    return bytes;
}

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where the file goes: the file system's bytes of the path with its links resolved (through a
// link the file it names is replaced, as writing in place would have done), and what stands
// there now.
struct Target {
    std::string path, directory;
    bool exists = false;
    struct stat old_file {};
};

// Empty when writing there must fail: a directory stands there, or a file this process may not
// write, which writing in place would have refused too.
std::optional<Target> target_of(nb::handle text) {
    nb::object realpath = vorlan::import_attr("os.path", "realpath");
    Target target;
    target.path = os_bytes(realpath(text));
    const std::size_t slash = target.path.rfind('/');
    target.directory = slash == std::string::npos ? std::string(".") : target.path.substr(0, slash);
    target.exists = ::stat(target.path.c_str(), &target.old_file) == 0;
    if (target.exists && (S_ISDIR(target.old_file.st_mode) || ::access(target.path.c_str(), W_OK) != 0))
        return std::nullopt;
    return target;
}

// A device or a pipe takes the bytes where it stands, as a stream with no file on a disk to sync;
// only a regular file is replaced.
bool replaces_file(const Target &target) { return !target.exists || S_ISREG(target.old_file.st_mode); }

// fsync, where the file system can: one that cannot (EINVAL) leaves nothing to wait for.
bool synced(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL;
    }
    return true;
}

// A rename reaches the disk with the directory that holds it. A directory that this process may
// write but not read cannot be opened to be synced: there the rename stands as the system keeps it.
bool directory_synced(const std::string &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool done = synced(fd);
    ::close(fd);
    return done;
}

// The new file beside the target, made under a name of its own (created exclusively, so that two
// writers never share one) with the permissions an ordinary new file gets; removed unless it was
// put in place.
struct NewFile {
    std::string path;
    int fd = -1;

    bool create(const std::string &directory) {
        std::random_device entropy;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::uint64_t tag = (std::uint64_t(entropy()) << 32) ^ entropy();
            char leaf[40];
            std::snprintf(leaf, sizeof leaf, "/.vorlan-%016llx.tmp", static_cast<unsigned long long>(tag));
            const std::string candidate = directory + leaf;
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                path = candidate;
                return true;
            }
            if (errno != EEXIST) break;
        }
        return false;
    }

    // Given the permissions of the file it replaces, the file's bytes reach the disk before the
    // rename, so that after a power failure the target holds either file whole, never a part of
    // the new one. Some file systems report a failed write only when the file is closed.
    bool put_in_place(const Target &target) {
        if (target.exists) ::fchmod(fd, target.old_file.st_mode & 07777);
        const bool on_disk = synced(fd);
        const int open_fd = fd;
        fd = -1;
        if (::close(open_fd) != 0 || !on_disk) return false;
        if (::rename(path.c_str(), target.path.c_str()) != 0) return false;
        path.clear();
        return directory_synced(target.directory);
    }

    ~NewFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

bool write_from_memory(nb::handle writer, const Target &target) {
    std::optional<FileBytes> bytes = bytes_made_by(writer);
    if (!bytes) return false;
    if (!replaces_file(target)) {
        const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = write_all(fd, bytes->data, bytes->size);
        return ::close(fd) == 0 && written;
    }
    NewFile fresh;
    if (!fresh.create(target.directory)) return false;
    return write_all(fresh.fd, bytes->data, bytes->size) && fresh.put_in_place(target);
}

// Whether the file system and this process's file-size limit leave room for `size` bytes.
bool room_for(const Target &target, std::uint64_t size) {
    struct statvfs space {};
    if (::statvfs(target.directory.c_str(), &space) == 0 &&
        static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < size)
        return false;
    struct rlimit limit {};
    return !(::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size);
}

bool write_to_file(nb::handle writer, const Target &target, std::optional<std::uint64_t> largest_size) {
    if (largest_size && !room_for(target, *largest_size)) return false;
    nb::bytes name;
    NewFile fresh;
    if (replaces_file(target)) {
        // Kept open while VTK writes the file by its name, to be synced through it afterwards.
        if (!fresh.create(target.directory)) return false;
        name = nb::bytes(fresh.path.data(), fresh.path.size());
    } else {
        name = nb::bytes(target.path.data(), target.path.size());
    }
    writer.attr("SetFileName")(name);
    nb::object result = writer.attr("Write")();
    if (!written_by(writer, result)) return false;
    return !replaces_file(target) || fresh.put_in_place(target);
}

}  // namespace

std::string os_bytes(nb::handle text) {
    nb::object fsencode = vorlan::import_attr("os", "fsencode");
    nb::object bytes = fsencode(text);
    return std::string(PyBytes_AsString(bytes.ptr()), static_cast<std::size_t>(PyBytes_Size(bytes.ptr())));
}

nb::str path_text(nb::handle path) {
    nb::str text = nb::str(path);
    Py_ssize_t length = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    if (!data) {
        // Lone surrogates (a name decoded with surrogateescape) cannot hold a NUL either.
        PyErr_Clear();
        nb::object nul = nb::str("\0", 1);
        if (PySequence_Contains(text.ptr(), nul.ptr()) != 1) return text;
    } else if (std::string_view(data, static_cast<std::size_t>(length)).find('\0') == std::string_view::npos) {
        return text;
    }
    vorlan::raise_from_none(PyExc_ValueError, "embedded null byte in file name " + vorlan::repr(text));
}

void write_into_place(nb::handle writer, nb::handle path, Making making, std::optional<std::uint64_t> largest_size) {
    nb::str text = path_text(path);
    nb::object parent = path.attr("parent");
    parent.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    std::optional<Target> target = target_of(text);
    const bool written = target && (making == Making::in_memory ? write_from_memory(writer, *target)
                                                                : write_to_file(writer, *target, largest_size));
    if (!written) failed_to_write(text);
}

}  // namespace vorlan::file_output
