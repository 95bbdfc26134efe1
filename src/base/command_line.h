// The programs' command lines, read with CLI11 the way they have always been
// read: "--name=value" and "--name value" alike, an empty value after "=",
// the last of a repeated flag counting. Values are taken as text and checked
// by the checkers below, in each program's own order and with its own words,
// after --help has had its say; the usage text is written by CLI11 from the
// options themselves (UsageFormatter). Header-only: CLI11 is, and only the
// programs' flag readers include it.
#pragma once

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"

namespace base {

// Parses args (without the program name) into app. True when --help or -h
// was given. A flag without its value fails as "<missingValue>: --name";
// anything else CLI11 refuses, with CLI11's text. What app does not know is
// left in app.remaining() for the caller to name.
inline Result<bool> ParseCommandLine(CLI::App& app, std::span<const std::string_view> args,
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

// ---- The one set of value checkers of every program ----
//
// Not CLI11's validators: those read numbers with strtoll in any base
// ("0x10", "010" as octal, " 5", "+5"), run before --help is looked at, and
// word their refusals their own way; the programs' flags never took those
// forms and each names a bad value in its own words.

// A whole decimal number from min to max: digits, with a '-' first for a
// negative one, and nothing else.
template <std::integral T>
std::optional<T> DecimalIn(std::string_view text, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

// A dotted-quad IPv4 address, as inet_pton reads one; host byte order.
inline std::optional<uint32_t> IPv4Address(const std::string& text) {
  uint8_t bytes[4] = {};  // network order, as inet_pton writes an in_addr
  if (inet_pton(AF_INET, text.c_str(), bytes) != 1) return std::nullopt;
  return GetU32(bytes);
}

// ---- Usage ----

// Options in this group are named in the usage line itself, after the
// positionals ("--cert FILE --key FILE"); their absence is the program's to
// report.
inline const std::string kNamedInUsage = "named in usage";

// The usage text in the programs' layout:
//
//   usage: NAME POSITIONALS --named VALUE [options]
//   the app's description, as written
//     --flag VALUE           its description (default D)
//
// "[options]" and the list only when the program has a flag besides --help;
// each flag by its long name, descriptions from column 25, the default (the
// option's default string) at the end of the description's first line, and
// --help last.
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    const CLI::Option* help = app->get_help_ptr();
    const auto flags = app->get_options([help](const CLI::Option* o) { return o->nonpositional() && o != help; });
    std::string out = "usage: " + name;
    for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      out += " " + o->get_name(true, false);
    }
    bool others = false;
    for (const CLI::Option* o : flags) {
      if (o->get_group() == kNamedInUsage) {
        out += " " + FlagWithValue(o);
      } else {
        others = true;
      }
    }
    if (others) out += " [options]";
    out += "\n";
    if (!app->get_description().empty()) out += app->get_description() + "\n";
    if (flags.empty()) return out;
    std::ostringstream list;
    for (const CLI::Option* o : flags) Line(list, o);
    if (help != nullptr) Line(list, help);
    return out + list.str();
  }

 private:
  static constexpr size_t kDescriptionColumn = 25;

  static std::string FlagWithValue(const CLI::Option* o) {
    std::string text = "--" + o->get_lnames().front();
    if (o->get_type_size() != 0 && !o->get_type_name().empty()) text += " " + o->get_type_name();
    return text;
  }

  static void Line(std::ostream& out, const CLI::Option* o) {
    std::string description = o->get_description();
    if (const std::string& given = o->get_default_str(); !given.empty()) {
      description.insert(std::min(description.find('\n'), description.size()), " (default " + given + ")");
    }
    CLI::detail::format_help(out, FlagWithValue(o), description, kDescriptionColumn);
  }
};

// Sets app up as every program's: named `name`, --help and -h saying "this
// text", the usage in the layout above.
inline void SetUpCommandLine(CLI::App& app, std::string name, std::string description = "") {
  app.name(std::move(name));
  app.description(std::move(description));
  app.set_help_flag("-h,--help", "this text");
  app.formatter(std::make_shared<UsageFormatter>());
}

}  // namespace base
