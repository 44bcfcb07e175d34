// The simulated Ethernet camera that `--sim` starts inside the program
// (record, view; demo uses the free port): on loopback, UDP control only,
// streaming to a loopback port the library then binds.
#pragma once

#ifdef VELMARIX_HAVE_SIM

#include "options.h"

#include <ethcam/ethcam.h>

#include <cstdint>
#include <memory>

namespace velmarix_cli {

// A UDP port on 127.0.0.1 that is free at the moment (0 when none): the data
// port has to be known before the library binds it.
uint16_t freeLoopbackUdpPort();

// Starts a simulated camera with `options` (its data destination and TCP
// control are set here) and points `config` at it; `addresses` keeps the
// address bytes the configuration points into. False, with "velmarix
// COMMAND: the simulated camera did not start: why" on stderr, when it cannot
// start.
bool startEmbeddedSim(const char *command, velmarix::sim::EthCameraOptions options, ORV_Config &config,
                      CameraAddresses &addresses, std::unique_ptr<velmarix::sim::EthCamera> &camera);

} // namespace velmarix_cli

#endif
