// How much more memory this process can take, so that work sized by its input can be refused
// before it starts instead of failing (or being killed) half-way.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace vorlan::kernels {

namespace detail {

// The number after `key` on its line of a /proc-style "key: value kB" file, in bytes.
inline std::optional<std::uint64_t> proc_value_bytes(const char *file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::uint64_t value = std::stoull(line.substr(key.size()));
        return line.find("kB") != std::string::npos ? value * 1024 : value;
    }
    return std::nullopt;
}

// A cgroup v2 limit file's value ("max" means none).
inline std::optional<std::uint64_t> cgroup_value(const char *file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

inline void take_least(std::optional<std::uint64_t> &least, std::uint64_t candidate) {
    if (!least || candidate < *least) least = candidate;
}

}  // namespace detail

// The least of: what the system reports as available (MemAvailable, or free pages where that is
// missing), what the process's cgroup still allows, and what its address-space and data limits
// leave. None when nothing can be read. Never throws.
inline std::optional<std::uint64_t> available_memory_bytes() noexcept {
    try {
        std::optional<std::uint64_t> least;
        if (auto available = detail::proc_value_bytes("/proc/meminfo", "MemAvailable:")) {
            detail::take_least(least, *available);
        } else {
            const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
            if (pages > 0 && page_size > 0)
                detail::take_least(least, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
        }
        if (auto limit = detail::cgroup_value("/sys/fs/cgroup/memory.max")) {
            const std::uint64_t used = detail::cgroup_value("/sys/fs/cgroup/memory.current").value_or(0);
            detail::take_least(least, *limit > used ? *limit - used : 0);
        }
        struct rlimit limit {};
        if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const std::uint64_t used = detail::proc_value_bytes("/proc/self/status", "VmSize:").value_or(0);
            detail::take_least(least, limit.rlim_cur > used ? limit.rlim_cur - used : 0);
        }
        if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const std::uint64_t used = detail::proc_value_bytes("/proc/self/status", "VmData:").value_or(0);
            detail::take_least(least, limit.rlim_cur > used ? limit.rlim_cur - used : 0);
        }
        return least;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vorlan::kernels
