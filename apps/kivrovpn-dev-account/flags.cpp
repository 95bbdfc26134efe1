/*
 * Turns the development account service's arguments into devaccount::Options and writes its usage
 * text. Both public functions pass a fresh CLI::App through one function that declares the
 * options, so help and parser cannot drift apart. Apart from the two file names, values arrive as
 * text and are converted after the parse, which lets each bad value have its own message. A flag
 * that was not given leaves its default in the options.
 */
#include "flags.h"

#include <algorithm>
#include <vector>

#include "base/command_line.h"

namespace cli {
namespace {

// Ten years of 365 days, 315,360,000 seconds: the largest lifetime --token-ttl accepts.
constexpr int64_t kMaxTokenTtlSeconds = int64_t{10} * 365 * 24 * 3600;

// The options, bound to text in `texts` (or to the options taken as given);
// the usage comes from the same calls.
struct Texts {
  std::string listen, serverAddress, kivrovpnPort, clientIP, tokenTtl;
  std::vector<std::string> users;
};

void Describe(CLI::App& app, devaccount::Options& opt, Texts& texts, std::string program) {
  const devaccount::Options defaults;
  base::SetUpCommandLine(app, std::move(program), "A development stand-in for the account service (HTTPS).");
  // An option copies these defaults when it is added, so this must come before the add_option
  // calls. --user sets its own policy to keep every value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given counts
  app.allow_extras();                                                            // reported as "unknown flag"
  app.add_option("--cert", opt.certFile, "server certificate, PEM (see scripts/dev-ca)")
      ->type_name("FILE")
      ->group(base::kNamedInUsage);
  app.add_option("--key", opt.keyFile, "its private key, PEM")->type_name("FILE")->group(base::kNamedInUsage);
  // default_str fills in the help text and does not write to the bound string. An absent flag
  // therefore leaves its text empty, and the parser asks app.count before it converts anything.
  app.add_option("--listen", texts.listen, "address to serve on")
      ->type_name("ADDR:PORT")
      ->default_str(defaults.listenHost + ":" + std::to_string(defaults.listenPort));
  // One account per --user, each its own flag.
  app.add_option("--user", texts.users, "an account; repeatable\n(visible to other local users in the process list)")
      ->type_name("NAME:PASSWORD")
      ->default_str(defaults.users.front().name + ":" + defaults.users.front().password)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--server-address", texts.serverAddress, "VPN server address in key records")
      ->type_name("ADDR")
      ->default_str(defaults.serverAddress);
  app.add_option("--kivrovpn-port", texts.kivrovpnPort, "VPN server UDP port in key records")
      ->type_name("PORT")
      ->default_str(std::to_string(defaults.kivrovpnPort));
  app.add_option("--client-ip", texts.clientIP, "first user's tunnel address; later users count up")
      ->type_name("ADDR")
      ->default_str(defaults.clientIP);
  app.add_option("--token-ttl", texts.tokenTtl, "session lifetime")
      ->type_name("SECONDS")
      ->default_str(std::to_string(defaults.tokenTtl.count()));
}

}  // namespace

// Nothing is parsed here: the options and texts exist so that the declarations have something to
// bind to while help() runs.
std::string DevAccountUsage(std::string_view program) {
  CLI::App app;
  devaccount::Options options;
  Texts texts;
  Describe(app, options, texts, std::string(program));
  return app.help();
}

base::Result<DevAccountFlags> ParseDevAccountFlags(std::span<const std::string_view> args) {
  DevAccountFlags flags;
  devaccount::Options& opt = flags.options;
  Texts texts;
  CLI::App app;
  Describe(app, opt, texts, "kivrovpn-dev-account");

  auto help = base::ParseCommandLine(app, args, "flag needs a value");
  if (!help) return base::Fail(help.error());
  // Help returns before the values are checked, so --help works without --cert and --key.
  if (*help) {
    flags.help = true;
    return flags;
  }
  if (!app.remaining().empty()) {
    // Named as it was given, "--name=value" whole.
    const std::string first = app.remaining().front();
    // For a leftover "--foo", the argument "--foo=1" matches because "=" follows the prefix, while
    // "--foobar" does not. If nothing matches, the leftover itself is named.
    auto given = std::find_if(args.begin(), args.end(), [&first](std::string_view arg) {
      return arg == first || (arg.starts_with(first) && arg.size() > first.size() && arg[first.size()] == '=');
    });
    return base::Fail("unknown flag: " + std::string(given != args.end() ? *given : first));
  }

  // Checked in this order, so the first bad value is the one named.
  if (app.count("--listen") > 0) {
    std::string_view v = texts.listen;
    // The last colon separates the port, so "[::1]:8443" gives "[::1]" and 8443, and the brackets
    // are then dropped to leave "::1". A host that is empty, as in ":8443" or "[]:8443", is
    // refused below. Port 0 is within the range here, unlike for --kivrovpn-port.
    size_t colon = v.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("--listen wants ADDR:PORT");
    std::string_view host = v.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = base::DecimalIn(v.substr(colon + 1), 0, 65535);
    if (host.empty() || !port) return base::Fail("--listen wants ADDR:PORT");
    opt.listenHost = host;
    opt.listenPort = *port;
  }
  if (!texts.users.empty()) opt.users.clear();  // listed users replace the default one
  for (std::string_view v : texts.users) {
    // The first colon separates the name, so a password may hold colons: "ann:a:b" is user "ann"
    // with password "a:b". "ann:" gives an empty password and is accepted; "ann" and ":a" are
    // refused.
    size_t colon = v.find(':');
    if (colon == 0 || colon == std::string_view::npos) return base::Fail("--user wants NAME:PASSWORD");
    opt.users.push_back({std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))});
  }
  if (app.count("--server-address") > 0) {
    // The count tells a flag given with an empty value, which is an error, from an absent one,
    // which keeps the default.
    if (texts.serverAddress.empty()) return base::Fail("--server-address wants an address");
    opt.serverAddress = texts.serverAddress;
  }
  if (app.count("--kivrovpn-port") > 0) {
    auto port = base::DecimalIn<int64_t>(texts.kivrovpnPort, 1, 65535);
    if (!port) return base::Fail("--kivrovpn-port wants a port number");
    opt.kivrovpnPort = *port;
  }
  if (app.count("--client-ip") > 0) {
    // The parsed address serves as a check; the options keep the text as given.
    if (!base::IPv4Address(texts.clientIP)) return base::Fail("--client-ip wants an IPv4 address");
    opt.clientIP = texts.clientIP;
  }
  if (app.count("--token-ttl") > 0) {
    auto secs = base::DecimalIn<int64_t>(texts.tokenTtl, 1, kMaxTokenTtlSeconds);
    if (!secs) return base::Fail("--token-ttl wants a number of seconds");
    opt.tokenTtl = std::chrono::seconds(*secs);
  }
  // Comes last, so a malformed value is reported ahead of a missing file. Testing for empty text
  // also catches a flag given with an empty value.
  if (opt.certFile.empty() || opt.keyFile.empty()) return base::Fail("--cert and --key are required");
  return flags;
}

}  // namespace cli
