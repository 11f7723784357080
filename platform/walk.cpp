#include <algorithm>

#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace platform::fs {

namespace {

// std::string compares through char_traits<char>, which orders bytes as unsigned values: the
// byte order of the UTF-8 names, whatever order the system listed them in.
bool byName(const detail::Entry& a, const detail::Entry& b) { return a.name < b.name; }

base::Status walkFolder(const std::string& path, const Info& info, const Visitor& visit) {
    base::Result<std::vector<detail::Entry>> listing = detail::readFolder(path);
    if (!listing) return visit(path, base::fail(listing.error()));
    if (base::Status visited = visit(path, info); !visited) return visited;
    std::sort(listing->begin(), listing->end(), byName);
    for (const detail::Entry& entry : *listing) {
        std::string child = join(path, entry.name);
        base::Status visited = entry.info && entry.info->kind == Kind::folder
                                   ? walkFolder(child, *entry.info, visit)
                                   : visit(child, entry.info);
        if (!visited) return visited;
    }
    return {};
}

}  // namespace

base::Status walk(const std::string& root, const Visitor& visit) {
    base::Result<Info> info = linkStatus(root);
    if (!info || info->kind != Kind::folder) return visit(root, info);
    return walkFolder(root, *info, visit);
}

}  // namespace platform::fs
