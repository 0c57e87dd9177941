/*
 * Holds one process-wide root prefix that path_map prepends, so a root set later affects only
 * later mappings.
 */
#include "platform/paths.h"

#include <cstdio>
#include <cstring>

namespace {
char root_dir[4096];

bool is_proc(const char *p)
{
    // Checking the sixth byte keeps "/process" from matching.
    return std::strncmp(p, "/proc", 5) == 0 && (p[5] == '\0' || p[5] == '/');
}
}  // namespace

int path_set_root(const char *root)
{
    if (root == nullptr || root[0] == '\0') {
        root_dir[0] = '\0';
        return 0;
    }
    size_t len = std::strlen(root);
    // "/sim//" becomes "/sim"; "/" shrinks to nothing, meaning no re-rooting.
    while (len > 0 && root[len - 1] == '/')
        len--;
    // Rejected before the copy, so the previous root stays in force.
    if (len >= sizeof root_dir)
        return -1;
    std::memcpy(root_dir, root, len);
    root_dir[len] = '\0';
    return 0;
}

const char *path_root()
{
    return root_dir;
}

int path_map(const char *system_path, char *out, size_t size)
{
    if (size == 0)
        return -1;
    const char *prefix = (system_path[0] == '/' && !is_proc(system_path)) ? root_dir : "";
    int n = std::snprintf(out, size, "%s%s", prefix, system_path);
    // snprintf returns the untruncated length, so n equal to size already means a cut path.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return n;
}
