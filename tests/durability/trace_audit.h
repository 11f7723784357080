#pragma once
// Reads what an update did to the disk from a system call trace (strace -f -y of openat, write,
// fsync, fdatasync, rename, renameat, renameat2, mkdir and close) and tells which of its writes
// into the target slot were not on stable storage when the pointer moved.
//
// The rules, for a file below the target slot folder:
// - a write to it, an open that empties it, or a rename onto it makes its content unsure; a
//   rename carries the state of the old name along, and a name that the trace never wrote
//   arrives unsure;
// - only a successful fsync or fdatasync of it afterwards makes it sure again;
// - a creation, a rename into it or a new folder in it makes a folder's entries unsure until the
//   folder itself is flushed (names that leave a folder do not matter to the new slot).
// When the rename that installs the pointer comes, every file and folder of the slot must be sure.
// Besides: the slot's record must be renamed in and its folder flushed before the first file of
// the slot is written, and the pointer's folder must be flushed after the flip.
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace durability {

// The data folder of the traced update and the slot it builds, as the traced process sees them
// (real paths, since strace -y shows descriptors by their resolved paths).
struct Layout {
    std::string root;
    char target = 'a';
    // For relative names of rename and mkdir.
    std::string workingFolder;
};

// How one file entered the slot.
struct Placed {
    bool writtenInPlace = false;  // opened for writing at its place (a copy)
    bool renamedIn = false;       // renamed onto its place (a download)
    friend bool operator==(const Placed&, const Placed&) = default;
    friend void PrintTo(const Placed& p, std::ostream* out) {
        *out << (p.writtenInPlace ? "written" : "") << (p.writtenInPlace && p.renamedIn ? "+" : "")
             << (p.renamedIn ? "renamed" : "");
    }
};

struct Audit {
    // Every file that entered the target slot, by its path below the slot folder with '/'.
    std::map<std::string, Placed> placed;
    // One sentence for each write that was not sure when it had to be.
    std::vector<std::string> faults;
    bool pointerMoved = false;
};

Audit audit(std::string_view trace, const Layout& layout);

// What a publish did to a server's windows folder, from the same kind of trace. The rules: when
// the record current.vk is renamed into place, every object renamed into objects/ has its content
// flushed (as above), the objects folder has been flushed since its last new name, and the windows
// folder since the objects folder was made in it; after the record's rename the windows folder is
// flushed, so that the new record's name is on disk too.
struct PublishAudit {
    std::vector<std::string> objectsPlaced;  // names renamed into objects/
    bool recordPlaced = false;
    std::vector<std::string> faults;
};

PublishAudit auditPublish(std::string_view trace, const std::string& windowsFolder,
                          const std::string& workingFolder);

}  // namespace durability
