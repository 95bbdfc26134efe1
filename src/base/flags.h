// The command-line programs' flags, read with CLI11 the way they have always
// been read: "--name=value" and "--name value" alike, an empty value after
// "=", the last of a repeated flag counting. Header-only: CLI11 is, and only
// the programs include it.
#pragma once

#include <CLI/CLI.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Parses args (without the program name) into app. True when --help or -h
// was given. A flag without its value fails as "<missingValue>: --name";
// anything else CLI11 refuses, with CLI11's text. What app does not know is
// left in app.remaining() for the caller to name.
inline Result<bool> ParseFlagsWith(CLI::App& app, std::span<const std::string_view> args,
                                   std::string_view missingValue) {
  // CLI11 takes "--name=" for a missing value, and wants the arguments last
  // first.
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const size_t eq = it->find('=');
    if (it->starts_with("--") && eq != std::string_view::npos) {
      reversed.emplace_back(it->substr(eq + 1));
      reversed.emplace_back(it->substr(0, eq));
    } else {
      reversed.emplace_back(*it);
    }
  }
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return true;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--tun: 1 required TEXT missing"
    const std::string what = e.what();
    return Fail(std::string(missingValue) + ": " + what.substr(0, what.find(':')));
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  return false;
}

}  // namespace base
