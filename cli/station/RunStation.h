//===- RunStation.h - tavorin station
//--------------------------------------===//

#ifndef TAVORIN_CLI_STATION_RUNSTATION_H
#define TAVORIN_CLI_STATION_RUNSTATION_H

#include "image/Plan.h"
#include "station/Station.h"

#include <string>
#include <vector>

namespace tavorin {

/// The station as the command line asks for it.
struct StationRequest {
  std::vector<SlotRequest> slots; // file and sector text; bytes filled later
  std::vector<std::string> cards; // --card: always looked at
  std::vector<std::string> watch; // --watch glob patterns
  std::string listen = "127.0.0.1:8080";
  std::string token;
  bool tokenGiven = false;
  std::string db = "station.sqlite";
  bool autoFuse = false;
};

/// Serves the station until SIGINT, SIGTERM or SIGHUP, then lets the
/// running fuses end (a second signal stops them) and returns. 2 when
/// refused at start, as `fuse` is: images, sector options, the address,
/// the token, the log.
int RunStation(const StationRequest &request, const StationEnvironment &env);

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_RUNSTATION_H
