/*
 * Turns a game folder on disk into the list of files for a release, together with the problems
 * that keep it from being one. scanGameFolder walks the folder and hands each item to Scan::visit,
 * which records a file or notes a problem and lets the walk go on, so that one run can report many
 * problems. Rules that need the whole set, such as the totals and the game executable, run in
 * finish after the walk. Clashes of names are found by comparing path keys instead of the paths
 * themselves.
 */
#include "tools/vk-release/gamefolder.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "base/unicode.h"
#include "platform/fs.h"
#include "update/limits.h"
#include "update/localpath.h"
#include "update/release.h"

namespace vkrelease {

namespace {

namespace fs = platform::fs;

// The launcher's limits on a release.
constexpr std::size_t maxFiles = update::limits::entries;
constexpr std::size_t maxPathBytes = update::limits::pathBytes;
// The messages below also spell out this limit and the next as 100 GiB and 512 GiB in fixed text,
// which has to follow any change of the values.
constexpr std::int64_t maxFileSize = update::limits::fileBytes;
constexpr std::int64_t maxTotalSize = update::limits::totalBytes;
constexpr std::string_view forbiddenBytes = update::limits::forbiddenPathBytes;

std::string quoted(std::string_view path) {
    std::string out(1, '"');
    out += printable(path);
    out += '"';
    return out;
}

// Puts a comma before a digit when the number of digits left is a multiple of three: "1234567"
// gets one with 6 left and one with 3 left, giving "1,234,567". The test for i > 0 keeps "123"
// from starting with a comma. Expects digits alone, without a sign.
std::string withSeparators(std::string_view count) {
    std::string out;
    for (std::size_t i = 0; i < count.size(); ++i) {
        if (i > 0 && (count.size() - i) % 3 == 0) out += ',';
        out += count[i];
    }
    return out;
}

std::string number(std::int64_t value) { return withSeparators(std::to_string(value)); }

// Why one name (a file's or a folder's, the last component of its path) cannot be in a release.
std::optional<std::string> nameProblem(std::string_view name) {
    // Checks the encoding of the whole name before the other rules, which can then rely on valid
    // UTF-8. Only the first problem found is returned.
    for (std::size_t i = 0; i < name.size();) {
        base::Decoded d = base::decodeUtf8(name, i);
        if (!d.valid)
            return "the name is not valid Unicode text (UTF-8, or UTF-16 without unpaired surrogates)";
        if (d.codePoint < 0x20) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "the name holds the control character U+%04X, which Windows cannot store",
                          static_cast<unsigned>(d.codePoint));
            return text;
        }
        i += d.length;
    }
    // A search by bytes is enough: the characters listed in the message are ASCII, and no byte of
    // a longer UTF-8 character is below 0x80.
    if (std::size_t at = name.find_first_of(forbiddenBytes); at != std::string_view::npos) {
        return std::string("the name holds '") + name[at] +
               "'; the launcher refuses \\ : * ? \" < > | in paths";
    }
    if (update::isReservedName(name)) return "the name is a reserved device name on Windows";
    switch (update::nameEdge(name)) {
        case update::NameEdge::whiteSpace:
            return "the name begins or ends with white space, which Windows drops";
        case update::NameEdge::finalDot:
            return "the name ends in '.', which Windows drops";
        case update::NameEdge::holds:
            break;
    }
    return std::nullopt;
}

// The release path of `path` below `root`.
std::string releasePath(const std::string& root, const std::string& path) {
    auto relative = fs::relative(root, path);
    std::string out = relative ? *relative : path;
    // Release paths use '/', so "data\a.bin" becomes "data/a.bin" on Windows. Where the separator
    // is '/' already, a backslash is part of the name and must stay, so that nameProblem can
    // refuse it.
    if (fs::separator != '/') {
        for (char& c : out) {
            if (c == fs::separator) c = '/';
        }
    }
    return out;
}

// Collects the findings of one walk. visit takes the items one by one, and finish comes once at
// the end, as it moves the result out. The root must be spelled exactly as the walk passes it,
// since visit recognises it by comparing strings.
class Scan {
public:
    explicit Scan(std::string root) : root_(std::move(root)) {}

    // Returns a failure only for an unreadable root. Any other problem goes into the result and
    // the return value is a success.
    base::Status visit(const std::string& location, const base::Result<fs::Info>& info) {
        if (location == root_) return info ? base::Status{} : base::fail(info.error());
        const std::string path = releasePath(root_, location);
        // Comes before the check of info, so that an unreadable item below a refused folder adds
        // no problem either.
        if (underRefusedFolder(path)) return {};
        if (!info) return refuse(path, "cannot be read: " + info.error().message());
        if (auto problem = nameProblem(fs::baseName(location))) return refuse(path, *problem, info->kind);
        switch (info->kind) {
            case fs::Kind::folder:
                // Windows merges "Data" and "data" into one folder, so their files would mix.
                if (auto [at, added] = folders_.emplace(update::pathKey(path), path); !added) {
                    // Added directly and not through refuse: the folder's contents are still
                    // checked, and files in it that clash are reported themselves.
                    result_.problems.push_back(
                        {path, "differs from the folder " + quoted(at->second) + " only in letter case"});
                }
                return {};
            case fs::Kind::regular:
                return file(path, location, info->size);
            case fs::Kind::link:
                return refuse(path, "a symbolic link or junction; a release holds regular files only");
            case fs::Kind::other:
                return refuse(path,
                              "a special file (device, pipe or socket); a release holds regular files only");
        }
        return {};
    }

