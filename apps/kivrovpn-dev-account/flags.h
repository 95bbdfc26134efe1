// The development account service's command line: the certificate, the
// address, the accounts and what their key records say.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devaccount/dev_service.h"

namespace cli {

struct DevAccountFlags {
  devaccount::Options options;
  bool help = false;  // --help: options unused
};

// args without the program name. The error is the whole text before the
// usage ("unknown flag: --x", "--listen wants ADDR:PORT").
[[nodiscard]] base::Result<DevAccountFlags> ParseDevAccountFlags(std::span<const std::string_view> args);

// The --help text, naming the program as it was started.
std::string DevAccountUsage(std::string_view program);

}  // namespace cli
