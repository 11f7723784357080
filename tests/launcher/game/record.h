#pragma once
// Reading what the test game (game.cpp) recorded, and setting the variables that steer it.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace gametest {

struct GameRecord {
    std::string commandLine;
    std::string workingFolder;
    std::vector<std::string> arguments;
};

// The record, or none when the game has not written one.
inline std::optional<GameRecord> readRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    GameRecord record;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("commandline="))
            record.commandLine = line.substr(12);
        else if (line.starts_with("cwd="))
            record.workingFolder = line.substr(4);
        else if (line.starts_with("arg="))
            record.arguments.push_back(line.substr(4));
    }
    return record;
}

// Sets a variable of this process's environment, which started programs inherit; an empty value
// removes it.
inline void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    // The system's block is what CreateProcessW hands on; _putenv keeps the C runtime's copy in step.
    SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
    _putenv((name + "=" + value).c_str());
#else
    if (value.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace gametest
