/*
 * Replays an strace log and reports what was not yet on disk when a pointer or record was renamed
 * into place. Lines are first made whole, then parsed into calls, and each call is handed in trace
 * order to one of two auditors, one for updates and one for publishing. Both keep two maps, one
 * for file content and one for folder entries: writes, creations and renames mark a path as
 * unsure, and a successful flush clears it. Verdicts fall at the decisive rename, except that the
 * flush following it can only be judged once the trace has ended.
 */
#include "tests/durability/trace_audit.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace durability {
namespace {

// One argument of a traced call: a decoded string literal, or a bare token, with the path that
// strace -y shows for a descriptor ("3</a/b>", "AT_FDCWD</a>").
struct Argument {
    // For "3</a/b>" this holds 3 and the path goes to fdPath; for a string literal it holds the
    // decoded bytes.
    std::string text;
    std::string fdPath;
    bool quoted = false;
};

// Strings are owned, not views, so a call outlives the line that it was parsed from.
struct Call {
    std::string name;
    std::vector<Argument> arguments;
    long long result = -1;
    std::string resultPath;
};

// strace writes bytes outside printable ASCII, quotes and '>' as C escapes.
std::size_t unescapeOne(std::string_view text, std::size_t at, std::string& out) {
    // `at` points at the character after the backslash; the return value is the index just past
    // the whole escape.
    const char c = text[at];
    // Takes exactly two hex digits, and only if both are there: x00 gives one zero byte and moves
    // on by three.
    if (c == 'x' && at + 2 < text.size()) {
        out += static_cast<char>(std::strtol(std::string(text.substr(at + 1, 2)).c_str(), nullptr, 16));
        return at + 3;
    }
    // One to three octal digits: in \303\244 each escape gives one byte of a UTF-8 letter, while
    // \76 followed by a dot stops after two digits and gives '>'.
    if (c >= '0' && c <= '7') {
        std::size_t end = at;
        while (end < text.size() && end < at + 3 && text[end] >= '0' && text[end] <= '7') ++end;
        out += static_cast<char>(std::strtol(std::string(text.substr(at, end - at)).c_str(), nullptr, 8));
        return end;
    }
    // Characters outside this table stand for themselves, which covers the escaped quote and
    // backslash.
    static const std::map<char, char> simple{{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'v', '\v'}, {'f', '\f'}};
    auto found = simple.find(c);
    out += found != simple.end() ? found->second : c;
    return at + 1;
}

// Reads up to the unescaped `end`, decoding escapes; `at` is just past the opening character.
std::size_t readEscaped(std::string_view text, std::size_t at, char end, std::string& out) {
    // An escaped closing character never ends the loop, because the backslash branch consumes it.
    // A lone backslash at the very end of the text is copied as it is.
    while (at < text.size() && text[at] != end) {
        if (text[at] == '\\' && at + 1 < text.size()) {
            at = unescapeOne(text, at + 1, out);
        } else {
            out += text[at++];
        }
    }
    // If the closing character is missing, this returns the size of the text, and the caller's own
    // bounds check then rejects the line.
    return at < text.size() ? at + 1 : at;
}

// "name(arguments) = result" without the process number; none for anything else.
std::optional<Call> parseCall(std::string_view line) {
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    Call call;
    call.name = std::string(line.substr(0, open));
    // Exit and signal notices, or a resumed tail whose start was never seen, fail here or for want
    // of a parenthesis.
    for (char c : call.name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
    }
    std::size_t at = open + 1;
    Argument current;
    int depth = 0;
    for (;;) {
        // The line ended inside the argument list, so it is dropped whole rather than taken as
        // half a call.
        if (at >= line.size()) return std::nullopt;
        const char c = line[at];
        if (c == '"') {
            current.quoted = true;
            at = readEscaped(line, at + 1, '"', current.text);
            // strace puts three dots after a shortened string; they are not part of the argument.
            if (line.substr(at, 3) == "...") at += 3;
        } else if (c == '<') {
            at = readEscaped(line, at + 1, '>', current.fdPath);
        } else if (c == '{' || c == '[') {
            // Inside braces or brackets a comma belongs to the structure or array, so it must not
            // split the argument.
            ++depth;
            current.text += c;
            ++at;
        } else if (c == '}' || c == ']') {
            --depth;
            current.text += c;
            ++at;
        } else if (depth == 0 && (c == ',' || c == ')')) {
            // The closing parenthesis also stores what was collected, so a call without arguments
            // yields one empty argument.
            call.arguments.push_back(std::move(current));
            current = Argument();
            ++at;
            if (c == ')') break;
            while (at < line.size() && line[at] == ' ') ++at;
        } else {
            current.text += c;
            ++at;
        }
    }
    const std::size_t equals = line.find("= ", at);
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(equals + 2);
    // The conversion stops at the first character that is not a digit: "3</data/f>" gives 3 and
    // "-1 EIO (Input/output error)" gives -1.
    call.result = std::strtoll(std::string(rest).c_str(), nullptr, 10);
    // The '<' must touch the number, before the first space, to be a descriptor's path; one
    // further on belongs to other text.
    if (const std::size_t angle = rest.find('<'); angle != std::string_view::npos && angle < rest.find(' ')) {
        readEscaped(rest, angle + 1, '>', call.resultPath);
    }
    return call;
}

// Joins the pieces that strace splits when another thread's call comes in between:
// "<unfinished ...>" at the end of one line, "<... name resumed>" at the start of a later one.
class Lines {
public:
    std::optional<std::string> feed(std::string_view line) {
        std::size_t digits = 0;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        // The process number is the key for joining, since several threads can have a call open at
        // once; within one thread calls do not overlap.
        const std::string pid(line.substr(0, digits));
        std::string_view rest = line.substr(digits);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        static constexpr std::string_view unfinished = " <unfinished ...>";
        // Nothing is handed on yet: the call takes effect at its resumed line, when its result is
        // known.
        if (rest.ends_with(unfinished)) {
            pending_[pid] = std::string(rest.substr(0, rest.size() - unfinished.size()));
            return std::nullopt;
        }
        if (rest.starts_with("<... ")) {
            const std::size_t close = rest.find("resumed>");
            if (close == std::string_view::npos) return std::nullopt;
            // The 8 is the length of "resumed>". The start "fsync(6</data/game-a/f>" and the rest
            // ") = 0" give one ordinary call again. With no start stored, only the tail is
            // returned, and the parser discards it.
            std::string joined = pending_[pid] + std::string(rest.substr(close + 8));
            pending_.erase(pid);
            return joined;
        }
        return std::string(rest);
    }

private:
    std::map<std::string, std::string> pending_;
};

// Trace paths are POSIX paths of bytes, whichever platform reads the trace, so they are cleaned
// here rather than through the platform's path type.
std::string normal(const std::string& path) {
    // Works on the text alone and does not follow symbolic links: "/work/../data/ab.part" becomes
    // "/data/ab.part". Both auditors compare paths as strings, so each path must pass through here
    // before it serves as a key.
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (part == "..") {
            // At the root there is nothing left to remove, so a further ".." has no effect, as in
            // POSIX.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    // An empty path stays empty, which lets callers recognise a descriptor without a path.
    std::string cleaned = path.starts_with("/") ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) cleaned += (i > 0 ? "/" : "") + parts[i];
    return cleaned;
}

std::string parentOf(const std::string& path) {
    // "/data/active" gives "/data" and "/active" gives "/". It expects a cleaned path, since a
    // trailing slash would give the folder itself.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks an update of one slot. The required order is: the record renamed and its folder flushed,
// then the slot filled and flushed, then the pointer renamed and its folder flushed.
class Auditor {
public:
    explicit Auditor(const Layout& layout)
        : layout_(layout),
          slot_(normal(layout.root + "/game-" + std::string(1, layout.target))),
          record_(normal(layout.root + "/" + std::string(1, layout.target) + ".vk")),
          pointer_(normal(layout.root + "/active")),
          root_(normal(layout.root)) {}

    // The tests on the result differ by call: openat returns a descriptor and write a count, so
    // both are handled before the line that drops nonzero results.
    void take(const Call& call) {
        const std::string& name = call.name;
        if (name == "openat") return opened(call);
        if (name == "write" && call.result >= 0) return written(fdPath(call, 0));
        // Copies go inside the kernel where it can: the destination is the third argument.
        if (name == "copy_file_range" && call.result >= 0) return written(fdPath(call, 2));
        // A failed flush changes nothing, so the path stays unsure and is reported at the flip.
        if ((name == "fsync" || name == "fdatasync") && call.result == 0) return flushed(fdPath(call, 0));
        if (call.result != 0) return;
        if (name == "rename" && call.arguments.size() >= 2) {
            // Plain rename has no folder descriptor, so relative names start at the working
            // folder. The "at" forms below carry a folder before each name, hence the argument
            // pairs 0, 1 and 2, 3.
            return moved(named(call.arguments[0], layout_.workingFolder),
                         named(call.arguments[1], layout_.workingFolder));
        }
        if ((name == "renameat" || name == "renameat2") && call.arguments.size() >= 4) {
            return moved(named(call.arguments[1], call.arguments[0].fdPath),
                         named(call.arguments[3], call.arguments[2].fdPath));
        }
        if (name == "mkdir" && !call.arguments.empty()) {
            return madeFolder(named(call.arguments[0], layout_.workingFolder));
        }
        if (name == "mkdirat" && call.arguments.size() >= 2) {
            return madeFolder(named(call.arguments[1], call.arguments[0].fdPath));
        }
    }

    // Call it once, after the last call of the trace: it moves the result out. A trace that never
    // flips has nothing to flush here.
    Audit finish() {
        if (audit_.pointerMoved && !pointerFlushed_) {
            audit_.faults.push_back("the pointer's folder was not flushed after the flip");
        }
        return std::move(audit_);
    }

private:
    static std::string fdPath(const Call& call, std::size_t index) {
        if (index >= call.arguments.size()) return {};
        return normal(call.arguments[index].fdPath);
    }

    static std::string named(const Argument& argument, const std::string& base) {
        if (argument.text.starts_with("/")) return normal(argument.text);
        return normal(base + "/" + argument.text);
    }

    // The added slash keeps a sibling such as /data/game-ab from counting as part of /data/game-a.
    bool inSlot(const std::string& path) const { return path == slot_ || path.starts_with(slot_ + "/"); }

    // Only for paths that inSlot accepts: "/data/game-a/sub/g" gives "sub/g", and the slot folder
    // itself gives ".".
    std::string slotName(const std::string& path) const {
        return path == slot_ ? std::string(".") : path.substr(slot_.size() + 1);
    }

    void opened(const Call& call) {
        if (call.result < 0 || call.arguments.size() < 3) return;
        const std::string& flags = call.arguments[2].text;
        // Read-only opens change nothing; that includes folders opened just to be flushed.
        if (flags.find("O_WRONLY") == std::string::npos && flags.find("O_RDWR") == std::string::npos) return;
        // The path shown with the returned descriptor is preferred, because it names the file that
        // was really opened.
        const std::string path = call.resultPath.empty() ? named(call.arguments[1], call.arguments[0].fdPath)
                                                         : normal(call.resultPath);
        const bool emptied = flags.find("O_TRUNC") != std::string::npos;
        const bool created = flags.find("O_CREAT") != std::string::npos;
        // O_CREAT counts as a new entry even if the file was there before, since the call does not
        // tell which it was.
        if (created) folderChanged(parentOf(path));
        // An open for appending that neither creates nor empties, as a flush by name uses, leaves
        // the file's state alone until a write follows.
        if (!emptied && !created) return;
        // Emptying a file is a change of its own, so a file truncated and never written still
        // needs a flush.
        if (emptied) unsure_[path] = true;
        if (inSlot(path)) {
            slotWritten(path);
            audit_.placed[slotName(path)].writtenInPlace = true;
        }
    }

    void written(const std::string& path) {
        // Sockets and pipes show up as text such as "socket:[4711]", and a missing path is empty;
        // neither starts with a slash.
        if (!path.starts_with("/")) return;
        unsure_[path] = true;
        if (inSlot(path)) {
            slotWritten(path);
            audit_.placed[slotName(path)].writtenInPlace = true;
        }
    }

    void flushed(const std::string& path) {
        // The call does not say whether the path is a file or a folder, so both maps are cleared.
        unsure_[path] = false;
        folderUnsure_[path] = false;
        // A flush of the data folder covers only names that were already there, so it counts for
        // the record or the pointer only after their renames.
        if (path == root_) {
            if (recordMoved_) recordFlushed_ = true;
            if (audit_.pointerMoved) pointerFlushed_ = true;
        }
    }

    void moved(const std::string& from, const std::string& to) {
        // The state travels with the content: a flushed partial file stays settled under its new
        // name, an unflushed one stays unsure.
        const auto known = unsure_.find(from);
        // Content that this trace never wrote is not known to be on disk.
        const bool unsure = known == unsure_.end() || known->second;
        if (known != unsure_.end()) unsure_.erase(known);
        unsure_[to] = unsure;
        folderChanged(parentOf(to));
        // A flush of the data folder from before this rename says nothing about the record's new
        // name, so the flag starts over.
        if (to == record_) {
            recordMoved_ = true;
            recordFlushed_ = false;
        }
        if (inSlot(to)) {
            slotWritten(to);
            audit_.placed[slotName(to)].renamedIn = true;
        }
        // Must stay last, because the check reads the pointer's own content state, which was set
        // above.
        if (to == pointer_) pointerInstalled();
    }

    // The slot folder itself is made empty before its record, by design; what goes into it is not.
    void madeFolder(const std::string& path) {
        folderChanged(parentOf(path));
        // A sub-folder counts as the slot's first content, but it is not listed in `placed`, which
        // holds files only.
        if (inSlot(path) && path != slot_) slotWritten(path);
    }

    void folderChanged(const std::string& folder) {
        folderUnsure_[folder] = true;
        // Applies to any new name in the data folder, so the end of the trace asks for a flush
        // after the latest one.
        if (folder == root_) pointerFlushed_ = false;
    }

    // The record must be on disk before the slot holds anything: a slot with files and no record
    // is refused.
    void slotWritten(const std::string& path) {
        // Only the first write is judged, so a late record gives one fault, naming the first path,
        // rather than one for each file.
        if (firstSlotWriteSeen_) return;
        firstSlotWriteSeen_ = true;
        if (!recordMoved_ || !recordFlushed_) {
            audit_.faults.push_back("the slot was written (" + slotName(path) +
                                    ") before its record's name was on disk");
        }
    }

    void pointerInstalled() {
        // Runs at the flip and reports what is unsure at that moment; flushes that come later no
        // longer help.
        audit_.pointerMoved = true;
        pointerFlushed_ = false;
        // Maps iterate in path order, and content is checked before folder entries, so the order
        // of the faults is stable enough to compare.
        for (const auto& [path, unsure] : unsure_) {
            if (unsure && inSlot(path)) audit_.faults.push_back("not on disk at the flip: " + slotName(path));
            if (unsure && (path == record_ || path == pointer_)) {
                audit_.faults.push_back("not on disk at the flip: " + path);
            }
        }
        for (const auto& [folder, unsure] : folderUnsure_) {
            // The data folder is left out here; the flags for the record and the pointer cover it.
            if (unsure && inSlot(folder)) {
                audit_.faults.push_back("folder entries not on disk at the flip: " + slotName(folder));
            }
        }
    }

    Layout layout_;
    std::string slot_;
    std::string record_;
    std::string pointer_;
    std::string root_;
    // True means changed since the last flush. A missing path was never seen in the trace, and
    // only a rename treats that as unsure.
    std::map<std::string, bool> unsure_;
    // The same for the names in a folder, which need a flush of the folder itself, apart from that
    // of its files.
    std::map<std::string, bool> folderUnsure_;
    bool recordMoved_ = false;
    bool recordFlushed_ = false;
    bool firstSlotWriteSeen_ = false;
    bool pointerFlushed_ = false;
    Audit audit_;
};

// Checks a publication: objects and their folder must be on disk before current.vk is renamed into
// place, and the windows folder must be flushed after that.
class PublishAuditor {
public:
    PublishAuditor(const std::string& windows, const std::string& workingFolder)
        : windows_(normal(windows)),
          objects_(windows_ + "/objects"),
          record_(windows_ + "/current.vk"),
          workingFolder_(workingFolder) {}

    void take(const Call& call) {
        const std::string& name = call.name;
        if (name == "openat" && call.result >= 0 && call.arguments.size() >= 3) {
            const std::string& flags = call.arguments[2].text;
            const std::string path = call.resultPath.empty()
                                         ? named(call.arguments[1], call.arguments[0].fdPath)
                                         : normal(call.resultPath);
            if (flags.find("O_CREAT") != std::string::npos) changed(parentOf(path));
            // Creating a file is enough to make it unsure here, even without a write.
            if (flags.find("O_TRUNC") != std::string::npos || flags.find("O_CREAT") != std::string::npos) {
                unsure_[path] = true;
            }
            return;
        }
        if (name == "write" && call.result >= 0 && !call.arguments.empty()) {
            unsure_[normal(call.arguments[0].fdPath)] = true;
            return;
        }
        if ((name == "fsync" || name == "fdatasync") && call.result == 0 && !call.arguments.empty()) {
            const std::string path = normal(call.arguments[0].fdPath);
            unsure_[path] = false;
            folderUnsure_[path] = false;
            // The new objects folder is an entry of the windows folder, so only a flush of the
            // latter settles it.
            if (path == windows_) madeObjects_ = false;
            return;
        }
        if (call.result != 0) return;
        if (name == "rename" && call.arguments.size() >= 2) {
            return moved(named(call.arguments[0], workingFolder_), named(call.arguments[1], workingFolder_));
        }
        if ((name == "renameat" || name == "renameat2") && call.arguments.size() >= 4) {
            return moved(named(call.arguments[1], call.arguments[0].fdPath),
                         named(call.arguments[3], call.arguments[2].fdPath));
        }
        if (name == "mkdir" && !call.arguments.empty()) {
            const std::string path = named(call.arguments[0], workingFolder_);
            changed(parentOf(path));
            // A new folder is itself unsure until flushed, in addition to the entry in its parent.
            folderUnsure_[path] = true;
            if (path == objects_) madeObjects_ = true;
        }
        // A link gives an object its name as a rename does.
        if ((name == "link" || name == "linkat") && call.arguments.size() >= 2) {
            const bool at = name == "linkat";
            const std::string from = at ? named(call.arguments[1], call.arguments[0].fdPath)
                                        : named(call.arguments[0], workingFolder_);
            const std::string to = at ? named(call.arguments[3], call.arguments[2].fdPath)
                                      : named(call.arguments[1], workingFolder_);
            moved(from, to);
        }
    }

    PublishAudit finish() {
        // Placing the record sets this mark, so it is clear here only if a flush of the windows
        // folder followed and no new entry came after it.
        if (audit_.recordPlaced && folderUnsure_[windows_]) {
            audit_.faults.push_back("the windows folder was not flushed after the record's rename");
        }
        return std::move(audit_);
    }

private:
    static std::string named(const Argument& argument, const std::string& base) {
        if (argument.text.starts_with("/")) return normal(argument.text);
        return normal(base + "/" + argument.text);
    }

    void changed(const std::string& folder) { folderUnsure_[folder] = true; }

    void moved(const std::string& from, const std::string& to) {
        const auto known = unsure_.find(from);
        const bool unsure = known == unsure_.end() || known->second;
        if (known != unsure_.end()) unsure_.erase(known);
        unsure_[to] = unsure;
        changed(parentOf(to));
        // Only direct children of objects/ count as objects, in the order in which they got their
        // names.
        if (parentOf(to) == objects_) audit_.objectsPlaced.push_back(to.substr(objects_.size() + 1));
        if (to == record_) recordPlaced(unsure);
    }

    void recordPlaced(bool unsure) {
        audit_.recordPlaced = true;
        if (unsure) audit_.faults.push_back("the record's content was not on disk at its rename");
        // Objects that get their name after the record's rename are not in the list yet and are
        // not judged by it.
        for (const std::string& object : audit_.objectsPlaced) {
            if (unsure_[objects_ + "/" + object])
                audit_.faults.push_back("object not on disk at the record's rename: " + object);
        }
        if (folderUnsure_[objects_]) {
            audit_.faults.push_back("the objects folder's entries were not on disk at the record's rename");
        }
        // This needs its own flag: the record's rename has just marked the windows folder as
        // changed, so the folder's general mark could not tell whether objects/ had been flushed
        // earlier.
        if (madeObjects_) {
            audit_.faults.push_back(
                "the windows folder's entry of objects/ was not on disk at the record's rename");
        }
        // From here on only the record's own name in the windows folder counts.
        folderUnsure_[windows_] = true;
    }

    std::string windows_;
    std::string objects_;
    std::string record_;
    std::string workingFolder_;
    std::map<std::string, bool> unsure_;
    std::map<std::string, bool> folderUnsure_;
    bool madeObjects_ = false;
    PublishAudit audit_;
};

// Works with either auditor, as it needs only a take method for a call. Trace order is kept, which
// the verdicts depend on.
template <class Taker>
void feedCalls(std::string_view trace, Taker& taker) {
    Lines lines;
    while (!trace.empty()) {
        const std::size_t end = trace.find('\n');
        const std::string_view line = trace.substr(0, end);
        // A last line without a newline is still read, and the loop then ends on the empty rest.
        trace = end == std::string_view::npos ? std::string_view() : trace.substr(end + 1);
        std::optional<std::string> joined = lines.feed(line);
        if (!joined) continue;
        // Lines that are not calls are skipped silently.
        if (std::optional<Call> call = parseCall(*joined)) taker.take(*call);
    }
}

}  // namespace

// Each trace gets a fresh auditor, so no state carries over from one audit to the next.
Audit audit(std::string_view trace, const Layout& layout) {
    Auditor auditor(layout);
    feedCalls(trace, auditor);
    return auditor.finish();
}

PublishAudit auditPublish(std::string_view trace, const std::string& windowsFolder,
                          const std::string& workingFolder) {
    PublishAuditor auditor(windowsFolder, workingFolder);
    feedCalls(trace, auditor);
    return auditor.finish();
}

}  // namespace durability
