// Chains of symbolic links as a user's tools may leave them in an output's
// place. The system follows at most 40 links in a row: a longer chain, or a
// loop, leads nowhere for it, and nothing can be read or written through it.
#pragma once
#include <unistd.h>

#include <string>

namespace vorn_test {

// folder/name -> name.1 -> ... -> name.<links - 1> -> target: links links in
// all, target named from folder. With hop (a folder in folder), every other
// link lies in it and each target is named from its link's own folder.
inline bool make_link_chain(const std::string& folder, const std::string& name, const std::string& target, int links,
                            const std::string& hop = "") {
    auto place = [&](int k) { return k % 2 == 1 && !hop.empty() ? hop + "/" : std::string(); };
    auto path_of = [&](int k) { return place(k) + (k == 0 ? name : name + "." + std::to_string(k)); };
    for (int k = 0; k < links; ++k) {
        const std::string to = (place(k).empty() ? "" : "../") + (k + 1 < links ? path_of(k + 1) : target);
        if (symlink(to.c_str(), (folder + "/" + path_of(k)).c_str()) != 0) return false;
    }
    return true;
}

// folder/name -> name.loop -> name: two links, each the other's target.
inline bool make_link_loop(const std::string& folder, const std::string& name) {
    return symlink((name + ".loop").c_str(), (folder + "/" + name).c_str()) == 0 &&
           symlink(name.c_str(), (folder + "/" + name + ".loop").c_str()) == 0;
}

}  // namespace vorn_test
