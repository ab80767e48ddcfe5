// The memory check shared by every refusal for lack of memory, and the one message it gives.
#include "common/memory.h"

#include "common/interp.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

namespace vorlan {

namespace {

// A file's whole text; empty when it cannot be read.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    // A missing file and an empty one give the same empty text, which number() then turns into no
    // value.
    if (!in) return {};
    std::ostringstream text;
    // Read through the stream to its end, because files under /proc report a size of 0 and cannot
    // be sized beforehand.
    text << in.rdbuf();
    return text.str();
}

// The result is a view into the caller's text, so that text must outlive it. Blank input returns
// early because find_last_not_of would find nothing either.
std::string_view trimmed(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\n") - begin + 1);
}

// The whole of `text` as an unsigned decimal number.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is no digit, so "12 kB" ends early and is refused,
    // as are "max", a minus sign and a value above 64 bits.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// What a cgroup file holds: one number ("max", or anything else, is none).
std::optional<std::uint64_t> cgroup_number(const std::string &path) { return number(trimmed(file_text(path))); }

// The value of `key` in a "Key:   value kB" file such as /proc/meminfo, in bytes.
std::optional<std::uint64_t> proc_value_bytes(const std::string &path, std::string_view key) {
    std::istringstream lines(file_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view rest(line);
        // The first test also guarantees that the line is at least as long as the key, without
        // which the second substr could throw. The colon makes the key match as a whole name and
        // not as a prefix of a longer one.
        if (rest.substr(0, key.size()) != key || rest.substr(key.size(), 1) != ":") continue;
        rest = trimmed(rest.substr(key.size() + 1));
        const bool kib = rest.size() > 3 && rest.substr(rest.size() - 3) == " kB";
        // For "MemAvailable:   2048 kB" the rest is "2048 kB"; the unit is cut off, 2048 is
        // parsed, and the result is 2048 * 1024 = 2097152 bytes.
        const std::optional<std::uint64_t> value = number(trimmed(kib ? rest.substr(0, rest.size() - 3) : rest));
        // The product would wrap around above UINT64_MAX / 1024, and a huge value would then look
        // like a tiny one.
        if (!value || (kib && *value > UINT64_MAX / 1024)) return std::nullopt;
        return kib ? *value * 1024 : *value;
    }
    return std::nullopt;
}

// An empty `least` means that no limit has been found yet, so the first candidate is taken as it
// is.
void take_least(std::optional<std::uint64_t> &least, std::uint64_t candidate) {
    if (!least || candidate < *least) least = candidate;
}

// Usage can stand above a limit, for example after the limit was lowered; the unsigned difference
// would wrap to a huge number, so nothing left is counted as 0.
void take_least_left(std::optional<std::uint64_t> &least, std::uint64_t limit, std::uint64_t used) {
    take_least(least, limit > used ? limit - used : 0);
}

// A mounted cgroup hierarchy: where it is mounted, and which cgroup its mount shows.
struct Hierarchy {
    std::string mount_point, mount_root;
};

// A path of /proc/self/mountinfo as the kernel writes it: space, tab, newline and backslash in octal.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Three characters must follow the backslash; a shorter or non-octal sequence is copied as
        // it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Runs of spaces give no empty words. The views point into `line` and are valid only while it is
// unchanged.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The cgroup hierarchies mounted in this process's view: cgroup v2, and v1's memory controller.
struct Mounts {
    std::vector<Hierarchy> v2, v1_memory;
};

Mounts cgroup_mounts(const std::string &root) {
    Mounts mounts;
    std::istringstream lines(file_text(root + "/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        const std::vector<std::string_view> fields = words(line);
        // The number of optional fields varies, so the type is found from the dash. In "36 25 0:32
        // / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw" the dash is word 7 and the type word
        // 8, counted from 0. Starting at 5 means that words 3 and 4 exist whenever a dash is
        // found.
        std::size_t dash = 5;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size()) continue;
        // Unescaping copies the two paths, which must outlast `line`, overwritten by the next
        // getline.
        const Hierarchy hierarchy{unescaped(fields[4]), unescaped(fields[3])};
        if (fields[dash + 1] == "cgroup2") {
            mounts.v2.push_back(hierarchy);
        } else if (fields[dash + 1] == "cgroup" && dash + 3 < fields.size()) {
            std::string_view options = fields[dash + 3];
            // All v1 controllers share the type "cgroup"; the one for memory is told by "memory"
            // among the comma-separated super options.
            while (!options.empty()) {
                const std::size_t comma = std::min(options.find(','), options.size());
                if (options.substr(0, comma) == "memory") {
                    mounts.v1_memory.push_back(hierarchy);
                    break;
                }
                options.remove_prefix(std::min(comma + 1, options.size()));
            }
        }
    }
    return mounts;
}

// This process's cgroup in the v2 hierarchy and in v1's memory controller, from /proc/self/cgroup
// ("0::/path" and "4:memory:/path"; v1's controller list may name several).
struct OwnGroups {
    std::optional<std::string> v2, v1_memory;
};

OwnGroups own_groups(const std::string &root) {
    OwnGroups groups;
    std::istringstream lines(file_text(root + "/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first two colons separate fields, so a colon inside the cgroup's path stays
        // part of it.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/') continue;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            groups.v2 = path;
            continue;
        }
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const std::size_t comma = std::min(rest.find(','), rest.size());
            // "4:cpu,memory:/a" sets the v1 memory path to "/a".
            if (rest.substr(0, comma) == "memory") groups.v1_memory = path;
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    }
    return groups;
}

bool under(const std::string &path, const std::string &top) {
    if (top == "/") return true;
    // The character after the prefix must be a slash, so "/a/bc" is not under "/a/b". The root is
    // handled before, since its own slash is already the separator.
    return path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
}

// The folders of the process's cgroup and of each one above it up to the hierarchy's mounted top.
// A cgroup outside what the mount shows (a mount of another namespace's group) leaves the top alone.
std::vector<std::string> group_folders(const std::string &root, const std::vector<Hierarchy> &mounts,
                                       const std::optional<std::string> &group, const char *usual_mount) {
    std::vector<Hierarchy> candidates = mounts;
    // Without a mount found in mountinfo, the usual place is tried; if nothing is there, its files
    // read as no limit.
    if (candidates.empty()) candidates.push_back({usual_mount, "/"});
    const std::string path = group.value_or("/");
    const Hierarchy *chosen = &candidates.front();
    for (const Hierarchy &mount : candidates) {
        if (under(path, mount.mount_root)) {
            chosen = &mount;
            break;
        }
    }
    std::string top = chosen->mount_point;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    std::string below;
    // With the mount root "/pod" and the group "/pod/a", `below` is "/a", and the folders are the
    // mount point plus "/a", then the mount point itself.
    if (under(path, chosen->mount_root)) below = chosen->mount_root == "/" ? path : path.substr(chosen->mount_root.size());
    while (!below.empty() && below.back() == '/') below.pop_back();

    std::vector<std::string> folders;
    for (;;) {
        folders.push_back(root + (top == "/" ? "" : top) + below);
        if (below.empty()) break;
        // `below` starts with a slash whenever it is not empty, so each round removes one last
        // component and the loop ends at the mounted top.
        below.erase(below.rfind('/'));
    }
    return folders;
}

// cgroup v1 writes "no limit" as the largest page count it keeps, in bytes (about 2^63).
constexpr std::uint64_t v1_no_limit = std::uint64_t(1) << 62;

void take_cgroup_limits(const std::string &root, std::optional<std::uint64_t> &least) {
    const Mounts mounts = cgroup_mounts(root);
    const OwnGroups groups = own_groups(root);
    // A limit on a parent group binds its descendants too, so each level is weighed with its own
    // usage. An unreadable usage counts as 0, leaving the whole limit.
    for (const std::string &folder : group_folders(root, mounts.v2, groups.v2, "/sys/fs/cgroup")) {
        if (auto limit = cgroup_number(folder + "/memory.max"))
            take_least_left(least, *limit, cgroup_number(folder + "/memory.current").value_or(0));
    }
    for (const std::string &folder : group_folders(root, mounts.v1_memory, groups.v1_memory, "/sys/fs/cgroup/memory")) {
        auto limit = cgroup_number(folder + "/memory.limit_in_bytes");
        if (limit && *limit < v1_no_limit)
            take_least_left(least, *limit, cgroup_number(folder + "/memory.usage_in_bytes").value_or(0));
    }
}

void take_process_limit(const std::string &root, int resource, std::string_view usage_key,
                        std::optional<std::uint64_t> &least) {
    // getrlimit asks about the running process itself, whatever `root` is; only the usage is read
    // below `root`. The soft limit is the one enforced.
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    take_least_left(least, limit.rlim_cur, proc_value_bytes(root + "/proc/self/status", usage_key).value_or(0));
}

}  // namespace

