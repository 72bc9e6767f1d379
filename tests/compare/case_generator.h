// SPDX-License-Identifier: MIT
// Cases for holding our store layer to the real library: a config file, its pending changes
// and the lookup paths to compare, written by hand or generated from a seed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The package every case is stored as.
inline constexpr char const* case_package = "gen";

struct StoreCase {
    std::string name;
    std::string config; // the package's config file
    std::string delta; // its pending changes; none when empty
    std::vector<std::string> paths;
};

// The cases that pin each fault once found between the two, by name.
std::vector<StoreCase> fixed_cases();

// A case drawn from the seed alone: quoting, comments, lists, anonymous and repeated
// sections, bad lines, CR LF line ends and every pending-change command.
StoreCase generate_case(std::uint64_t seed);

// The paths that lookups by name, by "@type[N]" and by "@type[-N]" take to every option of a
// package, given its "show" listing ("pkg.sec=type" and "pkg.sec.opt=..." lines, anonymous
// sections by their generated names).
std::vector<std::string> listed_paths(std::string const& package, std::string const& listing);
