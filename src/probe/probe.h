// The probe connections of an accepted probe: the probe connection and the
// metrics connection, both authenticated by the stored identifier, held
// open until the agent is told to stop.
#pragma once

#include <memory>
#include <string>

#include "commons/error.h"
#include "commons/handler.h"

namespace probe {

// Serve returns an error in every case ("Shutting down" after a stop).
class Probe : public commons::Handler {};

// Makes the handler for the configuration directory; probe.json must exist
// and load. The central server's URL comes from Config. With `hooks` that
// end on a loss, Serve also ends when either connection ends after it
// opened; the errors of a connection that could not be made or was lost are
// Transient.
commons::Result<std::shared_ptr<Probe>> New(const std::string& configDir,
                                            commons::RoundHooks hooks = {});

// The same, with the central server's URL given.
commons::Result<std::shared_ptr<Probe>> New(const std::string& config_dir,
                                            const std::string& central_url,
                                            commons::RoundHooks hooks = {});

}  // namespace probe
