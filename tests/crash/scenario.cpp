/*
 * Builds three successive releases with reproducible contents, plants a data folder that holds
 * older ones, and judges that folder after an update was cut off. The planting ends with a
 * snapshot, and the later checks compare a fresh snapshot with it, so a folder must be planted
 * before it is checked. The checks read the pointer, the signed records and the file contents from
 * disk rather than asking the installer. One of them runs the installer again in this process and
 * then applies the same rules to the result.
 */
#include "tests/crash/scenario.h"

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/releases.h"
#include "update/installer.h"
#include "update/release.h"

namespace crash {

namespace {

namespace fs = platform::fs;
using testsupport::GameFile;
using testsupport::Published;

// Distinct bytes for each name, the same in every run.
std::string bytesOf(const std::string& name, std::size_t size) {
    // The standard fixes the output of both seed_seq and mt19937, so the bytes agree across
    // standard libraries as well as runs.
    std::seed_seq seed(name.begin(), name.end());
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

// The version goes into the seed, so one path with versions "1" and "2" gets unrelated bytes,
// while equal arguments give equal bytes in any release.
GameFile file(const std::string& path, std::size_t size, const std::string& version) {
    return {path, bytesOf(path + "@" + version, size)};
}

// Build 2's large file with a few places changed.
GameFile edited(GameFile f) {
    // Each replacement has the length it replaces, so the size stays 1100000 and the other bytes
    // keep their offsets. The last one covers 1000000 to 1002999, still inside the file.
    for (std::size_t at : {100000u, 600000u, 1000000u})
        f.content.replace(at, 3000, bytesOf(f.path + "@3", 3000));
    return f;
}

// The position in the returned line is the build number minus one; current() relies on the newest
// build being last.
std::vector<Published> releaseLine(bool lists) {
    const auto publish = lists ? testsupport::publishWithLists : testsupport::publish;
    const GameFile kept = file("data/kept.pak", 3000, "1");
    const GameFile shared = file("data/shared.pak", 1100000, "2");
    const GameFile levelOne = file("data/levels/one.pak", 5000, "2");
    const GameFile empty{"empty.cfg", ""};
    std::vector<Published> line;
    line.push_back(publish({file("Vor Kalimet.exe", 4000, "1"),
                            kept,
                            file("data/ancient.pak", 2500, "1"),
                            {"readme.txt", "the first build's notes"}},
                           1));
    line.push_back(publish(
        {file("Vor Kalimet.exe", 4100, "2"), file("data/kept.pak", 3100, "2"), shared, levelOne, empty}, 2));
    // Build 3 takes kept.pak back to the bytes of build 1, so slot b's old copy fits and slot a's
    // does not. The other files that build 3 shares with build 2 can come from slot a.
    line.push_back(
        publish({file("Vor Kalimet.exe", 9000, "3"), kept, lists ? edited(shared) : shared, levelOne,
                 file("data/levels/two.pak", 300000, "3"), file("music/theme.ogg", 6000, "3"), empty},
                3));
    return line;
}

// Going through char8_t makes the path constructor read the text as UTF-8 on every platform,
// instead of in the platform's narrow encoding.
std::filesystem::path u8(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The prefix that a slot's files carry in a snapshot of the data folder: 'a' gives "game-a/". The
// slash keeps other names that begin alike from matching.
std::string slotPrefix(char slot) { return "game-" + std::string(1, slot) + "/"; }

// The tree keys of the files that a slot's record lists.
std::set<std::string> listedKeys(const update::release& r, char slot) {
    std::set<std::string> keys;
    for (const update::entry& e : r.Files) keys.insert(slotPrefix(slot) + e.Path);
    return keys;
}

// An absent record and one that fails verification both come back as none, so callers treat such a
// slot as having no record.
std::optional<update::release> recordIn(const testsupport::Tree& tree, char slot) {
    auto found = tree.find(std::string(1, slot) + ".vk");
    if (found == tree.end()) return std::nullopt;
    base::Result<update::release> verified =
        update::verify(found->second.content, testsupport::testPublicKey());
    if (!verified) return std::nullopt;
    return *verified;
}

}  // namespace

std::vector<Scenario> scenarios() {
    return {Scenario{.name = "Update", .activeBefore = 'a', .target = 'b'},
            Scenario{.name = "FirstInstall", .activeBefore = std::nullopt, .target = 'a'}};
}

std::vector<Scenario> sweepScenarios() {
    std::vector<Scenario> all = scenarios();
    all.push_back(Scenario{.name = "DeltaUpdate", .activeBefore = 'a', .target = 'b', .lists = true});
    return all;
}

// The initializers build on each other in the order of the member declarations: keyFile_ needs
// root_, and root_ and releases_ need the scenario. The key document lies beside the data folder,
// not in it, because plant() deletes that folder.
Bench::Bench(const Scenario& scenario)
    : scenario_(scenario),
      root_(fs::join(testsupport::scratchFolder("crash-" + scenario.name), "VorKalimetData")),
      keyFile_(fs::join(fs::parent(root_), "publisher-key.xml")),
      releases_(releaseLine(scenario.lists)) {
    testsupport::writeAt(fs::parent(root_), "publisher-key.xml", testsupport::testKeyDocument());
    server_.offer(current());
}

std::vector<GameFile> Bench::downloads() const {
    // Slot a's build 2 and slot b's build 1 supply every file that either holds unchanged.
    std::set<std::string> local;
    // The NUL between path and content keeps pairs apart that would otherwise join to the same
    // text, such as "a" with "bc" and "ab" with "c". On a first install the set stays empty, so
    // the six files of build 3 that have content are all downloads.
    if (scenario_.activeBefore) {
        for (const Published& r : {releases_[0], releases_[1]}) {
            for (const GameFile& f : r.files) local.insert(f.path + '\0' + f.content);
        }
    }
    std::vector<GameFile> fetched;
    // For the plain update this leaves three: the executable, levels/two.pak and theme.ogg. With
    // chunk lists the edited shared.pak joins them. An empty file has nothing to fetch.
    for (const GameFile& f : current().files) {
        if (!f.content.empty() && !local.contains(f.path + '\0' + f.content)) fetched.push_back(f);
    }
    return fetched;
}

std::vector<std::string> Bench::driverArguments(std::optional<unsigned> inFlight) const {
    std::vector<std::string> arguments{"run", keyFile_, server_.baseURL(), root_};
    if (inFlight) arguments.push_back(std::to_string(*inFlight));
    return arguments;
}

// May be called again to start over; it discards whatever the last run left. The snapshot has to
// come last, after the ageing, because violations() takes it as the untouched state.
void Bench::plant() {
    std::filesystem::remove_all(u8(root_));
    std::filesystem::create_directories(u8(root_));
    if (scenario_.activeBefore) {
        testsupport::writeSlot(root_, 'a', releases_[1]);
        testsupport::writeAt(root_, "active", "a");
        testsupport::writeSlot(root_, 'b', releases_[0]);
        testsupport::writeAt(update::paths::slotFolder(root_, 'a'), "saves/slot1.sav",
                             "the player's own save");
        testsupport::writeAt(update::paths::slotFolder(root_, 'b'), "mods/extra.dat",
                             "a mod the player added");
        // This unlisted file sits at a path that build 3 also uses, so the update has to move it
        // aside before its own file can go there.
        testsupport::writeAt(update::paths::slotFolder(root_, 'b'), "data/levels/two.pak",
                             "not what build 3 has");
    } else {
        testsupport::writeAt(update::paths::slotFolder(root_, 'b'), "stray.txt",
                             "in a slot without a record");
    }
    testsupport::writeAt(root_, testsupport::shaOf("no release needs this") + ".part", "no release needs");
    testsupport::writeAt(root_, "write-999", "left by an earlier cut");
    testsupport::ageTree(root_);
    before_ = testsupport::snapshot(root_);
}

// Compares against the snapshot of the last plant(). It works both right after a cut and after a
// finished update, since the slot that was active keeps its files even when the pointer has moved
// on.
std::vector<std::string> Bench::violations() const {
    std::vector<std::string> broken;
    const testsupport::Tree after = testsupport::snapshot(root_);

    // What the pointer names is complete.
    if (auto pointer = after.find("active"); pointer != after.end()) {
        const std::string& p = pointer->second.content;
        // The content must be exactly one letter; even a trailing line break counts as broken.
        if (p != "a" && p != "b") {
            broken.push_back("the pointer holds \"" + p + "\"");
        } else if (std::optional<update::release> named = recordIn(after, p[0]); !named) {
            broken.push_back("the pointer names " + p + ", whose record does not verify");
        } else {
            for (const update::entry& e : named->Files) {
                if (!update::matches(testsupport::at(update::paths::slotFolder(root_, p[0]), e.Path), e))
                    broken.push_back("the pointer names " + p + ", whose " + e.Path + " does not match");
            }
        }
    } else if (scenario_.activeBefore) {
        // A missing pointer is a normal state only when the scenario began without one.
        broken.push_back("the pointer is gone");
    }

    // The slot that was active: its record and listed files are exactly as they were.
    std::set<std::string> listed;
    for (char slot : {'a', 'b'}) {
        std::optional<update::release> r = recordIn(before_, slot);
        if (!r) continue;
        const std::set<std::string> keys = listedKeys(*r, slot);
        // Keys of both slots are collected before the test for the active slot skips the rest of
        // the loop; the last check needs the inactive slot's listed files too, as the update may
        // replace or delete those.
        listed.insert(keys.begin(), keys.end());
        if (scenario_.activeBefore != slot) continue;
        for (const std::string& key : keys) {
            auto now = after.find(key);
            // Here the whole snapshot entry must be equal, whereas the unlisted files below are
            // compared by content alone.
            if (now == after.end() || !(now->second == before_.at(key)))
                broken.push_back("active " + key + " was written");
        }
        const std::string record = std::string(1, slot) + ".vk";
        if (!after.contains(record) || !(after.at(record) == before_.at(record)))
            broken.push_back("active " + record + " was written");
    }

    // Every file that no record lists is in place or in a preserved folder of its slot.
    for (const auto& [key, item] : before_) {
        if (item.folder || listed.contains(key) || key == "active" || key == "a.vk" || key == "b.vk")
            continue;
        auto now = after.find(key);
        if (now != after.end() && now->second.content == item.content) continue;
        bool preserved = false;
        // For example, "game-b/mods/extra.dat" gives the relative path "mods/extra.dat", which is
        // then looked for below any top folder that starts with "preserved-game-b-". Path and
        // content must both agree.
        for (char slot : {'a', 'b'}) {
            const std::string prefix = slotPrefix(slot);
            if (key.rfind(prefix, 0) != 0) continue;
            const std::string relative = key.substr(prefix.size());
            for (const auto& [other, moved] : after) {
                if (other.rfind("preserved-game-" + std::string(1, slot) + "-", 0) != 0) continue;
                const std::size_t slash = other.find('/');
                if (slash != std::string::npos && other.substr(slash + 1) == relative &&
                    moved.content == item.content)
                    preserved = true;
            }
        }
        if (!preserved) broken.push_back("unlisted " + key + " was lost");
    }
    return broken;
}

// The tests go from the last step of an update back to the first, so the first one that holds
// names the furthest step reached. Testing for preserved folders earlier would report "tidying"
// for runs that had already gone on.
std::string Bench::stage() const {
    const char target = scenario_.target;
    if (testsupport::contentOf(update::paths::active(root_)) == std::string(1, target))
        return "pointer flipped";
    if (testsupport::contentOf(update::paths::record(root_, target)) == current().record) {
        int placed = 0;
        // In the plain update kept.pak counts from the start, because slot b already holds the
        // right bytes; the total for build 3 is 7.
        for (const GameFile& f : current().files) {
            const std::string path = testsupport::at(update::paths::slotFolder(root_, target), f.path);
            if (testsupport::contentOf(path) == f.content) ++placed;
        }
        return "record written, " + std::to_string(placed) + " of " + std::to_string(current().files.size()) +
               " files in place";
    }
    if (!testsupport::foldersStartingWith(root_, "preserved-").empty()) return "tidying";
    return "nothing written";
}

std::vector<std::string> Bench::convergence() {
    testsupport::ReportLog log;
    const update::installer engine = testsupport::makeInstaller(root_, server_.baseURL(), log);
    const base::Result<std::string> game = engine.run();
    const std::string folder = update::paths::slotFolder(root_, scenario_.target);
    // Without a successful run the checks below would only repeat the same failure, so its message
    // is returned alone.
    if (!game) return {"the next start failed: " + game.error().message()};
    std::vector<std::string> broken;
    if (*game != update::paths::gameExecutable(folder)) broken.push_back("the next start returned " + *game);
    if (testsupport::contentOf(update::paths::active(root_)) != std::string(1, scenario_.target))
        broken.push_back("the pointer does not name the target");
    if (testsupport::contentOf(update::paths::record(root_, scenario_.target)) != current().record)
        broken.push_back("the target's record is not the current one");
    std::set<std::string> wanted;
    for (const GameFile& f : current().files) {
        wanted.insert(f.path);
        if (testsupport::contentOf(testsupport::at(folder, f.path)) != f.content)
            broken.push_back(f.path + " is wrong");
    }
    // Comparing contents finds missing and wrong files; this pass finds surplus ones, such as
    // files of build 1 that build 3 no longer has.
    for (const auto& [key, item] : testsupport::snapshot(folder)) {
        if (!item.folder && !wanted.contains(key)) broken.push_back("the target still holds " + key);
    }
    // The comparison still uses the snapshot from plant(), so the folder must not be planted again
    // between the cut and this call.
    std::vector<std::string> rules = violations();
    broken.insert(broken.end(), rules.begin(), rules.end());
    return broken;
}

std::size_t Bench::requestCount() { return server_.scripted().requestCount(); }

// `since` is a value that requestCount() returned earlier. If it is not below the present number
// of requests, the result is empty. Requests without a "Range" header are left out, so positions
// here do not match request numbers.
std::vector<std::string> Bench::rangesSince(std::size_t since) {
    std::vector<std::string> ranges;
    const std::vector<testsupport::ReceivedRequest> requests = server_.scripted().requests();
    for (std::size_t i = since; i < requests.size(); ++i) {
        if (requests[i].hasHeader("Range")) ranges.push_back(requests[i].header("Range"));
    }
    return ranges;
}

// The map sorts by name, so the text does not depend on the order of the calls: write, fsync,
// write gives "  fsync: 1" and then "  write: 2".
std::string summary(const std::vector<std::string>& calls) {
    std::map<std::string, int> counts;
    for (const std::string& c : calls) ++counts[c];
    std::string out;
    for (const auto& [call, n] : counts) out += "  " + call + ": " + std::to_string(n) + "\n";
    return out;
}

}  // namespace crash