std::optional<std::uint64_t> available_memory_bytes(const std::string &root) noexcept {
    try {
        // Trailing slashes are dropped so that "/" becomes empty and "/proc/meminfo" can be
        // appended directly.
        std::string top = root;
        while (!top.empty() && top.back() == '/') top.pop_back();
        std::optional<std::uint64_t> least;
        if (auto available = proc_value_bytes(top + "/proc/meminfo", "MemAvailable")) {
            take_least(least, *available);
        } else {
            const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
            // sysconf gives -1 for a value it cannot tell, which must not be cast to an unsigned
            // number.
            if (pages > 0 && page_size > 0)
                take_least(least, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
        }
        take_cgroup_limits(top, least);
        take_process_limit(top, RLIMIT_AS, "VmSize", least);
        take_process_limit(top, RLIMIT_DATA, "VmData", least);
        return least;
    } catch (...) {
        // An exception leaving a noexcept function would end the process; a failed allocation here
        // becomes "cannot be told" instead.
        return std::nullopt;
    }
}

std::string bytes_text(double bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    // 1536 is divided once and gives "1.5 KiB". The loop stops at the last unit, so larger values
    // stay in EiB, and NaN fails the comparison and stays in bytes.
    while (unit + 1 < std::size(units) && bytes >= 1024.0) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[64];
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    else std::snprintf(text, sizeof text, bytes < 1e4 ? "%.1f %s" : "%.3g %s", bytes, units[unit]);
    return text;
}

void require_memory(double bytes, const std::string &subject) {
    const std::optional<std::uint64_t> available = available_memory_bytes();
    // The comparison is negated, not turned into <=, so that a NaN estimate passes; an estimate
    // equal to what is available passes too.
    if (!available || !(bytes > static_cast<double>(*available))) return;
    raise_from_none(PyExc_MemoryError, subject + " needs " + bytes_text(bytes) + " of memory, more than the " +
                                           bytes_text(static_cast<double>(*available)) + " available");
}

void refuse_memory(double bytes, const std::string &subject) {
    // This raises the message with both figures when the estimate exceeds what is available. The
    // line after it is reached also when the figure is known but looks sufficient, so the refusal
    // stands either way.
    require_memory(bytes, subject);
    raise_from_none(PyExc_MemoryError, subject + " needs " + bytes_text(bytes) + " of memory, more than is available");
}

}  // namespace vorlan
