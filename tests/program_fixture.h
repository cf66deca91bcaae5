// The built programs run as users run them: the words of a command line, the
// output and the exit status, and a sanitizer report failing the test.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn_test {

struct RunResult {
    int status;
    std::string out;
    bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
};

// The seconds after which a run of a program is taken as hung and killed. A
// guard against hangs, not a speed check: ten minutes on an idle machine, the
// longest run of the suite being well under one, stretched by how far the
// load exceeds the cores, so that a slow but live run on a crowded machine is
// never killed. VORN_TEST_HANG_SECONDS sets it outright.
inline int hang_guard_seconds() {
    constexpr double kIdleSeconds = 600.0;
    if (const char* set = std::getenv("VORN_TEST_HANG_SECONDS"); set != nullptr && std::atoi(set) > 0)
        return std::atoi(set);
    double load = 0.0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const double crowding = getloadavg(&load, 1) == 1 && cores > 0 ? load / (double)cores : 1.0;
    return (int)std::ceil(kIdleSeconds * std::max(1.0, crowding));
}

// Runs the built program with the words (each passed whole, blanks and all), in
// the folder dir when one is given, killed only when it hangs
// (hang_guard_seconds); launcher, when given, is a command the program runs
// under (its words end with a blank).
inline RunResult run_program(const char* program, const std::vector<std::string>& words, const std::string& dir = "",
                             const std::string& launcher = "") {
    std::string command = (dir.empty() ? "" : "cd " + dir + " && ") + "timeout -k 5 " +
                          std::to_string(hang_guard_seconds()) + " " + launcher + VORN_BINARY_DIR + "/" + program;
    for (const std::string& w : words) {
        std::string quoted;
        for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    command += " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    RunResult r{-1, ""};
    if (p == nullptr) return r;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // In the sanitizer build the program checks itself: a report fails the test
    // whatever status the program ended with.
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_FALSE(r.has(report)) << r.out;
    return r;
}

// A relative path of exactly length characters ending in tail (".mrc"), its
// folders made under base: a name longer than a folder entry may be is nested
// in folders of 199 characters.
inline std::string long_relative_path(const std::string& base, size_t length, const std::string& tail) {
    std::string path;
    size_t left = length - tail.size();
    while (left > 200 + 100) {
        path += std::string(199, 'd') + "/";
        left -= 200;
    }
    std::filesystem::create_directories(base + "/" + path);
    return path + std::string(left, 'm') + tail;
}

// A particle's centre in a micrograph's pixels.
struct Centre {
    double x, y;
};

// A pick's centre and figure of merit.
struct ScoredPick {
    double x, y, fom;
};

// The picks of the picker's STAR pick file, in its order (none when it cannot be read).
inline std::vector<ScoredPick> star_scored_picks(const std::string& name) {
    std::vector<ScoredPick> picks;
    FILE* f = std::fopen(name.c_str(), "r");
    if (f == nullptr) return picks;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        double x, y, cls, psi, fom;
        if (std::sscanf(line, "%lf %lf %lf %lf %lf", &x, &y, &cls, &psi, &fom) == 5) picks.push_back({x, y, fom});
    }
    std::fclose(f);
    return picks;
}

// The picks' centres of the picker's STAR pick file (none when it cannot be read).
inline std::vector<Centre> star_pick_centres(const std::string& name) {
    std::vector<Centre> centres;
    for (const ScoredPick& p : star_scored_picks(name)) centres.push_back({p.x, p.y});
    return centres;
}

}  // namespace vorn_test
