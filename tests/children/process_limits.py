"""The memory check under a process limit: `python -m children.process_limits RESOURCE ROOT` sets
RLIMIT_<RESOURCE> (AS or DATA) to 2 GiB beyond what the process uses of it now, then prints that
limit and the memory that the check finds available with /proc and /sys looked up under ROOT."""

import resource
import sys

from vorlan import conversion as cv

USAGE = {"AS": "VmSize:", "DATA": "VmData:"}


def main(name, root):
    with open("/proc/self/status") as status:
        used = int(next(line for line in status if line.startswith(USAGE[name])).split()[1]) * 1024
    limit = used + 2**31
    resource.setrlimit(getattr(resource, "RLIMIT_" + name), (limit, resource.RLIM_INFINITY))
    print(limit, cv._available_memory(root), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
