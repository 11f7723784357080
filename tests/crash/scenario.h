#pragma once
// The update that the crash tests cut off, and the rules that must hold after every cut.
//
// "update": slot a holds build 2 and is active, slot b still holds build 1; build 3 is current.
// Its fill keeps one file of slot b in place, copies four from slot a (one of them empty) and
// downloads three (one into a new folder); the tidying removes two files of build 1 that build 3
// drops and moves aside three unlisted files (one in the active slot). An orphan partial
// download and an old "write-" temporary lie in the data folder.
// "first install": no pointer; build 3 goes to slot a, while a stray file in game-b, which has
// no record, must stay as it is.
// "delta update": the update with chunk lists in every record, and a large file that build 3
// changes in a few places, built from slot a's copy and fetched runs.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/installation.h"

namespace crash {

struct Scenario {
    std::string name;
    std::optional<char> activeBefore;  // the installed slot, none for a first install
    char target = 'a';                 // where the current release must end up
    bool lists = false;                // records name chunk lists, and build 3 edits a large file
    friend void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }
};

std::vector<Scenario> scenarios();
// The same and the delta update, for the sweep of every write point.
std::vector<Scenario> sweepScenarios();

// One data folder in one scenario: planting it, the server that offers the current release, and
// the checks after a cut and after the next start.
class Bench {
public:
    explicit Bench(const Scenario& scenario);

    const std::string& root() const { return root_; }
    const std::string& keyFile() const { return keyFile_; }
    testsupport::DownloadServer& server() { return server_; }
    const testsupport::Published& current() const { return releases_.back(); }
    // The files of the current release that the update downloads, in release order.
    std::vector<testsupport::GameFile> downloads() const;
    // The driver's arguments for one start on this data folder, with at most `inFlight` files
    // placed at once (the engine's own number when none).
    std::vector<std::string> driverArguments(std::optional<unsigned> inFlight = std::nullopt) const;

    // Empties the data folder and lays out the scenario's state again, with every file aged.
    void plant();

    // The rules that hold in any state that a cut can leave: what the pointer names is complete,
    // the active slot's record and listed files were never written, and every file that no
    // record lists is still there or in a preserved folder. The broken rules, as texts.
    std::vector<std::string> violations() const;

    // Where a cut left the update, in words: nothing written yet, tidied, the record written and
    // how many files in place, or the pointer flipped.
    std::string stage() const;

    // The next start, run here: it must install the current release in the target slot.
    std::vector<std::string> convergence();

    // The requests the server has received so far, and the "Range" values of the object
    // requests after the first `since` of them.
    std::size_t requestCount();
    std::vector<std::string> rangesSince(std::size_t since);

private:
    Scenario scenario_;
    std::string root_;
    std::string keyFile_;
    std::vector<testsupport::Published> releases_;  // build 1, 2, 3
    testsupport::DownloadServer server_;
    testsupport::Tree before_;
};

// The number of write points of each kind, as "call: n" lines.
std::string summary(const std::vector<std::string>& calls);

}  // namespace crash