    GameFolder finish() {
        caseClashesWithFolders();
        wholeFolderRules();
        return std::move(result_);
    }

private:
    // Notes the problem and returns success. The kind matters only for a folder; the default suits
    // callers that have a file or do not know the kind.
    base::Status refuse(const std::string& path, std::string reason, fs::Kind kind = fs::Kind::regular) {
        result_.problems.push_back({path, std::move(reason)});
        // Everything below a refused folder would only repeat its problem.
        if (kind == fs::Kind::folder) refusedFolders_.insert(path + "/");
        return {};
    }

    bool underRefusedFolder(const std::string& path) const {
        // Relies on the walk giving a folder before its contents. The trailing '/' keeps a refused
        // "bad" from covering "bad2/x".
        for (const std::string& folder : refusedFolders_) {
            if (path.starts_with(folder)) return true;
        }
        return false;
    }

    // A file refused here for its length or size is left out of files_ and of the total, so the
    // rules in finish do not count it.
    base::Status file(const std::string& path, const std::string& location, std::int64_t size) {
        if (path.size() > maxPathBytes) {
            return refuse(path, "the path is " + std::to_string(path.size()) +
                                    " bytes long; the launcher takes at most " +
                                    std::to_string(maxPathBytes));
        }
        if (size > maxFileSize) {
            return refuse(path, number(size) + " bytes; the launcher takes files of at most " +
                                    number(maxFileSize) + " bytes (100 GiB)");
        }
        std::string key = update::pathKey(path);
        // emplace keeps the entry that is already there, so the message names the spelling met
        // first.
        if (auto [at, added] = files_.emplace(key, path); !added) {
            return refuse(path, "differs from " + quoted(at->second) + " only in letter case");
        }
        total_ += size;
        result_.files.push_back({path, location, size});
        return {};
    }

    // Windows cannot hold a file "Data" beside a folder "data".
    void caseClashesWithFolders() {
        // Has to wait until the walk is over, because a file may be visited before the folder it
        // clashes with.
        for (const auto& [key, path] : files_) {
            if (auto folder = folders_.find(key); folder != folders_.end()) {
                result_.problems.push_back(
                    {path, "differs from the folder " + quoted(folder->second) + " only in letter case"});
            }
        }
    }

    void wholeFolderRules() {
        // Counts accepted files only. The problems added here concern the folder as a whole and
        // carry an empty path.
        const std::size_t count = files_.size();
        if (count > maxFiles) {
            result_.problems.push_back({"", number(static_cast<std::int64_t>(count)) +
                                                " files; the launcher takes at most " +
                                                number(static_cast<std::int64_t>(maxFiles))});
        }
        if (total_ > maxTotalSize) {
            result_.problems.push_back({"", "the files add up to " + number(total_) +
                                                " bytes; the launcher takes at most " + number(maxTotalSize) +
                                                " bytes (512 GiB)"});
        }
        // If the executable itself was refused, it is missing from files_ and this problem is
        // reported as well.
        if (!files_.contains(update::pathKey(update::gameExecutable))) {
            std::string reason =
                std::string("no \"").append(update::gameExecutable) + "\" at the top of the game folder";
            // The leading '/' limits the match to a whole file name in some subfolder. The map is
            // ordered by key, so with several matches the first in that order is named.
            const std::string suffix = std::string("/").append(update::pathKey(update::gameExecutable));
            for (const auto& [key, path] : files_) {
                if (key.ends_with(suffix)) {
                    reason.append(" (there is ")
                        .append(quoted(path))
                        .append(": the launcher starts the one at the top)");
                    break;
                }
            }
            result_.problems.push_back({"", std::move(reason)});
        }
    }

    std::string root_;
    GameFolder result_;
    std::map<std::string, std::string> files_;    // path key -> path
    std::map<std::string, std::string> folders_;  // path key -> path
    std::set<std::string> refusedFolders_;        // with a trailing '/'
    std::int64_t total_ = 0;
};

}  // namespace

// Makes a name fit for a message: control characters, DEL and invalid bytes become escapes, so a
// tab is shown as \x09, and other characters are copied unchanged.
std::string printable(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        base::Decoded d = base::decodeUtf8(name, i);
        if (!d.valid || d.codePoint < 0x20 || d.codePoint == 0x7F) {
            for (std::size_t k = 0; k < d.length; ++k) {
                char hex[8];
                // The cast keeps a byte of 0x80 or more from being sign-extended, which would
                // print more than two digits.
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(name[i + k]));
                out += hex;
            }
        } else {
            out.append(name.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

// A success does not mean that the folder can be released: the caller must also look at the
// problems in the result. An error means that the root is unreadable or not a folder, or that the
// walk failed.
base::Result<GameFolder> scanGameFolder(const std::string& folder) {
    auto info = fs::linkStatus(folder);
    if (!info) return base::fail(info.error());
    if (info->kind != fs::Kind::folder) return base::fail(folder + " is not a folder");

    Scan scan(folder);
    // The walk passes the root as given and every other item as the root joined with its path.
    auto walked = fs::walk(folder, [&](const std::string& path, const base::Result<fs::Info>& item) {
        return scan.visit(path, item);
    });
    // A failed walk drops the findings so far, as a partial list could pass for a complete one.
    if (!walked) return base::fail(walked.error());
    return scan.finish();
}

}  // namespace vkrelease
