// The reading of traces that the traced updates rely on: small traces in strace's own form, each
// with the fault that it holds or none, so that an audit that passes a real update means something.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/durability/trace_audit.h"

namespace {

using durability::Placed;

// The audit derives its paths from this: /data/game-a is the slot, /data/a.vk its record and
// /data/active the pointer, so the traces below must use exactly these names. The working folder
// resolves relative names in calls without a folder descriptor; renameat2 takes the folder from
// its own descriptor argument instead, which is how "../data/ab.part" becomes /data/ab.part.
const durability::Layout layout{.root = "/data", .target = 'a', .workingFolder = "/work"};

// What store does for the slot's record and for the pointer: a flushed temporary file renamed
// over the name, then the folder flushed.
std::vector<std::string> stored(const std::string& name, const std::string& temp, bool folderFlushed = true) {
    // The order carries the meaning: the fsync follows the last write and precedes the rename, so
    // the final name receives content that is already on disk. The write and the fsync are tied to
    // the file only by the path shown beside descriptor 3.
    std::vector<std::string> lines{
        "70 openat(AT_FDCWD</work>, \"/data/" + temp +
            "\", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 3</data/" + temp + ">",
        "70 write(3</data/" + temp + ">, \"\"..., 12) = 12",
        "70 fsync(3</data/" + temp + ">) = 0",
        "70 close(3</data/" + temp + ">) = 0",
        "70 rename(\"/data/" + temp + "\", \"/data/" + name + "\") = 0",
    };
    // The rename leaves a new entry in /data that only this fsync settles. Left out for the
    // record, the first write into the slot comes too early; left out for the pointer, the flip
    // itself is reported at the end of the trace.
    if (folderFlushed) {
        // A read-only open changes nothing in the audit's state; the flush counts through the path
        // shown with descriptor 4.
        lines.push_back("70 openat(AT_FDCWD</work>, \"/data\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 4</data>");
        lines.push_back("70 fsync(4</data>) = 0");
        lines.push_back("70 close(4</data>) = 0");
    }
    return lines;
}

// Comes first in each case, because the audit judges the record at the first write into the slot.
const std::vector<std::string> record = stored("a.vk", "write-11");
// Its rename onto /data/active is the flip, the moment at which the audit checks content and
// folder entries, so whatever a case flushes in time must stand before it.
const std::vector<std::string> pointer = stored("active", "write-22");

// A download: written to its partial file in the data folder and renamed into the slot.
const std::vector<std::string> download{
    "70 openat(AT_FDCWD</work>, \"/data/ab.part\", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0600) = "
    "5</data/ab.part>",
    "70 write(5</data/ab.part>, \"\"..., 4096) = 4096",
    "70 close(5</data/ab.part>) = 0",
    "70 rename(\"/data/ab.part\", \"/data/game-a/f\") = 0",
};
// The flush of a placed file by name, and of the slot folder.
const std::vector<std::string> flushF{
    "70 openat(AT_FDCWD</work>, \"/data/game-a/f\", O_WRONLY|O_APPEND|O_CLOEXEC) = 6</data/game-a/f>",
    "70 fsync(6</data/game-a/f>) = 0",
    "70 close(6</data/game-a/f>) = 0",
};
// Settles the names inside the slot folder. The flush of f does not do that: it covers the file's
// bytes, while the rename that brought f in changed the folder.
const std::vector<std::string> flushSlot{
    "70 openat(AT_FDCWD</work>, \"/data/game-a\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 7</data/game-a>",
    "70 fsync(7</data/game-a>) = 0",
    "70 close(7</data/game-a>) = 0",
};

// One trace and the complete verdict expected of it.
struct AuditCase {
    const char* name;
    // Joined in this order into a single trace, so moving a part changes what was on disk at the
    // flip.
    std::vector<std::vector<std::string>> parts;
    // Compared whole and in order; an empty list means that the audit must stay silent.
    std::vector<std::string> faults;
    // Keyed by the path below the slot folder, such as "sub/g". Files are listed even when they
    // are also reported as faults.
    std::map<std::string, Placed> placed;
    bool pointerMoved = true;
    friend void PrintTo(const AuditCase& c, std::ostream* out) { *out << c.name; }
};

// The partial file lies outside the slot, so its writes do not count as writing in place. The
// later open for the flush has neither O_CREAT nor O_TRUNC and leaves this as it is.
const Placed renamed{.renamedIn = true};
const Placed written{.writtenInPlace = true};

// The cases copy the parts defined above while the program initializes, so those must stay defined
// earlier in this file. Flushes count only for what came before them: in the copy flushed before
// its last write, the first write makes f unsure, the fsync settles it and the second write makes
// it unsure again, which gives one fault. In the sub-folder case the fsync of sub settles the
// entry g, but the entry sub belongs to the slot folder, hence the fault for ".".
const std::vector<AuditCase> cases{
    {"a download flushed at its place, and its folder",
     {record, download, flushF, flushSlot, pointer},
     {},
     {{"f", renamed}}},
    {"a download never flushed",
     {record, download, flushSlot, pointer},
     {"not on disk at the flip: f"},
     {{"f", renamed}}},
    {"a partial file flushed before its rename",
     {record,
      {
          "70 openat(AT_FDCWD</work>, \"/data/ab.part\", O_WRONLY|O_APPEND|O_CLOEXEC) = 5</data/ab.part>",
          "70 write(5</data/ab.part>, \"\"..., 10) = 10",
          "70 fdatasync(5</data/ab.part>) = 0",
          "70 close(5</data/ab.part>) = 0",
          "70 renameat2(AT_FDCWD</work>, \"../data/ab.part\", AT_FDCWD</work>, \"/data/game-a/f\", 0) = 0",
      },
      flushSlot,
      pointer},
     {},
     {{"f", renamed}}},
    {"a partial file of an earlier run renamed in unflushed",
     {record,
      {
          "70 rename(\"/data/ab.part\", \"/data/game-a/f\") = 0",
      },
      flushSlot,
      pointer},
     {"not on disk at the flip: f"},
     {{"f", renamed}}},
    {"a copy flushed before its last write",
     {record,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-a/f\", O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = "
          "5</data/game-a/f>",
          "70 write(5</data/game-a/f>, \"\"..., 10) = 10",
          "70 fsync(5</data/game-a/f>) = 0",
          "70 write(5</data/game-a/f>, \"\"..., 10) = 10",
          "70 close(5</data/game-a/f>) = 0",
      },
      flushSlot,
      pointer},
     {"not on disk at the flip: f"},
     {{"f", written}}},
    {"a copy made inside the kernel and flushed before its last piece",
     {record,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-a/f\", O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = "
          "5</data/game-a/f>",
          "70 copy_file_range(4</data/game-b/f>, NULL, 5</data/game-a/f>, NULL, 67108864, 0) = 10",
          "70 fsync(5</data/game-a/f>) = 0",
          "70 copy_file_range(4</data/game-b/f>, NULL, 5</data/game-a/f>, NULL, 67108864, 0) = 10",
          "70 close(5</data/game-a/f>) = 0",
      },
      flushSlot,
      pointer},
     {"not on disk at the flip: f"},
     {{"f", written}}},
    {"a copy emptied and never written or flushed",
     {record,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-a/f\", O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = "
          "5</data/game-a/f>",
          "70 close(5</data/game-a/f>) = 0",
      },
      flushSlot,
      pointer},
     {"not on disk at the flip: f"},
     {{"f", written}}},
    {"a flush that failed",
     {record,
      download,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-a/f\", O_WRONLY|O_APPEND|O_CLOEXEC) = 6</data/game-a/f>",
          "70 fsync(6</data/game-a/f>) = -1 EIO (Input/output error)",
      },
      flushSlot,
      pointer},
     {"not on disk at the flip: f"},
     {{"f", renamed}}},
    {"the slot folder not flushed after the rename",
     {record, download, flushF, pointer},
     {"folder entries not on disk at the flip: ."},
     {{"f", renamed}}},
    {"a new sub-folder whose own name was not flushed",
     {record,
      {
          "70 mkdir(\"/data/game-a/sub\", 0755) = 0",
          "70 openat(AT_FDCWD</work>, \"/data/game-a/sub/g\", O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = "
          "5</data/game-a/sub/g>",
          "70 write(5</data/game-a/sub/g>, \"\"..., 10) = 10",
          "70 fsync(5</data/game-a/sub/g>) = 0",
          "70 close(5</data/game-a/sub/g>) = 0",
          "70 openat(AT_FDCWD</work>, \"/data/game-a/sub\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = "
          "7</data/game-a/sub>",
          "70 fsync(7</data/game-a/sub>) = 0",
      },
      pointer},
     {"folder entries not on disk at the flip: ."},
     {{"sub/g", written}}},
    {"files placed before the record's name was flushed",
     {stored("a.vk", "write-11", false), download, flushF, flushSlot, pointer},
     {"the slot was written (f) before its record's name was on disk"},
     {{"f", renamed}}},
    {"the flip itself not flushed",
     {record, download, flushF, flushSlot, stored("active", "write-22", false)},
     {"the pointer's folder was not flushed after the flip"},
     {{"f", renamed}}},
    {"a flush split by another thread's call",
     {record,
      download,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-a/f\", O_WRONLY|O_APPEND|O_CLOEXEC) = 6</data/game-a/f>",
          "70 fsync(6</data/game-a/f> <unfinished ...>",
          "71 write(9<socket:[4711]>, \"\"..., 80) = 80",
          "70 <... fsync resumed>) = 0",
      },
      flushSlot,
      pointer},
     {},
     {{"f", renamed}}},
    {"names with escaped bytes",
     {record,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-a/Kl\\303\\244nge>.ogg\", O_RDWR|O_CREAT|O_TRUNC, 0666) = "
          "5</data/game-a/Kl\\303\\244nge\\76.ogg>",
          "70 write(5</data/game-a/Kl\\303\\244nge\\76.ogg>, \"\\x00\\\"\"..., 10) = 10",
      },
      flushSlot,
      pointer},
     {"not on disk at the flip: Kl\xc3\xa4nge>.ogg"},
     {{"Kl\xc3\xa4nge>.ogg", written}}},
    {"the other slot and the data folder do not count",
     {record,
      {
          "70 openat(AT_FDCWD</work>, \"/data/game-b/f\", O_RDWR|O_CREAT|O_TRUNC, 0666) = 5</data/game-b/f>",
          "70 write(5</data/game-b/f>, \"\"..., 10) = 10",
          "70 openat(AT_FDCWD</work>, \"/data/session.lock\", O_WRONLY|O_CREAT|O_CLOEXEC, 0644) = "
          "6</data/session.lock>",
      },
      pointer},
     {},
     {}},
    {"an update that never flips", {record, download}, {}, {{"f", renamed}}, false},
};

// Without a name generator the tests are numbered by their position in the list, so a case
// inserted in the middle renumbers those after it; the case's printed name tells them apart.
class TraceAudit : public ::testing::TestWithParam<AuditCase> {};

TEST_P(TraceAudit, FindsExactlyTheWritesThatWereNotOnDisk) {
    const AuditCase& c = GetParam();
    std::string trace;
    // The audit splits its input at newlines, so each line gets its own, the last of a part
    // included.
    for (const std::vector<std::string>& part : c.parts) {
        for (const std::string& line : part) trace += line + "\n";
    }
    // Not a call: it has no opening parenthesis, so the parser must skip it without disturbing the
    // verdict.
    trace += "70 +++ exited with 0 +++\n";

    const durability::Audit found = durability::audit(trace, layout);

    // Equality rather than a search for the expected fault, so a surplus report fails too. These
    // are expectations, not assertions, so one run shows a mismatch in all three results.
    EXPECT_EQ(found.faults, c.faults);
    EXPECT_EQ(found.placed, c.placed);
    EXPECT_EQ(found.pointerMoved, c.pointerMoved);
}

INSTANTIATE_TEST_SUITE_P(Traces, TraceAudit, ::testing::ValuesIn(cases));

}  // namespace
