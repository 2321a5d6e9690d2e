// The admission handler: registers the probe at the central server (or
// reconnects with its stored temporary key) and waits for an operator's
// acceptance or denial.
#pragma once

#include <memory>
#include <string>

#include "commons/error.h"
#include "commons/handler.h"

namespace auth {

// Serve returns success once the probe was accepted in this run.
class AuthHandler : public commons::Handler {};

// Makes the handler for the configuration directory, creating
// noauthprobe.json as the empty admission state when it is missing. First
// it removes the temporary files that killed saves of noauthprobe.json and
// probe.json left in the directory. The central server's URL and the
// domain's API key come from Config. With `hooks` that end on a loss, Serve
// also ends when the admission connection ends before the verdict; the
// errors of a connection that could not be made or was lost are Transient.
commons::Result<std::shared_ptr<AuthHandler>> New(const std::string& configDir,
                                                  commons::RoundHooks hooks = {});

// The same, with the central server's URL and the domain's API key given.
commons::Result<std::shared_ptr<AuthHandler>> New(const std::string& config_dir,
                                                  const std::string& central_url,
                                                  std::string api_key,
                                                  commons::RoundHooks hooks = {});

}  // namespace auth
